// ctest-labels: threaded
// A parent that reads a network stream slower than the stream is made, through the real
// binary: one that stops reading for 2 s in the middle of a 5 s "streamBurst", and one that
// reads a frame at a time while it asks for bursts every 0.25 s. The stream waits for its
// parent, so every chunk comes, numbered without gaps, and the song comes through whole and
// continuous; the other engine, on a simulated card, is answered and reports on time
// throughout. While the stream waits, its engine's output has stalled ("busy").
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/engine_rig.h"
#include "support/fixtures.h"
#include "support/protocol_session.h"
#include "support/sound_checks.h"

namespace zarn {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using test::ChildProcess;
using test::Session;
using test::Window;
using Clock = std::chrono::steady_clock;
using Pcm = std::vector<std::int16_t>;   // interleaved stereo at 48000 Hz

// 997 Hz is no whole number of cycles in a 2400-frame chunk (49.85 of them): a chunk
// missing from the stream leaves a step in the tone where its neighbours meet.
constexpr double kStreamHz = 997;
constexpr double kSongSeconds = 9.5;
constexpr std::uint64_t kSongFrames = 456000;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class StreamReader : public ::testing::Test {
protected:
    ChildProcess child{{"--null-output"}};
    Session s{child};
    // The other engine's song position at a moment: for telling when it was answered.
    double otherPositionAt = 0;
    Clock::time_point otherMoment;

    // Engine "o" plays a long tone on the simulated card; engine "s" the stream song on
    // "stream:r".
    void SetUp() override {
        ASSERT_EQ(s.call({{"op", "create"}, {"engine", "o"}})["ok"], true);
        const auto other = test::pcm16WavBytes(48000, 2, test::stereoTone(440, 40, 0.5));
        ASSERT_EQ(s.call({{"op", "load"}, {"engine", "o"}, {"isrc", "O"}}, other)["ok"], true);
        const json played = s.call({{"op", "play"}, {"engine", "o"}, {"isrc", "O"}, {"voice", 1}});
        ASSERT_EQ(played["ok"], true);
        otherMoment = s.frames()[s.replyIndex()].at;
        otherPositionAt = played["status"]["position"];

        ASSERT_EQ(s.call({{"op", "create"}, {"engine", "s"}})["ok"], true);
        ASSERT_EQ(s.call({{"op", "output"}, {"engine", "s"}, {"name", "stream:r"}})["reason"], "ok");
        const auto song = test::pcm16WavBytes(48000, 2, test::stereoTone(kStreamHz, kSongSeconds, 0.5));
        ASSERT_EQ(s.call({{"op", "load"}, {"engine", "s"}, {"isrc", "T"}}, song)["ok"], true);
        ASSERT_EQ(s.call({{"op", "play"}, {"engine", "s"}, {"isrc", "T"}, {"voice", 2}})["ok"], true);
    }

    // Reads on until the stream song has ended, then disposes of "s": its final chunk comes
    // before the reply.
    void finishStream() {
        ASSERT_GE(s.find(Session::ev("ended", "s"), 0, milliseconds(30000)), 0);
        ASSERT_EQ(s.call({{"op", "dispose"}, {"engine", "s"}}, {}, milliseconds(10000))["ok"], true);
    }

    // Every chunk of the stream, numbered from 0 without a gap, full but for the last; the
    // song in them whole (its length from first to last sound) and without a step.
    void expectEveryChunkAndTheWholeSong() {
        std::vector<json> chunks;
        Pcm pcm;
        for (const auto& f : s.frames()) {
            if (!Session::ev("pcm", "s")(f.header)) continue;
            chunks.push_back(f.header);
            const std::size_t at = pcm.size();
            pcm.resize(at + f.payload.size() / 2);
            for (std::size_t i = 0; i < f.payload.size() / 2; ++i)
                pcm[at + i] = static_cast<std::int16_t>(f.payload[2 * i] | f.payload[2 * i + 1] << 8);
        }
        ASSERT_GE(chunks.size(), 2u);
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            ASSERT_EQ(chunks[i]["n"], i) << "chunk " << i << " of " << chunks.size();
            EXPECT_EQ(chunks[i]["first"], i == 0);
            EXPECT_EQ(chunks[i]["last"], i + 1 == chunks.size());
            if (i + 1 < chunks.size()) {
                EXPECT_EQ(chunks[i]["frames"], 2400);
            }
        }
        const std::uint64_t frames = pcm.size() / 2;
        const std::uint64_t onset = test::firstSoundingFrame(pcm, 2, -40).value_or(frames);
        std::uint64_t end = frames;   // one past the last sounding frame
        while (end > onset && std::abs(pcm[2 * end - 2]) < 328 && std::abs(pcm[2 * end - 1]) < 328) --end;
        ASSERT_GT(end, onset + 9600);
        EXPECT_NEAR(static_cast<double>(end - onset), static_cast<double>(kSongFrames), 600);
        const Window body{onset + 4800, end - onset - 9600};
        const double peak = 32768 * std::pow(10, test::peakDbfs(pcm, 2, body) / 20);
        EXPECT_LT(test::largestStep(pcm, 2, body), 1.2 * 2 * M_PI * kStreamHz / 48000 * peak + 2);
    }

