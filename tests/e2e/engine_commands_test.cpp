// ctest-labels: threaded
// The engine commands through the real binary on simulated cards: creating and disposing,
// loading (validation, replies, order, engines gone meanwhile), the transport replies with
// their "pos" reports, events with "seq", and the settings commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>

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

std::vector<std::uint8_t> toneWav(double hz, double seconds, double amplitude = 0.5) {
    return test::pcm16WavBytes(48000, 2, test::stereoTone(hz, seconds, amplitude));
}

// A four-minute AAC song: long enough that its decode takes a while.
std::vector<std::uint8_t> longSong() {
    return test::readFileBytes(test::makeFixture(
        "song240.m4a",
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
        "'aevalsrc=0.3*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=48000:d=240' -map_metadata -1 -fflags +bitexact "
        "-c:a aac -profile:a aac_low -flags:a +bitexact -b:a 128k {out}"));
}

json okEmpty(long id) { return json{{"id", id}, {"ok", true}}; }

TEST(EngineCommands, CreateIsIdempotentAndDisposeForgets) {
    ChildProcess child({"--null-output"});
    Session s(child);
    long id = s.post({{"op", "create"}, {"engine", "main"}});
    EXPECT_EQ(s.reply(id), okEmpty(id));
    ASSERT_EQ(s.call({{"op", "load"}, {"engine", "main"}, {"isrc", "A"}}, toneWav(440, 1))["ok"], true);
    id = s.post({{"op", "create"}, {"engine", "main"}, {"seq", 9}});
    EXPECT_EQ(s.reply(id), okEmpty(id));
    EXPECT_EQ(s.call({{"op", "has"}, {"engine", "main"}, {"isrc", "A"}})["loaded"], true);   // not reset

    id = s.post({{"op", "dispose"}, {"engine", "main"}});
    EXPECT_EQ(s.reply(id), okEmpty(id));
    id = s.post({{"op", "dispose"}, {"engine", "nobody"}});
    EXPECT_EQ(s.reply(id), okEmpty(id));
    EXPECT_EQ(s.call({{"op", "dispose"}, {"engine", ""}})["error"], "bad_engine");
    EXPECT_EQ(s.call({{"op", "has"}, {"engine", "main"}, {"isrc", "A"}})["error"], "no_engine");

    s.call({{"op", "create"}, {"engine", "main"}});   // a new engine: empty cache
    EXPECT_EQ(s.call({{"op", "has"}, {"engine", "main"}, {"isrc", "A"}})["loaded"], false);
    const std::string err = child.stderrText();
    std::size_t lines = 0;
    for (auto at = err.find("engine main created"); at != std::string::npos; at = err.find("engine main created", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << err;
}

TEST(EngineCommands, LoadValidationAndReplies) {
    ChildProcess child({"--null-output"});
    Session s(child);
    s.call({{"op", "create"}, {"engine", "e"}});
    const auto wav = toneWav(1000, 1);
    const std::vector<std::uint8_t> silence = test::pcm16WavBytes(48000, 2, std::vector<std::int16_t>(96000, 0));
    const std::vector<std::uint8_t> junk{1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<std::uint8_t> none;
    struct Case { json request; const std::vector<std::uint8_t>* payload; json want; };
    const Case cases[] = {
        {{{"isrc", std::string(65, 'x')}}, &wav, {{"ok", false}, {"error", "bad_isrc"}}},
        {json::object(), &wav, {{"ok", false}, {"error", "bad_isrc"}}},
        {{{"isrc", 7}}, &none, {{"ok", false}, {"error", "bad_isrc"}}},
        {{{"isrc", "A"}}, &none, {{"ok", false}, {"error", "no_bytes"}}},
        {{{"isrc", std::string(64, 'x')}}, &wav,
         {{"ok", true}, {"isrc", std::string(64, 'x')}, {"duration", 1.0}, {"evicted", json::array()}}},
        // Given loudness is taken as it is, also a negative trailing silence.
        {{{"isrc", "G"}, {"lufs", -14}, {"tailSec", -2}}, &wav,
         {{"ok", true}, {"isrc", "G"}, {"lufs", -14.0}, {"tailSec", -2.0}}},
        {{{"isrc", "N"}, {"lufs", nullptr}, {"tailSec", 3.5}}, &wav,
         {{"ok", true}, {"lufs", nullptr}, {"tailSec", 3.5}}},
        {{{"isrc", "S"}}, &silence, {{"ok", true}, {"lufs", nullptr}, {"duration", 1.0}}},
        {{{"isrc", "J"}}, &junk, {{"ok", false}, {"error", "decode_failed"}}},
    };
    for (const Case& c : cases) {
        json request = c.request;
        request.update({{"op", "load"}, {"engine", "e"}});
        const json got = s.call(request, *c.payload);
        SCOPED_TRACE(request.dump() + " -> " + got.dump());
        for (const auto& [key, value] : c.want.items()) EXPECT_EQ(got[key], value) << key;
        if (got["ok"] == false) {
            EXPECT_EQ(got.contains("detail"), got["error"] == "decode_failed");
        } else {
            EXPECT_EQ(got.size(), 7u);   // id, ok and the five keys
        }
    }
    // The measured loudness of a song the parent gave none for.
    const json measured = s.call({{"op", "load"}, {"engine", "e"}, {"isrc", "M"}, {"lufs", -14}}, wav);
    EXPECT_NEAR(measured["lufs"].get<double>(), -6.0, 0.3);   // a stereo 0.5 sine at 1 kHz
    EXPECT_NE(child.stderrText().find("loaded M in "), std::string::npos);
    EXPECT_NE(child.stderrText().find("decode of J failed: decode_failed "), std::string::npos);
}

// A song too large for the memory the process may use: the loader's allocation fails,
// the request is answered "decode_failed" with the reason, and the process goes on.
TEST(EngineCommands, LoaderOutOfMemoryIsAFailedLoadNotAnEnd) {
#ifdef ZARN_SANITIZED
    GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#else
    ChildProcess child({"--as=250000000", ZARN_AUDIO_BIN, "--null-output"}, {}, "/usr/bin/prlimit");
    Session s(child);
    s.call({{"op", "create"}, {"engine", "e"}});
    // 60 MB of 8-bit stereo at 48 kHz (10 minutes). The idle process takes ~110 MB of
    // address space and the request 60 MB more, inside the 250 MB limit; decoding doubles
    // the samples to 16 bits beside the request (~350 MB at its peak), well over it. No rate
    // conversion is involved, so the allocation failure reaches the loader thread itself.
    const std::uint32_t bytes = 60'000'000;
    std::vector<std::uint8_t> wav(44 + bytes, 148);
    auto put = [&wav](std::size_t at, std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) wav[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    std::copy_n("RIFF", 4, wav.begin());
    put(4, 36 + bytes, 4);
    std::copy_n("WAVEfmt ", 8, wav.begin() + 8);
    put(16, 16, 4);
    put(20, 1, 2);           // PCM
    put(22, 2, 2);           // stereo
    put(24, 48000, 4);
    put(28, 48000 * 2, 4);   // bytes per second
    put(32, 2, 2);           // block align
    put(34, 8, 2);           // bits per sample
    std::copy_n("data", 4, wav.begin() + 36);
    put(40, bytes, 4);
    const json r = s.call({{"op", "load"}, {"engine", "e"}, {"isrc", "HUGE"}}, wav, milliseconds(60000));
    EXPECT_EQ(r["ok"], false) << r;
    EXPECT_EQ(r["error"], "decode_failed") << r;
    EXPECT_NE(r.value("detail", "").find("bad_alloc"), std::string::npos) << r;
    wav = {};
    EXPECT_EQ(s.call({{"op", "load"}, {"engine", "e"}, {"isrc", "A"}}, toneWav(440, 1))["ok"], true);
    EXPECT_EQ(s.call({{"op", "hello"}})["ok"], true);
    EXPECT_NE(child.stderrText().find("decode of HUGE failed: decode_failed "), std::string::npos);
#endif
}

TEST(EngineCommands, CacheEvictsAndCacheMaxClamps) {
    ChildProcess child({"--null-output"});
    Session s(child);
    s.call({{"op", "create"}, {"engine", "e"}});
    const auto wav = toneWav(440, 0.5);
    for (const char* isrc : {"A", "B"}) s.call({{"op", "load"}, {"engine", "e"}, {"isrc", isrc}}, wav);
    EXPECT_EQ(s.call({{"op", "load"}, {"engine", "e"}, {"isrc", "C"}}, wav)["evicted"], json::array({"A"}));
    struct Case { json n; json evicted; };
    const Case cases[] = {{0, {"B"}}, {16, json::array()}, {-3, json::array()}, {"9", json::array()}};
    for (const Case& c : cases) {
        EXPECT_EQ(s.call({{"op", "cacheMax"}, {"engine", "e"}, {"n", c.n}})["evicted"], c.evicted) << c.n;
    }
    EXPECT_EQ(s.call({{"op", "has"}, {"engine", "e"}, {"isrc", "C"}})["loaded"], true);
    EXPECT_EQ(s.call({{"op", "has"}, {"engine", "e"}, {"isrc", "B"}})["loaded"], false);
}

TEST(EngineCommands, LoadsAnswerInTheOrderTheyFinish) {
    ChildProcess child({"--null-output"});
    Session s(child);
    s.call({{"op", "create"}, {"engine", "e"}});
    const auto song = longSong();
    ASSERT_FALSE(song.empty());
    const long longId = s.post({{"op", "load"}, {"engine", "e"}, {"isrc", "LONG"}}, song);
    const long shortId = s.post({{"op", "load"}, {"engine", "e"}, {"isrc", "SHORT"}}, toneWav(440, 0.5));
    ASSERT_EQ(s.reply(shortId, milliseconds(30000))["ok"], true);
    const std::size_t shortAt = s.replyIndex();
    const json longReply = s.reply(longId, milliseconds(60000));
    EXPECT_EQ(longReply["ok"], true);
    EXPECT_NEAR(longReply["duration"].get<double>(), 240.0, 0.05);
    EXPECT_GT(s.replyIndex(), shortAt);   // overtaken by the short one
}

TEST(EngineCommands, DisposeWhileDecodingAnswersDisposed) {
    ChildProcess child({"--null-output"}, {"ZARN_STREAM=off"});
    Session s(child);
    s.call({{"op", "create"}, {"engine", "e"}});
    const long id = s.post({{"op", "load"}, {"engine", "e"}, {"isrc", "LONG"}}, longSong());
    ASSERT_TRUE(child.waitForLog("engine e created"));
    s.call({{"op", "dispose"}, {"engine", "e"}});
    EXPECT_EQ(s.reply(id, milliseconds(60000)), (json{{"id", id}, {"ok", false}, {"error", "disposed"}}));
    EXPECT_NE(child.stderrText().find("loaded LONG in "), std::string::npos);   // the decode itself worked
    EXPECT_NE(child.stderrText().find("decoded whole"), std::string::npos);
}

TEST(EngineCommands, EndOfInputLeavesQueuedLoadsUnanswered) {
    ChildProcess child({"--null-output"});
    Session s(child);
    s.call({{"op", "create"}, {"engine", "e"}});
    const auto song = longSong();
    for (const char* isrc : {"A", "B", "C", "D"}) s.post({{"op", "load"}, {"engine", "e"}, {"isrc", isrc}}, song);
    child.closeStdin();
    EXPECT_EQ(child.wait(std::chrono::seconds(60)), 0);
    s.drain(milliseconds(100));
    for (const auto& f : s.frames()) EXPECT_FALSE(f.header.contains("isrc") && f.header.contains("ok")) << f.header;
}

TEST(EngineCommands, TransportRepliesCarryStatusAndAreFollowedByPos) {
    ChildProcess child({"--null-output"});
    Session s(child);
    s.call({{"op", "create"}, {"engine", "e"}});
    s.call({{"op", "load"}, {"engine", "e"}, {"isrc", "A"}}, toneWav(440, 5));
    s.call({{"op", "load"}, {"engine", "e"}, {"isrc", "B"}}, toneWav(660, 5));

    // A refused transport command: "error" and "status", no "pos" after it.
    json r = s.call({{"op", "play"}, {"engine", "e"}, {"isrc", "nope"}, {"seq", 3}});
    EXPECT_EQ(r["error"], "not_loaded");
    EXPECT_FALSE(r.contains("detail"));
    EXPECT_EQ(r["status"].size(), 10u);
    const std::size_t failedAt = s.replyIndex();

    struct Case { json request; std::vector<std::string> extra; };
    const Case cases[] = {
        {{{"op", "play"}, {"isrc", "A"}, {"voice", 1}}, {}},
        {{{"op", "seek"}, {"seconds", 2.0}, {"voice", 2}}, {}},
        {{{"op", "crossfade"}, {"isrc", "B"}, {"voice", 3}, {"seconds", 0.5}}, {}},
        {{{"op", "swap"}, {"isrc", "A"}, {"voice", 9}}, {}},   // another version of the same length
        {{{"op", "pause"}}, {"position"}},
        {{{"op", "resume"}, {"voice", 4}}, {}},
        {{{"op", "stop"}}, {}},
        {{{"op", "pause"}}, {"position"}},   // nothing playing: still a success
        {{{"op", "unload"}}, {}},
    };
    bool firstCase = true;
    for (const Case& c : cases) {
        json request = c.request;
        request["engine"] = "e";
        r = s.call(request);
        if (firstCase) {   // the refused play had no report of its own before this reply
            EXPECT_GT(s.find(Session::ev("pos", "e"), failedAt + 1), static_cast<long>(s.replyIndex()));
            firstCase = false;
        }
        SCOPED_TRACE(request.dump() + " -> " + r.dump());
        EXPECT_EQ(r["ok"], true);
        EXPECT_EQ(r.size(), 3 + c.extra.size());   // id, ok, status and the extras
        for (const std::string& key : c.extra) EXPECT_TRUE(r.contains(key));
        // The very next frame of this engine is its forced report, with the highest seq.
        const long pos = s.find(Session::ev("pos", "e"), s.replyIndex() + 1, milliseconds(2000));
        ASSERT_GE(pos, 0);
        for (auto i = s.replyIndex() + 1; i < static_cast<std::size_t>(pos); ++i)
            EXPECT_NE(s.frames()[i].header.value("engine", ""), "e") << s.frames()[i].header;
        EXPECT_EQ(s.frames()[pos].header["seq"], 3);
        EXPECT_EQ(s.frames()[pos].header.size(), 13u);
    }
    const json status = s.call({{"op", "status"}, {"engine", "e"}});
    EXPECT_EQ(status["status"]["isrc"], "");
    EXPECT_TRUE(status["residentBytes"].is_number_unsigned());
    s.drain(milliseconds(300));
    EXPECT_EQ(s.find(Session::ev("pos", "e"), s.replyIndex() + 1, milliseconds(0)), -1);   // none after status
}

TEST(EngineCommands, PositionCadenceAndSeqOnReportsAndEvents) {
    ChildProcess child({"--null-output"});
    Session s(child);
    s.call({{"op", "create"}, {"engine", "idle"}});
    s.call({{"op", "create"}, {"engine", "e"}});
    s.call({{"op", "load"}, {"engine", "e"}, {"isrc", "A"}, {"seq", 7}}, toneWav(440, 1.5));
    s.call({{"op", "status"}, {"engine", "e"}, {"seq", 5}});   // never lowers it
    const json play = s.call({{"op", "play"}, {"engine", "e"}, {"isrc", "A"}, {"voice", 11}});
    ASSERT_EQ(play["ok"], true);
    const std::size_t playAt = s.replyIndex();
    const long ended = s.find(Session::ev("ended", "e"), playAt, milliseconds(5000));
    ASSERT_GE(ended, 0);
    s.drain(milliseconds(600));
    const json& end = s.frames()[ended].header;
    EXPECT_EQ(end, (json{{"ev", "ended"}, {"engine", "e"}, {"voice", 11}, {"isrc", "A"}, {"seq", 7}}));

    // Reports while playing: at least 250 ms apart, about every 260 ms; then one for the
    // change to not playing, and silence after.
    std::vector<test::Received> reports;
    for (std::size_t i = playAt + 1; i < s.frames().size(); ++i) {
        if (Session::ev("pos", "e")(s.frames()[i].header)) reports.push_back(s.frames()[i]);
    }
    ASSERT_GE(reports.size(), 5u);
    // Spacing judged by the song position each report carries (taken when it was built),
    // not by when the test happened to read it.
    std::vector<double> gaps;
    for (std::size_t i = 2; i + 1 < reports.size(); ++i) {
        if (reports[i].header["playing"] == true) {
            gaps.push_back(reports[i].header["position"].get<double>() -
                           reports[i - 1].header["position"].get<double>());
            EXPECT_GE(gaps.back(), 0.23) << i;   // 250 ms, to a 10 ms period of the card
        }
        EXPECT_EQ(reports[i].header["seq"], 7);
    }
    ASSERT_FALSE(gaps.empty());
    std::sort(gaps.begin(), gaps.end());
    EXPECT_LT(gaps[gaps.size() / 2], 0.35);   // about every 260 ms
    EXPECT_EQ(reports.back().header["playing"], false);
    EXPECT_EQ(reports.back().header["isrc"], "A");

    // The idle engine reported once, at its first poll, and never again.
    long idlePos = s.find(Session::ev("pos", "idle"), 0, milliseconds(0));
    ASSERT_GE(idlePos, 0);
    EXPECT_EQ(s.frames()[idlePos].header["playing"], false);
    EXPECT_EQ(s.frames()[idlePos].header["seq"], 0);
    EXPECT_EQ(s.find(Session::ev("pos", "idle"), idlePos + 1, milliseconds(0)), -1);
}

// Two engines never come to share the default card through fallback: an engine whose card
// is missing may fall back only while no other engine has a card open.
TEST(EngineCommands, FallbackOnlyWhileNoOtherEngineHoldsACard) {
    ChildProcess child({"--null-output"});
    Session s(child);
    for (const char* e : {"A", "B"}) {
        s.call({{"op", "create"}, {"engine", e}});
        s.call({{"op", "load"}, {"engine", e}, {"isrc", "T"}}, toneWav(440, 5));
    }
    EXPECT_EQ(s.call({{"op", "output"}, {"engine", "A"}, {"name", "Missing Card"}})["reason"], "waiting");
    ASSERT_EQ(s.call({{"op", "play"}, {"engine", "B"}, {"isrc", "T"}})["ok"], true);   // B on the default card
    EXPECT_EQ(s.call({{"op", "play"}, {"engine", "A"}, {"isrc", "T"}})["error"], "no_output");

    ASSERT_EQ(s.call({{"op", "output"}, {"engine", "B"}, {"name", "stream:b"}})["ok"], true);
    ASSERT_EQ(s.call({{"op", "play"}, {"engine", "A"}, {"isrc", "T"}, {"voice", 3}, {"seq", 2}})["ok"], true);
    const long at = s.find(Session::ev("device", "A"), 0, milliseconds(2000));
    ASSERT_GE(at, 0);
    // The log line was written before the frame was sent.
    EXPECT_NE(child.stderrText().find("engine A: card \"Missing Card\" would not open -- on the default for now"),
              std::string::npos);
    EXPECT_EQ(s.frames()[at].header, (json{{"ev", "device"}, {"engine", "A"}, {"kind", "fallback"},
                                           {"detail", "Missing Card"}, {"voice", 0}, {"isrc", ""}, {"seq", 2}}));
}

TEST(EngineCommands, SettingsCommands) {
    ChildProcess child({"--null-output"});
    Session s(child);
    s.call({{"op", "create"}, {"engine", "e"}});
    struct Case { json request; json want; };
    const Case cases[] = {
        {{{"op", "volume"}, {"v", 3}}, json::object()},
        {{{"op", "volume"}, {"v", "x"}}, json::object()},
        {{{"op", "room"}, {"eq", {{"lo", 0.2}}}, {"context", "cafe"}}, json::object()},
        {{{"op", "room"}}, json::object()},
        {{{"op", "userEq"}, {"gains", {3, "x", 4}}, {"preamp", -30}}, json::object()},
        {{{"op", "userEq"}, {"gains", 5}}, json::object()},
        {{{"op", "clipStop"}}, json::object()},
        {{{"op", "streamPace"}, {"factor", 1.5}}, {{"pace", 1.02}}},
        {{{"op", "streamPace"}, {"factor", 0.5}}, {{"pace", 0.98}}},
        {{{"op", "streamPace"}}, {{"pace", 1.0}}},
        {{{"op", "streamBurst"}, {"seconds", 30}}, json::object()},
        {{{"op", "streamBurst"}}, json::object()},
        {{{"op", "output"}, {"name", ""}}, {{"ok", true}, {"reason", "unchanged"}}},
        {{{"op", "output"}, {"name", "stream:bad name"}},
         {{"ok", false}, {"reason", "sink_unavailable"}, {"error", "sink_unavailable"}}},
        {{{"op", "output"}, {"name", "vemo:0000abcd"}}, {{"ok", true}, {"reason", "waiting"}}},
        {{{"op", "output"}, {"name", "Null Output B"}}, {{"ok", true}, {"reason", "ok"}}},
        {{{"op", "output"}, {"name", "Null Output B"}}, {{"ok", true}, {"reason", "unchanged"}}},
        {{{"op", "output"}}, {{"ok", true}, {"reason", "ok"}}},
        {{{"op", "Volume"}, {"seq", 4}}, {{"ok", false}, {"error", "unknown_op"}, {"detail", "Volume"}}},
    };
    long id = 0;
    for (const Case& c : cases) {
        json request = c.request;
        request["engine"] = "e";
        id = s.post(request);
        json want = c.want;
        want["id"] = id;
        if (!want.contains("ok")) want["ok"] = true;
        EXPECT_EQ(s.reply(id), want) << request.dump();
    }
    const std::string err = child.stderrText();
    EXPECT_NE(err.find("engine e card \"stream:bad name\": sink_unavailable"), std::string::npos) << err;
    EXPECT_NE(err.find("engine e card \"(default)\": ok"), std::string::npos) << err;
    EXPECT_EQ(err.find("unchanged"), std::string::npos) << err;
}

}  // namespace
}  // namespace zarn
