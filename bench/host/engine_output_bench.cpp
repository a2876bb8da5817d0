// Engine polling: the run loop's cost of polling 8 engines, idle or playing, and how long a
// sound card that comes back takes to be played on again (Restored).
//
// The card benchmark needs the private sound server of the sound-card tests. When none
// answers (PULSE_SERVER unset or not reachable), this program starts one of its own with
// tests/support/pulse-server in a temporary directory and stops it at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/device_output.h"
#include "host/engine.h"
#include "host/null_output.h"
#include "host/routing_output.h"
#include "host/stream_output.h"
#include "bench_shared.h"
#include "support/sound_server.h"

namespace {

using namespace zarn;
using namespace std::chrono_literals;
using host::Engine;
using host::EngineClock;
using host::EngineTime;

constexpr std::uint32_t kRate = 48000;
constexpr int kEngines = 8;

std::shared_ptr<const host::Track> toneSong(double seconds) {
    auto track = std::make_shared<host::Track>();
    track->isrc = "song";
    track->sampleRate = track->sourceRate = kRate;
    track->channels = 2;
    track->frames = static_cast<std::uint64_t>(seconds * kRate);
    track->seconds = seconds;
    track->lufs = -16;
    track->pcm.resize(track->frames * 2);
    for (std::uint64_t f = 0; f < track->frames; ++f) {
        const auto s = static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * M_PI * 440.0 * f / kRate)));
        track->pcm[2 * f] = track->pcm[2 * f + 1] = s;
    }
    track->residentBytes = track->pcm.size() * 2;
    return track;
}

std::unique_ptr<Engine> makeEngine(std::unique_ptr<host::Output> card) {
    auto stream = std::make_unique<host::StreamOutput>([](const host::StreamChunk&) {});
    return std::make_unique<Engine>(
        std::make_unique<host::RoutingOutput>(std::move(card), std::move(stream), nullptr), kRate);
}

struct Figures {
    double idleUs = 0, playingUs = 0;        // mean time of one pass over 8 engines
    double idleP999Us = 0, playingP999Us = 0;  // 99.9th percentile of one pass
    double idleMaxUs = 0, playingMaxUs = 0;    // slowest pass (scheduling included)
    double returnMeanMs = 0, returnMaxMs = 0, reopenMaxMs = 0, awayMaxMs = 0, fallbackMaxMs = 0;
    bool cards = false;
};
Figures g_figures;

// Polls every engine once per iteration, as the run loop does every 20 ms. Idle engines
// have their simulated card open with nothing playing (what a poll sees in the 15 s before
// the idle close); playing engines each play a song on theirs.
void pollEngines(benchmark::State& state, bool playing) {
    const auto song = toneSong(120);
    std::vector<std::unique_ptr<Engine>> engines;
    for (int i = 0; i < kEngines; ++i) {
        engines.push_back(makeEngine(std::make_unique<host::NullOutput>("")));
        (void)engines.back()->addTrack(song);
        if (engines.back()->play("song", 0, static_cast<std::uint64_t>(i + 1), 0) != host::PlayError::Ok) {
            state.SkipWithError("play failed");
            return;
        }
        if (!playing) engines.back()->stop();
    }
    std::this_thread::sleep_for(50ms);  // the stops' fades play out
    const EngineTime setUp = EngineClock::now();
    for (auto& e : engines) (void)e->poll(setUp);

    std::vector<double> passUs;
    passUs.reserve(1 << 22);
    for (auto _ : state) {
        // Idle engines are polled at the set-up time, so the idle close never comes.
        const EngineTime now = playing ? EngineClock::now() : setUp;
        const auto start = std::chrono::steady_clock::now();
        for (auto& e : engines) benchmark::DoNotOptimize(e->poll(now));
        const auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        if (passUs.size() < passUs.capacity()) passUs.push_back(us);
    }
    for (auto& e : engines) {
        if (!e->status().outputOpen) state.SkipWithError("an output closed during the run");
    }
    std::sort(passUs.begin(), passUs.end());
    const auto at = [&](double p) {
        return passUs.empty() ? 0.0 : passUs[static_cast<std::size_t>(p * static_cast<double>(passUs.size() - 1))];
    };
    state.counters["p999_pass_us"] = at(0.999);
    state.counters["max_pass_us"] = at(1.0);
    (playing ? g_figures.playingP999Us : g_figures.idleP999Us) = at(0.999);
    (playing ? g_figures.playingMaxUs : g_figures.idleMaxUs) = at(1.0);
}

