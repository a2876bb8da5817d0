#pragma once
// Reads a whole RIFF/WAVE file held in memory into interleaved signed 16-bit samples at the
// file's own rate and channel count (no resampling, no channel mapping).
//
// Free functions without state or locks, callable on any thread. Every multi-byte field is
// little-endian; nothing is read outside the span and nothing throws except on exhausted
// memory. The sample buffer is never larger than the bytes of the data it came from allow.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zarn::codec {

enum class WavError : std::uint32_t {
    Ok = 0,
    NotRiffWave = 1,
    ChunkOverrun = 2,
    UnsupportedFormat = 3,
    NoSamples = 4,
    UnsupportedRate = 5,   // the stated rate is outside kMinWavRate..kMaxWavRate
};

// Sample rates a WAV may state, in Hz. 8000 Hz is the lowest rate of telephone-band audio
// and of every standard rate family; 384000 Hz is the highest that studio converters
// record. Rates outside are refused (UnsupportedRate): a rate of a few Hz turns a small file
// into hours of audio once it is converted to the engine rate.
inline constexpr std::uint32_t kMinWavRate = 8000;
inline constexpr std::uint32_t kMaxWavRate = 384000;

struct WavData {
    WavError error = WavError::Ok;       // the other fields count only when Ok
    std::vector<std::int16_t> samples;   // interleaved, channel order as in the file
    std::uint32_t sampleRate = 0;        // Hz, never 0 on success; the stated rate on UnsupportedRate
    std::uint32_t channels = 0;          // never 0 on success
    std::uint64_t frames = 0;            // samples.size() / channels, exactly
};

// At least 12 bytes, "RIFF" at 0 and "WAVE" at 8.
[[nodiscard]] bool looksLikeWav(std::span<const std::uint8_t> bytes) noexcept;

// PCM 8/16/24/32-bit and IEEE float 32/64-bit, plain or extensible headers, at a rate of
// kMinWavRate to kMaxWavRate.
[[nodiscard]] WavData readWav(std::span<const std::uint8_t> bytes);

// A fixed lower-case sentence for each value; "unknown wav error" past the table. Never null.
[[nodiscard]] const char* wavErrorText(WavError error) noexcept;

// Why a failed read failed, for the one who sent the file: wavErrorText, except that a rate
// out of range is named with the rate the file states.
[[nodiscard]] std::string wavErrorDetail(const WavData& wav);

}  // namespace zarn::codec
