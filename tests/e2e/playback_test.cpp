// ctest-labels: threaded
// What the parent hears through the real binary: simulated-card captures and "pcm" stream
// chunks checked for level, pitch and continuity; the clip cycle; stream ends on "dispose",
// "quit" and idleness; capture files of engines whose names collide.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/engine_rig.h"
#include "support/fixtures.h"
#include "support/protocol_session.h"
#include "support/sound_checks.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using test::ChildProcess;
using test::Window;
using Pcm = std::vector<std::int16_t>;   // interleaved stereo at 48000 Hz
using test::Session;

std::vector<std::uint8_t> toneWav(double hz, double seconds, double amplitude = 0.5) {
    return test::pcm16WavBytes(48000, 2, test::stereoTone(hz, seconds, amplitude));
}

// A fresh capture directory per test.
struct CaptureDir {
    fs::path path;
    explicit CaptureDir(const std::string& name) {
        path = fs::path(ZARN_BINARY_DIR) / "e2e-captures" / name;
        fs::remove_all(path);
        fs::create_directories(path);
    }
    [[nodiscard]] std::string file(const std::string& stem, int pid) const {
        return (path / (stem + "-" + std::to_string(pid) + ".wav")).string();
    }
};

// Every "pcm" payload of one engine's stream, joined, with the chunk headers.
struct StreamTake {
    std::vector<json> chunks;
    Pcm pcm;
};
StreamTake streamOf(const Session& s, const std::string& engine) {
    StreamTake take;
    for (const auto& f : s.frames()) {
        if (!Session::ev("pcm", engine)(f.header)) continue;
        take.chunks.push_back(f.header);
        const std::size_t n = f.payload.size() / 2;
        const std::size_t at = take.pcm.size();
        take.pcm.resize(at + n);
        for (std::size_t i = 0; i < n; ++i)
            take.pcm[at + i] = static_cast<std::int16_t>(f.payload[2 * i] | f.payload[2 * i + 1] << 8);
    }
    return take;
}

// The loudness target is -16 LUFS and the room settings start flat, so a tone within
// 12 dB of the target comes out at -16 LUFS, at its own pitch and without clicks.
std::uint64_t frames(const Pcm& pcm) { return pcm.size() / 2; }
double hzOf(const Pcm& pcm, Window w) { return test::zeroCrossingHz(pcm, 2, 0, 48000, w); }
std::uint64_t onsetOf(const Pcm& pcm) { return test::firstSoundingFrame(pcm, 2, -40).value_or(frames(pcm)); }

void expectNormalisedTone(const Pcm& heard, double hz) {
    const std::uint64_t onset = onsetOf(heard);
    ASSERT_LT(onset + 48000, frames(heard)) << "too little sound";
    const Window body{onset + 4800, 38400};   // 0.8 s after the fade-in
    EXPECT_NEAR(test::loudnessLufs(heard, 2, 48000, body.first, body.count), -16.0, 0.5);
    EXPECT_NEAR(hzOf(heard, body), hz, hz * 0.002);
    // A sine's own largest step is 2 pi f / rate x its peak; a click would be far above it.
    const double peak = 32768 * std::pow(10, test::peakDbfs(heard, 2, body) / 20);
    EXPECT_LT(test::largestStep(heard, 2, body), 1.2 * 2 * M_PI * hz / 48000 * peak + 2);
}

// Creates `engine` on the network stream `stream` and starts `song` on it (voice 2).
void playOnStream(Session& s, const std::string& engine, const std::string& stream,
                  const std::vector<std::uint8_t>& song) {
    s.call({{"op", "create"}, {"engine", engine}});
    EXPECT_EQ(s.call({{"op", "output"}, {"engine", engine}, {"name", stream}})["reason"], "ok");
    EXPECT_EQ(s.call({{"op", "load"}, {"engine", engine}, {"isrc", "T"}}, song)["ok"], true);
    EXPECT_EQ(s.call({{"op", "play"}, {"engine", engine}, {"isrc", "T"}, {"voice", 2}})["ok"], true);
}

