// ctest-labels: soundcard threaded
// An output that stalls holds no one, through the real binary on the private sound server's
// cards: a card removed and added again at once leaves its engine's stream silent until
// the engine's stall rule (3 s) reopens it. A player's backlog of requests to that engine
// meanwhile (a jingle panel's clips and clipStops) must neither keep the other engine from
// being answered and reporting, nor put off the stalled engine's own recovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/sound_server.h"

namespace zarn {
namespace {

using nlohmann::json;
using test::ChildProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// 60 s of a 440 Hz tone at about -12 dBFS, as the WAV a parent would send.
std::vector<std::uint8_t> toneSong() {
    std::vector<std::int16_t> samples(2 * 48000 * 60);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(
            8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i / 2) / 48000));
    return test::pcm16WavBytes(48000, 2, samples);
}

// What the process sends, timed as it arrives.
struct Received {
    Clock::time_point at;
    json header;
};

TEST(ProcessStalledOutput, ABacklogForAStalledCardHoldsNeitherTheOtherEngineNorItsRecovery) {
    test::TestCard card("Zarn Stalling Card");
    ASSERT_TRUE(card.present());
    ChildProcess child;
    std::vector<Received> got;
    const auto pump = [&](std::chrono::milliseconds timeout) {
        if (auto frame = child.readFrame(timeout)) got.push_back({Clock::now(), json::parse(frame->header)});
    };
    const auto replyTo = [&](long id, std::chrono::seconds timeout) -> const Received* {
        const auto deadline = Clock::now() + timeout;
        for (std::size_t seen = 0;;) {
            for (; seen < got.size(); ++seen)
                if (got[seen].header.contains("ok") && got[seen].header["id"] == id) return &got[seen];
            if (Clock::now() > deadline) return nullptr;
            pump(50ms);
        }
    };
    long lastId = 0;
    const auto call = [&](json request, const std::vector<std::uint8_t>& payload = {}) {
        request["id"] = ++lastId;
        child.send(request, payload);
        const Received* r = replyTo(lastId, 30s);
        return r != nullptr ? r->header : json();
    };

    const auto song = toneSong();
    for (const auto& [engine, cardName] : {std::pair<std::string, std::string>{"stalls", card.description()},
                                           {"steady", "Café Speakers (USB)"}}) {
        ASSERT_EQ(call({{"op", "create"}, {"engine", engine}})["ok"], true);
        ASSERT_EQ(call({{"op", "output"}, {"engine", engine}, {"name", cardName}})["reason"], "ok") << engine;
        ASSERT_EQ(call({{"op", "load"}, {"engine", engine}, {"isrc", "S"}, {"lufs", -14}, {"tailSec", 0}}, song)["ok"],
                  true);
        ASSERT_EQ(call({{"op", "play"}, {"engine", engine}, {"isrc", "S"}})["ok"], true);
    }
    // The position a "pos" of `engine` reports, and when it came, from `from` on.
    const auto positions = [&](const std::string& engine, Clock::time_point from) {
        std::vector<std::pair<Clock::time_point, double>> out;
        for (const Received& r : got)
            if (r.at >= from && r.header.value("ev", "") == "pos" && r.header.value("engine", "") == engine)
                out.emplace_back(r.at, r.header.value("position", 0.0));
        return out;
    };
    // A new card's first stream may wait a while for the card's first render block.
    const auto opened = Clock::now();
    const auto moving = [&](const std::string& engine) {
        const auto p = positions(engine, opened);
        return !p.empty() && p.back().second > 0.5;
    };
    while (!(moving("stalls") && moving("steady")) && Clock::now() < opened + 15s) pump(20ms);
    ASSERT_TRUE(moving("stalls") && moving("steady")) << "the songs do not play";

    // The card goes and comes back at once: its engine's stream plays no more.
    ASSERT_TRUE(card.unload());
    ASSERT_TRUE(card.plugIn());
    const auto reloaded = Clock::now();
    std::this_thread::sleep_for(300ms);   // the stream has surely stopped rendering

    // 150 requests to the stalled engine in one go: 75 short clips, each followed by a clipStop.
    std::vector<std::uint8_t> clip(4800 * 4, 0);   // 0.1 s
    for (std::size_t i = 0; i < clip.size(); i += 2) clip[i + 1] = (i / 4) % 100 < 50 ? 0x08 : 0xf8;
    std::vector<std::uint8_t> flood;
    const long firstFlood = lastId + 1;
    for (int i = 0; i < 75; ++i) {
        const json clipRequest{{"op", "clip"}, {"engine", "stalls"}, {"clipId", i + 1}, {"fadeSec", 0.05},
                               {"id", ++lastId}};
        const auto a = host::encodeFrame(clipRequest.dump(), clip);
        flood.insert(flood.end(), a.begin(), a.end());
        const auto b = host::encodeFrame(json{{"op", "clipStop"}, {"engine", "stalls"}, {"id", ++lastId}}.dump(), {});
        flood.insert(flood.end(), b.begin(), b.end());
    }
    const long lastFlood = lastId;
    // A "status" to the other engine 2 s into the flood (or once it is all written),
    // from the same writer, so the two never interleave on the pipe.
    const long probe = ++lastId;
    const auto flooded = Clock::now();
    Clock::time_point probed{};
    std::thread writer([&] {
        child.write(flood);
        std::this_thread::sleep_until(flooded + 2s);
        child.send({{"op", "status"}, {"engine", "steady"}, {"id", probe}});
        probed = Clock::now();
    });
    // It is answered within a second (a poll, on a quiet machine; one wait per queued
    // request would make it many seconds).
    const Received* probeReply = replyTo(probe, 60s);
    writer.join();
    ASSERT_NE(probeReply, nullptr);
    EXPECT_LT(probeReply->at - probed, 1s) << "the other engine's status took "
                                           << std::chrono::duration<double>(probeReply->at - probed).count() << " s";

    // The stalled engine is back (its song moves on) within the 3 s rule and a little more;
    // its backlog does not put that off.
    const auto frozen = positions("stalls", flooded);
    const double stoodAt = frozen.empty() ? 0.0 : frozen.front().second;
    Clock::time_point back{};
    const auto deadline = reloaded + 30s;
    while (back == Clock::time_point{} && Clock::now() < deadline) {
        pump(20ms);
        for (const auto& [at, position] : positions("stalls", flooded))
            if (position > stoodAt + 0.25) {
                back = at;
                break;
            }
    }
    ASSERT_NE(back, Clock::time_point{}) << "the stalled engine's song stays at " << stoodAt << " s";
    EXPECT_LT(back - reloaded, 8s) << "back after " << std::chrono::duration<double>(back - reloaded).count()
                                   << " s";

    // Every request of the backlog is answered, in order, "ok" or "busy".
    ASSERT_NE(replyTo(lastFlood, 60s), nullptr);
    std::vector<long> order;
    std::map<std::string, int> answers;
    for (const Received& r : got) {
        if (!r.header.contains("ok") || !r.header["id"].is_number()) continue;
        const long id = r.header["id"].get<long>();
        if (id < firstFlood || id > lastFlood) continue;
        order.push_back(id);
        ++answers[r.header["ok"] == true ? "ok" : r.header.value("error", "?")];
    }
    EXPECT_EQ(order.size(), static_cast<std::size_t>(lastFlood - firstFlood + 1));
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(answers["ok"] + answers["busy"], static_cast<int>(order.size())) << json(answers).dump();

    // The other engine reported all along while the backlog came in: no "pos" gap of a
    // second (its cadence is 250 ms) from the reload until the stall rule's reopen is due.
    const auto steady = positions("steady", reloaded - 1s);
    double longest = 0;
    for (std::size_t i = 1; i < steady.size(); ++i)
        if (steady[i].first > reloaded && steady[i - 1].first < reloaded + 2500ms)
            longest = std::max(longest, std::chrono::duration<double>(steady[i].first - steady[i - 1].first).count());
    EXPECT_LT(longest, 1.0) << "the other engine sent no \"pos\" for " << longest << " s";
    EXPECT_GT(steady.back().second, steady.front().second + 1.0);   // and its song played on

    EXPECT_EQ(call({{"op", "quit"}})["ok"], true);
}

}  // namespace
}  // namespace zarn
