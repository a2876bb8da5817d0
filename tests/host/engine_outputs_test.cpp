// ctest-labels: threaded
// Engines on real outputs, wired as the host wires them: what comes out of the simulated
// card's capture, judged by level, onset and pitch.
#include "host/engine.h"

#include <gtest/gtest.h>

#include <chrono>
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


// Muted before anything ever rendered, the first voice is digital silence from the
// output's very first frame: the gain is set outright, not glided to from unity.
TEST(EngineOutputs, MutedBeforeTheFirstPlayIsSilentFromTheFirstFrame) {
    EngineRig rig({EngineRig::Card::Simulated, false, true});
    Engine& e = rig.engine();
    e.setVolume(0);
    e.addTrack(test::decodedTone("d", 440, 2, -6, -16));
    ASSERT_EQ(e.play("d", 0, 1, 0), PlayError::Ok);
    ASSERT_TRUE(rig.waitRendered(e.leadVoice().startFrame + 9600));
    EXPECT_NEAR(e.status().levelDb, -6, 0.1);  // the chain's meter is ahead of the master gain
    const std::vector<std::int16_t> heard = rig.closeAndReadCapture();
    ASSERT_GE(heard.size(), (e.leadVoice().startFrame + 9600) * 2);
    EXPECT_EQ(test::leadingZeroFrames(heard, 2), heard.size() / 2);
}

// A volume set while the output is closed after its idle time holds from the first frame of
// the next open, instead of gliding there from the old volume.
TEST(EngineOutputs, VolumeSetAfterAnIdleCloseHoldsFromTheFirstFrame) {
    EngineRig rig({EngineRig::Card::Simulated, false, true});
    Engine& e = rig.engine();
    e.addTrack(test::decodedTone("d", 440, 5, -6, -16));
    ASSERT_EQ(e.play("d", 0, 1, 0), PlayError::Ok);
    ASSERT_TRUE(rig.waitRendered(e.leadVoice().startFrame + 4800));
    e.stop();
    ASSERT_TRUE(rig.waitRendered(e.mixer().framesRendered() + 1920));
    (void)e.poll(EngineClock::now() + std::chrono::seconds(16));
    ASSERT_FALSE(e.status().outputOpen);
    const std::uint64_t firstOpen = test::readCapture(rig.capturePath()).size() / 2;
    ASSERT_GT(firstOpen, 4800u);

    struct Case { double volume; double heardDb; };
    const Case cases[] = {{0.0, -kInf}, {0.5, -6 - 6.0206}, {1.0, -6}};
    std::uint64_t openedAt = firstOpen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volume);
        e.setVolume(c.volume);
        ASSERT_EQ(e.resume(2), PlayError::Ok);
        const std::uint64_t start = e.leadVoice().startFrame;
        ASSERT_TRUE(rig.waitRendered(start + 2400));
        e.stop();
        ASSERT_TRUE(rig.waitRendered(e.mixer().framesRendered() + 1920));
        (void)e.poll(EngineClock::now() + std::chrono::seconds(16));
        ASSERT_FALSE(e.status().outputOpen);
        const std::vector<std::int16_t> heard = test::readCapture(rig.capturePath());
        // Closing keeps the mixer's clock, so capture frames stay mixer frames.
        const std::uint64_t at = rig.heardAt(start);
        if (c.volume == 0) {
            EXPECT_EQ(test::leadingZeroFrames(heard, 2, {openedAt}), heard.size() / 2 - openedAt);
        } else {  // the first period of the voice is already at the new level
            EXPECT_NEAR(test::toneDbfs(heard, 2, 0, 48000, 440, {at + 24, 480}), c.heardDb, 0.15);
        }
        openedAt = heard.size() / 2;
    }
}

// On a network stream a compressed start decodes 6 s ahead first; near the top of the song
// that means decoding from the first access unit. The voice still begins on its frame.
TEST(EngineOutputs, CompressedStartOnAStreamBeginsOnItsFrame) {
    const auto song = test::compressedTone("late", 1000, 20, -12, -kInf);
    ASSERT_TRUE(song);
    EngineRig rig;
    Engine& e = rig.engine();
    ASSERT_EQ(e.setOutput("stream:rig").reason, "ok");
    EXPECT_TRUE(e.onNetworkStream());
    e.addTrack(song);
    ASSERT_EQ(e.play("late", 12.0, 1, 0), PlayError::Ok);
    EXPECT_FALSE(e.onSoundCard());
    const std::uint64_t at = rig.heardAt(e.leadVoice().startFrame);
    EXPECT_EQ(e.residentBytes(), song->residentBytes + 524288u * 4);  // the voice's ring

    rig.stream().burst(2.0);  // the rest without waiting for the pace
    ASSERT_TRUE(rig.chunks().waitFrames(at + 48000, std::chrono::seconds(10)));
    const std::vector<std::int16_t> heard = rig.chunks().pcm();
    const auto first = test::firstSoundingFrame(heard, 2, -40);
    ASSERT_TRUE(first);
    EXPECT_NEAR(static_cast<double>(*first), static_cast<double>(at), 2);
    EXPECT_NEAR(test::rmsDbfs(heard, 2, {at + 48, 480}), -15.05, 0.3);
    EXPECT_NEAR(test::rmsDbfs(heard, 2, {at + 480, 48000 - 960}), -15.05, 0.3);  // no gap after the fill
    EXPECT_NEAR(test::zeroCrossingHz(heard, 2, 1, 48000, {at, 48000 - 480}), 1000, 0.5);
}

}  // namespace
}  // namespace zarn::host
