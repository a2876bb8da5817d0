#include "host/frame.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace zarn::host {
namespace {

void putU32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint32_t getU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::vector<std::uint8_t> encodeFrame(std::string_view header, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(8 + header.size() + payload.size());
    putU32(bytes, static_cast<std::uint32_t>(header.size()));
    putU32(bytes, static_cast<std::uint32_t>(payload.size()));
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

bool FrameReader::feed(const void* data, std::size_t size) {
    if (broken_) return false;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (collecting_) {
        const std::size_t arrived = pending_.payload.size() + pending_.droppedPayloadBytes;
        const std::size_t take = std::min(size, pendingPayloadBytes_ - arrived);
        collect(bytes, take);
        bytes += take;
        size -= take;
    }
    compact();
    try {
        buffer_.insert(buffer_.end(), bytes, bytes + size);
    } catch (const std::bad_alloc&) {
        // Bytes that cannot be kept leave the stream out of step; only headers and small
        // frames pass through the buffer, so this needs memory to be all but gone.
        broken_ = true;
        error_ = "no memory for the input -- the stream is out of step";
        return false;
    }
    return true;
}

// Move the unread tail forward only once the returned prefix is at least half the buffer,
// so small frames do not shift the buffer on every call and a large frame's bytes move at
// most once between two returned frames. A buffer grown far beyond its use is replaced
// (kept, when memory for the replacement cannot be had).
void FrameReader::compact() {
    if (consumed_ == 0 || consumed_ < buffer_.size() / 2) return;
    const std::size_t left = buffer_.size() - consumed_;
    if (buffer_.capacity() > kKeptBufferBytes) {
        try {
            std::vector<std::uint8_t> fresh(buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_), buffer_.end());
            buffer_.swap(fresh);
            consumed_ = 0;
            return;
        } catch (const std::bad_alloc&) {
        }
    }
    if (left != 0) std::memmove(buffer_.data(), buffer_.data() + consumed_, left);
    buffer_.resize(left);
    consumed_ = 0;
}

// Adds arriving payload bytes to the pending frame, or only counts them once its payload
// is being skipped.
void FrameReader::collect(const std::uint8_t* bytes, std::size_t size) {
    if (!dropping_) {
        std::vector<std::uint8_t>& payload = pending_.payload;
        try {
            if (payload.size() + size > payload.capacity()) payload.reserve(pendingPayloadBytes_);
            payload.insert(payload.end(), bytes, bytes + size);
            return;
        } catch (const std::bad_alloc&) {
            dropPendingPayload();
        }
    }
    pending_.droppedPayloadBytes += size;
}

// No memory for the pending payload: what arrived of it is released, and the rest is
// counted as it arrives, so the frame still ends where the stream says.
void FrameReader::dropPendingPayload() noexcept {
    dropping_ = true;
    pending_.droppedPayloadBytes += pending_.payload.size();
    std::vector<std::uint8_t>().swap(pending_.payload);
}

// The frame at `frame` has its whole header but not its whole payload: take the payload
// bytes there are into a vector of its own; feed() adds the rest there. The whole payload
// is reserved once more than one read of it has arrived, so a prefix alone commits little
// memory and the vector grows at most once, by a copy of one read.
void FrameReader::startCollecting(const std::uint8_t* frame, std::uint32_t h, std::uint32_t n,
                                  std::size_t available) {
    const std::size_t arrived = available - 8 - h;
    pending_ = Frame{};
    pendingPayloadBytes_ = n;
    collecting_ = true;
    dropping_ = false;
    consumed_ = buffer_.size();   // the bytes stay where they are until the next compaction
    try {
        pending_.header.assign(reinterpret_cast<const char*>(frame + 8), h);
        pending_.payload.reserve(arrived > kDirectPayloadBytes ? n : std::min<std::size_t>(n, kDirectPayloadBytes));
    } catch (const std::bad_alloc&) {
        dropPendingPayload();
    }
    collect(frame + 8 + h, arrived);
}

std::optional<Frame> FrameReader::next() {
    if (broken_) return std::nullopt;
    if (collecting_) {
        if (pending_.payload.size() + pending_.droppedPayloadBytes < pendingPayloadBytes_) return std::nullopt;
        collecting_ = false;
        dropping_ = false;
        return std::exchange(pending_, Frame{});
    }
    const std::size_t available = buffer_.size() - consumed_;
    if (available < 8) return std::nullopt;
    const std::uint8_t* p = buffer_.data() + consumed_;
    const std::uint32_t h = getU32(p);
    const std::uint32_t n = getU32(p + 4);
    if (h > kMaxHeaderBytes || n > kMaxPayloadBytes) {
        broken_ = true;
        error_ = "frame too large (header " + std::to_string(h) + ", payload " + std::to_string(n) +
                 ") -- the stream is out of step";
        return std::nullopt;
    }
    const std::size_t total = std::size_t{8} + h + n;
    if (available < total) {
        if (n >= directPayloadBytes_ && available >= std::size_t{8} + h) startCollecting(p, h, n, available);
        return std::nullopt;
    }
    Frame frame;
    try {
        frame.header.assign(reinterpret_cast<const char*>(p + 8), h);
        frame.payload.assign(p + 8 + h, p + total);
    } catch (const std::bad_alloc&) {
        frame.droppedPayloadBytes = n;
        std::vector<std::uint8_t>().swap(frame.payload);
    }
    consumed_ += total;
    if (consumed_ == buffer_.size() && buffer_.capacity() > kKeptBufferBytes) {
        std::vector<std::uint8_t>().swap(buffer_);   // gives the capacity back
        consumed_ = 0;
    }
    return frame;
}

}  // namespace zarn::host
