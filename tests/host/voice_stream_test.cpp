// ctest-labels: threaded
#include "host/voice_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "host/stream_feeder.h"
#include "support/synthetic_source.h"

namespace zarn::host {
namespace {

using test::syntheticSample;
using test::SyntheticSource;
using Reads = std::shared_ptr<std::atomic<std::uint64_t>>;

std::int16_t ringSample(const StreamRing& r, std::uint64_t frame, std::uint32_t ch) {
    return r.samples[(frame & r.mask) * r.channels + ch];
}

// Polls `cond` for up to 5 s: long enough for any loaded CI machine, short when it holds.
template <typename Cond>
bool eventually(Cond cond) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(VoiceStream, ConstructionRoundsCapacityAndSetsPositions) {
    struct Case { std::uint64_t hint, capacity; };
    const Case cases[] = {{524288, 524288}, {524289, 1048576}, {0, 1}, {1, 1}, {65, 128}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hint);
        VoiceStream s(nullptr, 0, 0, 0, 10, c.hint);
        EXPECT_EQ(s.ring().capacity, c.capacity);
        EXPECT_EQ(s.ring().mask, c.capacity - 1);
        EXPECT_EQ(s.ring().channels, 1u);
        EXPECT_EQ(s.ring().samples.size(), c.capacity);
    }
    VoiceStream s(nullptr, 2, 500, 100, 1000, 64);
    EXPECT_EQ(s.ring().written.load(), 500u);
    EXPECT_EQ(s.ring().readPos.load(), 500u);  // never behind the ring's start
    EXPECT_TRUE(s.sourceEnded());
    EXPECT_FALSE(s.done());

