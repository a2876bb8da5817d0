#include "codec/aac_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

#include "dsp/resample.h"
#include "support/audio_compare.h"
#include "support/engine_rig.h"
#include "support/fixtures.h"

namespace zarn::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Pcm = std::vector<std::int16_t>;

constexpr std::uint32_t kEngineRate = 48000;

// Stereo 44.1 kHz AAC-LC of `seconds` with moving tones and noise at `noise` (peak level):
// long enough for starts past the 20 s tolerance and for many window trims. Much noise at a
// low bit rate makes the encoder use noise substitution.
std::string longSongPath(int seconds, const char* noise, const char* bitrate) {
    const std::string n = noise;
    return test::makeFixture(
        "long44_" + std::to_string(seconds) + "s_" + n + "_" + bitrate + ".m4a",
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
        "'aevalsrc=0.3*sin(2*PI*(300+20*t)*t)+0.05*sin(2*PI*5000*t)+" + n + "*(random(0)-0.5)"
        "|0.3*sin(2*PI*(500-5*t)*t)+0.05*sin(2*PI*7000*t)+" + n + "*(random(1)-0.5):s=44100:d=" +
        std::to_string(seconds) + "' -map_metadata -1 -fflags +bitexact -c:a aac -profile:a aac_low "
        "-flags:a +bitexact -b:a " + bitrate + " {out}");
}

std::shared_ptr<AacStream> openStream(Bytes bytes, std::uint32_t rate = kEngineRate, std::uint32_t channels = 2) {
    DecodeError error = DecodeError::NoAudio;
    std::string detail = "stale";
    auto stream = AacStream::open(std::move(bytes), rate, channels, error, detail);
    EXPECT_EQ(error, DecodeError::Ok) << detail;
    EXPECT_EQ(detail, "");
    return stream;
}

// Reads a reader to its end in requests of `request` frames.
Pcm readAll(AacReader& reader, std::size_t request, std::uint32_t channels) {
    Pcm out;
    Pcm buffer(request * channels);
    for (;;) {
        const std::size_t got = reader.read(buffer.data(), request);
        if (got == 0) break;
        EXPECT_LE(got, request);
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got * channels));
    }
    return out;
}


TEST(AacStreamOpen, FailuresAreValues) {
    Bytes sevenEmpty = test::fixtureBytes("stereo48.m4a");
    ASSERT_TRUE(test::emptyFirstAccessUnits(sevenEmpty, 7));
    Bytes eightEmpty = test::fixtureBytes("stereo48.m4a");
    ASSERT_TRUE(test::emptyFirstAccessUnits(eightEmpty, 8));
    struct Case { const char* what; Bytes bytes; std::uint32_t rate, channels; DecodeError error; std::string detail; };
    const Case cases[] = {
        {"no engine rate", test::fixtureBytes("stereo48.m4a"), 0, 2, DecodeError::OpenFailed,
         "no engine rate or channel count"},
        {"no channels", test::fixtureBytes("stereo48.m4a"), 48000, 0, DecodeError::OpenFailed,
         "no engine rate or channel count"},
        {"wav bytes", test::fixtureBytes("tone48s16.wav"), 48000, 2, DecodeError::OpenFailed,
         "not an MP4 container -- if this followed a download, the device key is almost certainly wrong, "
         "since a bad key decrypts to noise of exactly the right length"},
        {"alac in mp4", test::fixtureBytes("alac.m4a"), 48000, 2, DecodeError::NoDecoder,
         "the audio track is not MPEG-4 AAC"},
        {"eight empty units", eightEmpty, 48000, 2, DecodeError::BitstreamFailed, "the first frame would not decode"},
        {"seven empty units", sevenEmpty, 48000, 2, DecodeError::Ok, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DecodeError error = DecodeError::NoAudio;
        std::string detail = "stale";
        const auto stream = AacStream::open(c.bytes, c.rate, c.channels, error, detail);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(detail, c.detail);
        EXPECT_EQ(stream == nullptr, c.error != DecodeError::Ok);
    }
}

TEST(AacStreamOpen, FactsAndResidentBytes) {
    const Bytes bytes = test::fixtureBytes("stereo48.m4a");
    const auto stream = openStream(bytes);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->sourceRate, 48000u);
    EXPECT_EQ(stream->channels, 2u);
    EXPECT_EQ(stream->frameSize, 1024u);
    EXPECT_EQ(stream->outputDelay, 1744u);  // 1024 + the decoder's 15 ms limiter look-ahead
    EXPECT_EQ(stream->accessUnits, 48u);
    EXPECT_EQ(stream->primingFrames, 1024u);
    EXPECT_EQ(stream->decodedFrames, 47u * 1024u);
    EXPECT_EQ(stream->engineFrames, 47u * 1024u);
    EXPECT_DOUBLE_EQ(stream->seconds, 47.0 * 1024.0 / 48000.0);
    EXPECT_EQ(stream->residentBytes(), bytes.size() + 16u * 48u);
    EXPECT_EQ(stream->bytes, bytes);

    // A mono file delivers the channel count asked for; 44.1 kHz counts at the engine rate.
    const auto mono = openStream(test::fixtureBytes("mono44.m4a"));
    ASSERT_TRUE(mono);
    EXPECT_EQ(mono->channels, 2u);
    EXPECT_EQ(mono->sourceRate, 44100u);
    EXPECT_EQ(mono->engineFrames, dsp::resampledFrameCount(44u * 1024u, 44100, 48000));

    // Readers need shared ownership of the stream.
    AacStream loose;
    EXPECT_THROW((void)loose.reader(0, 20.0), std::bad_weak_ptr);
}

