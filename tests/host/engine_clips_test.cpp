// ctest-labels: threaded
// Clips taking over the song and giving it back, and the sound settings, judged by what
// the simulated card plays. The card renders only the periods the test lets through.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "dsp/gain.h"
#include "support/engine_rig.h"
#include "support/engine_stage.h"

namespace zarn::host {
namespace {

using test::makeSong;
using test::Stage;
using test::toneDbfs;
using test::toneSignal;

constexpr std::uint64_t kMargin = 960;
constexpr double kSongHz = 500, kClipHz = 2000;
const double kFull = 20 * std::log10(0.25);  // the songs' and clips' tone level, dBFS

double songDb(const std::vector<std::int16_t>& pcm, std::uint64_t from, std::uint64_t frames = 2400) {
    return toneDbfs(pcm, 2, 0, 48000, kSongHz, {from, frames});
}
double clipDb(const std::vector<std::int16_t>& pcm, std::uint64_t from, std::uint64_t frames = 2400) {
    return toneDbfs(pcm, 2, 0, 48000, kClipHz, {from, frames});
}

std::shared_ptr<const Track> clipOf(double seconds) { return makeSong("clip", seconds, toneSignal(kClipHz, 0.25)); }

std::vector<EngineEvent> eventsOf(Stage& s, EngineEvent::Kind kind) {
    std::vector<EngineEvent> out;
    for (EngineEvent& e : s->poll(EngineClock::now()))
        if (e.kind == kind) out.push_back(std::move(e));
    return out;
}

// Song "A" (voice 5) playing from `fromSec` for ten periods, then clip 77 of `clipSec`
// taking over with a fade of `fadeSec`. Returns the song's position at the take-over.
double songThenClip(Stage& s, double fromSec, double clipSec, double fadeSec) {
    s.open({makeSong("A", 60, toneSignal(kSongHz, 0.25))});
    EXPECT_EQ(s->play("A", fromSec, 5, 0), PlayError::Ok);
    s.run(10);
    const double pos = s->status().position;
    EXPECT_EQ(s->playClip(clipOf(clipSec), 77, fadeSec), PlayError::Ok);
    return pos;
}

TEST(EngineClip, TakesTheSongOverAndGivesItBackWhereItStopped) {
    Stage s;
    const double pos = songThenClip(s, 42.0, 0.25, 0.1);  // the song fades over 4800 frames
    const std::uint64_t takeOver = s.now();
    EXPECT_GT(pos, 42.0);
    const std::uint64_t clipStart = takeOver + 4800 + kMargin;
    for (int i = 0; i < 30; ++i) {
        s.run(1);
        const EngineStatus st = s->status();
        ASSERT_TRUE(st.playing);
        ASSERT_EQ(st.voice, 5u);
        ASSERT_DOUBLE_EQ(st.position, pos);  // frozen at the take-over
        ASSERT_DOUBLE_EQ(st.rate, 1.0);
    }
    s.run((clipStart + 12000 - s.now()) / 480 + 2);  // the clip has played out
    EXPECT_TRUE(eventsOf(s, EngineEvent::Kind::ClipEnded).empty() == false);
    // The song is back under its old voice, from the take-over position, fading in.
    EXPECT_EQ(s->leadVoice().voiceId, 5u);
    EXPECT_DOUBLE_EQ(s->leadVoice().startSec, pos);
    const std::uint64_t back = s->leadVoice().startFrame;
    s.runSeconds(0.5);
    const std::uint32_t latency = s->chain().latency;
    const auto pcm = s.capture();

    // The song fades out over the clip's fade; nothing of it remains when the clip starts.
    EXPECT_NEAR(songDb(pcm, takeOver - 2400), kFull, 0.1);
    EXPECT_NEAR(songDb(pcm, takeOver + 2400 - 1200 + latency), kFull - 3.01, 0.3);
    const std::uint64_t gap = takeOver + 4800 + latency + 32;  // between the two
    EXPECT_LT(songDb(pcm, gap, 480), -70);
    // The clip starts at full level right after, and not before.
    EXPECT_LT(clipDb(pcm, gap, clipStart + latency - 8 - gap), -70);
    EXPECT_NEAR(clipDb(pcm, clipStart + latency, 2400), kFull, 0.1);
    // The song fades back in over the same 4800 frames.
    EXPECT_NEAR(songDb(pcm, back + 2400 - 1200 + latency), kFull - 3.01, 0.3);
    EXPECT_NEAR(songDb(pcm, back + 4800 + latency, 4800), kFull, 0.1);
}

TEST(EngineClip, ASecondClipReplacesTheFirstAtOnceAndStopGivesTheSongBack) {
    Stage s;
    const double pos = songThenClip(s, 10.0, 5, 0.5);
    s.run(60);
    const std::uint64_t now = s.now();
    ASSERT_EQ(s->playClip(makeSong("clip", 5, toneSignal(3000, 0.25)), 78, 0.2), PlayError::Ok);
    s.run(2);
    auto ended = eventsOf(s, EngineEvent::Kind::ClipEnded);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].voice, 77u);
    EXPECT_DOUBLE_EQ(s->status().position, pos);  // still held where the first clip took it
    s.run(20);
    s->stopClip();
    s.run(3);
    ended = eventsOf(s, EngineEvent::Kind::ClipEnded);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].voice, 78u);
    EXPECT_EQ(s->leadVoice().voiceId, 5u);
    EXPECT_DOUBLE_EQ(s->leadVoice().startSec, pos);
    EXPECT_EQ(s->clipState().clipId, 0u);
    s.run(20);
    const std::uint32_t latency = s->chain().latency;
    const auto pcm = s.capture();
    // The second clip does not wait for a song fade: it sounds two periods after the call,
    // while the first fades out over 256 frames.
    EXPECT_NEAR(toneDbfs(pcm, 2, 0, 48000, 3000, {now + kMargin + latency, 960}), kFull, 0.1);
    EXPECT_LT(clipDb(pcm, now + 256 + latency + 40, 600), -70);
}

