#pragma once
// The 4-minute benchmark song (44.1 kHz stereo, 256 kbit/s AAC-LC), made once with ffmpeg
// in the temp dir and shared by the decoding and loading benchmarks, and the bare fdk-aac
// decode of its access units that both compare against.
#include <fdk-aac/aacdecoder_lib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/decode.h"
#include "codec/mp4_demux.h"

namespace zarn::bench {

inline const std::string& songPath() {
    static const std::string path = [] {
        namespace fs = std::filesystem;
        const fs::path dir = fs::temp_directory_path() / "zarn-bench";
        fs::create_directories(dir);
        const fs::path song = dir / "song240_256k.m4a";
        if (!fs::exists(song)) {
            // Moving tones, a chord and some noise: a signal that keeps the encoder busy.
            const fs::path tmp = dir / ("tmp-" + std::to_string(std::rand()) + ".m4a");
            const std::string cmd =
                "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                "'aevalsrc=0.25*sin(2*PI*(220+30*sin(0.5*t))*t)+0.1*sin(2*PI*1320*t)*sin(3*t)"
                "+0.05*sin(2*PI*5500*t)+0.03*(random(0)-0.5)"
                "|0.25*sin(2*PI*(330+20*sin(0.3*t))*t)+0.1*sin(2*PI*990*t)*cos(2*t)"
                "+0.05*sin(2*PI*7100*t)+0.03*(random(1)-0.5):s=44100:d=240' "
                "-map_metadata -1 -fflags +bitexact -c:a aac -profile:a aac_low -flags:a +bitexact "
                "-b:a 256k '" + tmp.string() + "'";
            if (std::system(cmd.c_str()) != 0) {
                std::fprintf(stderr, "could not make the benchmark song\n");
                std::exit(1);
            }
            fs::rename(tmp, song);
        }
        return song.string();
    }();
    return path;
}

inline const std::vector<std::uint8_t>& songBytes() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::ifstream in(songPath(), std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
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
