/*
 * Tests the length-prefixed framing. encodeFrame writes the header length and the payload length
 * as little-endian 32-bit values, then the header text, then the payload bytes. FrameReader
 * rebuilds frames from feed calls split anywhere and hands them out through next. The tests check
 * that split feeds decode the same as one feed, and that the size limits are judged from the
 * 8-byte prefix alone, after which the reader refuses input. They also check that the buffer
 * compacts only once half of it is consumed, and that a large payload is collected once and
 * released afterwards.
 */
#include "host/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/alloc_counter.h"

namespace zarn::host {
namespace {

// Builds an 8-byte prefix by hand, low byte first, header length before payload length, so a test
// can send lengths that encodeFrame would not produce.
std::vector<std::uint8_t> prefix(std::uint32_t h, std::uint32_t p) {
    std::vector<std::uint8_t> b;
    for (std::uint32_t v : {h, p})
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return b;
}

std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

TEST(EncodeFrame, LaysOutPrefixHeaderAndPayload) {
    // Header length 2 and payload length 0, then the two header bytes with no payload after them.
    EXPECT_EQ(encodeFrame("{}", {}), (std::vector<std::uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 0x7B, 0x7D}));
    const std::vector<std::uint8_t> payload(300, 0xAB);
    const auto bytes = encodeFrame("{\"a\":1}", payload);
    // That is 8 prefix bytes, a 7-byte header and 300 payload bytes.
    ASSERT_EQ(bytes.size(), 8u + 7u + 300u);
    EXPECT_EQ(bytes[4], 0x2C);   // 300 = 0x012C, little-endian
    EXPECT_EQ(bytes[5], 0x01);
    EXPECT_EQ(bytes.back(), 0xAB);
}

TEST(FrameReader, SplitFeedsDecodeLikeOneFeed) {
    std::vector<std::uint8_t> stream;
    for (int i = 0; i < 3; ++i) {
        const std::vector<std::uint8_t> payload(static_cast<std::size_t>(i) * 5, static_cast<std::uint8_t>(i));
        const auto f = encodeFrame("{\"n\":" + std::to_string(i) + "}", payload);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    const auto f0 = encodeFrame("", {});   // both lengths zero
    stream.insert(stream.end(), f0.begin(), f0.end());

    // Small thresholds make the reader collect these payloads apart from its buffer.
    for (std::size_t direct : {kDirectPayloadBytes, std::size_t{0}, std::size_t{6}})
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
        SCOPED_TRACE(testing::Message() << "direct " << direct << ", piece " << piece);
        FrameReader reader(direct);
        std::vector<Frame> frames;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            ASSERT_TRUE(reader.feed(stream.data() + at, std::min(piece, stream.size() - at)));
            while (auto f = reader.next()) frames.push_back(std::move(*f));
        }
        // The three numbered frames carry payloads of 0, 5 and 10 bytes, and the empty frame comes
        // last.
        ASSERT_EQ(frames.size(), 4u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(frames[static_cast<std::size_t>(i)].header, "{\"n\":" + std::to_string(i) + "}");
            EXPECT_EQ(frames[static_cast<std::size_t>(i)].payload,
                      std::vector<std::uint8_t>(static_cast<std::size_t>(i) * 5, static_cast<std::uint8_t>(i)));
        }
        EXPECT_TRUE(frames[3].header.empty());
        EXPECT_TRUE(frames[3].payload.empty());
        EXPECT_FALSE(reader.next());
        EXPECT_FALSE(reader.broken());
    }
}

TEST(FrameReader, LimitsAreInclusiveAndCheckedOnThePrefixAlone) {
    struct Case { std::uint32_t h, p; bool breaks; };
    // The first case sits exactly on both limits and must pass, so the limits are inclusive; going
    // one byte over either limit breaks the reader.
    const Case cases[] = {{1048576, 268435456, false}, {1048577, 0, true}, {0, 268435457, true},
                          {0xFFFFFFFF, 0xFFFFFFFF, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.h << " " << c.p);
        FrameReader reader;
        const auto pre = prefix(c.h, c.p);
        // Seven of the eight prefix bytes give no verdict; the limit check fires on the eighth
        // byte, before any header byte arrives.
        reader.feed(pre.data(), 7);
        EXPECT_FALSE(reader.next());
        EXPECT_FALSE(reader.broken());
        reader.feed(pre.data() + 7, 1);
        EXPECT_FALSE(reader.next());
        EXPECT_EQ(reader.broken(), c.breaks);
        if (c.breaks) {
            EXPECT_EQ(reader.error(), "frame too large (header " + std::to_string(c.h) + ", payload " +
                                          std::to_string(c.p) + ") -- the stream is out of step");
            const auto good = encodeFrame("{}", {});
            // Once the reader is broken, even a well-formed frame is refused and yields nothing.
            EXPECT_FALSE(reader.feed(good.data(), good.size()));
            EXPECT_FALSE(reader.next());
        }
    }
}

