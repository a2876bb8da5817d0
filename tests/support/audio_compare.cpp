/*
 * Helpers for decoder tests: a reference decode through an external ffmpeg process, two measures
 * that compare PCM buffers, and byte-level edits to an MP4 that keeps all its samples in one
 * chunk. The edits find the stsz and stco boxes by a byte search and read and write their
 * big-endian fields with bounds-checked access. They then rewrite the sample table so that chosen
 * units are emptied or filled with junk.
 */
#include "support/audio_compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace zarn::test {

std::vector<std::int16_t> ffmpegDecode(const std::string& path, std::uint32_t channels,
                                       std::uint32_t rate) {
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -i '" + path + "' -ac " +
                      std::to_string(channels);
    if (rate != 0) cmd += " -ar " + std::to_string(rate);
    // Raw little-endian 16-bit samples go to standard output, which is read back through the pipe
    // below.
    cmd += " -f s16le -acodec pcm_s16le -";
    std::vector<std::int16_t> pcm;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "could not run " << cmd;
        return pcm;
    }
    std::int16_t buffer[8192];
    std::size_t got = 0;
    while ((got = std::fread(buffer, sizeof(std::int16_t), 8192, pipe)) > 0)
        pcm.insert(pcm.end(), buffer, buffer + got);
    // A nonzero exit status discards whatever was read, so a partial decode never reaches a
    // comparison.
    if (::pclose(pipe) != 0) {
        ADD_FAILURE() << "ffmpeg failed: " << cmd;
        pcm.clear();
    }
    return pcm;
}

long crossCorrelationPeakLag(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b,
                             std::uint32_t channels, std::uint32_t channel, long maxLag) {
    const long framesA = static_cast<long>(a.size() / channels);
    const long framesB = static_cast<long>(b.size() / channels);
    long best = 0;
    double bestSum = -std::numeric_limits<double>::infinity();
    // Ties keep the most negative lag, since only a strictly larger sum replaces the best. If b[i
    // + 3] equals a[i], the sum peaks at lag 3.
    for (long lag = -maxLag; lag <= maxLag; ++lag) {
        double sum = 0;
        for (long i = 0; i < framesA; ++i) {
            const long j = i + lag;
            // Frames of a with no counterpart in b at this lag add nothing.
            if (j < 0 || j >= framesB) continue;
            sum += static_cast<double>(a[static_cast<std::size_t>(i) * channels + channel]) *
                   b[static_cast<std::size_t>(j) * channels + channel];
        }
        if (sum > bestSum) {
            bestSum = sum;
            best = lag;
        }
    }
    return best;
}

double snrDb(const std::vector<std::int16_t>& reference, const std::vector<std::int16_t>& test) {
    const std::size_t n = std::min(reference.size(), test.size());
    double signal = 0, noise = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double r = reference[i];
        const double d = r - test[i];
        signal += r * r;
        noise += d * d;
    }
    // Also reached when both inputs are empty.
    if (noise == 0) return std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(signal / noise);
}

std::size_t findFourCc(const std::vector<std::uint8_t>& bytes, const char* type, std::size_t from) {
    // The search starts at 4 because the box's 32-bit size comes before its type: a type found at
    // byte 40 gives a box starting at 36.
    for (std::size_t i = std::max<std::size_t>(from, 4); i + 4 <= bytes.size(); ++i)
        if (std::memcmp(bytes.data() + i, type, 4) == 0) return i - 4;
    return std::string::npos;
}

std::uint32_t readBe32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return (std::uint32_t{bytes.at(at)} << 24) | (std::uint32_t{bytes.at(at + 1)} << 16) |
           (std::uint32_t{bytes.at(at + 2)} << 8) | bytes.at(at + 3);
}

void writeBe32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    bytes.at(at) = static_cast<std::uint8_t>(value >> 24);
    bytes.at(at + 1) = static_cast<std::uint8_t>(value >> 16);
    bytes.at(at + 2) = static_cast<std::uint8_t>(value >> 8);
    bytes.at(at + 3) = static_cast<std::uint8_t>(value);
}

namespace {
struct SingleChunk {
    std::size_t stsz = 0, stco = 0;
    std::uint32_t units = 0;
};
bool singleChunk(const std::vector<std::uint8_t>& mp4, SingleChunk& at) {
    at.stsz = findFourCc(mp4, "stsz");
    at.stco = findFourCc(mp4, "stco");
    if (at.stsz == std::string::npos || at.stco == std::string::npos) return false;
    // After the 8-byte box header and 4 bytes of version and flags, stsz holds a common sample
    // size (0 means one size per unit follows) and stco holds its chunk count. Any other layout is
    // refused.
    if (readBe32(mp4, at.stsz + 12) != 0 || readBe32(mp4, at.stco + 12) != 1) return false;
    // The unit count; the per-unit sizes follow from offset 20, four bytes each.
    at.units = readBe32(mp4, at.stsz + 16);
    return true;
}
}  // namespace

bool emptyFirstAccessUnits(std::vector<std::uint8_t>& mp4, std::uint32_t count) {
    SingleChunk at;
    if (!singleChunk(mp4, at) || count > at.units) return false;
    std::uint32_t skipped = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        skipped += readBe32(mp4, at.stsz + 20 + 4 * i);
        writeBe32(mp4, at.stsz + 20 + 4 * i, 0);
    }
    // The chunk's offset moves past the emptied units so each later unit is still found at its own
    // bytes: sizes 300 and 280 with offset 1000 give 1580.
    writeBe32(mp4, at.stco + 16, readBe32(mp4, at.stco + 16) + skipped);
    return true;
}

bool corruptAccessUnit(std::vector<std::uint8_t>& mp4, std::uint32_t index) {
    SingleChunk at;
    if (!singleChunk(mp4, at) || index >= at.units) return false;
    std::size_t offset = readBe32(mp4, at.stco + 16);
    // A unit starts at the chunk offset plus the sizes of all units before it.
    for (std::uint32_t i = 0; i < index; ++i) offset += readBe32(mp4, at.stsz + 20 + 4 * i);
    const std::uint32_t size = readBe32(mp4, at.stsz + 20 + 4 * index);
    for (std::uint32_t i = 0; i < size; ++i) mp4.at(offset + i) = static_cast<std::uint8_t>(i * 37 + 11);
    return true;
}

}  // namespace zarn::test
