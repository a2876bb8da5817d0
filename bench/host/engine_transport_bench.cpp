// Control-thread cost of the transport's starts (play, crossfade, swap) on the 4-minute
// benchmark song (44.1 kHz stereo, 256 kbit/s AAC-LC), decoded whole and kept compressed,
// at 10 s, 60 s and 3 minutes into it; and the render cost of an engine while a crossfade
// runs and a clip takes over (real-time factor). The engine plays on a simulated card
// whose periods render only when the benchmark steps its clock, with a stream feeder as
// the host has one; the render benchmark calls the engine's render itself while the
// card's thread is parked. Figures vary with the machine's load (it is shared).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_run.h"
#include "codec/bench_song.h"
#include "host/engine.h"
#include "host/load_track.h"
#include "host/null_output.h"
#include "host/stream_feeder.h"
#include "support/stepped_clock.h"

namespace {

using namespace zarn;
using host::PlayError;
using Shared = std::shared_ptr<const host::Track>;

enum Kind { kDecoded = 0, kCompressed = 1 };

// The song under two isrcs per form (for swaps), loaded once.
struct Songs {
    Shared decoded[2], compressed[2];
};

const Songs& songs() {
    static const Songs s = [] {
        Songs out;
        host::LoadOptions options;
        options.haveLoudness = true;  // as the parent supplies it: no measuring pass
        options.lufs = -18;
        options.tailSec = 0;
        for (int i = 0; i < 2; ++i) {
            const std::string isrc = i == 0 ? "C0" : "C1";
            out.compressed[i] = host::loadTrack(isrc, bench::songBytes(), options).track;
        }
        options.keepCompressed = false;
        out.decoded[0] = host::loadTrack("D0", bench::songBytes(), options).track;
        auto copy = std::make_shared<host::Track>(*out.decoded[0]);
        copy->isrc = "D1";
        out.decoded[1] = copy;
        if (!out.compressed[0] || !out.compressed[0]->source || !out.decoded[0]) {
            std::fprintf(stderr, "the benchmark song did not load\n");
            std::exit(1);
        }
        return out;
    }();
    return s;
}

// An engine on a stepped simulated card, with a feeder, holding both forms of the song.
struct Rig {
    test::SteppedClock clock;
    host::StreamFeeder feeder{288000, 192000};
    host::Engine engine{std::make_unique<host::NullOutput>("", 480, &clock), 48000};

    Rig() {
        engine.feeder = &feeder;
        (void)engine.setCacheMax(4);
        for (int i = 0; i < 2; ++i) {
            (void)engine.addTrack(songs().decoded[i]);
            (void)engine.addTrack(songs().compressed[i]);
        }
        if (engine.ensureOutput() != PlayError::Ok || !clock.settle()) std::exit(1);
    }
    ~Rig() { clock.free(); }

