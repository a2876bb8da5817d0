// ctest-labels: threaded
// What sounds when a command meets voices already fading or still waiting: a start, a clip
// or a pause acts on every voice that sounds or waits, a swap carries the level on, and
// status follows what sounds. Judged by what the simulated card plays, one tone per song,
// the card rendering only the periods the test lets through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "support/engine_rig.h"
#include "support/engine_stage.h"

namespace zarn::host {
namespace {

using test::captureOf;
using test::Heard;
using test::makeSong;
using test::Stage;
using test::toneDbfs;
using test::toneSignal;

constexpr std::uint64_t kMargin = 960;  // two 480-frame periods
constexpr std::uint64_t kSecond = 48000;
const double kFull = 20 * std::log10(0.25);  // every tone's level, dBFS
constexpr double kSilent = -70;

// Songs A, A2, A3, B, B2 and C, each a tone of its own at 0.25 of full scale, 30 s long.
constexpr double kA = 500, kA2 = 700, kA3 = 1200, kB = 1000, kB2 = 1300, kC = 1500, kClip = 2000;

void openSongs(Stage& s) {
    s->setCacheMax(8);
    s.open({makeSong("A", 30, toneSignal(kA, 0.25)), makeSong("A2", 30, toneSignal(kA2, 0.25)),
            makeSong("A3", 30, toneSignal(kA3, 0.25)), makeSong("B", 30, toneSignal(kB, 0.25)),
            makeSong("B2", 30, toneSignal(kB2, 0.25)), makeSong("C", 30, toneSignal(kC, 0.25))});
}

std::shared_ptr<const Track> clipOf(double seconds) { return makeSong("clip", seconds, toneSignal(kClip, 0.25)); }

std::vector<EngineEvent> eventsOf(Stage& s, EngineEvent::Kind kind) {
    std::vector<EngineEvent> out;
    for (EngineEvent& e : s->poll(EngineClock::now()))
        if (e.kind == kind) out.push_back(std::move(e));
    return out;
}

// A start over voices already fading or waiting: once the command's own fade is over, only
// the song it starts sounds, and it sounds at full level; nothing of the others goes on
// along a fade of its own, waits for a switch, or comes in later.
TEST(EngineGiveWay, AStartSilencesEveryVoiceThatSoundsOrWaits) {
    struct Case {
        const char* name;
        std::function<void(Stage&)> setUp;    // leaves voices sounding, fading or waiting
        std::function<void(Stage&)> command;  // the start, at the frame setUp left
        std::uint64_t settle;                 // frames after the command until only `stays` sounds
        std::vector<double> gone;             // tones that sound no more from then on
        double stays;
    };
    const auto playA = [](Stage& s) { ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok); };
    // A to B over 8 s, 3 s under way.
    const auto crossfadeUnderWay = [playA](Stage& s) {
        playA(s);
        s.runSeconds(0.5);
        ASSERT_EQ(s->crossfade(CrossfadeArgs{.isrc = "B", .voice = 2, .seconds = 8}), PlayError::Ok);
        s.runSeconds(3);
    };
    const auto playC = [](Stage& s) { ASSERT_EQ(s->play("C", 0, 3, 0), PlayError::Ok); };
    const Case cases[] = {
        {"crossfade over a crossfade under way", crossfadeUnderWay,
         [](Stage& s) { ASSERT_EQ(s->crossfade(CrossfadeArgs{.isrc = "C", .voice = 3, .seconds = 1}), PlayError::Ok); },
         kMargin + kSecond + 256, {kA, kB}, kC},
        {"play over a crossfade under way", crossfadeUnderWay, playC, kMargin + 512, {kA, kB}, kC},
        {"seek over a crossfade under way", crossfadeUnderWay,
         [](Stage& s) { ASSERT_EQ(s->seek(10, 3), PlayError::Ok); }, kMargin + 512, {kA}, kB},
        {"play while a clip fades the song down over 5 s",
         [playA](Stage& s) {
             playA(s);
             s.runSeconds(0.5);
             ASSERT_EQ(s->playClip(clipOf(2), 9, 5), PlayError::Ok);
             s.runSeconds(1);
         },
         playC, kMargin + 512, {kA, kClip}, kC},
        {"play over two pending swaps",
         [playA](Stage& s) {
             playA(s);
             s.runSeconds(0.5);
             ASSERT_EQ(s->swap("A2", 2, 3), PlayError::Ok);
             ASSERT_EQ(s->swap("A3", 3, 5), PlayError::Ok);
             s.runSeconds(0.5);
         },
         playC, kMargin + 512, {kA, kA2, kA3}, kC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stage s;
        openSongs(s);
        c.setUp(s);
        const std::uint64_t at = s.now();
        c.command(s);
        const std::uint64_t from = at + c.settle;
        const std::uint64_t to = from + 6 * kSecond;  // past every switch and fade set before
        s.run((to + 4800 - s.now()) / 480);
        const Heard h = captureOf(s);
        EXPECT_LT(h.loudest(c.gone, from, to), kSilent);
        for (std::uint64_t w = from; w + 2400 <= to; w += 24000) EXPECT_NEAR(h.level(c.stays, w), kFull, 0.1) << w - at;
    }
}

// "stop" (or "pause") and then at once a "play" with a long "fadeOut": the stopped song is out
// after its own 256 frames, not brought back along the new command's fade.
TEST(EngineGiveWay, AStartAtTheSameFrameLeavesAStopsFadeAlone) {
    for (const bool pause : {false, true}) {
        SCOPED_TRACE(pause ? "pause" : "stop");
        Stage s;
        openSongs(s);
        ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok);
        s.runSeconds(0.5);
        const std::uint64_t at = s.now();
        if (pause) {
            PlayError result = PlayError::Busy;
            (void)s->pause(&result);
            ASSERT_EQ(result, PlayError::Ok);
        } else {
            ASSERT_EQ(s->stop(), PlayError::Ok);
        }
        ASSERT_EQ(s->play("C", 0, 2, 3), PlayError::Ok);
        s.runSeconds(2);
        const Heard h = captureOf(s);
        EXPECT_LT(h.loudest({kA}, at + 480, at + kMargin + 3 * kSecond / 2), kSilent);
        EXPECT_NEAR(h.level(kC, at + kMargin + kSecond), kFull, 0.1);
    }
}

// A crossfade to B that waits, a swap of B to B2 before B has begun, and a crossfade to C
// waiting longer still: B plays until its switch and stops there, B2 plays on until C comes.
TEST(EngineGiveWay, ASwapOfAPendingCrossfadeKeepsItsSwitchWhenALaterOneComes) {
    Stage s;
    openSongs(s);
    ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok);
    s.runSeconds(0.5);
    const std::uint64_t t0 = s.now();
    ASSERT_EQ(s->crossfade(CrossfadeArgs{.isrc = "B", .voice = 2, .seconds = 1, .startIn = 3}), PlayError::Ok);
    ASSERT_EQ(s->swap("B2", 3, 4), PlayError::Ok);
    const std::uint64_t toB = t0 + kMargin + 3 * kSecond, toB2 = t0 + kMargin + 4 * kSecond;
    EXPECT_EQ(s->leadVoice().startFrame, toB2);
    ASSERT_EQ(s->crossfade(CrossfadeArgs{.isrc = "C", .voice = 4, .seconds = 1, .startIn = 8}), PlayError::Ok);
    const std::uint64_t toC = t0 + kMargin + 8 * kSecond;
    s.run((toC + 3 * kSecond - s.now()) / 480);
    const Heard h = captureOf(s);

