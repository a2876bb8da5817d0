// ctest-labels: threaded
// "clipStop" gives the song back at once (the voice that sounds for it turns back up, also
// over a pending swap or after swaps), a voice keeps its soonest ending when the start that
// set a later one is cancelled, and a start frees the waiting versions it cancels before it
// looks for a voice. Judged by what the simulated card plays: one tone per song, or a song
// whose every quarter second is its own tone, so the capture shows which positions sound.
// The card renders only the periods the test lets through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <memory>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "support/engine_rig.h"
#include "support/engine_stage.h"

namespace zarn::host {
namespace {

using test::captureOf;
using test::Heard;
using test::makeSong;
using test::Stage;
using test::toneSignal;

constexpr std::uint64_t kMargin = 960;  // two 480-frame periods
constexpr std::uint64_t kSecond = 48000;
constexpr std::uint64_t kQuarter = kSecond / 4;
constexpr std::uint64_t kWindow = 2400;  // 50 ms: every tone below is a whole number of cycles
const double kFull = 20 * std::log10(0.25);  // every song's and clip's level, dBFS
constexpr double kSilent = -70;
constexpr double kClipHz = 260;  // below every quarter's tone, a whole number of cycles in 2400 frames

// Quarter q of a "quarters" song sounds at 300 + 100 q Hz.
double quarterHz(std::uint64_t q) { return 300.0 + 100.0 * static_cast<double>(q); }

test::SongSignal quarterSignal(double amplitude = 0.25) {
    return [amplitude](std::uint64_t f, std::uint32_t) {
        return static_cast<std::int16_t>(std::lround(
            32767.0 * amplitude * std::sin(2 * std::numbers::pi * quarterHz(f / kQuarter) * static_cast<double>(f) / 48000)));
    };
}

// Songs of 30 s, each a tone of its own at the common level.
std::vector<std::shared_ptr<const Track>> tones(std::initializer_list<std::pair<const char*, double>> songs) {
    std::vector<std::shared_ptr<const Track>> out;
    for (const auto& [isrc, hz] : songs) out.push_back(makeSong(isrc, 30, toneSignal(hz, 0.25)));
    return out;
}

std::shared_ptr<const Track> clipOf(double seconds) { return makeSong("clip", seconds, toneSignal(kClipHz, 0.25)); }

// The analysis of a "quarters" song in the capture. A Hann taper, so that a tone that starts
// or stops inside the window (a quarter's edge) leaks nothing measurable into quarters two or
// more away.
double tapered(const Heard& h, double hz, std::uint64_t from) {
    const double coeff = 2 * std::cos(2 * std::numbers::pi * hz / 48000);
    double s1 = 0, s2 = 0, weights = 0;
    for (std::uint64_t i = 0; i < kWindow; ++i) {
        const std::uint64_t f = from + h.latency + i;
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / kWindow);
        const double x = 2 * f + 1 < h.pcm.size() ? h.pcm[2 * f] / 32768.0 : 0.0;
        const double s0 = x * w + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
        weights += w;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 20 * std::log10(2 * std::sqrt(std::max(power, 0.0)) / weights);
}

// The positions of a "quarters" song that sound over the window at `from`: the quarters whose
// tone is above -40 dBFS and louder than both neighbours. One voice gives one, also across a
// quarter's edge (the quarter it leaves or enters is the quieter of the two).
std::vector<std::uint64_t> positions(const Heard& h, std::uint64_t from) {
    std::vector<double> l(122, -INFINITY);
    for (std::uint64_t q = 0; q < 120; ++q) l[q + 1] = tapered(h, quarterHz(q), from);
    std::vector<std::uint64_t> out;
    for (std::uint64_t q = 0; q < 120; ++q)
        if (l[q + 1] > -40 && l[q + 1] >= l[q] && l[q + 1] > l[q + 2]) out.push_back(q);
    return out;
}

// The loudest quarter in the window, or -1 when none is above -50 dBFS.
std::int64_t loudestQuarter(const Heard& h, std::uint64_t from) {
    std::int64_t best = -1;
    double top = -50;
    for (std::uint64_t q = 0; q < 120; ++q) {
        if (const double l = tapered(h, quarterHz(q), from); l > top) {
            top = l;
            best = static_cast<std::int64_t>(q);
        }
    }
    return best;
}

// Runs the stage on to mixer frame `frame` (a whole number of periods past it at most).
void runTo(Stage& s, std::uint64_t frame) {
    if (frame > s.now()) s.run((frame - s.now() + 479) / 480);
}

// Runs the stage for `seconds`, polling the engine every 20 ms as the host does.
void runPolled(Stage& s, double seconds) {
    const std::uint64_t end = s.now() + static_cast<std::uint64_t>(seconds * kSecond);
    while (s.now() < end) {
        s.run(2);
        (void)s->poll(EngineClock::now());
    }
}

// An operation tried again as the host does while it answers Retry, one period rendered
// between tries (a slot given up comes free once the mixer has rendered a block); 40 tries.
template <typename F>
PlayError retried(Stage& s, F&& op) {
    PlayError r = op();
    for (int tries = 0; r == PlayError::Retry && tries < 40; ++tries) {
        s.run(1);
        r = op();
    }
    return r;
}

// Over [from, to), the windows where the song sounds at two positions at once, and the
// widest distance between two positions heard together, in quarters.
struct Doubled {
    std::uint64_t windows = 0;
    std::uint64_t widest = 0;
};
Doubled doubledOver(const Heard& h, std::uint64_t from, std::uint64_t to) {
    Doubled d;
    for (std::uint64_t w = from; w + kWindow <= to; w += kWindow) {
        const std::vector<std::uint64_t> q = positions(h, w);
        const std::uint64_t spread = q.empty() ? 0 : q.back() - q.front();  // 0: one voice
        d.widest = std::max(d.widest, spread);
        if (spread != 0) ++d.windows;
    }
    return d;
}

// Play from 9 s; swap to A2 ("lead" 0.96) and back to A ("lead" 2.43); a clip
// ("fadeSec" 3.2); "clipStop" 2.1 s later: no part of the song is heard twice. The clip comes
// while both switches wait (A comes back and switches at the last one's frame), or between
// them (A2 comes back and switches at once); either way the song is the last version after.
TEST(EngineGiveBack, ClipStopAfterSwapsThereAndBackPlaysTheSongOnce) {
    for (const double clipAfter : {0.0, 1.2}) {
        SCOPED_TRACE(clipAfter);
        Stage s;
        s.open({makeSong("A", 30, quarterSignal()), makeSong("A2", 30, quarterSignal())});
        ASSERT_EQ(s->play("A", 9, 1, 0), PlayError::Ok);
        runPolled(s, 0.5);
        ASSERT_EQ(s->swap("A2", 2, 0.96), PlayError::Ok);
        ASSERT_EQ(s->swap("A", 3, 2.43), PlayError::Ok);
        if (clipAfter > 0) runPolled(s, clipAfter);
        ASSERT_EQ(s->playClip(clipOf(5), 9, 3.2), PlayError::Ok);
        const std::uint64_t takeOver = s.now();
        runPolled(s, 2.1);
        ASSERT_EQ(retried(s, [&] { return s->stopClip(); }), PlayError::Ok);
        const std::uint64_t stopAt = s.now();
        runPolled(s, 4.5);
        EXPECT_EQ(s->status().isrc, "A");
        EXPECT_EQ(s->status().voice, 3u);
        const Heard h = captureOf(s);

        const Doubled d = doubledOver(h, takeOver, stopAt + 4 * kSecond);
        EXPECT_EQ(d.windows, 0u) << "widest " << d.widest << " quarters apart";
        const std::int64_t before = loudestQuarter(h, stopAt - kWindow);
        const std::int64_t after = loudestQuarter(h, stopAt + 2 * kSecond);
        ASSERT_GE(before, 0);
        EXPECT_NEAR(static_cast<double>(after - before), 8, 1);
    }
}

// Song A (a 500 Hz tone) and `next` cached; A plays from `lead` s, then a clip takes it over
// with a fade of `fadeSec` and either "clipStop" comes a second later, while the clip plays at
// full level, or a short clip plays out and no poll has come since.
constexpr double kToneA = 500;
void clipOverA(Stage& s, const std::shared_ptr<const Track>& next, bool playedOut, double lead, double fadeSec) {
    s.open({makeSong("A", 30, toneSignal(kToneA, 0.25)), next});
    ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok);
    s.runSeconds(lead);
    ASSERT_EQ(s->playClip(clipOf(playedOut ? 0.5 : 5), 9, fadeSec), PlayError::Ok);
    s.runSeconds(playedOut ? 1.2 : 1);
    if (!playedOut) {
        ASSERT_EQ(retried(s, [&] { return s->stopClip(); }), PlayError::Ok);
    }
}

// Play A; a clip ("fadeSec" 0.5); a second later "clipStop" and at once a crossfade to
// C with "startIn" 2.5: A comes back at once and plays until the crossfade, which then fades
// it out as C comes in. The same when the clip has played out and no poll has come since.
TEST(EngineGiveBack, AStartRightAfterTheClipFindsTheSongBack) {
    constexpr double kA = kToneA, kC = 1500;
    for (const bool playedOut : {false, true}) {
        SCOPED_TRACE(playedOut ? "the clip played out" : "clipStop");
        Stage s;
        clipOverA(s, makeSong("C", 30, toneSignal(kC, 0.25)), playedOut, 1, 0.5);
        const std::uint64_t at = s.now();
        ASSERT_EQ(retried(s, [&] { return s->crossfade(CrossfadeArgs{.isrc = "C", .voice = 3, .seconds = 1, .startIn = 2.5}); }),
                  PlayError::Ok);
        const std::uint64_t toC = s->leadVoice().startFrame;
        EXPECT_EQ(toC, at + kMargin + 5 * kSecond / 2);
        s.runSeconds(4.5);
        const Heard h = captureOf(s);

        // A is back within its 0.5 s fade and at full level until C's start.
        double lowest = 0;
        for (std::uint64_t w = at + kMargin + kSecond / 2 + 480; w + kWindow <= toC; w += kWindow)
            lowest = std::min(lowest, h.level(kA, w));
        EXPECT_NEAR(lowest, kFull, 0.1);
        EXPECT_NEAR(h.level(kA, toC + kSecond / 2 - kWindow / 2), kFull - 3.01, 0.3);  // half-way out
        EXPECT_LT(h.level(kA, toC + kSecond + 480), kSilent);
        EXPECT_NEAR(h.level(kC, toC + kSecond + 480), kFull, 0.1);
    }
}

// "clipStop" while the clip plays at full level, then at once a swap: taken, and the
// song comes back and switches to the new version. The same right after a clip played out.
TEST(EngineGiveBack, ASwapRightAfterTheClipIsTaken) {
    constexpr double kA = kToneA, kA2 = 700;
    for (const bool playedOut : {false, true}) {
        SCOPED_TRACE(playedOut ? "the clip played out" : "clipStop");
        Stage s;
        clipOverA(s, makeSong("A2", 30, toneSignal(kA2, 0.25)), playedOut, 0.5, 0.1);
        const std::uint64_t at = s.now();
        const PlayError swapped = retried(s, [&] { return s->swap("A2", 2, 0.5); });
        EXPECT_EQ(swapped, PlayError::Ok) << playErrorCode(swapped);
        const std::uint64_t switchAt = at + kMargin + kSecond / 2;
        if (swapped == PlayError::Ok) {
            EXPECT_EQ(s->leadVoice().startFrame, switchAt);
        }
        EXPECT_EQ(s->status().isrc, swapped == PlayError::Ok ? "A2" : "A");
        s.runSeconds(2);
        const Heard h = captureOf(s);

        EXPECT_NEAR(h.level(kA, switchAt - kWindow - 480), kFull, 0.1);  // A back before the switch
        EXPECT_NEAR(h.level(kA2, switchAt + 480), kFull, 0.1);            // A2 after it
        EXPECT_LT(h.level(kA, switchAt + 480), kSilent);
    }
}

// Play A; crossfade to B over 3 s; 0.5 s later a crossfade to C ("seconds" 1.6,
// "startIn" 0.6); before C begins, a crossfade to D over 4.3 s. C never sounds, and A ends as
// B's fade had it end: the fade it was in keeps its course, not D's longer one.
TEST(EngineGiveBack, AVoiceKeepsTheSoonerEndingWhenTheStartThatSetALaterOneIsCancelled) {
    constexpr double kA = 500, kB = 1000, kC = 1500, kD = 1200;
    Stage s;
    s.open(tones({{"A", kA}, {"B", kB}, {"C", kC}, {"D", kD}}));
    ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok);
    s.runSeconds(0.5);
    ASSERT_EQ(s->crossfade(CrossfadeArgs{.isrc = "B", .voice = 2, .seconds = 3}), PlayError::Ok);
    const std::uint64_t toB = s->leadVoice().startFrame;
    s.runSeconds(0.5);
    ASSERT_EQ(s->crossfade(CrossfadeArgs{.isrc = "C", .voice = 3, .seconds = 1.6, .startIn = 0.6}), PlayError::Ok);
    const std::uint64_t toC = s->leadVoice().startFrame;
    s.runSeconds(0.3);
    ASSERT_LT(s.now() + kMargin, toC);
    ASSERT_EQ(s->crossfade(CrossfadeArgs{.isrc = "D", .voice = 4, .seconds = 4.3}), PlayError::Ok);
    const std::uint64_t toD = s->leadVoice().startFrame;
    runTo(s, toD + 5 * kSecond);
    const Heard h = captureOf(s);

