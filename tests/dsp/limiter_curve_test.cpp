/*
 * Checks the table built by makeLimiterCurve for a ceiling argument and a size. The table is
 * odd-symmetric and strictly rising over x in [-1, 1], equals x near zero, and never exceeds its
 * end values in magnitude. It also checks the empty, two-point and non-finite-ceiling cases.
 */
#include "dsp/limiter_curve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace zarn::dsp {
namespace {

TEST(LimiterCurve, SoftClipTableShape) {
    const std::vector<float> curve = makeLimiterCurve(-0.5, 8192);
    ASSERT_EQ(curve.size(), 8192u);
    const double c = 0.9440608762859234, k = 0.7080456572144426;
    EXPECT_EQ(curve.front(), static_cast<float>(-c));
    EXPECT_EQ(curve.back(), static_cast<float>(c));
    double previous = -2;
    for (std::size_t i = 0; i < curve.size(); ++i) {
        // Entry i sits at x = 2i/(n-1) - 1, so i = 0 is -1 and i = 8191 is +1. Within |x| ≤ k each
        // entry must equal x exactly after the float cast.
        const double x = 2.0 * static_cast<double>(i) / 8191.0 - 1.0;
        EXPECT_EQ(curve[i], -curve[8191 - i]) << i;       // odd symmetry
        EXPECT_GT(curve[i], previous) << i;                 // strictly rising
        previous = curve[i];
        if (std::fabs(x) <= k) {
            EXPECT_EQ(curve[i], static_cast<float>(x)) << i;
        }
        EXPECT_LE(std::fabs(curve[i]), static_cast<float>(c));
    }
    EXPECT_TRUE(makeLimiterCurve(-0.5, 0).empty());
    EXPECT_EQ(makeLimiterCurve(-0.5, 2),
              (std::vector<float>{static_cast<float>(-c), static_cast<float>(c)}));
    for (float v : makeLimiterCurve(std::numeric_limits<double>::quiet_NaN(), 5)) {
        EXPECT_EQ(v, 0.0f);  // a non-finite ceiling silences
    }
}

}  // namespace
}  // namespace zarn::dsp
