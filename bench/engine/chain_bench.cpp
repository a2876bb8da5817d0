// Real-time factor of the output chain: stereo 48 kHz in 480-frame blocks, with settings
// static and with settings gliding (equaliser redesigned every sub-block).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <numbers>
#include <vector>

#include "bench_run.h"
#include "dsp/user_eq.h"
#include "engine/chain.h"

namespace {

constexpr std::uint32_t kRate = 48000;
// 480 frames is 10 ms at 48 kHz.
constexpr std::uint32_t kBlock = 480;

// A second of music-like stereo material: a few partials, peaks near full scale.
std::vector<float> makeSignal() {
    // Interleaved; the left channel peaks at most at 0.45 + 0.3 + 0.2 = 0.95 and the right is 0.9
    // times the left.
    std::vector<float> pcm(2 * kRate);
    for (std::uint32_t i = 0; i < kRate; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double v = 0.45 * std::sin(2 * std::numbers::pi * 110 * t) +
                         0.3 * std::sin(2 * std::numbers::pi * 1234 * t) +
                         0.2 * std::sin(2 * std::numbers::pi * 7000 * t);
        pcm[2 * i] = static_cast<float>(v);
        pcm[2 * i + 1] = static_cast<float>(0.9 * v);
    }
    return pcm;
}

// The same non-flat settings for both runs: bands at +3 on every third index and -2 elsewhere,
// plus room, context and pan settings.
void setUp(zarn::engine::Chain& chain) {
    chain.prepare(kRate, 2);
    zarn::dsp::UserEq eq = zarn::dsp::flatUserEq();
    for (std::size_t i = 0; i < eq.bands.size(); ++i) eq.bands[i] = (i % 3 == 0) ? 3.0 : -2.0;
    chain.setUserEq(eq);
    chain.setRoomEq(0.6, 0.5, 0.45);
    chain.setContext("cafe");
    chain.setPanNorm(0.55);
}

// Best factors seen, for the closing summary line.
double g_bestStatic = 0, g_bestGliding = 0;

// Counts only the capacities of curve and of each fir stage's taps and delay vectors, in their
// element sizes; other heap the chain may own is not included.
std::size_t heapBytes(const zarn::engine::Chain& chain) {
    std::size_t bytes = chain.curve.capacity() * sizeof(float);
    for (const auto& stage : chain.fir) {
        for (const auto& f : stage) bytes += (f.taps.capacity() + f.delay.capacity()) * sizeof(double);
    }
    return bytes;
}

// Written by each run; main prints whichever ran last.
std::size_t g_heapBytes = 0;

void run(benchmark::State& state, bool gliding) {
    zarn::engine::Chain chain;
    setUp(chain);
    const std::vector<float> source = makeSignal();
    std::vector<float> block(2 * kBlock);
    std::size_t offset = 0;
    std::uint64_t blocks = 0;
    zarn::dsp::UserEq eqA = zarn::dsp::flatUserEq(), eqB = zarn::dsp::flatUserEq();
    for (std::size_t i = 0; i < eqA.bands.size(); ++i) {
        // eqA falls from 4 and eqB rises from -6, so every band differs between the two and each
        // switch changes all of them.
        eqA.bands[i] = 4.0 - static_cast<double>(i);
        eqB.bands[i] = static_cast<double>(i) - 6.0;
    }
    eqA.preamp = -2;
    eqB.preamp = 1;
    // Let the initial glide finish so "static" really is static.
    for (int i = 0; i < 100; ++i) {
        // 100 blocks of 480 frames is one second of audio, always taken from the start of the
        // source.
        std::copy(source.begin(), source.begin() + 2 * kBlock, block.begin());
        chain.process(block.data(), kBlock, 2);
    }
    // Process CPU time for the best-factor figure, matching what MeasureProcessCPUTime makes the
    // library time.
    const std::clock_t cpuStart = std::clock();
    for (auto _ : state) {
        if (gliding) {
            // New settings for all fifteen bands and every gain each block: the worst case,
            // every sub-block redesigns every section.
            const bool odd = (blocks & 1) != 0;
            // The parity of the block counter alternates between two complete sets of settings.
            chain.setRoomEq(odd ? 0.2 : 0.8, odd ? 0.4 : 0.6, odd ? 0.7 : 0.3);
            chain.setUserEq(odd ? eqA : eqB);
            chain.setPanNorm(odd ? 0.3 : 0.7);
            chain.setContext(odd ? "cafe" : "wellness");
        }
        std::copy(source.begin() + static_cast<std::ptrdiff_t>(offset),
                  source.begin() + static_cast<std::ptrdiff_t>(offset + 2 * kBlock), block.begin());
        // The source holds 96,000 floats and a block takes 960, so after 100 blocks the offset
        // reaches exactly 96,000 and wraps to 0; no copy runs past the end.
        offset = (offset + 2 * kBlock) % source.size();
        chain.process(block.data(), kBlock, 2);
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
        ++blocks;
    }
    const double cpuSeconds = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    const double frames = static_cast<double>(state.iterations()) * kBlock;
    // With kIsRate the library divides the audio seconds by the measured time, which here is
    // process CPU seconds.
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
    // Seconds of audio per second of CPU.
    state.counters["x_realtime"] = benchmark::Counter(frames / kRate, benchmark::Counter::kIsRate);
    state.counters["chain_bytes"] = static_cast<double>(sizeof(zarn::engine::Chain) + heapBytes(chain));
    g_heapBytes = heapBytes(chain);
    // Each repetition's factor is audio seconds over CPU seconds, and the largest per mode is
    // kept: 480,000 frames in 0.05 s gives 10 / 0.05 = 200x.
    if (cpuSeconds > 0) {
        double& best = gliding ? g_bestGliding : g_bestStatic;
        best = std::max(best, frames / kRate / cpuSeconds);
    }
}

void BM_ChainProcessStatic(benchmark::State& state) { run(state, false); }
void BM_ChainProcessGliding(benchmark::State& state) { run(state, true); }

}  // namespace

// Both time process CPU across all threads rather than the benchmark thread alone.
BENCHMARK(BM_ChainProcessStatic)->MeasureProcessCPUTime();
BENCHMARK(BM_ChainProcessGliding)->MeasureProcessCPUTime();

int main(int argc, char** argv) {
    if (!zarn::bench::runBenchmarks(argc, argv)) return 1;
    std::printf("chain_bench: Chain::process stereo 48 kHz, 480-frame blocks, one core: "
                "static %.0fx, gliding %.0fx real time; %zu bytes (%zu object + %zu heap)\n",
                g_bestStatic, g_bestGliding, sizeof(zarn::engine::Chain) + g_heapBytes,
                sizeof(zarn::engine::Chain), g_heapBytes);
    return 0;
}
