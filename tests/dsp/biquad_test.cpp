/*
 * Tests the biquad designs (peaking EQ, low shelf and high shelf) in two ways: their closed-form
 * magnitude must reach the target gains, and it must match a magnitude measured from a simulated
 * impulse response. A second test covers the fallbacks: zero gain gives a flat section,
 * out-of-range frequencies are clamped, and invalid parameters yield identity coefficients.
 * measuredMagnitude and isIdentity are helpers used only by these tests.
 */
#include "dsp/biquad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "dsp/gain.h"

namespace zarn::dsp {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Exact comparisons are intended here: an identity fallback must give exactly b0 = 1 and every
// other coefficient 0, so each sample passes through unchanged.
bool isIdentity(const BiquadCoeffs& c) {
    return c.b0 == 1 && c.b1 == 0 && c.b2 == 0 && c.a1 == 0 && c.a2 == 0;
}

// Magnitude from the section's own impulse response (transposed direct form II, run long
// enough for the tail to vanish), an estimate independent of biquadMagnitude's algebra.
double measuredMagnitude(const BiquadCoeffs& c, double hz, double rate) {
    // z1 and z2 are the two state registers of the transposed form. y depends only on x and the
    // old z1, so z1 is updated before z2 while still using the old z2.
    double z1 = 0, z2 = 0;
    std::complex<double> sum = 0;
    const double w = 2 * std::numbers::pi * hz / rate;
    // The impulse response is truncated after 200000 samples. Any tail left beyond that point
    // shows up as error in sum, which the 1e-6 tolerance in the test must absorb.
    for (int n = 0; n < 200000; ++n) {
        const double x = n == 0 ? 1.0 : 0.0;
        const double y = c.b0 * x + z1;
        z1 = c.b1 * x - c.a1 * y + z2;
        z2 = c.b2 * x - c.a2 * y;
        // std::polar(1, -w*n) is e^{-jwn}, so sum is the discrete-time Fourier transform of the
        // truncated response at hz.
        sum += y * std::polar(1.0, -w * n);
    }
    return std::abs(sum);
}

TEST(Biquad, DesignsReachTheirGainsAndMatchMeasuredResponse) {
    const double rate = 48000;
    const BiquadCoeffs peak = peakingEq(1000, 0.9, 6, rate);
    EXPECT_NEAR(biquadMagnitude(peak, 1000, rate), dbToGain(6), 1e-12);
    EXPECT_NEAR(biquadMagnitude(peak, 0, rate), 1.0, 1e-12);
    const BiquadCoeffs low = lowShelf(120, 0.707, 12, rate);
    EXPECT_NEAR(biquadMagnitude(low, 0, rate), dbToGain(12), 1e-9);
    EXPECT_NEAR(biquadMagnitude(low, 24000, rate), 1.0, 1e-9);
    const BiquadCoeffs high = highShelf(6000, 0.707, -12, rate);
    EXPECT_NEAR(biquadMagnitude(high, 0, rate), 1.0, 1e-9);
    EXPECT_NEAR(biquadMagnitude(high, 24000, rate), dbToGain(-12), 1e-9);
    // Half the shelf gain (in dB) at the shelf frequency.
    EXPECT_NEAR(gainToDb(biquadMagnitude(low, 120, rate)), 6, 1e-9);

    // The fourth design, a -12 dB cut at 31 Hz, makes the comparison also cover a centre far below
    // the other designs.
    for (const BiquadCoeffs& c : {peak, low, high, peakingEq(31, 1.4, -12, rate)}) {
        for (double hz : {20.0, 120.0, 1000.0, 5000.0, 15000.0}) {
            EXPECT_NEAR(measuredMagnitude(c, hz, rate), biquadMagnitude(c, hz, rate), 1e-6) << hz;
        }
    }
}

TEST(Biquad, ClampsAndIdentityFallbacks) {
    // With 0 dB gain the numerator equals the denominator (b0 = 1, b1 = a1, b2 = a2). The section
    // is then flat without being the identity.
    const BiquadCoeffs flat = peakingEq(1000, 0.9, 0, 48000);
    EXPECT_EQ(flat.b0, 1.0);
    EXPECT_EQ(flat.b1, flat.a1);
    EXPECT_EQ(flat.b2, flat.a2);

    // Designed at 0.45 * 48000 = 21600 Hz.
    const BiquadCoeffs high = peakingEq(30000, 1.4, 6, 48000);
    // Equal coefficients show that a requested 30000 Hz is clamped to exactly 21600 Hz before the
    // design runs.
    const BiquadCoeffs at21600 = peakingEq(21600, 1.4, 6, 48000);
    EXPECT_EQ(high.b0, at21600.b0);
    EXPECT_EQ(high.a2, at21600.a2);
    EXPECT_NEAR(biquadMagnitude(high, 21600, 48000), dbToGain(6), 1e-9);

    // Each call takes one invalid-input path and falls back to identity: zero Q, NaN gain,
    // infinite frequency, zero rate, negative Q and NaN rate.
    EXPECT_TRUE(isIdentity(lowShelf(120, 0, 3, 48000)));
    EXPECT_TRUE(isIdentity(highShelf(6000, 0.707, kNaN, 48000)));
    EXPECT_TRUE(isIdentity(peakingEq(kInf, 1, 3, 48000)));
    EXPECT_TRUE(isIdentity(peakingEq(1000, 1, 3, 0)));
    EXPECT_TRUE(isIdentity(lowShelf(1000, -1, 3, 48000)));
    EXPECT_TRUE(isIdentity(highShelf(1000, 1, 3, kNaN)));
    EXPECT_TRUE(isIdentity(identityBiquad()));
    // A huge gain overflows A and falls back rather than producing infinities.
    EXPECT_TRUE(isIdentity(peakingEq(1000, 1, 1e6, 48000)));
    // Below 1 Hz the design sits at 1 Hz.
    EXPECT_EQ(lowShelf(-50, 0.7, 6, 48000).b0, lowShelf(1, 0.7, 6, 48000).b0);

    // 0.2 Hz rises to the 1 Hz floor, 30000 falls to 0.45 × 48000 = 21600, and 440 is unchanged. A
    // zero rate or a NaN frequency returns 0.
    EXPECT_EQ(clampEqFrequency(0.2, 48000), 1);
    EXPECT_EQ(clampEqFrequency(1000, 0), 0);
    EXPECT_EQ(clampEqFrequency(kNaN, 48000), 0);
    EXPECT_EQ(clampEqFrequency(30000, 48000), 21600);
    EXPECT_EQ(clampEqFrequency(440, 48000), 440);

    // biquadMagnitude returns 0 instead of a magnitude when the rate is zero or the frequency is
    // NaN.
    EXPECT_EQ(biquadMagnitude(identityBiquad(), 1000, 48000), 1);
    EXPECT_EQ(biquadMagnitude(identityBiquad(), 1000, 0), 0);
    EXPECT_EQ(biquadMagnitude(identityBiquad(), kNaN, 48000), 0);
    // At 0 Hz, z = 1, so the denominator 1 + a1/z + a2/z² becomes 1 + 0 - 1 = 0 and the magnitude
    // would be infinite. 0 is returned instead.
    EXPECT_EQ(biquadMagnitude(BiquadCoeffs{1, 0, 0, 0, -1}, 0, 48000), 0);  // pole on the circle
}

}  // namespace
}  // namespace zarn::dsp
