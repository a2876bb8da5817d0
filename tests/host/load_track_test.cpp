#include "host/load_track.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>

#include "codec/aac_stream.h"
#include "codec/decode.h"
#include "codec/mp4_demux.h"
#include "support/audio_compare.h"
#include "support/fixtures.h"

namespace zarn::host {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Pcm = std::vector<std::int16_t>;

constexpr double kInf = std::numeric_limits<double>::infinity();

std::string ffmpegAac(const std::string& input, const std::string& extra = "") {
    return "ffmpeg -nostdin -hide_banner -loglevel error -y " + input + " " + extra +
           " -map_metadata -1 -fflags +bitexact -c:a aac -profile:a aac_low -flags:a +bitexact -b:a 160k {out}";
}

// Songs made from signals of known loudness and silence.
struct KnownSong {
    const char* name;
    std::string command;
    double nominalLufs;
    double silenceSec;
};

const std::vector<KnownSong>& knownSongs() {
    static const std::vector<KnownSong> songs = {
        // 1 kHz in both channels: amplitude 10^(-23.007/20) is -23 LUFS after BS.1770.
        {"load_tone23.m4a",
         ffmpegAac("-f lavfi -i 'aevalsrc=0.070739*sin(2*PI*1000*t)|0.070739*sin(2*PI*1000*t):s=48000:d=4'"), -23.0,
         0.0},
        {"load_pink14.m4a",
         ffmpegAac("-filter_complex 'anoisesrc=color=pink:amplitude=0.3:seed=7:sample_rate=44100:duration=4[a];"
                   "anoisesrc=color=pink:amplitude=0.3:seed=8:sample_rate=44100:duration=4[b];"
                   "[a][b]amerge=inputs=2,volume=8.6dB'"),
         -14.0, 0.0},
        // Chords with a slow swell for 3 s, then 3 s of digital silence.
        {"load_multi_tail3.m4a",
         ffmpegAac("-f lavfi -i \"aevalsrc='if(lt(t,3),0.2*sin(2*PI*220*t)+0.1*sin(2*PI*660*t)*sin(2*PI*0.5*t)"
                   "+0.05*sin(2*PI*3300*t),0)|if(lt(t,3),0.2*sin(2*PI*330*t)+0.1*sin(2*PI*990*t)"
                   "+0.04*sin(2*PI*5000*t),0)':s=44100:d=6\""),
         -13.8, 3.0},
    };
    return songs;
}

// libebur128's integrated loudness of interleaved 16-bit PCM.
double ebur128Lufs(const Pcm& pcm, std::uint32_t channels, std::uint32_t rate) {
    ebur128_state* state = ebur128_init(channels, rate, EBUR128_MODE_I);
    ebur128_add_frames_short(state, pcm.data(), pcm.size() / channels);
    double lufs = 0;
    ebur128_loudness_global(state, &lufs);
    ebur128_destroy(&state);
    return lufs;
}

// Reads a source to its end in requests of `request` frames.
Pcm readAll(FrameSource& source, std::size_t request, std::uint32_t channels) {
    Pcm out;
    Pcm buffer(request * channels);
    for (;;) {
        const std::size_t got = source.read(buffer.data(), request);
        if (got == 0) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got * channels));
    }
    return out;
}

Pcm slice(const Pcm& pcm, std::uint64_t startFrame, std::uint32_t channels) {
    return Pcm(pcm.begin() + static_cast<std::ptrdiff_t>(startFrame * channels), pcm.end());
}

LoadOptions decodedWhole() {
    LoadOptions options;
    options.keepCompressed = false;
    return options;
}

