// How long single commands hold the run loop, over real pipes as the venue player drives
// the process. Engine "w" plays a song on a network stream throughout; engine "x" takes the
// command under test on a sound card. Two figures per case:
//  - hold: the round trip of a "status" to "w" sent right behind the command (in the same
//    write), or, for what happens inside a poll (a clip's give-back, a fallback retry), the
//    longest round trip of "status" requests sent every 5 ms meanwhile: the time the loop
//    was kept from serving another engine;
//  - gap: the longest interval between two "pos" reports of "w" around the command, and
//    how far it exceeds their cadence (250 ms, reported at the next 20 ms poll: 260 ms).
// Goal: no hold over 50 ms, and no report later than one poll period (20 ms) beyond its
// cadence, on a quiet machine; p99 and max over the iterations, with the load average.
//
// Cases: a swap at 10 s, 3 min and 10 min of a 10-minute AAC song; a 900 s clip (172.8 MB of
// PCM; also its reply's delay after the payload's last byte); a compressed
// start at 5 s and at 3 min; a clip's give-back inside a poll; an "output" switch; a fallback
// retry (a present card that refuses to open, retried every 3 s while the default card plays);
// a start that finds no voice free.
//
// And a flood into a stalled output: "x" plays on a card of its own that is removed and
// added again at once (its stream then plays nothing until the engine's 3 s stall rule
// reopens it), and 150 or 300 requests (a short clip and a clipStop, by turns) are written
// to "x" in one go. Figures: "w"'s longest "pos" gap while the flood is answered, the round
// trip of a "status" to "w" sent 2 s into the flood, and the time from the removal until
// "x" plays again (its song position moves on), with no flood for reference. Goal: the round trip and the gap's excess
// over the cadence within one poll (50 ms on a quiet machine), "x" back within its 3 s
// rule and a poll, whatever the flood. ZARN_BENCH_BINARY measures another build (see
// bench_child.h), for a before/after in one sitting.
// Cards are those of the sound-card tests' private sound server, started here when none
// answers; without one the cards are simulated (--null-output) and the fallback retry is not
// measured. Only the protocol is used, so this runs against the binary of any branch.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_run.h"
#include "bench_shared.h"
#include "main/bench_child.h"
#include "support/sound_server.h"

namespace {

using nlohmann::json;
using zarn::bench::Child;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr double kCadenceMs = 260;  // "pos" every 250 ms, sent at the next 20 ms poll

// The 10-minute benchmark song (610 s, so that a swap at 600 s still has a song after it).
const std::vector<std::uint8_t>& longSong() {
    static const std::vector<std::uint8_t> bytes = zarn::bench::fileBytes(zarn::bench::benchSongPath(610));
    return bytes;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double loadAverage() {
    double one = 0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &one) != 1) one = 0;
        std::fclose(f);
    }
    return one;
}

// The process under test with its two engines, and everything it sends, timed.
class Session {
public:
    explicit Session(bool cards)
        : child_(cards ? std::vector<std::string>{} : std::vector<std::string>{"--null-output"}), cards_(cards) {
        call({{"op", "create"}, {"engine", "w"}});
        call({{"op", "output"}, {"engine", "w"}, {"name", "stream:watch"}});
        call({{"op", "create"}, {"engine", "x"}});
        call({{"op", "cacheMax"}, {"engine", "x"}, {"n", 4}});
        for (const char* isrc : {"S", "S2"}) {
            // The parent knows the loudness, as it does in a venue: no measuring pass.
            const json r = call({{"op", "load"}, {"engine", "x"}, {"isrc", isrc}, {"lufs", -14}, {"tailSec", 0}},
                                longSong());
            if (r["ok"] != true) std::abort();
        }
        if (call({{"op", "load"}, {"engine", "w"}, {"isrc", "W"}, {"lufs", -14}, {"tailSec", 0}}, longSong())["ok"] !=
                true ||
            call({{"op", "play"}, {"engine", "w"}, {"isrc", "W"}, {"offset", 30}})["ok"] != true) {
            std::abort();
        }
        pumpFor(std::chrono::milliseconds(600));
    }

    [[nodiscard]] bool cards() const { return cards_; }