    EXPECT_NEAR(h.level(kB, toB + kSecond / 2 - 1200), kFull - 3.01, 0.3);  // B half-way in
    // Between the switch and C: B2 alone.
    EXPECT_LT(h.loudest({kA, kB, kC}, toB2 + 480, toC - 480), kSilent);
    for (std::uint64_t w = toB2 + 480; w + 2400 < toC; w += 24000) EXPECT_NEAR(h.level(kB2, w), kFull, 0.1) << w;
    // Then C alone.
    EXPECT_LT(h.loudest({kA, kB, kB2}, toC + kSecond + 256, toC + 3 * kSecond), kSilent);
    EXPECT_NEAR(h.level(kC, toC + kSecond + 480), kFull, 0.1);
}

// A clip over a crossfade under way and a second one waiting: everything fades out under the
// clip, and afterwards exactly one song comes back, the waiting crossfade's, from its offset.
TEST(EngineGiveWay, AClipOverAChainOfCrossfadesGivesBackOneSong) {
    Stage s;
    openSongs(s);
    ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok);
    s.runSeconds(0.5);
    ASSERT_EQ(s->crossfade(CrossfadeArgs{.isrc = "B", .voice = 2, .seconds = 10}), PlayError::Ok);
    s.runSeconds(2);
    ASSERT_EQ(s->crossfade(CrossfadeArgs{.isrc = "C", .voice = 3, .seconds = 1, .startIn = 5}), PlayError::Ok);
    s.runSeconds(0.5);
    const std::uint64_t at = s.now();
    ASSERT_EQ(s->playClip(clipOf(2), 7, 0.5), PlayError::Ok);
    EXPECT_EQ(s->status().isrc, "C");
    EXPECT_EQ(s->status().voice, 3u);
    const std::uint64_t clipStart = at + kSecond / 2 + kMargin, clipEnd = clipStart + 2 * kSecond;
    s.run((clipEnd - s.now()) / 480 + 2);
    EXPECT_EQ(eventsOf(s, EngineEvent::Kind::ClipEnded).size(), 1u);  // and the song comes back
    const std::uint64_t back = s->leadVoice().startFrame;
    EXPECT_EQ(s->leadVoice().voiceId, 3u);
    s.run(4 * kSecond / 480);
    const Heard h = captureOf(s);

    EXPECT_LT(h.loudest({kA, kB, kC}, clipStart, clipEnd), kSilent);
    EXPECT_NEAR(h.level(kClip, clipStart + kSecond), kFull, 0.1);
    EXPECT_LT(h.loudest({kA, kB}, back + kSecond / 2 + 480, back + 4 * kSecond - 4800), kSilent);  // past C's fade-in
    for (std::uint64_t w = back + kSecond / 2 + 480; w + 2400 < back + 4 * kSecond - 4800; w += 24000)
        EXPECT_NEAR(h.level(kC, w), kFull, 0.1) << w - back;
}

