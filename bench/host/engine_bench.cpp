// An engine's control-thread cost of starting a voice, of a status snapshot, and its render
// cost with four voices live. Starts are timed from the call to the return (each on a fresh
// engine whose output renders nothing, so only the control thread's work counts); a
// compressed start includes its stream's first fill: 1.5 s ahead on a card, 6 s on a network
// stream, and near the top of a song (under 20 s) a reader that decodes from the first
// access unit. The song is the 4-minute 44.1 kHz 256 kbit/s AAC-LC of the load benchmarks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "bench_run.h"
#include "codec/bench_song.h"
#include "host/engine.h"
#include "host/load_track.h"
#include "host/stream_feeder.h"

namespace {

using namespace zarn;
using host::Engine;
using host::PlayError;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kPeriod = 480;

// Open on any name, never rendering by itself: the benchmark renders when it wants to.
class BenchOutput final : public host::Output {
public:
    bool open(const std::string&, std::uint32_t, host::RenderCallback render, std::string&) override {
        render_ = std::move(render);
        return true;
    }
    void close() override { render_ = nullptr; }
    [[nodiscard]] bool isOpen() const override { return static_cast<bool>(render_); }
    [[nodiscard]] std::uint32_t periodFrames() const override { return kPeriod; }
    [[nodiscard]] bool hasDevice(const std::string&) override { return true; }
    [[nodiscard]] std::string takeEvent() override { return {}; }

private:
    host::RenderCallback render_;
};

const std::shared_ptr<const host::Track>& compressedSong() {
    static const std::shared_ptr<const host::Track> song = [] {
        host::LoadOptions options;
        options.haveLoudness = true;  // as the parent supplies it: no measuring pass here
        options.lufs = -14;
        options.tailSec = 0;
        return host::loadTrack("song", bench::songBytes(), options).track;
    }();
    return song;
}

// Four minutes of a stereo tone decoded whole at the engine rate.
const std::shared_ptr<const host::Track>& decodedSong() {
    static const std::shared_ptr<const host::Track> song = [] {
        auto t = std::make_shared<host::Track>();
        t->isrc = "decoded";
        t->sampleRate = kRate;
        t->sourceRate = kRate;
        t->channels = 2;
        t->frames = std::uint64_t{240} * kRate;
        t->seconds = 240;
        t->lufs = -14;
        t->pcm.resize(t->frames * 2);
        for (std::uint64_t f = 0; f < t->frames; ++f) {
            const auto v = static_cast<std::int16_t>(
                8000 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(f) / kRate));
            t->pcm[2 * f] = v;
            t->pcm[2 * f + 1] = v;
        }
        t->residentBytes = t->pcm.size() * 2;
        return std::shared_ptr<const host::Track>(std::move(t));
    }();
    return song;
}

host::StreamFeeder& feeder() {
    static host::StreamFeeder f(288000, 192000);
    return f;
}

std::unique_ptr<Engine> makeEngine(const std::string& outputName) {
    auto e = std::make_unique<Engine>(std::make_unique<BenchOutput>(), kRate);
    e->feeder = &feeder();
    (void)e->setOutput(outputName);
    (void)e->ensureOutput();
    return e;
}

struct Figures {
    double decodedMs = 0, midMs = 0, midStreamMs = 0, topMs = 0, statusUs = 0, renderRtf = 0;
} g_figures;

