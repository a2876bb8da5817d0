// Arbitrary header text through the control process's frame handling: JSON parsing,
// argument readers and the command table. Replies go to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "host/frame.h"
#include "main/host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::unique_ptr<zarn::Host> host = [] {
        zarn::g_protoFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        return std::make_unique<zarn::Host>(zarn::HostConfig{});
    }();
    zarn::host::Frame frame;
    frame.header.assign(reinterpret_cast<const char*>(data), size);
    host->handleFrame(frame);
    if (host->quitting()) host = std::make_unique<zarn::Host>(zarn::HostConfig{});
    return 0;
}
