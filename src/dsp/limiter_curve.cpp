#include "dsp/limiter_curve.h"

#include <algorithm>
#include <cmath>

#include "dsp/gain.h"

namespace zarn::dsp {

std::vector<float> makeLimiterCurve(double ceilingDb, std::size_t points) {
    std::vector<float> curve(points);
    const double c = dbToGain(ceilingDb);
    const double k = 0.75 * c;
    // One point has no span; it sits at x = -1 like the first entry of a longer table.
    const double last = points > 1 ? static_cast<double>(points - 1) : 1.0;
    for (std::size_t i = 0; i < points; ++i) {
        const double x = 2.0 * static_cast<double>(i) / last - 1.0;
        const double a = std::fabs(x);
        double y = a;
        if (a > k) {
            const double u = std::min((a - k) / (1.0 - k), 1.0);
            y = k + (c - k) * (1.0 - (1.0 - u) * (1.0 - u));
        }
        curve[i] = static_cast<float>(x < 0.0 ? -y : y);
    }
    return curve;
}

}  // namespace zarn::dsp