    // A along B's fade: half-way down at its middle (equal power: -3 dB), gone at its end.
    EXPECT_NEAR(h.level(kA, toB + 3 * kSecond / 2 - kWindow / 2), kFull - 3.01, 0.3);
    const double atBsEnd = h.level(kA, toB + 3 * kSecond + 256, kWindow);
    EXPECT_LT(atBsEnd, kSilent) << "A at the end of B's fade: " << atBsEnd - kFull << " dB of its level";
    EXPECT_LT(h.level(kA, toB + 3 * kSecond + 256, toD + 5 * kSecond - toB - 3 * kSecond - 256), kSilent);
    EXPECT_LT(h.level(kC, toB, toD + 5 * kSecond - toB), kSilent);  // C never sounds
    EXPECT_NEAR(h.level(kD, toD + 9 * kSecond / 2), kFull, 0.1);
}

// Three swaps wait ("lead" 3, 4 and 5 s); a clip, a "play" or a crossfade frees the
// versions it cancels and is taken on a healthy output (after the host's retries), and what
// it starts sounds; the waiting versions never do.
TEST(EngineGiveBack, StartsOverThreeWaitingVersionsAreTaken) {
    constexpr double kA = 500, kA2 = 700, kA3 = 1200, kA4 = 1300, kC = 1500;
    struct Case {
        const char* name;
        std::function<PlayError(Stage&)> start;
        double heard;             // the tone that sounds afterwards
        std::uint64_t settle;     // frames from the command until it sounds alone
    };
    const Case cases[] = {
        {"play", [](Stage& s) { return s->play("C", 0, 5, 0); }, kC, kMargin + 512},
        {"crossfade", [](Stage& s) { return s->crossfade(CrossfadeArgs{.isrc = "C", .voice = 5, .seconds = 1}); }, kC,
         kMargin + kSecond + 256},
        {"clip", [](Stage& s) { return s->playClip(clipOf(5), 9, 0.2); }, kClipHz, kMargin + kSecond / 5 + 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stage s;
        s.open(tones({{"A", kA}, {"A2", kA2}, {"A3", kA3}, {"A4", kA4}, {"C", kC}}));
        ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok);
        s.runSeconds(0.5);
        ASSERT_EQ(s->swap("A2", 2, 3), PlayError::Ok);
        ASSERT_EQ(s->swap("A3", 3, 4), PlayError::Ok);
        ASSERT_EQ(s->swap("A4", 4, 5), PlayError::Ok);
        s.runSeconds(0.5);
        const std::uint64_t at = s.now();
        const PlayError r = retried(s, [&] { return c.start(s); });
        EXPECT_EQ(r, PlayError::Ok) << playErrorCode(r);
        EXPECT_LE(s.now() - at, 2 * 480u);  // a retry or two, not a wait
        const std::uint64_t from = s.now() + c.settle;
        runTo(s, from + 6 * kSecond);
        const Heard h = captureOf(s);
        for (const double v : {kA, kA2, kA3, kA4}) EXPECT_LT(h.level(v, from, 6 * kSecond - 4800), kSilent) << v;
        for (std::uint64_t w = from; w + kWindow <= from + 4 * kSecond; w += kSecond)
            EXPECT_NEAR(h.level(c.heard, w), kFull, 0.1) << w - at;
    }
}