// A song whose tone tells its position: 300 Hz in its first second, 100 Hz more each second.
test::SongSignal steppedSignal() {
    return [](std::uint64_t f, std::uint32_t) {
        const double hz = 300.0 + 100.0 * static_cast<double>(f / kSecond);
        return static_cast<std::int16_t>(
            std::lround(32767.0 * 0.25 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(f) / 48000)));
    };
}

// A clip or a pause over a pending swap takes the song over where it sounds, and the song
// comes back there; status follows what sounds all along, under the new version's name.
TEST(EngineGiveWay, AClipOrPauseOverAPendingSwapKeepsThePositionThatSounds) {
    for (const bool pause : {false, true}) {
        SCOPED_TRACE(pause ? "pause" : "clip");
        Stage s;
        s->setCacheMax(4);
        s.open({makeSong("A", 20, steppedSignal()), makeSong("A2", 20, steppedSignal())});
        ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok);
        const std::uint64_t start = s->leadVoice().startFrame;
        s.run((start + 2 * kSecond - s.now()) / 480);
        ASSERT_EQ(s->swap("A2", 2, 3), PlayError::Ok);  // switches at 5 s into the song
        s.runSeconds(0.5);
        const double sounding = static_cast<double>(s.now() - start) / kSecond;
        EngineStatus st = s->status();
        EXPECT_EQ(st.isrc, "A2");
        EXPECT_EQ(st.voice, 2u);
        EXPECT_NEAR(st.position, sounding, 0.001);
        if (pause) {
            PlayError result = PlayError::Busy;
            EXPECT_NEAR(s->pause(&result), sounding, 0.001);
            ASSERT_EQ(result, PlayError::Ok);
            s.run(10);
            EXPECT_NEAR(s->status().position, sounding, 0.001);
            ASSERT_EQ(s->resume(4), PlayError::Ok);
        } else {
            ASSERT_EQ(s->playClip(clipOf(0.5), 8, 0.1), PlayError::Ok);
            s.run(10);
            EXPECT_NEAR(s->status().position, sounding, 0.001);
            s.runSeconds(0.6);
            EXPECT_EQ(eventsOf(s, EngineEvent::Kind::ClipEnded).size(), 1u);
        }
        const std::uint64_t back = s->leadVoice().startFrame;
        EXPECT_NEAR(s->leadVoice().startSec, sounding, 0.001);
        s.runSeconds(0.5);
        const Heard h = captureOf(s);
        // 2.5 s into the song: its 500 Hz second, not the 800 Hz of 5.5 s.
        EXPECT_NEAR(h.level(500, back + 4800 + 480), kFull, 0.1);
        EXPECT_LT(h.level(800, back + 4800 + 480), kSilent);
    }
}

