#pragma once
// What several benchmark programs share: their songs, made once with ffmpeg in the temp dir,
// and the sound-card tests' private sound server, started for a run when none answers (a
// program that uses it links tests/support/sound_server.cpp; see bench/CMakeLists.txt).
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/sound_server.h"

namespace zarn::bench {

// A song of `seconds` s, 44.1 kHz stereo AAC-LC at 256 kbit/s: moving tones, a chord and
// some noise, a signal that keeps the encoder busy. Made once as
// <temp>/zarn-bench/song<seconds>_256k.m4a; the program exits when ffmpeg fails.
inline std::string benchSongPath(int seconds) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / "zarn-bench";
    fs::create_directories(dir);
    const fs::path song = dir / ("song" + std::to_string(seconds) + "_256k.m4a");
    if (!fs::exists(song)) {
        const fs::path tmp = dir / ("tmp-" + std::to_string(::getpid()) + ".m4a");
        const std::string cmd =
            "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
            "'aevalsrc=0.25*sin(2*PI*(220+30*sin(0.5*t))*t)+0.1*sin(2*PI*1320*t)*sin(3*t)"
            "+0.05*sin(2*PI*5500*t)+0.03*(random(0)-0.5)"
            "|0.25*sin(2*PI*(330+20*sin(0.3*t))*t)+0.1*sin(2*PI*990*t)*cos(2*t)"
            "+0.05*sin(2*PI*7100*t)+0.03*(random(1)-0.5):s=44100:d=" +
            std::to_string(seconds) +
            "' -map_metadata -1 -fflags +bitexact -c:a aac -profile:a aac_low -flags:a +bitexact "
            "-b:a 256k '" + tmp.string() + "'";
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "could not make the benchmark song\n");
            std::exit(1);
        }
        fs::rename(tmp, song);
    }
    return song.string();
}

// A whole file's bytes (empty when it cannot be read).
inline std::vector<std::uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The sound-card tests' private sound server (tests/support/pulse-server) in a temporary
// directory, pointed at by the PULSE_* variables, when none answers: its directory, or
// empty when one already answers or this one would not start.
inline std::string startSoundServer() {
    if (test::soundServerUp()) return {};
    char pattern[] = "/tmp/zarn-bench-pa.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return {};
    const std::string dir = pattern;
    ::setenv("PULSE_SERVER", ("unix:" + dir + "/native").c_str(), 1);
    ::setenv("PULSE_RUNTIME_PATH", (dir + "/runtime").c_str(), 1);
    ::setenv("PULSE_STATE_PATH", (dir + "/state").c_str(), 1);
    ::setenv("PULSE_COOKIE", (dir + "/cookie").c_str(), 1);
    ::setenv("PULSE_CLIENTCONFIG", (dir + "/client.conf").c_str(), 1);
    const std::string script = std::string(ZARN_SOURCE_DIR) + "/tests/support/pulse-server";
    if (test::runTool({"bash", script, "start", dir}).status != 0) return {};
    return dir;
}

// Stops a server startSoundServer started (nothing for an empty directory).
inline void stopSoundServer(const std::string& dir) {
    if (dir.empty()) return;
    test::runTool({"bash", std::string(ZARN_SOURCE_DIR) + "/tests/support/pulse-server", "stop", dir});
}

}  // namespace zarn::bench
