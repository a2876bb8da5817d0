/*
 * Implements the one-pole glide: prepare sets the per-sample coefficient, snap and setTarget move
 * the end points, and next or the closed-form advance and advanceBy step current toward target.
 * Each of the three stepping calls lands exactly on target once within 1e-6 and then clears
 * moving.
 */
#include "dsp/smoothed_param.h"

#include <cmath>

namespace zarn::dsp {

namespace {

// Distance at which a glide counts as arrived and lands exactly on its target.
constexpr double kArrived = 1e-6;

}  // namespace

void SmoothedParam::prepare(double rate, double seconds) noexcept {
    if (!(std::isfinite(rate) && rate > 0.0) || !(std::isfinite(seconds) && seconds > 0.0)) {
        coeff = 1.0;
        return;
    }
    // For example, 48000 Hz and 0.015 s give rate * seconds = 720, so coeff is about 0.00139.
    const double c = 1.0 - std::exp(-1.0 / (rate * seconds));
    coeff = (c > 0.0 && std::isfinite(c) && c <= 1.0) ? c : 1.0;
}

void SmoothedParam::snap(double value) noexcept {
    if (!std::isfinite(value)) return;
    current = value;
    target = value;
    moving = false;
}

void SmoothedParam::setTarget(double value) noexcept {
    if (!std::isfinite(value)) return;
    target = value;
    moving = value != current;
}

double SmoothedParam::next() noexcept {
    if (!moving) return current;
    current += (target - current) * coeff;
    if (std::fabs(target - current) <= kArrived) {
        current = target;
        moving = false;
    }
    return current;
}

double SmoothedParam::advance(std::uint32_t frames) noexcept {
    if (frames == 0 || !moving) return current;
    // Closed form of n next() steps: the remaining distance shrinks by (1 - coeff)^n.
    return advanceBy(std::pow(1.0 - coeff, static_cast<double>(frames)));
}

double SmoothedParam::advanceBy(double decay) noexcept {
    if (!moving) return current;
    if (std::isfinite(decay)) {
        // A non-finite decay skips this step and lands straight on target.
        current = target - (target - current) * decay;
        if (std::fabs(target - current) > kArrived) return current;
    }
    current = target;
    moving = false;
    return target;
}

}  // namespace zarn::dsp
