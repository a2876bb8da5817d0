#pragma once
// Turns a song file into a shared Track: kept compressed and decoded while it plays, or
// decoded whole to 16-bit PCM at the engine rate, either way with its integrated loudness
// (ITU-R BS.1770) and trailing silence. Runs on the loader threads; keeps no state between
// calls, so two songs load at once.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/track.h"

namespace zarn::codec {
struct AacStream;
enum class DecodeError : std::uint32_t;
}  // namespace zarn::codec

namespace zarn::host {

struct LoadOptions {
    std::uint32_t rate = 48000;   // engine rate to deliver
    std::uint32_t channels = 2;   // channel count to deliver
    bool haveLoudness = false;    // the request supplied lufs and tailSec: use them unchanged
    double lufs = 0;              // the given loudness (-inf when the request had null)
    double tailSec = 0;           // the given trailing silence, seconds
    bool keepCompressed = true;   // keep a song that is not WAV compressed
};

struct LoadResult {
    std::shared_ptr<const Track> track;  // null on failure
    std::string error;                   // empty on success, else "empty" or "decode_failed"
    std::string detail;                  // empty on success, else the failure's sentence
};

// Builds the Track of one song. Reads `bytes` only. Every failure is a value in the result;
// a song whose compressed form will not open is decoded whole without a report. Allocates
// (the song's copy or its PCM) and may take seconds; never on the control or audio thread.
[[nodiscard]] LoadResult loadTrack(const std::string& isrc, const std::vector<std::uint8_t>& bytes,
                                   const LoadOptions& options);

// Integrated loudness in LUFS and trailing silence in seconds of interleaved 16-bit PCM,
// measured on its first two channels. (-inf, 0) when there is no whole frame, no channel
// or no rate. Holds 400 ms of filtered samples per measured channel, never a copy of the song.
[[nodiscard]] std::pair<double, double> measurePcm(const std::vector<std::int16_t>& pcm,
                                                   std::uint32_t channels, std::uint32_t rate);

namespace detail {

// The measuring pass of a compressed song: decodes it once from the start through a loudness
// meter. Sets the track's lufs and tailSec, or returns false with the reader's error, or
// "the song decoded short" when it delivers another length than the stream's.
[[nodiscard]] bool measureCompressed(const codec::AacStream& stream, Track& track, std::string& reason);

// The detail of a failed whole decode: the code's sentence, then ": " and the decoder's own
// detail when it has one.
[[nodiscard]] std::string decodeFailureDetail(codec::DecodeError error, const std::string& decoderDetail);

}  // namespace detail
}  // namespace zarn::host
