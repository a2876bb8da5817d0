// ctest-labels: threaded
// What the parent hears through the real binary: simulated-card captures and "pcm" stream
// chunks checked for level, pitch and continuity; the clip cycle; stream ends on "dispose",
// "quit" and idleness; capture files of engines whose names collide.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/protocol_session.h"
#include "support/sound_checks.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using test::ChildProcess;
using test::Pcm16;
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
    Pcm16 pcm{48000, 2, {}};
};
StreamTake streamOf(const Session& s, const std::string& engine) {
    StreamTake take;
    for (const auto& f : s.frames()) {
        if (!Session::ev("pcm", engine)(f.header)) continue;
        take.chunks.push_back(f.header);
        const std::size_t n = f.payload.size() / 2;
        const std::size_t at = take.pcm.samples.size();
        take.pcm.samples.resize(at + n);
        for (std::size_t i = 0; i < n; ++i)
            take.pcm.samples[at + i] = static_cast<std::int16_t>(f.payload[2 * i] | f.payload[2 * i + 1] << 8);
    }
    return take;
}

// The loudness target is -16 LUFS and the room settings start flat, so a tone within
// 12 dB of the target comes out at -16 LUFS, at its own pitch and without clicks.
void expectNormalisedTone(const Pcm16& heard, double hz) {
    const std::size_t onset = test::firstFrameAbove(heard, 300);
    ASSERT_LT(onset + 48000, heard.frames()) << "too little sound";
    const Pcm16 body = test::slice(heard, onset + 4800, 38400);   // 0.8 s after the fade-in
    EXPECT_NEAR(test::loudnessLufs(body), -16.0, 0.5);
    EXPECT_NEAR(test::zeroCrossingHz(body), hz, hz * 0.002);
    // A sine's own largest step is 2 pi f / rate x amplitude; a click would be far above it.
    const double amplitude = std::sqrt(2.0) * 32768 * std::pow(10, test::rmsDb(body) / 20);
    EXPECT_LT(test::largestStep(body), 1.2 * 2 * M_PI * hz / 48000 * amplitude + 2);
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
    const Pcm16 heard = test::readWavFile(dir.file("Main_Bar", child.pid()));
    ASSERT_EQ(heard.rate, 48000u);
    ASSERT_EQ(heard.channels, 2u);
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
        const Pcm16 heard = test::readWavFile(t.file);
        const Pcm16 body = test::slice(heard, test::firstFrameAbove(heard, 300) + 4800, 24000);
        EXPECT_NEAR(test::zeroCrossingHz(body), t.hz, t.hz * 0.003);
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
    s.call({{"op", "create"}, {"engine", "s"}});
    EXPECT_EQ(s.call({{"op", "output"}, {"engine", "s"}, {"name", "stream:zone-1"}})["reason"], "ok");
    s.call({{"op", "load"}, {"engine", "s"}, {"isrc", "T"}}, toneWav(440, 3, 0.25));
    ASSERT_EQ(s.call({{"op", "play"}, {"engine", "s"}, {"isrc", "T"}, {"voice", 2}})["ok"], true);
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
    s.call({{"op", "create"}, {"engine", "s"}});
    s.call({{"op", "output"}, {"engine", "s"}, {"name", "stream:a"}});
    s.call({{"op", "load"}, {"engine", "s"}, {"isrc", "T"}}, toneWav(440, 3));
    s.call({{"op", "play"}, {"engine", "s"}, {"isrc", "T"}});
    ASSERT_GE(s.find(Session::ev("pcm"), 0, milliseconds(3000)), 0);
    const long id = s.post({{"op", "quit"}});
    ASSERT_EQ(s.reply(id)["ok"], true);
    EXPECT_TRUE(child.stdoutClosed());   // nothing after the reply: no final chunk either
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(s.find(Session::ev("pcm"), s.replyIndex(), milliseconds(0)), -1);
}

TEST(Playback, IdleStreamClosesAfterFifteenSeconds) {
    ChildProcess child({"--null-output"});
    Session s(child);
    s.call({{"op", "create"}, {"engine", "s"}});
    s.call({{"op", "output"}, {"engine", "s"}, {"name", "stream:idle"}});
    s.call({{"op", "load"}, {"engine", "s"}, {"isrc", "T"}}, toneWav(440, 0.5));
    s.call({{"op", "play"}, {"engine", "s"}, {"isrc", "T"}});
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
    const Pcm16 heard = test::readWavFile(dir.file("c", child.pid()));
    ASSERT_GT(heard.frames(), 48000u * 5 / 2);
    auto pitchAround = [&](std::size_t from, std::size_t to) {
        double best = 0;   // the window of the given span that sounds most like a tone
        for (std::size_t at = from; at + 4800 <= to; at += 2400) {
            const double hz = test::zeroCrossingHz(test::slice(heard, at, 4800));
            if (std::abs(hz - 1500) < std::abs(best - 1500)) best = hz;
        }
        return best;
    };
    EXPECT_NEAR(pitchAround(0, heard.frames()), 1500, 5);
    EXPECT_NEAR(test::zeroCrossingHz(test::slice(heard, heard.frames() - 24000, 19200)), 440, 2);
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
    ASSERT_GT(take.pcm.frames(), 48000u * 3);
    const Pcm16 head = test::slice(take.pcm, test::firstFrameAbove(take.pcm, 300) + 4800, 19200);
    const Pcm16 tail = test::slice(take.pcm, take.pcm.frames() - 24000, 19200);
    EXPECT_NEAR(test::zeroCrossingHz(head), 440, 1);
    EXPECT_NEAR(test::zeroCrossingHz(tail), 660, 1);
    EXPECT_NEAR(test::loudnessLufs(tail), -16.0, 0.5);
}

}  // namespace
}  // namespace zarn