// A clip over a crossfade that has not begun: the song that sounds fades out, nothing sounds
// under the clip, and after it only the crossfade's new song comes back, from its start
// offset under its voice, as the replies had reported it all along.
TEST(EngineClip, OverAPendingCrossfadeNothingOverlaps) {
    constexpr double kNextHz = 1000;
    Stage s;
    s.open({makeSong("A", 60, toneSignal(kSongHz, 0.25)), makeSong("B", 60, toneSignal(kNextHz, 0.25))});
    ASSERT_EQ(s->play("A", 0, 5, 0), PlayError::Ok);
    s.runSeconds(0.5);
    const CrossfadeArgs toB{.isrc = "B", .voice = 6, .seconds = 1, .startIn = 5, .offset = 10};
    ASSERT_EQ(s->crossfade(toB), PlayError::Ok);
    const std::uint64_t pending = s->leadVoice().startFrame;
    s.runSeconds(1);
    const std::uint64_t takeOver = s.now();
    ASSERT_EQ(s->playClip(clipOf(2), 77, 0.1), PlayError::Ok);  // the song fades over 4800 frames
    const std::uint64_t clipStart = takeOver + 4800 + kMargin, clipEnd = clipStart + 96000;
    EXPECT_EQ(s->status().isrc, "B");
    EXPECT_EQ(s->status().voice, 6u);
    EXPECT_DOUBLE_EQ(s->status().position, 10.0);
    s.run((clipEnd - s.now()) / 480 + 2);
    EXPECT_EQ(eventsOf(s, EngineEvent::Kind::ClipEnded).size(), 1u);
    EXPECT_EQ(s->leadVoice().voiceId, 6u);
    EXPECT_DOUBLE_EQ(s->leadVoice().startSec, 10.0);
    const std::uint64_t back = s->leadVoice().startFrame;
    const std::uint64_t end = pending + 52800;
    s.run((end - s.now()) / 480 + 1);
    const std::uint32_t latency = s->chain().latency;
    const auto pcm = s.capture();
    const auto level = [&](double hz, std::uint64_t from, std::uint64_t to) {
        return toneDbfs(pcm, 2, 0, 48000, hz, {from + latency, to - from});
    };

    EXPECT_NEAR(level(kSongHz, takeOver - 2400, takeOver), kFull, 0.1);
    EXPECT_LT(level(kSongHz, takeOver + 4800 + 32, end - latency), -70);    // A: gone for good
    EXPECT_LT(level(kNextHz, takeOver, back), -70);                         // B: not under the clip
    EXPECT_NEAR(level(kClipHz, clipStart, clipStart + 2400), kFull, 0.1);
    // After the clip, B alone at full level, once, across the frame where it was to begin.
    for (std::uint64_t w = back + 4800 + 480; w + 2400 < end - latency; w += 24000) {
        SCOPED_TRACE(w - back);
        EXPECT_NEAR(level(kNextHz, w, w + 2400), kFull, 0.1);
        EXPECT_NEAR(test::rmsDbfs(pcm, 2, {w + latency, 2400}), kFull - 3.01, 0.1);
    }
}

