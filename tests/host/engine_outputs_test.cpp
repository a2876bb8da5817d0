// ctest-labels: threaded
// Engines on real outputs, wired as the host wires them: what comes out of the simulated
// card's capture, judged by level, onset and pitch.
#include "host/engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/engine_rig.h"

namespace zarn::host {
namespace {

using test::EngineRig;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Starts near the top of a compressed song decode from its first access unit, which costs
// far more than the start margin of two periods. The voice must still begin exactly on its
// start frame, with the tone at its level from the first period on.
TEST(EngineOutputs, CompressedStartNearTheTopBeginsOnItsFrameOnTheSimulatedCard) {
    const auto song = test::compressedTone("late", 1000, 20, -12, -kInf);
    ASSERT_TRUE(song);
    EngineRig rig;
    Engine& e = rig.engine();
    ASSERT_EQ(e.ensureOutput(), PlayError::Ok);
    ASSERT_TRUE(rig.waitRendered(4800));
    ASSERT_EQ(e.startVoice(song, Engine::kStartNow, 15.0, 1, 0, 1.0, 0, 0, kNaN, false), PlayError::Ok);
    const std::uint64_t at = rig.heardAt(e.leadVoice().startFrame);
    ASSERT_TRUE(rig.waitRendered(e.leadVoice().startFrame + 9600));
    const std::vector<std::int16_t> heard = rig.closeAndReadCapture();

    const auto first = test::firstSoundingFrame(heard, 2, -40);
    ASSERT_TRUE(first);
    EXPECT_NEAR(static_cast<double>(*first), static_cast<double>(at), 2);
    EXPECT_NEAR(test::rmsDbfs(heard, 2, {at + 48, 480}), -15.05, 0.3);  // a -12 dBFS-peak sine
    EXPECT_NEAR(test::zeroCrossingHz(heard, 2, 0, 48000, {at, 4800}), 1000, 1);
}

// A decoded song starts on its frame too, and the card keeps playing it at its level.
TEST(EngineOutputs, DecodedToneOnTheSimulatedCard) {
    EngineRig rig({EngineRig::Card::Simulated, false, true});
    Engine& e = rig.engine();
    ASSERT_EQ(e.ensureOutput(), PlayError::Ok);
    EXPECT_TRUE(e.onSoundCard());
    EXPECT_FALSE(e.onNetworkStream());
    ASSERT_EQ(e.startVoice(test::decodedTone("d", 440, 2, -6, -16), Engine::kStartNow, 0, 1, 0, 1.0, 0, 0, kNaN,
                           false),
              PlayError::Ok);
    const std::uint64_t at = rig.heardAt(e.leadVoice().startFrame);
    ASSERT_TRUE(rig.waitRendered(e.leadVoice().startFrame + 4800));
    EXPECT_NEAR(e.status().levelDb, -6, 0.1);
    EXPECT_TRUE(e.status().outputOpen);
    const std::vector<std::int16_t> heard = rig.closeAndReadCapture();
    // Exact silence until the limiter filters' few frames of pre-echo, then the tone.
    EXPECT_GE(test::leadingZeroFrames(heard, 2), at - 16);
    EXPECT_NEAR(static_cast<double>(test::firstSoundingFrame(heard, 2, -40).value_or(0)), static_cast<double>(at), 2);
    EXPECT_NEAR(test::toneDbfs(heard, 2, 1, 48000, 440, {at + 480, 2400}), -6, 0.1);
}

}  // namespace
}  // namespace zarn::host
