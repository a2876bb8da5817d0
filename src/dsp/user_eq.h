#pragma once
// The twelve-band user equaliser: its band table and the rules that clean its settings.
#include <array>
#include <span>
#include <string_view>
#include <vector>

namespace zarn::dsp {

struct UserEqBand {
    double hz;               // centre frequency
    std::string_view label;  // as shown to the user
};

inline constexpr std::array<UserEqBand, 12> kUserEqBands{{
    {31, "31"},     {62, "62"},     {125, "125"},   {250, "250"},
    {500, "500"},   {1000, "1k"},   {2000, "2k"},   {4000, "4k"},
    {8000, "8k"},   {12000, "12k"}, {16000, "16k"}, {20000, "20k"},
}};

// Limit in dB, both signs, of every user band and of the preamp.
inline constexpr double kUserEqRangeDb = 12.0;

// After sanitiseUserEq: exactly twelve finite bands and a finite preamp, all within
// +-kUserEqRangeDb.
struct UserEq {
    std::vector<double> bands;  // dB, one per kUserEqBands entry, in table order
    double preamp = 0.0;        // dB, ahead of the twelve bands
};

// Twelve bands of 0 dB and a 0 dB preamp. Allocates.
[[nodiscard]] UserEq flatUserEq();
// Always twelve bands: missing ones are 0, extra ones ignored, non-finite values 0, finite
// values clamped to +-kUserEqRangeDb; the preamp follows the same rule. Allocates.
[[nodiscard]] UserEq sanitiseUserEq(std::span<const double> bands, double preamp);

}  // namespace zarn::dsp
