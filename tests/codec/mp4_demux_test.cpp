#include "codec/mp4_demux.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace zarn::codec {
namespace {

TEST(Mp4Demux, ReadsFfmpegFixtures) {
    struct Case { const char* name; std::uint32_t rate; std::size_t units; std::vector<std::uint8_t> asc; };
    const Case cases[] = {
        {"mono44.m4a", 44100, 45, {0x12, 0x08, 0x56, 0xe5, 0x00}},
        {"mono44_fast.m4a", 44100, 45, {0x12, 0x08, 0x56, 0xe5, 0x00}},
        {"stereo48.m4a", 48000, 48, {0x11, 0x90, 0x56, 0xe5, 0x00}},
        {"stereo48_fast.m4a", 48000, 48, {0x11, 0x90, 0x56, 0xe5, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = test::fixtureBytes(c.name);
        ASSERT_FALSE(bytes.empty());
        const Mp4DemuxResult r = readMp4AudioTrack(bytes);
        ASSERT_EQ(r.error, Mp4DemuxError::Ok) << mp4DemuxErrorText(r.error);
        EXPECT_EQ(r.timescale, c.rate);
        EXPECT_EQ(r.sampleRate, c.rate);
        EXPECT_EQ(r.asc, c.asc);
        EXPECT_EQ(r.samples.size(), c.units);
        for (const Mp4Sample& s : r.samples) EXPECT_LE(s.offset + s.size, bytes.size());
        const auto g = readMp4Gapless(bytes);
        ASSERT_TRUE(g.has_value());
        EXPECT_EQ(g->priming, 1024u);
        EXPECT_EQ(g->remainder, 0u);
        EXPECT_EQ(g->timescale, c.rate);
    }
}

}  // namespace
}  // namespace zarn::codec
