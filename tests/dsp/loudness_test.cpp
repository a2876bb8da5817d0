/*
 * Tests loudness measurement in two forms, a whole-buffer function over planar float channels and
 * a streaming LoudnessMeter fed interleaved 16-bit frames, checking that they agree with each
 * other and with libebur128. Song holds both forms of the same samples: songFromPlanes quantises
 * the float planes and stores the scaled-back values, so every path sees identical numbers.
 * meterOf pushes uneven pieces so blocks span push calls. Further tests cover K-weighting
 * coefficients, the gates, the normaliser gain clamp, degenerate inputs, trailing silence and
 * allocation during push.
 */
#include "dsp/loudness.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/alloc_counter.h"
#include "support/dsp_signals.h"

namespace zarn::dsp {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// 16-bit audio and the same samples as planar floats (scaled by 2^-15, exact).
struct Song {
    std::vector<std::int16_t> pcm;          // interleaved
    std::vector<std::vector<float>> planes;
    std::uint32_t channels = 0;
    double rate = 0;

    // Returns 0 for a zero-channel Song instead of dividing by zero.
    [[nodiscard]] std::size_t frames() const { return channels ? pcm.size() / channels : 0; }
};

// Quantises float planes to 16 bits; `planes` keeps the 16-bit values scaled back.
Song songFromPlanes(const std::vector<const std::vector<float>*>& source, double rate) {
    Song s;
    s.channels = static_cast<std::uint32_t>(source.size());
    s.rate = rate;
    // The frame count comes from the first plane. An empty source gives a Song with zero channels
    // and zero frames.
    const std::size_t frames = source.empty() ? 0 : source[0]->size();
    s.pcm.resize(frames * s.channels);
    s.planes.assign(s.channels, std::vector<float>(frames));
    for (std::uint32_t c = 0; c < s.channels; ++c) {
        const std::vector<float>& in = *source[c];
        for (std::size_t i = 0; i < frames; ++i) {
            // The value is rounded to the nearest integer and clamped to [-32768, 32767] before
            // the int16 cast, so a float above full scale cannot overflow; 1.0 becomes 32767.
            const double v = std::nearbyint(static_cast<double>(in[i]) * 32767.0);
            const auto q = static_cast<std::int16_t>(std::fmax(-32768.0, std::fmin(32767.0, v)));
            s.pcm[i * s.channels + c] = q;
            s.planes[c][i] = static_cast<float>(q) / 32768.0f;
        }
    }
    return s;
}

Song songFromPlanes(const std::vector<std::vector<float>>& source, double rate) {
    // This overload turns owned planes into pointers. That lets steppedSine pass the same plane
    // for every channel.
    std::vector<const std::vector<float>*> ptrs;
    for (const auto& p : source) ptrs.push_back(&p);
    return songFromPlanes(ptrs, rate);
}

// A 1 kHz sine whose peak level steps through (seconds, dBFS) segments, the same in every
// channel, as in EBU Tech 3341's gating test signals.
Song steppedSine(std::initializer_list<std::pair<double, double>> segments, std::uint32_t channels,
                 double rate) {
    std::size_t total = 0;
    // Each segment is rounded to whole frames before the plane is sized once; for example 10.05 s
    // at 48000 Hz gives 482400 frames.
    for (const auto& seg : segments) total += static_cast<std::size_t>(std::llround(seg.first * rate));
    std::vector<float> plane(total);
    std::size_t at = 0;
    for (const auto& [seconds, dbfs] : segments) {
        const auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
        // Converts dBFS to peak amplitude; for example -23 dBFS gives about 0.0708.
        const double amplitude = std::pow(10.0, dbfs / 20.0);
        for (std::size_t i = 0; i < frames; ++i, ++at) {
            // The phase uses the running index at, not i, so the sine continues without a jump
            // where one segment meets the next.
            plane[at] = static_cast<float>(
                amplitude * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(at) / rate));
        }
    }
    // Every channel points at the same plane, so all channels carry identical samples.
    return songFromPlanes(std::vector<const std::vector<float>*>(channels, &plane), rate);
}

double wholeLufs(const Song& s) {
    // The spans view the dequantised planes, so integratedLufs measures the same values the meter
    // receives as int16.
    std::vector<std::span<const float>> spans(s.planes.begin(), s.planes.end());
    return integratedLufs(AudioView{spans, s.rate});
}

