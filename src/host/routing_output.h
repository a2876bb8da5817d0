#pragma once
// The output every engine owns: one card output, the engine's stream output and an
// optional router output; each call goes to the one that the output name selects.
#include <cstdint>
#include <memory>
#include <string>

#include "host/output.h"
#include "host/stream_output.h"

namespace zarn::host {

class RoutingOutput final : public Output {
public:
    // `device` and `stream` must not be null; `router` may be (this system never has one).
    RoutingOutput(std::unique_ptr<Output> device, std::unique_ptr<StreamOutput> stream,
                  std::unique_ptr<Output> router);
    // Closes all three, then destroys the router, the stream and the card output.
    ~RoutingOutput() override;

    // Stream names go to the stream output, router card names to the router (possibly
    // absent), every other name to the card output.
    [[nodiscard]] Output* route(const std::string& name) const;

    // Closes every other open output, makes the routed one active and opens it. A router
    // card name with no router fails with "no VEMO on this system".
    bool open(const std::string& name, std::uint32_t rate, RenderCallback render,
              std::string& error) override;
    void close() override;  // closes all three; the active output stays chosen
    [[nodiscard]] bool isOpen() const override;
    [[nodiscard]] std::uint32_t periodFrames() const override;
    [[nodiscard]] bool hasDevice(const std::string& name) override;
    // The active output's event while it is open; otherwise "" and nothing is taken.
    [[nodiscard]] std::string takeEvent() override;
    // When `name` routes to the output that is active and open, that output opens it in
    // place of what it plays (see Output::openInstead); otherwise as open().
    bool openInstead(const std::string& name, std::uint32_t rate, RenderCallback render,
                     std::string& error) override;

    // For the stream commands (pace, burst), which address the stream output directly.
    [[nodiscard]] StreamOutput& streamOutput() const { return *stream_; }

private:
    std::unique_ptr<Output> device_;
    std::unique_ptr<StreamOutput> stream_;
    std::unique_ptr<Output> router_;
    Output* active_ = nullptr;  // chosen by the last open; null before any or for an absent router
};

}  // namespace zarn::host
