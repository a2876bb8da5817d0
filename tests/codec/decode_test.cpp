#include "codec/decode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "codec/mp4_demux.h"
#include "dsp/resample.h"
#include "support/audio_compare.h"
#include "support/fixtures.h"

namespace zarn::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(DecodeTexts, CodesAndSentences) {
    struct Sentence { std::uint32_t code; const char* text; };
    const Sentence sentences[] = {
        {0, "decoded"},
        {1, "the file could not be opened -- not a container we recognise, or truncated"},
        {2, "the file has no audio stream"},
        {3, "no decoder for this codec on this system"},
        {4, "the bitstream failed part-way through"},
        {5, "resampling to the device rate failed"},
        {6, "decoded successfully but produced no audio"},
        {7, "unknown decode error"},
        {0xFFFFFFFFu, "unknown decode error"},
    };
    for (const Sentence& c : sentences) EXPECT_EQ(decodeErrorText(static_cast<DecodeError>(c.code)), c.text) << c.code;
    EXPECT_EQ(static_cast<std::uint32_t>(DecodeError::NoAudioStream), 2u);
    EXPECT_EQ(static_cast<std::uint32_t>(DecodeError::NoAudio), 6u);
    struct Case { int code; const char* text; };
    const Case cases[] = {{0, "ok"}, {0x2, "out of memory"}, {0x1001, "transport sync error"},
                          {0x1002, "not enough bits"}, {0x2001, "invalid handle"},
                          {0x2002, "unsupported audio object type"}, {0x2003, "unsupported format"},
                          {0x2007, "unsupported channel configuration"},
                          {0x2008, "unsupported sample rate"}, {0x5, "decoder error"}, {-1, "decoder error"}};
    for (const Case& c : cases) EXPECT_STREQ(detail::fdkErrorText(c.code), c.text) << c.code;
}

TEST(OpenFdkRaw, OpensValidConfigAndNamesRejection) {
    std::string error = "untouched";
    const Bytes lcStereo44 = {0x12, 0x10};
    EXPECT_TRUE(detail::openFdkRaw(lcStereo44, 2, error));
    EXPECT_EQ(error, "untouched");
    const Bytes nullObject = {0x01, 0x90};  // audio object type 0
    EXPECT_FALSE(detail::openFdkRaw(nullObject, 2, error));
    EXPECT_EQ(error, "AudioSpecificConfig rejected: unsupported format");
}