// "clipStop" while the song is still fading out for the clip acts at once: the clip, not yet
// begun, never sounds, the song turns back up from the level it had reached, without a step,
// along the rest of the fade-in curve, and clipEnded comes at the next poll.
TEST(EngineClip, AStopDuringTheSongsFadeActsAtOnce) {
    for (const double fadeSec : {3.0, 5.0}) {
        SCOPED_TRACE(fadeSec);
        Stage s;
        songThenClip(s, 10.0, 2, fadeSec);
        const std::uint64_t takeOver = s.now();
        s.runSeconds(0.5);
        const std::uint64_t stopAt = s.now();
        s->stopClip();
        s.run(1);
        const auto ended = eventsOf(s, EngineEvent::Kind::ClipEnded);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].voice, 77u);
        EXPECT_TRUE(s->status().playing);
        EXPECT_EQ(s->leadVoice().voiceId, 5u);
        s.runSeconds(1.0);
        const std::uint32_t latency = s->chain().latency;
        const auto pcm = s.capture();

        const double reached = kFull + 20 * std::log10(std::cos(std::numbers::pi / 2 * 0.5 / fadeSec));
        EXPECT_NEAR(songDb(pcm, stopAt + latency - 480, 480), reached, 0.1);
        for (std::uint64_t w = stopAt; w < stopAt + 24000; w += 480) ASSERT_GT(songDb(pcm, w + latency, 480), reached - 0.1) << w;
        EXPECT_NEAR(songDb(pcm, stopAt + 24000 + latency + 2400, 4800), kFull, 0.1);
        EXPECT_LT(clipDb(pcm, takeOver, pcm.size() / 2 - takeOver), -70);
        EXPECT_LE(test::largestStep(pcm, 2, {stopAt - 480, 48000}), 1100);
    }
}

TEST(EngineClip, ASongThatEndedJustBeforeAClipStillReportsEnded) {
    Stage s;
    s.open({makeSong("A", 0.05, toneSignal(kSongHz, 0.25))});
    ASSERT_EQ(s->play("A", 0, 5, 0), PlayError::Ok);
    s.run(12);  // A has played out; nothing has collected it
    ASSERT_EQ(s->playClip(clipOf(0.05), 77, 0.1), PlayError::Ok);
    EXPECT_FALSE(s->clipState().heldLead);  // over silence: there is no song to take
    s->cancelClip();
    s.run(8);
    const auto events = s->poll(EngineClock::now());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, EngineEvent::Kind::Ended);
    EXPECT_EQ(events[0].voice, 5u);
    EXPECT_EQ(events[1].kind, EngineEvent::Kind::ClipEnded);
    EXPECT_FALSE(s->status().playing);
    EXPECT_LT(s->leadVoice().slot, 0);  // nothing came back
}

TEST(EngineClip, PauseDuringAClipHoldsTheSongAndResumeUnderAClipLeavesIt) {
    Stage s;
    const double pos = songThenClip(s, 10.0, 5, 0.1);
    s.run(5);
    EXPECT_DOUBLE_EQ(s->pause(), pos);
    s.run(5);
    EXPECT_EQ(eventsOf(s, EngineEvent::Kind::ClipEnded).size(), 1u);
    s.run(5);
    EXPECT_FALSE(s->status().playing);
    EXPECT_DOUBLE_EQ(s->status().position, pos);
    EXPECT_LT(s->leadVoice().slot, 0);
    // A clip over silence, then resume: the song starts under it, the clip plays on.
    ASSERT_EQ(s->playClip(clipOf(5), 78, 0.1), PlayError::Ok);
    EXPECT_FALSE(s->clipState().heldLead);
    ASSERT_EQ(s->resume(6), PlayError::Ok);
    EXPECT_EQ(s->clipState().clipId, 78u);
    EXPECT_DOUBLE_EQ(s->leadVoice().startSec, pos);
    s.run(10);
    const std::uint64_t from = s.now();
    s.run(10);
    const auto pcm = s.capture();
    EXPECT_NEAR(songDb(pcm, from), kFull, 0.1);
    EXPECT_NEAR(clipDb(pcm, from), kFull, 0.1);
}

