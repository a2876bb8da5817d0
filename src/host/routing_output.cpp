/*
 * Forwards each Output call to one of three owned outputs (card, stream, router), chosen by the
 * output name. route() maps a name to an output. open() closes the other open outputs, records the
 * routed one in active_ and opens it. isOpen, periodFrames and takeEvent then consult active_.
 * close() closes all three but keeps active_, so isOpen turns false while the choice stays.
 */
#include "host/routing_output.h"

#include <utility>

namespace zarn::host {

RoutingOutput::RoutingOutput(std::unique_ptr<Output> device, std::unique_ptr<StreamOutput> stream,
                             std::unique_ptr<Output> router)
    : device_(std::move(device)), stream_(std::move(stream)), router_(std::move(router)) {}

// Closes first, then releases each output explicitly, router first and card output last.
RoutingOutput::~RoutingOutput() {
    close();
    router_.reset();
    stream_.reset();
    device_.reset();
}

Output* RoutingOutput::route(const std::string& name) const {
    // The stream test comes first, so a valid stream name never reaches the router test.
    if (StreamOutput::isStreamName(name)) return stream_.get();
    if (isVemoName(name)) return router_.get();
    return device_.get();
}

bool RoutingOutput::open(const std::string& name, std::uint32_t rate, RenderCallback render,
                         std::string& error) {
    Output* target = route(name);
    // Each pointer is cast to Output* so the braced list has one element type; a null router is
    // skipped.
    for (Output* other : {static_cast<Output*>(device_.get()), static_cast<Output*>(stream_.get()),
                          router_.get()}) {
        if (other != nullptr && other != target && other->isOpen()) other->close();
    }
    // Set even when null, so isOpen and periodFrames then report false and 0.
    active_ = target;
    if (target == nullptr) {
        error = "no VEMO on this system";
        return false;
    }
    return target->open(name, rate, std::move(render), error);
}

bool RoutingOutput::openInstead(const std::string& name, std::uint32_t rate, RenderCallback render,
                                std::string& error) {
    Output* target = route(name);
    // A name routed away from the active output, or an active output that is closed, takes the
    // full open path; for example, moving from a card name to "stream:a" closes the card output.
    if (target == nullptr || target != active_ || !target->isOpen())
        return open(name, rate, std::move(render), error);
    return target->openInstead(name, rate, std::move(render), error);
}

void RoutingOutput::close() {
    if (device_) device_->close();
    if (stream_) stream_->close();
    if (router_) router_->close();
}

bool RoutingOutput::isOpen() const { return active_ != nullptr && active_->isOpen(); }

std::uint32_t RoutingOutput::periodFrames() const {
    return active_ != nullptr ? active_->periodFrames() : 0;
}

bool RoutingOutput::hasDevice(const std::string& name) {
    Output* target = route(name);
    return target != nullptr && target->hasDevice(name);
}

std::string RoutingOutput::takeEvent() {
    if (active_ == nullptr || !active_->isOpen()) return {};
    return active_->takeEvent();
}

}  // namespace zarn::host