    // Sends a request and waits for its reply (events are recorded meanwhile).
    json call(json request, const std::vector<std::uint8_t>& payload = {}) {
        const long id = ++lastId_;
        request["id"] = id;
        child_.send(request, payload);
        return waitReply(id);
    }

    // The command and a "status" to "w" in one write; returns the command's reply, its
    // round trip and the probe's (the hold).
    struct Timed {
        json reply;
        double commandMs = 0;
        double holdMs = 0;
        double afterWriteMs = 0;   // from the command's last byte written to its reply
        Clock::time_point sent;
    };
    Timed timed(json command, const std::vector<std::uint8_t>& payload = {}) {
        const long id = ++lastId_;
        const long probe = ++lastId_;
        command["id"] = id;
        std::vector<std::uint8_t> bytes = zarn::host::encodeFrame(command.dump(), payload);
        const std::vector<std::uint8_t> probeBytes =
            zarn::host::encodeFrame(json{{"op", "status"}, {"engine", "w"}, {"id", probe}}.dump(), {});
        Timed t;
        t.sent = Clock::now();
        Clock::time_point written = t.sent;
        if (payload.size() < (1u << 20)) {
            bytes.insert(bytes.end(), probeBytes.begin(), probeBytes.end());
            child_.write(bytes);
        } else {
            // A large payload: written beside the reading, so that replies and events never
            // back up while the process reads it; the probe follows it.
            std::thread writer([&] {
                child_.write(bytes);
                written = Clock::now();
                child_.write(probeBytes);
            });
            while (!replies_.count(probe)) pump(std::chrono::milliseconds(5));
            writer.join();
        }
        t.reply = waitReply(id);
        t.commandMs = Ms(replyAt_[id] - t.sent).count();
        t.afterWriteMs = Ms(replyAt_[id] - written).count();
        waitReply(probe);
        t.holdMs = Ms(replyAt_[probe] - t.sent).count();
        return t;
    }

    // "status" requests to "w", one every 5 ms (the next once the last is answered), for
    // `span`; the longest round trip.
    double probeFor(std::chrono::milliseconds span) {
        const auto end = Clock::now() + span;
        double longest = 0;
        while (Clock::now() < end) {
            const long probe = ++lastId_;
            const auto sent = Clock::now();
            child_.send({{"op", "status"}, {"engine", "w"}, {"id", probe}});
            waitReply(probe);
            longest = std::max(longest, Ms(replyAt_[probe] - sent).count());
            const auto next = sent + std::chrono::milliseconds(5);
            while (Clock::now() < next) pump(std::chrono::milliseconds(1));
        }
        return longest;
    }

    void pumpFor(std::chrono::milliseconds span) {
        const auto end = Clock::now() + span;
        while (Clock::now() < end) pump(std::chrono::milliseconds(5));
    }

    // The longest interval between two "pos" reports of "w" that ends after `from` and
    // begins before `to`.
    double longestGapMs(Clock::time_point from, Clock::time_point to) const {
        double longest = 0;
        for (std::size_t i = 1; i < watchPos_.size(); ++i) {
            if (watchPos_[i] <= from || watchPos_[i - 1] >= to) continue;
            longest = std::max(longest, Ms(watchPos_[i] - watchPos_[i - 1]).count());
        }
        return longest;
    }

    // "x" reports a song position beyond `position` after `from`: when it first did, or
    // nothing before `deadline`.
    std::optional<Clock::time_point> takerPast(double position, Clock::time_point from, Clock::time_point deadline) {
        for (std::size_t seen = 0;;) {
            for (; seen < takerPos_.size(); ++seen)
                if (takerPos_[seen].first > from && takerPos_[seen].second > position) return takerPos_[seen].first;
            if (Clock::now() > deadline) return std::nullopt;
            pump(std::chrono::milliseconds(5));
        }
    }
    // "x"'s last reported song position.
    [[nodiscard]] double takerPosition() const { return takerPos_.empty() ? 0.0 : takerPos_.back().second; }