TEST(Playback, ToneOnASimulatedCardIsCapturedNormalised) {
    CaptureDir dir("tone");
    ChildProcess child({"--null-output"}, {"ZARN_AUDIO_CAPTURE=" + dir.path.string()});
    Session s(child);
    s.call({{"op", "create"}, {"engine", "Main Bar"}});
    ASSERT_EQ(s.call({{"op", "load"}, {"engine", "Main Bar"}, {"isrc", "T"}}, toneWav(1000, 4, 0.3))["ok"], true);
    ASSERT_EQ(s.call({{"op", "play"}, {"engine", "Main Bar"}, {"isrc", "T"}, {"voice", 1}})["ok"], true);
    ASSERT_GE(s.find(Session::ev("ended", "Main Bar"), 0, milliseconds(8000)), 0);
    s.call({{"op", "dispose"}, {"engine", "Main Bar"}});   // completes the capture's header
    const Pcm heard = test::readCapture(dir.file("Main_Bar", child.pid()));
    expectNormalisedTone(heard, 1000);
}

TEST(Playback, CollidingCaptureNamesGetTheirOwnFiles) {
    CaptureDir dir("collide");
    ChildProcess child({"--null-output"}, {"ZARN_AUDIO_CAPTURE=" + dir.path.string()});
    Session s(child);
    struct Take { std::string engine; double hz; std::string file; };
    const int pid = child.pid();
    const std::string stem = (dir.path / ("Main_Bar-" + std::to_string(pid))).string();
    const Take takes[] = {{"Main Bar", 440, stem + ".wav"}, {"Main_Bar", 880, stem + "-2.wav"},
                          {"Main Bar", 1320, stem + "-3.wav"}};   // the last: created again after dispose
    for (const Take& t : takes) {
        s.call({{"op", "create"}, {"engine", t.engine}});
        s.call({{"op", "load"}, {"engine", t.engine}, {"isrc", "T"}}, toneWav(t.hz, 1.5));
        ASSERT_EQ(s.call({{"op", "play"}, {"engine", t.engine}, {"isrc", "T"}})["ok"], true);
        if (&t == &takes[1]) {   // the first two play at the same time
            ASSERT_GE(s.find(Session::ev("ended", "Main_Bar"), 0, milliseconds(8000)), 0);
            s.call({{"op", "dispose"}, {"engine", "Main Bar"}});
            s.call({{"op", "dispose"}, {"engine", "Main_Bar"}});
        }
    }
    ASSERT_GE(s.find(Session::ev("ended", "Main Bar"), s.replyIndex(), milliseconds(8000)), 0);
    s.call({{"op", "quit"}});
    EXPECT_EQ(child.wait(), 0);
    for (const Take& t : takes) {
        SCOPED_TRACE(t.file);
        const Pcm heard = test::readCapture(t.file);
        EXPECT_NEAR(hzOf(heard, {onsetOf(heard) + 4800, 24000}), t.hz, t.hz * 0.003);
    }
    const std::string err = child.stderrText();
    EXPECT_NE(err.find("engine Main_Bar: capture file " + stem + ".wav is already in use -- capturing to " + stem +
                       "-2.wav"),
              std::string::npos)
        << err;
}

TEST(Playback, StreamChunksCarryTheSongAndEndBeforeTheDisposeReply) {
    ChildProcess child({"--null-output"});
    Session s(child);
    playOnStream(s, "s", "stream:zone-1", toneWav(440, 3, 0.25));
    s.drain(milliseconds(2000));
    const long id = s.post({{"op", "dispose"}, {"engine", "s"}});
    s.reply(id);
    const std::size_t disposeAt = s.replyIndex();
    s.drain(milliseconds(200));

    const StreamTake take = streamOf(s, "s");
    ASSERT_GE(take.chunks.size(), 10u);
    for (std::size_t i = 0; i < take.chunks.size(); ++i) {
        const json& c = take.chunks[i];
        SCOPED_TRACE(c.dump());
        EXPECT_EQ(c.size(), 9u);
        EXPECT_EQ(c["stream"], "zone-1");
        EXPECT_EQ(c["n"], i);
        EXPECT_EQ(c["first"], i == 0);
        EXPECT_EQ(c["last"], i + 1 == take.chunks.size());
        EXPECT_EQ(c["rate"], 48000);
        EXPECT_EQ(c["channels"], 2);
        if (i + 1 < take.chunks.size()) {
            EXPECT_EQ(c["frames"], 2400);
        }
    }
    // The last chunk went out before the reply, and nothing of the stream after it.
    const long last = s.find([](const json& h) { return h.value("last", false); }, 0, milliseconds(0));
    EXPECT_LT(static_cast<std::size_t>(last), disposeAt);
    EXPECT_EQ(s.find(Session::ev("pcm"), disposeAt, milliseconds(0)), -1);
    expectNormalisedTone(take.pcm, 440);
}