// A further swap while three versions wait, all four voices in use: one whose switch comes
// after all of theirs takes the place of the last waiting version (which never sounds) and
// takes over at its own switch from the version before; one that switches sooner cancels those
// it comes before, as any swap does. A crossfade later than every switch likewise takes the
// last waiting version's place. None of them is "busy".
TEST(EngineGiveBack, AStartAfterThreeWaitingSwitchesTakesTheLastOnesPlace) {
    constexpr double kA = 500, kA2 = 700, kA3 = 1200, kA4 = 1300, kA5 = 1500;
    struct Case {
        const char* name;
        std::function<PlayError(Stage&, std::uint64_t)> start;  // given the frame the swaps were taken at
        double newAt;  // when A5 comes in: seconds after the frame the swaps count from
    };
    const Case cases[] = {
        {"a swap after all three", [](Stage& s, std::uint64_t t0) { return s->swap("A5", 5, 4, t0); }, 4},
        {"a swap before the last", [](Stage& s, std::uint64_t t0) { return s->swap("A5", 5, 2.5, t0); }, 2.5},
        {"a crossfade after all three",
         [](Stage& s, std::uint64_t t0) {
             return s->crossfade(CrossfadeArgs{.isrc = "A5", .voice = 5, .seconds = 0.1, .startIn = 4, .takenFrame = t0});
         },
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stage s;
        s.open(tones({{"A", kA}, {"A2", kA2}, {"A3", kA3}, {"A4", kA4}, {"A5", kA5}}));
        ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok);
        s.runSeconds(0.5);
        const std::uint64_t t0 = s.now();
        ASSERT_EQ(s->swap("A2", 2, 1, t0), PlayError::Ok);
        ASSERT_EQ(s->swap("A3", 3, 2, t0), PlayError::Ok);
        ASSERT_EQ(s->swap("A4", 4, 3, t0), PlayError::Ok);
        const PlayError r = retried(s, [&] { return c.start(s, t0); });
        EXPECT_EQ(r, PlayError::Ok) << playErrorCode(r);
        EXPECT_EQ(s->status().isrc, "A5");
        const std::uint64_t at = t0 + kMargin;
        runTo(s, at + 5 * kSecond);
        const Heard h = captureOf(s);
        EXPECT_NEAR(h.level(kA2, at + 3 * kSecond / 2 - kWindow / 2), kFull, 0.1);
        EXPECT_NEAR(h.level(kA3, at + 9 * kSecond / 4 - kWindow / 2), kFull, 0.1);
        // A3 plays on until the new command, then only what it started.
        const auto newAt = at + static_cast<std::uint64_t>(c.newAt * kSecond);
        EXPECT_NEAR(h.level(kA3, newAt - kWindow - 480), kFull, 0.1);
        EXPECT_NEAR(h.level(kA5, newAt + kSecond / 5), kFull, 0.1);
        EXPECT_LT(h.level(kA3, newAt + kSecond / 5), kSilent);
        EXPECT_LT(h.level(kA4, at, 5 * kSecond - 480), kSilent);  // the last waiting version never sounds
    }
}

