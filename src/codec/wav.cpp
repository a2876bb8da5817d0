/*
 * Parses a RIFF/WAVE file held in memory into interleaved 16-bit samples. readWav walks the chunks
 * after the 12-byte RIFF header, keeping the last "fmt " and "data" chunks it sees, then checks
 * format, rate and size in a fixed order before running every sample through convert. The
 * conversions and error texts are stateless; wavErrorDetail adds the rejected rate to the
 * UnsupportedRate sentence.
 */
#include "codec/wav.h"

#include <cmath>
#include <cstring>

namespace zarn::codec {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Format codes: 1 is integer PCM, 3 is IEEE float, and 0xFFFE is extensible, whose real code
// readFormat takes from the SubFormat.
constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint16_t kTagExtensible = 0xFFFE;

std::uint16_t le16(Bytes b, std::size_t at) noexcept {
    return std::uint16_t(b[at] | (b[at + 1] << 8));
}
std::uint32_t le32(Bytes b, std::size_t at) noexcept {
    return std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) | (std::uint32_t(b[at + 2]) << 16) |
           (std::uint32_t(b[at + 3]) << 24);
}
std::uint64_t le64(Bytes b, std::size_t at) noexcept {
    return std::uint64_t(le32(b, at)) | (std::uint64_t(le32(b, at + 4)) << 32);
}
// The caller has checked that four bytes exist at `at`.
bool idIs(Bytes b, std::size_t at, const char (&id)[5]) noexcept {
    return std::memcmp(b.data() + at, id, 4) == 0;
}

// `read` marks that a "fmt " chunk was seen; a later one replaces it whole.
struct Format {
    bool read = false;
    std::uint16_t tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
};

struct DataRange {
    bool found = false;
    std::size_t start = 0;
    std::size_t size = 0;
};

std::int16_t clamp16(std::int64_t v) noexcept {
    if (v > 32767) return 32767;
    if (v < -32768) return -32768;
    return std::int16_t(v);
}

// Non-finite values give 0; the rest scale by 2^15, round half away from zero and clamp.
std::int16_t fromFloat(double value) noexcept {
    if (!std::isfinite(value)) return 0;
    const double x = value * 32768.0;
    if (x >= 32767.0) return 32767;
    if (x <= -32768.0) return -32768;
    return std::int16_t(x >= 0 ? std::int32_t(x + 0.5) : std::int32_t(x - 0.5));
}

// One sample of the given layout at `at`. The integer forms round to the nearest 16-bit step
// with halves toward positive infinity (add half a step, then floor by arithmetic shift).
std::int16_t convert(Bytes b, std::size_t at, std::uint16_t tag, std::uint16_t bits) noexcept {
    if (tag == kTagPcm) {
        switch (bits) {
            // 8-bit PCM is unsigned around 128, so 0 gives -32768 and 255 gives 32512.
            case 8: return std::int16_t((std::int32_t(b[at]) - 128) * 256);
            case 16: return std::int16_t(le16(b, at));
            case 24: {
                std::int32_t s = std::int32_t(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16));
                // Sign-extends the 24-bit value; e.g. 0x7FFFFF gives (8388607 + 128) >> 8 = 32768,
                // which clamps to 32767.
                if (s & 0x800000) s -= 0x1000000;
                return clamp16((std::int64_t(s) + 128) >> 8);
            }
            // Reached only for 32-bit PCM, since supported() has filtered every other width.
            default: return clamp16((std::int64_t(std::int32_t(le32(b, at))) + 32768) >> 16);
        }
    }
    // Any tag that is not PCM here is float, as supported() allows no other.
    if (bits == 32) {
        float f;
        const std::uint32_t raw = le32(b, at);
        std::memcpy(&f, &raw, sizeof f);
        return fromFloat(double(f));
    }
    double d;
    const std::uint64_t raw = le64(b, at);
    std::memcpy(&d, &raw, sizeof d);
    return fromFloat(d);
}

bool supported(std::uint16_t tag, std::uint16_t bits) noexcept {
    if (tag == kTagPcm) return bits == 8 || bits == 16 || bits == 24 || bits == 32;
    if (tag == kTagFloat) return bits == 32 || bits == 64;
    return false;
}

WavData failed(WavError error) {
    WavData w;
    w.error = error;
    return w;
}

// Reads the "fmt " payload of size `size` (at least 16) at `at`.
WavError readFormat(Bytes b, std::size_t at, std::uint32_t size, Format& fmt) noexcept {
    fmt = {};
    fmt.read = true;
    fmt.tag = le16(b, at);
    fmt.channels = le16(b, at + 2);
    fmt.rate = le32(b, at + 4);
    fmt.bits = le16(b, at + 14);
    if (fmt.tag == kTagExtensible) {
        // At least 40 bytes are needed so the SubFormat at +24 lies inside the chunk.
        if (size < 40) return WavError::UnsupportedFormat;
        fmt.tag = le16(b, at + 24);   // first two bytes of the SubFormat GUID
    }
    return WavError::Ok;
}

}  // namespace

