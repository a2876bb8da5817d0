// Arbitrary header text through the control process's frame handling: JSON parsing,
// argument readers and the command table. Replies go to /dev/null. The simulated cards
// stand in for the sound cards, so "devices" answers without reaching the sound system.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "host/frame.h"
#include "main/host.h"

namespace {

std::unique_ptr<zarn::Host> makeHost() {
    zarn::HostConfig config;
    config.nullOutput = true;
    return std::make_unique<zarn::Host>(config);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::unique_ptr<zarn::Host> host = [] {
        zarn::g_protoFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        return makeHost();
    }();
    zarn::host::Frame frame;
    frame.header.assign(reinterpret_cast<const char*>(data), size);
    host->handleFrame(frame);
    if (host->quitting()) host = makeHost();
    return 0;
}
