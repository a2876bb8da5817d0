// decodeAudio on arbitrary bytes, WAV and MP4 alike, with options taken from the first byte
// (bits 0-2: output rate, 3-5: channel count, 6: gapless). Every outcome is a value, a
// result's fields agree with each other and with the budget, a WAV decode agrees with the
// WAV reader, and nothing is read outside the input. Reaches the delay flush, the trims,
// the nominal length, channel mapping and resampling.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "codec/decode.h"
#include "codec/wav.h"

namespace {

using namespace zarn::codec;

constexpr std::uint32_t kRates[8] = {0, 48000, 44100, 8000, 22050, 96000, 32000, 192000};

void checkWav(std::span<const std::uint8_t> file, std::uint32_t wanted, const DecodeResult& r) {
    const WavData w = readWav(file);
    if (w.error != WavError::Ok) {
        const bool unreadable = w.error == WavError::UnsupportedFormat || w.error == WavError::UnsupportedRate;
        const DecodeError expected = unreadable ? DecodeError::NoDecoder : DecodeError::OpenFailed;
        if (r.error != expected || r.detail != wavErrorDetail(w)) std::abort();
        return;
    }
    if (r.error != DecodeError::Ok) {
        if (r.error != DecodeError::BitstreamFailed) std::abort();   // only the budget refuses
        return;
    }
    if (w.sampleRate < kMinWavRate || w.sampleRate > kMaxWavRate) std::abort();
    if (r.sourceRate != w.sampleRate || r.primingFrames != 0 || r.channels != wanted) std::abort();
    if (r.rate == w.sampleRate) {
        if (r.frames != w.frames) std::abort();
        if (r.channels == w.channels && r.pcm != w.samples) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    DecodeOptions options;
    options.rate = kRates[data[0] & 7u];
    options.channels = (data[0] >> 3) & 7u;
    options.gapless = ((data[0] >> 6) & 1u) != 0;
    const std::span<const std::uint8_t> file(data + 1, size - 1);
    const DecodeResult r = decodeAudio(file, options);

    if (decodeErrorText(r.error) == "unknown decode error") std::abort();
    if (r.error != DecodeError::Ok) {
        if (r.detail.empty() || !r.pcm.empty() || r.frames != 0) std::abort();
    } else {
        // An MP4's channel count is the decoder's, which was asked for the wanted count.
        if (!r.detail.empty() || r.channels == 0 || r.rate == 0 || r.sourceRate == 0) std::abort();
        if (r.rate != (options.rate == 0 ? r.sourceRate : options.rate)) std::abort();
        if (r.pcm.size() != r.frames * r.channels || r.pcm.size() > kMaxDecodedSamples) std::abort();
        if (r.seconds != static_cast<double>(r.frames) / r.rate) std::abort();
        if (!options.gapless && r.primingFrames != 0) std::abort();
    }
    if (looksLikeWav(file)) checkWav(file, options.channels == 0 ? 2 : options.channels, r);
    return 0;
}
