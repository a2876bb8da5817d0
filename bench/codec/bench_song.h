#pragma once
// The 4-minute benchmark song (44.1 kHz stereo, 256 kbit/s AAC-LC), made once with ffmpeg
// in the temp dir and shared by the decoding and loading benchmarks, and the bare fdk-aac
// decode of its access units that both compare against.
#include <fdk-aac/aacdecoder_lib.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "bench_shared.h"
#include "codec/decode.h"
#include "codec/mp4_demux.h"

namespace zarn::bench {

inline const std::string& songPath() {
    static const std::string path = benchSongPath(240);
    return path;
}

inline const std::vector<std::uint8_t>& songBytes() {
    static const std::vector<std::uint8_t> bytes = fileBytes(songPath());
    return bytes;
}

// fdk-aac alone over every access unit of `demux`, with a fresh decoder: `onFrame(code)`
// runs after each decode with its result code and `scratch` holding its output.
template <typename OnFrame>
void bareFdkDecode(const std::vector<std::uint8_t>& bytes, const codec::Mp4DemuxResult& demux,
                   std::vector<INT_PCM>& scratch, OnFrame onFrame) {
    std::string error;
    const codec::detail::FdkDecoder decoder = codec::detail::openFdkRaw(demux.asc, 2, error);
    for (const codec::Mp4Sample& unit : demux.samples) {
        codec::detail::fillUnit(decoder.get(), bytes, unit);
        onFrame(aacDecoder_DecodeFrame(decoder.get(), scratch.data(), static_cast<INT>(scratch.size()), 0));
    }
}

inline double processCpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

}  // namespace zarn::bench
