#pragma once
// Integrated loudness after ITU-R BS.1770 (K-weighting, 400 ms blocks every 100 ms, an
// absolute gate at -70 LUFS and a relative gate 10 LU below the ungated mean) and the
// length of a song's trailing silence. Measured whole over planar floats, or streamed
// through LoudnessMeter over interleaved 16-bit frames while a song is decoded; both give
// the same blocks, gates and silence for the same samples. Double precision throughout,
// no global state, no lock; every function is reentrant.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/biquad.h"

namespace zarn::dsp {

// Planar audio to measure: one span per channel (full scale 1.0). Every channel is
// expected to be as long as the first, which sets the length; a shorter one reads as
// silence past its end.
struct AudioView {
    std::span<const std::span<const float>> channels;
    double rate = 0;  // Hz
};

struct TrailingSilenceOpts {
    double thresholdDb = -60;  // silence threshold in dBFS; a sample exactly at it is silent
    double maxSec = 20;        // longest stretch scanned back from the end
    double minSec = 0.2;       // a shorter silence reports 0
};

// The two K-weighting sections for a rate, in the bilinear form that works at any rate:
// the high-shelf pre-filter first, then the high-pass.
[[nodiscard]] std::array<BiquadCoeffs, 2> kWeightingCoeffs(double rate) noexcept;

// Integrated loudness in LUFS over every channel (weight 1.0 each); minus infinity when
// nothing can be measured or nothing passes the gates. Allocates about 400 ms of filtered
// samples per channel, never a copy of the whole input.
[[nodiscard]] double integratedLufs(const AudioView& view);

// Loudness of one block from its channel-summed mean square; a block without energy
// gives a value below every gate.
[[nodiscard]] double blockLoudnessOf(double z) noexcept;

// Gated mean of block loudnesses; minus infinity when no block passes both gates.
[[nodiscard]] double gatedLoudness(std::span<const double> blocks) noexcept;

// Gain in dB that brings `lufs` to `target`, limited to +maxBoost and -maxCut. A loudness
// that is not finite (silence, too short to measure) gives 0: the song plays unchanged.
[[nodiscard]] double normaliserGainDb(double lufs, double target, double maxBoost,
                                      double maxCut) noexcept;

// Seconds of silence at the end of the audio, scanning at most opts.maxSec back; 0 when
// shorter than opts.minSec or nothing can be measured.
[[nodiscard]] double trailingSilenceSec(const AudioView& view, const TrailingSilenceOpts& opts) noexcept;

// Streaming loudness and trailing-silence measurement over interleaved 16-bit frames, in
// constant memory (400 ms of filtered samples per measured channel plus one double per
// closed block). Measures the first two channels of each frame. Owned by one thread.
class LoudnessMeter {
public:
    // One direct-form-I section with its state.
    struct Biquad {
        double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

        double process(double x) noexcept {
            const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
            return y;
        }
    };

    // Allocates the filter state and the 400 ms rings.
    LoudnessMeter(double rateIn, std::uint32_t inChannelsIn, const TrailingSilenceOpts& optsIn);

    // Feeds `count` interleaved frames of `inChannels` samples each. Allocates only when
    // the list of block loudnesses grows. A null pointer only advances the frame count.
    void push(const std::int16_t* frames, std::size_t count);

    // Loudness of everything pushed so far, in LUFS (minus infinity as integratedLufs).
    [[nodiscard]] double integratedLufs() const noexcept;
    // Trailing silence of everything pushed so far, in seconds.
    [[nodiscard]] double trailingSilenceSec() const noexcept;

    // State, in order; callers read it, only the meter writes it.
    double rate = 0;
    std::uint32_t inChannels = 0;
    std::uint32_t channels = 0;          // min(inChannels, 2)
    TrailingSilenceOpts opts;
    double thresholdGain = 0;
    std::uint64_t blockFrames = 0;       // 400 ms
    std::uint64_t hopFrames = 0;         // 100 ms
    std::vector<Biquad> stage1;          // K-weighting pre-filter, one per measured channel
    std::vector<Biquad> stage2;          // K-weighting high-pass
    std::vector<std::vector<double>> ring;  // frame f at index f mod blockFrames
    std::uint64_t pushed = 0;
    std::uint64_t nextBlockStart = 0;
    std::vector<double> blocks;          // loudness of every closed block, in order
    bool heard = false;                  // some frame was louder than the threshold
    std::uint64_t lastLoud = 0;          // index of the last such frame

private:
    void closeBlock();
};

}  // namespace zarn::dsp
