#pragma once
// Signals the parent sends (tone songs, clip payloads) and the loudness of what comes back;
// the other measures live with the engine rig (support/engine_rig.h).
#include <cstdint>
#include <limits>
#include <vector>

namespace zarn::test {

// Integrated loudness (libebur128, ITU-R BS.1770) in LUFS of `count` frames of interleaved
// 16-bit PCM from frame `first` (clipped to what there is); -inf when unmeasurable.
double loudnessLufs(const std::vector<std::int16_t>& pcm, std::uint32_t channels, std::uint32_t rate,
                    std::uint64_t first = 0, std::uint64_t count = std::numeric_limits<std::uint64_t>::max());

// Interleaved stereo: a sine of `hz` on both channels, peak `amplitude` (0..1 of full scale).
std::vector<std::int16_t> stereoTone(double hz, double seconds, double amplitude, std::uint32_t rate = 48000);

// Little-endian bytes of 16-bit samples (a clip payload or a WAV body).
std::vector<std::uint8_t> pcmBytes(const std::vector<std::int16_t>& samples);

}  // namespace zarn::test