// A swap while the song fades back in after a clip continues the fade: the capture is the
// one without the swap.
TEST(EngineClip, ASwapDuringTheGiveBackFadeContinuesIt) {
    std::vector<std::int16_t> takes[2];
    for (const bool swapped : {false, true}) {
        Stage s;
        s->setCacheMax(4);
        s->addTrack(makeSong("A2", 60, toneSignal(kSongHz, 0.25)));
        songThenClip(s, 10.0, 0.1, 0.5);  // the song comes back fading in over 24000 frames
        s.runSeconds(0.7);
        EXPECT_EQ(eventsOf(s, EngineEvent::Kind::ClipEnded).size(), 1u);
        ASSERT_GE(s->leadVoice().slot, 0);
        s.runSeconds(0.1);
        if (swapped) {
            ASSERT_EQ(s->swap("A2", 6, 0.05), PlayError::Ok);
            EXPECT_EQ(s->status().isrc, "A2");
        }
        s.runSeconds(1.0);
        // Only the stepped frames: closing the card lets it run free for a moment first.
        const std::uint64_t stepped = s.now();
        takes[swapped] = s.capture();
        ASSERT_GE(takes[swapped].size(), 2 * stepped);
        takes[swapped].resize(2 * stepped);
    }
    ASSERT_EQ(takes[0].size(), takes[1].size());
    std::uint64_t differing = 0;
    for (std::size_t i = 0; i < takes[0].size(); ++i) differing += takes[0][i] != takes[1][i];
    EXPECT_EQ(differing, 0u);
}

TEST(EngineClip, FadeLengthsAndRefusals) {
    struct Case { double fadeSec; std::uint64_t frames; };
    const Case cases[] = {{0, 256}, {-1, 256}, {NAN, 38400}, {0.8, 38400}, {10, 240000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fadeSec);
        Stage s;
        s.open();
        ASSERT_EQ(s->playClip(clipOf(1), 1, c.fadeSec), PlayError::Ok);
        EXPECT_EQ(s->clipState().resumeFadeFrames, c.frames);
    }

    Stage s;
    s->setCacheMax(8);
    s.open();
    EXPECT_EQ(s->playClip(nullptr, 1, 0), PlayError::NotLoaded);
    EXPECT_EQ(s->playClip(std::make_shared<Track>(), 1, 0), PlayError::NotLoaded);
    EXPECT_EQ(s->playClip(makeSong("compressed", 1, toneSignal(kClipHz, 0.25), true), 1, 0), PlayError::NotLoaded);
    EXPECT_EQ(s->clipState().clipId, 0u);

    // No slot: the clip is refused before anything is taken out, so the song plays on.
    for (int i = 0; i < 4; ++i) {
        s->addTrack(makeSong("S" + std::to_string(i), 60, toneSignal(kSongHz, 0.25)));
        const CrossfadeArgs a{.isrc = "S" + std::to_string(i), .voice = 10 + static_cast<std::uint64_t>(i),
                              .seconds = 30};
        ASSERT_EQ(s->crossfade(a), PlayError::Ok);
    }
    const int lead = s->leadVoice().slot;
    EXPECT_EQ(s->playClip(clipOf(1), 2, 0.1), PlayError::Retry);
    EXPECT_EQ(s->leadVoice().slot, lead);
    EXPECT_EQ(s->status().voice, 13u);
    EXPECT_FALSE(s->clipState().heldLead);
    EXPECT_FALSE(s->clipState().finished);
}