    // `requests` (each framed) to "x" written in one go, then, 2 s after the first byte
    // (or once all is written), a "status" to "w". Returns when every request and the
    // probe are answered: the probe's round trip, and when the last request was answered.
    struct Flood {
        double probeMs = 0;
        Clock::time_point sent, answered;
    };
    Flood flood(const std::vector<json>& requests, const std::vector<std::uint8_t>& clip) {
        std::vector<std::uint8_t> bytes;
        long last = 0;
        for (json r : requests) {
            r["id"] = last = ++lastId_;
            const auto frame =
                zarn::host::encodeFrame(r.dump(), r.value("op", "") == "clip" ? clip : std::vector<std::uint8_t>{});
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        }
        const long probe = ++lastId_;
        Flood f;
        f.sent = Clock::now();
        Clock::time_point probed;
        std::thread writer([&] {
            child_.write(bytes);
            std::this_thread::sleep_until(f.sent + std::chrono::seconds(2));
            probed = Clock::now();
            child_.send({{"op", "status"}, {"engine", "w"}, {"id", probe}});
        });
        waitReply(probe);
        writer.join();
        f.probeMs = Ms(replyAt_[probe] - probed).count();
        f.answered = replyAt_[probe];
        if (last != 0) {
            waitReply(last);
            f.answered = std::max(f.answered, replyAt_[last]);
        }
        return f;
    }

private:
    json waitReply(long id) {
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        while (!replies_.count(id)) {
            if (Clock::now() > deadline) std::abort();
            pump(std::chrono::milliseconds(50));
        }
        return replies_[id];
    }

    void pump(std::chrono::milliseconds timeout) {
        auto frame = child_.next(timeout);
        if (!frame) return;
        const auto at = Clock::now();
        if (frame->header.find("\"pcm\"") != std::string::npos && frame->payload.size() > 0) return;
        json h = json::parse(frame->header);
        if (h.contains("ok") && h["id"].is_number()) {
            const long id = h["id"].get<long>();
            replyAt_[id] = at;
            replies_[id] = std::move(h);
        } else if (h.value("ev", "") == "pos" && h.value("engine", "") == "w") {
            watchPos_.push_back(at);
        } else if (h.value("ev", "") == "pos" && h.value("engine", "") == "x") {
            takerPos_.emplace_back(at, h.value("position", 0.0));
        }
    }

    Child child_;
    bool cards_;
    long lastId_ = 0;
    std::map<long, json> replies_;
    std::map<long, Clock::time_point> replyAt_;
    std::vector<Clock::time_point> watchPos_;
    std::vector<std::pair<Clock::time_point, double>> takerPos_;   // "x"'s reports: when, position
};

Session* g_session = nullptr;

// One line per case in the summary: hold and gap, p99 and max.
struct Figures {
    std::vector<double> holdMs, gapMs;
    std::vector<double> backMs;   // a stalled engine's time from its card's reload to sound again
    std::vector<double> backGapMs;   // the other engine's longest "pos" gap from the reload until then
    std::vector<double> afterWriteMs;   // a large payload's reply after its last byte
    bool measured = false;
};
std::map<std::string, Figures> g_figures;
std::vector<std::string> g_order;

void record(benchmark::State& state, const std::string& name, Figures figures) {
    state.counters["hold_p99_ms"] = percentile(figures.holdMs, 0.99);
    state.counters["hold_max_ms"] = percentile(figures.holdMs, 1.0);
    state.counters["gap_max_ms"] = percentile(figures.gapMs, 1.0);
    figures.measured = !figures.holdMs.empty();
    if (!g_figures.count(name)) g_order.push_back(name);
    g_figures[name] = std::move(figures);
}

// The gap around a timed command: from its sending to 600 ms after its reply.
double gapAround(Session& s, const Session::Timed& t) {
    s.pumpFor(std::chrono::milliseconds(600));
    return s.longestGapMs(t.sent, t.sent + std::chrono::milliseconds(static_cast<long>(t.commandMs) + 600));
}

