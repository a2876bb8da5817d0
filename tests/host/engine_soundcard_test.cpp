// ctest-labels: soundcard threaded
// An engine on a real sound card of the private sound server: what the card plays is
// recorded from the sink's monitor and judged by level and pitch.
#include "host/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "support/engine_rig.h"
#include "support/sound_server.h"

namespace zarn::host {
namespace {

using namespace std::chrono_literals;

TEST(EngineSoundCard, PlaysAToneAtItsLevelOnTheNamedCard) {
    ASSERT_TRUE(test::soundServerUp());
    test::EngineRig rig({test::EngineRig::Card::SoundCard, false, false});
    Engine& e = rig.engine();
    EXPECT_EQ(e.setOutput("Studio Monitors").reason, "ok");
    e.addTrack(test::decodedTone("d", 1000, 10, -12, -16));
    ASSERT_EQ(e.play("d", 0, 1, 0), PlayError::Ok);
    EXPECT_TRUE(e.onSoundCard());
    EXPECT_FALSE(e.isOnFallback());
    // A card's first periods may come in a burst and then pause while the server settles
    // the new stream: listen once it plays at pace.
    ASSERT_TRUE(rig.waitRendered(e.leadVoice().startFrame + 24000));

    const std::vector<std::int16_t> heard = test::recordMonitor("zarn_studio", 1500);
    ASSERT_GT(heard.size(), 2u * 48000);
    // The recording stream of a loaded server may drop a block now and then: judge the
    // median of 20 ms windows, which such a gap does not move.
    std::vector<double> levels, pitches;
    for (std::uint64_t first = 4800; first + 960 <= heard.size() / 2; first += 960) {
        levels.push_back(test::toneDbfs(heard, 2, 0, 48000, 1000, {first, 960}));
        pitches.push_back(test::zeroCrossingHz(heard, 2, 1, 48000, {first, 960}));
    }
    auto median = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    EXPECT_NEAR(median(levels), -12, 0.2);
    EXPECT_NEAR(median(pitches), 1000, 2);
    EXPECT_NEAR(e.status().levelDb, -12, 0.1);
    EXPECT_GT(e.status().position, 0.1);
}

}  // namespace
}  // namespace zarn::host