// Whatever the request size, a reader from frame 0 delivers exactly the whole-song decode
// at the engine rate.
TEST(AacReader, RequestSizesDeliverTheWholeDecode) {
    for (const char* name : {"stereo44.m4a", "mono44.m4a", "stereo48.m4a"}) {
        SCOPED_TRACE(name);
        const Bytes bytes = test::fixtureBytes(name);
        const DecodeResult whole = decodeAudio(bytes, {kEngineRate, 2, true});
        ASSERT_EQ(whole.error, DecodeError::Ok) << whole.detail;
        const auto stream = openStream(bytes);
        ASSERT_TRUE(stream);
        ASSERT_EQ(stream->engineFrames, whole.frames);
        for (std::size_t request : {std::size_t{1}, std::size_t{4096}, std::size_t{100000}}) {
            SCOPED_TRACE(request);
            if (request == 1 && name != std::string("stereo44.m4a")) continue;  // one song is enough
            const auto reader = stream->reader(0, 20.0);
            EXPECT_EQ(reader->firstAacFrame(), 0u);
            const Pcm got = readAll(*reader, request, 2);
            EXPECT_FALSE(reader->failed()) << reader->error();
            EXPECT_EQ(reader->position(), stream->engineFrames);
            EXPECT_TRUE(got == whole.pcm);
        }
    }
}

TEST(AacReader, StartsAtOrPastTheEndReadNothing) {
    const auto stream = openStream(test::fixtureBytes("stereo48.m4a"));
    ASSERT_TRUE(stream);
    for (std::uint64_t start : {stream->engineFrames, stream->engineFrames + 5}) {
        const auto reader = stream->reader(start, 20.0);
        Pcm buffer(64);
        EXPECT_EQ(reader->read(buffer.data(), 32), 0u);
        EXPECT_FALSE(reader->failed());
        EXPECT_EQ(reader->position(), stream->engineFrames);
    }
}

// A reader whose own decoder refuses the stream's config comes back failed with the
// decoder's sentence and reads nothing, from any start.
TEST(AacReader, DecoderThatWillNotOpenFailsTheReader) {
    const auto stream = openStream(test::fixtureBytes("stereo48.m4a"));
    ASSERT_TRUE(stream);
    auto broken = std::make_shared<AacStream>(*stream);
    broken->asc = {0x01, 0x90};  // audio object type 0
    for (std::uint64_t start : {std::uint64_t{0}, broken->engineFrames / 2}) {
        SCOPED_TRACE(start);
        const auto reader = broken->reader(start, 20.0);
        EXPECT_TRUE(reader->failed());
        EXPECT_EQ(reader->error(), "AudioSpecificConfig rejected: unsupported format");
        Pcm buffer(2 * 4096);
        EXPECT_EQ(reader->read(buffer.data(), 4096), 0u);
        EXPECT_EQ(reader->position(), start);
    }
}

