#pragma once
// Whole-song decoding of WAV and AAC-in-MP4 files to interleaved 16-bit PCM, and the
// fdk-aac plumbing that the compressed song shares. Failures are values, never throws
// (except on exhausted memory).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/mp4_demux.h"

struct AAC_DECODER_INSTANCE;  // fdk-aac's decoder instance; its header stays in the .cpp

namespace zarn::codec {

enum class DecodeError : std::uint32_t {
    Ok = 0,
    OpenFailed = 1,
    NoAudioStream = 2,
    NoDecoder = 3,
    BitstreamFailed = 4,
    ResampleFailed = 5,
    NoAudio = 6,
};

// Fixed sentence for a code; "unknown decode error" past the table.
std::string_view decodeErrorText(DecodeError error) noexcept;

// Sees finished output frames while a decode runs: `count` interleaved frames at `frames`,
// valid during the call only. Calls come in output order, never two at once, from the
// thread converting those frames (a helper of the decode, or the decoding thread).
using FrameObserver = std::function<void(const std::int16_t* frames, std::uint64_t count)>;

struct DecodeOptions {
    std::uint32_t rate = 0;      // output rate in Hz; 0 keeps the file's rate
    std::uint32_t channels = 0;  // output channel count; 0 means 2
    bool gapless = false;        // trim the encoder priming that the MP4 edit list names
};

struct DecodeResult {
    DecodeError error = DecodeError::Ok;
    std::string detail;              // why it failed; empty on success
    std::vector<std::int16_t> pcm;   // interleaved; empty on failure
    std::uint32_t rate = 0;          // output rate
    std::uint32_t channels = 0;      // output channel count
    std::uint64_t frames = 0;        // pcm.size() / channels
    double seconds = 0;              // frames / rate; 0 when rate is 0
    std::uint32_t sourceRate = 0;    // the file's (decoder's) rate before resampling
    std::uint32_t primingFrames = 0; // source-rate frames the edit list trimmed from the start
    bool observed = false;           // the observer saw every frame of pcm, in order, once
};

// The most samples (all channels counted) one whole decode may produce: four hours of stereo
// at 48000 Hz, 2.76 GB of PCM. A song that would decode to more, at the file's rate or
// after conversion, fails with BitstreamFailed before that memory is taken: a small file
// can claim a length (tiny access units, a rate far below the output's) that no real song has.
inline constexpr std::uint64_t kMaxDecodedSamples = 4ull * 3600 * 48000 * 2;

// Decodes a whole WAV or MP4 (AAC) file held in memory, within kMaxDecodedSamples. Reads
// `bytes` only; keeps nothing. Thread-safe: each call owns its decoder and buffers. May
// start resampler threads. `observer`, when set, is shown the output while it is converted
// beside the decoder; a decode that does not convert so (no conversion, WAV, no thread, a
// redo) shows it nothing or only part, as DecodeResult::observed tells. An exception from
// the observer ends its calls, not the decode.
[[nodiscard]] DecodeResult decodeAudio(std::span<const std::uint8_t> bytes, const DecodeOptions& options,
                                       const FrameObserver& observer = {});

namespace detail {

// How one whole decode went, for tests.
struct DecodeTrace {
    bool discardBeside = false;       // in: treat the work done beside the decoder as unusable
    bool beside = false;              // out: the decoder handed its output over in blocks
    bool redecoded = false;           // out: that work was discarded and the song decoded again
    std::uint64_t peakSourceBytes = 0;  // out: most blocks of decoded source held at once, bytes
};

// decodeAudio with another output budget in samples (tests use a small one), and an
// optional trace.
[[nodiscard]] DecodeResult decodeAudioWithin(std::span<const std::uint8_t> bytes,
                                             const DecodeOptions& options, std::uint64_t maxSamples,
                                             const FrameObserver& observer = {}, DecodeTrace* trace = nullptr);

// Samples one decoded access unit may fill: the decoders' scratch buffer size.
inline constexpr std::size_t kFdkScratchSamples = 16384;
// fdk-aac's "not enough bits" code: an access unit that yields nothing, but is no error.
inline constexpr int kFdkNotEnoughBits = 0x1002;

struct FdkCloser {
    void operator()(AAC_DECODER_INSTANCE* handle) const noexcept;
};
using FdkDecoder = std::unique_ptr<AAC_DECODER_INSTANCE, FdkCloser>;

// Opens a decoder for raw access units configured with `asc`, delivering exactly
// `channels` channels. On failure returns empty and writes the reason to `error`
// (untouched on success).
[[nodiscard]] FdkDecoder openFdkRaw(std::span<const std::uint8_t> asc, std::uint32_t channels,
                                    std::string& error);

// Static sentence naming an fdk-aac AAC_DECODER_ERROR code; "decoder error" for others.
const char* fdkErrorText(int code) noexcept;

// The decode error a demultiplexing failure is reported as.
DecodeError decodeErrorOf(Mp4DemuxError error) noexcept;

// Whether access unit `unit` lies wholly inside a file of `fileSize` bytes.
bool unitInside(const Mp4Sample& unit, std::size_t fileSize) noexcept;

// Feeds one whole access unit, which must lie inside `file`, to the decoder; returns
// fdk-aac's AAC_DECODER_ERROR code.
int fillUnit(AAC_DECODER_INSTANCE* decoder, std::span<const std::uint8_t> file, const Mp4Sample& unit);

}  // namespace detail
}  // namespace zarn::codec
