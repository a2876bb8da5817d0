// Paced outputs: pacing accuracy of many outputs running at once, and the CPU cost of
// one stream output (conversion, chunking, the sink) as a real-time factor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_run.h"
#include "host/null_output.h"
#include "host/pacing_clock.h"
#include "host/stream_output.h"
#include "support/driven_clock.h"

namespace {

using namespace zarn;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kPeriod = 480;
constexpr std::int64_t kPeriodNs = 10'000'000;

// Render callback standing in for an engine: a sine per channel (some work per frame)
// and the start time of every period, kept in a buffer sized up front.
struct TimedSource {
    explicit TimedSource(std::size_t maxPeriods, double toneHz) : hz(toneHz) { starts.reserve(maxPeriods); }
    host::RenderCallback callback() {
        return [this](float* out, std::uint32_t frames, std::uint32_t channels) {
            if (starts.size() < starts.capacity()) starts.push_back(host::systemPacingClock().nowNs());
            for (std::uint32_t f = 0; f < frames; ++f) {
                const float s = 0.25f * static_cast<float>(std::sin(phase));
                phase += 2 * std::numbers::pi * hz / kRate;
                for (std::uint32_t c = 0; c < channels; ++c) out[f * channels + c] = s;
            }
            if (phase > 2 * std::numbers::pi * 1000) phase = std::fmod(phase, 2 * std::numbers::pi);
        };
    }
    double hz;
    double phase = 0;
    std::vector<std::int64_t> starts;  // written on the output's thread, read after close
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(std::min<double>(v.size() - 1, std::ceil(p * v.size()) - 1));
    return v[i];
}

struct PacingFigures {
    double p50Us = 0, p99Us = 0, maxUs = 0, driftMaxUs = 0, driftMeanUs = 0;
    std::size_t periods = 0;
};
PacingFigures g_streamPacing, g_cardPacing;
double g_streamRtf = 0;

// Lateness of period k = its start minus (first start + k periods); the drift of an
// output is the lateness of its last period.
PacingFigures figures(const std::vector<std::unique_ptr<TimedSource>>& sources) {
    PacingFigures out;
    std::vector<double> lateUs;
    double driftSum = 0;
    for (const auto& s : sources) {
        if (s->starts.empty()) continue;
        const std::int64_t t0 = s->starts.front();
        for (std::size_t k = 0; k < s->starts.size(); ++k) {
            lateUs.push_back(static_cast<double>(s->starts[k] - t0 - static_cast<std::int64_t>(k) * kPeriodNs) / 1e3);
        }
        const double drift = lateUs.back();
        driftSum += drift;
        out.driftMaxUs = std::max(out.driftMaxUs, drift);
    }
    out.periods = lateUs.size();
    out.p50Us = percentile(lateUs, 0.50);
    out.p99Us = percentile(lateUs, 0.99);
    out.maxUs = lateUs.empty() ? 0 : *std::max_element(lateUs.begin(), lateUs.end());
    out.driftMeanUs = sources.empty() ? 0 : driftSum / static_cast<double>(sources.size());
    return out;
}

// 8 stream outputs and 8 simulated cards (with capture files) on the real clock for 10 s.
void BM_PacingUnderLoad(benchmark::State& state) {
    const int seconds = static_cast<int>(state.range(0));
    const std::size_t maxPeriods = static_cast<std::size_t>(seconds) * 100 + 200;
    const auto dir = std::filesystem::temp_directory_path() / ("zarn-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (auto _ : state) {
        std::vector<std::unique_ptr<TimedSource>> streamSrc, cardSrc;
        std::vector<std::unique_ptr<host::StreamOutput>> streams;
        std::vector<std::unique_ptr<host::NullOutput>> cards;
        std::vector<std::vector<std::int16_t>> payloads(8, std::vector<std::int16_t>(2400 * 2));
        std::string error;
        for (int i = 0; i < 8; ++i) {
            streamSrc.push_back(std::make_unique<TimedSource>(maxPeriods, 220.0 + i));
            cardSrc.push_back(std::make_unique<TimedSource>(maxPeriods, 330.0 + i));
            auto* payload = &payloads[static_cast<std::size_t>(i)];
            streams.push_back(std::make_unique<host::StreamOutput>([payload](const host::StreamChunk& c) {
                std::memcpy(payload->data(), c.pcm, std::size_t{c.frames} * 4);  // the sender's copy
            }));
            cards.push_back(std::make_unique<host::NullOutput>((dir / ("card" + std::to_string(i) + ".wav")).string(), kPeriod));
        }
        for (int i = 0; i < 8; ++i) {
            streams[static_cast<std::size_t>(i)]->open("stream:s" + std::to_string(i), kRate,
                                                       streamSrc[static_cast<std::size_t>(i)]->callback(), error);
            cards[static_cast<std::size_t>(i)]->open("Null Output A", kRate,
                                                     cardSrc[static_cast<std::size_t>(i)]->callback(), error);
        }
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        for (auto& s : streams) s->close();
        for (auto& c : cards) c->close();
        g_streamPacing = figures(streamSrc);
        g_cardPacing = figures(cardSrc);
    }
    std::filesystem::remove_all(dir);
    state.counters["stream_p50_us"] = g_streamPacing.p50Us;
    state.counters["stream_p99_us"] = g_streamPacing.p99Us;
    state.counters["stream_max_us"] = g_streamPacing.maxUs;
    state.counters["stream_drift_max_us"] = g_streamPacing.driftMaxUs;
    state.counters["card_p50_us"] = g_cardPacing.p50Us;
    state.counters["card_p99_us"] = g_cardPacing.p99Us;
    state.counters["card_max_us"] = g_cardPacing.maxUs;
    state.counters["card_drift_max_us"] = g_cardPacing.driftMaxUs;
}
BENCHMARK(BM_PacingUnderLoad)->Arg(10)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// One stream output running flat out on a clock that never waits: the CPU it spends per
// second of audio, with a render that only copies a prepared period and a sink that
// copies the chunk, as the protocol sender would.
void BM_StreamOutputCpu(benchmark::State& state) {
    constexpr std::uint64_t kPeriodsPerRun = 6000;  // 60 s of audio
    std::vector<float> period(kPeriod * 2);
    for (std::size_t i = 0; i < period.size(); ++i) period[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
    std::vector<std::int16_t> payload(2400 * 2);
    std::uint64_t frames = 0;
    double cpuSeconds = 0;
    for (auto _ : state) {
        test::DrivenClock clock;
        host::StreamOutput out([&](const host::StreamChunk& c) {
            std::memcpy(payload.data(), c.pcm, std::size_t{c.frames} * 4);
        }, kPeriod, 2400, &clock);
        std::mutex mutex;  // guards done
        std::condition_variable cv;
        bool done = false;
        std::uint64_t rendered = 0;  // stream thread only; read after close
        std::string error;
        const std::clock_t c0 = std::clock();
        out.open("stream:bench", kRate, [&](float* o, std::uint32_t f, std::uint32_t ch) {
            std::memcpy(o, period.data(), std::size_t{f} * ch * sizeof(float));
            if (++rendered == kPeriodsPerRun) {
                std::lock_guard lock(mutex);
                done = true;
                cv.notify_all();
            }
        }, error);
        {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return done; });
        }
        out.close();
        cpuSeconds += static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
        frames += rendered * kPeriod;
    }
    const double audioSeconds = static_cast<double>(frames) / kRate;
    g_streamRtf = cpuSeconds > 0 ? audioSeconds / cpuSeconds : 0;
    state.counters["rtf"] = g_streamRtf;
    state.counters["audio_s"] = audioSeconds;
    state.counters["buffer_bytes"] = kPeriod * 2 * sizeof(float) + 2400 * 2 * sizeof(std::int16_t);
}
BENCHMARK(BM_StreamOutputCpu)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!zarn::bench::runBenchmarks(argc, argv)) return 1;
    std::printf("outputs: stream lateness p50 %.0f us p99 %.0f us max %.0f us drift max %.0f us | "
                "card lateness p50 %.0f us p99 %.0f us max %.0f us drift max %.0f us | "
                "stream output CPU rtf %.0f\n",
                g_streamPacing.p50Us, g_streamPacing.p99Us, g_streamPacing.maxUs, g_streamPacing.driftMaxUs,
                g_cardPacing.p50Us, g_cardPacing.p99Us, g_cardPacing.maxUs, g_cardPacing.driftMaxUs, g_streamRtf);
    return 0;
}