    // Engine "o" reported all along: every "pos" while it played came within 0.75 s of song
    // time after the one before (they are made about every 0.26 s).
    void expectOtherReportedThroughout() {
        double last = -1;
        int reports = 0;
        for (const auto& f : s.frames()) {
            if (!Session::ev("pos", "o")(f.header) || f.header["playing"] != true) continue;
            const double position = f.header["position"];
            if (last >= 0) {
                EXPECT_LT(position - last, 0.75) << "no report for engine o between " << last << " and " << position;
            }
            last = position;
            ++reports;
        }
        EXPECT_GE(reports, 10);
    }

    // The position that "o" had at `at`, from the moment it started.
    [[nodiscard]] double otherPositionWhen(Clock::time_point at) const {
        return otherPositionAt + seconds(at - otherMoment);
    }
};

// The parent stops reading for 2 s just after asking for a 5 s burst: the stream waits for
// it (and logs the hold), loses nothing, and goes on once the parent reads again. The other
// engine answers a "status" sent during the pause as of when it was sent.
TEST_F(StreamReader, AParentThatPausesDuringABurstGetsEveryChunk) {
    s.drain(milliseconds(500));
    s.post({{"op", "streamBurst"}, {"engine", "s"}, {"seconds", 5}});
    std::this_thread::sleep_for(milliseconds(1000));   // not reading
    const auto statusSent = Clock::now();
    const long status = s.post({{"op", "status"}, {"engine", "o"}});
    std::this_thread::sleep_for(milliseconds(1000));   // not reading
    EXPECT_TRUE(child.waitForLog("[zarn-audio] engine s: stream r has a second of chunks unread -- holding the "
                                 "stream until the parent reads\n",
                                 milliseconds(100)));
    const json answered = s.reply(status);
    ASSERT_EQ(answered["ok"], true);
    // Answered at once, not when the parent read again a second later.
    EXPECT_NEAR(answered["status"]["position"].get<double>(), otherPositionWhen(statusSent), 0.5);
    finishStream();
    EXPECT_TRUE(child.waitForLog("[zarn-audio] engine s: stream r goes on after ", milliseconds(100)));
    expectEveryChunkAndTheWholeSong();
    expectOtherReportedThroughout();
}

// A parent that reads one frame at a time, taking 3 ms over each (far slower than a burst
// makes them), and asks for a 5 s burst every 0.25 s to take the song in quickly: every
// chunk comes, and the other engine's "status" round trips stay short.
TEST_F(StreamReader, AFrameAtATimeReaderWithBurstsGetsEveryChunk) {
    child.readFrameByFrame(std::chrono::microseconds(3000));
    std::vector<std::pair<long, Clock::time_point>> statuses;
    const auto end = Clock::now() + milliseconds(4000);
    while (Clock::now() < end) {
        s.post({{"op", "streamBurst"}, {"engine", "s"}, {"seconds", 5}});
        statuses.emplace_back(s.post({{"op", "status"}, {"engine", "o"}}), Clock::now());
        s.drain(milliseconds(250));
    }
    finishStream();
    for (const auto& [id, sentAt] : statuses) {
        ASSERT_EQ(s.reply(id, milliseconds(0))["ok"], true);
        EXPECT_LT(seconds(s.frames()[s.replyIndex()].at - sentAt), 1.5) << "status " << id;
    }
    expectEveryChunkAndTheWholeSong();
    expectOtherReportedThroughout();
}

// While its stream waits for the parent, the engine's output has stalled: a backlog of
// "seek" requests that need it is answered "busy" once the first has waited its 0.2 s, the
// rest in order, and once the parent reads again the stream goes on and "seek" works.
TEST_F(StreamReader, AHeldStreamIsAStalledOutputUntilTheParentReads) {
    s.drain(milliseconds(500));
    std::this_thread::sleep_for(milliseconds(1500));   // not reading: the stream waits
    ASSERT_TRUE(child.waitForLog("[zarn-audio] engine s: stream r has a second of chunks unread -- holding the "
                                 "stream until the parent reads\n",
                                 milliseconds(100)));
    const std::vector<long> seeks =
        s.postBatch(std::vector<json>(40, json{{"op", "seek"}, {"engine", "s"}, {"position", 1.0}}));
    std::this_thread::sleep_for(milliseconds(1000));   // not reading
    bool busy = false;
    std::size_t previous = 0;
    for (const long id : seeks) {
        const json answer = s.reply(id);
        ASSERT_TRUE(answer.is_object()) << "no reply to seek " << id;
        EXPECT_GT(s.replyIndex(), previous) << "seek " << id << " answered out of order";
        previous = s.replyIndex();
        if (answer["ok"] == false) {
            EXPECT_EQ(answer["error"], "busy");
            busy = true;
        } else {
            EXPECT_FALSE(busy) << "seek " << id << " went through after a busy one";
        }
    }
    EXPECT_TRUE(busy);
    s.drain(milliseconds(1000));
    EXPECT_EQ(s.call({{"op", "seek"}, {"engine", "s"}, {"position", 2.0}})["ok"], true);
}

}  // namespace
}  // namespace zarn
