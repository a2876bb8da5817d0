#include "host/frame.h"

#include <cstring>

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
    // Move the unread tail forward only once the returned prefix is at least half the
    // buffer, so small frames do not shift the buffer on every call and a large frame's
    // bytes move at most once between two returned frames.
    if (consumed_ != 0 && consumed_ >= buffer_.size() / 2) {
        const std::size_t left = buffer_.size() - consumed_;
        if (left != 0) std::memmove(buffer_.data(), buffer_.data() + consumed_, left);
        buffer_.resize(left);
        consumed_ = 0;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    buffer_.insert(buffer_.end(), bytes, bytes + size);
    return true;
}

std::optional<Frame> FrameReader::next() {
    if (broken_) return std::nullopt;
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
    if (available < total) return std::nullopt;
    Frame frame;
    frame.header.assign(reinterpret_cast<const char*>(p + 8), h);
    frame.payload.assign(p + 8 + h, p + total);
    consumed_ += total;
    return frame;
}

}  // namespace zarn::host