// A swap of a crossfade's song still waiting to begin, with all four voices in use: the switch
// falls on that song's first frame, and finding a voice for it cancels none of the song (the
// voice it switches from is not one it cancels): the new version sounds from there.
TEST(EngineGiveBack, ASwapOfAWaitingCrossfadeFindsAVoice) {
    constexpr double kA = 500, kB = 1000, kC = 1500, kD = 700, kD2 = 1300;
    Stage s;
    s.open(tones({{"A", kA}, {"B", kB}, {"C", kC}, {"D", kD}, {"D2", kD2}}));
    ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok);
    s.runSeconds(0.5);
    ASSERT_EQ(s->crossfade(CrossfadeArgs{.isrc = "B", .voice = 2, .seconds = 10}), PlayError::Ok);
    s.runSeconds(0.5);
    ASSERT_EQ(s->crossfade(CrossfadeArgs{.isrc = "C", .voice = 3, .seconds = 10}), PlayError::Ok);
    s.runSeconds(0.5);
    ASSERT_EQ(s->crossfade(CrossfadeArgs{.isrc = "D", .voice = 4, .seconds = 1, .startIn = 2}), PlayError::Ok);
    const std::uint64_t toD = s->leadVoice().startFrame;
    const PlayError r = retried(s, [&] { return s->swap("D2", 5, 1); });
    ASSERT_EQ(r, PlayError::Ok) << playErrorCode(r);
    EXPECT_EQ(s->leadVoice().startFrame, toD);
    runTo(s, toD + 3 * kSecond);
    const Heard h = captureOf(s);
    EXPECT_NEAR(h.level(kD2, toD + 2 * kSecond), kFull, 0.1);
    EXPECT_LT(h.level(kD, toD - kSecond, 4 * kSecond - 480), kSilent);
}

// A crossfade over a clip that holds the song, all four voices in use: making room cuts the
// songs fading out, not the clip, whose end would give the song back (a clip that is cut ends
// as if it had played out); the crossfade then ends the clip, and the song fades on out along
// the clip's fade until the crossfade's song comes in.
TEST(EngineGiveBack, AStartShortOfAVoiceLeavesTheClipHoldingTheSong) {
    constexpr double kA = 500, kB = 1000, kC = 1500, kD = 700;
    Stage s;
    s.open(tones({{"A", kA}, {"B", kB}, {"C", kC}, {"D", kD}}));
    ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok);
    s.runSeconds(0.5);
    ASSERT_EQ(s->crossfade(CrossfadeArgs{.isrc = "B", .voice = 2, .seconds = 8}), PlayError::Ok);
    s.runSeconds(0.5);
    ASSERT_EQ(s->crossfade(CrossfadeArgs{.isrc = "C", .voice = 3, .seconds = 8}), PlayError::Ok);
    s.runSeconds(0.5);
    const std::uint64_t takeOver = s.now();
    ASSERT_EQ(s->playClip(clipOf(2), 9, 1), PlayError::Ok);  // C fades out over 1 s
    const PlayError r = retried(s, [&] {
        return s->crossfade(CrossfadeArgs{.isrc = "D", .voice = 4, .seconds = 0.5, .startIn = 1.5});
    });
    ASSERT_EQ(r, PlayError::Ok) << playErrorCode(r);
    const std::uint64_t toD = s->leadVoice().startFrame;
    runTo(s, toD + 2 * kSecond);
    const Heard h = captureOf(s);
    EXPECT_LT(h.level(kC, takeOver + kSecond + 256, toD - takeOver - kSecond - 256), kSilent);  // out with the clip's fade
    for (const double hz : {kA, kB, kC, kClipHz}) EXPECT_LT(h.loudest({hz}, toD + kSecond / 2 + 480, toD + 2 * kSecond), kSilent) << hz;
    EXPECT_NEAR(h.level(kD, toD + kSecond), kFull, 0.1);
}