// Starts past the tolerance pre-roll 4 units with a fresh decoder. Reports how far and for
// how long they deviate from the whole decode; they must stay aligned (no lag) and close:
// an SNR of at least `minSnrDb`, and each 2048-frame block's level within 1 dB.
void expectPreRollsCloseTo(const AacStream& stream, const Pcm& whole, double minSnrDb) {
    constexpr std::size_t kSpan = 30000;
    constexpr std::size_t kBlock = 2048;
    const std::uint64_t tolerance = 20 * kEngineRate;
    const std::uint64_t frames = whole.size() / 2;
    std::mt19937_64 random(11);
    for (int i = 0; i < 4; ++i) {
        const std::uint64_t start = tolerance + 4096 + random() % (frames - tolerance - 4096 - kSpan);
        SCOPED_TRACE(testing::Message() << "pre-rolled start " << start);
        const auto reader = stream.reader(start, 20.0);
        EXPECT_GT(reader->firstAacFrame(), 0u);
        Pcm got(kSpan * 2);
        ASSERT_EQ(reader->read(got.data(), kSpan), kSpan);
        const Pcm ref(whole.begin() + static_cast<std::ptrdiff_t>(start * 2),
                      whole.begin() + static_cast<std::ptrdiff_t>((start + kSpan) * 2));
        int maxDiff = 0;
        std::size_t lastDeviating = 0;
        for (std::size_t s = 0; s < got.size(); ++s) {
            const int d = std::abs(got[s] - ref[s]);
            if (d > 0) lastDeviating = s / 2 + 1;
            maxDiff = std::max(maxDiff, d);
        }
        double worstBlockDb = 0;
        for (std::size_t f = 0; f + kBlock <= kSpan; f += kBlock) {
            double eg = 0, er = 0;
            for (std::size_t s = f * 2; s < (f + kBlock) * 2; ++s) {
                eg += double(got[s]) * got[s];
                er += double(ref[s]) * ref[s];
            }
            worstBlockDb = std::max(worstBlockDb, std::abs(10.0 * std::log10((eg + 1) / (er + 1))));
        }
        const double snr = test::snrDb(ref, got);
        std::printf("pre-roll start %llu: max deviation %d LSB, deviating up to frame %zu of %zu, "
                    "SNR %.1f dB, worst block level %.2f dB\n",
                    static_cast<unsigned long long>(start), maxDiff, lastDeviating, kSpan, snr, worstBlockDb);
        for (std::uint32_t ch = 0; ch < 2; ++ch) EXPECT_EQ(test::crossCorrelationPeakLag(ref, got, 2, ch, 32), 0);
        EXPECT_GE(snr, minSnrDb);
        EXPECT_LE(worstBlockDb, 1.0);
    }
}

