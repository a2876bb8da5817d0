/*
 * Plays the engine's render callback on a sound card chosen by name, and lists playback devices.
 * findId resolves a name to a card id from a fresh listing, and configFor turns that id into a
 * stereo config. open then opens and starts the device, setting opened only when both steps
 * succeed. openInstead prepares the new card on a second instance and swaps the two pointers on
 * success, so the closed old instance becomes the spare for the next attempt.
 */
#include "host/device_output.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "host/card_names.h"

namespace zarn::host {
namespace {

// The identifier of the card that `name` denotes: an exact name first, else the first card
// whose listed name matches it loosely; none when no card does.
std::optional<std::string> findId(device::AudioDevice& device, const std::string& name) {
    const std::vector<device::DeviceInfo> cards = device.playbackDevices();
    auto card = std::find_if(cards.begin(), cards.end(),
                             [&](const device::DeviceInfo& c) { return c.name == name; });
    // An exact listing wins even when an earlier card would match loosely.
    if (card == cards.end()) {
        card = std::find_if(cards.begin(), cards.end(),
                            [&](const device::DeviceInfo& c) { return sameCardName(c.name, name); });
    }
    if (card == cards.end()) return std::nullopt;
    return card->id;
}

}  // namespace

std::vector<DeviceEntry> listDevices() {
    // Uses a local instance of its own, destroyed on return, not any output's.
    device::AudioDevice device;
    std::vector<DeviceEntry> entries;
    for (const device::DeviceInfo& info : device.playbackDevices())
        entries.push_back(DeviceEntry{info.name, info.isDefault});
    return entries;
}

DeviceOutput::DeviceOutput() : device(std::make_unique<device::AudioDevice>()) {}

DeviceOutput::~DeviceOutput() { close(); }

bool DeviceOutput::configFor(const std::string& name, std::uint32_t rate, device::DeviceConfig& config,
                             std::string& error) {
    // Reset first so no device id from an earlier name survives; an empty name leaves the id unset
    // for the system default.
    config = device::DeviceConfig{};
    config.sampleRate = rate;
    config.channels = 2;
    if (name.empty()) return true;
    std::optional<std::string> id = findId(*device, name);
    if (!id) {
        error = "no playback device named \"" + name + "\"";
        return false;
    }
    config.deviceId = std::move(*id);
    return true;
}

bool DeviceOutput::open(const std::string& name, std::uint32_t rate, RenderCallback render,
                        std::string& error) {
    // Any open card is closed first, so a failure below leaves the output closed.
    close();
    device::DeviceConfig config;
    if (!configFor(name, rate, config, error)) return false;
    const device::DeviceError result = device->open(config, std::move(render));
    if (result != device::DeviceError::Ok) {
        error = std::string(device::deviceErrorText(result));
        return false;
    }
    const device::DeviceError started = device->start();
    if (started != device::DeviceError::Ok) {
        error = std::string(device::deviceErrorText(started));
        // The opened but unstarted card is closed, and opened stays false.
        device->close();
        return false;
    }
    opened = true;
    return true;
}

bool DeviceOutput::openInstead(const std::string& name, std::uint32_t rate, RenderCallback render,
                               std::string& error) {
    if (!opened) return open(name, rate, std::move(render), error);
    device::DeviceConfig config;
    if (!configFor(name, rate, config, error)) return false;
    if (!spare) spare = std::make_unique<device::AudioDevice>();
    // Opening (not starting) the new card is where a card refuses; the old one plays on.
    const device::DeviceError result = spare->open(config, std::move(render));
    if (result != device::DeviceError::Ok) {
        error = std::string(device::deviceErrorText(result));
        return false;
    }
    // The old card's last render call has returned once stop does; the new card's first
    // comes with its start. The frames in between are the old card's buffer only.
    device->stop();
    const device::DeviceError started = spare->start();
    if (started != device::DeviceError::Ok) {
        error = std::string(device::deviceErrorText(started));
        spare->close();
        // When the old card cannot restart either, the output ends up closed.
        if (device->start() != device::DeviceError::Ok) close();
        return false;
    }
    device->close();
    // The spare now holds the closed old instance, which the next attempt reuses; opened stays
    // true.
    std::swap(device, spare);
    return true;
}

void DeviceOutput::close() {
    if (!opened) return;
    device->close();
    opened = false;
}

bool DeviceOutput::isOpen() const { return opened; }

std::uint32_t DeviceOutput::periodFrames() const { return opened ? device->periodFrames() : 0; }

// Works while closed too, listing cards through the primary instance.
bool DeviceOutput::hasDevice(const std::string& name) { return findId(*device, name).has_value(); }

std::string DeviceOutput::takeEvent() {
    if (!opened) return {};
    switch (device->takePendingEvent()) {
    case device::DeviceEvent::Stopped: return "stopped";
    case device::DeviceEvent::Rerouted: return "rerouted";
    // None, and any value not named here, answers the empty string.
    case device::DeviceEvent::None: break;
    }
    return {};
}

}  // namespace zarn::host
