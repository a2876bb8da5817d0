/*
 * Tests a one-pole smoother that moves current toward target by coeff each frame. prepare derives
 * coeff from a rate and time, falling back to 1, an immediate jump, on unusable arguments. snap
 * and setTarget set the state. next, advance and advanceBy step it, landing exactly on the target
 * and clearing moving once close.
 */
#include "dsp/smoothed_param.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/alloc_counter.h"

namespace zarn::dsp {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sets up a smoother at 48 kHz with 15 ms smoothing, already resting at start.
SmoothedParam preparedAt(double start) {
    SmoothedParam p;
    p.prepare(48000, 0.015);
    p.snap(start);
    return p;
}

TEST(SmoothedParam, PrepareGivesCoefficientOrJump) {
    SmoothedParam p;
    EXPECT_EQ(p.current, 0);
    EXPECT_EQ(p.coeff, 1);
    EXPECT_FALSE(p.moving);
    p.prepare(48000, 0.015);
    EXPECT_NEAR(p.coeff, 0.0013879, 1e-7);
    // 48000 × 0.015 = 720 frames, so coeff is 1 - e^(-1/720), about 0.0013879.
    EXPECT_EQ(p.coeff, 1 - std::exp(-1.0 / 720.0));
    for (auto [rate, sec] : {std::pair{0.0, 0.015}, {48000.0, 0.0}, {kNaN, 1.0}, {48000.0, -1.0},
                             {1e-300, 1e-300}}) {
        // Re-preparing validly first shows that the 1 comes from the bad arguments and is not left
        // over.
        p.prepare(48000, 0.015);
        p.prepare(rate, sec);
        EXPECT_EQ(p.coeff, 1) << rate << " " << sec;
    }
    // coeff 1 jumps on the next step.
    p.prepare(0, 0.015);
    p.snap(0);
    p.setTarget(3);
    EXPECT_EQ(p.next(), 3);
    EXPECT_FALSE(p.moving);
}

TEST(SmoothedParam, AdvanceLandsWhereRepeatedNextWould) {
    SmoothedParam a = preparedAt(0), b = preparedAt(0);
    a.setTarget(1);
    b.setTarget(1);
    // 32 steps from 0 toward 1 leave a remainder of (1 - coeff)^32, so current is about 0.0435.
    EXPECT_NEAR(a.advance(32), 1 - std::pow(1 - a.coeff, 32), 1e-15);
    EXPECT_NEAR(a.current, 0.0435, 1e-4);
    for (int i = 0; i < 32; ++i) b.next();
    EXPECT_NEAR(a.current, b.current, 1e-12);
    // Both arrive exactly and stop once within 1e-6.
    int steps = 0;
    while (b.moving && steps < 100000) { b.next(); ++steps; }
    EXPECT_EQ(b.current, 1.0);
    EXPECT_GT(steps, 9000);  // ln(1e-6)/ln(1-coeff) ~ 9940 frames from the start
    while (a.moving) a.advance(32);
    EXPECT_EQ(a.current, 1.0);
    // Advancing zero frames on a settled smoother returns current.
    EXPECT_EQ(a.advance(0), 1.0);

    // A decay worked out once gives exactly advance's steps, arrival included.
    SmoothedParam c = preparedAt(0), d = preparedAt(0);
    c.setTarget(-3);
    d.setTarget(-3);
    // advanceBy takes the per-block decay precomputed, so a caller can work out the pow once per
    // block size.
    const double decay = std::pow(1 - c.coeff, 32);
    int blocks = 0;
    while (c.moving && blocks < 1000) {
        EXPECT_EQ(c.advanceBy(decay), d.advance(32));
        EXPECT_EQ(c.moving, d.moving);
        ++blocks;
    }
    EXPECT_EQ(c.current, -3.0);
    EXPECT_EQ(c.advanceBy(0.5), -3.0);  // not moving: unchanged
}

TEST(SmoothedParam, TargetAndSnapIgnoreNonFinite) {
    SmoothedParam p = preparedAt(0.5);
    p.setTarget(0.5);
    EXPECT_FALSE(p.moving);
    // A NaN target is ignored, and the old target and resting state are kept.
    p.setTarget(kNaN);
    EXPECT_EQ(p.target, 0.5);
    EXPECT_FALSE(p.moving);
    p.setTarget(2);
    EXPECT_TRUE(p.moving);
    // An infinite snap is ignored, and the smoother keeps moving toward 2.
    p.snap(std::numeric_limits<double>::infinity());
    EXPECT_EQ(p.current, 0.5);
    EXPECT_TRUE(p.moving);
    p.snap(-1);
    EXPECT_EQ(p.current, -1);
    EXPECT_EQ(p.target, -1);
    EXPECT_FALSE(p.moving);
    // advance with a huge frame count lands on the target
    p.setTarget(4);
    // Even UINT32_MAX frames end exactly on the target, not merely near it.
    EXPECT_EQ(p.advance(UINT32_MAX), 4);
    EXPECT_FALSE(p.moving);
}

TEST(SmoothedParam, StepsDoNotAllocate) {
    SmoothedParam p = preparedAt(0);
    // The guard counts allocations while it lives, and every step below must make none.
    test::NoAllocGuard guard;
    p.setTarget(1);
    p.next();
    p.advance(32);
    p.snap(2);
    EXPECT_EQ(guard.count(), 0u);
}

}  // namespace
}  // namespace zarn::dsp
