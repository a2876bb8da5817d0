// readWav on arbitrary bytes: every outcome is a value, the sample count agrees with the
// frame count, and nothing is read outside the input.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "codec/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const zarn::codec::WavData w = zarn::codec::readWav(bytes);
    if (zarn::codec::wavErrorText(w.error) == nullptr) std::abort();
    if (w.error == zarn::codec::WavError::Ok) {
        if (w.channels == 0 || w.sampleRate == 0 || w.frames == 0) std::abort();
        if (w.samples.size() != w.frames * w.channels) std::abort();
        if (w.samples.size() > size) std::abort();   // at least one input byte per sample
    } else if (!w.samples.empty()) {
        std::abort();
    }
    if (zarn::codec::looksLikeWav(bytes) != (w.error != zarn::codec::WavError::NotRiffWave)) std::abort();
    return 0;
}