// A swap right after clipStop, while the song fades back in from where the clip's take-over
// had brought it: the new version goes on along that very fade, sample for sample as the
// song would have without the swap.
TEST(EngineGiveWay, ASwapAfterClipStopCarriesTheRevivalOn) {
    std::vector<std::int16_t> takes[2];
    std::uint64_t switchAt = 0;
    for (const bool swapped : {false, true}) {
        Stage s;
        s->setCacheMax(4);
        s.open({makeSong("A", 30, toneSignal(kA, 0.25)), makeSong("A2", 30, toneSignal(kA, 0.25))});
        ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok);
        s.runSeconds(0.5);
        ASSERT_EQ(s->playClip(clipOf(2), 9, 1), PlayError::Ok);
        s.runSeconds(0.4);
        ASSERT_EQ(s->stopClip(), PlayError::Ok);
        if (swapped) {
            ASSERT_EQ(s->swap("A2", 2, 0), PlayError::Ok);
            switchAt = s->leadVoice().startFrame;
        }
        s.runSeconds(1.5);
        const std::uint64_t stepped = s.now();
        takes[swapped] = s.capture();
        ASSERT_GE(takes[swapped].size(), 2 * stepped);
        takes[swapped].resize(2 * stepped);
    }
    // The level in 10 ms windows either side of the switch, with and without the swap.
    const std::uint64_t at = switchAt + 32;  // the chain's latency is far below a window
    double step = 0;
    for (const std::uint64_t w : {at - 480, at}) {
        const double a = test::peakDbfs(takes[0], 2, {w, 480});
        const double b = test::peakDbfs(takes[1], 2, {w, 480});
        step = std::max(step, std::abs(a - b));
    }
    EXPECT_LT(step, 0.01);
    std::uint64_t differing = 0;
    for (std::size_t i = 0; i < std::min(takes[0].size(), takes[1].size()); ++i) differing += takes[0][i] != takes[1][i];
    EXPECT_EQ(differing, 0u);
}

// A switch too far off to name ("lead" 1e308) cannot come within the song, from any offset:
// refused, and the song plays on to its end under its own name and voice and reports it.
TEST(EngineGiveWay, ASwapWhoseSwitchLiesBeyondReachIsRefused) {
    for (const double offset : {0.0, 3.0, 10.0}) {
        SCOPED_TRACE(offset);
        Stage s;
        s->setCacheMax(4);
        s.open({makeSong("A", 11, toneSignal(kA, 0.25)), makeSong("A2", 11, toneSignal(kA2, 0.25))});
        ASSERT_EQ(s->play("A", offset, 1, 0), PlayError::Ok);
        s.runSeconds(0.2);
        EXPECT_EQ(s->swap("A2", 2, 1e308), PlayError::NotSwappable);
        EngineStatus st = s->status();
        EXPECT_EQ(st.isrc, "A");
        EXPECT_EQ(st.voice, 1u);
        const std::uint64_t end = s->leadVoice().startFrame + static_cast<std::uint64_t>((11 - offset) * kSecond);
        s.run((end - kSecond / 2 - s.now()) / 480);
        st = s->status();
        EXPECT_NEAR(st.position, 10.5, 0.011);
        s.runSeconds(1);
        const std::vector<EngineEvent> ended = eventsOf(s, EngineEvent::Kind::Ended);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].voice, 1u);
        EXPECT_EQ(ended[0].isrc, "A");
        EXPECT_FALSE(s->status().playing);
        const Heard h = captureOf(s);
        EXPECT_NEAR(h.level(kA, end - kSecond / 2), kFull, 0.1);
        EXPECT_LT(h.level(kA2, end - kSecond / 2), kSilent);
    }
}

