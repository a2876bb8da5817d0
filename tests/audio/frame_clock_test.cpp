/*
 * Checks the frame clock helpers against tables of worked cases: seconds to frames (rounding and
 * saturation), frames to seconds, the safety margin, where a voice falls in a render block, and
 * whether a requested start can still be hit. Each table case runs under SCOPED_TRACE, so a
 * failure names the case that broke.
 */
#include "audio/frame_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace zarn::audio {
namespace {

// The saturation value: framesFromSeconds returns it for results too large to hold, and a source
// end this large must not make placeVoice wrap.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(FrameClock, FramesFromSecondsRoundsHalfUpAndSaturates) {
    struct Case { double sec; std::uint32_t rate; std::uint64_t frames; };
    // Worked rounding: 1.5 s × 48000 = 72000; 0.00001 × 48000 = 0.48 rounds down to 0;
    // 0.0000104167 × 48000 is just over 0.5 and 0.5 / 48000 gives exactly 0.5, both rounding up to
    // 1. Negative, NaN and infinite seconds and a zero rate all give 0.
    const Case cases[] = {
        {1.5, 48000, 72000},          {0.00001, 48000, 0},     {0.0000104167, 48000, 1},
        {-1, 48000, 0},               {NAN, 48000, 0},         {INFINITY, 48000, 0},
        {2, 0, 0},                    {1e300, 48000, kMax},    {0.5 / 48000, 48000, 1},
        // Just below and at 2^64 - 2048, the first value that no longer fits.
        {18446744073709547520.0, 1, 18446744073709547520ull},
        {18446744073709549568.0, 1, kMax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sec << " s at " << c.rate);
        EXPECT_EQ(framesFromSeconds(c.sec, c.rate), c.frames);
    }
}

TEST(FrameClock, SecondsAndSafetyMargin) {
    EXPECT_EQ(secondsFromFrames(24000, 48000), 0.5);
    EXPECT_EQ(secondsFromFrames(24000, 0), 0.0);
    // The margin is twice the period (240 → 480), and the maximum 32-bit period gives 8589934590,
    // so the doubling is not done in 32 bits.
    EXPECT_EQ(safetyFrames(240), 480u);
    EXPECT_EQ(safetyFrames(4294967295u), 8589934590ull);
}

struct PlaceCase {
    const char* what;
    Block block;
    Voice voice;
    Placement want;
};

TEST(FrameClock, PlaceVoice) {
    // As the later test uses them, a Voice holds its start on the engine clock, its first source
    // frame, its source end and an optional stop frame; a Block holds its start and its length.
    const Voice song{1200, 0, 10000, std::nullopt};
    Voice stopped = song;
    stopped.stop = 1500;
    const Voice shortSong{0, 100, 580, std::nullopt};
    const Voice stopAtEnd{0, 100, 580, 480};
    const Voice backwards{100, 500, 400, std::nullopt};
    const Voice backwardsStop{100, 500, 400, 50};
    const Voice late{2000, 0, 100, 10};
    const Voice midway{0, 0, 10000, std::nullopt};
    // Worked first cases: a block 1000..1480 and a song starting at 1200 give offset 200 and 280
    // frames from source frame 0; the next block, 1480, continues at source frame 280; a stop at
    // 1500 leaves 20 frames. shortSong plays source 100..580, exactly 480 frames, so it ends in
    // its first block.
    const PlaceCase cases[] = {
        {"starts inside the block", {1000, 480}, song, {true, 200, 280, 0, VoiceFinish::None}},
        {"continues in the next block", {1480, 480}, song, {true, 0, 480, 280, VoiceFinish::None}},
        {"stop inside the block", {1480, 480}, stopped,
         {true, 0, 20, 280, VoiceFinish::StopReached}},
        {"source ends exactly at block end", {0, 480}, shortSong,
         {true, 0, 480, 100, VoiceFinish::SourceEnded}},
        {"after its end", {480, 480}, shortSong, {false, 0, 0, 0, VoiceFinish::SourceEnded}},
        {"stop equal to natural end", {0, 480}, stopAtEnd,
         {true, 0, 480, 100, VoiceFinish::StopReached}},
        {"source end below start", {0, 480}, backwards,
         {false, 0, 0, 0, VoiceFinish::SourceEnded}},
        {"source end below start, with stop", {0, 480}, backwardsStop,
         {false, 0, 0, 0, VoiceFinish::StopReached}},
        {"starts after the block, stop passed", {1000, 480}, late,
         {false, 0, 0, 0, VoiceFinish::None}},
        {"starts exactly at block end", {1000, 200}, Voice{1200, 0, 10, std::nullopt},
         {false, 0, 0, 0, VoiceFinish::None}},
        {"empty block", {1000, 0}, song, {false, 0, 0, 0, VoiceFinish::None}},
        {"started long ago", {4800, 100}, midway, {true, 0, 100, 4800, VoiceFinish::None}},
        {"last frame of the source", {9999, 32}, midway,
         {true, 0, 1, 9999, VoiceFinish::SourceEnded}},
        {"huge source end does not wrap", {1000, 480}, Voice{1200, 5, kMax, std::nullopt},
         {true, 200, 280, 5, VoiceFinish::None}},
    };
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Placement p = placeVoice(c.block, c.voice);
        EXPECT_EQ(p.active, c.want.active);
        EXPECT_EQ(p.offset, c.want.offset);
        EXPECT_EQ(p.frames, c.want.frames);
        EXPECT_EQ(p.sourceFrame, c.want.sourceFrame);
        EXPECT_EQ(p.finish, c.want.finish);
    }
}