// A clip over a crossfade still waiting (and a swap of its song waiting too), all four voices
// in use: the waiting voices give up their slots, and the clip takes the song over where it
// stands, the crossfade's offset, as status had it; the song comes back there afterwards, as
// the new version.
TEST(EngineGiveBack, AClipShortOfAVoiceTakesAWaitingCrossfadeOverAtItsOffset) {
    constexpr double kB = 1000, kC = 1500, kD = 700, kD2 = 1300;
    Stage s;
    s.open(tones({{"B", kB}, {"C", kC}, {"D", kD}, {"D2", kD2}}));
    ASSERT_EQ(s->play("B", 0, 1, 0), PlayError::Ok);
    s.runSeconds(0.5);
    ASSERT_EQ(s->play("C", 0, 2, 5), PlayError::Ok);  // B fades out over 5 s
    s.runSeconds(0.5);
    ASSERT_EQ(s->crossfade(CrossfadeArgs{.isrc = "D", .voice = 3, .seconds = 1, .startIn = 2, .offset = 10}),
              PlayError::Ok);
    ASSERT_EQ(s->swap("D2", 4, 3), PlayError::Ok);
    EXPECT_DOUBLE_EQ(s->status().position, 10.0);
    const PlayError r = retried(s, [&] { return s->playClip(clipOf(0.5), 9, 0.1); });
    ASSERT_EQ(r, PlayError::Ok) << playErrorCode(r);
    EXPECT_DOUBLE_EQ(s->status().position, 10.0);
    runPolled(s, 1);
    EXPECT_EQ(s->status().isrc, "D2");
    EXPECT_DOUBLE_EQ(s->leadVoice().startSec, 10.0);
    const std::uint64_t back = s->leadVoice().startFrame;
    runTo(s, back + kSecond);
    const Heard h = captureOf(s);
    EXPECT_NEAR(h.level(kD2, back + kSecond / 2), kFull, 0.1);
    EXPECT_LT(h.level(kD, back - kSecond, 2 * kSecond - 480), kSilent);
}

// A song that comes back as a new voice is normalised afresh for the version that plays, as
// any start is: a version a swap brought in at the old version's gain (6 dB under its own,
// being mastered 6 dB quieter) comes back 6 dB louder after a clip, and after pause and
// resume. A voice that clipStop turns back up keeps the level it had.
TEST(EngineGiveBack, AComebackAsANewVoiceIsNormalisedARevivedOneKeepsItsLevel) {
    constexpr double kA = 500;
    const double quiet = kFull - 6.02;
    enum class Way { Clip, PauseResume, ClipStop };
    struct Case { const char* name; Way way; double back; };
    const Case cases[] = {{"clip", Way::Clip, kFull}, {"pause and resume", Way::PauseResume, kFull},
                          {"clipStop during the fade", Way::ClipStop, quiet}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stage s;
        s.open({makeSong("A", 30, toneSignal(kA, 0.25), false, -16),
                makeSong("A2", 30, toneSignal(kA, 0.125), false, -22.02)});
        ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok);
        s.runSeconds(0.5);
        ASSERT_EQ(s->swap("A2", 2, 0), PlayError::Ok);
        s.runSeconds(0.5);
        const std::uint64_t swapped = s.now() - kWindow;
        if (c.way == Way::PauseResume) {
            PlayError result = PlayError::Busy;
            (void)s->pause(&result);
            ASSERT_EQ(result, PlayError::Ok);
            s.run(4);
            ASSERT_EQ(s->resume(3), PlayError::Ok);
        } else if (c.way == Way::Clip) {
            ASSERT_EQ(s->playClip(clipOf(0.5), 9, 0.1), PlayError::Ok);
            s.runSeconds(0.8);
            (void)s->poll(EngineClock::now());
        } else {
            ASSERT_EQ(s->playClip(clipOf(2), 9, 1), PlayError::Ok);
            s.runSeconds(0.2);
            ASSERT_EQ(s->stopClip(), PlayError::Ok);
        }
        EXPECT_EQ(s->status().isrc, "A2");
        const std::uint64_t at = s.now();
        runTo(s, at + 2 * kSecond);
        const Heard h = captureOf(s);
        EXPECT_NEAR(h.level(kA, swapped), quiet, 0.1);
        EXPECT_NEAR(h.level(kA, at + 3 * kSecond / 2), c.back, 0.1);
    }
}

// Play A; swap to A2 with the default lead; a clip ("fadeSec" 1) taken in the very period
// A2 switches in; "clipStop" 0.4 s later. A2 has begun there (A stopped at the switch), so it
// is the voice the clip holds: it turns back up and plays on, and the song is never heard at
// two positions.
TEST(EngineGiveBack, AClipTakenInTheSwitchPeriodHoldsTheNewVersion) {
    Stage s;
    s.open({makeSong("A", 30, quarterSignal()), makeSong("A2", 30, quarterSignal())});
    ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok);
    runPolled(s, 1);
    ASSERT_EQ(s->swap("A2", 2, 0.05), PlayError::Ok);
    const std::uint64_t switchAt = s->leadVoice().startFrame;
    runTo(s, switchAt);
    ASSERT_EQ(s.now(), switchAt);
    ASSERT_EQ(s->playClip(clipOf(5), 9, 1), PlayError::Ok);
    const std::uint64_t takeOver = s.now();
    runPolled(s, 0.4);
    const std::uint64_t stopAt = s.now();
    ASSERT_EQ(retried(s, [&] { return s->stopClip(); }), PlayError::Ok);
    runPolled(s, 1.5);
    EXPECT_EQ(s->status().isrc, "A2");
    EXPECT_EQ(s->status().voice, 2u);
    const Heard h = captureOf(s);

    const Doubled d = doubledOver(h, takeOver, stopAt + 3 * kSecond / 2);
    EXPECT_EQ(d.windows, 0u) << "widest " << d.widest << " quarters apart";
    const std::int64_t before = loudestQuarter(h, stopAt - kWindow);
    const std::int64_t after = loudestQuarter(h, stopAt + kSecond);
    ASSERT_GE(before, 0);
    EXPECT_NEAR(static_cast<double>(after - before), 4, 1);
}