TEST(LoadTrack, KnownSongsMeasureLikeAnIndependentMeter) {
    for (const KnownSong& song : knownSongs()) {
        SCOPED_TRACE(song.name);
        const std::string path = test::makeFixture(song.name, song.command);
        ASSERT_FALSE(path.empty());
        const Bytes bytes = test::readFileBytes(path);

        const LoadResult compressed = loadTrack(song.name, bytes, {});
        ASSERT_TRUE(compressed.track) << compressed.error << ": " << compressed.detail;
        const Track& t = *compressed.track;
        ASSERT_TRUE(t.source);

        // libebur128 over ffmpeg's own decode of the file at 48 kHz.
        const double reference = ebur128Lufs(test::ffmpegDecode(path, 2, 48000), 2, 48000);
        std::printf("%s: lufs %.4f (libebur128 on ffmpeg's decode %.4f), tail %.4f s\n", song.name, t.lufs,
                    reference, t.tailSec);
        EXPECT_NEAR(t.lufs, reference, 0.05);
        EXPECT_NEAR(t.lufs, song.nominalLufs, 0.3);
        EXPECT_NEAR(t.tailSec, song.silenceSec, 1024.0 / t.sourceRate);

        // The measuring pass and the whole-buffer measurement of the same song decoded
        // whole agree.
        const LoadResult whole = loadTrack(song.name, bytes, decodedWhole());
        ASSERT_TRUE(whole.track) << whole.detail;
        ASSERT_FALSE(whole.track->pcm.empty());
        const auto [lufs, tail] = measurePcm(whole.track->pcm, whole.track->channels, whole.track->sampleRate);
        EXPECT_NEAR(t.lufs, lufs, 1e-9);
        EXPECT_EQ(t.tailSec, tail);
        EXPECT_EQ(whole.track->lufs, lufs);
        EXPECT_EQ(whole.track->tailSec, tail);
    }
}

TEST(LoadTrack, CompressedAndDecodedTracksDescribeTheSameSong) {
    const Bytes bytes = test::fixtureBytes("stereo44.m4a");
    const LoadResult compressed = loadTrack("c", bytes, {});
    const LoadResult whole = loadTrack("w", bytes, decodedWhole());
    ASSERT_TRUE(compressed.track) << compressed.detail;
    ASSERT_TRUE(whole.track) << whole.detail;
    EXPECT_EQ(compressed.error, "");
    EXPECT_EQ(compressed.detail, "");
    const Track& c = *compressed.track;
    const Track& w = *whole.track;

    EXPECT_EQ(c.isrc, "c");
    EXPECT_TRUE(c.pcm.empty());
    EXPECT_TRUE(c.source);
    EXPECT_FALSE(w.source);
    EXPECT_EQ(c.sampleRate, 48000u);
    EXPECT_EQ(w.sampleRate, 48000u);
    EXPECT_EQ(c.channels, 2u);
    EXPECT_EQ(w.channels, 2u);
    EXPECT_EQ(c.frames, w.frames);
    EXPECT_EQ(c.seconds, w.seconds);
    EXPECT_EQ(c.sourceRate, 44100u);
    EXPECT_EQ(w.sourceRate, 44100u);
    EXPECT_GT(c.primingFrames, 0u);
    EXPECT_EQ(c.primingFrames, w.primingFrames);

    // A compressed track holds the file and 16 bytes per access unit; a decoded one its PCM.
    const auto units = codec::readMp4AudioTrack(bytes).samples.size();
    EXPECT_EQ(c.residentBytes, bytes.size() + 16 * units);
    EXPECT_EQ(w.residentBytes, w.pcm.size() * 2);
    EXPECT_EQ(w.pcm.size(), w.frames * 2);
}

