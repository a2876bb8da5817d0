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
// A payload at least this large that has not fully arrived is collected in a vector of its
// own, so it is handed over without a copy (one input read is 64 KiB).
inline constexpr std::size_t kDirectPayloadBytes = 65536;
// A buffer holding more capacity than this is given back once its bytes are taken; the
// largest header and one read fit well below it.
inline constexpr std::size_t kKeptBufferBytes = std::size_t{2} << 20;

// One frame, header exactly as received (not checked as UTF-8 or JSON here).
struct Frame {
    std::string header;
    std::vector<std::uint8_t> payload;
    // Payload bytes that arrived but could not be kept because memory for them could not
    // be had; the payload is then empty. 0 for every frame received whole.
    std::size_t droppedPayloadBytes = 0;
};

// 8 + header.size() + payload.size() bytes, allocated once at their final size.
[[nodiscard]] std::vector<std::uint8_t> encodeFrame(std::string_view header,
                                                    std::span<const std::uint8_t> payload);

// Incremental decoder of one input byte stream. Owned and used by one thread; no lock.
// Once broken (an oversized prefix) it stays broken: no more bytes, no more frames.
// A large frame costs about one payload: its payload is collected apart from the buffer
// once its header is there, and the buffer never keeps more than kKeptBufferBytes after
// its bytes are taken. A payload whose memory cannot be had is skipped as it arrives and
// the frame comes out without it (Frame::droppedPayloadBytes): one request the process
// cannot hold never ends the input.
class FrameReader {
public:
    // `directPayloadBytes`: payloads from this size on are collected apart (tests and the
    // fuzzer lower it to reach that path with small frames).
    explicit FrameReader(std::size_t directPayloadBytes = kDirectPayloadBytes) noexcept
        : directPayloadBytes_(directPayloadBytes) {}

    // Appends bytes; false (and nothing appended) once broken. The reader also breaks when
    // memory for the bytes themselves cannot be had (a header is at most 1 MiB).
    bool feed(const void* data, std::size_t size);
    // The next complete frame, or nothing when more bytes are needed or the reader broke;
    // then check broken() and error().
    [[nodiscard]] std::optional<Frame> next();

    [[nodiscard]] bool broken() const noexcept { return broken_; }
    [[nodiscard]] const std::string& error() const noexcept { return error_; }
    [[nodiscard]] std::size_t bufferedBytes() const noexcept { return buffer_.size(); }
    [[nodiscard]] std::size_t consumedBytes() const noexcept { return consumed_; }

private:
    void compact();
    void startCollecting(const std::uint8_t* frame, std::uint32_t h, std::uint32_t n,
                         std::size_t available);
    void collect(const std::uint8_t* bytes, std::size_t size);
    void dropPendingPayload() noexcept;

    std::vector<std::uint8_t> buffer_;   // received bytes not yet discarded
    std::size_t consumed_ = 0;           // leading bytes of buffer_ already returned
    bool broken_ = false;
    std::string error_;                  // why it broke; empty until then
    std::size_t directPayloadBytes_;
    bool collecting_ = false;            // pending_ holds a frame whose payload is arriving
    bool dropping_ = false;              // ... whose payload is skipped (no memory for it)
    std::size_t pendingPayloadBytes_ = 0;  // its payload length
    Frame pending_;
};

}  // namespace zarn::host
