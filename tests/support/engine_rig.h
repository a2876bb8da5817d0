#pragma once
// Engines on real outputs for tests, songs of known level and loudness, and the measures
// that judge what came out.
//
// EngineRig wires an engine as the host does: a RoutingOutput over a card output (a
// simulated card capturing to a temporary WAV, or a real card of the private sound
// server) and a stream output whose chunks are collected, with an optional stream feeder.
// ManualOutput is an output whose periods the test renders itself, for tests that must
// stop the audio thread or step it block by block.
//
// Everything a mixer frame is measured against: a mixer frame reaches the output
// Chain::latency frames later (the limiter's resampling filters). Streams and captures
// begin with mixer frame 0 of the engine's first open.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/engine.h"
#include "host/null_output.h"
#include "host/output.h"
#include "host/stream_feeder.h"
#include "host/stream_output.h"
#include "host/track.h"

namespace zarn::test {

using SharedTrack = std::shared_ptr<const host::Track>;

// ---- Songs ---------------------------------------------------------------------------------

// A stereo 48 kHz sine decoded whole: `hz` on both channels at a peak of `peakDbfs`,
// `seconds` long. `lufs` is the loudness the track carries (as the parent would supply it);
// NaN measures it. residentBytes is the PCM's size.
SharedTrack decodedTone(const std::string& isrc, double hz, double seconds, double peakDbfs,
                        double lufs = std::numeric_limits<double>::quiet_NaN());

// The same tone encoded as AAC-LC in MP4 (192 kbit/s, ffmpeg, cached in the fixture dir)
// and loaded kept compressed. `lufs` supplied as by the parent (tail 0), NaN measures it.
// Null (and a test failure recorded) when the song does not load compressed.
SharedTrack compressedTone(const std::string& isrc, double hz, double seconds, double peakDbfs,
                           double lufs = std::numeric_limits<double>::quiet_NaN());

// ---- Measures on interleaved audio (16-bit samples count as value / 32768) --------------------

struct Window {
    std::uint64_t first = 0;                                          // frame
    std::uint64_t count = std::numeric_limits<std::uint64_t>::max();  // frames; clipped to the data
};

// RMS over every channel of the window in dBFS (a full-scale sine reads -3.01); -inf for
// digital silence or an empty window.
double rmsDbfs(const std::vector<std::int16_t>& pcm, std::uint32_t channels, Window w = {});
double rmsDbfs(const std::vector<float>& samples, std::uint32_t channels, Window w = {});

// Largest absolute sample in the window, dBFS; -inf for silence.
double peakDbfs(const std::vector<std::int16_t>& pcm, std::uint32_t channels, Window w = {});

// First frame at or after `from` with any sample's magnitude above `thresholdDbfs`;
// nullopt when none.
std::optional<std::uint64_t> firstSoundingFrame(const std::vector<std::int16_t>& pcm, std::uint32_t channels,
                                                double thresholdDbfs, std::uint64_t from = 0);
std::optional<std::uint64_t> firstSoundingFrame(const std::vector<float>& samples, std::uint32_t channels,
                                                double thresholdDbfs, std::uint64_t from = 0);

// Frames in the window whose every sample is exactly 0 (digital silence), counted from the
// window's start up to the first frame that is not.
std::uint64_t leadingZeroFrames(const std::vector<std::int16_t>& pcm, std::uint32_t channels, Window w = {});

// Frequency of channel `channel` from its zero crossings (rising, interpolated); 0 when
// fewer than two.
double zeroCrossingHz(const std::vector<std::int16_t>& pcm, std::uint32_t channels, std::uint32_t channel,
                      std::uint32_t rate, Window w = {});

// Level of one frequency in channel `channel` (Goertzel over the window, no taper), as the
// dBFS peak of a sine of that frequency: a -6 dBFS-peak sine at `hz` reads about -6 when the
// window holds several periods.
double toneDbfs(const std::vector<std::int16_t>& pcm, std::uint32_t channels, std::uint32_t channel,
                std::uint32_t rate, double hz, Window w = {});

// Largest sample-to-sample step of any channel in the window, 16-bit units (clicks).
int largestStep(const std::vector<std::int16_t>& pcm, std::uint32_t channels, Window w = {});

// Float samples to 16-bit as the outputs convert them (x 32767, rounded, clamped).
std::vector<std::int16_t> toPcm16(const std::vector<float>& samples);

// The interleaved WAV data of a capture file (after its 44-byte header); empty when
// unreadable.
std::vector<std::int16_t> readCapture(const std::string& path);

// ---- Outputs ---------------------------------------------------------------------------------

// A stream output's chunk sink that keeps every chunk's PCM in order.
class ChunkCollector {
public:
    // The sink to give the StreamOutput; holds a pointer to this collector.
    host::StreamSink sink();
    // Copies of what arrived so far (any thread).
    std::vector<std::int16_t> pcm() const;
    // The frames from `frame` on (empty when there are none yet).
    std::vector<std::int16_t> pcmFrom(std::uint64_t frame) const;
    std::uint64_t frames() const;
    std::uint64_t lastChunks() const;  // chunks flagged last (one per closed open)
    // Waits until at least `frames` frames arrived; false on timeout.
    bool waitFrames(std::uint64_t frames, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;  // guards pcm_ and lastChunks_
    mutable std::condition_variable arrived_;
    std::vector<std::int16_t> pcm_;
    std::uint64_t lastChunks_ = 0;
};

// An output whose render calls the test makes itself (renderPeriods), standing in for an
// audio thread that can be stopped. Accepts every name unless refused; records what it
// rendered as interleaved stereo floats.
class ManualOutput final : public host::Output {
public:
    explicit ManualOutput(std::uint32_t periodFrames = 480) : period_(periodFrames) {}