// Play A; swap to A2, which sounds 6 dB under A; a clip ("fadeSec" 2) before the switch;
// "clipStop" during the fade-down. A turns back up and the swap still switches: at its frame
// when that is still ahead, else at once. Status names A2 throughout; the song is heard at one
// position at a time, going on from where it was.
TEST(EngineGiveBack, ClipStopOverAPendingSwapKeepsTheSwap) {
    const double a2Level = kFull - 6.02;
    struct Case {
        const char* name;
        double lead;
        double clipAfter;
    };
    const Case cases[] = {{"the switch still ahead", 2, 0.5}, {"the switch passed under the clip", 0.6, 0.3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stage s;
        s.open({makeSong("A", 30, quarterSignal()), makeSong("A2", 30, quarterSignal(0.125))});
        ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok);
        runPolled(s, 1);
        ASSERT_EQ(s->swap("A2", 2, c.lead), PlayError::Ok);
        const std::uint64_t planned = s->leadVoice().startFrame;
        runPolled(s, c.clipAfter);
        ASSERT_EQ(s->playClip(clipOf(5), 9, 2), PlayError::Ok);
        runPolled(s, 0.5);
        const std::uint64_t stopAt = s.now();
        ASSERT_EQ(retried(s, [&] { return s->stopClip(); }), PlayError::Ok);
        EXPECT_EQ(s->status().isrc, "A2");
        EXPECT_EQ(s->status().voice, 2u);
        const std::uint64_t switchAt = std::max(planned, stopAt + kMargin);
        EXPECT_EQ(s->leadVoice().startFrame, switchAt);
        runPolled(s, 3);
        EXPECT_EQ(s->status().isrc, "A2");
        EXPECT_EQ(s->status().voice, 2u);
        const Heard h = captureOf(s);

        const Doubled d = doubledOver(h, stopAt, stopAt + 3 * kSecond);
        EXPECT_EQ(d.windows, 0u) << "widest " << d.widest << " quarters apart";
        const std::int64_t before = loudestQuarter(h, stopAt - kWindow);
        const std::int64_t late = loudestQuarter(h, switchAt + kSecond);
        ASSERT_GE(before, 0);
        EXPECT_NEAR(static_cast<double>(late - before),
                    4.0 * static_cast<double>(switchAt + kSecond + kWindow - stopAt) / kSecond, 1);
        // A2 at its own level once A is back up, A before the switch when there is time for it.
        const auto levelAt = [&](std::uint64_t from) {  // over four windows: one is within a quarter
            double top = -INFINITY;
            for (std::uint64_t w = from; w < from + 4 * kWindow; w += kWindow)
                top = std::max(top, tapered(h, quarterHz(static_cast<std::uint64_t>(std::max<std::int64_t>(loudestQuarter(h, w), 0))), w));
            return top;
        };
        EXPECT_NEAR(levelAt(switchAt + kSecond), a2Level, 0.5);
        EXPECT_NEAR(levelAt(stopAt + 2 * kSecond), a2Level, 0.5);
        if (planned > stopAt + kSecond) {
            EXPECT_NEAR(levelAt(planned - 5 * kWindow), kFull, 0.5);
        }
    }
}

// Play A; three swaps (A3, A4, A5) wait for their switches, so all four voices are in use; a
// clip ("fadeSec" 3) has to make room and cancels the waiting versions; "clipStop" during the
// fade-down. A turns back up and the last swap still switches to A5: at its planned frame when
// that is still ahead, else two periods after "clipStop". Status names A5 from then on.
TEST(EngineGiveBack, ClipStopKeepsTheSwapWhenTheClipMadeRoom) {
    constexpr double kA = 500, kA3 = 700, kA4 = 1200, kA5 = 1500;
    struct Case {
        const char* name;
        double leads[3];
        double stopAfter;
    };
    const Case cases[] = {{"the switch still ahead", {3, 4, 5}, 0.5}, {"the switch passed under the clip", {0.3, 0.5, 0.7}, 1.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stage s;
        s.open(tones({{"A", kA}, {"A3", kA3}, {"A4", kA4}, {"A5", kA5}}));
        ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok);
        s.runSeconds(1);
        const std::uint64_t t0 = s.now();
        ASSERT_EQ(s->swap("A3", 3, c.leads[0], t0), PlayError::Ok);
        ASSERT_EQ(s->swap("A4", 4, c.leads[1], t0), PlayError::Ok);
        ASSERT_EQ(s->swap("A5", 5, c.leads[2], t0), PlayError::Ok);
        const std::uint64_t planned = s->leadVoice().startFrame;
        ASSERT_EQ(retried(s, [&] { return s->playClip(clipOf(5), 9, 3); }), PlayError::Ok);
        runPolled(s, c.stopAfter);
        const std::uint64_t stopAt = s.now();
        ASSERT_EQ(retried(s, [&] { return s->stopClip(); }), PlayError::Ok);
        const std::uint64_t switchAt = std::max(planned, stopAt + kMargin);
        EXPECT_EQ(s->status().isrc, "A5");
        EXPECT_EQ(s->status().voice, 5u);
        EXPECT_EQ(s->leadVoice().startFrame, switchAt);
        const std::uint64_t upAt = std::max(switchAt, stopAt + 3 * kSecond) + kWindow;  // turned back up
        runTo(s, upAt + kSecond);
        EXPECT_EQ(s->status().isrc, "A5");
        EXPECT_EQ(s->status().voice, 5u);
        const Heard h = captureOf(s);
        EXPECT_LT(h.loudest({kA3, kA4}, stopAt, switchAt + kSecond / 2), kSilent);
        EXPECT_LT(h.loudest({kA}, switchAt + kWindow, switchAt + kSecond / 2), kSilent);
        EXPECT_GT(h.level(kA5, switchAt + kWindow), kFull - 20);
        EXPECT_NEAR(h.level(kA5, upAt), kFull, 0.1);
    }
}

