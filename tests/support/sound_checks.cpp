/*
 * Makes the test signals the parent sends and measures the loudness of what comes back: tones as
 * interleaved stereo samples, samples as little-endian bytes, and loudness through libebur128's
 * integrated mode.
 */
#include "support/sound_checks.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>

namespace zarn::test {

double loudnessLufs(const std::vector<std::int16_t>& pcm, std::uint32_t channels, std::uint32_t rate,
                    std::uint64_t first, std::uint64_t count) {
    double lufs = -std::numeric_limits<double>::infinity();
    // A frame is one sample per channel, and zero channels gives no frames. Clamping first before
    // count keeps frames - first from wrapping: with 100 frames and first 150, first becomes 100
    // and count 0.
    const std::uint64_t frames = channels == 0 ? 0 : pcm.size() / channels;
    first = std::min(first, frames);
    count = std::min(count, frames - first);
    ebur128_state* state = ebur128_init(channels, rate, EBUR128_MODE_I);
    if (state == nullptr) return lufs;
    ebur128_add_frames_short(state, pcm.data() + first * channels, count);
    ebur128_loudness_global(state, &lufs);
    ebur128_destroy(&state);
    return lufs;
}

std::vector<std::int16_t> stereoTone(double hz, double seconds, double amplitude, std::uint32_t rate) {
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<std::int16_t> out(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const double v = amplitude * 32767 * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate);
        out[2 * i] = out[2 * i + 1] = static_cast<std::int16_t>(std::lround(v));
    }
    return out;
}

std::vector<std::uint8_t> pcmBytes(const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> bytes(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The cast to unsigned keeps the two's-complement bits, so -2 (0xFFFE) becomes the bytes
        // FE then FF.
        const auto u = static_cast<std::uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    }
    return bytes;
}

}  // namespace zarn::test
