#pragma once
// Framing of both protocol directions: an 8-byte prefix (header length, payload length,
// unsigned 32-bit little-endian), the JSON header text, then the payload bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::host {

inline constexpr std::uint32_t kMaxHeaderBytes = 1048576;     // inclusive input limits
inline constexpr std::uint32_t kMaxPayloadBytes = 268435456;

// One frame, header exactly as received (not checked as UTF-8 or JSON here).
struct Frame {
    std::string header;
    std::vector<std::uint8_t> payload;
};

// 8 + header.size() + payload.size() bytes, allocated once at their final size.
[[nodiscard]] std::vector<std::uint8_t> encodeFrame(std::string_view header,
                                                    std::span<const std::uint8_t> payload);

// Incremental decoder of one input byte stream. Owned and used by one thread; no lock.
// Once broken (an oversized prefix) it stays broken: no more bytes, no more frames.
class FrameReader {
public:
    // Appends bytes; false (and nothing appended) once broken.
    bool feed(const void* data, std::size_t size);
    // The next complete frame, or nothing when more bytes are needed or the reader broke;
    // then check broken() and error().
    [[nodiscard]] std::optional<Frame> next();

    [[nodiscard]] bool broken() const noexcept { return broken_; }
    [[nodiscard]] const std::string& error() const noexcept { return error_; }
    [[nodiscard]] std::size_t bufferedBytes() const noexcept { return buffer_.size(); }
    [[nodiscard]] std::size_t consumedBytes() const noexcept { return consumed_; }

private:
    std::vector<std::uint8_t> buffer_;   // received bytes not yet discarded
    std::size_t consumed_ = 0;           // leading bytes of buffer_ already returned
    bool broken_ = false;
    std::string error_;                  // why it broke; empty until then
};

}  // namespace zarn::host
