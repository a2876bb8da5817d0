/*
 * Reads typed values out of a JSON request by key; every reader goes through one lookup helper
 * that gives null for a non-object request or an absent key, so all of them fall back the same
 * way.
 */
#include "main/args.h"

#include <cmath>

namespace zarn {
namespace {

// The pointer aims into `request` and stays valid only while that request lives unchanged.
const nlohmann::json* member(const nlohmann::json& request, std::string_view key) {
    if (!request.is_object()) return nullptr;
    const auto it = request.find(key);
    return it == request.end() ? nullptr : &*it;
}

}  // namespace

std::string str(const nlohmann::json& request, std::string_view key) {
    const nlohmann::json* v = member(request, key);
    if (v == nullptr || !v->is_string()) return {};
    return v->get_ref<const std::string&>();
}

double num(const nlohmann::json& request, std::string_view key, double fallback) {
    const nlohmann::json* v = member(request, key);
    if (v == nullptr || !v->is_number()) return fallback;
    double value = 0;
    // Each number kind is read as itself before widening, so integers above 2^53 round to the
    // nearest double.
    if (v->is_number_unsigned()) {
        value = static_cast<double>(v->get<std::uint64_t>());
    } else if (v->is_number_integer()) {
        value = static_cast<double>(v->get<std::int64_t>());
    } else {
        value = v->get<double>();
    }
    return std::isfinite(value) ? value : fallback;
}

std::uint64_t u64(const nlohmann::json& request, std::string_view key) {
    const nlohmann::json* v = member(request, key);
    if (v == nullptr || !v->is_number()) return 0;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) {
        const std::int64_t i = v->get<std::int64_t>();
        // Zero and negatives give 0, the same as a missing key: -5 gives 0.
        return i > 0 ? static_cast<std::uint64_t>(i) : 0;
    }
    const double d = v->get<double>();
    // Doubles are exact integers only up to 2^53; 9e15 keeps identifiers below that.
    if (std::isfinite(d) && d > 0 && d < 9e15) return static_cast<std::uint64_t>(d);
    return 0;
}

}  // namespace zarn
