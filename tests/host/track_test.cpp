/*
 * Checks that a Track for a compressed song hands out frame sources that read independently but
 * share the song's bytes. compressedTrack fills in the metadata for one second of 48 kHz stereo,
 * plus a source factory that captures the bytes. The test reads from two sources at different
 * start frames, then drops the track and the sources one by one, watching a weak pointer to see
 * when the bytes are freed.
 */
#include "host/track.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/synthetic_source.h"

namespace zarn::host {
namespace {

using test::syntheticSample;

// A compressed song: the factory owns the song's bytes; every source it makes shares them.
std::shared_ptr<const Track> compressedTrack(std::weak_ptr<const void>& bytesOut) {
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(1000, 0x5a);
    bytesOut = bytes;
    auto track = std::make_shared<Track>();
    track->isrc = "XX0000000001";
    track->sampleRate = 48000;
    track->channels = 2;
    track->frames = 48000;
    track->seconds = 1.0;
    track->residentBytes = bytes->size();
    // The lambda holds a copy of the shared pointer and passes it to each source, so every source
    // keeps the bytes alive; the bool argument is not used.
    track->source = [bytes](std::uint64_t start, bool) -> std::unique_ptr<FrameSource> {
        return std::make_unique<test::SyntheticSource>(2, start, 48000, UINT64_MAX, nullptr, bytes);
    };
    return track;
}

TEST(Track, SourcesReadIndependentlyAndKeepTheSongAlive) {
    std::weak_ptr<const void> bytes;
    std::shared_ptr<const Track> track = compressedTrack(bytes);
    EXPECT_TRUE(track->pcm.empty());
    ASSERT_TRUE(track->source);

    std::unique_ptr<FrameSource> a = track->source(0, true);
    std::unique_ptr<FrameSource> b = track->source(100, false);
    std::int16_t bufA[2 * 4] = {}, bufB[2 * 4] = {};
    ASSERT_EQ(a->read(bufA, 4), 4u);
    ASSERT_EQ(b->read(bufB, 4), 4u);
    ASSERT_EQ(a->read(bufA, 4), 4u);  // a moves on; b is unaffected
    EXPECT_EQ(bufA[0], syntheticSample(4, 0));
    EXPECT_EQ(bufB[0], syntheticSample(100, 0));
    EXPECT_EQ(bufB[7], syntheticSample(103, 1));

    // The bytes survive the track because the sources still hold them; they are freed only when b,
    // the last source, is reset.
    track.reset();
    EXPECT_FALSE(bytes.expired());
    a.reset();
    EXPECT_FALSE(bytes.expired());
    b.reset();
    EXPECT_TRUE(bytes.expired());
}

}  // namespace
}  // namespace zarn::host
