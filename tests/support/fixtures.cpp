/*
 * Builds test media on demand from a table that maps each fixture name to a shell command (ffmpeg
 * or sox), and keeps the results in a fixture directory for reuse. fixturePath looks a name up in
 * the table and hands the command to makeFixture, which puts a quoted temporary path wherever
 * "{out}" appears, runs the command and renames the output into place. A file already present
 * under the name is returned without running anything. fixtureBytes reads the result back.
 * Failures are recorded as gtest failures and come back as empty values. pcm16WavBytes needs no
 * tool: it writes a WAV in memory.
 */
#include "support/fixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

namespace zarn::test {
namespace {

namespace fs = std::filesystem;

// The spaces at both ends let this sit between other options when concatenated, as in aac() and
// video_first.m4a.
const std::string kAac = " -c:a aac -profile:a aac_low -flags:a +bitexact ";
const std::string kMono44 = "-f lavfi -i sine=frequency=1000:sample_rate=44100:duration=1";
const std::string kMono48 = "-f lavfi -i sine=frequency=1000:sample_rate=48000:duration=1";
// The expression is single-quoted because '|' separates the two channels in aevalsrc and would
// otherwise be read by the shell as a pipe.
std::string stereo(int rate) {
    // distinct left and right
    return "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*660*t):s=" + std::to_string(rate) + ":d=1'";
}
// `extra` goes after the bit rate and before the output path; the empty default only leaves a
// double space, which the shell ignores.
std::string aac(const std::string& input, const std::string& rate, const std::string& extra = "") {
    return "ffmpeg -nostdin -hide_banner -loglevel error -y " + input +
           " -map_metadata -1 -fflags +bitexact" + kAac + "-b:a " + rate + " " + extra + " {out}";
}
// sox reads no input (-n) and synthesizes 1 s; -D turns dithering off so repeated runs give the
// same bytes.
std::string sox(const std::string& format, const std::string& synth = "sine 440 vol 0.5") {
    return "sox -D -n " + format + " {out} synth 1 " + synth;
}

// 26 s of AAC-LC at `rate` with `channels` channels, from `source` (an aevalsrc expression
// pair left|right, mixed down for mono); waveform-coded throughout unless `noiseSubstitution`
// lets the encoder replace noisy bands by noise that the decoder draws itself.
std::string song26(const std::string& source, int rate, int channels, const std::string& bitrate,
                   bool noiseSubstitution = false) {
    // The rate and a 26 s duration are appended inside the quotes, so `source` must be a bare
    // aevalsrc expression. "-aac_pns 0" turns the encoder's noise substitution off; an empty extra
    // leaves it at the encoder's default.
    return aac("-f lavfi -i '" + source + ":s=" + std::to_string(rate) + ":d=26' -ac " + std::to_string(channels),
               bitrate, noiseSubstitution ? "" : "-aac_pns 0");
}
// Tones that move, and a little noise.
const std::string kMusic = "aevalsrc=0.3*sin(2*PI*(300+20*t)*t)+0.1*sin(2*PI*2500*t)*sin(3*t)+0.02*(random(0)-0.5)"
                           "|0.3*sin(2*PI*(500-5*t)*t)+0.1*sin(2*PI*1700*t)*cos(2*t)+0.02*(random(1)-0.5)";
// Peaks over full scale once coded: the decoder's limiter works on it throughout.
const std::string kLoud = "aevalsrc=0.98*sin(2*PI*(90+3*t)*t)+0.4*sin(2*PI*3300*t)*sin(5*t)"
                          "|0.98*sin(2*PI*(110-2*t)*t)+0.4*sin(2*PI*2900*t)*cos(4*t)";
// Loud noise at a low bit rate: the encoder substitutes much of it.
const std::string kNoisy = "aevalsrc=0.2*sin(2*PI*440*t)+0.15*(random(0)-0.5)|0.2*sin(2*PI*660*t)+0.15*(random(1)-0.5)";

// A function-local static, so the table is built once on first use. The key is also the file name,
// and its extension picks the container.
const std::map<std::string, std::string>& knownFixtures() {
    static const std::map<std::string, std::string> table = {
        {"mono44.m4a", aac(kMono44, "96k")},
        {"mono44_fast.m4a", aac(kMono44, "96k", "-movflags +faststart")},
        {"mono48.m4a", aac(kMono48, "96k")},
        {"stereo48.m4a", aac(stereo(48000), "128k")},
        {"stereo48_fast.m4a", aac(stereo(48000), "128k", "-movflags +faststart")},
        {"stereo44.m4a", aac(stereo(44100), "128k")},
        {"stereo48.aac", aac(stereo(48000), "128k", "-f adts")},
        {"video_first.m4a",
         "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=32x32:rate=5:duration=1 " +
             kMono44 + " -map 0:v -map 1:a -map_metadata -1 -fflags +bitexact -c:v mpeg4 -flags:v +bitexact" +
             kAac + "-b:a 96k {out}"},
        {"fragmented.m4a", aac(kMono44, "96k", "-movflags frag_keyframe+empty_moov")},
        {"mp3.mp4", "ffmpeg -nostdin -hide_banner -loglevel error -y " + kMono44 +
                        " -map_metadata -1 -fflags +bitexact -c:a libmp3lame -b:a 96k {out}"},
        {"alac.m4a", "ffmpeg -nostdin -hide_banner -loglevel error -y " + kMono44 +
                         " -map_metadata -1 -fflags +bitexact -c:a alac {out}"},
        {"song26_44m.m4a", song26(kMusic, 44100, 1, "96k")},
        {"song26_44s.m4a", song26(kMusic, 44100, 2, "160k")},
        {"song26_48m.m4a", song26(kMusic, 48000, 1, "96k")},
        {"song26_48s.m4a", song26(kMusic, 48000, 2, "160k")},
        {"song26_48loud.m4a", song26(kLoud, 48000, 2, "192k")},
        {"song26_44pns.m4a", song26(kNoisy, 44100, 2, "64k", true)},
        {"tone48s16.wav", sox("-r 48000 -c 2 -b 16", "sine 440 sine 660 vol 0.5")},
        {"tone44m24.wav", sox("-r 44100 -c 1 -b 24", "sine 1000 vol 0.5")},
        {"tone48f32.wav", sox("-r 48000 -c 2 -e floating-point -b 32")},
        {"tone48f64.wav", sox("-r 48000 -c 2 -e floating-point -b 64")},
        {"tone48s32.wav", sox("-r 48000 -c 2 -e signed-integer -b 32")},
        {"tone8u8.wav", sox("-r 8000 -c 1 -e unsigned-integer -b 8")},
        {"tone8ulaw.wav", sox("-r 8000 -c 1 -e u-law")},
        {"tone8alaw.wav", sox("-r 8000 -c 1 -e a-law")},
        {"tone8adpcm.wav", sox("-r 8000 -c 1 -e ima-adpcm")},
    };
    return table;
}

// Wraps the string in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen): a'b becomes 'a'\''b'.
std::string shellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

// A compile-time ZARN_FIXTURE_DIR wins over the temporary directory. A failure to create the
// directory is ignored here and shows up later, when the command cannot write its output.
std::string fixtureDir() {
#ifdef ZARN_FIXTURE_DIR
    fs::path dir = ZARN_FIXTURE_DIR;
#else
    fs::path dir = fs::temp_directory_path() / "zarn-fixtures";
#endif
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir.string();
}

// An unreadable file and an empty one both give an empty vector.
std::vector<std::uint8_t> readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Existence alone decides reuse: a file already under `name` is returned whatever `command` now
// says, which is why name and command must stay paired.
std::string makeFixture(const std::string& name, const std::string& command) {
    const fs::path target = fs::path(fixtureDir()) / name;
    std::error_code ec;
    if (fs::exists(target, ec)) return target.string();
    // Generate under a private name, then rename: a concurrent test sees the whole file or none.
    const fs::path temp = fs::path(fixtureDir()) / (".tmp-" + std::to_string(::getpid()) + "-" + name);
    std::string cmd = command;
    // Every "{out}" is replaced; 5 is the length of "{out}".
    for (std::size_t at = cmd.find("{out}"); at != std::string::npos; at = cmd.find("{out}"))
        cmd.replace(at, 5, shellQuote(temp.string()));
    // A command can exit 0 without writing anything, so the file's presence is checked as well as
    // the status.
    const int status = std::system(cmd.c_str());
    if (status != 0 || !fs::exists(temp, ec)) {
        fs::remove(temp, ec);
        ADD_FAILURE() << "fixture " << name << " could not be generated (status " << status << "): " << cmd;
        return {};
    }
    // When the rename fails, the temporary file is removed, and a target that exists by then
    // (another process got there first) is accepted as the fixture.
    fs::rename(temp, target, ec);
    if (ec) {
        fs::remove(temp, ec);
        if (!fs::exists(target)) {
            ADD_FAILURE() << "fixture " << name << " could not be stored";
            return {};
        }
    }
    return target.string();
}

std::string fixturePath(const std::string& name) {
    const auto& table = knownFixtures();
    const auto it = table.find(name);
    if (it == table.end()) {
        ADD_FAILURE() << "unknown fixture " << name;
        return {};
    }
    return makeFixture(name, it->second);
}

std::vector<std::uint8_t> fixtureBytes(const std::string& name) {
    const std::string path = fixturePath(name);
    if (path.empty()) return {};
    std::vector<std::uint8_t> bytes = readFileBytes(path);
    if (bytes.empty()) ADD_FAILURE() << "fixture " << name << " is empty or unreadable";
    return bytes;
}

// Builds the canonical 44-byte header, little-endian. For 1 s of 48 kHz stereo, samples has 96000
// entries, so dataBytes is 192000, the RIFF size is 192036 (the header's 44 bytes less the 8
// before this field) and the byte rate is 192000.
std::vector<std::uint8_t> pcm16WavBytes(std::uint32_t rate, std::uint16_t channels,
                                        const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> b;
    // Writes the low byte first, as RIFF requires.
    auto put32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i))); };
    auto put16 = [&](std::uint16_t v) { b.push_back(static_cast<std::uint8_t>(v)); b.push_back(static_cast<std::uint8_t>(v >> 8)); };
    auto tag = [&](const char* t) { for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(t[i])); };
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
    tag("RIFF"); put32(36 + dataBytes); tag("WAVE");
    tag("fmt "); put32(16); put16(1); put16(channels); put32(rate);
    put32(rate * channels * 2u); put16(static_cast<std::uint16_t>(channels * 2)); put16(16);
    tag("data"); put32(dataBytes);
    // The cast to uint16 keeps the two's-complement bits of negative samples.
    for (std::int16_t s : samples) put16(static_cast<std::uint16_t>(s));
    return b;
}

}  // namespace zarn::test
