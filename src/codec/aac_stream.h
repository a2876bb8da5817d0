#pragma once
// A song kept compressed in memory (its MP4 bytes plus the access-unit table) and the
// readers that decode it on demand, from any start frame, at the engine rate.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codec/decode.h"
#include "codec/mp4_demux.h"

namespace zarn::codec {

// Decodes one compressed song from a start frame onward. Used by one thread at a time.
class AacReader {
public:
    virtual ~AacReader() = default;
    // Writes up to `frames` interleaved frames at the engine rate to `out`; returns how
    // many. 0 once the song has ended or the reader has failed. May allocate (its window).
    virtual std::size_t read(std::int16_t* out, std::size_t frames) = 0;
    virtual bool failed() const = 0;
    virtual const std::string& error() const = 0;        // the failure sentence; empty if none
    virtual std::uint64_t position() const = 0;          // next engine frame delivered
    virtual std::uint64_t firstAacFrame() const = 0;     // access unit decoding began at
};

// Immutable after open(); shared by the track and every reader, read without locks.
struct AacStream : std::enable_shared_from_this<AacStream> {
    std::vector<std::uint8_t> bytes;    // the whole song file
    std::uint32_t timescale = 0;        // mdhd values, for information
    std::uint64_t duration = 0;
    std::vector<std::uint8_t> asc;      // AudioSpecificConfig each reader's decoder gets
    std::uint32_t mp4aSampleRate = 0;   // sample-entry values, for information
    std::uint32_t mp4aChannels = 0;
    std::vector<Mp4Sample> samples;     // access units in decoding order
    std::uint32_t sourceRate = 0;       // decoder output rate
    std::uint32_t channels = 0;         // decoder output channel count
    std::uint32_t frameSize = 0;        // frames per decoded access unit
    std::uint32_t outputDelay = 0;      // decoder output delay, frames
    std::uint64_t accessUnits = 0;
    std::uint64_t primingFrames = 0;    // dropped at the start by the edit list
    std::uint64_t decodedFrames = 0;    // song length at sourceRate
    std::uint32_t engineRate = 0;       // rate readers deliver
    std::uint64_t engineFrames = 0;     // song length at engineRate
    double seconds = 0;                 // engineFrames / engineRate

    // Takes the file bytes, demultiplexes them and probes the first access units.
    // Null on failure, with `error` and `detail` set (they are reset first).
    [[nodiscard]] static std::shared_ptr<AacStream> open(std::vector<std::uint8_t> bytes,
                                                         std::uint32_t engineRate,
                                                         std::uint32_t channels,
                                                         DecodeError& error, std::string& detail);

    // The file size plus 16 bytes per access unit.
    std::uint64_t residentBytes() const noexcept;

    // A reader delivering engine frames from `startFrame`. A start more than
    // `exactWithinSeconds` into the song pre-rolls from 4 access units before it instead of
    // decoding from the first, or from `preRollSeconds` before it when that is longer (from
    // the first unit when the start lies nearer the top than that). The stream must be
    // owned by a shared_ptr (std::bad_weak_ptr otherwise). A reader whose decoder will not
    // open comes back failed.
    [[nodiscard]] std::unique_ptr<AacReader> reader(std::uint64_t startFrame, double exactWithinSeconds,
                                                    double preRollSeconds = 0) const;
};

namespace detail {

// A reader from the song's first frame for one pass through it: it decodes on a thread of
// its own, a few blocks ahead, while read() converts on the calling thread. It delivers the
// frames, failure and sentence of reader(0, ...), and does all the work on the calling thread
// when its thread cannot start. An exception of the decoding thread is rethrown by read().
// The stream must be owned by a shared_ptr.
[[nodiscard]] std::unique_ptr<AacReader> decodingAheadReader(const AacStream& stream);

}  // namespace detail
}  // namespace zarn::codec