// A compressed song's reader whose first read lets the card render `periods` first, as a
// decoder's start on a busy machine lets the output play on while the voice is prepared.
class SlowStart final : public FrameSource {
public:
    SlowStart(Stage& stage, std::uint64_t periods, std::unique_ptr<FrameSource> inner)
        : stage_(stage), periods_(periods), inner_(std::move(inner)) {}
    std::size_t read(std::int16_t* out, std::size_t frames) override {
        if (!started_) stage_.run(periods_);
        started_ = true;
        return inner_->read(out, frames);
    }
    [[nodiscard]] bool failed() const override { return inner_->failed(); }

private:
    Stage& stage_;
    std::uint64_t periods_;
    std::unique_ptr<FrameSource> inner_;
    bool started_ = false;
};

// Every voice in use, a crossfade waiting, and a "play" (fadeOut 1.5 s) whose song takes
// 0.4 s to start decoding, so the crossfade's song begins while the play is prepared. The
// play's rule acts once it is ready: the crossfade's song has begun by then, so it sounds on
// while the play waits for a voice and then fades out over the play's 1.5 s.
TEST(EngineGiveWay, APlayWhosePreparationOutlastsAWaitingStartFadesItOnceBegun) {
    constexpr double kD = 800, kE = 1700;
    Stage s;
    openSongs(s);
    const std::shared_ptr<const Track> slow = [&] {
        auto t = std::const_pointer_cast<Track>(makeSong("E", 5, toneSignal(kE, 0.25), true));
        const auto inner = t->source;
        t->source = [&s, inner](std::uint64_t start, bool exact) {
            return std::make_unique<SlowStart>(s, 40, inner(start, exact));
        };
        return t;
    }();
    (void)s->addTrack(slow);
    (void)s->addTrack(makeSong("D", 30, toneSignal(kD, 0.25)));
    ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok);
    s.runSeconds(0.5);
    ASSERT_EQ(s->play("B", 0, 2, 5), PlayError::Ok);
    s.runSeconds(0.5);
    ASSERT_EQ(s->crossfade(CrossfadeArgs{.isrc = "C", .voice = 3, .seconds = 8}), PlayError::Ok);
    s.runSeconds(0.5);
    ASSERT_EQ(s->crossfade(CrossfadeArgs{.isrc = "D", .voice = 4, .seconds = 2, .startIn = 0.2}), PlayError::Ok);
    const std::uint64_t dStart = s->leadVoice().startFrame;
    PlayError r = s->play("E", 0, 5, 1.5);
    for (int tries = 0; r == PlayError::Retry && tries < 40; ++tries) {
        s.run(1);
        r = s->play("E", 0, 5, 1.5);
    }
    ASSERT_EQ(r, PlayError::Ok) << playErrorCode(r);
    const std::uint64_t eStart = s->leadVoice().startFrame;
    ASSERT_GT(eStart, dStart + kSecond / 2) << dStart;
    s.runSeconds(2.5);
    const Heard h = captureOf(s);
    // D along its fade-in until the play, then down along the play's fade: half-way (-3 dB
    // under where it was) 0.75 s in, gone by 1.5 s.
    const double atPlay = h.level(kD, eStart - kMargin - 2400);
    EXPECT_GT(atPlay, kFull - 20);
    EXPECT_GT(h.loudest({kD}, dStart + 2400, eStart - kMargin - 2400), kFull - 30);
    EXPECT_GT(h.level(kD, eStart - kMargin + 3 * kSecond / 4 - 1200), atPlay - 6);
    EXPECT_LT(h.level(kD, eStart - kMargin + 3 * kSecond / 2 + 480), kSilent);
    EXPECT_NEAR(h.level(kE, eStart + kSecond / 2), kFull, 0.1);
}

}  // namespace
}  // namespace zarn::host
