#pragma once
// The output that plays on a real sound card, and the listing of playback devices.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/audio_device.h"
#include "host/output.h"

namespace zarn::host {

struct DeviceEntry {
    std::string name;                // as the system reports it
    bool isDefault = false;          // the system's default playback device
};

// The playback devices in the system's order; empty when the audio system does not start
// or lists nothing. Slow (it starts the audio library once); control thread.
[[nodiscard]] std::vector<DeviceEntry> listDevices();

// A sound card found by name (the empty name: the system default card), played as stereo
// float at the engine's rate; the audio library converts when the card differs. Control
// thread only; the render callback runs on the card's audio thread.
class DeviceOutput final : public Output {
public:
    DeviceOutput();                  // starts the audio library's context for this output
    ~DeviceOutput() override;        // closes the card first when open

    bool open(const std::string& name, std::uint32_t rate, RenderCallback render,
              std::string& error) override;
    void close() override;
    // A card that stopped on its own stays open until its owner closes it.
    [[nodiscard]] bool isOpen() const override;
    // The card's latest period while open, else 0.
    [[nodiscard]] std::uint32_t periodFrames() const override;
    // Lists the cards afresh at every call.
    [[nodiscard]] bool hasDevice(const std::string& name) override;
    // "stopped", "rerouted" or "" while open; "" without taking anything while closed.
    // Also the regular check for a card that vanished without the audio library noticing.
    [[nodiscard]] std::string takeEvent() override;
    // While a card plays: opens `name` on a second card instance beside it; only once that
    // has opened does the playing card stop, and the new one starts in its place, so the
    // render callback never runs on two cards at once and a card that refuses leaves the
    // playing one untouched. A new card that will not start gives the old one back.
    bool openInstead(const std::string& name, std::uint32_t rate, RenderCallback render,
                     std::string& error) override;

private:
    // The card config for `name`; false with the sentence in `error` when none is listed.
    bool configFor(const std::string& name, std::uint32_t rate, device::DeviceConfig& config,
                   std::string& error);

    std::unique_ptr<device::AudioDevice> device;
    bool opened = false;             // the card is open and started by this output
    // The instance an openInstead tries; made at the first such attempt (it holds a
    // connection to the audio system of its own), closed between attempts, and swapped
    // with `device` when an attempt succeeds.
    std::unique_ptr<device::AudioDevice> spare;
};

}  // namespace zarn::host
