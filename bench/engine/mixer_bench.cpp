// Mixer::render on 480-frame stereo blocks, with the output chain attached unless named
// otherwise. Reports the real-time factor (seconds of audio per second of CPU on the
// rendering thread) and prints a one-line summary at the end.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_run.h"
#include "engine/chain.h"
#include "engine/mixer.h"
#include "host/stream_feeder.h"
#include "host/voice_stream.h"
#include "support/synthetic_source.h"

namespace {

using namespace zarn;

// 480 frames at 48 kHz is 10 ms of audio per render call.
constexpr std::uint32_t kBlock = 480;
// 48000 * 120 = 5,760,000 frames, two minutes at 48 kHz.
constexpr std::uint64_t kSongFrames = 48000 * 120;  // long enough for many benchmark passes

// Keyed by run name, so the summary prints runs in name order, and a repeated name keeps only its
// last factor.
std::map<std::string, double> g_factors;

// Counts only the calling thread's CPU time, so work done on any other thread during a render is
// left out of the factor.
double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The function-local static is built on the first call and then shared by every voice of every
// Rig, so the synthetic song is generated only once.
const std::vector<std::int16_t>& songPcm() {
    static const std::vector<std::int16_t> pcm = test::syntheticPcm(kSongFrames, 2);
    return pcm;
}

struct VoiceMix {
    int plain = 0, varispeed = 0, streams = 0;
    bool chain = true;
};

// One engine's worth of mixing: a mixer, its chain and the voices of `mix`.
class Rig {
public:
    // Both stages are prepared at 48 kHz stereo before the chain is attached; with `chain` false
    // the mixer renders without it.
    explicit Rig(const VoiceMix& mix) : mix_(mix) {
        mixer_.prepare(48000, 2);
        chain_.prepare(48000, 2);
        if (mix.chain) mixer_.setChain(&chain_);
        start();
    }
    // Restarts every voice; used outside the timed region when the song runs short.
    void start() {
        streams_.clear();
        mixer_.reset();
        const std::uint64_t at = 0;
        // The first `mix_.plain` slots are plain voices and the remaining `mix_.varispeed` slots
        // take the varispeed branch below.
        for (int i = 0; i < mix_.plain + mix_.varispeed; ++i) {
            const int s = mixer_.acquireSlot();
            mixer_.setBuffer(s, engine::TrackBuffer{songPcm().data(), kSongFrames, 2, nullptr});
            mixer_.setSchedule(s, audio::Voice{at, static_cast<std::uint64_t>(i) * 1000, 0, std::nullopt});
            mixer_.setGainDb(s, -6);
            if (i >= mix_.plain) {  // gliding from 0.8 to 1.0 over the whole run
                mixer_.setRate(s, 0.8);
                // The glide runs from frame 0 to 5,760,000 / 2 = 2,880,000.
                mixer_.setGlide(s, at, at + kSongFrames / 2);
            }
            (void)mixer_.commit(s);
        }
        for (int i = 0; i < mix_.streams; ++i) {
            auto stream = std::make_shared<host::VoiceStream>(
                std::make_unique<test::SyntheticSource>(2, 0, kSongFrames), 2, 0, 64, kSongFrames, 524288);
            stream->fill(72000);
            feeder_.add(stream);
            const int s = mixer_.acquireSlot();
            mixer_.setBuffer(s, engine::TrackBuffer{nullptr, kSongFrames, 2, &stream->ring()});
            mixer_.setSchedule(s, audio::Voice{at, 64, 0, std::nullopt});
            (void)mixer_.commit(s);
            streams_.push_back(std::move(stream));
        }
        std::vector<float> warm(2 * kBlock);
        // This render goes into a throwaway buffer, so the first timed render does not also pay
        // for the pending commits.
        mixer_.render(warm.data(), kBlock, 2);  // applies the commits
    }
    void render() { mixer_.render(out_.data(), kBlock, 2); }
    // kSongFrames * 4 / 5 is 4,608,000, so this turns true once more than 4,512,000 frames have
    // been rendered, leaving about 2 s of margin before that point.
    [[nodiscard]] bool nearEnd() const { return mixer_.framesRendered() + 48000 * 2 > kSongFrames * 4 / 5; }

private:
    VoiceMix mix_;
    engine::Mixer mixer_;
    engine::Chain chain_;
    host::StreamFeeder feeder_{288000, 192000};
    std::vector<std::shared_ptr<host::VoiceStream>> streams_;
    std::vector<float> out_ = std::vector<float>(2 * kBlock);
};

void runMix(benchmark::State& state, const std::string& name, const VoiceMix& mix) {
    Rig rig(mix);
    double cpu = 0;
    std::uint64_t frames = 0;
    for (auto _ : state) {
        // The restart happens between PauseTiming and ResumeTiming, and also outside the t0
        // measurement, so neither the library's time nor `cpu` includes it.
        if (rig.nearEnd()) {
            state.PauseTiming();
            rig.start();
            state.ResumeTiming();
        }
        const double t0 = threadCpuSeconds();
        rig.render();
        cpu += threadCpuSeconds() - t0;
        frames += kBlock;
        // Stops the compiler from treating the writes to the output block as unused and dropping
        // them.
        benchmark::ClobberMemory();
    }
    // For example, 10,000 iterations give 4,800,000 frames, or 100 s of audio; with 0.5 s of CPU
    // time the factor is 200.
    const double audioSeconds = static_cast<double>(frames) / 48000.0;
    // If no CPU time was measured, the factor is 0 instead of a division by zero.
    state.counters["x_realtime"] = cpu > 0 ? audioSeconds / cpu : 0;
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
    g_factors[name] = cpu > 0 ? audioSeconds / cpu : 0;
}

void BM_OnePlainVoice(benchmark::State& s) { runMix(s, "1 plain", {1, 0, 0, true}); }
void BM_FourPlainVoices(benchmark::State& s) { runMix(s, "4 plain", {4, 0, 0, true}); }
void BM_TwoVarispeedGliding(benchmark::State& s) { runMix(s, "2 varispeed", {0, 2, 0, true}); }
void BM_TwoStreamVoices(benchmark::State& s) { runMix(s, "2 stream", {0, 0, 2, true}); }
void BM_FourVoicesTwoVarispeed(benchmark::State& s) { runMix(s, "4 (2 varispeed)", {2, 2, 0, true}); }
void BM_FourVoicesTwoVarispeedNoChain(benchmark::State& s) {
    runMix(s, "4 (2 varispeed) no chain", {2, 2, 0, false});
}
// With no voices, this measures the mixer and chain rendering silence.
void BM_ChainAlone(benchmark::State& s) { runMix(s, "chain alone", {0, 0, 0, true}); }

BENCHMARK(BM_OnePlainVoice);
BENCHMARK(BM_FourPlainVoices);
BENCHMARK(BM_TwoVarispeedGliding);
BENCHMARK(BM_TwoStreamVoices);
BENCHMARK(BM_FourVoicesTwoVarispeed);
BENCHMARK(BM_FourVoicesTwoVarispeedNoChain);
BENCHMARK(BM_ChainAlone);

}  // namespace

int main(int argc, char** argv) {
    // If the run fails, the program exits with 1 and prints no summary.
    if (!zarn::bench::runBenchmarks(argc, argv)) return 1;
    std::printf("mixer render, x real time on one core (480-frame stereo blocks):");
    for (const auto& [name, factor] : g_factors) std::printf("  %s %.0fx;", name.c_str(), factor);
    // The table size is computed from constants here (1024 * 32 floats, 131,072 bytes when a float
    // is 4 bytes); it is not read from the mixer.
    std::printf("  Mixer %zu bytes + varispeed table %zu bytes\n", sizeof(engine::Mixer),
                static_cast<std::size_t>(1024 * 32 * sizeof(float)));
    return 0;
}