TEST(LoadTrack, FrameSourcesDeliverTheDecodedSamplesAndOutliveTheTrack) {
    const std::string path = test::makeFixture(knownSongs()[2].name, knownSongs()[2].command);
    const Bytes bytes = test::readFileBytes(path);
    const LoadResult whole = loadTrack("w", bytes, decodedWhole());
    ASSERT_TRUE(whole.track) << whole.detail;
    const Pcm& pcm = whole.track->pcm;

    LoadResult compressed = loadTrack("c", bytes, {});
    ASSERT_TRUE(compressed.track) << compressed.detail;
    std::shared_ptr<const Track> track = std::move(compressed.track);

    // Whole song, read in awkward request sizes.
    for (std::size_t request : {1u, 777u, 100000u}) {
        SCOPED_TRACE(request);
        const auto source = track->source(0, false);
        EXPECT_TRUE(readAll(*source, request, 2) == pcm);
        EXPECT_FALSE(source->failed());
    }
    // Starts part-way. Within the ordinary tolerance: decoded from the top, sample-exact.
    // Exact: decoded from a second before the start (from the top when nearer), so
    // sample-exact but for the bands this song codes by noise substitution, whose noise a
    // fresh decoder draws anew at the same level.
    const std::uint64_t start = 48000 * 2 + 333;
    EXPECT_TRUE(readAll(*track->source(start, false), 4096, 2) == slice(pcm, start, 2));
    EXPECT_TRUE(readAll(*track->source(48000 / 2, true), 4096, 2) == slice(pcm, 48000 / 2, 2));
    {
        const Pcm got = readAll(*track->source(start, true), 4096, 2);
        const Pcm want = slice(pcm, start, 2);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(test::crossCorrelationPeakLag(want, got, 2, 0, 32), 0);
        EXPECT_GT(test::snrDb(want, got), 15.0);
    }
    // A start at or past the end reads nothing and has not failed.
    const auto atEnd = track->source(track->frames, true);
    Pcm one(2);
    EXPECT_EQ(atEnd->read(one.data(), 1), 0u);
    EXPECT_FALSE(atEnd->failed());

    // Two sources read independently, interleaved; then the track goes while they live.
    auto first = track->source(0, true);
    auto second = track->source(start, false);
    Pcm a(1000 * 2), b(3000 * 2);
    ASSERT_EQ(first->read(a.data(), 1000), 1000u);
    ASSERT_EQ(second->read(b.data(), 3000), 3000u);
    const std::weak_ptr<const Track> watch = track;
    track.reset();
    EXPECT_TRUE(watch.expired());
    Pcm restA = readAll(*first, 4096, 2);
    first.reset();
    Pcm restB = readAll(*second, 4096, 2);
    a.insert(a.end(), restA.begin(), restA.end());
    b.insert(b.end(), restB.begin(), restB.end());
    EXPECT_TRUE(a == pcm);
    EXPECT_TRUE(b == slice(pcm, start, 2));
}

TEST(LoadTrack, WavIsDecodedWholeEvenWhenCompressionIsAsked) {
    const Bytes bytes = test::fixtureBytes("tone44m24.wav");  // mono 24-bit at 44.1 kHz
    const LoadResult r = loadTrack("wav", bytes, {});
    ASSERT_TRUE(r.track) << r.detail;
    const Track& t = *r.track;
    EXPECT_FALSE(t.source);
    EXPECT_EQ(t.sampleRate, 48000u);
    EXPECT_EQ(t.channels, 2u);
    EXPECT_EQ(t.sourceRate, 44100u);
    EXPECT_EQ(t.frames, 48000u);
    EXPECT_EQ(t.seconds, 1.0);
    EXPECT_EQ(t.pcm.size(), 96000u);
    EXPECT_EQ(t.residentBytes, 192000u);
    // BS.1770: 1 kHz at full scale in two channels is +0.007 LUFS; this one is at half scale.
    EXPECT_NEAR(t.lufs, 0.007 + 20 * std::log10(0.5), 0.01);
    EXPECT_EQ(t.tailSec, 0.0);
}

TEST(LoadTrack, SuppliedLoudnessIsKeptOnlyWithAFiniteTail) {
    const Bytes bytes = test::fixtureBytes("stereo48.m4a");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case { const char* what; bool have; double lufs, tail; bool kept; };
    const Case cases[] = {
        {"not supplied", false, -9, 1, false},
        {"supplied", true, -12.5, 1.5, true},
        {"null loudness", true, -kInf, 2, true},
        {"negative tail stays", true, -10, -1, true},
        {"tail not a number", true, -10, nan, false},
        {"infinite tail", true, -10, kInf, false},
    };
    for (bool keepCompressed : {true, false}) {
        LoadOptions plain;
        plain.keepCompressed = keepCompressed;
        const LoadResult measured = loadTrack("m", bytes, plain);
        ASSERT_TRUE(measured.track) << measured.detail;
        ASSERT_TRUE(std::isfinite(measured.track->lufs));
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (keepCompressed ? " compressed" : " whole"));
            LoadOptions options = plain;
            options.haveLoudness = c.have;
            options.lufs = c.lufs;
            options.tailSec = c.tail;
            const LoadResult r = loadTrack("s", bytes, options);
            ASSERT_TRUE(r.track) << r.detail;
            EXPECT_EQ(static_cast<bool>(r.track->source), keepCompressed);
            EXPECT_EQ(r.track->lufs, c.kept ? c.lufs : measured.track->lufs);
            EXPECT_EQ(r.track->tailSec, c.kept ? c.tail : measured.track->tailSec);
        }
    }
}

