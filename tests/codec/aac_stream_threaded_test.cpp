// ctest-labels: threaded
// The reader of a pass through the whole song decodes on a thread of its own. Against a plain
// reader from frame 0 it must give the same frames, length, failure and sentence for songs of
// both rates, damaged early or late, running dry, or with nothing to decode, and the same
// again when no thread can start; dropped half-way, it stops its thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "codec/aac_stream.h"
#include "support/audio_compare.h"
#include "support/fixtures.h"
#include "support/no_threads.h"

namespace zarn::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Pcm = std::vector<std::int16_t>;

// What a reader gives when read to its end in requests of one size.
struct Outcome {
    Pcm frames;
    bool failed = false;
    std::string error;
    std::uint64_t position = 0;
    bool operator==(const Outcome&) const = default;
};

Outcome readToEnd(AacReader& reader, std::size_t request, std::uint32_t channels) {
    Outcome run;
    Pcm buffer(request * channels);
    for (std::size_t got; (got = reader.read(buffer.data(), request)) != 0;)
        run.frames.insert(run.frames.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got * channels));
    run.failed = reader.failed();
    run.error = reader.error();
    run.position = reader.position();
    return run;
}

// 4 s of 44.1 kHz stereo: 172 units, many hand-over blocks and window trims.
Bytes longSong() {
    return test::readFileBytes(test::makeFixture(
        "ahead44_4s.m4a",
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
        "'aevalsrc=0.3*sin(2*PI*(300+40*t)*t)+0.1*(random(0)-0.5)|0.3*sin(2*PI*(700-30*t)*t):s=44100:d=4' "
        "-map_metadata -1 -fflags +bitexact -c:a aac -profile:a aac_low -flags:a +bitexact -b:a 128k {out}"));
}

enum class Expect { Whole, Silent, FailsMidSong, FailsAtOnce, Nothing };

struct Case {
    std::string name;
    std::shared_ptr<AacStream> stream;
    Expect expect;
};

std::shared_ptr<AacStream> openStream(Bytes bytes, std::uint32_t channels,
                                      const std::function<void(AacStream&)>& alter = {}) {
    DecodeError error{};
    std::string detail;
    std::shared_ptr<AacStream> stream = AacStream::open(std::move(bytes), 48000, channels, error, detail);
    EXPECT_TRUE(stream) << detail;
    if (stream && alter) alter(*stream);
    return stream;
}

std::vector<Case> cases() {
    const Bytes song = longSong();
    EXPECT_FALSE(song.empty());
    Bytes lateDamage = song, earlyDamage = test::fixtureBytes("stereo44.m4a"), dry = song;
    EXPECT_TRUE(test::corruptAccessUnit(lateDamage, 150));
    EXPECT_TRUE(test::corruptAccessUnit(earlyDamage, 2));
    EXPECT_TRUE(test::emptyFirstAccessUnits(dry, 5));  // 5 units short: the tail is silence
    return {
        {"48 kHz stereo, no conversion", openStream(test::fixtureBytes("stereo48.m4a"), 2), Expect::Whole},
        {"44.1 kHz mono", openStream(test::fixtureBytes("mono44.m4a"), 1), Expect::Whole},
        {"4 s 44.1 kHz stereo", openStream(song, 2), Expect::Whole},
        {"damaged at unit 150", openStream(lateDamage, 2), Expect::FailsMidSong},
        {"damaged at unit 2", openStream(earlyDamage, 2), Expect::FailsAtOnce},
        {"decoder runs dry", openStream(dry, 2), Expect::Silent},
        {"decoder will not open", openStream(song, 2, [](AacStream& s) { s.asc = {0x01, 0x90}; }), Expect::FailsAtOnce},
        {"nothing to decode", openStream(song, 2, [](AacStream& s) { s.decodedFrames = 0; }), Expect::Nothing},
    };
}

constexpr std::size_t kRequests[] = {1000, 16384};

TEST(DecodingAheadReader, GivesWhatAPlainReaderGives) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.stream);
        const AacStream& s = *c.stream;
        for (std::size_t request : kRequests) {
            SCOPED_TRACE(request);
            const Outcome plain = readToEnd(*s.reader(0, 20.0), request, s.channels);
            const auto ahead = detail::decodingAheadReader(s);
            EXPECT_EQ(ahead->firstAacFrame(), 0u);
            const Outcome got = readToEnd(*ahead, request, s.channels);
            EXPECT_TRUE(got == plain) << "frames " << got.frames.size() / s.channels << " vs "
                                      << plain.frames.size() / s.channels << ", error '" << got.error
                                      << "' vs '" << plain.error << "'";
            // The cases do exercise what they name.
            const std::uint64_t frames = got.frames.size() / s.channels;
            const bool whole = c.expect == Expect::Whole || c.expect == Expect::Silent;
            EXPECT_EQ(got.failed, c.expect == Expect::FailsMidSong || c.expect == Expect::FailsAtOnce);
            EXPECT_EQ(frames == s.engineFrames, whole);
            EXPECT_EQ(frames == 0, c.expect == Expect::FailsAtOnce || c.expect == Expect::Nothing);
            if (c.expect == Expect::Silent) {
                EXPECT_TRUE(std::all_of(got.frames.end() - 2000, got.frames.end(), [](std::int16_t v) { return v == 0; }));
            }
        }
    }
}

// A reader dropped before its end, or before its first read, stops its thread at once.
TEST(DecodingAheadReader, DroppedEarlyStopsItsThread) {
    const auto stream = openStream(longSong(), 2);
    ASSERT_TRUE(stream);
    for (int i = 0; i < 20; ++i) {
        const auto reader = detail::decodingAheadReader(*stream);
        if (i % 2 == 1) continue;
        Pcm buffer(2 * 1000);
        EXPECT_EQ(reader->read(buffer.data(), 1000), 1000u);
    }
}

TEST(DecodingAheadReader, GivesTheSameWhenNoThreadCanStart) {
    const std::vector<Case> all = cases();
    std::vector<Outcome> want;
    for (const Case& c : all) {
        ASSERT_TRUE(c.stream) << c.name;
        want.push_back(readToEnd(*c.stream->reader(0, 20.0), 4096, c.stream->channels));
    }
    // Room for a reader's window and buffers, not for a thread stack.
    const test::NoThreadsRun run = test::runWithThreadsRefused(6u << 20, [&] {
        for (std::size_t i = 0; i < all.size(); ++i) {
            const auto ahead = detail::decodingAheadReader(*all[i].stream);
            if (!(readToEnd(*ahead, 4096, all[i].stream->channels) == want[i])) return false;
        }
        return true;
    });
    if (run == test::NoThreadsRun::Unavailable) GTEST_SKIP() << "could not stop threads from starting";
    EXPECT_EQ(run, test::NoThreadsRun::Passed);
}

}  // namespace
}  // namespace zarn::codec