    VoiceStream empty(std::make_unique<SyntheticSource>(2, 1000, 1000), 2, 1000, 1000, 1000, 64);
    EXPECT_TRUE(empty.done());
    EXPECT_EQ(empty.fill(4096), 0u);
}

// A ring whose size in samples does not fit is refused as an allocation failure; before,
// 2^63 frames x 2 channels wrapped to an empty ring that the first fill wrote past.
TEST(VoiceStream, RingThatCannotBeSizedIsRefused) {
    struct Case { std::uint64_t hint; std::uint32_t channels; };
    const Case cases[] = {{std::uint64_t{1} << 63, 2}, {UINT64_MAX, 1}, {std::uint64_t{1} << 62, 1},
                          {std::uint64_t{1} << 40, 0x40000000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hint << " frames x " << c.channels);
        EXPECT_THROW(VoiceStream(std::make_unique<SyntheticSource>(c.channels, 0, 100), c.channels, 0, 0, 100, c.hint),
                     std::bad_alloc);
    }
}

TEST(VoiceStream, FillStopsAtTheLeadLimitAndWritesFramesAtTheirIndex) {
    auto reads = std::make_shared<std::atomic<std::uint64_t>>(0);
    VoiceStream s(std::make_unique<SyntheticSource>(2, 0, 10000, UINT64_MAX, reads), 2, 0, 64, 10000, 16384);
    EXPECT_EQ(s.ring().readPos.load(), 64u);
    EXPECT_EQ(s.ring().written.load(), 0u);
    EXPECT_EQ(s.fill(4096), 4160u);  // 4096 + 64: the lead counts from readPos
    EXPECT_EQ(reads->load(), 2u);
    EXPECT_EQ(s.ring().written.load(), 4160u);
    EXPECT_EQ(s.buffered(), 4096u);
    for (std::uint64_t f : {0u, 1u, 4095u, 4096u, 4159u})
        for (std::uint32_t c = 0; c < 2; ++c) EXPECT_EQ(ringSample(s.ring(), f, c), syntheticSample(f, c));
    EXPECT_EQ(s.fill(4096), 0u);  // already far enough ahead
    s.ring().readPos.store(5000);
    EXPECT_EQ(s.buffered(), 0u);  // reader ahead of the writer
}

TEST(VoiceStream, WriterKeepsClearOfTheGuardBehindTheReaderAcrossTheWrap) {
    VoiceStream s(std::make_unique<SyntheticSource>(2, 0, 100000), 2, 0, 0, 100000, 16384);
    EXPECT_EQ(s.fill(1u << 30), 16384u);  // the ring is full
    s.ring().readPos.store(10000);
    EXPECT_EQ(s.fill(1u << 30), 9936u);   // up to 9936 + 16384, exclusive
    EXPECT_EQ(s.ring().written.load(), 26320u);
    for (std::uint64_t f = 9936; f < 10000; ++f)  // the guard is untouched
        ASSERT_EQ(ringSample(s.ring(), f, 1), syntheticSample(f, 1)) << f;
    EXPECT_EQ(ringSample(s.ring(), 26319, 0), syntheticSample(26319, 0));
    EXPECT_EQ(ringSample(s.ring(), 26320, 0), syntheticSample(26320 - 16384, 0));
}

TEST(VoiceStream, ShortReadPadsWithZerosUpToTheEndAndReleasesTheSource) {
    auto reads = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> alive = token;
    VoiceStream s(std::make_unique<SyntheticSource>(2, 0, 20000, 1000, reads, std::move(token)), 2, 0, 0,
                  20000, 32768);
    EXPECT_EQ(s.fill(8192), 8192u);  // 1000 decoded, 7192 zeros
    EXPECT_TRUE(s.sourceEnded());
    EXPECT_FALSE(s.done());
    EXPECT_EQ(ringSample(s.ring(), 999, 1), syntheticSample(999, 1));
    for (std::uint64_t f : {1000u, 4095u, 4096u, 8191u}) EXPECT_EQ(ringSample(s.ring(), f, 0), 0) << f;
    const std::uint64_t readsAfterShort = reads->load();
    EXPECT_FALSE(alive.expired());

    EXPECT_EQ(s.fill(1u << 20), 20000u - 8192u);
    EXPECT_EQ(reads->load(), readsAfterShort);  // never read again after the short read
    EXPECT_TRUE(s.done());
    EXPECT_TRUE(alive.expired());
    EXPECT_EQ(s.ring().written.load(), 20000u);
    EXPECT_EQ(s.fill(1u << 20), 0u);
}

// A source whose reads wait until released, to hold a fill in progress.
class GatedSource final : public FrameSource {
public:
    explicit GatedSource(std::shared_future<void> gate) : gate_(std::move(gate)) {}
    std::size_t read(std::int16_t* out, std::size_t frames) override {
        entered_.set_value();
        gate_.wait();
        std::fill(out, out + frames * 2, std::int16_t{1});
        return frames / 2;  // a short read: the source has ended
    }
    [[nodiscard]] bool failed() const override { return false; }
    std::future<void> entered() { return entered_.get_future(); }

private:
    std::shared_future<void> gate_;
    std::promise<void> entered_;
};

// The control thread asks every stream whether its source ended; that must not wait for a
// fill the feeder is in the middle of, and it must see the end once the fill has made it.
TEST(VoiceStream, SourceEndedIsReadWithoutWaitingForAFill) {
    std::promise<void> open;
    auto source = std::make_unique<GatedSource>(open.get_future().share());
    std::future<void> entered = source->entered();
    VoiceStream s(std::move(source), 2, 0, 0, 100000, 8192);
    std::thread filler([&] { s.fill(4096); });
    entered.wait();  // the fill holds the stream's lock and waits inside the source
    auto asked = std::async(std::launch::async, [&] { return s.sourceEnded(); });
    const bool answered = asked.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    open.set_value();
    filler.join();
    ASSERT_TRUE(answered) << "sourceEnded() waited for the fill";
    EXPECT_FALSE(asked.get());

    // Published with the frames of that fill: a reader that sees the end sees them too.
    std::atomic<bool> stop{false};
    VoiceStream t(std::make_unique<SyntheticSource>(2, 0, 100000, 20000), 2, 0, 0, 100000, 65536);
    std::thread feeder([&] {
        while (!stop.load() && !t.done()) {
            t.fill(4096);
            t.ring().readPos.store(t.ring().written.load());
        }
    });
    ASSERT_TRUE(eventually([&] { return t.sourceEnded(); }));
    EXPECT_GE(t.ring().written.load(std::memory_order_acquire), 20000u);
    stop.store(true);
    feeder.join();
}

TEST(StreamFeeder, LowIsCappedAtHigh) {
    StreamFeeder f(100, 200);
    EXPECT_EQ(f.low(), 100u);
    EXPECT_EQ(f.high(), 100u);
}

std::shared_ptr<VoiceStream> prefilled(std::uint64_t frames) {
    auto s = std::make_shared<VoiceStream>(std::make_unique<SyntheticSource>(2, 0, 10000000), 2, 0, 0,
                                           10000000, 524288);
    s->fill(frames);
    return s;
}

TEST(StreamFeeder, TopsUpOnlyStreamsBelowTheLowMark) {
    StreamFeeder feeder(288000, 192000);
    auto atMark = prefilled(192000);
    auto below = prefilled(191999);
    feeder.add(atMark);
    feeder.add(below);
    ASSERT_TRUE(eventually([&] { return below->ring().written.load() == 288000; }));
    EXPECT_EQ(atMark->ring().written.load(), 192000u);
    EXPECT_EQ(feeder.liveStreams(), 2u);

    // Without any wake-up call, the idle feeder notices a reader that moved on.
    below->ring().readPos.store(100000, std::memory_order_release);
    EXPECT_TRUE(eventually([&] { return below->ring().written.load() == 388000; }));
}

TEST(StreamFeeder, ForgetsStreamsWhoseOwnerLetGo) {
    StreamFeeder feeder(4096, 2048);
    feeder.add(nullptr);
    auto s = prefilled(0);
    std::weak_ptr<VoiceStream> weak = s;
    feeder.add(s);
    ASSERT_TRUE(eventually([&] { return s->buffered() == 4096; }));
    EXPECT_EQ(feeder.liveStreams(), 1u);
    s.reset();
    EXPECT_EQ(feeder.liveStreams(), 0u);  // before the worker has removed the entry
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

TEST(StreamFeeder, DestructionDoesNotWaitOutTheIdlePeriod) {
    // An idle worker sleeps 20 ms between passes; stopping must wake it instead. The median
    // of many stops ignores the odd scheduling delay of a loaded machine.
    constexpr int kFeeders = 21;
    std::vector<std::chrono::steady_clock::duration> stops;
    for (int i = 0; i < kFeeders; ++i) {
        auto feeder = std::make_unique<StreamFeeder>(4096, 2048);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let it go idle
        const auto t0 = std::chrono::steady_clock::now();
        feeder.reset();
        stops.push_back(std::chrono::steady_clock::now() - t0);
    }
    std::nth_element(stops.begin(), stops.begin() + kFeeders / 2, stops.end());
    // Waiting out the period would take about 18 ms.
    EXPECT_LT(stops[kFeeders / 2], std::chrono::milliseconds(9));
}

// A reader that behaves like the mixer (acquire `written`, the readability rule, reads up
// to 15 frames behind its position, raises readPos after each block) against the feeder on
// small rings: every frame it may read must hold exactly the right sample.
TEST(StreamFeeder, ConcurrentReaderSeesOnlyCompleteFrames) {
    constexpr std::uint64_t kEnd = 60000, kBlock = 480;
    StreamFeeder feeder(4096, 3000);  // more than the ring holds: the guard is what limits the writer
    std::vector<std::shared_ptr<VoiceStream>> streams;
    for (std::uint64_t i = 0; i < 2; ++i) {
        streams.push_back(std::make_shared<VoiceStream>(
            std::make_unique<SyntheticSource>(2, 0, kEnd, 40000 + i * 10000), 2, 0, 64, kEnd, 2048));
        feeder.add(streams.back());
    }
    std::atomic<std::uint64_t> bad{0};
    std::vector<std::thread> readers;
    for (std::uint64_t i = 0; i < streams.size(); ++i) {
        readers.emplace_back([&, i] {
            const VoiceStream& s = *streams[i];
            const StreamRing& r = s.ring();
            const std::uint64_t failAt = 40000 + i * 10000;
            for (std::uint64_t pos = 64; pos < kEnd; pos += kBlock) {
                const std::uint64_t want = std::min(pos + kBlock, kEnd);
                while (r.written.load(std::memory_order_acquire) < want) {
                    feeder.wake();
                    std::this_thread::yield();
                }
                const std::uint64_t w = r.written.load(std::memory_order_acquire);
                for (std::uint64_t f = pos - 15; f < want; ++f) {
                    if (!(f >= r.start && f < w && f + r.capacity >= w)) continue;
                    for (std::uint32_t c = 0; c < 2; ++c) {
                        const std::int16_t expect = f < failAt ? syntheticSample(f, c) : 0;
                        if (ringSample(r, f, c) != expect) bad.fetch_add(1);
                    }
                }
                r.readPos.store(want, std::memory_order_release);
            }
        });
    }
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0u);
    for (const auto& s : streams) {
        EXPECT_TRUE(s->done());
        EXPECT_TRUE(s->sourceEnded());
    }
}

}  // namespace
}  // namespace zarn::host
