/*
 * Tests the small gain helpers: decibel/linear conversion, knob-position mappings for EQ gain and
 * pan, attenuation chosen by a context name, an equal-power crossfade, step-limited gain smoothing
 * and sanitising a user EQ to twelve bands. The tests are table- or case-driven and check edge
 * inputs (NaN, infinities, out-of-range positions) next to ordinary ones.
 */
#include "dsp/gain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "dsp/user_eq.h"

namespace zarn::dsp {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Gain, DecibelConversionsHandleEdges) {
    // Every non-finite decibel value, even +inf, maps to silence (0). In the other direction,
    // gainToDb maps 0, negative gains and NaN to -inf.
    EXPECT_EQ(dbToGain(kNaN), 0.0);
    EXPECT_EQ(dbToGain(kInf), 0.0);
    EXPECT_EQ(dbToGain(-kInf), 0.0);
    EXPECT_EQ(dbToGain(0), 1.0);
    // -6 dB is 10^(-6/20) ≈ 0.5012, not exactly one half.
    EXPECT_NEAR(dbToGain(-6.0), 0.501187233627, 1e-12);
    EXPECT_EQ(gainToDb(0), -kInf);
    EXPECT_EQ(gainToDb(-1), -kInf);
    EXPECT_EQ(gainToDb(kNaN), -kInf);
    EXPECT_NEAR(gainToDb(dbToGain(-17.25)), -17.25, 1e-12);
}

TEST(Gain, KnobMappingsClampAndCentre) {
    struct Case { double position, eqDb, pan; };
    // Each row gives a position with its expected EQ gain (range ±12) and pan. 0 gives -12 and -1,
    // 0.5 gives 0 and 0, and 0.75 gives +6 and +0.5, so both map linearly from 0..1. Positions
    // outside 0..1 clamp (7 gives the maximum, -3 the minimum), and non-finite positions give the
    // centre.
    const Case cases[] = {{0, -12, -1}, {1, 12, 1}, {0.5, 0, 0}, {7, 12, 1},
                          {-3, -12, -1}, {0.75, 6, 0.5}, {kNaN, 0, 0}, {kInf, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        EXPECT_DOUBLE_EQ(eqBandGainDb(c.position, 12), c.eqDb);
        EXPECT_DOUBLE_EQ(panToStereo(c.position), c.pan);
    }
}

TEST(Gain, ContextAttenuationMatchesTrimmedLowerCasedName) {
    struct Case { const char* name; double dB; };
    // Names are trimmed of spaces and tabs and then lower-cased, but only ASCII letters fold.
    // "Café" matches because only "C" changes, while the all-caps UTF-8 "CAFÉ" keeps the byte for
    // É and does not match. A trailing newline is not trimmed, and an inner space breaks the
    // match.
    const Case cases[] = {
        {"fitness", 0},          {"cafe", -2},           {" Cafe\t", -2},
        {"caf\xC3\xA9", -2},     {"Caf\xC3\xA9", -2},    {"CAF\xC3\x89", 0},
        {"restaurant", -3},      {"  WELLNESS  ", -5},   {"well ness", 0},
        {"", 0},                 {" \t ", 0},            {"wellness\n", 0},
        {"pub", 0},              {"cafe ", -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(contextAttenuationDb(c.name), c.dB);
    }
}

TEST(Gain, CrossfadeIsEqualPower) {
    // t runs past both ends (-0.5 to 1.5) and out² + in² still stays 1. This shows clamping is
    // applied to t before the angle is formed, not to the outputs.
    for (double t = -0.5; t <= 1.5; t += 0.01) {
        const auto [out, in] = crossfadeGains(t);
        EXPECT_NEAR(out * out + in * in, 1.0, 1e-15) << t;
    }
    EXPECT_EQ(crossfadeGains(0).first, 1.0);
    EXPECT_EQ(crossfadeGains(0).second, 0.0);
    EXPECT_EQ(crossfadeGains(kNaN).first, 1.0);
    EXPECT_DOUBLE_EQ(crossfadeGains(0.5).first, std::cos(std::numbers::pi / 4));
    EXPECT_DOUBLE_EQ(crossfadeGains(0.5).second, std::cos(std::numbers::pi / 4));
    // The clamped t = 1 yields out = cos(π/2), which in doubles is about 6.1e-17 rather than 0, so
    // the exact value is pinned. A NaN t behaves like t = 0.
    EXPECT_EQ(crossfadeGains(2).first, std::cos(std::numbers::pi / 2));  // ~6.1e-17
    EXPECT_EQ(crossfadeGains(2).second, 1.0);
}

TEST(Gain, SmoothGainDbStepsAtMostMaxStep) {
    // The current gain moves toward the target by at most the step: -10 toward 0 stops at -7,
    // toward -11 arrives in one step, and toward -20 stops at -13. A NaN current jumps straight to
    // the target, while an infinite target leaves the current unchanged.
    EXPECT_EQ(smoothGainDb(-10, 0, 3), -7);
    EXPECT_EQ(smoothGainDb(-10, -11, 3), -11);
    EXPECT_EQ(smoothGainDb(-10, -20, 3), -13);
    EXPECT_EQ(smoothGainDb(kNaN, -6, 3), -6);
    EXPECT_EQ(smoothGainDb(-6, kInf, 3), -6);
}

TEST(UserEq, SanitiseAlwaysGivesTwelveCleanBands) {
    const double five[] = {1, 2, 3, 4, 5};
    // Fewer than twelve inputs are padded with 0 dB, and more than twelve are truncated (twenty
    // inputs keep index 11 = 5.5). Bands clamp to ±12 and non-finite bands become 0. The preamp
    // clamps to 12, and becomes 0 when it is not finite.
    UserEq eq = sanitiseUserEq(five, 0);
    ASSERT_EQ(eq.bands.size(), 12u);
    EXPECT_EQ(eq.bands[4], 5);
    for (std::size_t i = 5; i < 12; ++i) EXPECT_EQ(eq.bands[i], 0);

    double twenty[20];
    for (int i = 0; i < 20; ++i) twenty[i] = i * 0.5;
    eq = sanitiseUserEq(twenty, -3);
    ASSERT_EQ(eq.bands.size(), 12u);
    EXPECT_EQ(eq.bands[11], 5.5);
    EXPECT_EQ(eq.preamp, -3);

    const double wild[] = {30, -13, kNaN, -kInf, 11.5};
    eq = sanitiseUserEq(wild, kInf);
    EXPECT_EQ(eq.bands[0], 12);
    EXPECT_EQ(eq.bands[1], -12);
    EXPECT_EQ(eq.bands[2], 0);
    EXPECT_EQ(eq.bands[3], 0);
    EXPECT_EQ(eq.bands[4], 11.5);
    EXPECT_EQ(eq.preamp, 0);
    EXPECT_EQ(sanitiseUserEq({}, 40).preamp, 12);

    const UserEq flat = flatUserEq();
    EXPECT_EQ(flat.bands, std::vector<double>(12, 0.0));
    EXPECT_EQ(flat.preamp, 0);
    EXPECT_EQ(kUserEqBands[5].hz, 1000);
    EXPECT_EQ(kUserEqBands[5].label, "1k");
    EXPECT_EQ(kUserEqBands[11].label, "20k");
}

}  // namespace
}  // namespace zarn::dsp
