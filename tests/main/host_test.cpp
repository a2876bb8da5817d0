// ctest-labels: threaded
#include "main/host.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <thread>

#include "host/frame.h"
#include "support/child_process.h"

namespace zarn {
namespace {

using nlohmann::json;

// A Host running on its own thread, fed and read through pipes like the real process.
class HostHarness {
public:
    HostHarness() {
        int in[2];
        int out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        inRead_ = in[0];
        inWrite_ = in[1];
        outRead_ = out[0];
        outWrite_ = out[1];
        g_protoFd = outWrite_;
        HostConfig config;
        config.inputFd = inRead_;
        host_ = std::make_unique<Host>(config);
    }
    ~HostHarness() {
        closeInput();
        stop();
        ::close(outRead_);
        ::close(outWrite_);
        // inRead_ stays open: the detached reader may still be reading it.
    }
    void start() { runner_ = std::thread([this] { host_->run(); }); }
    void stop() {
        if (runner_.joinable()) runner_.join();
        host_.reset();
    }
    Host& host() { return *host_; }
    void sendFrame(const std::string& header) {
        const auto bytes = host::encodeFrame(header, {});
        ASSERT_EQ(::write(inWrite_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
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

TEST(HostRun, AnswersUntilQuitThenWritesNothing) {
    HostHarness h;
    h.start();
    h.sendFrame(R"({"op":"hello","id":1})");
    const json hello = h.read();
    EXPECT_EQ(hello["protocol"], 1);
    EXPECT_EQ(hello["id"], 1);
    h.sendFrame(R"({"op":"quit","id":2})");
    EXPECT_EQ(h.read(), (json{{"id", 2}, {"ok", true}}));
    h.stop();   // run() returned although the reader is still blocked in read()
    EXPECT_EQ(h.read(50), nullptr);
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

}  // namespace
}  // namespace zarn