void BM_Swap(benchmark::State& state) {
    Session& s = *g_session;
    const double at = static_cast<double>(state.range(0));
    Figures f;
    for (auto _ : state) {
        if (s.call({{"op", "play"}, {"engine", "x"}, {"isrc", "S"}, {"offset", at - 0.5}})["ok"] != true) {
            state.SkipWithError("play failed");
            return;
        }
        s.pumpFor(std::chrono::milliseconds(500));
        const auto t = s.timed({{"op", "swap"}, {"engine", "x"}, {"isrc", "S2"}});
        if (t.reply["ok"] != true) state.SkipWithError("swap failed");
        f.holdMs.push_back(t.holdMs);
        f.gapMs.push_back(gapAround(s, t));
    }
    s.call({{"op", "stop"}, {"engine", "x"}});
    char name[64];
    std::snprintf(name, sizeof name, "swap at %.0f s", at);
    record(state, name, std::move(f));
}

void BM_Clip900s(benchmark::State& state) {
    Session& s = *g_session;
    const std::vector<std::uint8_t> clip(900u * 48000u * 4u, 0);
    Figures f;
    for (auto _ : state) {
        s.call({{"op", "play"}, {"engine", "x"}, {"isrc", "S"}, {"offset", 60}});
        s.pumpFor(std::chrono::milliseconds(300));
        const auto t = s.timed({{"op", "clip"}, {"engine", "x"}, {"clipId", 9}, {"fadeSec", 0.1}}, clip);
        if (t.reply["ok"] != true) state.SkipWithError("clip failed");
        f.holdMs.push_back(t.holdMs);
        f.afterWriteMs.push_back(t.afterWriteMs);
        f.gapMs.push_back(gapAround(s, t));
        s.call({{"op", "stop"}, {"engine", "x"}});
    }
    state.counters["reply_after_write_max_ms"] = percentile(f.afterWriteMs, 1.0);
    record(state, "900 s clip", std::move(f));
}

void BM_CompressedStart(benchmark::State& state) {
    Session& s = *g_session;
    const double at = static_cast<double>(state.range(0));
    Figures f;
    for (auto _ : state) {
        const auto t = s.timed({{"op", "play"}, {"engine", "x"}, {"isrc", "S"}, {"offset", at}});
        if (t.reply["ok"] != true) state.SkipWithError("play failed");
        f.holdMs.push_back(t.holdMs);
        f.gapMs.push_back(gapAround(s, t));
        s.call({{"op", "stop"}, {"engine", "x"}});
    }
    char name[64];
    std::snprintf(name, sizeof name, "compressed start at %.0f s", at);
    record(state, name, std::move(f));
}

void BM_ClipGiveBack(benchmark::State& state) {
    Session& s = *g_session;
    // 0.3 s of a quiet tone; the song fades out over 0.05 s and comes back when it ends.
    std::vector<std::uint8_t> clip(48000 * 3 / 10 * 4, 0);
    for (std::size_t i = 0; i < clip.size(); i += 2) clip[i + 1] = (i / 4) % 100 < 50 ? 0x04 : 0xfc;
    Figures f;
    for (auto _ : state) {
        s.call({{"op", "play"}, {"engine", "x"}, {"isrc", "S"}, {"offset", 180}});
        s.pumpFor(std::chrono::milliseconds(300));
        const auto sent = Clock::now();
        s.call({{"op", "clip"}, {"engine", "x"}, {"clipId", 5}, {"fadeSec", 0.05}}, clip);
        // The give-back happens inside the poll that finds the clip ended.
        f.holdMs.push_back(s.probeFor(std::chrono::milliseconds(900)));
        s.pumpFor(std::chrono::milliseconds(300));
        f.gapMs.push_back(s.longestGapMs(sent, sent + std::chrono::milliseconds(1200)));
        s.call({{"op", "stop"}, {"engine", "x"}});
    }
    record(state, "clip give-back in a poll", std::move(f));
}

void BM_OutputSwitch(benchmark::State& state) {
    Session& s = *g_session;
    const std::string names[2] = {s.cards() ? "Café Speakers (USB)" : "Null Output A",
                                  s.cards() ? "Desk Speakers" : "Null Output B"};
    s.call({{"op", "play"}, {"engine", "x"}, {"isrc", "S"}, {"offset", 60}});
    Figures f;
    int n = 0;
    for (auto _ : state) {
        const auto t = s.timed({{"op", "output"}, {"engine", "x"}, {"name", names[n++ % 2]}});
        if (t.reply["ok"] != true) state.SkipWithError("output failed");
        f.holdMs.push_back(t.holdMs);
        f.gapMs.push_back(gapAround(s, t));
    }
    s.call({{"op", "stop"}, {"engine", "x"}});
    s.call({{"op", "output"}, {"engine", "x"}, {"name", ""}});
    record(state, "output switch", std::move(f));
}

