// ctest-labels: threaded
#include "host/stream_output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/alloc_counter.h"
#include "support/driven_clock.h"

namespace zarn::host {
namespace {

using test::DrivenClock;
using test::PeriodScript;

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kPeriodNs = 10 * kMs;  // 480 frames at 48000 Hz

struct Got {
    std::string stream;
    std::uint64_t n;
    bool first, last;
    std::uint32_t rate, frames;
    std::vector<std::int16_t> pcm;
    std::int64_t at;  // clock reading at hand-over
};

// Records every chunk; written on the stream thread, read after close().
struct Recorder {
    explicit Recorder(PacingClock& c) : clock(c) {}
    StreamSink sink() {
        return [this](const StreamChunk& c) {
            chunks.push_back({c.stream, c.n, c.first, c.last, c.rate, c.frames,
                              std::vector<std::int16_t>(c.pcm, c.pcm + std::size_t{c.frames} * 2),
                              clock.nowNs()});
        };
    }
    PacingClock& clock;
    std::vector<Got> chunks;
};

// Opens `out` on `name`, lets it render exactly `periods` periods and closes it.
void play(StreamOutput& out, PeriodScript& script, const std::string& name) {
    std::string error;
    ASSERT_TRUE(out.open(name, 48000, script.callback(), error)) << error;
    ASSERT_TRUE(script.finish(out));
}

TEST(StreamOutput, ChunksCarryTheRampInOrderEvery50msAndRenumberOnReopen) {
    DrivenClock clock;
    Recorder rec(clock);
    StreamOutput out(rec.sink(), 0, 0, &clock);
    EXPECT_EQ(out.periodFrames(), 480u);
    EXPECT_EQ(out.chunkFrames(), 2400u);

    PeriodScript a(clock, 23);  // 11040 frames: four full chunks and 1440 left over
    play(out, a, "stream:main");
    const std::int64_t t0 = a.starts()[0];
    ASSERT_EQ(rec.chunks.size(), 5u);
    for (std::uint64_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        const Got& c = rec.chunks[k];
        EXPECT_EQ(c.stream, "main");
        EXPECT_EQ(c.n, k);
        EXPECT_EQ(c.first, k == 0);
        EXPECT_EQ(c.last, k == 4);
        EXPECT_EQ(c.rate, 48000u);
        EXPECT_EQ(c.frames, k == 4 ? 1440u : 2400u);
        for (std::uint32_t f = 0; f < c.frames; ++f) {
            ASSERT_EQ(c.pcm[2 * f], test::rampPcm(k * 2400 + f)) << "frame " << f;
            ASSERT_EQ(c.pcm[2 * f + 1], -test::rampPcm(k * 2400 + f)) << "frame " << f;
        }
        // Chunk k completes in period 5k + 4, which starts 10 ms per period after the first.
        if (k < 4) {
            EXPECT_EQ(c.at - t0, static_cast<std::int64_t>(5 * k + 4) * kPeriodNs);
        }
    }
    EXPECT_FALSE(out.isOpen());

    // A reopen starts a new sequence; closing right after a chunk boundary leaves 0 frames.
    rec.chunks.clear();
    PeriodScript b(clock, 10);
    play(out, b, "stream:other.1");
    ASSERT_EQ(rec.chunks.size(), 3u);
    EXPECT_EQ(rec.chunks[0].stream, "other.1");
    EXPECT_TRUE(rec.chunks[0].first);
    EXPECT_EQ(rec.chunks[0].n, 0u);
    EXPECT_EQ(rec.chunks[1].n, 1u);
    EXPECT_EQ(rec.chunks[2].n, 2u);
    EXPECT_TRUE(rec.chunks[2].last);
    EXPECT_EQ(rec.chunks[2].frames, 0u);
}

TEST(StreamOutput, FinalChunkHoldsTheFramesLeftOver) {
    struct Case { std::uint32_t periods; std::uint64_t finalN; std::uint32_t finalFrames; };
    const Case cases[] = {{7, 1, 960}, {3, 0, 1440}, {1, 0, 480}, {5, 1, 0}, {15, 3, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.periods);
        DrivenClock clock;
        Recorder rec(clock);
        StreamOutput out(rec.sink(), 480, 2400, &clock);
        PeriodScript script(clock, c.periods);
        play(out, script, "stream:main");
        ASSERT_EQ(rec.chunks.size(), c.finalN + 1);
        const Got& last = rec.chunks.back();
        EXPECT_TRUE(last.last);
        EXPECT_EQ(last.n, c.finalN);
        EXPECT_EQ(last.first, c.finalN == 0);
        EXPECT_EQ(last.frames, c.finalFrames);
        for (std::size_t i = 0; i + 1 < rec.chunks.size(); ++i) EXPECT_FALSE(rec.chunks[i].last);
    }
}

// Chunks that straddle periods, and periods that complete several chunks.
TEST(StreamOutput, ChunkingIsIndependentOfThePeriod) {
    DrivenClock clock;
    Recorder rec(clock);
    StreamOutput out(rec.sink(), 1000, 300, &clock);
    PeriodScript script(clock, 2);  // 2000 frames: six chunks of 300, then 200
    play(out, script, "stream:x");
    ASSERT_EQ(rec.chunks.size(), 7u);
    std::uint64_t frame = 0;
    for (const Got& c : rec.chunks) {
        for (std::uint32_t f = 0; f < c.frames; ++f, ++frame) ASSERT_EQ(c.pcm[2 * f], test::rampPcm(frame));
    }
    EXPECT_EQ(frame, 2000u);
    EXPECT_EQ(rec.chunks.back().frames, 200u);
}

TEST(StreamOutput, EveryOpenEndsWithExactlyOneFinalChunk) {
    std::mutex mutex;  // guards chunks (the sink runs on each open's thread in turn)
    std::vector<StreamChunk> chunks;
    std::vector<std::string> ids;
    StreamOutput out([&](const StreamChunk& c) {
        std::lock_guard lock(mutex);
        chunks.push_back(c);
        ids.emplace_back(c.stream);
    });
    std::string error;
    const int opens = 30;
    for (int i = 0; i < opens; ++i) {
        const std::string name = "stream:s" + std::to_string(i);
        ASSERT_TRUE(out.open(name, 48000, [](float* o, std::uint32_t f, std::uint32_t ch) {
            std::fill(o, o + std::size_t{f} * ch, 0.25f);
        }, error));
        if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    out.close();
    out.close();  // closing a closed stream hands over nothing more
    std::lock_guard lock(mutex);
    int finals = 0;
    std::uint64_t expectN = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(chunks[i].n, expectN);
        EXPECT_EQ(chunks[i].first, expectN == 0);
        EXPECT_EQ(ids[i], "s" + std::to_string(finals));  // old id before the next stream's chunks
        ++expectN;
        if (chunks[i].last) {
            ++finals;
            expectN = 0;
        }
    }
    EXPECT_EQ(finals, opens);
    ASSERT_FALSE(chunks.empty());
    EXPECT_TRUE(chunks.back().last);
}

// A sink may hold the stream thread (its receiver is behind): the stream renders nothing
// meanwhile and goes on from the same frame when let go. close() calls the stop hook once
// the stream is told to stop, so a held sink can let go; the held chunk and the final one
// still come, and a close of a closed stream calls no hook.
TEST(StreamOutput, AHeldSinkRendersNothingAndIsLetGoByClose) {
    std::mutex mutex;  // guards chunks, held and letGo
    std::condition_variable cv;
    std::vector<Got> chunks;
    bool held = false;
    bool letGo = false;
    int hooks = 0;
    StreamOutput* self = nullptr;
    StreamOutput out([&](const StreamChunk& c) {
        std::unique_lock lock(mutex);
        chunks.push_back({c.stream, c.n, c.first, c.last, c.rate, c.frames,
                          std::vector<std::int16_t>(c.pcm, c.pcm + std::size_t{c.frames} * 2), 0});
        if (c.n == 1 && !c.last) {   // hold at the second chunk until close lets go
            held = true;
            cv.notify_all();
            cv.wait(lock, [&] { return letGo && !self->isOpen(); });
        }
    });
    self = &out;
    out.setStopHook([&] {
        std::lock_guard lock(mutex);
        ++hooks;
        letGo = true;
        cv.notify_all();
    });
    std::atomic<std::uint64_t> rendered{0};
    std::string error;
    ASSERT_TRUE(out.open("stream:held", 48000, [&](float* o, std::uint32_t f, std::uint32_t ch) {
        const std::uint64_t at = rendered.fetch_add(f);
        for (std::uint32_t i = 0; i < f; ++i)
            for (std::uint32_t c = 0; c < ch; ++c) o[i * ch + c] = test::rampSample(at + i);
    }, error));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
    }
    const std::uint64_t atHold = rendered.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rendered.load(), atHold) << "the stream rendered while its sink held it";
    out.close();
    out.close();
    std::lock_guard lock(mutex);
    EXPECT_EQ(hooks, 1);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[1].n, 1u);
    EXPECT_TRUE(chunks[2].last);
    EXPECT_EQ(chunks[2].n, 2u);
    // One ramp through the hold: no frame lost or repeated.
    std::uint64_t frame = 0;
    for (const Got& g : chunks)
        for (std::uint32_t i = 0; i < g.frames; ++i, ++frame) ASSERT_EQ(g.pcm[2 * i], test::rampPcm(frame)) << frame;
}

