#pragma once
// Second-order equaliser sections after the Audio EQ Cookbook (R. Bristow-Johnson), with
// our own clamps: no section is designed above 45 % of the rate or below 1 Hz, and any
// invalid input or result gives the identity section. No allocation, lock or throw.
namespace zarn::dsp {

// (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2), already divided by a0.
// The running state of a filter is kept by its owner, not here.
struct BiquadCoeffs {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

[[nodiscard]] BiquadCoeffs identityBiquad() noexcept;
// min(0.45*rate, max(1, hz)) for finite hz and finite rate > 0; otherwise 0.
[[nodiscard]] double clampEqFrequency(double hz, double rate) noexcept;

// Cookbook peakingEQ, lowShelf and highShelf (the shelves use the Q form of alpha).
[[nodiscard]] BiquadCoeffs peakingEq(double hz, double q, double gainDb, double rate) noexcept;
[[nodiscard]] BiquadCoeffs lowShelf(double hz, double q, double gainDb, double rate) noexcept;
[[nodiscard]] BiquadCoeffs highShelf(double hz, double q, double gainDb, double rate) noexcept;

// The same designs in two steps, for a section whose gain glides while its frequency and
// Q stay: planBiquad works out what does not depend on the gain (once), designBiquad the
// rest (a power and a few products). designBiquad(planBiquad(shape, hz, q, rate), gainDb)
// is exactly what the matching function above returns.
enum class BiquadShape { Peaking, LowShelf, HighShelf };
struct BiquadPlan {
    BiquadShape shape = BiquadShape::Peaking;
    double cosw = 1;      // cos(w0) of the clamped frequency
    double alpha = 0;     // sin(w0) / (2 Q)
    bool valid = false;   // false: every gain gives the identity section
};
[[nodiscard]] BiquadPlan planBiquad(BiquadShape shape, double hz, double q, double rate) noexcept;
[[nodiscard]] BiquadCoeffs designBiquad(const BiquadPlan& plan, double gainDb) noexcept;

// Linear |H(e^jw)| at w = 2*pi*hz/rate; 0 for a non-finite hz, a rate that is not finite
// and above 0, or a denominator modulus that is not above 0.
[[nodiscard]] double biquadMagnitude(const BiquadCoeffs& coeffs, double hz, double rate) noexcept;

}  // namespace zarn::dsp
