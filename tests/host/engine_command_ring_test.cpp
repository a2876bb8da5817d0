// ctest-labels: threaded
// Commands the engine queues for the audio thread are never lost: an operation that finds no
// room in the command ring for everything it queues answers Retry at once having changed
// nothing, and goes through when tried again after the audio thread (which takes the whole
// ring at every block) has run. Judged by what the
// simulated card plays; it renders only the periods the test lets through.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "support/engine_stage.h"

namespace zarn::host {
namespace {

using test::makeSong;
using test::rmsDbfs;
using test::Stage;
using test::toneSignal;

// A hundred volume changes with nothing rendered in between (a slider's burst) take no
// room from what follows: the last volume and the stop after a second burst are both heard.
TEST(EngineCommandRing, VolumeBurstsKeepTheLastValueAndLoseNoStop) {
    Stage st;
    st.open({makeSong("a", 10, toneSignal(440, 0.5))});
    ASSERT_EQ(st->play("a", 0, 1, 0), PlayError::Ok);
    st.runSeconds(0.5);
    const std::uint64_t flooded = st.now();
    for (int i = 0; i < 100; ++i) st->setVolume(0.9 - 0.005 * i);
    st->setVolume(0.25);
    st.runSeconds(0.5);
    const std::uint64_t stopped = st.now();
    for (int i = 0; i < 100; ++i) st->setVolume(0.5 + 0.004 * i);
    st->stop();
    st.runSeconds(0.5);
    EXPECT_FALSE(st->status().playing);

    const auto pcm = st.capture();
    const double full = rmsDbfs(pcm, 2, {flooded - 9600, 9600});
    EXPECT_NEAR(rmsDbfs(pcm, 2, {stopped - 9600, 9600}) - full, 20 * std::log10(0.25), 0.05);
    EXPECT_EQ(test::peakDbfs(pcm, 2, {stopped + 2000, 20000}), -INFINITY) << "the song plays on after the stop";
}

// The ring is filled while the output stands still (directly, with stops for a free slot
// that the audio thread drops: every operation secures its room before it queues, so none
// can fill it). With no room left for a whole operation and the output stalled, every
// operation answers Retry at once and leaves the engine as it was; once the audio thread
// comes back, the operation tried again goes through.
TEST(EngineCommandRing, AStalledOutputRefusesWithNothingChangedAndARetriedOneGoesThrough) {
    Stage st;
    st.open({makeSong("a", 10, toneSignal(440, 0.5)), makeSong("b", 10, toneSignal(660, 0.5))});
    ASSERT_EQ(st->play("a", 0, 1, 0), PlayError::Ok);
    st.runSeconds(0.5);
    ASSERT_EQ(st->playClip(makeSong("clip", 5, toneSignal(3000, 0.25)), 7, 0), PlayError::Ok);

    int spare = -1;
    for (int slot = 0; slot < engine::Mixer::kSlots && spare < 0; ++slot)
        if (st->mixer().state(slot) == engine::SlotState::Free) spare = slot;
    ASSERT_GE(spare, 0);
    auto& mixer = const_cast<engine::Mixer&>(st->mixer());
    int queued = 0;
    while (mixer.stopAt(spare, 0)) ASSERT_LE(++queued, 64);
    EXPECT_EQ(mixer.commandRoom(), 0u);
    EXPECT_FALSE(st->commandRoomFree());

    EXPECT_EQ(st->stopClip(), PlayError::Retry);

    const EngineStatus before = st->status();
    ASSERT_TRUE(before.playing);  // the clip holds the song
    ASSERT_EQ(before.isrc, "a");
    EXPECT_EQ(st->stop(), PlayError::Retry);
    EXPECT_EQ(st->unload(), PlayError::Retry);
    EXPECT_EQ(st->play("b", 0, 2, 0), PlayError::Retry);
    EXPECT_EQ(st->seek(3, 3), PlayError::Retry);
    EXPECT_EQ(st->resume(3), PlayError::Ok);   // it plays already: nothing to queue
    EXPECT_EQ(st->playClip(makeSong("clip2", 5, toneSignal(2000, 0.25)), 8, 0), PlayError::Retry);
    const CrossfadeArgs fade{.isrc = "b", .voice = 5, .seconds = 1};
    EXPECT_EQ(st->crossfade(fade), PlayError::Retry);
    PlayError paused = PlayError::Ok;
    EXPECT_EQ(st->pause(&paused), before.position);
    EXPECT_EQ(paused, PlayError::Retry);
    const EngineStatus after = st->status();
    EXPECT_TRUE(after.playing);
    EXPECT_EQ(after.isrc, "a");
    EXPECT_EQ(after.voice, 1u);
    EXPECT_EQ(after.position, before.position);
    EXPECT_EQ(st->clipState().clipId, 7u);

    // The audio thread runs a period and takes the ring: "stop" tried again goes through.
    ASSERT_TRUE(st.clock().step(1));
    EXPECT_TRUE(st->commandRoomFree());
    EXPECT_EQ(st->stop(), PlayError::Ok);
    const std::uint64_t stoppedAt = st.now();
    st.runSeconds(0.5);
    EXPECT_FALSE(st->status().playing);
    ASSERT_EQ(st->play("b", 0, 4, 0), PlayError::Ok);
    st.runSeconds(0.5);
    EXPECT_EQ(st->status().isrc, "b");

    const auto pcm = st.capture();
    EXPECT_EQ(test::peakDbfs(pcm, 2, {stoppedAt + 2000, 9600}), -INFINITY);
    EXPECT_NEAR(test::zeroCrossingHz(pcm, 2, 0, 48000, {pcm.size() / 2 - 9600, 9600}), 660, 1);
}

// A clip that ends while the output stalls with the ring full keeps its song: the poll that
// finds it ended gives the song back only once there is room, at a later poll, instead of
// holding it for good.
TEST(EngineCommandRing, AClipEndingOnAStalledOutputGivesTheSongBackLater) {
    Stage st;
    st.open({makeSong("a", 10, toneSignal(440, 0.5))});
    ASSERT_EQ(st->play("a", 0, 1, 0), PlayError::Ok);
    st.runSeconds(0.5);
    ASSERT_EQ(st->playClip(makeSong("clip", 0.1, toneSignal(3000, 0.25)), 7, 0), PlayError::Ok);
    st.runSeconds(0.5);   // the clip has played out; no poll has seen it yet
    auto& mixer = const_cast<engine::Mixer&>(st->mixer());
    ASSERT_EQ(st->mixer().state(3), engine::SlotState::Free);
    for (int queued = 0; mixer.stopAt(3, 0);) ASSERT_LE(++queued, 64);
    ASSERT_FALSE(st->commandRoomFree());

    const auto ended = [](const std::vector<EngineEvent>& events) {
        return std::count_if(events.begin(), events.end(),
                             [](const EngineEvent& e) { return e.kind == EngineEvent::Kind::ClipEnded; });
    };
    EXPECT_EQ(ended(st->poll(EngineClock::now())), 0);
    EXPECT_TRUE(st->status().playing);
    EXPECT_TRUE(st->clipState().heldLead);

    st.run(1);   // the audio thread takes the ring
    EXPECT_EQ(ended(st->poll(EngineClock::now())), 1);
    const std::uint64_t back = st.now();
    st.runSeconds(1.0);
    EXPECT_TRUE(st->status().playing);
    EXPECT_EQ(st->status().voice, 1u);
    EXPECT_NEAR(test::zeroCrossingHz(st.capture(), 2, 0, 48000, {back + 24000, 9600}), 440, 1);
}

}  // namespace
}  // namespace zarn::host
