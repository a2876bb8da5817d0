// ctest-labels: threaded
// The protocol channel through the real binary when the parent reads slowly, reads nothing
// or closes its end: the end of the run does not wait for stream audio, a writer held by a
// parent that reads nothing costs no processor time, and a closed channel ends the process.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/protocol_session.h"
#include "support/sound_checks.h"

namespace zarn {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using test::ChildProcess;
using test::Session;
using Clock = std::chrono::steady_clock;

constexpr const char* kHolding = "has a second of chunks unread -- holding the stream until the parent reads\n";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Bound on the time from the end of the run to the exit (a second, as promised, and a
// margin for a busy machine). ThreadSanitizer sleeps a second of its own at exit.
#ifdef ZARN_SANITIZED
constexpr double kExitSeconds = 3.0;
#else
constexpr double kExitSeconds = 1.5;
#endif

// Engine `engine` plays a tone on the network stream "stream:<engine>".
void playOnStream(Session& s, const std::string& engine, double songSeconds) {
    const auto song = test::pcm16WavBytes(48000, 2, test::stereoTone(440, songSeconds, 0.5));
    ASSERT_EQ(s.call({{"op", "create"}, {"engine", engine}})["ok"], true);
    ASSERT_EQ(s.call({{"op", "output"}, {"engine", engine}, {"name", "stream:" + engine}})["reason"], "ok");
    ASSERT_EQ(s.call({{"op", "load"}, {"engine", engine}, {"isrc", "T"}}, song)["ok"], true);
    ASSERT_EQ(s.call({{"op", "play"}, {"engine", engine}, {"isrc", "T"}, {"voice", 1}})["ok"], true);
}

// Eight streams make about 1.5 MB a second; the parent reads 4 KiB every 20 ms (about
// 200 kB a second), so each stream has a second of its chunks queued when the parent asks
// to end, by "quit" or by closing the input. The requests before the end are answered, the
// stream audio not yet written is dropped, and the process exits within a second while the
// parent reads on at its pace; what it wrote is whole frames.
TEST(ParentReading, TheEndDoesNotWaitForQueuedStreamAudio) {
    for (const bool byQuit : {true, false}) {
        SCOPED_TRACE(byQuit ? "quit" : "end of input");
        ChildProcess child({"--null-output"});
        Session s(child);
        for (int i = 0; i < 8; ++i) playOnStream(s, "s" + std::to_string(i), 20);
        child.readSlowly(4096, std::chrono::microseconds(20000));
        s.drain(milliseconds(2000));
        ASSERT_TRUE(child.waitForLog(std::string("[zarn-audio] engine s7: stream s7 ") + kHolding, milliseconds(3000)));

        const std::size_t before = s.frames().size();
        const auto endAt = Clock::now();
        std::vector<long> ids;
        if (byQuit) {
            ids = s.postBatch({json{{"op", "status"}, {"engine", "s0"}}, json{{"op", "quit"}}});
        } else {
            ids = s.postBatch({json{{"op", "status"}, {"engine", "s0"}}});
            child.closeStdin();
        }
        int status = -1;
        while ((status = child.wait(milliseconds(0))) == -1 && Clock::now() - endAt < std::chrono::seconds(20))
            s.drain(milliseconds(50));
        const double exitSeconds = seconds(Clock::now() - endAt);
        EXPECT_EQ(status, 0);
        EXPECT_LT(exitSeconds, kExitSeconds) << "the process wrote on after it was told to end";
        s.drain(milliseconds(3000));   // the rest of the pipe, at the parent's pace
        EXPECT_TRUE(child.stdoutClosed(milliseconds(100)));
        EXPECT_EQ(child.unframedBytes(), 0u);

        std::size_t last = before;   // the replies come, in order, and nothing after them
        for (const long id : ids) {
            ASSERT_EQ(s.reply(id, milliseconds(0))["ok"], true) << "request " << id;
            EXPECT_GE(s.replyIndex(), last);
            last = s.replyIndex();
        }
        if (byQuit) {
            EXPECT_EQ(s.replyIndex() + 1, s.frames().size()) << "frames after the reply to quit";
        }
    }
}

// A stream the parent does not read is held, and so is the writer: the process then uses
// next to no processor time (it used to poll the pipe over a thousand times a second). Once
// the parent reads again, the stream goes on without a gap.
TEST(ParentReading, AWriterHeldByAParentThatReadsNothingCostsNothing) {
    ChildProcess child({"--null-output"});
    Session s(child);
    playOnStream(s, "s", 30);
    ASSERT_TRUE(child.waitForLog(std::string("[zarn-audio] engine s: stream s ") + kHolding, milliseconds(5000)));
    std::this_thread::sleep_for(milliseconds(200));
    const double cpuBefore = child.processorSeconds();
    const long switchesBefore = child.contextSwitches();
    std::this_thread::sleep_for(milliseconds(2000));
    const double used = child.processorSeconds() - cpuBefore;
    const long wakeUps = child.contextSwitches() - switchesBefore;
    // The run loop's polls alone take about 0.01 s (0.05 s under a sanitizer) and 300
    // wake-ups here; a writer looking at the pipe in a loop took 0.15 to 0.3 s and over 5000.
#ifdef ZARN_SANITIZED
    EXPECT_LT(used, 0.2) << "processor seconds in 2 s of holding";
#else
    EXPECT_LT(used, 0.1) << "processor seconds in 2 s of holding";
#endif
    EXPECT_LT(wakeUps, 1000) << "wake-ups in 2 s of holding";

    s.drain(milliseconds(1500));
    EXPECT_TRUE(child.waitForLog("[zarn-audio] engine s: stream s goes on after ", milliseconds(100)));
    std::int64_t n = -1;
    for (const auto& f : s.frames()) {
        if (!Session::ev("pcm", "s")(f.header)) continue;
        EXPECT_EQ(f.header["n"].get<std::int64_t>(), n + 1);
        n = f.header["n"].get<std::int64_t>();
    }
    EXPECT_GT(n, 40);
}

// A parent that closes its end of the protocol channel ends the process, with stdin still
// open: at once when nothing is to be written, and also when the pipe is full and a held
// stream waits for room.
TEST(ParentReading, ClosingTheChannelEndsTheProcess) {
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "pipe full, stream held" : "nothing to write");
        ChildProcess child({"--null-output"});
        Session s(child);
        ASSERT_EQ(s.call({{"op", "hello"}})["ok"], true);
        if (held) {
            playOnStream(s, "s", 30);
            ASSERT_TRUE(child.waitForLog(std::string("[zarn-audio] engine s: stream s ") + kHolding, milliseconds(5000)));
        }
        const auto closedAt = Clock::now();
        child.closeStdout();
        EXPECT_EQ(child.wait(milliseconds(5000)), 0);
        EXPECT_LT(seconds(Clock::now() - closedAt), kExitSeconds);
        EXPECT_TRUE(child.waitForLog("[zarn-audio] stdout closed -- exiting\n", milliseconds(100)));
    }
}

}  // namespace
}  // namespace zarn