TEST(LoadTrack, DamageLaterInTheSong) {
    Bytes bytes = test::fixtureBytes("stereo48.m4a");
    ASSERT_TRUE(test::corruptAccessUnit(bytes, 20));

    // The measuring pass meets the damage: refused, and not retried as a whole decode.
    const LoadResult measured = loadTrack("bad", bytes, {});
    EXPECT_FALSE(measured.track);
    EXPECT_EQ(measured.error, "decode_failed");
    EXPECT_EQ(measured.detail, "decode failed: decoder error");

    // With the loudness supplied nothing decodes past the opening units: accepted, and the
    // damage shows when a source reaches it.
    LoadOptions supplied;
    supplied.haveLoudness = true;
    supplied.lufs = -14;
    supplied.tailSec = 0;
    const LoadResult accepted = loadTrack("bad", bytes, supplied);
    ASSERT_TRUE(accepted.track) << accepted.detail;
    const auto source = accepted.track->source(0, true);
    const Pcm got = readAll(*source, 4096, 2);
    EXPECT_TRUE(source->failed());
    EXPECT_LT(got.size(), accepted.track->frames * 2);

    const LoadResult whole = loadTrack("bad", bytes, decodedWhole());
    EXPECT_FALSE(whole.track);
    EXPECT_EQ(whole.error, "decode_failed");
    EXPECT_EQ(whole.detail, "the bitstream failed part-way through: decode failed: decoder error");
}

TEST(LoadTrack, SongsTheStreamRejectsFallBackToAWholeDecode) {
    // Eight units the decoder answers "not enough bits": the stream's probe gives up, the
    // whole decode does not.
    Bytes silentStart = test::fixtureBytes("stereo48.m4a");
    ASSERT_TRUE(test::emptyFirstAccessUnits(silentStart, 8));
    const LoadResult r = loadTrack("x", silentStart, {});
    ASSERT_TRUE(r.track) << r.detail;
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.detail, "");
    EXPECT_FALSE(r.track->source);
    EXPECT_FALSE(r.track->pcm.empty());

    // When the whole decode fails too, only its failure is reported.
    const LoadResult alac = loadTrack("x", test::fixtureBytes("alac.m4a"), {});
    EXPECT_FALSE(alac.track);
    EXPECT_EQ(alac.error, "decode_failed");
    EXPECT_EQ(alac.detail, "no decoder for this codec on this system: the audio track is not MPEG-4 AAC");
}

TEST(LoadTrack, FailuresAreValues) {
    LoadOptions supplied;
    supplied.haveLoudness = true;
    for (const LoadOptions& options : {LoadOptions{}, decodedWhole(), supplied}) {
        const LoadResult r = loadTrack("x", {}, options);
        EXPECT_FALSE(r.track);
        EXPECT_EQ(r.error, "empty");
        EXPECT_EQ(r.detail, "no bytes");
    }
    const LoadResult junk = loadTrack("x", Bytes(64, 0x5a), {});
    EXPECT_FALSE(junk.track);
    EXPECT_EQ(junk.error, "decode_failed");
    EXPECT_EQ(junk.detail, std::string(codec::decodeErrorText(codec::DecodeError::OpenFailed)) + ": " +
                               codec::mp4DemuxErrorText(codec::Mp4DemuxError::NotMp4));
    // A WAV whose header promises a format without samples.
    const LoadResult noData = loadTrack("x", test::pcm16WavBytes(48000, 2, {}), {});
    EXPECT_EQ(noData.error, "decode_failed");
    EXPECT_EQ(noData.detail, std::string(codec::decodeErrorText(codec::DecodeError::OpenFailed)) +
                                 ": the WAV header is valid but carries no audio");
}

