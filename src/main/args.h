#pragma once
// Readers of request arguments. They never fail or throw: a missing member, a wrong JSON
// type and a non-finite number all give the same fallback.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zarn {

// The member's string value, else "".
[[nodiscard]] std::string str(const nlohmann::json& request, std::string_view key);
// The member's finite numeric value (any number kind), else `fallback`.
[[nodiscard]] double num(const nlohmann::json& request, std::string_view key, double fallback);
// Identifiers ("seq", "voice", "clipId"): unsigned integers whole, positive signed
// integers, floats in (0, 9e15) truncated; anything else 0.
[[nodiscard]] std::uint64_t u64(const nlohmann::json& request, std::string_view key);

}  // namespace zarn