double wholeSilence(const Song& s, const TrailingSilenceOpts& opts) {
    std::vector<std::span<const float>> spans(s.planes.begin(), s.planes.end());
    return trailingSilenceSec(AudioView{spans, s.rate}, opts);
}

// Pushes in uneven pieces, as a decoder would hand frames over.
LoudnessMeter meterOf(const Song& s, const TrailingSilenceOpts& opts = {}) {
    LoudnessMeter m(s.rate, s.channels, opts);
    // The piece sizes cycle so that block and hop boundaries fall in the middle of a push, and
    // single-frame pushes are covered. The last piece is cut to whatever remains.
    const std::size_t pieces[] = {1024, 1, 4799, 2048, 333};
    std::size_t done = 0;
    for (int i = 0; done < s.frames(); ++i) {
        const std::size_t n = std::min(pieces[i % 5], s.frames() - done);
        m.push(s.pcm.data() + done * s.channels, n);
        done += n;
    }
    return m;
}

double referenceLufs(const Song& s) {
    // The reference reads the interleaved int16 pcm directly in integrated mode, so all three
    // measurements see the same quantised samples.
    ebur128_state* st = ebur128_init(s.channels, static_cast<unsigned long>(s.rate), EBUR128_MODE_I);
    ebur128_add_frames_short(st, s.pcm.data(), s.frames());
    double out = 0;
    ebur128_loudness_global(st, &out);
    ebur128_destroy(&st);
    return out;
}

TEST(Loudness, KWeightingCoefficientsAt48k) {
    // k[0] and k[1] are the two K-weighting stages at 48 kHz. k[1]'s numerator 1, -2, 1 has a
    // double zero at z = 1 and therefore blocks DC. EXPECT_DOUBLE_EQ allows a few ULPs of
    // difference.
    const auto k = kWeightingCoeffs(48000);
    EXPECT_DOUBLE_EQ(k[0].b0, 1.5351248595869702);
    EXPECT_DOUBLE_EQ(k[0].b1, -2.6916961894063807);
    EXPECT_DOUBLE_EQ(k[0].b2, 1.19839281085285);
    EXPECT_DOUBLE_EQ(k[0].a1, -1.6906592931824103);
    EXPECT_DOUBLE_EQ(k[0].a2, 0.7324807742158501);
    EXPECT_EQ(k[1].b0, 1.0);
    EXPECT_EQ(k[1].b1, -2.0);
    EXPECT_EQ(k[1].b2, 1.0);
    EXPECT_DOUBLE_EQ(k[1].a1, -1.9900474548339797);
    EXPECT_DOUBLE_EQ(k[1].a2, 0.9900722503662099);
}

TEST(Loudness, FullScaleAndTenthScaleSines) {
    // Five seconds of stereo 1 kHz sine. The full-scale and tenth-scale results sit 20.000 LU
    // apart, matching 20·log10(0.1).
    const std::size_t frames = 5 * 48000;
    const std::vector<float> loud = test::sine(1000, 48000, frames, 1.0);
    const std::vector<float> quiet = test::sine(1000, 48000, frames, 0.1);
    const std::vector<std::span<const float>> loudView{loud, loud};
    const std::vector<std::span<const float>> quietView{quiet, quiet};
    EXPECT_EQ(std::round(integratedLufs(AudioView{loudView, 48000}) * 1000) / 1000, 0.007);
    EXPECT_EQ(std::round(integratedLufs(AudioView{quietView, 48000}) * 1000) / 1000, -19.993);

    const Song song = songFromPlanes({quiet, quiet}, 48000);
    const LoudnessMeter m = meterOf(song);
    // 1 + (240000 - 19200) / 4800 = 47 blocks for five seconds at 48 kHz.
    EXPECT_EQ(m.blocks.size(), 47u);
    EXPECT_NEAR(m.integratedLufs(), -19.993, 0.0005);
}

