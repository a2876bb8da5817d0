// ctest-labels: threaded
#include "main/protocol_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/frame.h"

namespace zarn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A pipe as the protocol channel, nobody reading it until the test says; or a socket,
// whose room the writer cannot know.
struct Channel {
    int read = -1, write = -1;
    explicit Channel(int capacityBytes = 0, bool socket = false) {
        int fds[2];
        if (socket) {
            EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            if (capacityBytes > 0) {
                EXPECT_EQ(::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &capacityBytes, sizeof capacityBytes), 0);
            }
        } else {
            EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
            if (capacityBytes > 0) {
                EXPECT_GE(::fcntl(fds[1], F_SETPIPE_SZ, capacityBytes), capacityBytes);
            }
        }
        read = fds[0];
        write = fds[1];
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
                                            2400);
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

// A stream the parent does not read waits once a second of it is unread, and only it: the
// control side goes on without waiting. Once the parent reads, the stream goes on, and
// everything comes out, none of it lost, in the order it was queued.
TEST(ProtocolWriter, AnUnreadStreamWaitsAloneAndLosesNothing) {
    Channel channel;
    std::atomic<bool> quit{false};
    std::atomic<bool> closing{false};
    ProtocolWriter writer(quit, closing);
    auto stream = std::make_shared<ProtocolWriter::Stream>();
    const std::function<bool()> never = [] { return false; };
    std::atomic<int> queued{0};
    std::thread producer([&] {
        for (int n = 0; n < 60; ++n) {
            while (!writer.waitForRoom(*stream, Clock::now() + 100ms, never)) {
            }
            ASSERT_TRUE(writer.sendChunk(frame("{\"n\":" + std::to_string(n) + "}", 9600), stream, 2400));
            queued.store(n + 1);
        }
    });
    const auto t0 = Clock::now();
    for (int n = 0; n < 60; ++n) writer.send(frame("{\"reply\":" + std::to_string(n) + "}", 0));
    EXPECT_LT(Clock::now() - t0, 1s) << "a reply waited for the stream";
    std::this_thread::sleep_for(300ms);
    // A second's worth queued, the pipe took a few more, and the stream waits.
    EXPECT_GE(queued.load(), 20);
    EXPECT_LE(queued.load(), 40);
    // The parent reads from now on: everything comes out, in order.
    host::FrameReader reader;
    std::vector<std::string> headers;
    std::vector<std::uint8_t> buf(65536);
    while (headers.size() < 120) {
        pollfd p{channel.read, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::read(channel.read, buf.data(), buf.size());
        if (n <= 0) break;
        reader.feed(buf.data(), static_cast<std::size_t>(n));
        while (auto f = reader.next()) headers.push_back(f->header);
    }
    producer.join();
    ASSERT_EQ(headers.size(), 120u);
    int chunk = 0;
    int reply = 0;
    for (const std::string& h : headers) {
        if (h.find("reply") != std::string::npos) {
            EXPECT_EQ(h, "{\"reply\":" + std::to_string(reply++) + "}");
        } else {
            EXPECT_EQ(h, "{\"n\":" + std::to_string(chunk++) + "}");
        }
    }
    EXPECT_FALSE(quit.load());
}

// The end of the run, with stream chunks queued that the parent has not read and replies
// behind them, while the parent reads on slowly: the replies all go out, in order, the
// stream's chunks not yet begun do not, and the parent finds whole frames only (a socket
// takes a frame in pieces: the one begun is finished).
TEST(ProtocolWriter, AtTheEndRepliesGoOutAndUnwrittenStreamAudioDoesNot) {
    for (const bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        Channel channel(4 * 4096, socket);
        std::atomic<bool> quit{false};
        std::atomic<bool> closing{false};
        auto writer = std::make_unique<ProtocolWriter>(quit, closing);
        auto stream = std::make_shared<ProtocolWriter::Stream>();
        for (int n = 0; n < 20; ++n)
            ASSERT_TRUE(writer->sendChunk(frame("{\"n\":" + std::to_string(n) + "}", 9600), stream, 2400));
        std::this_thread::sleep_for(50ms);
        for (int r = 0; r < 3; ++r) writer->send(frame("{\"reply\":" + std::to_string(r) + "}", 10));
        quit = true;   // as after answering "quit"
        const auto t0 = Clock::now();
        std::atomic<bool> finished{false};
        std::thread finisher([&] {
            writer->finish();
            finished = true;
        });
        // 4 KiB every 5 ms: 20 chunks would take a quarter of a second.
        host::FrameReader reader;
        std::vector<std::string> headers;
        std::vector<std::uint8_t> buf(4096);
        for (;;) {
            pollfd p{channel.read, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                if (finished.load()) break;
                continue;
            }
            const ssize_t n = ::read(channel.read, buf.data(), buf.size());
            if (n <= 0) break;
            reader.feed(buf.data(), static_cast<std::size_t>(n));
            while (auto f = reader.next()) headers.push_back(f->header);
            std::this_thread::sleep_for(5ms);
        }
        finisher.join();
        EXPECT_LT(Clock::now() - t0, 1s);
        EXPECT_EQ(reader.bufferedBytes(), reader.consumedBytes()) << "a frame was cut";
        ASSERT_GE(headers.size(), 3u);
        const std::vector<std::string> replies(headers.end() - 3, headers.end());
        EXPECT_EQ(replies, (std::vector<std::string>{"{\"reply\":0}", "{\"reply\":1}", "{\"reply\":2}"}));
        for (std::size_t n = 0; n + 3 < headers.size(); ++n) EXPECT_EQ(headers[n], "{\"n\":" + std::to_string(n) + "}");
        EXPECT_LE(headers.size() - 3, 5u) << "stream audio written after the end";
        EXPECT_EQ(stream->queuedFrames, 0u);
    }
}

// A stream waiting for room stops waiting when its `letGo` turns true and wakeStreams() is
// called (its output is being closed), and when the writer finishes; a stream that is let
// go is still full, and its other waits time out.
TEST(ProtocolWriter, AWaitingStreamIsLetGo) {
    Channel channel;
    std::atomic<bool> quit{false};
    std::atomic<bool> closing{false};
    ProtocolWriter writer(quit, closing);
    auto stream = std::make_shared<ProtocolWriter::Stream>();
    std::atomic<bool> closed{false};
    const std::function<bool()> letGo = [&] { return closed.load(); };
    for (int n = 0; n < 40; ++n) (void)writer.sendChunk(frame("{}", 9600), stream, 2400);
    EXPECT_FALSE(writer.waitForRoom(*stream, Clock::now() + 20ms, letGo));
    for (const bool byFinish : {false, true}) {
        SCOPED_TRACE(byFinish ? "finish" : "let go");
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            EXPECT_TRUE(writer.waitForRoom(*stream, Clock::now() + 60s, byFinish ? std::function<bool()>([] { return false; }) : letGo));
            done = true;
        });
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(done.load());
        const auto at = Clock::now();
        if (byFinish) {
            closing = true;   // the parent has asked to end and does not read: the writer gives up
            writer.finish();
        } else {
            closed = true;
            writer.wakeStreams();
        }
        waiter.join();
        EXPECT_LT(Clock::now() - at, 2s);
    }
}

}  // namespace
}  // namespace zarn
