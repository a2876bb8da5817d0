// ctest-labels: threaded
// The sound-card layer where no sound server answers: the library falls back to its Null
// backend, one clocked device with an all-zero identifier.
#include "device/audio_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "support/sound_server.h"

namespace zarn::device {
namespace {

using namespace std::chrono_literals;

// Points PULSE_SERVER at a socket that does not exist for each test and puts the variable back
// afterwards, so no sound server answers the library.
class NullBackend : public ::testing::Test {
protected:
    void SetUp() override {
        // saved_ stays empty when the variable was unset, so TearDown can remove the variable
        // instead of setting it to an empty string.
        if (const char* old = std::getenv("PULSE_SERVER")) saved_ = old;
        ::setenv("PULSE_SERVER", "unix:/nonexistent/zarn-no-sound-server", 1);
    }
    // Restores the earlier value or removes the variable, so later tests in the same process see
    // the environment they started with.
    void TearDown() override {
        if (saved_) ::setenv("PULSE_SERVER", saved_->c_str(), 1);
        else ::unsetenv("PULSE_SERVER");
    }

private:
    std::optional<std::string> saved_;
};

TEST(DeviceTexts, EveryValueHasItsSentence) {
    EXPECT_EQ(deviceErrorText(DeviceError::Ok), "ok");
    EXPECT_EQ(deviceErrorText(DeviceError::NoAudioSystem),
              "the audio system would not start -- on Windows this usually means the Windows "
              "Audio service is stopped");
    EXPECT_EQ(deviceErrorText(DeviceError::NoDevices),
              "no playback devices found -- check that a sound card is enabled and not "
              "disabled in Sound settings");
    EXPECT_EQ(deviceErrorText(DeviceError::DeviceGone),
              "the saved sound card is no longer present -- it may have been unplugged, or its "
              "driver removed");
    EXPECT_EQ(deviceErrorText(DeviceError::OpenRefused),
              "the sound card refused to open -- another application may hold it in exclusive mode");
    EXPECT_EQ(deviceErrorText(DeviceError::StartFailed), "the sound card opened but would not start");
    // Casts from 6 here and from 3 below must get the fallback texts.
    EXPECT_EQ(deviceErrorText(static_cast<DeviceError>(6)), "unknown device error");
    EXPECT_EQ(deviceEventText(DeviceEvent::None), "nothing");
    EXPECT_EQ(deviceEventText(DeviceEvent::Stopped),
              "the sound card stopped on its own -- unplugged, its driver reloaded, or taken by "
              "another application in exclusive mode");
    EXPECT_EQ(deviceEventText(DeviceEvent::Rerouted),
              "the stream moved to a different sound card -- the default device changed "
              "underneath it");
    EXPECT_EQ(deviceEventText(static_cast<DeviceEvent>(3)), "unknown device event");
}

TEST_F(NullBackend, ListsOneDefaultDeviceWhoseZeroIdentifierIsDoubleZero) {
    AudioDevice device;
    const auto list = device.playbackDevices();
    // Exactly one entry, and that entry is marked as the default.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, "00");
    EXPECT_EQ(list[0].name, "NULL Playback Device");
    EXPECT_TRUE(list[0].isDefault);
}

TEST_F(NullBackend, MalformedOrUnlistedIdentifiersAreGone) {
    AudioDevice device;
    // Lengths of 513 and 514 digits, an odd length, a non-hex digit and well-formed but unlisted
    // identifiers must all give DeviceGone.
    const std::string cases[] = {std::string(513, '0'), std::string(514, '0'), "000", "0g",
                                 "0000", "01"};
    for (const std::string& id : cases) {
        // Long identifiers are traced by their digit count so the trace stays readable.
        SCOPED_TRACE(id.size() > 8 ? std::to_string(id.size()) + " digits" : id);
        EXPECT_EQ(device.open(DeviceConfig{id, 48000, 2, 0, 0}, nullptr), DeviceError::DeviceGone);
        EXPECT_EQ(device.lastError(), DeviceError::DeviceGone);
        // A failed open leaves the rate at 0 and records DeviceGone as the last error.
        EXPECT_EQ(device.sampleRate(), 0u);
    }
    // After nothing but failed opens, start refuses with OpenRefused and nothing runs.
    EXPECT_EQ(device.start(), DeviceError::OpenRefused);
    EXPECT_FALSE(device.isRunning());
}

TEST_F(NullBackend, OpensStartsRendersAndClosesAgain) {
    AudioDevice device;
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint32_t> channelsSeen{0};
    // Called from another thread, hence the atomics; it writes silence for n frames of `channels`
    // samples each.
    const auto render = [&](float* out, std::uint32_t n, std::uint32_t channels) {
        for (std::uint32_t i = 0; i < n * channels; ++i) out[i] = 0.0f;
        channelsSeen.store(channels);
        frames.fetch_add(n);
    };
    // The same object is opened twice, so close must leave it able to open again.
    for (const char* id : {"", "00"}) {     // the default device, then by its identifier
        SCOPED_TRACE(id);
        ASSERT_EQ(device.open(DeviceConfig{id, 44100, 2, 0, 0}, render), DeviceError::Ok);
        EXPECT_EQ(device.sampleRate(), 44100u);
        EXPECT_EQ(device.channels(), 2u);
        EXPECT_GT(device.periodFrames(), 0u);
        EXPECT_FALSE(device.isRunning());
        ASSERT_EQ(device.start(), DeviceError::Ok);
        EXPECT_TRUE(device.isRunning());
        // The count restarts after start, so the wait sees only frames rendered in this round;
        // 4410 frames is 0.1 s at 44100 Hz.
        frames = 0;
        EXPECT_TRUE(test::waitFor([&] { return frames.load() >= 4410; }, 3s));
        EXPECT_EQ(channelsSeen.load(), 2u);
        device.close();
        EXPECT_FALSE(device.isRunning());
        // Close resets the rate to 0, as a failed open does.
        EXPECT_EQ(device.sampleRate(), 0u);
        EXPECT_GT(device.periodFrames(), 0u);          // the last period is remembered
        const std::uint64_t afterClose = frames.load();
        // The 50 ms pause gives a late render call time to show up before the count is compared.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(frames.load(), afterClose);           // no render call after close
    }
}

TEST_F(NullBackend, DestroyingARunningDeviceStopsIt) {
    std::atomic<std::uint64_t> frames{0};
    {
        // The device lives only in this block, so leaving the block destroys it while it is still
        // rendering.
        AudioDevice device;
        ASSERT_EQ(device.open(DeviceConfig{"", 48000, 2, 0, 0},
                              [&](float* out, std::uint32_t n, std::uint32_t c) {
                                  std::fill(out, out + n * c, 0.0f);
                                  frames.fetch_add(n);
                              }),
                  DeviceError::Ok);
        ASSERT_EQ(device.start(), DeviceError::Ok);
        ASSERT_TRUE(test::waitFor([&] { return frames.load() > 0; }, 3s));
    }
    // `frames` outlives the device, so any render call made after destruction would still show in
    // this count.
    const std::uint64_t after = frames.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(frames.load(), after);
}

}  // namespace
}  // namespace zarn::device
