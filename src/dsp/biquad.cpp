#include "dsp/biquad.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zarn::dsp {

namespace {

enum class Shape { Peaking, LowShelf, HighShelf };

bool positiveFinite(double v) noexcept { return std::isfinite(v) && v > 0.0; }

BiquadCoeffs design(Shape shape, double hz, double q, double gainDb, double rate) noexcept {
    // 1. validity
    if (!std::isfinite(gainDb) || !positiveFinite(q) || !std::isfinite(hz) ||
        !positiveFinite(rate)) {
        return identityBiquad();
    }
    // 2. frequency clamp
    const double f = std::min(0.45 * rate, std::max(1.0, hz));
    if (!(f > 0.0)) return identityBiquad();
    // 3. intermediate values
    const double w0 = 2.0 * std::numbers::pi * f / rate;
    const double A = std::pow(10.0, gainDb / 40.0);
    const double alpha = std::sin(w0) / (2.0 * q);
    if (!positiveFinite(A) || !positiveFinite(alpha)) return identityBiquad();
    const double cosw = std::cos(w0);

    // 4. cookbook coefficients
    double b0 = 0, b1 = 0, b2 = 0, a0 = 0, a1 = 0, a2 = 0;
    switch (shape) {
        case Shape::Peaking:
            b0 = 1.0 + alpha * A;
            b1 = -2.0 * cosw;
            b2 = 1.0 - alpha * A;
            a0 = 1.0 + alpha / A;
            a1 = -2.0 * cosw;
            a2 = 1.0 - alpha / A;
            if (!positiveFinite(a0)) return identityBiquad();
            break;
        case Shape::LowShelf: {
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
        case Shape::HighShelf: {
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

}  // namespace

BiquadCoeffs identityBiquad() noexcept { return BiquadCoeffs{1.0, 0.0, 0.0, 0.0, 0.0}; }

double clampEqFrequency(double hz, double rate) noexcept {
    if (!std::isfinite(hz) || !positiveFinite(rate)) return 0.0;
    return std::min(0.45 * rate, std::max(1.0, hz));
}

BiquadCoeffs peakingEq(double hz, double q, double gainDb, double rate) noexcept {
    return design(Shape::Peaking, hz, q, gainDb, rate);
}

BiquadCoeffs lowShelf(double hz, double q, double gainDb, double rate) noexcept {
    return design(Shape::LowShelf, hz, q, gainDb, rate);
}

BiquadCoeffs highShelf(double hz, double q, double gainDb, double rate) noexcept {
    return design(Shape::HighShelf, hz, q, gainDb, rate);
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
    if (!(den > 0.0)) return 0.0;
    return std::hypot(numRe, numIm) / den;
}

}  // namespace zarn::dsp