TEST(Loudness, NeedsOneWholeBlock) {
    for (const std::size_t frames : {std::size_t{19199}, std::size_t{19200}, std::size_t{24000}}) {
        SCOPED_TRACE(frames);
        const Song s = songFromPlanes({test::sine(1000, 48000, frames, 0.5)}, 48000);
        const LoudnessMeter m = meterOf(s);
        // A block is 19200 frames, and a new one starts every 4800 frames. 19199 frames give no
        // block, 19200 give one and 24000 give two.
        const std::size_t blocks = frames < 19200 ? 0 : 1 + (frames - 19200) / 4800;
        EXPECT_EQ(m.blocks.size(), blocks);
        EXPECT_EQ(std::isfinite(wholeLufs(s)), blocks > 0);
        // Whole-buffer and streamed results must be exactly equal here, including -inf when no
        // block exists.
        EXPECT_EQ(m.integratedLufs(), wholeLufs(s));
    }
    const Song silence = songFromPlanes({std::vector<float>(96000, 0.0f)}, 48000);
    EXPECT_EQ(wholeLufs(silence), -kInf);
    const LoudnessMeter m = meterOf(silence);
    EXPECT_EQ(m.integratedLufs(), -kInf);
    ASSERT_FALSE(m.blocks.empty());
    // Digital silence still yields blocks, each with a fixed finite loudness floor that lies below
    // the -70 gate, so the integrated result is -inf. blockLoudnessOf gives that same floor for
    // arguments 0 and -1.
    EXPECT_EQ(m.blocks[0], -3077.217555685888);
    EXPECT_EQ(blockLoudnessOf(0), -3077.217555685888);
    EXPECT_EQ(blockLoudnessOf(-1), -3077.217555685888);
}

TEST(Loudness, DegenerateInputs) {
    const std::vector<float> plane(48000, 0.5f);
    const std::vector<std::span<const float>> one{plane};
    // A missing channel list, or a rate that is zero, NaN, infinite or finite but enormous, gives
    // -inf rather than a measurement.
    EXPECT_EQ(integratedLufs(AudioView{{}, 48000}), -kInf);
    EXPECT_EQ(integratedLufs(AudioView{one, 0}), -kInf);
    EXPECT_EQ(integratedLufs(AudioView{one, NAN}), -kInf);
    EXPECT_EQ(integratedLufs(AudioView{one, kInf}), -kInf);
    EXPECT_EQ(integratedLufs(AudioView{one, 1e300}), -kInf);
    EXPECT_EQ(trailingSilenceSec(AudioView{{}, 48000}, {}), 0.0);
    // Trailing silence reports 0 seconds when there are no channels or the rate is negative.
    EXPECT_EQ(trailingSilenceSec(AudioView{one, -5}, {}), 0.0);

    // A meter built with an unusable rate still counts pushed frames but measures nothing.
    for (const double rate : {0.0, -1.0, std::nan(""), kInf}) {
        LoudnessMeter m(rate, 2, {});
        const std::vector<std::int16_t> pcm(2000, 1000);
        m.push(pcm.data(), 1000);
        EXPECT_EQ(m.pushed, 1000u);
        EXPECT_EQ(m.integratedLufs(), -kInf);
        EXPECT_EQ(m.trailingSilenceSec(), 0.0);
    }
    LoudnessMeter none(48000, 0, {});
    // With zero channels, push accepts a null pointer and only advances the frame count.
    none.push(nullptr, 10);
    EXPECT_EQ(none.pushed, 10u);
    EXPECT_EQ(none.integratedLufs(), -kInf);
    EXPECT_EQ(none.trailingSilenceSec(), 0.0);
}

// A shorter second channel reads as silence past its end instead of being read beyond it.
TEST(Loudness, ShortChannelReadsAsSilence) {
    const std::vector<float> left = test::sine(1000, 48000, 48000, 0.5);
    const std::vector<float> shortRight(left.begin(), left.begin() + 24000);
    std::vector<float> paddedRight = shortRight;
    paddedRight.resize(left.size(), 0.0f);
    const std::vector<std::span<const float>> ragged{left, shortRight};
    const std::vector<std::span<const float>> padded{left, paddedRight};
    // The ragged view must equal the zero-padded view exactly, which shows that samples past a
    // plane's end count as 0.
    EXPECT_EQ(integratedLufs(AudioView{ragged, 48000}), integratedLufs(AudioView{padded, 48000}));
}

