// ctest-labels: threaded
// What a load produces, pinned: the decoded samples (digests recorded from the plain
// decode-then-convert road), the frame counts, and the loudness and trailing silence of both
// load roads, for songs of two rates, one and two channels and lengths from one access unit
// to several seconds; and the same results when no thread can start. However the work is
// scheduled, none of these may change by a bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "codec/aac_stream.h"
#include "codec/decode.h"
#include "dsp/loudness.h"
#include "dsp/resample.h"
#include "host/load_track.h"
#include "support/audio_compare.h"
#include "support/fixtures.h"
#include "support/no_threads.h"

namespace zarn::host {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Pcm = std::vector<std::int16_t>;

constexpr dsp::TrailingSilenceOpts kSilence{-60.0, 20.0, 0.2};

struct Digest {
    std::uint64_t samples = 0;
    std::uint64_t hash = 0;
    bool operator==(const Digest&) const = default;
};

Digest digestOf(const Pcm& pcm) {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a over the samples' 16-bit patterns
    for (std::int16_t v : pcm) h = (h ^ static_cast<std::uint16_t>(v)) * 1099511628211ull;
    return {pcm.size(), h};
}

struct Song {
    const char* name;
    std::uint32_t rate;
    std::uint32_t channels;
    double seconds;
    Digest at48;                 // decodeAudio at 48 kHz with the file's channel count
    double wholeLufs, wholeTail;  // loadTrack decoded whole (stereo, 48 kHz)
    double keptLufs, keptTail;    // loadTrack kept compressed
};

std::string songCommand(const Song& s) {
    // Pink noise that fades out, then a second of digital silence: every block, gate and
    // the silence scan have something to measure.
    const std::string noise = "anoisesrc=color=pink:amplitude=0.4:seed=%d:sample_rate=" +
                              std::to_string(s.rate) + ":duration=" + std::to_string(s.seconds);
    auto seeded = [&](int seed) {
        std::string n = noise;
        n.replace(n.find("%d"), 2, std::to_string(seed));
        return n;
    };
    const std::string graph = s.channels == 1 ? seeded(3) + "[a];[a]"
                                              : seeded(3) + "[a];" + seeded(4) + "[b];[a][b]amerge=inputs=2,";
    return "ffmpeg -nostdin -hide_banner -loglevel error -y -filter_complex '" + graph +
           "afade=t=out:st=" + std::to_string(s.seconds * 0.6) + ":d=" + std::to_string(s.seconds * 0.3) +
           ",apad=pad_dur=" + (s.seconds > 1 ? "1" : "0") +
           "' -map_metadata -1 -fflags +bitexact -c:a aac -profile:a aac_low -flags:a +bitexact -b:a 128k {out}";
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// Recorded from the decode-then-convert road and the float-plane measurement it had.
const std::vector<Song>& songs() {
    static const std::vector<Song> table = {
        {"pin_s44_short.m4a", 44100, 2, 0.02, {2230, 3999923678483945918ull}, -kInf, 0, -kInf, 0},
        {"pin_s44_mid.m4a", 44100, 2, 0.6, {57958, 4892756729653639441ull}, -0x1.5565315decb7fp+4, 0,
         -0x1.5565315decb7fp+4, 0},
        {"pin_s44_long.m4a", 44100, 2, 9, {960748, 1136382881865080090ull}, -0x1.4d5690f437b57p+4,
         0x1.ebece2a53490cp+0, -0x1.4d5690f437b57p+4, 0x1.ebece2a53490cp+0},
        {"pin_m44_short.m4a", 44100, 1, 0.05, {3344, 17083972356449511972ull}, -kInf, 0, -kInf, 0},
        {"pin_m44_long.m4a", 44100, 1, 5, {288670, 10564464479095818145ull}, -0x1.4b7b7bc2a0b6p+4,
         0x1.85867c3ece2a5p+0, -0x1.4b7b7bc2a0b6p+4, 0x1.85867c3ece2a5p+0},
        {"pin_s48_short.m4a", 48000, 2, 0.02, {2048, 5811662036888748429ull}, -kInf, 0, -kInf, 0},
        {"pin_s48_long.m4a", 48000, 2, 5, {577536, 10438397324757094835ull}, -0x1.4fefbd7e46947p+4,
         0x1.8611bfd44f308p+0, -0x1.4fefbd7e46947p+4, 0x1.8611bfd44f308p+0},
        {"pin_m48_mid.m4a", 48000, 1, 0.6, {29696, 6566501540347389983ull}, -0x1.4f2cfa27f0865p+4, 0,
         -0x1.4f2cfa27f0865p+4, 0},
    };
    return table;
}

Bytes songBytes(const Song& s) {
    const std::string path = test::makeFixture(s.name, songCommand(s));
    return path.empty() ? Bytes{} : test::readFileBytes(path);
}

LoadOptions decodedWhole() {
    LoadOptions options;
    options.keepCompressed = false;
    return options;
}

// The measurement over float planes of the decoded PCM, the whole-buffer road.
std::pair<double, double> planeMeasure(const Pcm& pcm, std::uint32_t channels, std::uint32_t rate) {
    const std::size_t frames = pcm.size() / channels;
    const std::uint32_t measured = std::min<std::uint32_t>(channels, 2);
    std::vector<std::vector<float>> planes(measured, std::vector<float>(frames));
    for (std::size_t i = 0; i < frames; ++i)
        for (std::uint32_t c = 0; c < measured; ++c) planes[c][i] = static_cast<float>(pcm[i * channels + c]) * 0x1p-15f;
    std::vector<std::span<const float>> spans(planes.begin(), planes.end());
    const dsp::AudioView view{spans, static_cast<double>(rate)};
    return {dsp::integratedLufs(view), dsp::trailingSilenceSec(view, kSilence)};
}

// What one song's load produces, everything compared at once.
struct Outcome {
    Digest at48, native;
    std::uint64_t frames48 = 0;
    double wholeLufs = 0, wholeTail = 0, keptLufs = 0, keptTail = 0;
    Digest wholePcm;
    bool ok = false;
    bool operator==(const Outcome&) const = default;
};

Outcome outcomeOf(const Song& s, const Bytes& bytes) {
    Outcome o;
    const codec::DecodeResult at48 = codec::decodeAudio(bytes, {48000, s.channels, true});
    const codec::DecodeResult native = codec::decodeAudio(bytes, {0, s.channels, true});
    const LoadResult whole = loadTrack(s.name, bytes, decodedWhole());
    const LoadResult kept = loadTrack(s.name, bytes, {});
    if (at48.error != codec::DecodeError::Ok || native.error != codec::DecodeError::Ok || !whole.track ||
        !kept.track)
        return o;
    o.at48 = digestOf(at48.pcm);
    o.native = digestOf(native.pcm);
    o.frames48 = at48.frames;
    o.wholeLufs = whole.track->lufs;
    o.wholeTail = whole.track->tailSec;
    o.keptLufs = kept.track->lufs;
    o.keptTail = kept.track->tailSec;
    o.wholePcm = digestOf(whole.track->pcm);
    o.ok = true;
    return o;
}

TEST(LoadUnchanged, DecodedSamplesAndLoudnessMatchTheDecodeThenConvertRoad) {
    for (const Song& s : songs()) {
        SCOPED_TRACE(s.name);
        const Bytes bytes = songBytes(s);
        ASSERT_FALSE(bytes.empty());

        // Converting while decoding gives what converting the finished decode gives.
        const codec::DecodeResult native = codec::decodeAudio(bytes, {0, s.channels, true});
        const codec::DecodeResult at48 = codec::decodeAudio(bytes, {48000, s.channels, true});
        ASSERT_EQ(native.error, codec::DecodeError::Ok) << native.detail;
        ASSERT_EQ(at48.error, codec::DecodeError::Ok) << at48.detail;
        ASSERT_EQ(native.sourceRate, s.rate);
        EXPECT_EQ(at48.frames, dsp::resampledFrameCount(native.frames, s.rate, 48000));
        EXPECT_EQ(at48.primingFrames, native.primingFrames);
        if (s.rate != 48000) {
            EXPECT_TRUE(at48.pcm == dsp::resampleInterleaved(native.pcm, s.channels, s.rate, 48000));
        } else {
            EXPECT_TRUE(at48.pcm == native.pcm);
        }

        // The whole-decode load measures the stereo track's own samples exactly as the
        // float planes do; the compressed load as a meter fed by a reader from frame 0.
        const LoadResult whole = loadTrack(s.name, bytes, decodedWhole());
        ASSERT_TRUE(whole.track) << whole.detail;
        const auto [lufs, tail] = planeMeasure(whole.track->pcm, whole.track->channels, whole.track->sampleRate);
        EXPECT_EQ(whole.track->lufs, lufs);
        EXPECT_EQ(whole.track->tailSec, tail);

        const LoadResult kept = loadTrack(s.name, bytes, {});
        ASSERT_TRUE(kept.track && kept.track->source) << kept.detail;
        codec::DecodeError error{};
        std::string detail;
        const auto stream = codec::AacStream::open(bytes, 48000, 2, error, detail);
        ASSERT_TRUE(stream) << detail;
        dsp::LoudnessMeter meter(48000.0, 2, kSilence);
        const auto reader = stream->reader(0, 20.0);
        Pcm buffer(2 * 1000);
        for (std::size_t got; (got = reader->read(buffer.data(), 1000)) != 0;) meter.push(buffer.data(), got);
        EXPECT_EQ(kept.track->lufs, meter.integratedLufs());
        EXPECT_EQ(kept.track->tailSec, meter.trailingSilenceSec());

        // And the recorded figures.
        const Digest got = digestOf(at48.pcm);
        EXPECT_EQ(got, s.at48);
        EXPECT_EQ(whole.track->lufs, s.wholeLufs);
        EXPECT_EQ(whole.track->tailSec, s.wholeTail);
        EXPECT_EQ(kept.track->lufs, s.keptLufs);
        EXPECT_EQ(kept.track->tailSec, s.keptTail);
    }
}

// Damage late in a song, or units that decode to nothing, end a converting decode exactly as
// they end one at the file's rate: the same error and sentence, or the same samples.
TEST(LoadUnchanged, DamageEndsAConvertingDecodeAsItEndsAPlainOne) {
    const Song& s = songs()[2];  // 9 s at 44.1 kHz: conversion is well under way by unit 300
    const Bytes bytes = songBytes(s);
    ASSERT_FALSE(bytes.empty());
    Bytes damaged = bytes;
    ASSERT_TRUE(test::corruptAccessUnit(damaged, 300));
    const codec::DecodeResult plain = codec::decodeAudio(damaged, {0, 2, true});
    const codec::DecodeResult converted = codec::decodeAudio(damaged, {48000, 2, true});
    EXPECT_EQ(plain.error, codec::DecodeError::BitstreamFailed);
    EXPECT_EQ(converted.error, plain.error);
    EXPECT_EQ(converted.detail, plain.detail);
    EXPECT_TRUE(converted.pcm.empty());

    Bytes quiet = bytes;
    ASSERT_TRUE(test::emptyFirstAccessUnits(quiet, 40));
    const codec::DecodeResult native = codec::decodeAudio(quiet, {0, 2, true});
    const codec::DecodeResult at48 = codec::decodeAudio(quiet, {48000, 2, true});
    ASSERT_EQ(native.error, codec::DecodeError::Ok) << native.detail;
    ASSERT_EQ(at48.error, codec::DecodeError::Ok) << at48.detail;
    EXPECT_TRUE(at48.pcm == dsp::resampleInterleaved(native.pcm, 2, 44100, 48000));
}

// Loads side by side with other loads, and again with no thread able to start: the same
// samples and numbers every time.
TEST(LoadUnchanged, ResultsDoNotDependOnThreads) {
    std::vector<Bytes> files;
    std::vector<Outcome> want;
    for (const Song& s : songs()) {
        files.push_back(songBytes(s));
        ASSERT_FALSE(files.back().empty()) << s.name;
        want.push_back(outcomeOf(s, files.back()));
        ASSERT_TRUE(want.back().ok) << s.name;
    }

    std::vector<Outcome> side(songs().size());
    {
        std::vector<std::thread> loaders;
        for (std::size_t i = 0; i < songs().size(); ++i)
            loaders.emplace_back([&, i] { side[i] = outcomeOf(songs()[i], files[i]); });
        for (std::thread& t : loaders) t.join();
    }
    for (std::size_t i = 0; i < songs().size(); ++i) EXPECT_TRUE(side[i] == want[i]) << songs()[i].name;

    // Room for the largest load's buffers, not for a thread stack.
    const test::NoThreadsRun run = test::runWithThreadsRefused(6u << 20, [&] {
        for (std::size_t i = 0; i < songs().size(); ++i) {
            if (!(outcomeOf(songs()[i], files[i]) == want[i])) return false;
        }
        return true;
    });
    if (run == test::NoThreadsRun::Unavailable) GTEST_SKIP() << "could not stop threads from starting";
    EXPECT_EQ(run, test::NoThreadsRun::Passed);
}

}  // namespace
}  // namespace zarn::host
