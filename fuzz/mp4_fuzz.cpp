// readMp4AudioTrack and readMp4Gapless on arbitrary bytes: every outcome is a value, every
// access unit lies inside the input, and nothing is read outside it.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "codec/mp4_demux.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zarn::codec;
    const std::span<const std::uint8_t> bytes(data, size);
    const Mp4DemuxResult r = readMp4AudioTrack(bytes);
    if (mp4DemuxErrorText(r.error) == nullptr) std::abort();
    if (r.error == Mp4DemuxError::Ok) {
        if (r.samples.empty() || r.timescale == 0) std::abort();
        if (r.asc.empty() || r.asc.size() > 64) std::abort();
        for (const Mp4Sample& s : r.samples)
            if (s.offset > size || s.size > size - s.offset) std::abort();
    }
    const auto gapless = readMp4Gapless(bytes);
    if (gapless && (gapless->timescale == 0 || gapless->priming == 0 || gapless->remainder != 0)) std::abort();
    return 0;
}