TEST(StreamOutput, RefusesWhatIsNotAStreamNameAndStopsTheRunningStream) {
    std::vector<bool> lasts;
    StreamOutput out([&](const StreamChunk& c) { lasts.push_back(c.last); });
    std::string error;
    ASSERT_TRUE(out.open("stream:main", 0, [](float* o, std::uint32_t f, std::uint32_t ch) {
        std::fill(o, o + std::size_t{f} * ch, 0.0f);
    }, error));
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(out.sampleRate(), 48000u);  // a rate of 0 is taken as 48000
    for (const std::string name : {"stream:", "stream:a b", "Stream:a", ""}) {
        EXPECT_FALSE(out.open(name, 48000, {}, error));
        EXPECT_EQ(error, "not a stream name: \"" + name + "\"");
        EXPECT_FALSE(out.isOpen());
    }
    ASSERT_FALSE(lasts.empty());
    EXPECT_TRUE(lasts.back());
    EXPECT_EQ(std::count(lasts.begin(), lasts.end(), true), 1);
    EXPECT_TRUE(out.hasDevice("stream:anything"));
    EXPECT_FALSE(out.hasDevice("stream:"));
    EXPECT_EQ(out.takeEvent(), "");
}

TEST(StreamOutput, PaceIsClampedAndSetsThePeriodLength) {
    StreamOutput probe(nullptr);
    struct Case { double in, stored; };
    const Case cases[] = {{5, 1.02}, {0, 0.98}, {-3, 0.98}, {NAN, 1.0}, {INFINITY, 1.0},
                          {-INFINITY, 1.0}, {1.01, 1.01}, {0.98, 0.98}};
    for (const Case& c : cases) {
        probe.setPace(c.in);
        EXPECT_EQ(probe.pace(), c.stored) << c.in;
    }

    DrivenClock clock;
    StreamOutput out(nullptr, 0, 0, &clock);  // no sink: chunks are dropped
    out.setPace(1.02);
    PeriodScript script(clock, 6);
    script.onPeriod = [&](std::uint32_t index) {
        if (index == 3) out.setPace(0.98);  // from this period's sleep on
    };
    play(out, script, "stream:main");
    const auto& s = script.starts();
    EXPECT_EQ(s[1] - s[0], 9803921);  // 480 / (1.02 x 48000) s, truncated
    EXPECT_EQ(s[3] - s[2], 9803921);
    EXPECT_EQ(s[4] - s[3], 10204081);
    EXPECT_EQ(s[5] - s[4], 10204081);
    EXPECT_EQ(out.pace(), 0.98);  // pace survives close
}

