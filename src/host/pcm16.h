#pragma once
// Float to signed 16-bit conversion shared by the capture file and the network stream.
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace zarn::host {

// x = sample x 32767 in double; NaN gives 0; clamped to -32768..32767; halves rounded
// away from zero. Audio-safe.
[[nodiscard]] inline std::int16_t floatToPcm16(float sample) noexcept {
    const double x = static_cast<double>(sample) * 32767.0;
    if (std::isnan(x)) return 0;
    if (x >= 32767.0) return 32767;
    if (x <= -32768.0) return -32768;
    return static_cast<std::int16_t>(x >= 0 ? x + 0.5 : x - 0.5);
}

// Audio-safe; `in` and `out` hold `count` samples each.
inline void floatsToPcm16(const float* in, std::int16_t* out, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) out[i] = floatToPcm16(in[i]);
}

}  // namespace zarn::host