// Play A; a clip; "clipStop" once A has faded out under it: A starts anew two periods later. A
// swap to A2 and a clip ("fadeSec" 2) in that same frame: the song has not begun, so the clip
// finds it still held and begins two periods later, with no fade to wait for.
TEST(EngineGiveBack, AClipAfterASwapOfTheComebackBeginsAtOnce) {
    Stage s;
    s.open({makeSong("A", 30, quarterSignal()), makeSong("A2", 30, quarterSignal())});
    ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok);
    s.runSeconds(1);
    ASSERT_EQ(s->playClip(clipOf(1.5), 8, 0.5), PlayError::Ok);
    s.runSeconds(1);
    const std::uint64_t at = s.now();
    ASSERT_EQ(s->stopClip(), PlayError::Ok);
    ASSERT_EQ(s->swap("A2", 2, 0.3), PlayError::Ok);
    ASSERT_EQ(s->playClip(clipOf(1), 9, 2), PlayError::Ok);
    runPolled(s, 2);
    const Heard h = captureOf(s);
    EXPECT_NEAR(h.level(kClipHz, at + kMargin + 512, kSecond / 2), kFull, 0.1);
    for (std::uint64_t w = at + kMargin + kWindow; w + kWindow < at + kMargin + kSecond; w += kWindow)
        EXPECT_LT(loudestQuarter(h, w), 0) << "the song sounds under the clip at " << w;
}

// On an output that does not render, with every voice in use and a clip still waiting for the
// song's fade, "clipStop" cannot bring the song back yet. Tried as the host tries it (the last
// try told so), its answer and what happens agree: answered "ok", the clip never sounds and
// the song comes back once the output renders; not answered "ok", nothing changed and the
// clip plays.
TEST(EngineGiveBack, ClipStopOnAStalledOutputDoesWhatItAnswers) {
    constexpr double kA = 500, kX = 1000, kB = 1500;
    Stage s;
    s.open(tones({{"A", kA}, {"X", kX}, {"B", kB}}));
    ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok);
    s.runSeconds(0.5);
    ASSERT_EQ(s->crossfade(CrossfadeArgs{.isrc = "X", .voice = 2, .seconds = 10}), PlayError::Ok);
    s.runSeconds(0.5);
    ASSERT_EQ(s->crossfade(CrossfadeArgs{.isrc = "B", .voice = 3, .seconds = 1, .startIn = 5, .offset = 2}),
              PlayError::Ok);
    ASSERT_EQ(s->playClip(clipOf(1), 9, 1), PlayError::Ok);  // every voice in use
    const std::uint64_t clipAt = s.now() + kSecond + kMargin;  // when the clip would begin
    PlayError answer = PlayError::Retry;
    for (int tries = 0; answer == PlayError::Retry && tries < 40; ++tries) answer = s->stopClip(tries == 39);
    bool ended = false;
    for (int polls = 0; polls < 10; ++polls) {
        for (const EngineEvent& e : s->poll(EngineClock::now())) ended = ended || e.kind == EngineEvent::Kind::ClipEnded;
        s.run(2);
    }
    runTo(s, clipAt + 2 * kSecond);
    const Heard h = captureOf(s);
    if (answer == PlayError::Ok) {
        EXPECT_TRUE(ended);
        EXPECT_LT(h.loudest({kClipHz}, clipAt - kSecond, clipAt + kSecond), -60);
        EXPECT_NEAR(h.level(kB, clipAt), kFull, 0.1);  // back, fading in over the clip's fade
    } else {
        EXPECT_FALSE(ended) << playErrorCode(answer);
        EXPECT_NEAR(h.level(kClipHz, clipAt + kWindow), kFull, 0.1) << playErrorCode(answer);
    }
}

// On an output that does not render, a start that finds every voice sounding (X fading out
// under three crossfades of 30 s) is tried as the host tries it and given up on ("busy"): the
// room it made is taken back, so once the output renders all four go on along their fades
// and the start's song never sounds. Tried again on an output that renders, it goes through.
TEST(EngineGiveBack, AStartGivenUpOnAStalledOutputLeavesEveryVoiceSounding) {
    constexpr double kX = 400, kA = 500, kB = 1000, kC = 1500, kD = 700;
    Stage s;
    s.open(tones({{"X", kX}, {"A", kA}, {"B", kB}, {"C", kC}, {"D", kD}}));
    ASSERT_EQ(s->play("X", 0, 1, 0), PlayError::Ok);
    s.runSeconds(0.5);
    for (const auto& [isrc, voice] : {std::pair{"A", 2}, std::pair{"B", 3}, std::pair{"C", 4}}) {
        ASSERT_EQ(s->crossfade(CrossfadeArgs{.isrc = isrc, .voice = static_cast<std::uint64_t>(voice), .seconds = 30}),
                  PlayError::Ok);
        s.runSeconds(0.5);
    }
    const std::uint64_t stalled = s.now();
    PlayError answer = PlayError::Retry;
    for (int tries = 0; answer == PlayError::Retry && tries < 40; ++tries) answer = s->play("D", 0, 5, 0);
    ASSERT_EQ(answer, PlayError::Retry);
    ASSERT_TRUE(s->withdrawRoom());
    EXPECT_EQ(s->status().isrc, "C");
    s.runSeconds(1);
    const std::uint64_t again = s.now();
    ASSERT_EQ(retried(s, [&] { return s->play("D", 0, 5, 0); }), PlayError::Ok);
    const std::uint64_t toD = s->leadVoice().startFrame;
    runTo(s, toD + kSecond);
    const Heard h = captureOf(s);
    // Each goes on along its 30 s crossfade (C, begun last, is still 30 dB down).
    for (const double hz : {kX, kA, kB, kC}) EXPECT_GT(h.level(hz, stalled + kSecond / 2), -50) << hz;
    EXPECT_LT(h.loudest({kD}, stalled, toD - kWindow), kSilent);
    EXPECT_NEAR(h.level(kD, toD + kSecond / 2), kFull, 0.1);
    EXPECT_LT(h.loudest({kX, kA, kB}, again + kWindow, toD), kSilent);  // cut to make room, now
}

