#pragma once
// The soft-clip transfer table of the output limiter.
#include <cstddef>
#include <vector>

namespace zarn::dsp {

// `points` entries spanning input -1..+1 evenly (both ends included): unity gain up to a
// knee at 75 % of the ceiling, then a quadratic knee reaching the ceiling with zero slope
// at |x| = 1. Odd-symmetric. A non-finite ceilingDb gives a ceiling of 0. Allocates.
[[nodiscard]] std::vector<float> makeLimiterCurve(double ceilingDb, std::size_t points);

}  // namespace zarn::dsp
