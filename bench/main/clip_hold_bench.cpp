// How long one 900 s "clip" request (172.8 MB of PCM) holds the run loop, seen the way the
// venue player sees it: another engine plays a song and reports "pos" every 250 ms; the
// longest gap between its reports around the request shows the hold. Also the time from
// the request's last byte to its reply.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_run.h"
#include "codec/bench_song.h"
#include "main/bench_child.h"

namespace {

using nlohmann::json;
using zarn::bench::Child;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

json replyTo(Child& child, long id) {
    for (;;) {
        auto f = child.next(std::chrono::seconds(120));
        if (!f) std::abort();
        json h = json::parse(f->header);
        if (h.contains("ok") && h.value("id", -1L) == id) return h;
    }
}

void BM_NineHundredSecondClip(benchmark::State& state) {
    ::signal(SIGPIPE, SIG_IGN);
    Child child({"--null-output"});
    long id = 0;
    auto call = [&](json r, const std::vector<std::uint8_t>& payload = {}) {
        r["id"] = ++id;
        child.send(r, payload);
        return replyTo(child, id);
    };
    for (const char* engine : {"a", "b"}) call({{"op", "create"}, {"engine", engine}});
    call({{"op", "load"}, {"engine", "a"}, {"isrc", "S"}, {"lufs", -14}, {"tailSec", 0}}, zarn::bench::songBytes());
    if (call({{"op", "play"}, {"engine", "a"}, {"isrc", "S"}})["ok"] != true) {
        state.SkipWithError("play failed");
        return;
    }
    // 900 s of a quiet 48 kHz stereo square wave, little-endian 16-bit.
    std::vector<std::uint8_t> clip(172'800'000);
    for (std::size_t f = 0; f < clip.size() / 4; ++f) {
        const std::int16_t v = (f / 24) % 2 == 0 ? 3000 : -3000;
        for (int c = 0; c < 2; ++c) {
            clip[4 * f + 2 * c] = static_cast<std::uint8_t>(v & 0xFF);
            clip[4 * f + 2 * c + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
        }
    }
    std::vector<double> gaps;      // longest "pos" gap of engine a around each request
    std::vector<double> replies;   // last byte written to reply
    std::vector<double> cadence;   // every "pos" gap of engine a away from the requests
    for (auto _ : state) {
        // A quiet second first: the cadence of the reports with nothing else to do.
        std::vector<Clock::time_point> pos;
        auto readFor = [&](Clock::time_point until, long wanted) {
            bool answered = false;
            while (Clock::now() < until || (wanted != 0 && !answered)) {
                auto f = child.next(std::chrono::milliseconds(5));
                if (!f) continue;
                const json h = json::parse(f->header);
                if (h.value("ev", "") == "pos" && h.value("engine", "") == "a") pos.push_back(Clock::now());
                if (wanted != 0 && h.contains("ok") && h.value("id", -1L) == wanted) {
                    answered = true;
                    if (h["ok"] != true) state.SkipWithError("clip refused");
                }
            }
        };
        readFor(Clock::now() + std::chrono::seconds(1), 0);
        for (std::size_t i = 1; i < pos.size(); ++i) cadence.push_back(ms(pos[i] - pos[i - 1]));
        pos.clear();
        const auto t0 = Clock::now();
        const long clipId = ++id;
        Clock::time_point written;
        std::thread writer([&] {
            child.send(json{{"op", "clip"}, {"engine", "b"}, {"clipId", clipId}, {"id", clipId}}, clip);
            written = Clock::now();
        });
        readFor(t0, clipId);
        writer.join();
        replies.push_back(ms(Clock::now() - written));
        readFor(Clock::now() + std::chrono::milliseconds(600), 0);
        double longest = 0;
        for (std::size_t i = 1; i < pos.size(); ++i) longest = std::max(longest, ms(pos[i] - pos[i - 1]));
        gaps.push_back(longest);
        call({{"op", "clipStop"}, {"engine", "b"}});
    }
    const double gapMax = *std::max_element(gaps.begin(), gaps.end());
    const double replyMax = *std::max_element(replies.begin(), replies.end());
    const double cadenceMax = cadence.empty() ? 0 : *std::max_element(cadence.begin(), cadence.end());
    state.counters["pos_gap_max_ms"] = gapMax;
    state.counters["reply_after_write_max_ms"] = replyMax;
    state.counters["quiet_pos_gap_max_ms"] = cadenceMax;
    std::printf("900 s clip: other engine's longest pos gap %.0f ms (quiet: %.0f ms); reply %.0f ms after the "
                "last byte\n",
                gapMax, cadenceMax, replyMax);
}

BENCHMARK(BM_NineHundredSecondClip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) { return zarn::bench::runBenchmarks(argc, argv) ? 0 : 1; }
