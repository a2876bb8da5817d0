// ctest-labels: threaded
// The whole-song converter's threads: one per channel beyond the first, the shared table
// cache, and the fall-back to the calling thread.
#include "dsp/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "support/dsp_signals.h"
#include "support/no_threads.h"


namespace zarn::dsp {
namespace {

using test::noiseSong;

TEST(ResamplerThreads, ConcurrentTableRequestsShareOneTable) {
    std::vector<const SincTable*> seen(6, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&seen, i] { seen[i] = conversionTable(22050, 48000).get(); });
    }
    for (std::thread& t : threads) t.join();
    for (const SincTable* t : seen) EXPECT_EQ(t, seen[0]);
}

// A conversion holds its table: another thread asking for ever new rate pairs drops the
// pair from the cache while a long conversion still reads it (a read after free under the
// sanitizers), and the result must not change. The song is sized from measured speeds so
// that one conversion outlasts building four times as many tables as the cache keeps.
TEST(ResamplerThreads, TablesDroppedFromTheCacheStayValidDuringAConversion) {
    using Clock = std::chrono::steady_clock;
    auto seconds = [](Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); };
    std::uint32_t nextFrom = 10000;
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < 2; ++i) (void)conversionTable(nextFrom++, 48000);
    const double buildSec = seconds(t0) / 2;
    const std::vector<std::int16_t> probe = noiseSong(50000, 1, 9);
    ASSERT_FALSE(resampleInterleaved(probe, 1, 8000, 48000).empty());  // builds the pair's table
    t0 = Clock::now();
    ASSERT_FALSE(resampleInterleaved(probe, 1, 8000, 48000).empty());
    const double probeSec = std::max(seconds(t0), 1e-4);
    const double wanted = 4.0 * kMaxCachedTables * buildSec / probeSec * 50000;
    const auto frames = static_cast<std::size_t>(std::clamp(wanted, 50000.0, 4000000.0));

    // Outputs are compared by digest, so only one of them is held at a time.
    auto digest = [](const std::vector<std::int16_t>& pcm) {
        std::uint64_t h = 1469598103934665603ull;
        for (std::int16_t v : pcm) h = (h ^ static_cast<std::uint16_t>(v)) * 1099511628211ull;
        return std::pair{pcm.size(), h};
    };
    const std::vector<std::int16_t> song = noiseSong(frames, 1, 9);
    const auto want = digest(resampleInterleaved(song, 1, 8000, 48000));
    ASSERT_GT(want.first, 0u);
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::uint32_t built = 0;
    std::thread churn([&] {
        while (!go.load()) std::this_thread::yield();
        for (; !stop.load(); ++built) (void)conversionTable(nextFrom++, 48000);
    });
    go.store(true);
    const auto got = digest(resampleInterleaved(song, 1, 8000, 48000));
    stop.store(true);
    churn.join();
    EXPECT_EQ(got, want);
    EXPECT_LE(cachedConversionTables(), kMaxCachedTables);
    std::printf("%zu frames converted while %u other tables were built (%zu drop the pair)\n", frames, built,
                kMaxCachedTables);
}

// Threads convert runs of frames of every channel together; each channel must match
// converting that channel alone.
TEST(ResamplerThreads, ChannelsMatchMonoConversions) {
    const std::uint32_t channels = 3;
    const std::vector<std::int16_t> song = noiseSong(20000, channels, 7);
    const std::vector<std::int16_t> all = resampleInterleaved(song, channels, 44100, 48000);
    ASSERT_EQ(all.size(), resampledFrameCount(20000, 44100, 48000) * channels);
    for (std::uint32_t c = 0; c < channels; ++c) {
        std::vector<std::int16_t> mono(20000);
        for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = song[i * channels + c];
        const std::vector<std::int16_t> one = resampleInterleaved(mono, 1, 44100, 48000);
        for (std::size_t i = 0; i < one.size(); ++i) ASSERT_EQ(all[i * channels + c], one[i]) << c;
    }
}

// With the address space capped just above what the process already uses, no thread stack
// can be mapped; every run of frames then goes to the calling thread with the same result.
TEST(ResamplerThreads, ConvertsOnTheCallingThreadWhenThreadsCannotStart) {
    const std::uint32_t channels = 4;
    const std::vector<std::int16_t> song = noiseSong(3000, channels, 3);
    const std::vector<std::int16_t> want = resampleInterleaved(song, channels, 44100, 48000);
    ASSERT_FALSE(want.empty());
    const test::NoThreadsRun run = test::runWithThreadsRefused(
        4u << 20, [&] { return resampleInterleaved(song, channels, 44100, 48000) == want; });
    if (run == test::NoThreadsRun::Unavailable) GTEST_SKIP() << "could not stop threads from starting";
    EXPECT_EQ(run, test::NoThreadsRun::Passed);
}

}  // namespace
}  // namespace zarn::dsp