    bool open(const std::string& name, std::uint32_t rate, host::RenderCallback render,
              std::string& error) override;
    void close() override;
    [[nodiscard]] bool isOpen() const override { return open_; }
    [[nodiscard]] std::uint32_t periodFrames() const override { return period_; }
    [[nodiscard]] bool hasDevice(const std::string& name) override { return name != refused; }
    [[nodiscard]] std::string takeEvent() override { return std::exchange(event, std::string()); }

    // Renders `count` periods through the callback (nothing when closed).
    void renderPeriods(std::uint32_t count);

    std::string refused = "\x01";  // open() of exactly this name fails
    std::string event;             // handed out once by takeEvent
    std::vector<float> rendered;   // everything rendered, stereo interleaved
    std::uint32_t opens = 0;

private:
    std::uint32_t period_;
    bool open_ = false;
    host::RenderCallback render_;
};

// An engine wired as the host wires one. The rig owns the feeder, the collector and the
// capture directory; the engine owns its outputs.
class EngineRig {
public:
    enum class Card { Simulated, SoundCard };

    struct Options {
        Card card = Card::Simulated;
        bool feeder = true;       // with a stream feeder (288000 / 192000 frames, as the host)
        bool capture = true;      // the simulated card captures to a WAV
    };

    EngineRig() : EngineRig(Options{}) {}
    explicit EngineRig(Options options);
    ~EngineRig();
    EngineRig(const EngineRig&) = delete;
    EngineRig& operator=(const EngineRig&) = delete;

    host::Engine& engine() { return *engine_; }
    host::StreamOutput& stream() { return *stream_; }
    host::Output& card() { return *card_; }
    ChunkCollector& chunks() { return chunks_; }
    const std::string& capturePath() const { return capturePath_; }

    // Waits until the mixer has rendered at least `frame` frames; false on timeout.
    bool waitRendered(std::uint64_t frame, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Closes every output (the capture is flushed; the engine reopens on its next start)
    // and returns the whole capture so far.
    std::vector<std::int16_t> closeAndReadCapture();

    // The capture or stream frame at which mixer frame `startFrame` is heard (while the
    // mixer's clock has not been reset).
    std::uint64_t heardAt(std::uint64_t startFrame) const;

private:
    std::string dir_;
    std::string capturePath_;
    ChunkCollector chunks_;
    std::unique_ptr<host::StreamFeeder> feeder_;
    host::StreamOutput* stream_ = nullptr;  // owned by the engine's routing output
    host::Output* card_ = nullptr;          // likewise
    host::Output* routing_ = nullptr;       // owned by the engine
    std::unique_ptr<host::Engine> engine_;
};

}  // namespace zarn::test
