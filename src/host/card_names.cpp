/*
 * Decides whether a listed sound-card name and a wanted name denote the same card. sameCardName
 * compares bytes with ASCII case folded, then retries after withoutUsbSuffix strips a trailing USB
 * id from the wanted name, then after withoutMacTransport strips one transport word from that
 * result.
 */
#include "host/card_names.h"

#include <array>

namespace zarn::host {
namespace {

// Tried in this order; "Bluetooth LE" comes after "Bluetooth", which cannot match its end.
constexpr std::array<std::string_view, 14> kTransports = {
    "Built-in", "Aggregate", "AutoAggregate", "Virtual", "PCI", "USB", "FireWire",
    "Bluetooth", "Bluetooth LE", "HDMI", "DisplayPort", "AirPlay", "AVB", "Thunderbolt"};

constexpr std::size_t kUsbSuffixBytes = 12;   // " (1234:abcd)"

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Bytes below 0x80 fold to ASCII lower case; UTF-8 bytes compare unchanged.
unsigned char foldByte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b - 'A' + 'a') : b;
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (foldByte(a[i]) != foldByte(b[i])) return false;
    return true;
}

}  // namespace

std::string withoutUsbSuffix(std::string_view name) {
    const std::size_t n = name.size();
    // A name of twelve bytes or fewer stays whole, so stripping never leaves an empty name.
    if (n < kUsbSuffixBytes + 1) return std::string(name);
    const std::string_view s = name.substr(n - kUsbSuffixBytes);
    bool ok = s[0] == ' ' && s[1] == '(' && s[6] == ':' && s[11] == ')';
    // Hex digits of either case pass: "Desk (0a1b:2C3d)" becomes "Desk".
    for (std::size_t i : {2, 3, 4, 5, 7, 8, 9, 10}) ok = ok && isHexDigit(s[i]);
    return std::string(ok ? name.substr(0, n - kUsbSuffixBytes) : name);
}

std::string withoutMacTransport(std::string_view name) {
    if (name.empty() || name.back() != ')') return std::string(name);
    for (std::string_view word : kTransports) {
        const std::string suffix = " (" + std::string(word) + ")";
        // The strict size test leaves a name that is only the suffix unchanged; the loop returns
        // at the first table word that matches.
        if (suffix.size() < name.size() && name.ends_with(suffix))
            return std::string(name.substr(0, name.size() - suffix.size()));
    }
    return std::string(name);
}

bool sameCardName(std::string_view have, std::string_view want) {
    if (want.empty()) return false;
    if (sameIgnoringCase(have, want)) return true;
    const std::string u = withoutUsbSuffix(want);
    // Skips a repeated comparison when no USB id was stripped. Example: "Desk (USB) (1234:abcd)"
    // becomes "Desk (USB)" here and "Desk" below.
    if (u != want && sameIgnoringCase(have, u)) return true;
    const std::string t = withoutMacTransport(u);
    // Nothing stripped means t equals a string that was already compared above.
    if (t == u) return false;
    return sameIgnoringCase(have, t);
}

}  // namespace zarn::host
