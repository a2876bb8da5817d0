// Loading a 4-minute AAC song: kept compressed (open + one measuring pass) and decoded whole
// (decode + resample to 48 kHz + measure), side by side with the bare fdk-aac decode of the
// same access units and with ffmpeg decoding and measuring it (-af ebur128). Real-time
// factors (song seconds per wall second and per CPU second), the heap peak of each path
// above what was live before it (operator new; fdk-aac's own few hundred kB of decoder
// state come from malloc and are not counted) and the resident bytes of both tracks.
// The song (44.1 kHz stereo, 256 kbit/s AAC-LC) is made once with ffmpeg in the temp dir.
#include <benchmark/benchmark.h>
#include <fdk-aac/aacdecoder_lib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_run.h"
#include "codec/aac_stream.h"
#include "codec/bench_song.h"
#include "codec/decode.h"
#include "codec/mp4_demux.h"
#include "dsp/bench_memory.h"
#include "host/load_track.h"

namespace {

using namespace zarn;

constexpr double kSongSeconds = 240.0;

struct PathFigures {
    double wallRtf = 0, cpuRtf = 0;
    std::size_t peakBytes = 0;
};

struct Figures {
    PathFigures compressed, whole, bare, ffmpeg;
    PathFigures readerOnly, decodeOnly, measurePcm;  // where the two load paths spend their time
    std::uint64_t fileBytes = 0, compressedResident = 0, decodedResident = 0;
} g_figures;

using bench::processCpuSeconds;
using bench::songBytes;
using bench::songPath;

double childCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs `body` once per iteration, timing wall and CPU and tracking the heap peak.
template <typename Body>
void measure(benchmark::State& state, PathFigures& figures, double (*cpuClock)(), Body body) {
    double wall = 0, cpu = 0;
    std::size_t peak = 0;
    for (auto _ : state) {
        const std::size_t base = bench::resetPeak();
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = cpuClock();
        body();
        cpu += cpuClock() - c0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        peak = std::max(peak, bench::g_peakBytes.load() - base);
    }
    const double n = static_cast<double>(state.iterations());
    figures.wallRtf = kSongSeconds * n / wall;
    figures.cpuRtf = kSongSeconds * n / cpu;
    figures.peakBytes = peak;
    state.counters["rtf_wall"] = figures.wallRtf;
    state.counters["rtf_cpu"] = figures.cpuRtf;
    state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
}

void BM_LoadCompressed(benchmark::State& state) {
    const auto& bytes = songBytes();
    g_figures.fileBytes = bytes.size();
    measure(state, g_figures.compressed, processCpuSeconds, [&] {
        const host::LoadResult r = host::loadTrack("song", bytes, {});
        if (!r.track || !r.track->source) return state.SkipWithError("not kept compressed");
        g_figures.compressedResident = r.track->residentBytes;
        benchmark::DoNotOptimize(r.track->lufs);
    });
}

void BM_LoadDecodedWhole(benchmark::State& state) {
    const auto& bytes = songBytes();
    host::LoadOptions options;
    options.keepCompressed = false;
    measure(state, g_figures.whole, processCpuSeconds, [&] {
        const host::LoadResult r = host::loadTrack("song", bytes, options);
        if (!r.track || r.track->pcm.empty()) return state.SkipWithError("not decoded whole");
        g_figures.decodedResident = r.track->residentBytes;
        benchmark::DoNotOptimize(r.track->lufs);
    });
}

// The floor: fdk-aac alone over the same access units, with no output kept.
void BM_BareFdkDecode(benchmark::State& state) {
    const auto& bytes = songBytes();
    const codec::Mp4DemuxResult demux = codec::readMp4AudioTrack(bytes);
    measure(state, g_figures.bare, processCpuSeconds, [&] {
        std::vector<INT_PCM> scratch(codec::detail::kFdkScratchSamples);
        bench::bareFdkDecode(bytes, demux, scratch, [&](AAC_DECODER_ERROR) { benchmark::DoNotOptimize(scratch.data()); });
    });
}

// Breakdown of the compressed path: the measuring pass's reader without the meter.
void BM_ReaderOnly(benchmark::State& state) {
    const auto& bytes = songBytes();
    codec::DecodeError error{};
    std::string detail;
    const auto stream = codec::AacStream::open(bytes, 48000, 2, error, detail);
    if (!stream) return state.SkipWithError(detail.c_str());
    std::vector<std::int16_t> buffer(16384 * 2);
    measure(state, g_figures.readerOnly, processCpuSeconds, [&] {
        const auto reader = stream->reader(0, 20.0);
        while (reader->read(buffer.data(), 16384) != 0) {
        }
    });
}

// Breakdown of the whole path: the decode and resample, then the measurement alone.
void BM_DecodeOnly(benchmark::State& state) {
    const auto& bytes = songBytes();
    measure(state, g_figures.decodeOnly, processCpuSeconds, [&] {
        const codec::DecodeResult r = codec::decodeAudio(bytes, {48000, 2, true});
        benchmark::DoNotOptimize(r.pcm.data());
    });
}

void BM_MeasurePcm(benchmark::State& state) {
    const codec::DecodeResult r = codec::decodeAudio(songBytes(), {48000, 2, true});
    measure(state, g_figures.measurePcm, processCpuSeconds, [&] {
        benchmark::DoNotOptimize(host::measurePcm(r.pcm, r.channels, r.rate));
    });
}

// For reference: ffmpeg decoding the song and measuring its loudness, as a separate process
// (its memory is not in this process's heap).
void BM_FfmpegEbur128(benchmark::State& state) {
    const std::string cmd =
        "ffmpeg -nostdin -hide_banner -loglevel error -i '" + songPath() + "' -af ebur128 -f null -";
    measure(state, g_figures.ffmpeg, childCpuSeconds, [&] {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
    });
}

BENCHMARK(BM_LoadCompressed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_LoadDecodedWhole)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_BareFdkDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_ReaderOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_MeasurePcm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_FfmpegEbur128)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace

