#pragma once
// One-pole glide toward a target: the smoother behind every gain and equaliser change.
// One thread owns it at a time. Every method is audio-safe (no allocation, lock or throw).
#include <cstdint>

namespace zarn::dsp {

struct SmoothedParam {
    double current = 0;   // value in use
    double target = 0;    // value glided toward
    double coeff = 1;     // share of the remaining distance covered per sample; 1 jumps
    bool moving = false;  // current has not yet reached target

    // coeff = 1 - exp(-1 / (rate * seconds)); 1 on bad input or a result outside (0, 1].
    // Leaves current, target and moving as they are.
    void prepare(double rate, double seconds) noexcept;
    // Jumps to a finite value and stops; a non-finite value is ignored.
    void snap(double value) noexcept;
    // Glides toward a finite value from the next step; a non-finite value is ignored.
    void setTarget(double value) noexcept;
    // One sample's step; returns the new current.
    double next() noexcept;
    // Closed form of `frames` next() steps; returns the new current.
    double advance(std::uint32_t frames) noexcept;
    // advance(frames) with (1 - coeff)^frames already worked out as `decay`, for callers
    // that step by a fixed count; the same result without the power.
    double advanceBy(double decay) noexcept;
};

}  // namespace zarn::dsp
