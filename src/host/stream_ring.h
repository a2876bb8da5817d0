#pragma once
// The part of a voice stream that the mixer reads on the audio thread, without a lock.
// Header-only and free of the rest of host, so the engine layer may include it.
#include <atomic>
#include <cstdint>
#include <vector>

namespace zarn::host {

// Ring of decoded frames: source frame f lives at frame index (f & mask). Frames
// written - capacity .. written - 1 that are not below start are present.
// Writer: the stream's filler, under the stream's fill lock. Reader: the mixer.
struct StreamRing {
    std::uint32_t channels = 1;     // samples per frame, at least 1
    std::uint64_t start = 0;        // first source frame the ring ever holds
    std::uint64_t end = 0;          // source frame after the last one to deliver
    std::uint64_t capacity = 1;     // frames, a power of two
    std::uint64_t mask = 0;         // capacity - 1
    std::vector<std::int16_t> samples;  // channels x capacity, interleaved

    // Every source frame from start up to below it has been written. Filler stores with
    // release after copying the samples; the mixer loads with acquire before reading them.
    std::atomic<std::uint64_t> written{0};
    // How far the mixer has consumed; only the mixer raises it (release, after the block's
    // reads), the filler loads it (acquire) to keep its writes 64 frames behind it.
    mutable std::atomic<std::uint64_t> readPos{0};
    // Samples the mixer replaced by silence because they were not readable; relaxed.
    mutable std::atomic<std::uint64_t> silenceSamples{0};
};

}  // namespace zarn::host