// Random starts decoded from the first access unit (inside the tolerance, or forced) are
// sample-exact; starts past the tolerance pre-roll 4 units with a fresh decoder and must
// stay aligned and close.
TEST(AacReader, RandomStartsMatchTheWholeDecode) {
    const std::string path = longSongPath(31, "0.02", "128k");
    const Bytes bytes = test::readFileBytes(path);
    ASSERT_FALSE(bytes.empty());
    const DecodeResult whole = decodeAudio(bytes, {kEngineRate, 2, true});
    ASSERT_EQ(whole.error, DecodeError::Ok) << whole.detail;
    const auto stream = openStream(bytes);
    ASSERT_TRUE(stream);
    ASSERT_EQ(stream->engineFrames, whole.frames);
    EXPECT_EQ(stream->outputDelay, 1685u);

    // Song frame 1322905 (95 before engine frame 1440000's position) lies in unit
    // (1322905 + 1024 + 1685) / 1024 = 1294, so a pre-roll starts at unit 1290.
    EXPECT_EQ(stream->reader(1440000, 20.0)->firstAacFrame(), 1290u);
    EXPECT_EQ(stream->reader(1440000, 1e12)->firstAacFrame(), 0u);

    const std::uint64_t tolerance = 20 * kEngineRate;
    std::mt19937_64 random(5);
    constexpr std::size_t kSpan = 30000;
    auto slice = [&](std::uint64_t start, std::size_t frames) {
        const auto from = whole.pcm.begin() + static_cast<std::ptrdiff_t>(start * 2);
        return Pcm(from, from + static_cast<std::ptrdiff_t>(frames * 2));
    };
    for (int i = 0; i < 6; ++i) {
        const bool forced = i % 2 == 1;
        const std::uint64_t start = forced ? tolerance + random() % (whole.frames - tolerance - kSpan)
                                           : random() % (tolerance - kSpan);
        SCOPED_TRACE(testing::Message() << "start " << start << (forced ? " forced" : ""));
        const auto reader = stream->reader(start, forced ? 1e12 : 20.0);
        EXPECT_EQ(reader->firstAacFrame(), 0u);
        Pcm got(kSpan * 2);
        ASSERT_EQ(reader->read(got.data(), kSpan), kSpan);
        EXPECT_TRUE(got == slice(start, kSpan));
    }
    // One forced start read to the end: every window trim on the way keeps it exact.
    {
        const std::uint64_t start = 21 * kEngineRate + 17;
        const auto reader = stream->reader(start, 1e12);
        const Pcm rest = readAll(*reader, 4096, 2);
        EXPECT_TRUE(rest == slice(start, whole.frames - start));
    }
    expectPreRollsCloseTo(*stream, whole.pcm, 60.0);
}

// With noise substitution a fresh decoder's noise differs from the whole decode's for good,
// so the samples differ while level and alignment hold.
TEST(AacReader, PreRollWithNoiseSubstitutionStaysAlignedAndClose) {
    const Bytes bytes = test::readFileBytes(longSongPath(24, "0.15", "64k"));
    ASSERT_FALSE(bytes.empty());
    const DecodeResult whole = decodeAudio(bytes, {kEngineRate, 2, true});
    ASSERT_EQ(whole.error, DecodeError::Ok) << whole.detail;
    const auto stream = openStream(bytes);
    ASSERT_TRUE(stream);
    expectPreRollsCloseTo(*stream, whole.pcm, 15.0);
}

