#pragma once
// The only code that talks to the sound-card library: lists playback devices, opens one (or
// the system default) for 32-bit float playback, starts and stops it, calls the render
// callback on the library's audio thread, and keeps the card's spontaneous events for the
// control thread to collect.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::device {

// Fills `frames` interleaved float frames of `channels` samples each. Called on the card's
// audio thread: must not lock, allocate, block or throw.
using RenderCallback = std::function<void(float* out, std::uint32_t frames, std::uint32_t channels)>;

enum class DeviceError : std::uint32_t {
    Ok = 0,
    NoAudioSystem = 1,
    NoDevices = 2,
    DeviceGone = 3,
    OpenRefused = 4,
    StartFailed = 5,
};

// Values equal the library's notification types for the same events.
enum class DeviceEvent : std::uint32_t {
    None = 0,
    Stopped = 1,
    Rerouted = 2,
};

// Fixed sentences; "unknown device error" / "unknown device event" past the tables.
[[nodiscard]] std::string_view deviceErrorText(DeviceError error) noexcept;
[[nodiscard]] std::string_view deviceEventText(DeviceEvent event) noexcept;

struct DeviceInfo {
    std::string id;                  // the library's identifier bytes in hex, trailing zero bytes dropped
    std::string name;                // as the library reports it
    bool isDefault = false;          // the system's default playback device
    std::uint32_t channels = 0;      // first native data format; 0 when none is reported
    std::uint32_t sampleRate = 0;
};

struct DeviceConfig {
    std::string deviceId;            // a DeviceInfo::id, or empty for the system default device
    std::uint32_t sampleRate = 0;    // Hz, passed on as is
    std::uint32_t channels = 0;
    std::uint32_t periodFrames = 0;  // 0: the library chooses
    std::uint32_t periods = 0;       // 0: the library chooses
};

// One sound card at a time. Every operation runs on one control thread; only the render
// callback (audio thread) and the notification callback (any library thread) run elsewhere.
class AudioDevice {
public:
    AudioDevice();                   // starts the library context with its default backends
    ~AudioDevice();                  // stops, then releases the device; releases the context
    AudioDevice(const AudioDevice&) = delete;
    AudioDevice& operator=(const AudioDevice&) = delete;

    // Enumerates afresh at every call (slow: milliseconds). Empty when nothing is listed.
    [[nodiscard]] std::vector<DeviceInfo> playbackDevices();
    // Releases whatever is open, then opens (does not start) the device.
    DeviceError open(const DeviceConfig& config, RenderCallback render);
    DeviceError start();
    void stop();
    void close();                    // returns after the last render call

    // The pending spontaneous event, leaving None. Also the control thread's check for a
    // card that vanished without the library noticing (see the .cpp): such a card, still
    // started but silent and no longer listed, is reported Stopped, once per start; so is
    // one that stays silent for seconds although it is listed (it may have come back).
    DeviceEvent takePendingEvent();

    [[nodiscard]] std::uint32_t sampleRate() const noexcept;    // 0 when no device is open
    [[nodiscard]] std::uint32_t channels() const noexcept;      // 0 when no device is open
    [[nodiscard]] std::uint32_t periodFrames() const noexcept;  // last period; kept by close
    [[nodiscard]] bool isRunning() const noexcept;
    [[nodiscard]] DeviceError lastError() const noexcept;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;      // never moves while a device exists: the callbacks hold it
};

}  // namespace zarn::device
