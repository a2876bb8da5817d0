// ctest-labels: threaded
// The real binary over real pipes: framing, replies, the process-wide commands and every
// way the process ends.
#include <gtest/gtest.h>

#include <string>

#include "support/child_process.h"
#include "support/protocol_session.h"

namespace zarn {
namespace {

using nlohmann::json;
using test::ChildProcess;

void expectCleanStderr(const ChildProcess& child) {
    const std::string err = child.stderrText();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
}

TEST(Process, VersionOptionPrintsOneLineAndExits) {
    struct Case { std::vector<std::string> args; };
    const Case cases[] = {{{"--version"}}, {{"--null-output", "--version"}}, {{"--version", "--list-devices"}},
                          {{"--VERSION", "--version"}}};
    for (const Case& c : cases) {
        ChildProcess child(c.args);
        EXPECT_EQ(child.readAllRaw(), "zarn-audio 0.1.0 (fdk)\n");
        EXPECT_EQ(child.wait(), 0);
        EXPECT_EQ(child.stderrText(), "");
    }
}

TEST(Process, StartsLogsAndEndsAtEndOfInput) {
    ChildProcess child({"--Null-Output"});
    ASSERT_TRUE(child.waitForLog("[zarn-audio] 0.1.0 started (protocol 1, decoder fdk)\n"));
    child.closeStdin();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_NE(child.stderrText().find("[zarn-audio] stdin closed -- exiting\n"), std::string::npos);
    EXPECT_TRUE(child.stdoutClosed());
    expectCleanStderr(child);
}

// Compared as text: a rate sent as 48000.0 instead of 48000 is a different reply. A bad
// "engine" member does not matter to "hello".
TEST(Process, HelloReportsTheProcess) {
    ChildProcess child({"--null-output"});
    const json engines[] = {json(), json(5), json(""), json(std::string(129, 'e')), json("nope")};
    int id = 0;
    for (const json& engine : engines) {
        SCOPED_TRACE(engine.dump().substr(0, 20));
        json request{{"op", "hello"}, {"id", ++id}};
        if (!engine.is_null()) request["engine"] = engine;
        ASSERT_TRUE(child.send(request));
        const auto reply = child.readFrame();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->header, R"({"clips":true,"decoder":"fdk","fadeOut":true,"id":)" + std::to_string(id) +
                                     R"(,"nullOutput":true,"ok":true,"protocol":1,"rate":48000,)"
                                     R"("songsCompressed":true,"streams":true,"swap":true,"vemo":false,"version":"0.1.0"})");
    }
    EXPECT_NE(child.stderrText().find("started (protocol 1, decoder fdk, null output)"), std::string::npos);
}

TEST(Process, StreamSwitchIsExactlyOff) {
    struct Case { const char* value; bool compressed; };
    const Case cases[] = {{"off", false}, {"OFF", true}, {"off ", true}, {"", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ChildProcess child({}, {std::string("ZARN_STREAM=") + c.value});
        child.send(json{{"op", "hello"}});
        EXPECT_EQ(child.readJson()["songsCompressed"], c.compressed);
        EXPECT_EQ(child.stderrText().find("songs decoded whole (ZARN_STREAM=off)") != std::string::npos,
                  !c.compressed);
    }
}

TEST(Process, FramesSplitAndJoinedAcrossWrites) {
    ChildProcess child;
    const auto a = host::encodeFrame(R"({"op":"hello","id":"split"})", {});
    for (std::uint8_t b : a) ASSERT_TRUE(child.write(std::span(&b, 1)));
    EXPECT_EQ(child.readJson()["id"], "split");

    std::vector<std::uint8_t> joined;
    for (const char* h : {R"({"op":"hello","id":1})", R"({"op":"vemoCards","id":{"x":[1]}})",
                          R"({"op":"devices","id":null})"}) {
        const auto f = host::encodeFrame(h, {});
        joined.insert(joined.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(child.write(joined));
    EXPECT_EQ(child.readJson()["id"], 1);
    EXPECT_EQ(child.readJson()["id"], (json{{"x", {1}}}));
    const json devices = child.readJson();
    EXPECT_EQ(devices["id"], nullptr);
    EXPECT_TRUE(devices.contains("devices"));
}

TEST(Process, BadHeadersAreDroppedAndInputGoesOn) {
    ChildProcess child;
    child.sendFrame("");
    child.sendFrame("[1,2]");
    child.sendFrame("42");
    child.sendFrame("{\"op\":\"hello\" /* no comments */}");
    // 200 KB, well inside the header limit, but nested far too deep to copy or serialise.
    child.sendFrame(R"({"op":"hello","id":)" + std::string(100000, '[') + std::string(100000, ']') + "}");
    child.send(json{{"op", "hello"}, {"id", "after"}});
    EXPECT_EQ(child.readJson()["id"], "after");
    const std::string err = child.stderrText();
    EXPECT_NE(err.find("[zarn-audio] unparseable header: [json.exception.parse_error.101] parse error at line 1, "
                       "column 1: attempting to parse an empty input; check that your input string or stream "
                       "contains the expected JSON\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[zarn-audio] unparseable header: nested deeper than 512 levels\n"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 4) << err;   // start-up + three unparseable
}

TEST(Process, EngineAddressing) {
    ChildProcess child;
    struct Case { json request; json reply; };
    const std::string name128(128, 'e');
    const Case cases[] = {
        {{{"op", "play"}}, {{"ok", false}, {"error", "bad_engine"}}},
        {json::object(), {{"ok", false}, {"error", "bad_engine"}}},
        {{{"op", "Hello"}, {"engine", "x"}}, {{"ok", false}, {"error", "no_engine"}}},
        {{{"op", "play"}, {"engine", ""}}, {{"ok", false}, {"error", "bad_engine"}}},
        {{{"op", "play"}, {"engine", 5}}, {{"ok", false}, {"error", "bad_engine"}}},
        {{{"op", "play"}, {"engine", name128}}, {{"ok", false}, {"error", "no_engine"}}},
        {{{"op", "play"}, {"engine", name128 + "e"}}, {{"ok", false}, {"error", "bad_engine"}}},
    };
    int id = 0;
    for (const Case& c : cases) {
        json request = c.request;
        request["id"] = ++id;
        child.send(request);
        json want = c.reply;
        want["id"] = id;
        EXPECT_EQ(child.readJson(), want) << request.dump();
    }
}

TEST(Process, NullOutputListsTheTwoSimulatedCards) {
    ChildProcess child({"--null-output"});
    child.send(json{{"op", "devices"}, {"id", 1}});
    EXPECT_EQ(child.readJson()["devices"],
              json::parse(R"([{"isDefault":false,"name":"Null Output A"},{"isDefault":false,"name":"Null Output B"}])"));
}

TEST(Process, QuitAnswersThenDropsTheRestWhileInputStaysOpen) {
    ChildProcess child;
    std::vector<std::uint8_t> joined;
    for (const char* h : {R"({"op":"quit","id":"q"})", R"({"op":"hello","id":"late"})"}) {
        const auto f = host::encodeFrame(h, {});
        joined.insert(joined.end(), f.begin(), f.end());
    }
    child.write(joined);
    EXPECT_EQ(child.readJson(), (json{{"id", "q"}, {"ok", true}}));
    // stdin is still open: the reader is blocked in read() while the process exits.
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(child.stdoutClosed());
    expectCleanStderr(child);
}

// Frames that arrive in the same write as an out-of-step prefix are still answered.
TEST(Process, OversizedPrefixEndsTheInput) {
    ChildProcess child;
    std::vector<std::uint8_t> bytes = host::encodeFrame(R"({"op":"hello","id":"before"})", {});
    const std::uint8_t prefix[8] = {0x01, 0x00, 0x10, 0x00, 0, 0, 0, 0};   // header 1048577
    bytes.insert(bytes.end(), prefix, prefix + 8);
    child.write(bytes);
    EXPECT_EQ(child.readJson()["id"], "before");
    EXPECT_EQ(child.wait(), 0);
    EXPECT_NE(child.stderrText().find(
                  "[zarn-audio] frame too large (header 1048577, payload 0) -- the stream is out of step -- exiting\n"),
              std::string::npos);
    expectCleanStderr(child);
}

// A payload the process cannot find memory for: its bytes are skipped as they arrive, the
// request is answered "no_memory", and the process goes on serving, the requests before
// it answered too.
TEST(Process, PayloadWithoutMemoryIsRefusedNotAnEnd) {
#ifdef ZARN_SANITIZED
    GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#else
    // The idle process takes ~110 MB of address space; the largest payload a frame may
    // carry (256 MiB) does not fit beside it.
    ChildProcess child({"--as=330000000", ZARN_AUDIO_BIN, "--null-output"}, {}, "/usr/bin/prlimit");
    test::Session s(child);
    const long hello = s.post({{"op", "hello"}});
    const std::vector<std::uint8_t> payload(268'435'456, 0);
    const json r = s.call({{"op", "load"}, {"engine", "e"}, {"isrc", "BIG"}}, payload, std::chrono::seconds(60));
    EXPECT_EQ(s.reply(hello)["ok"], true);
    EXPECT_EQ(r["ok"], false) << r;
    EXPECT_EQ(r["error"], "no_memory") << r;
    EXPECT_EQ(r["detail"], "no memory for a payload of 268435456 bytes") << r;
    EXPECT_EQ(s.call({{"op", "create"}, {"engine", "e"}})["ok"], true);
    EXPECT_EQ(s.call({{"op", "status"}, {"engine", "e"}})["ok"], true);
    child.closeStdin();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_NE(child.stderrText().find("op load: no memory for its 268435456-byte payload -- refused"),
              std::string::npos);
#endif
}

// A clip whose payload arrived but whose samples find no memory is refused like a payload
// that could not be kept, and nothing copies it on the run loop: the process goes on.
TEST(Process, ClipWithoutMemoryForItsSamplesIsRefused) {
#ifdef ZARN_SANITIZED
    GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#else
    // Beside the idle process (~110 MB of address space) a 150 MiB payload fits, a second
    // copy of it does not.
    ChildProcess child({"--as=330000000", ZARN_AUDIO_BIN, "--null-output"}, {}, "/usr/bin/prlimit");
    test::Session s(child);
    EXPECT_EQ(s.call({{"op", "create"}, {"engine", "e"}})["ok"], true);
    const std::vector<std::uint8_t> payload(150u << 20, 0);
    const json r = s.call({{"op", "clip"}, {"engine", "e"}, {"clipId", 1}}, payload, std::chrono::seconds(60));
    EXPECT_EQ(r["ok"], false) << r;
    EXPECT_EQ(r["error"], "no_memory") << r;
    EXPECT_EQ(r["detail"], "no memory for a payload of 157286400 bytes") << r;
    EXPECT_EQ(s.call({{"op", "status"}, {"engine", "e"}})["status"]["playing"], false);
    child.closeStdin();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_NE(child.stderrText().find("op clip: no memory for its 157286400-byte payload -- refused"),
              std::string::npos)
        << child.stderrText();
#endif
}

TEST(Process, ClosedStdoutEndsTheProcess) {
    ChildProcess child;
    child.closeStdout();
    child.send(json{{"op", "hello"}});
    EXPECT_EQ(child.wait(), 0);
    const std::string err = child.stderrText();
    EXPECT_NE(err.find("[zarn-audio] stdout closed -- exiting\n"), std::string::npos) << err;
    expectCleanStderr(child);
}

}  // namespace
}  // namespace zarn
