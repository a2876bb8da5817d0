// Song decoding speed and memory: the whole-song decode (44.1 -> 48 kHz stereo) side by
// side with the bare fdk-aac decode of the same access units and with ffmpeg, the
// compressed reader's real-time factor, time to first frame, and resident bytes.
// A 4-minute 256 kbit/s AAC-LC song is made once with ffmpeg in the temp directory.
#include <benchmark/benchmark.h>
#include <fdk-aac/aacdecoder_lib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_run.h"
#include "codec/aac_stream.h"
#include "codec/bench_song.h"
#include "codec/decode.h"
#include "codec/mp4_demux.h"

namespace {

using namespace zarn;

// Length of the song in seconds, the same 240 that songPath passes to benchSongPath; every
// real-time factor below multiplies by it.
constexpr double kSongSeconds = 240.0;
// Output rate asked of the whole-song decode and of the compressed reader; first-frame start
// positions are seconds times this rate.
constexpr std::uint32_t kEngineRate = 48000;

// Numbers the benchmarks write as they run and main reads for the summary line; a benchmark left
// out by a filter leaves its fields at zero, and main prints them as they are.
struct Figures {
    double decodeRtf = 0, fileRateRtf = 0, bareBufferRtf = 0, decodeCpuRtf = 0, bareRtf = 0, ffmpegRtf = 0, readerRtf = 0;
    double firstFrameStartMs = 0, firstFrame3minMs = 0, firstFrame3minExactMs = 0;
    std::uint64_t compressedBytes = 0, decodedBytes = 0;
} g_figures;

using bench::processCpuSeconds;
using bench::songBytes;
using bench::songPath;

// Runs `body` once per iteration; the song's real-time factor over the wall time, also
// reported as the "rtf_wall" counter.
template <typename Body>
double wallRtf(benchmark::State& state, Body body) {
    double wall = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        body();
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    // Audio seconds per wall second over all iterations: for example 10 iterations taking 0.5 s in
    // total give 240 × 10 / 0.5 = 4800.
    const double rtf = kSongSeconds * static_cast<double>(state.iterations()) / wall;
    state.counters["rtf_wall"] = rtf;
    return rtf;
}

void BM_DecodeAudio44to48(benchmark::State& state) {
    const auto& bytes = songBytes();
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        // std::clock counts CPU time of every thread in the process, so when the decode spreads
        // over threads the CPU factor can come out below the wall factor.
        const double c0 = processCpuSeconds();
        codec::DecodeResult r = codec::decodeAudio(bytes, {kEngineRate, 2, true});
        cpu += processCpuSeconds() - c0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (r.error != codec::DecodeError::Ok) state.SkipWithError(r.detail.c_str());
        // Size of the 16-bit output, kept for the resident-size comparison; 240 s of 48 kHz stereo
        // is about 240 × 48000 × 2 × 2 = 46.08 MB.
        g_figures.decodedBytes = r.pcm.size() * sizeof(std::int16_t);
        benchmark::DoNotOptimize(r.pcm.data());
    }
    const double n = static_cast<double>(state.iterations());
    g_figures.decodeRtf = kSongSeconds * n / wall;
    g_figures.decodeCpuRtf = kSongSeconds * n / cpu;
    state.counters["rtf_wall"] = g_figures.decodeRtf;
    state.counters["rtf_cpu_all_threads"] = g_figures.decodeCpuRtf;
}

// The same decode at the file's rate: demultiplexing, output and trims without resampling.
void BM_DecodeAudioFileRate(benchmark::State& state) {
    const auto& bytes = songBytes();
    g_figures.fileRateRtf = wallRtf(state, [&] {
        // A rate of 0 where the other run passes kEngineRate; channels and the third option are
        // the same as in the 48 kHz run.
        codec::DecodeResult r = codec::decodeAudio(bytes, {0, 2, true});
        if (r.error != codec::DecodeError::Ok) state.SkipWithError(r.detail.c_str());
        benchmark::DoNotOptimize(r.pcm.data());
    });
}

