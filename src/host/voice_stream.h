#pragma once
// Decoded-ahead audio of one voice playing a compressed song: a ring filled from a
// FrameSource by the control thread (first fill) and the stream feeder, read by the mixer
// on the audio thread without a lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "host/stream_ring.h"
#include "host/track.h"

namespace zarn::host {

class VoiceStream {
public:
    // channels 0 becomes 1; the ring holds the smallest power of two of frames not below
    // capacityHint; written starts at `start`, readPos at max(start, read). A null source
    // produces only zeros. Allocates the ring and the decode buffer; decodes nothing.
    VoiceStream(std::unique_ptr<FrameSource> source, std::uint32_t channels, std::uint64_t start,
                std::uint64_t read, std::uint64_t end, std::uint64_t capacityHint);
    VoiceStream(const VoiceStream&) = delete;
    VoiceStream& operator=(const VoiceStream&) = delete;

    // Frames decoded ahead of the reader; 0 when the reader is ahead. Any thread, no lock.
    [[nodiscard]] std::uint64_t buffered() const noexcept;
    // Decodes until written reaches min(readPos + ahead, end), as far as the ring has room
    // without touching the 64 frames behind the reader; returns frames added, zeros
    // included. Any thread but the audio thread; serialised by the fill lock.
    std::uint64_t fill(std::uint64_t ahead);

    // Every frame up to end is in the ring (the source has been released). Any thread.
    [[nodiscard]] bool done() const noexcept { return done_.load(std::memory_order_acquire); }
    // The source delivered a short read (or there was none): the rest is silence. Any
    // thread; never waits for a fill.
    [[nodiscard]] bool sourceEnded() const noexcept { return sourceEnded_.load(std::memory_order_acquire); }
    // What the mixer reads; its readPos and silenceSamples are the mixer's to update.
    [[nodiscard]] const StreamRing& ring() const noexcept { return ring_; }

private:
    std::uint64_t ringLimit() const noexcept;

    mutable std::mutex mutex_;  // serialises fills; guards source_, scratch_, the writes of
                                // sourceEnded_, and the ring's samples and written (as writer)
    std::unique_ptr<FrameSource> source_;
    StreamRing ring_;
    std::vector<std::int16_t> scratch_;  // channels x kReadFrames, the decode buffer
    std::atomic<bool> done_{false};      // filler stores with release, anyone loads
    // Stored by the filler under the fill lock (release) when the source ends, loaded by
    // anyone (acquire) without the lock.
    std::atomic<bool> sourceEnded_{false};
};

}  // namespace zarn::host