void BM_FallbackRetry(benchmark::State& state) {
    Session& s = *g_session;
    if (!s.cards()) {
        state.SkipWithError("no sound server: the fallback retry needs a card that refuses to open");
        return;
    }
    // A present card that refuses every new stream: "x" falls back to the default card and
    // tries the wanted one again every 3 s.
    zarn::test::CardFiller filler("zarn_studio");
    if (!filler.full()) {
        state.SkipWithError("could not fill the card");
        return;
    }
    s.call({{"op", "play"}, {"engine", "x"}, {"isrc", "S"}, {"offset", 60}});
    const json r = s.call({{"op", "output"}, {"engine", "x"}, {"name", "Studio Monitors"}});
    if (r.value("reason", "") != "open_failed") {
        state.SkipWithError("the full card did not refuse");
        return;
    }
    Figures f;
    for (auto _ : state) {
        // One retry falls within every 3 s.
        const auto from = Clock::now();
        f.holdMs.push_back(s.probeFor(std::chrono::milliseconds(3100)));
        f.gapMs.push_back(s.longestGapMs(from, Clock::now()));
    }
    s.call({{"op", "stop"}, {"engine", "x"}});
    s.call({{"op", "output"}, {"engine", "x"}, {"name", ""}});
    record(state, "fallback retry", std::move(f));
}

// A start that finds no voice free: four crossfades scheduled 20 s ahead and stopped at once
// each keep a voice that no cut can free before its start frame (where that is still so), so
// the start is retried for 200 ms and answers "busy"; elsewhere it starts at once.
void BM_BusyStart(benchmark::State& state) {
    Session& s = *g_session;
    Figures f;
    int busy = 0;
    for (auto _ : state) {
        for (int i = 0; i < 4; ++i) {
            s.call({{"op", "crossfade"}, {"engine", "x"}, {"isrc", "S"}, {"seconds", 1}, {"startIn", 20}});
            s.call({{"op", "stop"}, {"engine", "x"}});
        }
        const auto t = s.timed({{"op", "play"}, {"engine", "x"}, {"isrc", "S"}, {"offset", 60}});
        busy += t.reply.value("error", "") == "busy";
        f.holdMs.push_back(t.holdMs);
        f.gapMs.push_back(gapAround(s, t));
        // A fresh engine: the old one may hold its voices for 20 s.
        s.call({{"op", "dispose"}, {"engine", "x"}});
        s.call({{"op", "create"}, {"engine", "x"}});
        s.call({{"op", "cacheMax"}, {"engine", "x"}, {"n", 4}});
        for (const char* isrc : {"S", "S2"})
            s.call({{"op", "load"}, {"engine", "x"}, {"isrc", isrc}, {"lufs", -14}, {"tailSec", 0}}, longSong());
    }
    state.counters["busy"] = busy;
    record(state, busy > 0 ? "busy start" : "start past stopped voices", std::move(f));
}

