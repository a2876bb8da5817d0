// Integrated loudness of four minutes of stereo at 48 kHz: the whole-buffer function and
// the streaming meter, side by side with libebur128 on the same samples in the same run.
// Reports real-time factors (seconds of audio per second of CPU) and peak heap use.
#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <chrono>
#include <cstdio>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "bench_memory.h"
#include "bench_run.h"
#include "dsp/loudness.h"
#include "support/dsp_signals.h"

namespace {

using namespace zarn;

constexpr double kRate = 48000;
constexpr double kSeconds = 240;
// 48000 × 240 = 11,520,000 frames per channel.
constexpr std::size_t kFrames = static_cast<std::size_t>(kRate * kSeconds);

// Built once on first use and shared by every benchmark, so signal generation stays out of all
// timings and heap figures.
struct Data {
    std::vector<std::vector<float>> planes;
    std::vector<std::int16_t> pcm;      // interleaved
    std::vector<float> interleaved;     // the same samples as floats

    Data() {
        for (std::uint32_t c = 0; c < 2; ++c) {
            // Seeds differ per channel (20 and 21 for the music, 40 and 41 for the noise), so the
            // two channels are not identical.
            std::vector<float> p = test::musicLike(kFrames, kRate, 20 + c);
            const std::vector<float> n = test::pinkNoise(kFrames, 0.3, 40 + c);
            for (std::size_t i = 0; i < kFrames; ++i) p[i] += n[i];
            std::vector<std::int16_t> q = test::toInt16(p);
            // Round trip through 16 bits: the float planes now hold exactly q / 32768, so the
            // float and int16 paths see the same values; for example -12345 becomes
            // -0.376739501953125.
            for (std::size_t i = 0; i < kFrames; ++i) p[i] = static_cast<float>(q[i]) / 32768.0f;
            planes.push_back(std::move(p));
        }
        interleaved = test::interleave(planes);
        pcm.resize(interleaved.size());
        for (std::size_t i = 0; i < pcm.size(); ++i) {
            // Multiplying back recovers each int16 exactly, because q / 32768 is representable in
            // float.
            pcm[i] = static_cast<std::int16_t>(interleaved[i] * 32768.0f);
        }
    }
};

const Data& data() {
    static const Data d;
    return d;
}

struct Figure {
    double rtf = 0;
    double peakKb = 0;
    double lufs = 0;
};
// One figure per compared path, read by main.
Figure g_whole, g_meter, g_refFloat, g_refShort;

template <typename Fn>
void measure(benchmark::State& state, Figure& fig, Fn&& run) {
    double seconds = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        // Only the call is timed; the loudness of the last call is what the counters and summary
        // show.
        fig.lufs = run();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++runs;
    }
    fig.rtf = kSeconds * static_cast<double>(runs) / seconds;
    state.counters["rtf"] = fig.rtf;
    // peakKb is not measured here: the caller sets it from an untimed call before measure starts.
    state.counters["peakKB"] = fig.peakKb;
    state.counters["lufs"] = fig.lufs;
}

void BM_IntegratedLufs(benchmark::State& state) {
    const Data& d = data();
    const std::vector<std::span<const float>> spans(d.planes.begin(), d.planes.end());
    // The peak is taken relative to what is live at reset, so the shared Data buffers do not count
    // toward it.
    const std::size_t base = bench::resetPeak();
    benchmark::DoNotOptimize(dsp::integratedLufs(dsp::AudioView{spans, kRate}));
    g_whole.peakKb = static_cast<double>(bench::g_peakBytes.load() - base) / 1024;
    measure(state, g_whole, [&] { return dsp::integratedLufs(dsp::AudioView{spans, kRate}); });
}

double meterRun(const Data& d) {
    // A fresh meter per run, so each run's allocations fall inside the heap measurement.
    dsp::LoudnessMeter m(kRate, 2, {});
    // 4096 frames per push, offset by two samples per frame in the interleaved buffer; 11,520,000
    // frames make 2812 full pushes and a last one of 2048.
    for (std::size_t at = 0; at < kFrames; at += 4096) {
        m.push(d.pcm.data() + at * 2, std::min<std::size_t>(4096, kFrames - at));
    }
    return m.integratedLufs();
}

void BM_LoudnessMeterPush(benchmark::State& state) {
    const Data& d = data();
    const std::size_t base = bench::resetPeak();
    benchmark::DoNotOptimize(meterRun(d));
    g_meter.peakKb = static_cast<double>(bench::g_peakBytes.load() - base) / 1024;
    measure(state, g_meter, [&] { return meterRun(d); });
}

// libebur128 allocates with malloc: its footprint is read from the C heap's statistics.
template <typename Add>
double referenceRun(Add&& add, double* heapKb) {
#if defined(__GLIBC__)
    // uordblks is the bytes malloc has handed out and not freed; the difference after the last add
    // is what libebur128 still holds, before destroy frees it. Off glibc the figure stays 0.
    const std::size_t before = mallinfo2().uordblks;
#endif
    ebur128_state* st = ebur128_init(2, static_cast<unsigned long>(kRate), EBUR128_MODE_I);
    for (std::size_t at = 0; at < kFrames; at += 4096) add(st, at, std::min<std::size_t>(4096, kFrames - at));
#if defined(__GLIBC__)
    if (heapKb) *heapKb = static_cast<double>(mallinfo2().uordblks - before) / 1024;
#else
    (void)heapKb;
#endif
    double out = 0;
    ebur128_loudness_global(st, &out);
    ebur128_destroy(&st);
    return out;
}

void BM_Ebur128Float(benchmark::State& state) {
    const Data& d = data();
    auto add = [&](ebur128_state* st, std::size_t at, std::size_t n) {
        ebur128_add_frames_float(st, d.interleaved.data() + at * 2, n);
    };
    // One untimed call records the heap figure; the timed calls pass null and skip it.
    referenceRun(add, &g_refFloat.peakKb);
    measure(state, g_refFloat, [&] { return referenceRun(add, nullptr); });
}

void BM_Ebur128Short(benchmark::State& state) {
    const Data& d = data();
    auto add = [&](ebur128_state* st, std::size_t at, std::size_t n) {
        ebur128_add_frames_short(st, d.pcm.data() + at * 2, n);
    };
    referenceRun(add, &g_refShort.peakKb);
    measure(state, g_refShort, [&] { return referenceRun(add, nullptr); });
}

BENCHMARK(BM_IntegratedLufs)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Ebur128Float)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LoudnessMeterPush)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Ebur128Short)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    if (!zarn::bench::runBenchmarks(argc, argv)) return 1;
    // The last two loudness values come from integratedLufs and libebur128 float on the same
    // samples, for comparing results.
    std::printf("loudness 4 min stereo 48k: integratedLufs %.0fx (%.0f KB) | libebur128 float %.0fx (%.0f KB)"
                " | LoudnessMeter %.0fx (%.0f KB) | libebur128 short %.0fx (%.0f KB) | lufs %.4f / %.4f\n",
                g_whole.rtf, g_whole.peakKb, g_refFloat.rtf, g_refFloat.peakKb, g_meter.rtf, g_meter.peakKb,
                g_refShort.rtf, g_refShort.peakKb, g_whole.lufs, g_refFloat.lufs);
    return 0;
}
