/*
 * Converts between decibels and linear gain, maps 0..1 knob positions onto symmetric ranges, looks
 * up a venue's attenuation by name, and computes crossfade and smoothing steps; the functions
 * share no state, and most map non-finite input to a neutral value.
 */
#include "dsp/gain.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

namespace zarn::dsp {

namespace {

struct ContextEntry {
    std::string_view name;
    double attenuationDb;
};

// "caf\xC3\xA9" is café in UTF-8; its capital É is deliberately not folded.
constexpr ContextEntry kContexts[] = {
    {"fitness", 0.0},     {"cafe", -2.0},     {"caf\xC3\xA9", -2.0},
    {"restaurant", -3.0}, {"wellness", -5.0},
};

bool isBlank(char c) noexcept { return c == ' ' || c == '\t'; }

}  // namespace

double dbToGain(double dB) noexcept {
    if (!std::isfinite(dB)) return 0.0;
    return std::pow(10.0, dB / 20.0);
}

double gainToDb(double gain) noexcept {
    if (!(gain > 0.0)) return -std::numeric_limits<double>::infinity();
    return 20.0 * std::log10(gain);
}

double eqBandGainDb(double position, double rangeDb) noexcept {
    if (!std::isfinite(position)) return 0.0;
    // Example: position 0.75 with rangeDb 12 gives 0.25 * 2 * 12 = +6 dB.
    return (std::clamp(position, 0.0, 1.0) - 0.5) * 2.0 * rangeDb;
}

double panToStereo(double position) noexcept {
    if (!std::isfinite(position)) return 0.0;
    return (std::clamp(position, 0.0, 1.0) - 0.5) * 2.0;
}

double contextAttenuationDb(std::string_view name) {
    while (!name.empty() && isBlank(name.front())) name.remove_prefix(1);
    while (!name.empty() && isBlank(name.back())) name.remove_suffix(1);
    if (name.empty()) return 0.0;
    std::string lowered(name);
    for (char& c : lowered) {
        // Only ASCII letters fold; the UTF-8 bytes of É stay as they are, so "CAFÉ" matches no
        // entry.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const ContextEntry& entry : kContexts) {
        if (lowered == entry.name) return entry.attenuationDb;
    }
    return 0.0;
}

std::pair<double, double> crossfadeGains(double t) noexcept {
    if (!std::isfinite(t)) t = 0.0;
    // At t = 0.5, theta is pi/4 and both gains are about 0.707, so their squares still sum to 1.
    const double theta = std::clamp(t, 0.0, 1.0) * std::numbers::pi / 2.0;
    return {std::cos(theta), std::sin(theta)};
}

double smoothGainDb(double current, double target, double maxStep) noexcept {
    if (!std::isfinite(current)) return target;
    if (!std::isfinite(target)) return current;
    // Example: current -10, target -4 and maxStep 2 give -8.
    if (std::fabs(target - current) <= maxStep) return target;
    return target > current ? current + maxStep : current - maxStep;
}

}  // namespace zarn::dsp