TEST(Loudness, Gates) {
    // An empty list gives -inf. Blocks at exactly -70 fail the absolute gate, and the next
    // representable value above -70 passes, so the comparison is strict. In oneLoud, -70 and the
    // floor are dropped, which leaves -30 alone.
    EXPECT_EQ(gatedLoudness({}), -kInf);
    const double atAbsolute[] = {-70.0, -70.0};
    EXPECT_EQ(gatedLoudness(atAbsolute), -kInf);
    const double justAbove[] = {-70.0, std::nextafter(-70.0, 0.0)};
    EXPECT_NEAR(gatedLoudness(justAbove), -70.0, 1e-9);
    const double oneLoud[] = {-70.0, -30.0, -3077.217555685888};
    EXPECT_NEAR(gatedLoudness(oneLoud), -30.0, 1e-12);

    // Find a block that sits exactly on the relative threshold its own set produces: that
    // block is dropped, so the result is the mean of the other two.
    const double loud = -20.0;
    // gamma is the relative threshold: the loudness of the three blocks' mean energy (each offset
    // by 0.691) minus 10 LU. Feeding gamma back in as the third block iterates toward a fixed
    // point where that block equals its own threshold, and the loop stops once the two are
    // bit-equal.
    double edge = -30.0;
    double blocks[3] = {loud, loud, edge};
    bool exact = false;
    for (int i = 0; i < 200 && !exact; ++i) {
        blocks[2] = edge;
        const double m = (2 * std::pow(10.0, (loud + 0.691) / 10) + std::pow(10.0, (edge + 0.691) / 10)) / 3;
        const double gamma = -0.691 + 10 * std::log10(m) - 10;
        exact = gamma == edge;
        edge = gamma;
    }
    ASSERT_TRUE(exact) << "no exact threshold block found";
    // The block on the threshold is dropped, leaving the mean of the two -20 blocks. Moved one ULP
    // toward 0 it is kept, and its energy pulls the result more than 0.1 LU below -20.
    EXPECT_NEAR(gatedLoudness(blocks), loud, 1e-12);
    blocks[2] = std::nextafter(edge, 0.0);
    EXPECT_LT(gatedLoudness(blocks), loud - 0.1);
}

TEST(Loudness, NormaliserGain) {
    // The gain is target minus measured, clamped to ±12 here: -30 asks for +14 and gets +12, -5
    // gets -11, 0 asks for -16 and gets -12, and -20 gets +4. A non-finite measured or target
    // value gives 0.
    EXPECT_EQ(normaliserGainDb(-kInf, -16, 12, 12), 0.0);
    EXPECT_EQ(normaliserGainDb(NAN, -16, 12, 12), 0.0);
    EXPECT_EQ(normaliserGainDb(-30, -16, 12, 12), 12.0);
    EXPECT_EQ(normaliserGainDb(-5, -16, 12, 12), -11.0);
    EXPECT_EQ(normaliserGainDb(0, -16, 12, 12), -12.0);
    EXPECT_EQ(normaliserGainDb(-20, -16, 12, 12), 4.0);
    EXPECT_EQ(normaliserGainDb(-20, NAN, 12, 12), 0.0);
}