// The floor: fdk-aac alone over the same access units, with no output kept.
void BM_BareFdkDecode(benchmark::State& state) {
    const auto& bytes = songBytes();
    // Demultiplexing happens once, outside the timed body, so only the decode itself is measured;
    // scratch is likewise reused across iterations.
    const codec::Mp4DemuxResult demux = codec::readMp4AudioTrack(bytes);
    std::vector<INT_PCM> scratch(codec::detail::kFdkScratchSamples);
    g_figures.bareRtf = wallRtf(state, [&] {
        bench::bareFdkDecode(bytes, demux, scratch, [&](AAC_DECODER_ERROR) { benchmark::DoNotOptimize(scratch.data()); });
    });
}

// The floor of any whole-song decode on this host: the bare decode plus writing its output
// into one fresh buffer (first-touch page faults are part of the price of the output).
void BM_BareFdkDecodeIntoBuffer(benchmark::State& state) {
    const auto& bytes = songBytes();
    const codec::Mp4DemuxResult demux = codec::readMp4AudioTrack(bytes);
    std::vector<INT_PCM> scratch(codec::detail::kFdkScratchSamples);
    g_figures.bareBufferRtf = wallRtf(state, [&] {
        std::vector<std::int16_t> out;
        // Reserving first keeps reallocation out of the timing: each good unit appends 2048 values
        // (1024 stereo frames of AAC-LC), and four spare units give headroom.
        out.reserve((demux.samples.size() + 4) * 2048);
        bench::bareFdkDecode(bytes, demux, scratch, [&](AAC_DECODER_ERROR code) {
            // Units whose decode returns an error add nothing, so the buffer holds only output
            // fdk-aac reported as good.
            if (code == AAC_DEC_OK) out.insert(out.end(), scratch.begin(), scratch.begin() + 2048);
        });
        benchmark::DoNotOptimize(out.data());
    });
}

// For reference: ffmpeg's own decoder and resampler, as a separate process.
void BM_FfmpegDecode44to48(benchmark::State& state) {
    // ffmpeg reads the song file itself and writes raw 16-bit little-endian PCM at 48 kHz to
    // stdout, which the body drains in 64 KiB reads and discards.
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -i '" + songPath() +
                            "' -ar 48000 -f s16le -";
    std::vector<char> buffer(1 << 16);
    g_figures.ffmpegRtf = wallRtf(state, [&] {
        FILE* pipe = ::popen(cmd.c_str(), "r");
        std::size_t total = 0;
        while (pipe != nullptr) {
            const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe);
            if (got == 0) break;
            total += got;
        }
        // Skipped when the pipe could not open, ffmpeg exited non-zero, or it wrote no bytes at
        // all.
        if (pipe == nullptr || ::pclose(pipe) != 0 || total == 0) state.SkipWithError("ffmpeg failed");
    });
}

// Opens the song for 48 kHz stereo reading; on failure it prints the library's detail and returns
// null, which both callers turn into a skip.
std::shared_ptr<codec::AacStream> openSong() {
    codec::DecodeError error{};
    std::string detail;
    auto stream = codec::AacStream::open(songBytes(), kEngineRate, 2, error, detail);
    if (!stream) std::fprintf(stderr, "open failed: %s\n", detail.c_str());
    return stream;
}

void BM_ReaderFullRead(benchmark::State& state) {
    const auto stream = openSong();
    if (!stream) return state.SkipWithError("open failed");
    // Taken right after opening, before any reads.
    g_figures.compressedBytes = stream->residentBytes();
    std::vector<std::int16_t> buffer(4096 * 2);
    double wall = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        // A fresh reader from frame 0 per iteration, read in blocks of 4096 stereo frames until
        // read returns 0; the frame total must equal engineFrames or the run is marked short.
        const auto reader = stream->reader(0, 20.0);
        std::uint64_t total = 0;
        while (const std::size_t got = reader->read(buffer.data(), 4096)) total += got;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (total != stream->engineFrames) state.SkipWithError("short read");
    }
    // Uses the stream's own length in seconds rather than kSongSeconds.
    g_figures.readerRtf = stream->seconds * static_cast<double>(state.iterations()) / wall;
    state.counters["rtf_wall"] = g_figures.readerRtf;
    state.counters["resident_bytes"] = static_cast<double>(stream->residentBytes());
}