TEST(Playback, NoChunkAfterQuit) {
    ChildProcess child({"--null-output"});
    Session s(child);
    playOnStream(s, "s", "stream:a", toneWav(440, 3));
    ASSERT_GE(s.find(Session::ev("pcm"), 0, milliseconds(3000)), 0);
    const long id = s.post({{"op", "quit"}});
    ASSERT_EQ(s.reply(id)["ok"], true);
    EXPECT_TRUE(child.stdoutClosed());   // nothing after the reply: no final chunk either
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(s.find(Session::ev("pcm"), s.replyIndex(), milliseconds(0)), -1);
}

// A parent that stops reading while a stream runs fills the protocol channel, and the
// stream thread waits there with the send lock. When the parent then ends the input or
// sends "quit" (still not reading), the process ends at once with status 0, and what it
// wrote before is whole frames only.
TEST(Playback, EndsWhenToldWhileTheParentHasStoppedReading) {
    for (const bool byQuit : {false, true}) {
        SCOPED_TRACE(byQuit ? "quit" : "end of input");
        ChildProcess child({"--null-output"});
        Session s(child);
        playOnStream(s, "s", "stream:full", toneWav(440, 10));
        ASSERT_GE(s.find(Session::ev("pcm"), 0, milliseconds(3000)), 0);
        // The stream makes about 190 kB a second: the channel is full long before this ends.
        std::this_thread::sleep_for(milliseconds(2000));
        if (byQuit) {
            child.send(json{{"op", "quit"}, {"id", "q"}});
        } else {
            child.closeStdin();
        }
        EXPECT_EQ(child.wait(milliseconds(5000)), 0);
        s.drain(milliseconds(500));   // everything written before the end
        EXPECT_TRUE(child.stdoutClosed(milliseconds(100)));
        EXPECT_EQ(child.unframedBytes(), 0u);
        EXPECT_GE(s.frames().size(), 10u);
    }
}

// A parent that stops reading for a while holds up nothing inside the process but its
// stream: requests sent meanwhile are handled at once (their log lines come), the stream
// waits once its parent is a second behind (logged once), and once the parent reads again
// every reply is there, in order, every frame whole, and no chunk missing.
TEST(Playback, AParentThatPausesReadingHoldsNothingUp) {
    ChildProcess child({"--null-output"});
    Session s(child);
    playOnStream(s, "s", "stream:paused", toneWav(440, 10));
    ASSERT_GE(s.find(Session::ev("pcm"), 0, milliseconds(3000)), 0);
    // About 190 kB of stream a second: the channel is full long before this ends.
    std::this_thread::sleep_for(milliseconds(2000));
    const long first = s.post({{"op", "create"}, {"engine", "x"}});
    const long second = s.post({{"op", "create"}, {"engine", "y"}});
    EXPECT_TRUE(child.waitForLog("[zarn-audio] engine y created\n", milliseconds(2000)))
        << "the run loop waited for the parent";
    EXPECT_TRUE(child.waitForLog("[zarn-audio] engine s: stream paused has a second of chunks unread -- holding "
                                 "the stream until the parent reads\n",
                                 milliseconds(100)));
    EXPECT_EQ(s.reply(first)["ok"], true);
    const std::size_t firstAt = s.replyIndex();
    EXPECT_EQ(s.reply(second)["ok"], true);
    EXPECT_GT(s.replyIndex(), firstAt);
    s.drain(milliseconds(500));
    EXPECT_EQ(child.unframedBytes(), 0u);
    // The chunks numbered in order, none skipped.
    std::int64_t last = -1;
    for (const auto& f : s.frames()) {
        if (f.header.value("ev", "") != "pcm") continue;
        EXPECT_EQ(f.header["n"].get<std::int64_t>(), last + 1);
        last = f.header["n"].get<std::int64_t>();
    }
    EXPECT_GT(last, 20);
}

