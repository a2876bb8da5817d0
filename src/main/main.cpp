// zarn-audio: the audio process of a venue music player. The parent drives it over
// framed JSON on standard input; replies, events and stream audio leave on the standard
// output it was started with; diagnostics go to standard error.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "host/device_output.h"
#include "main/host.h"
#include "main/log.h"
#include "main/version.h"

namespace {

const char* envOrEmpty(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "" : value;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zarn;

    bool nullOutput = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("zarn-audio %s (%s)\n", kAppVersion, kDecoderName);
            return 0;
        }
        if (std::strcmp(argv[i], "--list-devices") == 0) {
            for (const host::DeviceEntry& device : host::listDevices())
                std::printf("%s%s\n", device.isDefault ? "* " : "  ", device.name.c_str());
            return 0;
        }
        if (std::strcmp(argv[i], "--null-output") == 0) nullOutput = true;
    }

    // Frames go to a private duplicate of stdout; anything else printed lands on stderr.
    g_protoFd = ::dup(1);
    ::dup2(2, 1);

    // A parent that closes our stdout must end the process through the orderly
    // write-failure path (status 0), not through SIGPIPE's default action. Blocking the
    // signal in every thread makes the write fail with EPIPE instead; no handler is
    // installed and no disposition changes.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    HostConfig config;
    config.nullOutput = nullOutput;
    config.capturePath = envOrEmpty("ZARN_AUDIO_CAPTURE");
    logf("%s started (protocol %d, decoder %s%s)", kAppVersion, kProtocolVersion, kDecoderName,
         nullOutput ? ", null output" : "");

    Host host(std::move(config));
    if (std::strcmp(envOrEmpty("ZARN_STREAM"), "off") == 0) {
        host.setSongsCompressed(false);
        logf("songs decoded whole (ZARN_STREAM=off)");
    }
    host.startFeeder();
    host.run();
    return 0;
}
