#pragma once
// The song record shared by the loader, an engine's cache and the voices that play it, and
// the frame source through which a voice pulls a song that stays compressed.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zarn::host {

// Interleaved signed 16-bit frames at the engine rate, pulled by one thread at a time
// (whoever holds the voice stream's fill lock). May allocate and block; never on the
// audio thread.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Writes up to `frames` interleaved frames (the track's channel count) into `out` and
    // returns how many it wrote; 0 means the song has ended or the source has failed.
    virtual std::size_t read(std::int16_t* out, std::size_t frames) = 0;
    // True once the source has failed.
    [[nodiscard]] virtual bool failed() const = 0;

protected:
    FrameSource() = default;
    FrameSource(const FrameSource&) = default;
    FrameSource& operator=(const FrameSource&) = default;
};

// Makes a new, independent source positioned at an engine-rate start frame. With `exact`
// true its decoder starts a second before the start (at the song's top when nearer) and has
// settled by the first delivered frame, which is sample-exact wherever the song is
// waveform-coded (substituted noise is drawn anew, at the same level); with false a start
// far into the song may be decoded from a few access units before it. Called on the control
// thread.
using FrameSourceFactory =
    std::function<std::unique_ptr<FrameSource>(std::uint64_t startFrame, bool exact)>;

// One loaded song (or clip). Complete before it is shared, never changed afterwards, and
// shared as std::shared_ptr<const Track>; any thread may read it without a lock.
struct Track {
    std::string isrc;                  // the song's identifier; "clip" for a clip
    std::vector<std::int16_t> pcm;     // whole song, interleaved; empty when kept compressed
    std::uint32_t sampleRate = 0;      // rate of the delivered frames (the engine rate)
    std::uint32_t channels = 0;        // channel count of the delivered frames
    std::uint64_t frames = 0;          // length in frames at sampleRate
    double seconds = 0;                // length in seconds
    std::uint32_t sourceRate = 0;      // the file's own rate before conversion
    std::uint32_t primingFrames = 0;   // source-rate frames the edit list trimmed (0 if none)
    double lufs = 0;                   // integrated loudness; -inf when unmeasurable or unknown
    double tailSec = 0;                // trailing silence in seconds (a supplied value as given)
    FrameSourceFactory source;         // compressed songs only; empty for decoded songs and clips
    std::uint64_t residentBytes = 0;   // PCM bytes, or the compressed song's resident bytes
};

}  // namespace zarn::host
