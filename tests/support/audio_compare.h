#pragma once
// Independent references for decoder tests: ffmpeg's own decoder as a second opinion, and
// the measures that compare two decodes (alignment by cross-correlation, SNR).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zarn::test {

// Decodes `path` with ffmpeg to interleaved 16-bit PCM with `channels` channels, at the
// file's rate (rate 0) or resampled to `rate`. ffmpeg applies the file's edit list itself.
// Empty (and a test failure recorded) when ffmpeg fails.
std::vector<std::int16_t> ffmpegDecode(const std::string& path, std::uint32_t channels,
                                       std::uint32_t rate = 0);

// Lag in frames (within +-maxLag) at which channel `channel` of `b` best matches `a`:
// sum of a[i] * b[i + lag] is largest. 0 means the two are aligned.
long crossCorrelationPeakLag(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b,
                             std::uint32_t channels, std::uint32_t channel, long maxLag);

// Signal-to-noise ratio in dB of `test` against `reference` over their common length;
// +infinity when they are equal.
double snrDb(const std::vector<std::int16_t>& reference, const std::vector<std::int16_t>& test);

// Offset of the first box header of `type` (four characters) in `bytes` at or after `from`,
// found by a plain byte search for the type; npos when absent. Test-only: no box walking.
std::size_t findFourCc(const std::vector<std::uint8_t>& bytes, const char* type, std::size_t from = 0);

// Single-chunk MP4 surgery for decoder tests (one stco chunk, a size per unit in stsz, as
// ffmpeg writes short files). False when the layout is not that.
// Empties the first `count` access units without moving the others: their sizes become 0 and
// the chunk offset moves past their bytes. The decoder answers an empty unit "not enough bits".
bool emptyFirstAccessUnits(std::vector<std::uint8_t>& mp4, std::uint32_t count);
// Overwrites access unit `index` with junk bytes that the decoder rejects.
bool corruptAccessUnit(std::vector<std::uint8_t>& mp4, std::uint32_t index);

std::uint32_t readBe32(const std::vector<std::uint8_t>& bytes, std::size_t at);
void writeBe32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value);

}  // namespace zarn::test