TEST(FrameReader, CompactsOnlyOnceHalfTheBufferIsConsumed) {
    // A frame of 10 bytes (8 + 2-byte header) leaves 10 consumed bytes; the padding decides
    // the buffer size before the next feed.
    struct Case { std::size_t frameBytes, extra; bool compacts; };
    // Traced: 10 consumed of 20 compacts, leaving 10 + 1 bytes; 9 consumed of 20 does not, leaving
    // 21; 10 consumed of 21 still compacts.
    const Case cases[] = {{10, 10, true}, {9, 11, false}, {10, 11, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frameBytes << "+" << c.extra);
        FrameReader reader;
        // A header of frameBytes - 8 bytes makes the whole frame exactly frameBytes long.
        auto bytes = encodeFrame(std::string(c.frameBytes - 8, 'x'), {});
        bytes.resize(c.frameBytes + c.extra, 0);   // an incomplete next prefix behind it
        reader.feed(bytes.data(), bytes.size());
        ASSERT_TRUE(reader.next());
        EXPECT_EQ(reader.consumedBytes(), c.frameBytes);
        const std::uint8_t one = 0;
        reader.feed(&one, 1);
        EXPECT_EQ(reader.consumedBytes() == 0, c.compacts);
        // After compaction only the padding and the new byte remain; without it the consumed frame
        // is still held in the buffer.
        EXPECT_EQ(reader.bufferedBytes(), c.compacts ? c.extra + 1 : c.frameBytes + c.extra + 1);
    }
}

TEST(FrameReader, CompactionKeepsTheUnreadBytes) {
    FrameReader reader;
    std::vector<std::uint8_t> stream;
    for (int i = 0; i < 50; ++i) {
        const auto f = encodeFrame(std::to_string(i), bytesOf(std::string(static_cast<std::size_t>(i % 7), 'p')));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    int seen = 0;
    // 13-byte pieces never line up with frame boundaries, so each compaction has to carry a
    // partial frame across. Frame i has header i and a payload of i % 7 bytes.
    for (std::size_t at = 0; at < stream.size(); at += 13) {
        reader.feed(stream.data() + at, std::min<std::size_t>(13, stream.size() - at));
        while (auto f = reader.next()) {
            EXPECT_EQ(f->header, std::to_string(seen));
            EXPECT_EQ(f->payload.size(), static_cast<std::size_t>(seen % 7));
            ++seen;
        }
    }
    EXPECT_EQ(seen, 50);
}

// A song-sized payload arriving in 64 KiB reads is collected once, at its final size, and
// handed over without a copy; afterwards the reader is back to a small buffer.
TEST(FrameReader, LargePayloadCostsOnePayloadAndLeavesNothingBehind) {
    // The payload is 16 MiB, filled with a non-repeating pattern so that misplaced bytes fail the
    // comparison.
    constexpr std::size_t kPayload = 16u << 20;
    std::vector<std::uint8_t> payload(kPayload);
    for (std::size_t i = 0; i < kPayload; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
    auto stream = encodeFrame(R"({"op":"load"})", payload);
    const auto small = encodeFrame("{}", bytesOf("tail"));
    stream.insert(stream.end(), small.begin(), small.end());   // shares the last read

    FrameReader reader;
    std::vector<Frame> frames;
    test::HeapPeak heap;
    for (std::size_t at = 0; at < stream.size(); at += 65536) {
        reader.feed(stream.data() + at, std::min<std::size_t>(65536, stream.size() - at));
        while (auto f = reader.next()) frames.push_back(std::move(*f));
    }
    ASSERT_EQ(frames.size(), 2u);
    // The bound allows one payload-sized allocation plus 2 MiB of slack, so a second full copy
    // would exceed it.
    EXPECT_LT(heap.peakBytes(), kPayload + (2u << 20));
    EXPECT_TRUE(frames[0].payload == payload);
    EXPECT_EQ(frames[0].header, R"({"op":"load"})");
    EXPECT_EQ(frames[1].payload, bytesOf("tail"));
    frames.clear();
    EXPECT_LT(heap.liveBytes(), std::size_t{1} << 20);   // the reader kept no large buffer

    // A caller that feeds the whole frame at once costs a copy, but the buffer is still
    // given back once the frame has been taken.
    test::HeapPeak wholeHeap;
    FrameReader whole;
    // The whole stream goes in one feed, so both frames are already buffered.
    whole.feed(stream.data(), stream.size());
    EXPECT_TRUE(whole.next());
    EXPECT_TRUE(whole.next());
    // Both frames have been taken, so a third call to next returns nothing.
    EXPECT_FALSE(whole.next());
    EXPECT_LT(wholeHeap.liveBytes(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace zarn::host