// A measuring pass that ends early without a failed reader refuses the song; the bare decode
// sentence stands alone when the decoder gave no detail.
TEST(LoadTrack, ShortMeasuringPassAndBareDecodeSentence) {
    codec::DecodeError error = codec::DecodeError::Ok;
    std::string openDetail;
    const auto stream = codec::AacStream::open(test::fixtureBytes("stereo48.m4a"), 48000, 2, error, openDetail);
    ASSERT_TRUE(stream) << openDetail;
    Track track;
    std::string reason;
    ASSERT_TRUE(detail::measureCompressed(*stream, track, reason)) << reason;
    EXPECT_TRUE(std::isfinite(track.lufs));

    // A stream whose readers have nothing to decode stop at once, unfailed, at 0 frames.
    auto hollow = std::make_shared<codec::AacStream>(*stream);
    hollow->decodedFrames = 0;
    Track untouched;
    untouched.lufs = 5;
    EXPECT_FALSE(detail::measureCompressed(*hollow, untouched, reason));
    EXPECT_EQ(reason, "the song decoded short");
    EXPECT_EQ(untouched.lufs, 5);

    struct Case { codec::DecodeError error; std::string decoderDetail, text; };
    const Case cases[] = {
        {codec::DecodeError::NoAudio, "", "decoded successfully but produced no audio"},
        {codec::DecodeError::ResampleFailed, "", "resampling to the device rate failed"},
        {codec::DecodeError::NoAudio, "the file decoded to nothing",
         "decoded successfully but produced no audio: the file decoded to nothing"},
    };
    for (const Case& c : cases) EXPECT_EQ(detail::decodeFailureDetail(c.error, c.decoderDetail), c.text);
}

TEST(MeasurePcm, DegenerateAndSilentInput) {
    struct Case { const char* what; Pcm pcm; std::uint32_t channels, rate; double tail; };
    const Case cases[] = {
        {"no samples", {}, 2, 48000, 0},
        {"less than a frame", {1000}, 2, 48000, 0},
        {"no channels", Pcm(96000, 1000), 0, 48000, 0},
        {"no rate", Pcm(96000, 1000), 2, 0, 0},
        {"silent 0.1 s", Pcm(9600), 2, 48000, 0},
        {"silent 10 s", Pcm(960000), 2, 48000, 10},
        {"silent 25 s", Pcm(2400000), 2, 48000, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [lufs, tail] = measurePcm(c.pcm, c.channels, c.rate);
        EXPECT_EQ(lufs, -kInf);
        EXPECT_EQ(tail, c.tail);
    }
}

TEST(MeasurePcm, MeasuresTheFirstTwoChannelsOfAToneAndItsSilence) {
    // 3 s of 1 kHz at amplitude 0.1 in the first two channels, then 1 s of silence there;
    // the other four channels are loud to the end and must not count.
    constexpr std::size_t kTone = 3 * 48000, kFrames = 4 * 48000;
    Pcm six(kFrames * 6), two(kFrames * 2);
    for (std::size_t i = 0; i < kFrames; ++i) {
        const double x = i < kTone ? 0.1 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000) : 0;
        const auto s = static_cast<std::int16_t>(std::lround(x * 32767));
        for (int c = 0; c < 2; ++c) six[i * 6 + c] = two[i * 2 + c] = s;
        for (int c = 2; c < 6; ++c) six[i * 6 + c] = static_cast<std::int16_t>(20000 - 3000 * c);
    }
    const auto [lufs, tail] = measurePcm(six, 6, 48000);
    EXPECT_NEAR(lufs, ebur128Lufs(two, 2, 48000), 1e-3);
    EXPECT_NEAR(tail, 1.0, 0.001);
    EXPECT_EQ(measurePcm(two, 2, 48000), std::make_pair(lufs, tail));
}

}  // namespace
}  // namespace zarn::host