// A swap reads the new version with a reader that pre-rolls 1 s before its start with a
// fresh decoder, instead of decoding from the first access unit (about 3 ms per second of
// song). On a table of songs (both rates, mono and stereo, a loud master that the decoder's
// limiter works on, and one coded with noise substitution) it is compared with the exact
// reader at the same frame: always the same frame position, and the same samples wherever
// the song is waveform-coded. The ordinary 4-unit pre-roll is shown beside it: it settles
// the decoder's delay but not its limiter, so a loud master deviates for the limiter's
// release. Substituted noise differs for good: the decoder draws it from a generator whose
// state only a decode from the first unit reproduces; its level is the same.
TEST(AacReader, SettledPreRollMatchesTheExactReaderOnATableOfSongs) {
    struct Case {
        const char* name;
        const char* fixture;
        bool noiseSubstitution;
    };
    const Case cases[] = {
        {"44.1 kHz mono", "song26_44m.m4a", false},
        {"44.1 kHz stereo", "song26_44s.m4a", false},
        {"48 kHz mono", "song26_48m.m4a", false},
        {"48 kHz stereo", "song26_48s.m4a", false},
        {"48 kHz stereo, loud master", "song26_48loud.m4a", false},
        {"44.1 kHz stereo, noise substitution", "song26_44pns.m4a", true},
    };
    constexpr std::size_t kSpan = 24000;
    struct Difference {
        int maxLsb = 0;
        std::size_t lastFrame = 0;  // last frame that differs, counted from 1; 0: none
    };
    const auto difference = [](const Pcm& a, const Pcm& b) {
        Difference d;
        for (std::size_t s = 0; s < a.size(); ++s) {
            const int lsb = std::abs(a[s] - b[s]);
            d.maxLsb = std::max(d.maxLsb, lsb);
            if (lsb > 0) d.lastFrame = s / 2 + 1;
        }
        return d;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stream = openStream(test::fixtureBytes(c.fixture));
        ASSERT_TRUE(stream);
        const std::uint64_t starts[] = {48000 * 3 + 5, 20 * kEngineRate + 4321, 21 * kEngineRate + 24007,
                                        23 * kEngineRate + 77, 24 * kEngineRate + 33333};
        for (const std::uint64_t start : starts) {
            SCOPED_TRACE(start);
            const auto exact = stream->reader(start, 1e12);
            const auto settled = stream->reader(start, 0.0, 1.0);
            const auto ordinary = stream->reader(start, 0.0);
            ASSERT_EQ(exact->firstAacFrame(), 0u);
            ASSERT_GT(settled->firstAacFrame(), 0u);
            ASSERT_LE(settled->firstAacFrame() + 40, ordinary->firstAacFrame());
            Pcm want(kSpan * 2), got(kSpan * 2), plain(kSpan * 2);
            ASSERT_EQ(exact->read(want.data(), kSpan), kSpan);
            ASSERT_EQ(settled->read(got.data(), kSpan), kSpan);
            ASSERT_EQ(ordinary->read(plain.data(), kSpan), kSpan);
            const Difference d = difference(want, got);
            const Difference o = difference(want, plain);
            std::printf("%s, start %llu: 1 s pre-roll: max %d LSB, last differing frame %zu; 4 units: max %d LSB, "
                        "last differing frame %zu of %zu; level %.2f / %.2f dBFS\n",
                        c.name, static_cast<unsigned long long>(start), d.maxLsb, d.lastFrame, o.maxLsb, o.lastFrame,
                        kSpan, test::rmsDbfs(got, 2), test::rmsDbfs(want, 2));
            for (std::uint32_t ch = 0; ch < 2; ++ch) EXPECT_EQ(test::crossCorrelationPeakLag(want, got, 2, ch, 32), 0);
            if (c.noiseSubstitution) {
                EXPECT_NEAR(test::rmsDbfs(got, 2), test::rmsDbfs(want, 2), 0.1);
            } else {
                EXPECT_EQ(d.maxLsb, 0);
            }
        }
    }
}

TEST(AacReader, EmptyUnitsStillDeliverTheFullLength) {
    Bytes bytes = test::fixtureBytes("stereo48.m4a");
    ASSERT_TRUE(test::emptyFirstAccessUnits(bytes, 3));
    const auto stream = openStream(bytes);
    ASSERT_TRUE(stream);
    const auto reader = stream->reader(0, 20.0);
    const Pcm got = readAll(*reader, 4096, 2);
    EXPECT_FALSE(reader->failed()) << reader->error();
    EXPECT_EQ(got.size(), stream->engineFrames * 2);
    // The decoder gave fewer frames than the song spans: the tail is silence.
    EXPECT_TRUE(std::all_of(got.end() - 200, got.end(), [](std::int16_t s) { return s == 0; }));
}

TEST(AacReader, FailureMidSongKeepsFinishedChunksOnly) {
    Bytes bytes = test::fixtureBytes("stereo48.m4a");
    constexpr std::uint32_t kBadUnit = 20;
    ASSERT_TRUE(test::corruptAccessUnit(bytes, kBadUnit));
    const auto stream = openStream(bytes);
    ASSERT_TRUE(stream);
    const auto reader = stream->reader(0, 20.0);
    Pcm buffer(100000 * 2);
    const std::size_t got = reader->read(buffer.data(), 100000);
    EXPECT_TRUE(reader->failed());
    EXPECT_EQ(reader->error(), "decode failed: decoder error");
    EXPECT_EQ(got % 4096, 0u);
    EXPECT_LT(got, kBadUnit * 1024u);
    EXPECT_GT(got, 0u);
    EXPECT_EQ(reader->read(buffer.data(), 100000), 0u);
    EXPECT_EQ(reader->position(), got);
}

}  // namespace
}  // namespace zarn::codec
