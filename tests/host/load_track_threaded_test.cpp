// ctest-labels: threaded
// The two loader threads load songs at the same time; the only state they share is the
// resampler's table cache. Loads made side by side must match loads made one at a time.
#include <gtest/gtest.h>

#include <thread>

#include "host/load_track.h"
#include "support/fixtures.h"

namespace zarn::host {
namespace {

TEST(LoadTrackThreaded, ConcurrentLoadsMatchSequentialOnes) {
    // 44.1 kHz songs, so both paths resample to 48 kHz.
    const std::vector<std::uint8_t> a = test::fixtureBytes("stereo44.m4a");
    const std::vector<std::uint8_t> b = test::fixtureBytes("mono44.m4a");
    LoadOptions whole;
    whole.keepCompressed = false;

    const LoadResult refCompressed = loadTrack("a", a, {});
    const LoadResult refWhole = loadTrack("b", b, whole);
    ASSERT_TRUE(refCompressed.track && refWhole.track);

    for (int round = 0; round < 3; ++round) {
        LoadResult compressed, decoded;
        std::thread first([&] { compressed = loadTrack("a", a, {}); });
        std::thread second([&] { decoded = loadTrack("b", b, whole); });
        first.join();
        second.join();
        ASSERT_TRUE(compressed.track && decoded.track);
        EXPECT_EQ(compressed.track->lufs, refCompressed.track->lufs);
        EXPECT_EQ(compressed.track->tailSec, refCompressed.track->tailSec);
        EXPECT_EQ(decoded.track->lufs, refWhole.track->lufs);
        EXPECT_TRUE(decoded.track->pcm == refWhole.track->pcm);
    }
}

}  // namespace
}  // namespace zarn::host
