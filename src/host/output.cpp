/*
 * Checks the audio router's card-name form: the "vemo:" prefix followed by exactly eight
 * lower-case hexadecimal digits.
 */
#include "host/output.h"

namespace zarn::host {

bool isVemoName(std::string_view name) noexcept {
    constexpr std::string_view kPrefix = "vemo:";
    if (name.size() != kPrefix.size() + 8 || !name.starts_with(kPrefix)) return false;
    for (char c : name.substr(kPrefix.size())) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace zarn::host