// A new reader and its first 480 frames (one output period).
void BM_TimeToFirstFrame(benchmark::State& state) {
    const auto stream = openSong();
    if (!stream) return state.SkipWithError("open failed");
    // Start in engine frames: 180 s becomes 180 × 48000 = 8,640,000.
    const std::uint64_t start = static_cast<std::uint64_t>(state.range(0)) * kEngineRate;
    // The second argument picks the tolerance handed to reader: nonzero gives 1e12, zero gives
    // 20.0, the value the full read uses.
    const double tolerance = state.range(1) != 0 ? 1e12 : 20.0;
    std::vector<std::int16_t> buffer(480 * 2);
    double wall = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto reader = stream->reader(start, tolerance);
        if (reader->read(buffer.data(), 480) != 480) state.SkipWithError("short read");
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    // Mean milliseconds per iteration, covering both reader creation and the first read.
    const double ms = 1000.0 * wall / static_cast<double>(state.iterations());
    if (start == 0) g_figures.firstFrameStartMs = ms;
    else if (state.range(1) != 0) g_figures.firstFrame3minExactMs = ms;
    else g_figures.firstFrame3minMs = ms;
    state.counters["ms"] = ms;
}

// Each runs for at least 2 s of wall time, reported in milliseconds of real time.
BENCHMARK(BM_DecodeAudio44to48)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DecodeAudioFileRate)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareFdkDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareFdkDecodeIntoBuffer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FfmpegDecode44to48)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ReaderFullRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
// Three cases: song start, 3 min with tolerance 20.0 and 3 min with 1e12, filling the summary's
// figures at 0 s, pre-roll and exact; no MinTime, so the library default applies.
BENCHMARK(BM_TimeToFirstFrame)->Args({0, 0})->Args({180, 0})->Args({180, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (!zarn::bench::runBenchmarks(argc, argv)) return 1;
    const Figures& f = g_figures;
    // Percent of extra time over the bare decode, since a factor is inversely proportional to
    // time: bare 400x against decode 320x gives 100 × (400 / 320 − 1) = +25 %; zero when either
    // figure is missing.
    const double overhead = f.bareRtf > 0 && f.decodeRtf > 0 ? 100.0 * (f.bareRtf / f.decodeRtf - 1.0) : 0;
    const double fileOverhead =
        f.bareRtf > 0 && f.fileRateRtf > 0 ? 100.0 * (f.bareRtf / f.fileRateRtf - 1.0) : 0;
    // The last figure is decoded over compressed bytes, printed as 0 when no stream was opened.
    std::printf(
        "codec summary: decodeAudio 44.1->48k %.0fx RT (%.0fx per CPU second, all threads), at file rate %.0fx | "
        "bare fdk-aac %.0fx, into a fresh buffer %.0fx | "
        "ffmpeg %.0fx | time over bare fdk %+.1f %% (at file rate %+.1f %%) | reader full read %.0fx RT | "
        "first frame at 0 s %.2f ms, at 3 min %.2f ms (pre-roll), %.1f ms (exact) | "
        "resident %.2f MB compressed vs %.2f MB decoded (%.1fx)\n",
        f.decodeRtf, f.decodeCpuRtf, f.fileRateRtf, f.bareRtf, f.bareBufferRtf, f.ffmpegRtf, overhead, fileOverhead, f.readerRtf, f.firstFrameStartMs,
        f.firstFrame3minMs, f.firstFrame3minExactMs, f.compressedBytes / 1e6, f.decodedBytes / 1e6,
        f.compressedBytes > 0 ? static_cast<double>(f.decodedBytes) / f.compressedBytes : 0.0);
    return 0;
}
