#pragma once
// The abstract output an engine plays on, the render callback every output pulls audio
// through, and the output-name forms that decide where a name is routed.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace zarn::host {

// Fills `frames` interleaved frames of `channels` 32-bit float samples at `out`.
// Called on the output's own thread (sound-card callback, simulated-card or stream
// thread), only between a successful open() and the return of close(). Every output of
// this system calls it with 2 channels.
using RenderCallback = std::function<void(float* out, std::uint32_t frames, std::uint32_t channels)>;

// An engine's output. Every operation is called from the control thread only.
class Output {
public:
    // An output destroyed while open stops first: its render callback is never called again.
    virtual ~Output() = default;

    // Starts playing under `name` at `rate` Hz. Reopens: an open output first stops as
    // close() would. On failure returns false with a sentence in `error` and is closed;
    // on success `error` is left untouched.
    virtual bool open(const std::string& name, std::uint32_t rate, RenderCallback render,
                      std::string& error) = 0;
    // Stops playing; returns only after the last render call. Nothing when not open.
    virtual void close() = 0;
    [[nodiscard]] virtual bool isOpen() const = 0;
    // Frames per render call; 0 when the output reports none.
    [[nodiscard]] virtual std::uint32_t periodFrames() const = 0;
    // A later open() on `name` would find its target present.
    [[nodiscard]] virtual bool hasDevice(const std::string& name) = 0;
    // Takes the pending spontaneous event, leaving none: "" (none), "stopped" (the card
    // stopped on its own) or "rerouted" (the system moved the stream to another card).
    [[nodiscard]] virtual std::string takeEvent() = 0;
    // Opens `name` in place of what plays now, without silencing it first: what is open
    // keeps playing until `name` has opened, and only then gives way. On failure the output
    // is left as it was, still open where it was (check isOpen()), with a sentence in
    // `error`. This form has nothing to play beside: it reopens as open() does.
    virtual bool openInstead(const std::string& name, std::uint32_t rate, RenderCallback render,
                             std::string& error) {
        return open(name, rate, std::move(render), error);
    }

    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

protected:
    Output() = default;
};

// A card of the audio router: exactly "vemo:" and eight digits 0-9 or a-f (13 bytes).
// Upper-case hexadecimal digits do not count. Stream names are told apart by
// StreamOutput::isStreamName; the empty name is the system default card, and any other
// name (also a malformed "stream:" or "vemo:" name) is a sound-card name.
[[nodiscard]] bool isVemoName(std::string_view name) noexcept;

}  // namespace zarn::host