TEST(StreamOutput, BurstGrantsReplaceEachOtherAndDoNotSurviveAnOpen) {
    StreamOutput out(nullptr);
    struct Case { double seconds; std::uint64_t frames; };
    const Case cases[] = {{10, 240000}, {5, 240000}, {1, 48000}, {0.01, 480}, {0.5, 24000},
                          {-1, 0}, {0, 0}, {NAN, 0}, {INFINITY, 0}};
    for (const Case& c : cases) {
        out.burst(2);  // a pending grant that each call replaces
        out.burst(c.seconds);
        EXPECT_EQ(out.pendingBurstFrames(), c.frames) << c.seconds;
    }

    DrivenClock clock;
    StreamOutput paced(nullptr, 0, 0, &clock);
    paced.burst(1);
    PeriodScript script(clock, 4);
    play(paced, script, "stream:main");
    for (std::size_t k = 1; k < 4; ++k) EXPECT_EQ(script.starts()[k] - script.starts()[k - 1], kPeriodNs);
}

// A grant of B frames runs ceil(B / 480) periods back to back, from the period that takes
// it; then the schedule restarts from the present. A grant taken during a burst lengthens it.
TEST(StreamOutput, BurstRunsWholePeriodsWithoutSleeping) {
    DrivenClock clock;
    StreamOutput out(nullptr, 0, 0, &clock);
    PeriodScript script(clock, 200);
    script.onPeriod = [&](std::uint32_t index) {
        if (index == 10) out.burst(1.0);    // taken by period 11
        if (index == 50) out.burst(0.1);    // taken by period 51: 10 more periods
        clock.advance(1000);                // every period costs 1 us of work
    };
    play(out, script, "stream:main");
    const auto& s = script.starts();
    for (std::size_t k = 1; k <= 11; ++k) EXPECT_EQ(s[k] - s[k - 1], kPeriodNs) << k;
    // 48000 + 4800 frames: periods 11 .. 120 are the burst, 121 is the first period of the
    // schedule restarted from the present.
    for (std::size_t k = 12; k <= 121; ++k) EXPECT_EQ(s[k] - s[k - 1], 1000) << k;
    for (std::size_t k = 122; k < 200; ++k) EXPECT_EQ(s[k] - s[k - 1], kPeriodNs) << k;
}

