// ctest-labels: threaded
// Bursts of commands through the real binary, heard on a network stream: whatever a reply
// says was done is done, however many commands arrive in one batch (a volume slider sends
// dozens a second, and a stop or pause may follow at once).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/engine_rig.h"
#include "support/fixtures.h"
#include "support/protocol_session.h"
#include "support/sound_checks.h"

namespace zarn {
namespace {

using nlohmann::json;
using test::ChildProcess;
using test::Session;
using Pcm = std::vector<std::int16_t>;  // interleaved stereo at 48000 Hz

constexpr std::size_t kChunkFrames = 2400;  // 50 ms

// The stream's PCM from the chunks that arrived after frame `from` of the session, past
// the first `skip` of them (audio rendered before the command, and the 15 ms glides).
Pcm streamAfter(const Session& s, std::size_t from, std::size_t skip) {
    Pcm pcm;
    std::size_t seen = 0;
    for (std::size_t i = from; i < s.frames().size(); ++i) {
        const auto& f = s.frames()[i];
        if (!Session::ev("pcm")(f.header) || seen++ < skip) continue;
        for (std::size_t b = 0; b + 1 < f.payload.size(); b += 2)
            pcm.push_back(static_cast<std::int16_t>(f.payload[b] | f.payload[b + 1] << 8));
    }
    return pcm;
}

// Level of the stream in the chunks that arrived between two frames of the session, less
// the first `skip` and the last `drop` of them.
double rmsBetween(const Session& s, std::size_t from, std::size_t to, std::size_t skip, std::size_t drop) {
    Pcm pcm = streamAfter(s, from, skip);
    std::size_t chunks = 0;
    for (std::size_t i = from; i < to && i < s.frames().size(); ++i) chunks += Session::ev("pcm")(s.frames()[i].header);
    const std::size_t kept = chunks > skip + drop ? chunks - skip - drop : 0;
    EXPECT_GE(kept, 8u) << "too little of the stream between the two points";
    pcm.resize(std::min(pcm.size(), kept * kChunkFrames * 2));
    return test::rmsDbfs(pcm, 2);
}

// Reads on until `n` more chunks of the stream have come (a loaded machine may deliver a
// second of them late).
void awaitChunks(Session& s, std::size_t n) {
    std::size_t from = s.frames().size();
    for (std::size_t i = 0; i < n; ++i) {
        const long at = s.find(Session::ev("pcm"), from, std::chrono::seconds(10));
        ASSERT_GE(at, 0) << "the stream stopped";
        from = static_cast<std::size_t>(at) + 1;
    }
}

json volume(double v) { return {{"op", "volume"}, {"engine", "e"}, {"v", v}}; }

// A song playing on a stream, with a second of it heard at full volume.
void startSong(Session& s) {
    s.call({{"op", "create"}, {"engine", "e"}});
    ASSERT_EQ(s.call({{"op", "output"}, {"engine", "e"}, {"name", "stream:burst"}})["reason"], "ok");
    ASSERT_EQ(s.call({{"op", "load"}, {"engine", "e"}, {"isrc", "T"}},
                     test::pcm16WavBytes(48000, 2, test::stereoTone(440, 30, 0.5)))["ok"],
              true);
    ASSERT_EQ(s.call({{"op", "play"}, {"engine", "e"}, {"isrc", "T"}, {"voice", 1}})["ok"], true);
    awaitChunks(s, 20);  // a second
}

// A slider's 100 values in one batch land on the last one, and a stop right after another
// such batch silences the song.
TEST(CommandBurst, VolumeFloodsKeepTheLastValueAndLoseNoStop) {
    ChildProcess child({"--null-output"});
    Session s(child);
    startSong(s);
    const std::size_t before = s.frames().size();

    std::vector<json> flood;
    for (int i = 0; i < 100; ++i) flood.push_back(volume(0.9 - 0.005 * i));
    flood.push_back(volume(0.25));  // -12 dB
    std::vector<long> ids = s.postBatch(flood);
    for (long id : ids) ASSERT_EQ(s.reply(id)["ok"], true);
    const std::size_t flooded = s.replyIndex();
    awaitChunks(s, 20);  // a second

    flood.clear();
    for (int i = 0; i < 100; ++i) flood.push_back(volume(0.5 + 0.004 * i));
    flood.push_back({{"op", "stop"}, {"engine", "e"}});
    ids = s.postBatch(flood);
    ASSERT_EQ(s.reply(ids.front())["ok"], true);
    const std::size_t reflooded = s.replyIndex();
    const json stopped = s.reply(ids.back());
    ASSERT_EQ(stopped["ok"], true) << stopped.dump();
    EXPECT_EQ(stopped["status"]["playing"], false);
    const std::size_t stopAt = s.replyIndex();
    awaitChunks(s, 20);  // a second

    const double full = rmsBetween(s, 0, before, 4, 0);
    // Up to the second burst, leaving out the chunk that may already hold some of it.
    const double quarter = rmsBetween(s, flooded, reflooded, 4, 1);
    EXPECT_NEAR(quarter - full, 20 * std::log10(0.25), 0.3) << "full " << full << " dBFS";
    const Pcm after = streamAfter(s, stopAt, 4);
    ASSERT_GE(after.size(), 10 * kChunkFrames * 2);
    EXPECT_EQ(test::peakDbfs(after, 2), -INFINITY) << "the song plays on after the stop";
    EXPECT_EQ(s.call({{"op", "status"}, {"engine", "e"}})["status"]["playing"], false);
}

// Fades fill the mixer's command ring (each "stop" queues one while the song's voice is
// still live); a start that follows in the same batch waits for the audio thread to take
// them instead of being refused, and is heard.
TEST(CommandBurst, StartAfterABurstOfStopsIsNotRefused) {
    ChildProcess child({"--null-output"});
    Session s(child);
    startSong(s);
    std::vector<json> burst;
    for (int i = 0; i < 70; ++i) burst.push_back({{"op", "stop"}, {"engine", "e"}});
    burst.push_back({{"op", "play"}, {"engine", "e"}, {"isrc", "T"}, {"voice", 2}});
    const std::vector<long> ids = s.postBatch(burst);
    for (long id : ids) {
        const json r = s.reply(id);
        ASSERT_EQ(r["ok"], true) << r.dump();
    }
    const std::size_t played = s.replyIndex();
    awaitChunks(s, 20);  // a second
    const json status = s.call({{"op", "status"}, {"engine", "e"}})["status"];
    EXPECT_EQ(status["playing"], true);
    EXPECT_EQ(status["voice"], 2);
    const Pcm after = streamAfter(s, played, 4);
    ASSERT_GE(after.size(), 10 * kChunkFrames * 2);
    EXPECT_GT(test::rmsDbfs(after, 2), -30);
}

}  // namespace
}  // namespace zarn
