#pragma once
// Reads a whole RIFF/WAVE file held in memory into interleaved signed 16-bit samples at the
// file's own rate and channel count (no resampling, no channel mapping).
//
// Free functions without state or locks, callable on any thread. Every multi-byte field is
// little-endian; nothing is read outside the span and nothing throws except on exhausted
// memory. The sample buffer is never larger than the bytes of the data it came from allow.
#include <cstdint>
#include <span>
#include <vector>

namespace zarn::codec {

enum class WavError : std::uint32_t {
    Ok = 0,
    NotRiffWave = 1,
    ChunkOverrun = 2,
    UnsupportedFormat = 3,
    NoSamples = 4,
};

struct WavData {
    WavError error = WavError::Ok;       // the other fields count only when Ok
    std::vector<std::int16_t> samples;   // interleaved, channel order as in the file
    std::uint32_t sampleRate = 0;        // Hz, never 0 on success
    std::uint32_t channels = 0;          // never 0 on success
    std::uint64_t frames = 0;            // samples.size() / channels, exactly
};

// At least 12 bytes, "RIFF" at 0 and "WAVE" at 8.
[[nodiscard]] bool looksLikeWav(std::span<const std::uint8_t> bytes) noexcept;

// PCM 8/16/24/32-bit and IEEE float 32/64-bit, plain or extensible headers.
[[nodiscard]] WavData readWav(std::span<const std::uint8_t> bytes);

// A fixed lower-case sentence for each value; "unknown wav error" past the table. Never null.
[[nodiscard]] const char* wavErrorText(WavError error) noexcept;

}  // namespace zarn::codec
