// Whole-song conversion of a four-minute stereo song from 44.1 to 48 kHz: the threaded
// whole-song converter, the same work on one thread, and the reverse direction. Reports
// real-time factors (seconds of audio per second of CPU) and peak heap use.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "bench_memory.h"
#include "bench_run.h"
#include "dsp/resample.h"
#include "support/dsp_signals.h"

namespace {

using namespace zarn;

constexpr double kSeconds = 240;

std::vector<std::int16_t> makeSong(double rate) {
    const auto frames = static_cast<std::size_t>(rate * kSeconds);
    std::vector<std::vector<std::int16_t>> planes;
    for (std::uint32_t c = 0; c < 2; ++c) {
        std::vector<float> p = test::musicLike(frames, rate, 30 + c);
        const std::vector<float> n = test::pinkNoise(frames, 0.3, 50 + c);
        for (std::size_t i = 0; i < frames; ++i) p[i] += n[i];
        planes.push_back(test::toInt16(p));
    }
    return test::interleave(planes);
}

const std::vector<std::int16_t>& song44() {
    static const std::vector<std::int16_t> s = makeSong(44100);
    return s;
}
const std::vector<std::int16_t>& song48() {
    static const std::vector<std::int16_t> s = makeSong(48000);
    return s;
}

double processCpuSeconds() {
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

struct Figure {
    double wallRtf = 0;  // seconds of audio per second of wall time
    double cpuRtf = 0;   // seconds of audio per second of CPU, all threads together
    double peakMb = 0;
};
Figure g_threaded, g_single, g_down;

template <typename Fn>
void measure(benchmark::State& state, Figure& fig, Fn&& run) {
    const std::size_t base = bench::resetPeak();
    run();
    fig.peakMb = static_cast<double>(bench::g_peakBytes.load() - base) / (1024.0 * 1024.0);
    double wall = 0, cpu = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = processCpuSeconds();
        run();
        cpu += processCpuSeconds() - c0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++runs;
    }
    fig.wallRtf = kSeconds * static_cast<double>(runs) / wall;
    fig.cpuRtf = kSeconds * static_cast<double>(runs) / cpu;
    state.counters["rtfWall"] = fig.wallRtf;
    state.counters["rtfPerCore"] = fig.cpuRtf;
    state.counters["peakMB"] = fig.peakMb;
}

void BM_ResampleInterleaved44to48(benchmark::State& state) {
    const std::vector<std::int16_t>& in = song44();
    measure(state, g_threaded, [&] {
        auto out = dsp::resampleInterleaved(in, 2, 44100, 48000);
        benchmark::DoNotOptimize(out.data());
    });
}

// The ranged converter covers the whole song on the calling thread alone.
void BM_ResampleOneThread44to48(benchmark::State& state) {
    const std::vector<std::int16_t>& in = song44();
    const std::uint64_t frames = in.size() / 2;
    const std::uint64_t outFrames = dsp::resampledFrameCount(frames, 44100, 48000);
    std::vector<std::int16_t> out(outFrames * 2);  // reused: measures the filter, not page faults
    measure(state, g_single, [&] {
        const bool ok = dsp::resampleRange(in, 0, frames, 2, 44100, 48000, 0, outFrames, out.data());
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out.data());
    });
}

void BM_ResampleInterleaved48to44(benchmark::State& state) {
    const std::vector<std::int16_t>& in = song48();
    measure(state, g_down, [&] {
        auto out = dsp::resampleInterleaved(in, 2, 48000, 44100);
        benchmark::DoNotOptimize(out.data());
    });
}

BENCHMARK(BM_ResampleInterleaved44to48)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ResampleOneThread44to48)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ResampleInterleaved48to44)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Tables are built once per process, not as part of a conversion.
    benchmark::DoNotOptimize(dsp::conversionTable(44100, 48000).get());
    benchmark::DoNotOptimize(dsp::conversionTable(48000, 44100).get());
    if (!zarn::bench::runBenchmarks(argc, argv)) return 1;
    std::printf("resample 4 min stereo: 44.1->48k threaded %.0fx wall, %.0fx per core (%.1f MB) | "
                "one thread %.0fx (%.1f MB) | 48->44.1k threaded %.0fx wall, %.0fx per core\n",
                g_threaded.wallRtf, g_threaded.cpuRtf, g_threaded.peakMb, g_single.cpuRtf, g_single.peakMb,
                g_down.wallRtf, g_down.cpuRtf);
    return 0;
}