// Every case: whole-buffer and meter agree to 1e-9 LU, and both agree with libebur128 to
// 0.01 LU on the same samples.
TEST(Loudness, AgreesWithReferenceAndMeter) {
    struct Case {
        std::string name;
        std::function<Song()> make;
        double expect;  // NAN: no published value
    };
    // For the sine cases the expected value applies directly. Mono reads 3.01 LU below stereo
    // because the stereo sum adds two equal channel energies, and 10·log10(2) ≈ 3.01.
    const double r48 = 48000, r44 = 44100;
    auto noise = [](std::size_t frames, double rate, std::uint32_t seed, std::uint32_t channels) {
        std::vector<std::vector<float>> planes;
        for (std::uint32_t c = 0; c < channels; ++c) planes.push_back(test::pinkNoise(frames, 0.5, seed + c));
        return songFromPlanes(planes, rate);
    };
    auto music = [](std::size_t frames, double rate, std::uint32_t seed) {
        return songFromPlanes({test::musicLike(frames, rate, seed), test::musicLike(frames, rate, seed + 1)}, rate);
    };
    const Case cases[] = {
        {"stereo sine -23 dBFS", [&] { return steppedSine({{10, -23}}, 2, r48); }, -23},
        {"stereo sine -33 dBFS", [&] { return steppedSine({{10, -33}}, 2, r48); }, -33},
        {"stereo sine -23 dBFS 44.1k", [&] { return steppedSine({{10, -23}}, 2, r44); }, -23},
        {"mono sine -23 dBFS", [&] { return steppedSine({{10, -23}}, 1, r48); }, -26.01},
        {"mono sine -23 dBFS 44.1k", [&] { return steppedSine({{10, -23}}, 1, r44); }, -26.01},
        {"-36/-23/-36 (half length)", [&] { return steppedSine({{5, -36}, {30, -23}, {5, -36}}, 2, r48); }, -23},
        {"-72/-36/-23/-36/-72",
         [&] { return steppedSine({{10, -72}, {10, -36}, {20, -23}, {10, -36}, {10, -72}}, 2, r48); }, -23},
        {"-26/-20/-26 (half length)", [&] { return steppedSine({{10, -26}, {10.05, -20}, {10, -26}}, 2, r48); }, -23},
        {"pink noise 48k", [&] { return noise(20 * 48000, r48, 1, 2); }, NAN},
        {"pink noise 44.1k mono", [&] { return noise(20 * 44100, r44, 3, 1); }, NAN},
        {"music-like 48k", [&] { return music(30 * 48000, r48, 4); }, NAN},
        {"music-like 44.1k", [&] { return music(30 * 44100, r44, 6); }, NAN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Song song = c.make();
        const double whole = wholeLufs(song);
        // Measures each song three ways: whole buffer, streaming meter and reference library.
        const double streamed = meterOf(song).integratedLufs();
        const double reference = referenceLufs(song);
        ASSERT_TRUE(std::isfinite(whole));
        EXPECT_NEAR(whole, streamed, 1e-9);
        EXPECT_NEAR(whole, reference, 0.01);
        if (!std::isnan(c.expect)) {
            EXPECT_NEAR(whole, c.expect, 0.1);
        }
    }
}

TEST(Loudness, MeterMeasuresTheFirstTwoChannels) {
    const std::size_t frames = 3 * 48000;
    const std::vector<float> a = test::pinkNoise(frames, 0.4, 9);
    const std::vector<float> b = test::musicLike(frames, 48000, 10);
    const std::vector<float> loud = test::sine(3000, 48000, frames, 0.9);
    const Song stereo = songFromPlanes({a, b}, 48000);
    const Song six = songFromPlanes({a, b, loud, loud, loud, loud}, 48000);
    const LoudnessMeter m2 = meterOf(stereo);
    const LoudnessMeter m6 = meterOf(six);
    // The meter keeps only the first two channels. Adding four loud channels to the stereo pair
    // changes neither the blocks nor the result, and mono measures lower because it sums one
    // channel instead of two.
    EXPECT_EQ(m6.channels, 2u);
    EXPECT_EQ(m6.blocks, m2.blocks);
    EXPECT_EQ(m6.integratedLufs(), m2.integratedLufs());

    const Song mono = songFromPlanes({a}, 48000);
    const LoudnessMeter m1 = meterOf(mono);
    EXPECT_EQ(m1.channels, 1u);
    EXPECT_NEAR(m1.integratedLufs(), wholeLufs(mono), 1e-9);
    EXPECT_LT(m1.integratedLufs(), m2.integratedLufs());
}

// The meter measures a song in constant memory: pushing allocates only when the list of
// block loudnesses grows.
TEST(Loudness, MeterPushAllocatesOnlyForNewBlocks) {
    const Song s = songFromPlanes({test::pinkNoise(48000 * 3, 0.5, 12), test::pinkNoise(48000 * 3, 0.5, 13)}, 48000);
    LoudnessMeter m(48000, 2, {});
    // Block storage is reserved in advance, so a nonzero count inside push would come from
    // something else. Three seconds gives 1 + (144000 - 19200) / 4800 = 27 blocks, which fits
    // within the 64 reserved.
    m.blocks.reserve(64);
    test::NoAllocGuard guard;
    m.push(s.pcm.data(), s.frames());
    EXPECT_EQ(guard.count(), 0u);
    EXPECT_EQ(m.blocks.size(), 27u);
}

struct SilenceCase {
    const char* what;
    std::vector<std::int16_t> tail;  // mono samples at 48 kHz
    TrailingSilenceOpts opts;
    double seconds;
};

// The tone alternates between +level and -level on every sample, followed by zeros. For example, 1
// s of tone plus 0.5 s of silence gives 72000 samples, of which the last 24000 are zero.
std::vector<std::int16_t> toneThenSilence(double toneSec, double silentSec, std::int16_t level) {
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(std::llround((toneSec + silentSec) * 48000)), 0);
    const auto tone = static_cast<std::size_t>(std::llround(toneSec * 48000));
    for (std::size_t i = 0; i < tone; ++i) pcm[i] = (i % 2) ? level : static_cast<std::int16_t>(-level);
    return pcm;
}