// See the header. Needs the sound server: a card of the benchmark's own is reloaded.
void BM_StalledFlood(benchmark::State& state) {
    Session& s = *g_session;
    if (!s.cards()) {
        state.SkipWithError("no sound server: the flood needs a card that stalls");
        return;
    }
    const auto requests = static_cast<int>(state.range(0));
    zarn::test::TestCard card("Zarn Bench Stalling Card");
    if (!card.present() || s.call({{"op", "output"}, {"engine", "x"}, {"name", card.description()}})["ok"] != true) {
        state.SkipWithError("no card of our own");
        return;
    }
    std::vector<std::uint8_t> clip(4800 * 4, 0);   // 0.1 s of a quiet square wave
    for (std::size_t i = 0; i < clip.size(); i += 2) clip[i + 1] = (i / 4) % 100 < 50 ? 0x04 : 0xfc;
    std::vector<json> flood;
    for (int i = 0; i < requests; ++i) {
        if (i % 2 == 0) {
            flood.push_back({{"op", "clip"}, {"engine", "x"}, {"clipId", i + 1}, {"fadeSec", 0.05}});
        } else {
            flood.push_back({{"op", "clipStop"}, {"engine", "x"}});
        }
    }
    Figures f;
    std::vector<double> backMs;
    for (auto _ : state) {
        s.call({{"op", "play"}, {"engine", "x"}, {"isrc", "S"}, {"offset", 60}});
        // A new card's first stream may wait a while for its first render block.
        const auto started = Clock::now();
        if (!s.takerPast(60.3, started, started + std::chrono::seconds(15))) {
            state.SkipWithError("the song does not play on the card");
            return;
        }
        if (!card.unload() || !card.plugIn()) {
            state.SkipWithError("could not reload the card");
            return;
        }
        const auto reloaded = Clock::now();
        s.pumpFor(std::chrono::milliseconds(300));   // its stream has surely stopped
        const double stood = s.takerPosition();
        const Session::Flood fl = s.flood(flood, clip);
        const auto back = s.takerPast(stood + 0.1, reloaded, reloaded + std::chrono::seconds(120));
        backMs.push_back(back ? Ms(*back - reloaded).count() : 120000.0);
        f.backGapMs.push_back(s.longestGapMs(reloaded, back ? *back : Clock::now()));
        f.holdMs.push_back(fl.probeMs);
        f.gapMs.push_back(s.longestGapMs(fl.sent, fl.answered + std::chrono::milliseconds(300)));
        s.call({{"op", "stop"}, {"engine", "x"}});
    }
    s.call({{"op", "output"}, {"engine", "x"}, {"name", ""}});
    state.counters["back_max_ms"] = percentile(backMs, 1.0);
    char name[64];
    std::snprintf(name, sizeof name, requests == 0 ? "stalled card, no flood" : "flood of %d into a stalled card",
                  requests);
    f.backMs = std::move(backMs);
    record(state, name, std::move(f));
}

BENCHMARK(BM_Swap)->Arg(10)->Arg(180)->Arg(600)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Clip900s)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CompressedStart)->Arg(5)->Arg(180)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClipGiveBack)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OutputSwitch)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FallbackRetry)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BusyStart)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StalledFlood)->Arg(0)->Arg(150)->Arg(300)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string serverDir = zarn::bench::startSoundServer();
    const bool cards = zarn::test::soundServerUp();
    (void)longSong();
    const double loadBefore = loadAverage();
    int status = 0;
    {
        Session session(cards);
        g_session = &session;
        if (!zarn::bench::runBenchmarks(argc, argv)) status = 1;
        g_session = nullptr;
    }
    zarn::bench::stopSoundServer(serverDir);
    if (status != 0) return status;
    std::printf("run loop (hold = another engine's wait, gap = its longest \"pos\" interval, cadence %.0f ms; "
                "p99/max ms; %s; load %.1f -> %.1f):",
                kCadenceMs, cards ? "sound cards" : "simulated cards", loadBefore, loadAverage());
    for (const std::string& name : g_order) {
        const Figures& f = g_figures[name];
        std::printf(" %s: hold %.0f/%.0f, gap %.0f/%.0f (+%.0f)", name.c_str(), percentile(f.holdMs, 0.99),
                    percentile(f.holdMs, 1.0), percentile(f.gapMs, 0.99), percentile(f.gapMs, 1.0),
                    std::max(0.0, percentile(f.gapMs, 1.0) - kCadenceMs));
        if (!f.afterWriteMs.empty())
            std::printf(", reply %.0f/%.0f after the last byte", percentile(f.afterWriteMs, 0.99),
                        percentile(f.afterWriteMs, 1.0));
        if (!f.backMs.empty())
            std::printf(", back after %.0f/%.0f (gap meanwhile %.0f)", percentile(f.backMs, 0.5),
                        percentile(f.backMs, 1.0), percentile(f.backGapMs, 1.0));
        std::printf(" |");
    }
    std::printf("\n");
    return 0;
}
