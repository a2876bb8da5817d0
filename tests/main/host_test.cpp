// ctest-labels: threaded
#include "main/host.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "host/frame.h"
#include "host/null_output.h"
#include "support/fixtures.h"
#include "support/stepped_clock.h"
#include "support/child_process.h"

namespace zarn {
namespace {

using nlohmann::json;

// Standard error goes to a temporary file while this lives, so a test can read the log.
class StderrCapture {
public:
    StderrCapture() : file_(std::tmpfile()) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        ::dup2(::fileno(file_), 2);
    }
    ~StderrCapture() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        std::fclose(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    std::string text() const {
        std::fflush(stderr);
        std::string out;
        char buf[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(::fileno(file_), buf, sizeof buf, at);
            if (n <= 0) return out;
            out.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
    }

private:
    std::FILE* file_;
    int saved_ = -1;
};

// A Host running on its own thread, fed and read through pipes like the real process.
class HostHarness {
public:
    explicit HostHarness(HostConfig config = {}) {
        int in[2];
        int out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        inRead_ = in[0];
        inWrite_ = in[1];
        outRead_ = out[0];
        outWrite_ = out[1];
        g_protoFd = outWrite_;
        config.inputFd = inRead_;
        host_ = std::make_unique<Host>(config);
    }
    ~HostHarness() {
        closeInput();
        stop();
        ::close(outRead_);
        closeOutput();
        // inRead_ stays open: the detached reader may still be reading it.
    }
    void start() { runner_ = std::thread([this] { host_->run(); }); }
    // Waits for run() to return; the Host stays.
    void join() {
        if (runner_.joinable()) runner_.join();
    }
    void stop() {
        join();
        host_.reset();
    }
    Host& host() { return *host_; }
    void sendFrame(const std::string& header, const std::vector<std::uint8_t>& payload = {}) {
        const auto bytes = host::encodeFrame(header, payload);
        sendBytes(std::string(bytes.begin(), bytes.end()));
    }
    void sendBytes(const std::string& bytes) {   // one write, so one read takes it all
        ASSERT_EQ(::write(inWrite_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Bytes written to the input that the reader has not read yet.
    int unreadInput() const {
        int n = 0;
        ::ioctl(inRead_, FIONREAD, &n);
        return n;
    }
    // Closes the write end of the protocol channel: only once nothing may write any more.
    void closeOutput() {
        if (outWrite_ >= 0) ::close(outWrite_);
        outWrite_ = -1;
    }
    // Every byte left on the protocol channel, up to its end (after closeOutput()).
    std::string readToEnd() {
        std::string out;
        char buf[4096];
        for (;;) {
            const long n = test::readBefore(outRead_, buf, sizeof buf,
                                            std::chrono::steady_clock::now() + std::chrono::seconds(5));
            if (n <= 0) return out;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    void closeInput() {
        if (inWrite_ >= 0) ::close(inWrite_);
        inWrite_ = -1;
    }
    json read(int timeoutMs = 5000) {
        auto frame = test::readFrameFrom(outRead_, reader_, std::chrono::milliseconds(timeoutMs));
        return frame ? json::parse(frame->header) : json(nullptr);
    }
    std::string readRaw() {
        auto frame = test::readFrameFrom(outRead_, reader_, std::chrono::seconds(5));
        return frame ? frame->header : std::string();
    }

private:
    int inRead_ = -1, inWrite_ = -1, outRead_ = -1, outWrite_ = -1;
    std::unique_ptr<Host> host_;
    std::thread runner_;
    host::FrameReader reader_;
};

TEST(HostSend, SerialisesSortedCompactRawUtf8) {
    HostHarness h;
    json body = json::object();
    body["b"] = 1;
    body["a"] = "\xC3\xA9";   // é
    body["x"] = std::nan("");
    body["y"] = 1.0;
    body["z"] = std::string("bad \xFF byte");
    h.host().send(body);
    EXPECT_EQ(h.readRaw(), "{\"a\":\"\xC3\xA9\",\"b\":1,\"x\":null,\"y\":1.0,\"z\":\"bad \xEF\xBF\xBD byte\"}");
}

TEST(HostSend, ReplyAndFailShapes) {
    HostHarness h;
    h.host().reply(json("req-1"), json{{"id", 99}, {"v", 2}});
    EXPECT_EQ(h.readRaw(), R"({"id":"req-1","ok":true,"v":2})");
    h.host().reply(json(nullptr), json{{"ok", false}});
    EXPECT_EQ(h.readRaw(), R"({"id":null,"ok":false})");
    h.host().fail(json{{"k", 1}}, "no_engine", "");
    EXPECT_EQ(h.readRaw(), R"({"error":"no_engine","id":{"k":1},"ok":false})");
    h.host().fail(json(3), "unknown_op", "bogus");
    EXPECT_EQ(h.readRaw(), R"({"detail":"bogus","error":"unknown_op","id":3,"ok":false})");
}

std::string frameText(const std::string& header) {
    const auto bytes = host::encodeFrame(header, {});
    return {bytes.begin(), bytes.end()};
}

// After "quit" nothing more leaves the process: not the requests behind it, not a send
// made once run() has returned, not "pcm" frames from stream threads, and no log line.
TEST(HostRun, AnswersUntilQuitThenWritesNothing) {
    HostHarness h;
    StderrCapture err;
    h.start();
    h.sendFrame(R"({"op":"hello","id":1})");
    const json hello = h.read();
    EXPECT_EQ(hello["protocol"], 1);
    EXPECT_EQ(hello["id"], 1);
    h.sendBytes(frameText(R"({"op":"quit","id":2})") + frameText(R"({"op":"hello","id":3})"));
    h.join();   // run() returned although the reader is still blocked in read()
    ASSERT_TRUE(h.host().quitting());
    std::vector<std::thread> streams;
    const std::vector<std::uint8_t> pcm(9600, 1);
    for (int t = 0; t < 3; ++t) {
        streams.emplace_back([&] {
            for (int i = 0; i < 5; ++i) h.host().send(json{{"event", "pcm"}}, pcm);
        });
    }
    for (std::thread& t : streams) t.join();
    h.host().reply(json(4), json::object());
    h.closeOutput();
    EXPECT_EQ(h.readToEnd(), frameText(R"({"id":2,"ok":true})"));
    EXPECT_EQ(err.text(), "");
}

// Several senders whose writes fail: the first failure logs once and sets the quit flag;
// what was queued is dropped, and later sends see the flag and queue nothing.
TEST(HostSend, FailedWriteLogsOnceAndQuits) {
    HostHarness h;
    StderrCapture err;
    g_protoFd = -1;   // every write fails
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&] {
            for (int i = 0; i < 5; ++i) h.host().send(json{{"event", "pcm"}});
        });
    }
    for (std::thread& t : senders) t.join();
    // The writer thread writes after the senders have queued.
    for (int i = 0; i < 500 && !h.host().quitting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(h.host().quitting());
    EXPECT_EQ(err.text(), "[zarn-audio] stdout closed -- exiting\n");
}

// Copying and serialising a JSON value recurse once per level: a header nested deeper
// than the limit is refused as unparseable and the host goes on. Brackets inside a
// string are text, not nesting.
TEST(HostRun, RefusesHeadersNestedTooDeepAndGoesOn) {
    HostHarness h;
    StderrCapture err;
    const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    struct Case { std::string id; bool answered; };
    const Case cases[] = {{nested(511), true},   // with the header object: 512 levels
                          {nested(512), false},
                          {nested(100000), false},
                          {"\"" + std::string(1000, '[') + "\"", true},
                          {"{\"a\":" + nested(510) + "}", true},
                          {"{\"a\":" + nested(511) + "}", false}};
    std::size_t refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id.substr(0, 20) + "... " + std::to_string(c.id.size()) + " bytes");
        host::Frame frame{R"({"op":"hello","id":)" + c.id + "}", {}};
        h.host().handleFrame(frame);
        if (!c.answered) ++refused;
        host::Frame after{R"({"op":"vemoCards","id":"after"})", {}};
        h.host().handleFrame(after);
        if (c.answered) {
            const std::string reply = h.readRaw();
            EXPECT_NE(reply.find("\"id\":" + c.id + ",\"nullOutput\":"), std::string::npos);
        }
        EXPECT_EQ(h.read()["id"], "after");
    }
    std::string lines;
    for (std::size_t i = 0; i < refused; ++i) lines += "[zarn-audio] unparseable header: nested deeper than 512 levels\n";
    EXPECT_EQ(err.text(), lines);
}

TEST(HostRun, ReaderOutlivesTheHostSafely) {
    // The reader is detached and never joined: after the Host is gone it may still wake
    // up, decode frames and push them. Under AddressSanitizer this proves it only touches
    // storage that is still alive.
    HostHarness h;
    h.start();
    h.sendFrame(R"({"op":"quit"})");
    EXPECT_EQ(h.read()["ok"], true);
    h.stop();
    for (int i = 0; i < 50; ++i) h.sendFrame(R"({"op":"hello"})");
    // Wait until the reader has taken them, so it really decodes and pushes them now.
    for (int i = 0; i < 500 && h.unreadInput() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(h.unreadInput(), 0);
    h.closeInput();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(HostRun, EndOfInputEndsTheLoop) {
    HostHarness h;
    h.start();
    h.sendFrame(R"({"op":"vemoCards"})");
    EXPECT_EQ(h.read(), (json{{"cards", json::array()}, {"disabled", true}, {"id", nullptr},
                              {"managed", json::array()}, {"ok", true}, {"running", false}}));
    h.closeInput();
    h.stop();   // returns only because the end of input set the quit flag
}

// Two engines behind a Host: "a" plays on a simulated card that renders only the periods
// the test grants (so its slots come free, and its command ring empties, only when the test
// says), "b" on one that renders on its own. Both have song "S" (10 s of 440 Hz) loaded.
class SteppedHost {
public:
    SteppedHost() : h_(config(clock_)) {
        h_.start();
        std::vector<std::int16_t> samples(2 * 48000 * 10);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<std::int16_t>(
                8000 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i / 2) / 48000));
        const auto song = test::pcm16WavBytes(48000, 2, samples);
        for (const char* e : {"a", "b"}) {
            const std::string engine = std::string(R"("engine":")") + e + "\"";
            EXPECT_EQ(call(R"({"op":"create","id":1,)" + engine + "}")["ok"], true);
            EXPECT_EQ(call(R"({"op":"load","id":2,"isrc":"S",)" + engine + "}", song)["ok"], true);
        }
    }
    ~SteppedHost() {
        (void)call(R"({"op":"quit","id":99})");
        clock_.free();   // a card's thread must run free before its engine can close it
        h_.stop();
    }
    SteppedHost(const SteppedHost&) = delete;
    SteppedHost& operator=(const SteppedHost&) = delete;

    HostHarness& harness() { return h_; }
    test::SteppedClock& clock() { return clock_; }
    // The replies in the order they come, events passed over, until `count` came.
    std::vector<json> replies(std::size_t count) {
        std::vector<json> got;
        while (got.size() < count) {
            const json f = h_.read();
            if (f.is_null()) break;
            if (f.contains("ok")) got.push_back(f);
        }
        return got;
    }
    json call(const std::string& header, const std::vector<std::uint8_t>& payload = {}) {
        h_.sendFrame(header, payload);
        const auto got = replies(1);
        return got.empty() ? json() : got[0];
    }
    // Four voices on "a": a song and three crossfades over 30 s, each begun before the next
    // comes (a start cancels a voice that has not begun). Every slot is then taken.
    void fillFourSlots() {
        ASSERT_EQ(call(R"({"op":"play","id":4,"engine":"a","isrc":"S"})")["ok"], true);
        ASSERT_TRUE(clock_.step(4));
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(call(R"({"op":"crossfade","id":5,"engine":"a","isrc":"S","seconds":30})")["ok"], true);
            ASSERT_TRUE(clock_.step(4));
        }
    }

private:
    static HostConfig config(test::SteppedClock& clock) {
        HostConfig c;
        c.cardOutput = [&clock](const std::string& engine) -> std::unique_ptr<host::Output> {
            if (engine == "a") return std::make_unique<host::NullOutput>("", 480, &clock);
            return std::make_unique<host::NullOutput>("", 480);
        };
        return c;
    }
    test::SteppedClock clock_;   // outlives the harness, whose engines it paces
    HostHarness h_;
};

// A start that finds all four slots of its engine taken waits for one without holding the
// run loop: other engines are answered meanwhile, the requests to its own engine wait behind
// it in their order, and it is answered once a slot comes free ("ok") or when 200 ms of
// retries 5 ms apart have found none ("busy"). After that "busy" the engine's output counts
// as stalled: what would wait is answered "busy" at once, in order, until it renders again.
TEST(HostRun, AStartWaitingForASlotHoldsNoOtherEngine) {
    SteppedHost sh;
    HostHarness& h = sh.harness();
    ASSERT_EQ(sh.call(R"({"op":"play","id":3,"engine":"b","isrc":"S"})")["ok"], true);
    sh.fillFourSlots();

    // The card renders while the start waits: the voices it cut end and it gets a slot.
    const auto sent = std::chrono::steady_clock::now();
    h.sendBytes(frameText(R"({"op":"play","id":20,"engine":"a","isrc":"S","voice":7})") +
                frameText(R"({"op":"status","id":21,"engine":"b"})"));
    auto got = sh.replies(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["id"], 21);
    const auto granted = std::chrono::steady_clock::now();
    ASSERT_TRUE(sh.clock().step(2));
    got = sh.replies(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["id"], 20);
    // Only a test thread held up for most of the 200 ms could see it give up first.
    const bool inTime = granted - sent < std::chrono::milliseconds(150);
    if (inTime) {
        EXPECT_EQ(got[0]["ok"], true);
        EXPECT_EQ(got[0]["status"]["voice"], 7);
    }
    ASSERT_TRUE(sh.clock().step(4));   // the song play 20 replaced has faded out
    sh.fillFourSlots();

    // No slot comes free: "b" is answered first, then the start "busy", then the request behind it.
    h.sendBytes(frameText(R"({"op":"play","id":10,"engine":"a","isrc":"S"})") +
                frameText(R"({"op":"status","id":11,"engine":"b"})") +
                frameText(R"({"op":"status","id":12,"engine":"a"})"));
    got = sh.replies(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]["id"], 11);
    EXPECT_EQ(got[1]["id"], 10);
    EXPECT_EQ(got[1]["error"], "busy");
    EXPECT_EQ(got[2]["id"], 12);

    // Nothing has rendered since: the starts are answered "busy" at once (before the
    // "status" to "b" sent after them), what needs no slot as ever.
    h.sendBytes(frameText(R"({"op":"play","id":30,"engine":"a","isrc":"S"})") +
                frameText(R"({"op":"crossfade","id":31,"engine":"a","isrc":"S","seconds":2})") +
                frameText(R"({"op":"volume","id":32,"engine":"a","v":0.5})") +
                frameText(R"({"op":"status","id":33,"engine":"b"})"));
    got = sh.replies(4);
    ASSERT_EQ(got.size(), 4u);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i]["id"], 30 + static_cast<int>(i));
    EXPECT_EQ(got[0]["error"], "busy");
    EXPECT_EQ(got[1]["error"], "busy");
    EXPECT_EQ(got[2]["ok"], true);