// A period that starts late is caught up without sleeping when the lateness is at most
// 250 ms; beyond that the time lost is dropped and the schedule restarts from the present.
TEST(StreamOutput, StallsUpTo250msAreCaughtUpLongerOnesDropped) {
    struct Case { std::int64_t stallNs; bool caughtUp; };
    // The stall is in period 5, which starts at 50 ms; its successor was due at 60 ms.
    const Case cases[] = {{100 * kMs, true}, {260 * kMs, true}, {260 * kMs + 1, false},
                          {300 * kMs, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stallNs);
        DrivenClock clock;
        StreamOutput out(nullptr, 0, 0, &clock);
        PeriodScript script(clock, 60);
        script.onPeriod = [&](std::uint32_t index) {
            if (index == 5) clock.advance(c.stallNs);
        };
        play(out, script, "stream:main");
        const auto& s = script.starts();
        const std::int64_t stallEnd = 50 * kMs + c.stallNs;
        for (std::size_t k = 6; k < s.size(); ++k) {
            const std::int64_t want = c.caughtUp
                ? std::max<std::int64_t>(static_cast<std::int64_t>(k) * kPeriodNs, stallEnd)
                : stallEnd + static_cast<std::int64_t>(k - 6) * kPeriodNs;
            ASSERT_EQ(s[k] - s[0], want) << "period " << k;
        }
    }
}

// The sleep is measured from a reading taken just before it: a thread descheduled between
// its lateness check and its sleep still wakes at the deadline, not that much later.
TEST(StreamOutput, SleepEndsAtTheDeadlineAfterAPreemptionBeforeIt) {
    DrivenClock clock;
    StreamOutput out(nullptr, 0, 0, &clock);
    PeriodScript script(clock, 12);
    script.onPeriod = [&](std::uint32_t index) {
        if (index == 5) clock.stallAfterNextRead(3 * kMs);   // the loop's lateness check
    };
    play(out, script, "stream:main");
    const auto& s = script.starts();
    for (std::size_t k = 1; k < s.size(); ++k) EXPECT_EQ(s[k] - s[0], static_cast<std::int64_t>(k) * kPeriodNs) << k;
}

TEST(StreamOutput, PeriodsAllocateNothing) {
    DrivenClock clock;
    std::uint64_t frames = 0;
    StreamOutput out([&](const StreamChunk& c) { frames += c.frames; }, 0, 0, &clock);
    std::optional<test::NoAllocGuard> guard;
    std::size_t allocations = 0;
    PeriodScript script(clock, 40);
    script.onPeriod = [&](std::uint32_t index) {
        if (index == 2) guard.emplace();   // on the stream thread
        if (index == 37) {
            allocations = guard->count();
            guard.reset();
        }
    };
    play(out, script, "stream:main");
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(frames, 40u * 480u);
}

// On the real clock: never ahead of schedule, and a one-second burst far faster than that.
TEST(StreamOutput, RealClockPacingAndBurst) {
    std::mutex mutex;  // guards periods
    std::condition_variable cv;
    std::uint64_t periods = 0;
    StreamOutput out(nullptr);
    std::string error;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(out.open("stream:main", 48000, [&](float* o, std::uint32_t f, std::uint32_t ch) {
        std::fill(o, o + std::size_t{f} * ch, 0.0f);
        std::lock_guard lock(mutex);
        ++periods;
        cv.notify_all();
    }, error));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::uint64_t before;
    {
        std::lock_guard lock(mutex);
        before = periods;
    }
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LE(before, static_cast<std::uint64_t>(elapsedMs / 10 + 1));  // absolute deadlines
    EXPECT_GE(before, 5u);

    const auto b0 = std::chrono::steady_clock::now();
    out.burst(1.0);  // 100 periods
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return periods >= before + 101; }));
    }
    const auto burstMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - b0).count();
    out.close();
    EXPECT_LT(burstMs, 600) << "one second of audio took " << burstMs << " ms";
}

}  // namespace
}  // namespace zarn::host