TEST(Loudness, TrailingSilenceWholeAndStreamedAgree) {
    // The fields are the threshold in dB, the window in seconds and the minimum in seconds, as the
    // cases show. A 0.19 s tail reports 0, and a 25 s tail is capped at the 20 s window.
    const TrailingSilenceOpts usual{-60, 20, 0.2};
    std::vector<std::int16_t> quietTail = toneThenSilence(1, 1, 20000);
    // -60 dB is 0.001 of full scale, about 32.77 / 32768. A magnitude of 32 falls below it and
    // still counts as silence, while the single 33 in barelyLoud leaves 23999 silent samples, that
    // is 0.5 - 1/48000 s.
    std::fill(quietTail.end() - 48000, quietTail.end(), static_cast<std::int16_t>(32));
    std::vector<std::int16_t> barelyLoud = quietTail;
    barelyLoud[barelyLoud.size() - 24000] = -33;
    // A sample must strictly exceed the threshold to end silence. -32768 / 32768 is exactly
    // magnitude 1.0, which equals 0 dB, so the whole second stays silent.
    std::vector<std::int16_t> fullScale(48000, -32768);
    const SilenceCase cases[] = {
        {"0.19 s reports nothing", toneThenSilence(1, 0.19, 20000), usual, 0.0},
        {"0.5 s", toneThenSilence(1, 0.5, 20000), usual, 0.5},
        {"25 s silent tail reports the window", toneThenSilence(1, 25, 20000), usual, 20.0},
        {"silent throughout", toneThenSilence(0, 10, 0), usual, 10.0},
        {"magnitude 32 is below -60 dB", quietTail, usual, 1.0},
        {"magnitude 33 is above -60 dB", barelyLoud, usual, 0.5 - 1.0 / 48000},
        {"-1.0 is not above 0 dB", fullScale, {0, 20, 0.2}, 1.0},
        {"no minimum", toneThenSilence(1, 0.01, 20000), {-60, 20, 0}, 0.01},
        {"window shorter than the silence", toneThenSilence(1, 3, 20000), {-60, 2, 0.2}, 2.0},
    };
    for (const SilenceCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> plane(c.tail.size());
        // Dividing by 32768 matches the scale-back in songFromPlanes, so both forms hold the same
        // values.
        for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<float>(c.tail[i]) / 32768.0f;
        Song s;
        s.channels = 1;
        s.rate = 48000;
        s.pcm = c.tail;
        s.planes = {plane};
        EXPECT_NEAR(wholeSilence(s, c.opts), c.seconds, 1e-12);
        // Both forms must hit the expected seconds to within 1e-12, so they must count the same
        // trailing frames.
        EXPECT_NEAR(meterOf(s, c.opts).trailingSilenceSec(), c.seconds, 1e-12);
    }

    // Any channel that is loud counts; the second channel alone ends the silence here.
    Song stereo = songFromPlanes({std::vector<float>(48000, 0.0f), std::vector<float>(48000, 0.0f)}, 48000);
    // The loud sample at index 47999 - 12000 leaves 12000 silent samples (0.25 s) after it. The
    // matching pcm entry is frame·2 + 1 for channel 1, and 16384 / 32768 = 0.5 agrees with the
    // plane.
    stereo.planes[1][47999 - 12000] = 0.5f;
    stereo.pcm[2 * (47999 - 12000) + 1] = 16384;
    EXPECT_DOUBLE_EQ(wholeSilence(stereo, usual), 12000.0 / 48000);
    EXPECT_DOUBLE_EQ(meterOf(stereo, usual).trailingSilenceSec(), 12000.0 / 48000);
}

}  // namespace
}  // namespace zarn::dsp
