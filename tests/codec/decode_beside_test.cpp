// ctest-labels: threaded
// A whole decode that converts beside the decoder: it holds only a few blocks of the source
// at a time, shows an observer exactly the frames it returns, and when its work is discarded
// or no thread can start, it still returns the whole conversion of the decoded song.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/decode.h"
#include "dsp/resample.h"
#include "host/load_track.h"
#include "support/audio_compare.h"
#include "support/fixtures.h"
#include "support/no_threads.h"

namespace zarn::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Pcm = std::vector<std::int16_t>;

Bytes noiseSong(const std::string& name, int seconds) {
    const std::string path = test::makeFixture(
        name, "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
              "'anoisesrc=color=pink:amplitude=0.3:seed=7:sample_rate=44100:duration=" +
                  std::to_string(seconds) +
                  "' -ac 2 -map_metadata -1 -fflags +bitexact -c:a aac -flags:a +bitexact -b:a 128k {out}");
    return path.empty() ? Bytes{} : test::readFileBytes(path);
}

// What converting the finished file-rate decode gives: the result every road must match.
Pcm convertedAfterwards(const Bytes& bytes) {
    const DecodeResult native = decodeAudio(bytes, {0, 2, true});
    return native.error == DecodeError::Ok ? dsp::resampleInterleaved(native.pcm, 2, native.rate, 48000) : Pcm{};
}

// A minute of noise: far more blocks than the decoder may hold at once.
struct LongSong {
    Bytes bytes;
    Pcm want;  // its whole conversion
};

const LongSong& longSong() {
    static const LongSong song = [] {
        LongSong s;
        s.bytes = noiseSong("beside_noise60.m4a", 60);
        if (!s.bytes.empty()) s.want = convertedAfterwards(s.bytes);
        return s;
    }();
    return song;
}

// Collects what the observer is shown, in order.
struct Seen {
    Pcm frames;
    int calls = 0;
    int throwOnCall = -1;  // the call that throws, or none
    FrameObserver observer() {
        return [this](const std::int16_t* f, std::uint64_t count) {
            if (calls++ == throwOnCall) throw std::runtime_error("observer gave up");
            frames.insert(frames.end(), f, f + count * 2);
        };
    }
};

// A decode to 48 kHz stereo with an observer and a trace.
DecodeResult decodeTraced(const Bytes& bytes, Seen& seen, detail::DecodeTrace& trace) {
    return detail::decodeAudioWithin(bytes, {48000, 2, true}, kMaxDecodedSamples, seen.observer(), &trace);
}

TEST(DecodeBeside, HoldsAFewBlocksOfSourceAndShowsTheObserverTheResult) {
    const auto& [bytes, want] = longSong();
    ASSERT_FALSE(want.empty());
    Seen seen;
    detail::DecodeTrace trace;
    const DecodeResult r = decodeTraced(bytes, seen, trace);
    ASSERT_EQ(r.error, DecodeError::Ok) << r.detail;
    EXPECT_TRUE(r.pcm == want);
    EXPECT_TRUE(trace.beside);
    EXPECT_FALSE(trace.redecoded);
    // 60 s of 44.1 kHz stereo is 10.6 MB of source; the decoder waits rather than hold it.
    const std::uint64_t sourceBytes = 60ull * 44100 * 2 * sizeof(std::int16_t);
    EXPECT_GT(trace.peakSourceBytes, 0u);
    EXPECT_LT(trace.peakSourceBytes, sourceBytes / 3);
    EXPECT_TRUE(r.observed);
    EXPECT_GT(seen.calls, 1);
    EXPECT_TRUE(seen.frames == r.pcm);

    // The whole-decode load measures those frames as it goes, with the numbers the
    // finished song gives.
    host::LoadOptions whole;
    whole.keepCompressed = false;
    const host::LoadResult load = host::loadTrack("noise", bytes, whole);
    ASSERT_TRUE(load.track) << load.detail;
    const auto [lufs, tail] = host::measurePcm(want, 2, 48000);
    EXPECT_EQ(load.track->lufs, lufs);
    EXPECT_EQ(load.track->tailSec, tail);
}

TEST(DecodeBeside, DiscardedWorkOrAFailingObserverStillGiveTheWholeConversion) {
    const auto& [bytes, want] = longSong();
    ASSERT_FALSE(want.empty());
    // The source is gone as it was converted: the song is decoded again.
    Seen seen;
    detail::DecodeTrace trace;
    trace.discardBeside = true;
    const DecodeResult redone = decodeTraced(bytes, seen, trace);
    ASSERT_EQ(redone.error, DecodeError::Ok) << redone.detail;
    EXPECT_TRUE(trace.redecoded);
    EXPECT_TRUE(redone.pcm == want);
    EXPECT_FALSE(redone.observed);

    Seen failing;
    failing.throwOnCall = 2;
    const DecodeResult r = decodeAudio(bytes, {48000, 2, true}, failing.observer());
    ASSERT_EQ(r.error, DecodeError::Ok) << r.detail;
    EXPECT_TRUE(r.pcm == want);
    EXPECT_FALSE(r.observed);
    EXPECT_EQ(failing.calls, 3);  // never called again after it threw

    // Damage after the conversion is under way ends the decode with the plain decode's error.
    Bytes damaged = bytes;
    ASSERT_TRUE(test::corruptAccessUnit(damaged, 2000));
    const DecodeResult plain = decodeAudio(damaged, {0, 2, true});
    const DecodeResult converting = decodeAudio(damaged, {48000, 2, true}, Seen{}.observer());
    EXPECT_EQ(plain.error, DecodeError::BitstreamFailed);
    EXPECT_EQ(converting.error, plain.error);
    EXPECT_EQ(converting.detail, plain.detail);
}

TEST(DecodeBeside, WithoutThreadsTheCallingThreadConvertsTheWholeSong) {
    const Bytes bytes = noiseSong("beside_noise2.m4a", 2);
    ASSERT_FALSE(bytes.empty());
    const Pcm want = convertedAfterwards(bytes);
    ASSERT_FALSE(want.empty());
    const test::NoThreadsRun run = test::runWithThreadsRefused(6u << 20, [&] {
        Seen seen;
        detail::DecodeTrace trace;
        const DecodeResult r = decodeTraced(bytes, seen, trace);
        return r.error == DecodeError::Ok && r.pcm == want && !trace.beside && !r.observed && seen.calls == 0;
    });
    if (run == test::NoThreadsRun::Unavailable) GTEST_SKIP() << "could not stop threads from starting";
    EXPECT_EQ(run, test::NoThreadsRun::Passed);
}

}  // namespace
}  // namespace zarn::codec
