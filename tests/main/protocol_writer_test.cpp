// ctest-labels: threaded
#include "main/protocol_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/frame.h"

namespace zarn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A pipe as the protocol channel, nobody reading it until the test says.
struct Channel {
    int read = -1, write = -1;
    explicit Channel(int capacityBytes = 0) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read = fds[0];
        write = fds[1];
        if (capacityBytes > 0) {
            EXPECT_GE(::fcntl(write, F_SETPIPE_SZ, capacityBytes), capacityBytes);
        }
        g_protoFd = write;
    }
    ~Channel() {
        ::close(read);
        if (write >= 0) ::close(write);
    }
    // Everything written so far, cut into frames; `rest` gets the bytes of no whole frame.
    std::vector<host::Frame> frames(std::size_t& rest) {
        ::close(write);
        write = -1;
        host::FrameReader reader;
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
            const ssize_t n = ::read(read, buf.data(), buf.size());
            if (n <= 0) break;
            reader.feed(buf.data(), static_cast<std::size_t>(n));
        }
        std::vector<host::Frame> out;
        while (auto f = reader.next()) out.push_back(std::move(*f));
        rest = reader.bufferedBytes() - reader.consumedBytes();
        return out;
    }
};

std::vector<std::uint8_t> frame(const std::string& header, std::size_t payloadBytes) {
    return host::encodeFrame(header, std::vector<std::uint8_t>(payloadBytes, 7));
}

// Free pages are what the pipe has minus every page a write still holding unread bytes may
// sit on: a write of n bytes on ceil(n / page) pages.
TEST(PipeRoom, CountsThePagesOfWritesNotYetRead) {
    PipeRoom room(16 * 4096, 4096);
    EXPECT_EQ(room.freePages(0), 16u);
    room.wrote(100);     // 1 page
    room.wrote(9000);    // 3 pages
    room.wrote(4096);    // 1 page
    EXPECT_EQ(room.freePages(100 + 9000 + 4096), 11u);
    EXPECT_EQ(room.freePages(9000 + 4096), 12u);    // the first write is read: its page is free
    EXPECT_EQ(room.freePages(9000 + 4095), 12u);    // the second partly read: it holds its pages
    EXPECT_EQ(room.freePages(4096), 15u);
    EXPECT_EQ(room.freePages(0), 16u);
    EXPECT_EQ(room.freePages(5000), 13u);           // bytes it did not write: at their worst
}

// A parent that stops reading for good: senders on several threads never wait, the pipe
// fills with whole frames only, and once the parent asks to end the writer gives up soon.
// Pipes of four pages (the least that takes a chunk) and the usual sixteen; frames from 10
// bytes to three pages.
TEST(ProtocolWriter, AParentThatStopsReadingFindsOnlyWholeFrames) {
    for (const int capacity : {4 * 4096, 16 * 4096}) {
        SCOPED_TRACE(std::to_string(capacity) + "-byte pipe");
        Channel channel(capacity);
        std::atomic<bool> quit{false};
        std::atomic<bool> closing{false};
        auto writer = std::make_unique<ProtocolWriter>(quit, closing);
        std::vector<std::thread> streams;
        for (int t = 0; t < 3; ++t) {
            streams.emplace_back([&, t] {
                auto stream = std::make_shared<ProtocolWriter::Stream>();
                for (int n = 0; n < 40; ++n) {
                    (void)writer->sendChunk(frame("{\"n\":" + std::to_string(n) + "}", 2400 * 4 + 100 * t), stream,
                                            2400, n == 0);
                }
            });
        }
        const auto t0 = Clock::now();
        for (int i = 0; i < 200; ++i) writer->send(frame("{\"i\":" + std::to_string(i) + "}", i % 3 == 0 ? 0 : 50 * i));
        for (std::thread& t : streams) t.join();
        EXPECT_LT(Clock::now() - t0, 1s) << "a sender waited for the parent";
        std::this_thread::sleep_for(50ms);
        closing = true;
        const auto end = Clock::now();
        writer->finish();
        EXPECT_LT(Clock::now() - end, 1s);
        EXPECT_TRUE(quit.load());
        std::size_t rest = 0;
        const auto frames = channel.frames(rest);
        EXPECT_EQ(rest, 0u) << "a frame was cut";
        EXPECT_GE(frames.size(), 1u);
    }
}

// A stream the parent does not read drops its own chunks after a second's worth (the first
// and last are kept); the control side neither waits nor loses anything, and once the
// parent reads, everything queued comes out in the order it was queued.
TEST(ProtocolWriter, AnUnreadStreamDropsOnlyItsOwnChunks) {
    Channel channel;
    std::atomic<bool> quit{false};
    std::atomic<bool> closing{false};
    ProtocolWriter writer(quit, closing);
    auto stream = std::make_shared<ProtocolWriter::Stream>();
    std::vector<int> queued;
    for (int n = 0; n < 60; ++n) {
        if (writer.sendChunk(frame("{\"n\":" + std::to_string(n) + "}", 9600), stream, 2400, n == 0 || n == 59))
            queued.push_back(n);
        writer.send(frame("{\"reply\":" + std::to_string(n) + "}", 0));
    }
    // The queue took a second's worth, the pipe perhaps a few more, and then the last one.
    ASSERT_GE(queued.size(), 21u);
    EXPECT_LE(queued.size(), 40u);
    EXPECT_EQ(queued.back(), 59);
    for (int n = 0; n < 20; ++n) EXPECT_EQ(queued[static_cast<std::size_t>(n)], n);
    // The parent reads from now on: everything comes out, in order.
    std::thread closer([&] {
        std::this_thread::sleep_for(300ms);
        writer.finish();
    });
    host::FrameReader reader;
    std::vector<std::string> headers;
    std::vector<std::uint8_t> buf(65536);
    while (headers.size() < queued.size() + 60) {
        pollfd p{channel.read, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::read(channel.read, buf.data(), buf.size());
        if (n <= 0) break;
        reader.feed(buf.data(), static_cast<std::size_t>(n));
        while (auto f = reader.next()) headers.push_back(f->header);
    }
    closer.join();
    ASSERT_EQ(headers.size(), queued.size() + 60);
    std::size_t chunk = 0;
    int reply = 0;
    for (const std::string& h : headers) {
        if (h.find("reply") != std::string::npos) {
            EXPECT_EQ(h, "{\"reply\":" + std::to_string(reply++) + "}");
        } else {
            ASSERT_LT(chunk, queued.size());
            EXPECT_EQ(h, "{\"n\":" + std::to_string(queued[chunk++]) + "}");
        }
    }
    EXPECT_FALSE(quit.load());
}

}  // namespace
}  // namespace zarn
