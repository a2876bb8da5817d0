#pragma once
// Reads the first AAC sound track of a whole, non-fragmented MP4 file (ISO/IEC 14496-12)
// held in memory: its AudioSpecificConfig (ISO/IEC 14496-3) and its access units, plus the
// encoder priming that the first track's edit list names.
//
// Every function is pure: no state, no locks, callable on any thread. Nothing is read
// outside the given bytes, nothing throws except on exhausted memory, and no allocation is
// sized by a table count before the bytes of that table are known to be present.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zarn::codec {

enum class Mp4DemuxError : std::uint32_t {
    Ok = 0,
    NotMp4 = 1,
    NoAudioTrack = 2,
    Fragmented = 3,
    BadTables = 4,
    NotAac = 5,
};

// One access unit: a byte range of the file.
struct Mp4Sample {
    std::uint64_t offset = 0;   // bytes from the start of the file
    std::uint32_t size = 0;     // bytes
};

struct Mp4DemuxResult {
    Mp4DemuxError error = Mp4DemuxError::Ok;   // the other fields count only when Ok
    std::uint32_t timescale = 0;               // mdhd, units per second; never 0 on success
    std::uint64_t duration = 0;                // mdhd, in timescale units
    std::vector<std::uint8_t> asc;             // AudioSpecificConfig, 1 to 64 bytes
    std::uint32_t sampleRate = 0;              // integer part of the mp4a entry's 16.16 rate
    std::uint32_t channelCount = 0;            // as the mp4a entry states it (not the ASC's)
    std::vector<Mp4Sample> samples;            // decoding order; never empty on success;
                                               // each lies wholly inside the file
};

struct GaplessInfo {
    std::uint64_t priming = 0;     // first edit's media time, in timescale units
    std::uint64_t remainder = 0;   // frames to drop at the end; always 0 here
    std::uint32_t timescale = 0;   // first track's mdhd timescale; never 0
};

// The first sound track's AudioSpecificConfig and access-unit table.
[[nodiscard]] Mp4DemuxResult readMp4AudioTrack(std::span<const std::uint8_t> bytes);

// The priming named by the first track's first edit, when its media time is above 0.
[[nodiscard]] std::optional<GaplessInfo> readMp4Gapless(std::span<const std::uint8_t> bytes);

// A fixed sentence for each value; "unknown demux error" past the table. Never null.
[[nodiscard]] const char* mp4DemuxErrorText(Mp4DemuxError error) noexcept;

}  // namespace zarn::codec