TEST(Playback, IdleStreamClosesAfterFifteenSeconds) {
    ChildProcess child({"--null-output"});
    Session s(child);
    playOnStream(s, "s", "stream:idle", toneWav(440, 0.5));
    const auto stopped = std::chrono::steady_clock::now();
    s.call({{"op", "stop"}, {"engine", "s"}});
    const long last = s.find([](const json& h) { return h.value("ev", "") == "pcm" && h.value("last", false); }, 0,
                             milliseconds(25000));
    ASSERT_GE(last, 0);
    const auto after = std::chrono::duration_cast<milliseconds>(s.frames()[last].at - stopped).count();
    EXPECT_GE(after, 15000);
    EXPECT_LT(after, 17000);
    EXPECT_EQ(s.call({{"op", "status"}, {"engine", "s"}})["status"]["outputOpen"], false);
}

TEST(Playback, ClipInterruptsTheSongAndGivesItBack) {
    CaptureDir dir("clip");
    ChildProcess child({"--null-output"}, {"ZARN_AUDIO_CAPTURE=" + dir.path.string()});
    Session s(child);
    s.call({{"op", "create"}, {"engine", "c"}});
    s.call({{"op", "load"}, {"engine", "c"}, {"isrc", "SONG"}}, toneWav(440, 6));
    ASSERT_EQ(s.call({{"op", "play"}, {"engine", "c"}, {"isrc", "SONG"}, {"voice", 5}})["ok"], true);
    s.drain(milliseconds(1000));

    const std::vector<std::uint8_t> six(6, 0);
    const std::vector<std::uint8_t> none;
    for (const auto* bad : {&six, &none}) {
        const json r = s.call({{"op", "clip"}, {"engine", "c"}, {"clipId", 1}}, *bad);
        EXPECT_EQ(r, (json{{"id", r["id"]}, {"ok", false}, {"error", "bad_clip"}}));
    }
    const auto clip = test::pcmBytes(test::stereoTone(1500, 1.0, 0.3));
    const json r = s.call({{"op", "clip"}, {"engine", "c"}, {"clipId", 42}, {"fadeSec", 0.1}}, clip);
    ASSERT_EQ(r["ok"], true);
    EXPECT_EQ(r["duration"], 1.0);
    const long ended = s.find(Session::ev("clipEnded", "c"), s.replyIndex(), milliseconds(5000));
    ASSERT_GE(ended, 0);
    EXPECT_EQ(s.frames()[ended].header["clipId"], 42);
    EXPECT_EQ(s.frames()[ended].header["voice"], 42);
    s.drain(milliseconds(800));
    const json st = s.call({{"op", "status"}, {"engine", "c"}})["status"];
    EXPECT_EQ(st["playing"], true);   // the song came back under its voice
    EXPECT_EQ(st["voice"], 5);
    s.call({{"op", "dispose"}, {"engine", "c"}});

    // In the capture: song, then the clip at its own pitch, then the song again.
    const Pcm heard = test::readCapture(dir.file("c", child.pid()));
    ASSERT_GT(frames(heard), 48000u * 5 / 2);
    auto pitchAround = [&](std::uint64_t from, std::uint64_t to) {
        double best = 0;   // the window of the given span that sounds most like a tone
        for (std::uint64_t at = from; at + 4800 <= to; at += 2400) {
            const double hz = hzOf(heard, {at, 4800});
            if (std::abs(hz - 1500) < std::abs(best - 1500)) best = hz;
        }
        return best;
    };
    EXPECT_NEAR(pitchAround(0, frames(heard)), 1500, 5);
    EXPECT_NEAR(hzOf(heard, {frames(heard) - 24000, 19200}), 440, 2);
}

