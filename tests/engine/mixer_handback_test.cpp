// The two control calls an engine uses while nothing of a slot or the master gain has
// reached the audio thread: handing back a claimed slot, and setting the master gain outright.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/mixer.h"

namespace zarn::engine {
namespace {

constexpr std::uint32_t kBlock = 480;

std::vector<float> render(Mixer& m, std::uint32_t frames = kBlock) {
    std::vector<float> out(static_cast<std::size_t>(frames) * 2);
    m.render(out.data(), frames, 2);
    return out;
}

TEST(MixerHandBack, OnlyAClaimedSlotGoesBackAndItsNextClaimStartsClean) {
    Mixer m;
    m.prepare(48000, 2);
    const std::vector<std::int16_t> pcm(2 * 48000, 16384);  // 0.5 on both channels

    EXPECT_FALSE(m.releaseClaim(0));  // Free
    EXPECT_FALSE(m.releaseClaim(-1));
    EXPECT_FALSE(m.releaseClaim(4));

    const int live = m.acquireSlot();
    m.setBuffer(live, TrackBuffer{pcm.data(), 48000, 2, nullptr});
    ASSERT_TRUE(m.commit(live));
    (void)render(m);
    EXPECT_FALSE(m.releaseClaim(live));  // Live belongs to the audio thread
    EXPECT_EQ(m.state(live), SlotState::Live);

    // A claim that was filled in but never committed goes back to Free, and the next claim
    // of that slot starts from a clean slate: nothing of the old gain, fade or schedule.
    const int s = m.acquireSlot();
    m.setBuffer(s, TrackBuffer{pcm.data(), 48000, 2, nullptr});
    m.setGainDb(s, -6);
    m.setFade(s, FadePlan{0, 48000, 1});
    audio::Voice late;
    late.startFrame = 1'000'000;
    m.setSchedule(s, late);
    EXPECT_TRUE(m.releaseClaim(s));
    EXPECT_EQ(m.state(s), SlotState::Free);
    EXPECT_FALSE(m.releaseClaim(s));

    ASSERT_EQ(m.acquireSlot(), s);
    m.setBuffer(s, TrackBuffer{pcm.data(), 48000, 2, nullptr});
    audio::Voice now;
    now.startFrame = m.framesRendered();
    m.setSchedule(s, now);
    ASSERT_TRUE(m.commit(s));
    const std::vector<float> out = render(m);
    EXPECT_FLOAT_EQ(out[0], 1.0f);  // both voices at 0.5, unfaded, at 0 dB
    EXPECT_FLOAT_EQ(out[2 * (kBlock - 1) + 1], 1.0f);
}

TEST(MixerHandBack, SnappedMasterGainHoldsFromTheFirstFrame) {
    Mixer m;
    m.prepare(48000, 2);
    const std::vector<std::int16_t> pcm(2 * 48000, 16384);
    m.snapMasterGain(0.25);
    m.snapMasterGain(-1);  // ignored
    m.snapMasterGain(std::numeric_limits<double>::quiet_NaN());
    m.snapMasterGain(std::numeric_limits<double>::infinity());
    const int s = m.acquireSlot();
    m.setBuffer(s, TrackBuffer{pcm.data(), 48000, 2, nullptr});
    ASSERT_TRUE(m.commit(s));
    const std::vector<float> out = render(m);
    for (std::uint32_t f : {0u, 1u, 31u, 32u, kBlock - 1}) EXPECT_FLOAT_EQ(out[2 * f], 0.125f) << f;

    // Where a target glides there from the old value instead.
    Mixer glide;
    glide.prepare(48000, 2);
    glide.setMasterGainDb(20 * std::log10(0.25));
    const int g = glide.acquireSlot();
    glide.setBuffer(g, TrackBuffer{pcm.data(), 48000, 2, nullptr});
    ASSERT_TRUE(glide.commit(g));
    EXPECT_GT(render(glide)[0], 0.2f);
}

// A group of commands (openRoom ... closeRoom) acts whole or not at all: taken back before a
// block reads it, none of it acts and what follows it does; read by a block first, it acts
// and can no longer be taken back. One group at a time: no new one while the last is unread.
TEST(MixerHandBack, AGroupTakenBackBeforeABlockReadsItNeverActs) {
    for (const bool withdrawnFirst : {true, false}) {
        SCOPED_TRACE(withdrawnFirst ? "taken back first" : "read first");
        Mixer m;
        m.prepare(48000, 2);
        const std::vector<std::int16_t> pcm(2 * 48000, 16384);
        int slots[2];
        for (int& slot : slots) {
            slot = m.acquireSlot();
            m.setBuffer(slot, TrackBuffer{pcm.data(), 48000, 2, nullptr});
            m.setGainDb(slot, -6.0206);  // two voices of 0.5 at half gain: 0.5 in all
            ASSERT_TRUE(m.commit(slot));
        }
        (void)render(m);
        ASSERT_TRUE(m.openRoom(2));
        ASSERT_TRUE(m.stopAt(slots[0], 0));
        ASSERT_TRUE(m.closeRoom());
        EXPECT_FALSE(m.openRoom(2));  // the last group is still unread
        if (withdrawnFirst) {
            EXPECT_TRUE(m.withdrawRoom());
        } else {
            (void)render(m);
            EXPECT_FALSE(m.withdrawRoom());
        }
        ASSERT_TRUE(m.stopAt(slots[1], 0));  // not in the group: acts either way
        (void)render(m);
        const std::vector<float> out = render(m);
        EXPECT_NEAR(out[100], withdrawnFirst ? 0.25f : 0.0f, 1e-3f);
        EXPECT_EQ(m.state(slots[0]), withdrawnFirst ? SlotState::Live : SlotState::Finished);
        EXPECT_EQ(m.state(slots[1]), SlotState::Finished);
        EXPECT_TRUE(m.openRoom(2));  // read by now
    }
}

}  // namespace
}  // namespace zarn::engine
