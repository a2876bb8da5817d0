#pragma once
// Synthetic frame sources for tests of voice streams, the mixer and engines: every sample
// is a known function of its source frame and channel, so a reader can check exactly
// which frame it got.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/track.h"

namespace zarn::test {

// The value a synthetic source holds at (frame, channel); never 0 for frames below 2^20,
// so silence is told apart from audio.
inline std::int16_t syntheticSample(std::uint64_t frame, std::uint32_t channel) {
    const std::uint64_t v = (frame * 3 + channel * 7919) % 32000;
    return static_cast<std::int16_t>(static_cast<std::int64_t>(v) - 16000 + (v >= 16000 ? 1 : 0));
}

// Delivers syntheticSample frames from `start` up to `end`, but at most `failAfter` frames
// in total; reaching that limit before `end` marks the source failed. `reads` counts calls.
class SyntheticSource final : public host::FrameSource {
public:
    SyntheticSource(std::uint32_t channels, std::uint64_t start, std::uint64_t end,
                    std::uint64_t failAfter = UINT64_MAX,
                    std::shared_ptr<std::atomic<std::uint64_t>> reads = nullptr,
                    std::shared_ptr<const void> keepAlive = nullptr)
        : channels_(channels), pos_(start), end_(end), left_(failAfter),
          reads_(std::move(reads)), keepAlive_(std::move(keepAlive)) {}

    std::size_t read(std::int16_t* out, std::size_t frames) override {
        if (reads_) reads_->fetch_add(1, std::memory_order_relaxed);
        const std::uint64_t avail = pos_ < end_ ? std::min(end_ - pos_, left_) : 0;
        if (avail == 0 && pos_ < end_) failed_ = true;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(frames, avail));
        for (std::size_t i = 0; i < n; ++i, ++pos_)
            for (std::uint32_t c = 0; c < channels_; ++c) out[i * channels_ + c] = syntheticSample(pos_, c);
        left_ -= n;
        return n;
    }
    [[nodiscard]] bool failed() const override { return failed_; }

private:
    std::uint32_t channels_;
    std::uint64_t pos_, end_, left_;
    bool failed_ = false;
    std::shared_ptr<std::atomic<std::uint64_t>> reads_;
    std::shared_ptr<const void> keepAlive_;
};

// Interleaved PCM of `frames` synthetic frames, for tracks decoded whole.
inline std::vector<std::int16_t> syntheticPcm(std::uint64_t frames, std::uint32_t channels) {
    std::vector<std::int16_t> pcm(frames * channels);
    for (std::uint64_t f = 0; f < frames; ++f)
        for (std::uint32_t c = 0; c < channels; ++c) pcm[f * channels + c] = syntheticSample(f, c);
    return pcm;
}

}  // namespace zarn::test