int main(int argc, char** argv) {
    if (!zarn::bench::runBenchmarks(argc, argv)) return 1;
    const Figures& f = g_figures;
    auto slowdown = [&](const PathFigures& p) { return p.wallRtf > 0 ? f.bare.wallRtf / p.wallRtf : 0.0; };
    std::printf(
        "load summary (4 min AAC, %.2f MB): compressed %.0fx RT (%.0fx per CPU s, %.2fx bare time, heap peak "
        "%.2f MB = %.2fx file) | whole %.0fx RT (%.0fx per CPU s, %.2fx bare time, heap peak %.1f MB) | "
        "bare fdk-aac %.0fx RT | ffmpeg ebur128 %.0fx RT (%.0fx per CPU s) | resident %.2f MB compressed vs "
        "%.2f MB decoded | breakdown: reader alone %.0fx RT, decodeAudio alone %.0fx RT, measurePcm %.0fx RT "
        "(heap peak %.1f MB)\n",
        f.fileBytes / 1e6, f.compressed.wallRtf, f.compressed.cpuRtf, slowdown(f.compressed),
        f.compressed.peakBytes / 1e6, f.fileBytes > 0 ? static_cast<double>(f.compressed.peakBytes) / f.fileBytes : 0.0,
        f.whole.wallRtf, f.whole.cpuRtf, slowdown(f.whole), f.whole.peakBytes / 1e6, f.bare.wallRtf,
        f.ffmpeg.wallRtf, f.ffmpeg.cpuRtf, f.compressedResident / 1e6, f.decodedResident / 1e6,
        f.readerOnly.wallRtf, f.decodeOnly.wallRtf, f.measurePcm.wallRtf, f.measurePcm.peakBytes / 1e6);
    return 0;
}
