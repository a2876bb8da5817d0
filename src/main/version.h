#pragma once
#include <cstdint>

namespace zarn {

inline constexpr char kAppVersion[] = "0.1.0";
inline constexpr int kProtocolVersion = 1;
inline constexpr char kDecoderName[] = "fdk";
// Every engine renders at this rate, two channels.
inline constexpr std::uint32_t kRate = 48000;

}  // namespace zarn