// Play a song; four swaps (leads 0, 1.9, 2.7 and 3.7 s: the fourth finds every voice in use
// and waits a period for one); a clip ("fadeSec" 3.8) taken with it, before the first switch
// or in its very period. The song fades out over the whole "fadeSec" (never cut), then the
// clip plays, then the last version comes back.
TEST(EngineGiveBack, AClipOverFourWaitingSwapsFadesTheSongOut) {
    constexpr double kA = 500, kA2 = 700, kA3 = 1200, kA4 = 1300, kA5 = 1500;
    for (const std::uint64_t later : {0u, 1u}) {
        SCOPED_TRACE(later == 0 ? "before the switch" : "in the switch period");
        Stage s;
        s.open(tones({{"A", kA}, {"A2", kA2}, {"A3", kA3}, {"A4", kA4}, {"A5", kA5}}));
        ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok);
        s.runSeconds(1);
        const std::uint64_t t0 = s.now();
        ASSERT_EQ(s->swap("A2", 2, 0, t0), PlayError::Ok);
        s.run(later);
        ASSERT_EQ(s->swap("A3", 3, 1.9, t0), PlayError::Ok);
        ASSERT_EQ(s->swap("A4", 4, 2.7, t0), PlayError::Ok);
        ASSERT_EQ(retried(s, [&] { return s->swap("A5", 5, 3.7, t0); }), PlayError::Ok);
        ASSERT_LE(s.now(), t0 + kMargin);
        const std::uint64_t takeOver = s.now();
        const std::uint64_t fade = audio::framesFromSeconds(3.8, 48000);
        ASSERT_EQ(retried(s, [&] { return s->playClip(clipOf(1), 9, 3.8); }), PlayError::Ok);
        const std::uint64_t taken = s.now();
        ASSERT_LE(taken - takeOver, 2 * 480u);
        runPolled(s, 10);
        EXPECT_EQ(s->status().isrc, "A5");
        const Heard h = captureOf(s);

        // Which version sounds under the fade depends on whether its switch came first; the
        // song as a whole goes down along the fade: half-way (-3 dB) at its middle.
        const std::vector<double> song{kA, kA2, kA3, kA4, kA5};
        EXPECT_NEAR(h.loudest(song, taken + fade / 2 - kWindow, taken + fade / 2 + kWindow), kFull - 3.01, 0.5);
        EXPECT_GT(h.loudest(song, taken + fade - kSecond / 2, taken + fade - kSecond / 4), kFull - 20);
        EXPECT_LT(h.loudest({kClipHz}, takeOver, taken + fade - 480), kSilent);
        const std::uint64_t clipAt = taken + fade + kMargin;
        EXPECT_NEAR(h.level(kClipHz, clipAt + kSecond / 2), kFull, 1);
        EXPECT_LT(h.loudest(song, clipAt + kWindow, clipAt + kSecond - kWindow), kSilent);
        EXPECT_NEAR(h.level(kA5, clipAt + kSecond + fade + 2 * kMargin + kWindow), kFull, 0.1);
    }
}

// A clip right after a clip that played out finds the song still silent, held by the clip that
// ended, whether or not a poll came between: it begins two periods later, and the song comes
// back after it where the first clip took it over.
TEST(EngineGiveBack, AClipAfterAClipThatPlayedOutBeginsAtOnce) {
    for (const bool polled : {false, true}) {
        SCOPED_TRACE(polled ? "a poll between" : "no poll between");
        Stage s;
        s.open({makeSong("A", 30, quarterSignal())});
        ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok);
        s.runSeconds(1);
        ASSERT_EQ(s->playClip(clipOf(0.3), 8, 0.5), PlayError::Ok);
        const double takenAt = s->status().position;
        s.runSeconds(0.9);  // the first clip has played out
        if (polled) (void)s->poll(EngineClock::now());
        const std::uint64_t at = s.now();
        ASSERT_EQ(s->playClip(clipOf(0.5), 9, 0.5), PlayError::Ok);
        runPolled(s, 1.2);
        EXPECT_EQ(s->leadVoice().voiceId, 1u);
        EXPECT_DOUBLE_EQ(s->leadVoice().startSec, takenAt);
        const std::uint64_t back = s->leadVoice().startFrame;
        runTo(s, back + kSecond);
        const Heard h = captureOf(s);
        EXPECT_LT(h.level(kClipHz, at, kMargin - 32), kSilent);
        EXPECT_NEAR(h.level(kClipHz, at + kMargin + 64, kSecond / 2 - 128), kFull, 0.1);
        EXPECT_GE(back, at + kMargin + kSecond / 2);
        EXPECT_LE(back, at + kMargin + kSecond / 2 + 3 * kMargin);
        EXPECT_NEAR(static_cast<double>(loudestQuarter(h, back + kSecond / 2)), (takenAt + 0.525) * 4, 1);
    }
}

}  // namespace
}  // namespace zarn::host
