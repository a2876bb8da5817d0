#include "host/voice_stream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "audio/frame_clock.h"

namespace zarn::host {
namespace {

constexpr std::uint64_t kReadFrames = 4096;  // frames per source read
// The mixer's varispeed taps reach 15 frames behind its position; the writer keeps clear
// of 64 frames behind the reader.
constexpr std::uint64_t kReaderGuard = 64;

std::uint64_t roundUpPow2(std::uint64_t hint) {
    constexpr std::uint64_t kTop = std::uint64_t{1} << 63;
    if (hint > kTop) return kTop;  // cannot be allocated anyway; the constructor refuses it
    std::uint64_t cap = 1;
    while (cap < hint) cap <<= 1;
    return cap;
}

}  // namespace

VoiceStream::VoiceStream(std::unique_ptr<FrameSource> source, std::uint32_t channels,
                         std::uint64_t start, std::uint64_t read, std::uint64_t end,
                         std::uint64_t capacityHint)
    : source_(std::move(source)) {
    ring_.channels = channels == 0 ? 1 : channels;
    ring_.start = start;
    ring_.end = end;
    ring_.capacity = roundUpPow2(capacityHint);
    ring_.mask = ring_.capacity - 1;
    // A ring whose sample count does not even fit the vector cannot be allocated; the
    // product must not wrap to a small ring that fills would then overrun.
    if (ring_.capacity > ring_.samples.max_size() / ring_.channels) throw std::bad_alloc();
    ring_.samples.assign(ring_.capacity * ring_.channels, 0);
    scratch_.assign(kReadFrames * ring_.channels, 0);
    ring_.written.store(start, std::memory_order_relaxed);
    ring_.readPos.store(std::max(start, read), std::memory_order_relaxed);
    ring_.silenceSamples.store(0, std::memory_order_relaxed);
    sourceEnded_.store(source_ == nullptr, std::memory_order_release);
    if (start >= end) {
        done_.store(true, std::memory_order_release);
        source_.reset();
    }
}

std::uint64_t VoiceStream::buffered() const noexcept {
    const std::uint64_t w = ring_.written.load(std::memory_order_acquire);
    const std::uint64_t r = ring_.readPos.load(std::memory_order_acquire);
    return w > r ? w - r : 0;
}

// Furthest frame (exclusive) the ring may hold without overwriting the guard behind the
// reader, bounded by the song's end.
std::uint64_t VoiceStream::ringLimit() const noexcept {
    const std::uint64_t r = ring_.readPos.load(std::memory_order_acquire);
    const std::uint64_t base = r > ring_.start + kReaderGuard ? r - kReaderGuard : ring_.start;
    return std::min(audio::addSaturated(base, ring_.capacity), ring_.end);
}

std::uint64_t VoiceStream::fill(std::uint64_t ahead) {
    std::lock_guard lock(mutex_);
    if (done_.load(std::memory_order_relaxed)) return 0;
    const std::uint32_t ch = ring_.channels;
    std::uint64_t total = 0;
    for (;;) {
        const std::uint64_t w = ring_.written.load(std::memory_order_relaxed);
        const std::uint64_t r = ring_.readPos.load(std::memory_order_acquire);
        const std::uint64_t aheadLimit = std::min(audio::addSaturated(r, ahead), ring_.end);
        const std::uint64_t target = std::min(ringLimit(), aheadLimit);
        if (target <= w) return total;
        const std::uint64_t n = std::min(target - w, kReadFrames);

        std::uint64_t got = 0;
        bool ended = sourceEnded_.load(std::memory_order_relaxed);  // only fills store it
        if (!ended) {
            got = std::min<std::uint64_t>(source_->read(scratch_.data(), static_cast<std::size_t>(n)), n);
            ended = got < n;
        }
        if (ended) {
            std::fill(scratch_.begin() + static_cast<std::ptrdiff_t>(got * ch),
                      scratch_.begin() + static_cast<std::ptrdiff_t>(n * ch), std::int16_t{0});
            got = n;
        }

        // The reader may have moved on meanwhile, which only leaves more room.
        const std::uint64_t limit = ringLimit();
        const std::uint64_t copy = limit > w ? std::min(got, limit - w) : 0;
        for (std::uint64_t i = 0; i < copy;) {
            // Copy up to the ring's wrap point in one piece.
            const std::uint64_t idx = (w + i) & ring_.mask;
            const std::uint64_t run = std::min(copy - i, ring_.capacity - idx);
            std::memcpy(ring_.samples.data() + idx * ch, scratch_.data() + i * ch,
                        static_cast<std::size_t>(run * ch) * sizeof(std::int16_t));
            i += run;
        }
        ring_.written.store(w + copy, std::memory_order_release);
        // After the frames it delivered, so whoever sees the end also sees them.
        if (ended && !sourceEnded_.load(std::memory_order_relaxed)) sourceEnded_.store(true, std::memory_order_release);
        if (w + copy >= ring_.end) {
            done_.store(true, std::memory_order_release);
            source_.reset();
        }
        total += got;
        if (done_.load(std::memory_order_relaxed)) return total;
    }
}

}  // namespace zarn::host