// The whole decode against ffmpeg's own AAC decoder (which applies the edit list itself),
// both at the file's rate: same length, aligned to the sample, and close.
TEST(DecodeAudio, MatchesFfmpegDecoderAtFileRate) {
    struct Case { const char* name; std::uint32_t channels; };
    const Case cases[] = {{"mono44.m4a", 1}, {"stereo48.m4a", 2}, {"stereo44.m4a", 2}, {"mono48.m4a", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = test::fixturePath(c.name);
        const Bytes bytes = test::readFileBytes(path);
        ASSERT_FALSE(bytes.empty());
        const DecodeResult ours = decodeAudio(bytes, {0, c.channels, true});
        ASSERT_EQ(ours.error, DecodeError::Ok) << ours.detail;
        EXPECT_EQ(ours.primingFrames, 1024u);
        EXPECT_EQ(ours.rate, ours.sourceRate);
        const std::vector<std::int16_t> ref = test::ffmpegDecode(path, c.channels);
        ASSERT_EQ(ours.pcm.size(), ref.size());
        EXPECT_EQ(ours.frames, ref.size() / c.channels);
        for (std::uint32_t ch = 0; ch < c.channels; ++ch)
            EXPECT_EQ(test::crossCorrelationPeakLag(ref, ours.pcm, c.channels, ch, 64), 0) << "channel " << ch;
        const double snr = test::snrDb(ref, ours.pcm);
        std::printf("%s: %llu frames, SNR against ffmpeg %.1f dB\n", c.name,
                    static_cast<unsigned long long>(ours.frames), snr);
        EXPECT_GE(snr, 60.0);
    }
}

// Encode a known source, decode it with gapless trimming: output frame k is source frame k.
TEST(DecodeAudio, TrimmedOutputStartsWithFirstSourceSample) {
    // A 440 Hz tone that starts after 100 ms of silence, so alignment cannot slip by a period.
    const std::string source = "-f lavfi -i 'aevalsrc=if(gte(t\\,0.1)\\,0.5*sin(2*PI*440*t)\\,0):s=44100:d=1'";
    const std::string m4a = test::makeFixture(
        "onset44.m4a", "ffmpeg -nostdin -hide_banner -loglevel error -y " + source +
                           " -map_metadata -1 -fflags +bitexact -c:a aac -profile:a aac_low"
                           " -flags:a +bitexact -b:a 192k {out}");
    const std::string wav = test::makeFixture(
        "onset44.wav", "ffmpeg -nostdin -hide_banner -loglevel error -y " + source +
                           " -map_metadata -1 -fflags +bitexact -c:a pcm_s16le {out}");
    const DecodeResult ours = decodeAudio(test::readFileBytes(m4a), {0, 1, true});
    const DecodeResult truth = decodeAudio(test::readFileBytes(wav), {0, 1, false});
    ASSERT_EQ(ours.error, DecodeError::Ok) << ours.detail;
    ASSERT_EQ(truth.error, DecodeError::Ok) << truth.detail;
    EXPECT_EQ(test::crossCorrelationPeakLag(truth.pcm, ours.pcm, 1, 0, 200), 0);
    EXPECT_GE(test::snrDb(truth.pcm, ours.pcm), 25.0);
    // The silence before the onset stays silent: priming and delay are gone, not shifted in.
    for (std::size_t i = 0; i < 4000; ++i) ASSERT_LE(std::abs(ours.pcm[i]), 64) << "frame " << i;
}

TEST(DecodeAudio, DelayFlushNominalLengthAndGaplessTrim) {
    const Bytes bytes = test::fixtureBytes("stereo48.m4a");  // 48 units of 1024, priming 1024
    const DecodeResult raw = decodeAudio(bytes, {0, 2, false});
    const DecodeResult trimmed = decodeAudio(bytes, {0, 2, true});
    ASSERT_EQ(raw.error, DecodeError::Ok) << raw.detail;
    ASSERT_EQ(trimmed.error, DecodeError::Ok) << trimmed.detail;
    EXPECT_EQ(raw.frames, 48u * 1024u);
    EXPECT_EQ(raw.primingFrames, 0u);
    EXPECT_EQ(trimmed.frames, 47u * 1024u);
    EXPECT_EQ(trimmed.primingFrames, 1024u);
    EXPECT_TRUE(std::equal(trimmed.pcm.begin(), trimmed.pcm.end(), raw.pcm.begin() + 2048));
    EXPECT_DOUBLE_EQ(trimmed.seconds, 47.0 * 1024.0 / 48000.0);
    EXPECT_EQ(trimmed.sourceRate, 48000u);
    EXPECT_EQ(trimmed.channels, 2u);

    // Priming at another timescale than the decoder's rate is not trimmed.
    Bytes other = bytes;
    const std::size_t mdhd = test::findFourCc(other, "mdhd");
    ASSERT_NE(mdhd, std::string::npos);
    test::writeBe32(other, mdhd + 8 + 12, 44100);
    const DecodeResult untrimmed = decodeAudio(other, {0, 2, true});
    ASSERT_EQ(untrimmed.error, DecodeError::Ok) << untrimmed.detail;
    EXPECT_EQ(untrimmed.frames, 48u * 1024u);
    EXPECT_EQ(untrimmed.primingFrames, 0u);
}

TEST(DecodeAudio, ResamplesAndRemapsChannels) {
    const Bytes bytes = test::fixtureBytes("stereo44.m4a");
    const DecodeResult native = decodeAudio(bytes, {0, 2, true});
    const DecodeResult at48 = decodeAudio(bytes, {48000, 0, true});
    ASSERT_EQ(native.error, DecodeError::Ok) << native.detail;
    ASSERT_EQ(at48.error, DecodeError::Ok) << at48.detail;
    EXPECT_EQ(at48.rate, 48000u);
    EXPECT_EQ(at48.sourceRate, 44100u);
    EXPECT_EQ(at48.channels, 2u);
    EXPECT_EQ(at48.frames, dsp::resampledFrameCount(native.frames, 44100, 48000));
    EXPECT_EQ(at48.pcm, dsp::resampleInterleaved(native.pcm, 2, 44100, 48000));

    // The decoder itself delivers the wanted channel count: mono duplicated, stereo mixed.
    const DecodeResult monoAsStereo = decodeAudio(test::fixtureBytes("mono44.m4a"), {0, 2, true});
    ASSERT_EQ(monoAsStereo.error, DecodeError::Ok) << monoAsStereo.detail;
    ASSERT_EQ(monoAsStereo.channels, 2u);
    for (std::size_t f = 0; f < monoAsStereo.frames; ++f)
        ASSERT_EQ(monoAsStereo.pcm[2 * f], monoAsStereo.pcm[2 * f + 1]) << f;
    const DecodeResult stereoAsMono = decodeAudio(bytes, {0, 1, true});
    ASSERT_EQ(stereoAsMono.error, DecodeError::Ok) << stereoAsMono.detail;
    EXPECT_EQ(stereoAsMono.channels, 1u);
    EXPECT_EQ(stereoAsMono.frames, native.frames);
}

TEST(DecodeAudio, WavRoadRemapsAndResamples) {
    // Stereo to mono: the sum over channels divided by the count, truncated toward zero.
    const DecodeResult mono = decodeAudio(test::pcm16WavBytes(48000, 2, {3, -2, 3, -4, -3, -4}), {0, 1, false});
    ASSERT_EQ(mono.error, DecodeError::Ok) << mono.detail;
    EXPECT_EQ(mono.pcm, (std::vector<std::int16_t>{0, 0, -3}));
    EXPECT_EQ(mono.primingFrames, 0u);

    // Six channels to two keep the first two; mono to two duplicates.
    const DecodeResult six = decodeAudio(test::pcm16WavBytes(48000, 6, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), {0, 0, false});
    ASSERT_EQ(six.error, DecodeError::Ok) << six.detail;
    EXPECT_EQ(six.pcm, (std::vector<std::int16_t>{1, 2, 7, 8}));
    const DecodeResult dup = decodeAudio(test::pcm16WavBytes(48000, 1, {5, -7}), {0, 3, false});
    EXPECT_EQ(dup.pcm, (std::vector<std::int16_t>{5, 5, 5, -7, -7, -7}));
    EXPECT_EQ(dup.channels, 3u);

    std::vector<std::int16_t> tone(2 * 4410);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>((i * 97) % 2000 - 1000);
    const DecodeResult up = decodeAudio(test::pcm16WavBytes(44100, 2, tone), {48000, 2, false});
    ASSERT_EQ(up.error, DecodeError::Ok) << up.detail;
    EXPECT_EQ(up.sourceRate, 44100u);
    EXPECT_EQ(up.rate, 48000u);
    EXPECT_EQ(up.frames, 4800u);
    EXPECT_EQ(up.pcm, dsp::resampleInterleaved(tone, 2, 44100, 48000));
    EXPECT_DOUBLE_EQ(up.seconds, 0.1);
}

TEST(DecodeAudio, FailuresAreValuesWithTheirSentences) {
    const char* notMp4 = "not an MP4 container -- if this followed a download, the device key is almost "
                         "certainly wrong, since a bad key decrypts to noise of exactly the right length";
    Bytes badAsc = test::fixtureBytes("stereo48.m4a");
    const Bytes ascBytes = {0x11, 0x90, 0x56, 0xe5};
    const auto at = std::search(badAsc.begin(), badAsc.end(), ascBytes.begin(), ascBytes.end());
    ASSERT_NE(at, badAsc.end());
    at[0] = 0x01;  // audio object type 0

    Bytes allEmpty = test::fixtureBytes("stereo48.m4a");
    ASSERT_TRUE(test::emptyFirstAccessUnits(allEmpty, 48));

    Bytes junk = test::fixtureBytes("stereo48.m4a");
    ASSERT_TRUE(test::corruptAccessUnit(junk, 5));

    Bytes noData = test::pcm16WavBytes(48000, 2, {});
    noData.resize(36);  // RIFF and fmt only
    noData[4] = 28;

    // The only track's handler renamed from sound to subtitles.
    Bytes noSound = test::fixtureBytes("stereo48.m4a");
    const std::size_t soun = test::findFourCc(noSound, "soun");  // where the type would begin a box
    ASSERT_NE(soun, std::string::npos);
    std::memcpy(noSound.data() + soun + 4, "sbtl", 4);

    struct Case { const char* what; Bytes bytes; DecodeError error; std::string detail; };
    const Case cases[] = {
        {"random bytes", Bytes(64, 0x5a), DecodeError::OpenFailed, notMp4},
        {"no sound track", noSound, DecodeError::NoAudioStream, "the file is a valid container with no audio track in it"},
        {"fragmented", test::fixtureBytes("fragmented.m4a"), DecodeError::OpenFailed,
         mp4DemuxErrorText(Mp4DemuxError::BadTables)},  // its empty moov is read as a plain file
        {"alac in mp4", test::fixtureBytes("alac.m4a"), DecodeError::NoDecoder, "the audio track is not MPEG-4 AAC"},
        {"rejected config", badAsc, DecodeError::NoDecoder, "AudioSpecificConfig rejected: unsupported format"},
        {"every unit empty", allEmpty, DecodeError::NoAudio, "the file decoded to nothing"},
        {"junk unit", junk, DecodeError::BitstreamFailed, "decode failed: decoder error"},
        {"u-law wav", test::fixtureBytes("tone8ulaw.wav"), DecodeError::NoDecoder, ""},
        {"wav without data", noData, DecodeError::OpenFailed, "the WAV header is valid but carries no audio"},
        {"wav below the rates read", test::pcm16WavBytes(4000, 2, {1, 2, 3, 4}), DecodeError::NoDecoder,
         "the WAV's sample rate of 4000 Hz is outside the 8000 to 384000 Hz that are read"},
        {"wav above the rates read", test::pcm16WavBytes(400000, 1, {1, 2}), DecodeError::NoDecoder,
         "the WAV's sample rate of 400000 Hz is outside the 8000 to 384000 Hz that are read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DecodeResult r = decodeAudio(c.bytes, {48000, 2, true});
        EXPECT_EQ(r.error, c.error);
        if (!c.detail.empty()) {
            EXPECT_EQ(r.detail, c.detail);
        }
        EXPECT_FALSE(r.detail.empty());
        EXPECT_TRUE(r.pcm.empty());
        EXPECT_EQ(r.frames, 0u);
    }
}

TEST(DecodeAudio, VideoTrackFirstAndEmptyUnitsStillDecode) {
    const DecodeResult video = decodeAudio(test::fixtureBytes("video_first.m4a"), {0, 1, true});
    ASSERT_EQ(video.error, DecodeError::Ok) << video.detail;
    EXPECT_EQ(video.sourceRate, 44100u);

    // Units answered "not enough bits" add nothing and raise no error; the delay flush
    // then delivers what it can, up to the target. Of 48 units of 1024 frames, 3 yield
    // nothing: 45 x 1024 = 46080 frames. The flush target counts the table's 48 units:
    // 48 x 1024 + 1744 (the decoder's delay for this file) = 50896, which takes 5 flushes,
    // so the cap of 4 stops at 46080 + 4 x 1024 = 50176. Dropping the delay leaves 48432,
    // below the nominal 49152, so nothing is cut. (No flush: 44336; no delay trim: cut to
    // 49152; a target counting only the decoded units: 46384; no flush cap: 49152.)
    Bytes bytes = test::fixtureBytes("stereo48.m4a");
    ASSERT_TRUE(test::emptyFirstAccessUnits(bytes, 3));
    const DecodeResult r = decodeAudio(bytes, {0, 2, false});
    ASSERT_EQ(r.error, DecodeError::Ok) << r.detail;
    EXPECT_EQ(r.frames, 48432u);
    EXPECT_EQ(r.pcm.size(), 2u * 48432u);
}

// A small file that claims hours of audio: a 2044-byte WAV of 8-bit mono stating 1 Hz would
// convert to 96 million frames at 48000 Hz.
TEST(DecodeAudio, ImplausibleRatesAreRefusedUpFront) {
    Bytes wav = test::pcm16WavBytes(1, 1, std::vector<std::int16_t>(1000, 0x2211));
    wav[32] = 1;   // block align
    wav[34] = 8;   // bits per sample: 2000 samples of 8 bits
    ASSERT_EQ(wav.size(), 2044u);
    const DecodeResult r = decodeAudio(wav, {48000, 2, true});
    EXPECT_EQ(r.error, DecodeError::NoDecoder);
    EXPECT_EQ(r.detail, "the WAV's sample rate of 1 Hz is outside the 8000 to 384000 Hz that are read");
    EXPECT_TRUE(r.pcm.empty());
    EXPECT_EQ(r.frames, 0u);
}

// The output budget holds at the file's rate, after channel mapping and after conversion, on
// both roads: a decode that fits exactly succeeds, one sample less refuses it.
TEST(DecodeAudio, OutputBeyondTheBudgetIsRefused) {
    const Bytes m4a = test::fixtureBytes("stereo44.m4a");
    const DecodeResult native = decodeAudio(m4a, {0, 2, true});
    ASSERT_EQ(native.error, DecodeError::Ok) << native.detail;
    const std::uint64_t m4aAt48 = 2 * dsp::resampledFrameCount(native.frames, 44100, 48000);
    const std::uint64_t decodedUnits = 2 * 1024 * (native.frames / 1024 + 1);  // all units, priming included
    std::vector<std::int16_t> tone(2 * 4410);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>(i * 31);

    struct Case { const char* what; Bytes bytes; DecodeOptions options; std::uint64_t samples; };
    const Case cases[] = {
        {"wav at its rate", test::pcm16WavBytes(44100, 2, tone), {0, 2, false}, 2 * 4410},
        {"wav converted up", test::pcm16WavBytes(44100, 2, tone), {48000, 2, false}, 2 * 4800},
        {"mono wav spread to six channels", test::pcm16WavBytes(48000, 1, std::vector<std::int16_t>(100, 7)),
         {0, 6, false}, 600},
        {"mp4 at its rate", m4a, {0, 2, false}, decodedUnits},
        {"mp4 converted up", m4a, {48000, 2, true}, m4aAt48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DecodeResult fits = detail::decodeAudioWithin(c.bytes, c.options, c.samples);
        ASSERT_EQ(fits.error, DecodeError::Ok) << fits.detail;
        EXPECT_EQ(fits.pcm.size(), c.samples);
        const DecodeResult over = detail::decodeAudioWithin(c.bytes, c.options, c.samples - 1);
        EXPECT_EQ(over.error, DecodeError::BitstreamFailed);
        EXPECT_EQ(over.detail, "the decoded song would take more than " + std::to_string(2 * (c.samples - 1)) +
                                   " bytes, the most one song may take");
        EXPECT_TRUE(over.pcm.empty());
    }
    // The budget of a real decode: four hours of stereo at 48000 Hz.
    EXPECT_EQ(kMaxDecodedSamples, 4u * 3600u * 48000u * 2u);
}

}  // namespace
}  // namespace zarn::codec
