/*
 * Builds cleaned equaliser settings: every band and the preamp pass through one rule that turns
 * non-finite dB into 0 and clamps the rest to plus or minus 12 dB.
 */
#include "dsp/user_eq.h"

#include <algorithm>
#include <cmath>

namespace zarn::dsp {

namespace {

double sanitiseDb(double dB) noexcept {
    if (!std::isfinite(dB)) return 0.0;
    return std::clamp(dB, -kUserEqRangeDb, kUserEqRangeDb);
}

}  // namespace

UserEq flatUserEq() {
    return UserEq{std::vector<double>(kUserEqBands.size(), 0.0), 0.0};
}

UserEq sanitiseUserEq(std::span<const double> bands, double preamp) {
    UserEq eq{std::vector<double>(kUserEqBands.size(), 0.0), sanitiseDb(preamp)};
    for (std::size_t i = 0; i < eq.bands.size() && i < bands.size(); ++i) {
        eq.bands[i] = sanitiseDb(bands[i]);
    }
    return eq;
}

}  // namespace zarn::dsp