    // Once the card renders again, a start waits as before, and gets its slot when the card
    // renders while it waits (the "busy" ones took back the room they made: nothing was cut).
    ASSERT_TRUE(sh.clock().step(2));
    const auto resent = std::chrono::steady_clock::now();
    h.sendBytes(frameText(R"({"op":"play","id":40,"engine":"a","isrc":"S","voice":9})") +
                frameText(R"({"op":"status","id":41,"engine":"b"})"));
    got = sh.replies(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["id"], 41);
    const bool againInTime = std::chrono::steady_clock::now() - resent < std::chrono::milliseconds(150);
    ASSERT_TRUE(sh.clock().step(2));
    got = sh.replies(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["id"], 40);
    if (againInTime) {
        EXPECT_EQ(got[0]["ok"], true);
        EXPECT_EQ(got[0]["status"]["voice"], 9);
    }
}

// "clipStop" on an engine whose card renders nothing, every voice in use and the clip still
// waiting for the song's fade: the song cannot come back until a voice comes free. The stop
// has acted (the clip never sounds), so after the host's retries it is answered "ok", not
// "busy", and "clipEnded" comes; once the card renders the song plays again.
TEST(HostRun, AClipStopThatHasActedIsAnsweredOk) {
    SteppedHost sh;
    HostHarness& h = sh.harness();
    ASSERT_EQ(sh.call(R"({"op":"play","id":3,"engine":"a","isrc":"S"})")["ok"], true);
    ASSERT_TRUE(sh.clock().step(4));
    ASSERT_EQ(sh.call(R"({"op":"crossfade","id":4,"engine":"a","isrc":"S","seconds":30})")["ok"], true);
    ASSERT_TRUE(sh.clock().step(4));
    ASSERT_EQ(sh.call(R"({"op":"crossfade","id":5,"engine":"a","isrc":"S","seconds":1,"startIn":5})")["ok"], true);
    const std::vector<std::uint8_t> clip(48000 * 4, 0x10);  // 1 s
    ASSERT_EQ(sh.call(R"({"op":"clip","id":6,"engine":"a","clipId":8,"fadeSec":1})", clip)["ok"], true);

    h.sendFrame(R"({"op":"clipStop","id":7,"engine":"a"})");
    bool ended = false;
    json reply;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (json f = h.read(); !f.is_null() && std::chrono::steady_clock::now() < until; f = h.read()) {
        if (f.value("ev", "") == "clipEnded" && f.value("clipId", 0) == 8) ended = true;
        if (f.contains("ok") && f["id"] == 7) reply = f;
        if (!reply.is_null() && ended) break;
    }
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_TRUE(ended);
    const double held = sh.call(R"({"op":"status","id":8,"engine":"a"})")["status"]["position"].get<double>();
    bool moving = false;
    for (int i = 0; i < 50 && !moving; ++i) {  // a poll (every 20 ms) gives the song back
        ASSERT_TRUE(sh.clock().step(4));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        moving = sh.call(R"({"op":"status","id":9,"engine":"a"})")["status"]["position"].get<double>() > held + 0.005;
    }
    EXPECT_TRUE(moving);
}

// A start that waits for a slot counts its "startIn" from the command, not from the retry
// that got the slot: the new song begins two periods (960 frames) + "startIn" after the
// frame at which the request was taken. Read from the position the song has reached a
// known number of rendered frames after the command.
TEST(HostRun, ARetriedCrossfadeCountsItsDelayFromTheCommand) {
    SteppedHost sh;
    sh.fillFourSlots();
    sh.harness().sendFrame(
        R"({"op":"crossfade","id":10,"engine":"a","isrc":"S","seconds":1,"startIn":0.5,"voice":5})");
    // Let the parked start see no slot a few times, then render the cut voices' end.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(sh.clock().step(2));
    const json reply = sh.replies(1).at(0);
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    ASSERT_TRUE(sh.clock().step(58));   // 60 periods after the command: 28800 frames
    const json status = sh.call(R"({"op":"status","id":11,"engine":"a"})")["status"];
    ASSERT_EQ(status["voice"], 5);
    // Started at command + 960 + 24000: 3840 frames of it have played.
    EXPECT_NEAR(status["position"].get<double>() * 48000, 28800.0 - 960 - 24000, 1.0);
}

}  // namespace
}  // namespace zarn