    static const std::string& isrc(Kind kind, int version) {
        return (kind == kDecoded ? songs().decoded : songs().compressed)[version]->isrc;
    }
};

struct CallCost {
    double wallMs = 0, cpuMs = 0;  // mean per call; the CPU time is the calling thread's own
};
std::map<std::string, CallCost> g_cost;
double g_renderRtf = 0;

double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Times `op` once per iteration; `setUp` runs untimed before it, after the card has
// rendered a few periods (so earlier voices have faded and can be collected).
template <typename SetUp, typename Op>
void timeCalls(benchmark::State& state, const std::string& label, SetUp setUp, Op op) {
    Rig rig;
    double wall = 0, cpu = 0;
    int failures = 0;
    for (auto _ : state) {
        state.PauseTiming();
        rig.clock.step(3);
        setUp(rig);
        rig.clock.step(1);
        const double cpuBegin = threadCpuMs();
        const auto begin = std::chrono::steady_clock::now();
        state.ResumeTiming();
        const PlayError e = op(rig);
        state.PauseTiming();
        wall += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
        cpu += threadCpuMs() - cpuBegin;
        failures += e != PlayError::Ok;
        state.ResumeTiming();
    }
    if (failures != 0) state.SkipWithError("an operation failed");
    const auto n = static_cast<double>(state.iterations());
    g_cost[label] = CallCost{wall / n, cpu / n};
    state.counters["cpu_ms"] = cpu / n;
}

std::string label(const char* op, benchmark::State& state) {
    return std::string(op) + (state.range(0) == kDecoded ? " decoded@" : " compressed@") +
           std::to_string(state.range(1)) + "s";
}

void BM_Play(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    const auto pos = static_cast<double>(state.range(1));
    int n = 0;
    timeCalls(state, label("play", state), [](Rig&) {},
              [&](Rig& rig) {
                  ++n;
                  return rig.engine.play(Rig::isrc(kind, n % 2), pos, static_cast<std::uint64_t>(n), 0);
              });
}

void BM_Crossfade(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    const auto pos = static_cast<double>(state.range(1));
    int n = 0;
    timeCalls(state, label("crossfade", state), [](Rig&) {}, [&](Rig& rig) {
        host::CrossfadeArgs a;
        ++n;
        a.isrc = Rig::isrc(kind, n % 2);
        a.voice = static_cast<std::uint64_t>(n);
        a.seconds = 0.01;  // short, so the slots come free between calls; the cost is the same
        a.offset = pos;
        return rig.engine.crossfade(a);
    });
}

void BM_Swap(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    const auto pos = static_cast<double>(state.range(1));
    timeCalls(state, label("swap", state),
              [&](Rig& rig) { (void)rig.engine.play(Rig::isrc(kind, 0), pos, 1, 0); },
              [&](Rig& rig) { return rig.engine.swap(Rig::isrc(kind, 1), 2, 0.05); });
}

// One second of audio rendered while a compressed song crossfades into another and a clip
// takes over from it.
void BM_RenderCrossfadeWithClip(benchmark::State& state) {
    Rig rig;
    auto clip = std::make_shared<host::Track>();
    clip->isrc = "clip";
    clip->sampleRate = 48000;
    clip->channels = 2;
    clip->frames = 48000 * 5;
    clip->seconds = 5;
    clip->pcm.assign(clip->frames * 2, 1000);
    std::vector<float> block(480 * 2);
    double seconds = 0, wall = 0;
    for (auto _ : state) {
        state.PauseTiming();
        rig.clock.step(3);
        (void)rig.engine.play(Rig::isrc(kCompressed, 0), 60, 1, 0);
        for (int i = 0; i < 10; ++i) rig.engine.render(block.data(), 480, 2);
        host::CrossfadeArgs a;
        a.isrc = Rig::isrc(kCompressed, 1);
        a.voice = 2;
        a.seconds = 5;
        a.offset = 30;
        (void)rig.engine.crossfade(a);
        for (int i = 0; i < 10; ++i) rig.engine.render(block.data(), 480, 2);
        (void)rig.engine.playClip(clip, 3, 0.8);
        const auto begin = std::chrono::steady_clock::now();
        state.ResumeTiming();
        for (int i = 0; i < 100; ++i) rig.engine.render(block.data(), 480, 2);
        benchmark::ClobberMemory();
        state.PauseTiming();
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        seconds += 1.0;
        rig.engine.stop();
        state.ResumeTiming();
    }
    g_renderRtf = seconds / wall;
    state.counters["rtf"] = g_renderRtf;
}

void positions(benchmark::internal::Benchmark* b) {
    for (int kind : {kDecoded, kCompressed})
        for (int pos : {10, 60, 180}) b->Args({kind, pos});
}

BENCHMARK(BM_Play)->Apply(positions)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Crossfade)->Apply(positions)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Swap)->Apply(positions)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenderCrossfadeWithClip)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (!zarn::bench::runBenchmarks(argc, argv)) return 1;
    std::printf("engine transport (ms per call on the control thread, wall/thread CPU):");
    for (const auto& [name, cost] : g_cost) std::printf(" %s %.2f/%.2f |", name.c_str(), cost.wallMs, cost.cpuMs);
    std::printf(" render during a crossfade with a clip starting %.0fx real time\n", g_renderRtf);
    return 0;
}
