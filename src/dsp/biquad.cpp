/*
 * Designs second-order equaliser sections in two steps: planBiquad checks Q, frequency and rate,
 * clamps the frequency and computes cos(w0) and alpha, then designBiquad adds the gain, builds the
 * cookbook terms for the shape and divides them by a0. The three named designs just chain the two,
 * and every failed check returns the identity section, so the coefficients a caller gets are
 * always finite. biquadMagnitude evaluates any section's response at one frequency.
 */
#include "dsp/biquad.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zarn::dsp {

namespace {

// NaN fails both tests, so it is rejected like infinities, zero and negatives.
bool positiveFinite(double v) noexcept { return std::isfinite(v) && v > 0.0; }

}  // namespace

BiquadPlan planBiquad(BiquadShape shape, double hz, double q, double rate) noexcept {
    BiquadPlan plan;
    plan.shape = shape;
    // 1. validity (the gain is checked by designBiquad)
    if (!positiveFinite(q) || !std::isfinite(hz) || !positiveFinite(rate)) return plan;
    // 2. frequency clamp
    const double f = clampEqFrequency(hz, rate);
    // Guards the 0 that clampEqFrequency returns for input it rejects.
    if (!(f > 0.0)) return plan;
    // 3. the intermediate values that do not depend on the gain
    const double w0 = 2.0 * std::numbers::pi * f / rate;
    // Example: f = 1000, rate = 48000, Q = 0.707 gives w0 ≈ 0.1309 and alpha ≈ 0.0923. With f in
    // [1, 0.45*rate], w0 stays inside (0, 0.9π), so the sine is positive and the check below only
    // catches an extreme Q.
    const double alpha = std::sin(w0) / (2.0 * q);
    if (!positiveFinite(alpha)) return plan;
    plan.cosw = std::cos(w0);
    plan.alpha = alpha;
    plan.valid = true;
    return plan;
}

BiquadCoeffs designBiquad(const BiquadPlan& plan, double gainDb) noexcept {
    if (!plan.valid || !std::isfinite(gainDb)) return identityBiquad();
    // A is the square root of the linear gain: +6 dB gives A ≈ 1.413. A huge gain overflows to
    // infinity and a tiny one underflows to 0, and both give the identity.
    const double A = std::pow(10.0, gainDb / 40.0);
    if (!positiveFinite(A)) return identityBiquad();
    const double alpha = plan.alpha;
    const double cosw = plan.cosw;

    // 4. cookbook coefficients
    double b0 = 0, b1 = 0, b2 = 0, a0 = 0, a1 = 0, a2 = 0;
    switch (plan.shape) {
        case BiquadShape::Peaking:
            b0 = 1.0 + alpha * A;
            b1 = -2.0 * cosw;
            b2 = 1.0 - alpha * A;
            a0 = 1.0 + alpha / A;
            a1 = -2.0 * cosw;
            a2 = 1.0 - alpha / A;
            // Alpha and A are both positive here, so a0 exceeds 1 unless the sum is not finite.
            if (!positiveFinite(a0)) return identityBiquad();
            break;
        case BiquadShape::LowShelf: {
            const double s = 2.0 * std::sqrt(A) * alpha;
            b0 = A * ((A + 1.0) - (A - 1.0) * cosw + s);
            b1 = 2.0 * A * ((A - 1.0) - (A + 1.0) * cosw);
            b2 = A * ((A + 1.0) - (A - 1.0) * cosw - s);
            a0 = (A + 1.0) + (A - 1.0) * cosw + s;
            a1 = -2.0 * ((A - 1.0) + (A + 1.0) * cosw);
            a2 = (A + 1.0) + (A - 1.0) * cosw - s;
            if (!std::isfinite(a0) || a0 == 0.0) return identityBiquad();
            break;
        }
        case BiquadShape::HighShelf: {
            const double s = 2.0 * std::sqrt(A) * alpha;
            b0 = A * ((A + 1.0) + (A - 1.0) * cosw + s);
            b1 = -2.0 * A * ((A - 1.0) + (A + 1.0) * cosw);
            b2 = A * ((A + 1.0) + (A - 1.0) * cosw - s);
            a0 = (A + 1.0) - (A - 1.0) * cosw + s;
            a1 = 2.0 * ((A - 1.0) - (A + 1.0) * cosw);
            a2 = (A + 1.0) - (A - 1.0) * cosw - s;
            if (!std::isfinite(a0) || a0 == 0.0) return identityBiquad();
            break;
        }
    }
    // 5. normalise
    const BiquadCoeffs c{b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
    if (!std::isfinite(c.b0) || !std::isfinite(c.b1) || !std::isfinite(c.b2) ||
        !std::isfinite(c.a1) || !std::isfinite(c.a2)) {
        return identityBiquad();
    }
    return c;
}

BiquadCoeffs identityBiquad() noexcept { return BiquadCoeffs{1.0, 0.0, 0.0, 0.0, 0.0}; }

double clampEqFrequency(double hz, double rate) noexcept {
    if (!std::isfinite(hz) || !positiveFinite(rate)) return 0.0;
    // Example at rate 48000: 30000 Hz becomes 21600 and 0.2 Hz becomes 1.
    return std::min(0.45 * rate, std::max(1.0, hz));
}

BiquadCoeffs peakingEq(double hz, double q, double gainDb, double rate) noexcept {
    return designBiquad(planBiquad(BiquadShape::Peaking, hz, q, rate), gainDb);
}

BiquadCoeffs lowShelf(double hz, double q, double gainDb, double rate) noexcept {
    return designBiquad(planBiquad(BiquadShape::LowShelf, hz, q, rate), gainDb);
}

BiquadCoeffs highShelf(double hz, double q, double gainDb, double rate) noexcept {
    return designBiquad(planBiquad(BiquadShape::HighShelf, hz, q, rate), gainDb);
}

double biquadMagnitude(const BiquadCoeffs& c, double hz, double rate) noexcept {
    if (!std::isfinite(hz) || !positiveFinite(rate)) return 0.0;
    const double w = 2.0 * std::numbers::pi * hz / rate;
    const double c1 = std::cos(w), s1 = std::sin(w);
    const double c2 = std::cos(2.0 * w), s2 = std::sin(2.0 * w);
    // e^-jw = cos w - j sin w
    const double numRe = c.b0 + c.b1 * c1 + c.b2 * c2;
    const double numIm = -(c.b1 * s1 + c.b2 * s2);
    const double denRe = 1.0 + c.a1 * c1 + c.a2 * c2;
    const double denIm = -(c.a1 * s1 + c.a2 * s2);
    const double den = std::hypot(denRe, denIm);
    // A zero or NaN denominator modulus gives 0 instead of dividing.
    if (!(den > 0.0)) return 0.0;
    return std::hypot(numRe, numIm) / den;
}

}  // namespace zarn::dsp