// A tone of known level through each setting, measured after its glide.
TEST(EngineSettings, ChangeTheLevelAsTheirCurvesSay) {
    struct Case {
        const char* name;
        std::function<void(Engine&)> apply;
        double gainDb;
    };
    const auto roomWith = [](auto change) {
        RoomSettings r;
        change(r);
        return r;
    };
    const Case cases[] = {
        {"volume 0.5", [](Engine& e) { e.setVolume(0.5); }, -6.0206},
        {"room attenuation",
         [&](Engine& e) { e.setRoom(roomWith([](RoomSettings& r) { r.attenuationDb = -6; })); }, -6},
        {"context", [&](Engine& e) { e.setRoom(roomWith([](RoomSettings& r) { r.context = "restaurant"; })); },
         dsp::contextAttenuationDb("restaurant")},
        {"room mid knob", [&](Engine& e) { e.setRoom(roomWith([](RoomSettings& r) { r.mi = 0.75; })); },
         dsp::eqBandGainDb(0.75, 12)},
        {"user band at 1 kHz", [](Engine& e) { e.setUserEq({0, 0, 0, 0, 0, 6}, 0); }, 6},
        {"user preamp", [](Engine& e) { e.setUserEq({}, -3); }, -3},
    };
    Stage s;
    s.open({makeSong("A", 60, toneSignal(1000, 0.1))});
    ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok);
    s.runSeconds(0.3);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;  // (neutral, set)
    for (const Case& c : cases) {
        const std::uint64_t neutral = s.now() - 4800;
        c.apply(s.engine());
        s.runSeconds(0.3);
        windows.emplace_back(neutral, s.now() - 4800);
        s->setVolume(1);
        s->setRoom(RoomSettings{});
        s->setUserEq({}, 0);
        s.runSeconds(0.3);
    }
    s->setVolume(0);
    s.runSeconds(0.3);
    const std::uint64_t muted = s.now() - 4800;
    s.run(1);
    const auto pcm = s.capture();
    for (std::size_t i = 0; i < windows.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const double before = toneDbfs(pcm, 2, 0, 48000, 1000, {windows[i].first, 4800});
        const double after = toneDbfs(pcm, 2, 0, 48000, 1000, {windows[i].second, 4800});
        EXPECT_NEAR(before, 20 * std::log10(0.1), 0.05);
        EXPECT_NEAR(after - before, cases[i].gainDb, 0.1);
    }
    EXPECT_EQ(test::leadingZeroFrames(pcm, 2, {muted, 4800}), 4800u);  // digital silence
}

TEST(EngineSettings, ALoudnessTargetAppliesToVoicesStartedLater) {
    Stage s;
    s.open({makeSong("A", 60, toneSignal(1000, 0.05), false, -26)});
    ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok);  // -26 LUFS toward -16: +10 dB
    s.runSeconds(0.2);
    const std::uint64_t first = s.now() - 4800;
    RoomSettings room;
    room.targetLufs = -20;
    s->setRoom(room);
    s.runSeconds(0.2);
    const std::uint64_t kept = s.now() - 4800;
    ASSERT_EQ(s->play("A", 0, 2, 0), PlayError::Ok);  // now toward -20: +6 dB
    s.runSeconds(0.2);
    const std::uint64_t next = s.now() - 4800;
    const auto pcm = s.capture();
    const double tone = 20 * std::log10(0.05);
    EXPECT_NEAR(toneDbfs(pcm, 2, 0, 48000, 1000, {first, 4800}), tone + 10, 0.05);
    EXPECT_NEAR(toneDbfs(pcm, 2, 0, 48000, 1000, {kept, 4800}), tone + 10, 0.05);
    EXPECT_NEAR(toneDbfs(pcm, 2, 0, 48000, 1000, {next, 4800}), tone + 6, 0.05);
}

TEST(EngineSettings, BalanceAndStoredValues) {
    Stage s;
    s.open({makeSong("A", 60, toneSignal(1000, 0.1))});
    ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok);
    RoomSettings left;
    left.pan = 0;
    left.targetLufs = -20;
    s->setRoom(left);
    EXPECT_EQ(s->room().pan, 0);
    EXPECT_EQ(s->room().targetLufs, -20);
    s.runSeconds(0.3);
    const std::uint64_t from = s.now() - 4800;
    const auto pcm = s.capture();
    EXPECT_LT(toneDbfs(pcm, 2, 1, 48000, 1000, {from, 4800}), -60);  // the right side is gone
    EXPECT_GT(toneDbfs(pcm, 2, 0, 48000, 1000, {from, 4800}), 20 * std::log10(0.1) - 0.1);

    Stage t;
    struct Case { double set, stored; };
    for (const Case c : {Case{2, 1}, Case{-1, 0}, Case{NAN, 0}, Case{0.25, 0.25}}) {
        t->setVolume(c.set);
        EXPECT_EQ(t->volume(), c.stored);
    }
}

}  // namespace
}  // namespace zarn::host