// Times one start per iteration on a fresh engine (set-up and teardown untimed).
void timeStarts(benchmark::State& state, const std::shared_ptr<const host::Track>& song, double positionSec,
                const std::string& outputName, double& figureMs) {
    if (!song) return state.SkipWithError("the song did not load");
    double total = 0;
    for (auto _ : state) {
        std::unique_ptr<Engine> e = makeEngine(outputName);
        const auto t0 = std::chrono::steady_clock::now();
        const PlayError r = e->startVoice(song, Engine::kStartNow, positionSec, 1, 0, 1.0, 0, 0,
                                          std::numeric_limits<double>::quiet_NaN(), false);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (r != PlayError::Ok) return state.SkipWithError("the start failed");
        state.SetIterationTime(seconds);
        total += seconds;
        state.counters["ring_MB"] = static_cast<double>(e->residentBytes()) / 1e6;  // nothing is cached
        e.reset();
        // The feeder tops the stream up on its own thread after the commit; let it finish
        // before the next start, so starts do not compete with it.
        while (feeder().liveStreams() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    figureMs = total / static_cast<double>(state.iterations()) * 1e3;
}

void BM_StartDecoded(benchmark::State& state) { timeStarts(state, decodedSong(), 120, "", g_figures.decodedMs); }
void BM_StartCompressedMidSongCard(benchmark::State& state) {
    timeStarts(state, compressedSong(), 120, "", g_figures.midMs);
}
void BM_StartCompressedMidSongStream(benchmark::State& state) {
    timeStarts(state, compressedSong(), 120, "stream:bench", g_figures.midStreamMs);
}
void BM_StartCompressedNearTheTop(benchmark::State& state) {
    timeStarts(state, compressedSong(), 15, "", g_figures.topMs);
}

void BM_Status(benchmark::State& state) {
    std::unique_ptr<Engine> e = makeEngine("");
    e->addTrack(decodedSong());
    (void)e->play("decoded", 30, 1, 0);
    std::vector<float> block(kPeriod * 2);
    for (int i = 0; i < 10; ++i) e->render(block.data(), kPeriod, 2);
    for (auto _ : state) benchmark::DoNotOptimize(e->status());
}

// One engine rendering four live voices: two decoded songs, a compressed one fed from its
// ring, and a decoded one at rate 0.95 (the varispeed path). Each iteration renders one
// 480-frame period on this thread, as an output's thread would.
void BM_RenderFourVoices(benchmark::State& state) {
    if (!compressedSong()) return state.SkipWithError("the song did not load");
    std::unique_ptr<Engine> e = makeEngine("");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto& d = decodedSong();
    bool ok = e->startVoice(d, 0, 10, 1, 0, 1.0, 0, 0, nan, false) == PlayError::Ok;
    ok = ok && e->startVoice(d, 0, 50, 2, 0, 1.0, 0, 0, nan, false) == PlayError::Ok;
    ok = ok && e->startVoice(compressedSong(), 0, 30, 3, 0, 1.0, 0, 0, nan, false) == PlayError::Ok;
    ok = ok && e->startVoice(d, 0, 90, 4, 0, 0.95, 0, 0, nan, false) == PlayError::Ok;
    if (!ok) return state.SkipWithError("a start failed");
    std::vector<float> block(kPeriod * 2);
    for (auto _ : state) {
        e->render(block.data(), kPeriod, 2);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPeriod);
}

BENCHMARK(BM_StartDecoded)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_StartCompressedMidSongCard)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_StartCompressedMidSongStream)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_StartCompressedNearTheTop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Status)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_RenderFourVoices)->Unit(benchmark::kMicrosecond)->Iterations(6000);

// Collects the figures of the status and render runs for the summary line.
class Summary : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const std::string name = run.benchmark_name();
            const double perIter = run.GetAdjustedRealTime();  // in the run's time unit
            if (name.rfind("BM_Status", 0) == 0) g_figures.statusUs = perIter / 1e3;
            if (name.rfind("BM_RenderFourVoices", 0) == 0 && perIter > 0)
                g_figures.renderRtf = (static_cast<double>(kPeriod) / kRate) / (perIter / 1e6);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    Summary reporter;
    if (!zarn::bench::runBenchmarks(argc, argv, &reporter)) return 1;
    const Figures& f = g_figures;
    std::printf(
        "engine summary: start decoded %.3f ms (goal <= 1) | compressed mid-song 1.5 s fill %.1f ms (goal <= 15), "
        "6 s fill on a stream %.1f ms, within the first 20 s %.1f ms | status %.2f us (goal <= 5) | render with "
        "four voices %.0fx real time (goal >= 60)\n",
        f.decodedMs, f.midMs, f.midStreamMs, f.topMs, f.statusUs, f.renderRtf);
    return 0;
}