// The longest clip, 900 s, plays (its samples come from the payload whole); four bytes
// more are refused.
TEST(Playback, LongestClipPlaysAndALongerOneIsRefused) {
#ifdef ZARN_SANITIZED
    GTEST_SKIP() << "two 172.8 MB payloads take the instrumented process a minute; the short clip takes the same path";
#else
    ChildProcess child({"--null-output"});
    Session s(child);
    s.call({{"op", "create"}, {"engine", "c"}});
    ASSERT_EQ(s.call({{"op", "output"}, {"engine", "c"}, {"name", "stream:c"}})["ok"], true);
    // A 1 kHz square wave at a third of full scale, made byte by byte (quick also under
    // the sanitizers): 48 frames a period, little-endian 16-bit stereo.
    std::vector<std::uint8_t> clip(172'800'000 + 4);
    for (std::size_t f = 0; f < clip.size() / 4; ++f) {
        const std::uint16_t v = (f / 24) % 2 == 0 ? 10000 : static_cast<std::uint16_t>(-10000);
        clip[4 * f] = clip[4 * f + 2] = static_cast<std::uint8_t>(v & 0xFF);
        clip[4 * f + 1] = clip[4 * f + 3] = static_cast<std::uint8_t>(v >> 8);
    }
    const json refused = s.call({{"op", "clip"}, {"engine", "c"}, {"clipId", 1}}, clip, milliseconds(30000));
    EXPECT_EQ(refused, (json{{"id", refused["id"]}, {"ok", false}, {"error", "bad_clip"}}));
    clip.resize(clip.size() - 4);
    const json r = s.call({{"op", "clip"}, {"engine", "c"}, {"clipId", 2}}, clip, milliseconds(30000));
    ASSERT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["duration"], 900.0);
    clip = {};
    s.drain(milliseconds(1500));
    EXPECT_EQ(s.call({{"op", "clipStop"}, {"engine", "c"}})["ok"], true);
    const long ended = s.find(Session::ev("clipEnded", "c"), 0, milliseconds(5000));
    ASSERT_GE(ended, 0);
    EXPECT_EQ(s.frames()[ended].header["clipId"], 2);
    const StreamTake take = streamOf(s, "c");
    const std::uint64_t onset = onsetOf(take.pcm);
    ASSERT_GT(frames(take.pcm), onset + 24000);
    EXPECT_NEAR(hzOf(take.pcm, {onset + 4800, 19200}), 1000, 1);
#endif
}

TEST(Playback, CrossfadeMovesFromOneSongToTheOther) {
    ChildProcess child({"--null-output"});
    Session s(child);
    s.call({{"op", "create"}, {"engine", "x"}});
    s.call({{"op", "output"}, {"engine", "x"}, {"name", "stream:x"}});
    s.call({{"op", "load"}, {"engine", "x"}, {"isrc", "A"}}, toneWav(440, 6));
    s.call({{"op", "load"}, {"engine", "x"}, {"isrc", "B"}}, toneWav(660, 6));
    s.call({{"op", "play"}, {"engine", "x"}, {"isrc", "A"}, {"voice", 1}});
    s.drain(milliseconds(1000));
    const json r = s.call({{"op", "crossfade"}, {"engine", "x"}, {"isrc", "B"}, {"voice", 2}, {"seconds", 1.0}});
    ASSERT_EQ(r["ok"], true);
    s.drain(milliseconds(2500));
    const json st = s.call({{"op", "status"}, {"engine", "x"}})["status"];
    EXPECT_EQ(st["isrc"], "B");
    EXPECT_EQ(st["voice"], 2);
    const StreamTake take = streamOf(s, "x");
    ASSERT_GT(frames(take.pcm), 48000u * 3);
    const Window tail{frames(take.pcm) - 24000, 19200};
    EXPECT_NEAR(hzOf(take.pcm, {onsetOf(take.pcm) + 4800, 19200}), 440, 1);
    EXPECT_NEAR(hzOf(take.pcm, tail), 660, 1);
    EXPECT_NEAR(test::loudnessLufs(take.pcm, 2, 48000, tail.first, tail.count), -16.0, 0.5);
}

}  // namespace
}  // namespace zarn
