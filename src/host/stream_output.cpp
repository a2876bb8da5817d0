#include "host/stream_output.h"

namespace zarn::host {

bool StreamOutput::isStreamName(std::string_view name) noexcept {
    constexpr std::string_view kPrefix = "stream:";
    if (name.size() < kPrefix.size() + 1 || name.size() > 127 || !name.starts_with(kPrefix)) {
        return false;
    }
    for (char c : name.substr(kPrefix.size())) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        c == '-' || c == '.' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace zarn::host