bool looksLikeWav(std::span<const std::uint8_t> bytes) noexcept {
    return bytes.size() >= 12 && idIs(bytes, 0, "RIFF") && idIs(bytes, 8, "WAVE");
}

WavData readWav(std::span<const std::uint8_t> bytes) {
    // The RIFF size field is never trusted: the file's extent is the span's length.
    if (!looksLikeWav(bytes)) return failed(WavError::NotRiffWave);
    // A WAVE header without eight more bytes cannot hold even one chunk header.
    if (bytes.size() < 20) return failed(WavError::ChunkOverrun);

    Format fmt;
    DataRange data;
    const std::size_t total = bytes.size();
    // pos <= total is tested before the subtraction, since padding can put pos one past the end.
    for (std::size_t pos = 12; pos <= total && total - pos >= 8;) {
        const std::uint32_t size = le32(bytes, pos + 4);
        const std::size_t payload = pos + 8;
        const std::size_t following = total - payload;
        // Any chunk that overruns ends the walk; only a data chunk is kept then.
        if (size > following) {
            // An overrunning data chunk (a recording cut short) still yields what is there.
            if (idIs(bytes, pos, "data") && fmt.read && following >= 1) data = {true, payload, following};
            break;
        }
        if (idIs(bytes, pos, "fmt ")) {
            if (size < 16) return failed(WavError::ChunkOverrun);
            if (const WavError e = readFormat(bytes, payload, size, fmt); e != WavError::Ok) return failed(e);
        } else if (idIs(bytes, pos, "data")) {
            // A later data chunk replaces an earlier one.
            data = {true, payload, size};
        }
        // E.g. a 3-byte chunk at 12 puts the next header at 12 + 8 + 3 + 1 = 24.
        pos = payload + size + (size & 1u);   // chunks are padded to an even length
    }

    // A missing or unusable "fmt " is reported as ChunkOverrun.
    if (!fmt.read || fmt.channels == 0 || fmt.rate == 0) return failed(WavError::ChunkOverrun);
    if (!data.found || data.size == 0) return failed(WavError::NoSamples);
    if (fmt.bits < 8) return failed(WavError::UnsupportedFormat);
    // The failure keeps the rate so wavErrorDetail can name it.
    if (fmt.rate < kMinWavRate || fmt.rate > kMaxWavRate) {
        WavData w = failed(WavError::UnsupportedRate);
        w.sampleRate = fmt.rate;
        return w;
    }
    // A width such as 12 bits gives 1 byte here but is refused by supported() below.
    const std::size_t width = fmt.bits / 8;
    if (data.size < width) return failed(WavError::NoSamples);
    if (!supported(fmt.tag, fmt.bits)) return failed(WavError::UnsupportedFormat);

    // A trailing partial frame is dropped; e.g. 10 bytes of 16-bit stereo give 5 samples and 2
    // frames, so 4 samples are kept.
    const std::size_t sampleCount = data.size / width;
    const std::size_t frames = sampleCount / fmt.channels;
    if (frames == 0) return failed(WavError::NoSamples);

    WavData w;
    // Samples keep the file's interleaved order.
    w.samples.resize(frames * fmt.channels);
    for (std::size_t i = 0; i < w.samples.size(); ++i)
        w.samples[i] = convert(bytes, data.start + i * width, fmt.tag, fmt.bits);
    w.sampleRate = fmt.rate;
    w.channels = fmt.channels;
    w.frames = frames;
    return w;
}

const char* wavErrorText(WavError error) noexcept {
    switch (error) {
        case WavError::Ok: return "ok";
        case WavError::NotRiffWave: return "not a RIFF/WAVE file";
        case WavError::ChunkOverrun: return "a WAV chunk runs past the end of the file";
        case WavError::UnsupportedFormat:
            return "this WAV uses a compressed or unusual sample format -- only uncompressed PCM and IEEE "
                   "float are read";
        case WavError::NoSamples: return "the WAV header is valid but carries no audio";
        case WavError::UnsupportedRate: return "the WAV's sample rate is outside the 8000 to 384000 Hz that are read";
    }
    return "unknown wav error";
}

std::string wavErrorDetail(const WavData& wav) {
    if (wav.error != WavError::UnsupportedRate) return wavErrorText(wav.error);
    return "the WAV's sample rate of " + std::to_string(wav.sampleRate) + " Hz is outside the " +
           std::to_string(kMinWavRate) + " to " + std::to_string(kMaxWavRate) + " Hz that are read";
}

}  // namespace zarn::codec
