#pragma once
// Matching a wanted sound-card name against the names the system lists. The same card can
// be spelled with a USB id suffix (" (1234:abcd)"), a transport suffix (" (USB)") or in
// another letter case; only the wanted name is ever stripped. Names are byte strings (UTF-8
// as the system reports them). Pure functions: any thread; they allocate only their results.
#include <string>
#include <string_view>

namespace zarn::host {

// The name without a trailing " (XXXX:XXXX)" of hexadecimal digits, when at least one byte
// remains before it; otherwise the name unchanged.
[[nodiscard]] std::string withoutUsbSuffix(std::string_view name);

// The name without one trailing " (<transport>)" suffix (case-sensitive, the first word of
// the transport table that matches), when something remains before it; otherwise unchanged.
[[nodiscard]] std::string withoutMacTransport(std::string_view name);

// Whether the listed card name `have` names the card asked for as `want`: exact, then
// ASCII-case-blind, then with the USB suffix and then one transport suffix taken off `want`.
// An empty `want` names no card.
[[nodiscard]] bool sameCardName(std::string_view have, std::string_view want);

}  // namespace zarn::host