void BM_PollIdleEngines(benchmark::State& state) { pollEngines(state, false); }
void BM_PollPlayingEngines(benchmark::State& state) { pollEngines(state, true); }
BENCHMARK(BM_PollIdleEngines)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PollPlayingEngines)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One engine whose wanted card comes and goes, polled every 20 ms on the real clock:
// the time from the card's return to the poll that reports Restored. Returns are tried
// every 3 s, so this is up to 3 s by design; the card comes back at a random moment.
void BM_CardReturnToRestored(benchmark::State& state) {
    if (!test::soundServerUp()) {
        state.SkipWithError("no sound server");
        return;
    }
    test::TestCard card("Zarn Bench Card");
    if (!card.unplug()) {
        state.SkipWithError("cannot unplug the test card");
        return;
    }
    auto engine = makeEngine(std::make_unique<host::DeviceOutput>());
    (void)engine->addTrack(toneSong(600));
    (void)engine->setOutput("Zarn Bench Card");
    if (engine->play("song", 0, 1, 0) != host::PlayError::Ok || !engine->isOnFallback()) {
        state.SkipWithError("no fallback to the default card");
        return;
    }
    std::mt19937 random(7);
    std::uniform_int_distribution<int> phaseMs(0, 3000);
    std::vector<double> returnMs;
    double reopenMaxMs = 0;
    // Passes on the default card while the wanted card is away (every 3 s one of them lists
    // the cards to look for it), and passes after the card went (one of them closes it and
    // opens the default card).
    double awayMaxMs = 0, fallbackMaxMs = 0;
    const auto pollFor = [&](std::chrono::milliseconds span, double& maxMs) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            const auto pass = std::chrono::steady_clock::now();
            (void)engine->poll(EngineClock::now());
            maxMs = std::max(maxMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pass).count());
            std::this_thread::sleep_for(20ms);
        }
    };
    for (auto _ : state) {
        pollFor(std::chrono::milliseconds(phaseMs(random)), awayMaxMs);
        card.plugIn();
        const auto back = std::chrono::steady_clock::now();
        bool restored = false;
        while (!restored && std::chrono::steady_clock::now() - back < 5s) {
            const auto pass = std::chrono::steady_clock::now();
            for (const host::EngineEvent& e : engine->poll(EngineClock::now()))
                restored = restored || e.kind == host::EngineEvent::Kind::Restored;
            const auto done = std::chrono::steady_clock::now();
            if (restored) {
                reopenMaxMs = std::max(reopenMaxMs, std::chrono::duration<double, std::milli>(done - pass).count());
                const double ms = std::chrono::duration<double, std::milli>(done - back).count();
                returnMs.push_back(ms);
                state.SetIterationTime(ms / 1000);
            } else {
                std::this_thread::sleep_for(20ms);
            }
        }
        if (!restored) {
            state.SkipWithError("no Restored within 5 s");
            return;
        }
        // Away again: the card stops, the engine falls back to the default card.
        card.unplug();
        pollFor(500ms, fallbackMaxMs);
        if (!engine->isOnFallback()) {
            state.SkipWithError("no fallback after the card went");
            return;
        }
    }
    double sum = 0;
    for (const double ms : returnMs) sum += ms;
    g_figures.returnMeanMs = returnMs.empty() ? 0 : sum / static_cast<double>(returnMs.size());
    g_figures.returnMaxMs = returnMs.empty() ? 0 : *std::max_element(returnMs.begin(), returnMs.end());
    g_figures.reopenMaxMs = reopenMaxMs;
    g_figures.awayMaxMs = awayMaxMs;
    g_figures.fallbackMaxMs = fallbackMaxMs;
    g_figures.cards = !returnMs.empty();
    state.counters["mean_ms"] = g_figures.returnMeanMs;
    state.counters["max_ms"] = g_figures.returnMaxMs;
    state.counters["reopen_pass_max_ms"] = reopenMaxMs;
    state.counters["away_pass_max_ms"] = awayMaxMs;
    state.counters["fallback_pass_max_ms"] = fallbackMaxMs;
}
BENCHMARK(BM_CardReturnToRestored)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

// The mean of a benchmark's runs, picked from the reporter so the summary line can show it.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const double us = run.GetAdjustedRealTime();  // in the benchmark's unit (us)
            if (run.benchmark_name().starts_with("BM_PollIdleEngines")) g_figures.idleUs = us;
            if (run.benchmark_name().starts_with("BM_PollPlayingEngines")) g_figures.playingUs = us;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const std::string serverDir = bench::startSoundServer();
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    bench::stopSoundServer(serverDir);
    std::printf("engine output: poll of 8 idle engines %.1f us (p99.9 %.1f us, slowest %.0f us), of 8 "
                "playing engines %.1f us (p99.9 %.1f us, slowest %.0f us) | card return to Restored%s "
                "mean %.0f ms, max %.0f ms (returns are tried every 3 s); slowest pass: returning %.1f ms, "
                "falling back %.1f ms, looking for the absent card %.1f ms\n",
                g_figures.idleUs, g_figures.idleP999Us, g_figures.idleMaxUs, g_figures.playingUs,
                g_figures.playingP999Us, g_figures.playingMaxUs,
                g_figures.cards ? "" : " (not measured)", g_figures.returnMeanMs, g_figures.returnMaxMs,
                g_figures.reopenMaxMs, g_figures.fallbackMaxMs, g_figures.awayMaxMs);
    return 0;
}