// Rendering a voice block by block in odd sizes covers every source frame exactly once
// and reports the end exactly once, in the block that holds the last frame.
TEST(FrameClock, PlaceVoiceCoversTheSourceOnceAcrossBlocks) {
    const Voice v{37, 1000, 1000 + 777, std::nullopt};
    std::uint64_t clock = 0, expectSource = 1000, played = 0;
    int finishes = 0;
    const std::uint32_t sizes[] = {32, 100, 7, 480, 1, 33};
    // The loop stops at the first reported finish; the bound of 1000 blocks ends it if none ever
    // comes, and the checks after the loop then fail.
    for (int i = 0; finishes == 0 && i < 1000; ++i) {
        const Block b{clock, sizes[i % 6]};
        const Placement p = placeVoice(b, v);
        if (p.active) {
            EXPECT_EQ(p.sourceFrame, expectSource);
            // Each active span begins on the engine clock exactly where the frames played so far
            // end, so blocks neither skip nor repeat source frames.
            EXPECT_EQ(b.start + p.offset, v.startFrame + played);
            expectSource += p.frames;
            played += p.frames;
        }
        if (p.finish != VoiceFinish::None) ++finishes;
        clock += b.frames;
    }
    EXPECT_EQ(played, 777u);
    EXPECT_EQ(finishes, 1);
}

TEST(FrameClock, DecideStart) {
    // With 1000 and a period of 240, a wanted start of 999 is already behind, missed by 1 frame.
    ScheduleDecision d = decideStart(1000, 999, 240);
    EXPECT_EQ(d.verdict, ScheduleVerdict::AlreadyPassed);
    EXPECT_EQ(d.missedBy, 1u);
    EXPECT_EQ(d.startFrame, 0u);

    // The margin is 2 × 240 = 480, so the earliest start that can be hit is 1000 + 480 = 1480;
    // 1479 misses it by 1.
    d = decideStart(1000, 1479, 240);
    EXPECT_EQ(d.verdict, ScheduleVerdict::TooClose);
    EXPECT_EQ(d.missedBy, 1u);
    EXPECT_EQ(d.startFrame, 0u);

    d = decideStart(1000, 1480, 240);
    EXPECT_EQ(d.verdict, ScheduleVerdict::Scheduled);
    EXPECT_EQ(d.startFrame, 1480u);
    EXPECT_EQ(d.missedBy, 0u);

    d = decideStart(0, kMax, 4294967295u);  // a huge period must not overflow the margin
    EXPECT_EQ(d.verdict, ScheduleVerdict::Scheduled);
}

TEST(FrameClock, ScheduleVerdictTexts) {
    EXPECT_EQ(scheduleVerdictText(ScheduleVerdict::Scheduled), "scheduled");
    EXPECT_EQ(scheduleVerdictText(ScheduleVerdict::TooClose),
              "too close to now to hit exactly -- the decision arrived inside the device's own "
              "buffer, so it was refused rather than played late");
    EXPECT_EQ(scheduleVerdictText(ScheduleVerdict::AlreadyPassed),
              "already passed -- the plan was made against a stale playhead");
    // A value outside the enumeration gets the fallback text instead of failing.
    EXPECT_EQ(scheduleVerdictText(static_cast<ScheduleVerdict>(3)), "unknown schedule verdict");
}

}  // namespace
}  // namespace zarn::audio
