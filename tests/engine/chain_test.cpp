#include "engine/chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "dsp/biquad.h"
#include "dsp/gain.h"
#include "dsp/limiter_curve.h"
#include "dsp/smoothed_param.h"
#include "dsp/user_eq.h"
#include "support/alloc_counter.h"

namespace zarn::engine {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr double kCeiling = 0.9440608762859234;  // -0.5 dBFS
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Interleaved sine on every channel of `channels`, channel k scaled by gains[k].
std::vector<float> sine(double hz, double amplitude, std::uint32_t frames, std::uint32_t channels,
                        std::vector<double> gains = {1.0, 1.0}) {
    gains.resize(channels, 1.0);
    std::vector<float> pcm(static_cast<std::size_t>(frames) * channels);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double v = amplitude * std::sin(2 * std::numbers::pi * hz * i / kRate);
        for (std::uint32_t k = 0; k < channels; ++k) {
            pcm[static_cast<std::size_t>(i) * channels + k] = static_cast<float>(v * gains[k]);
        }
    }
    return pcm;
}

// Amplitude of the `hz` component of one channel over frames [from, from + count), where
// count holds a whole number of cycles.
double amplitudeAt(const std::vector<float>& pcm, std::uint32_t channels, std::uint32_t channel,
                   double hz, std::uint32_t from, std::uint32_t count) {
    std::complex<double> sum = 0;
    for (std::uint32_t i = from; i < from + count; ++i) {
        sum += static_cast<double>(pcm[static_cast<std::size_t>(i) * channels + channel]) *
               std::polar(1.0, -2 * std::numbers::pi * hz * i / kRate);
    }
    return 2.0 * std::abs(sum) / count;
}

void processInBlocks(Chain& chain, std::vector<float>& pcm, std::uint32_t channels,
                     std::uint32_t block = 480) {
    const std::uint32_t frames = static_cast<std::uint32_t>(pcm.size() / channels);
    for (std::uint32_t done = 0; done < frames; done += block) {
        chain.process(pcm.data() + static_cast<std::size_t>(done) * channels,
                      std::min(block, frames - done), channels);
    }
}

// The limiter written out plainly with the chain's own filters: full convolutions through
// Fir::push, every output computed, the curve looked up as documented.
struct PlainLimiter {
    Chain::Fir up1, up2, down1, down2;
    std::vector<float> curve = dsp::makeLimiterCurve(-0.5, 8192);

    explicit PlainLimiter(const Chain& chain) {
        up1.prepare(chain.fir[0][0].taps);
        up2.prepare(chain.fir[1][0].taps);
        down1.prepare(chain.fir[2][0].taps);
        down2.prepare(chain.fir[3][0].taps);
    }
    double curveAt(double x) const {
        const double n = static_cast<double>(curve.size());
        const double position = (x < -1 ? 0.0 : (std::min(x, 1.0) + 1) * 0.5) * (n - 1);
        const std::size_t i = static_cast<std::size_t>(position);
        const double f = position - static_cast<double>(i);
        return curve[std::min(i + 1, curve.size() - 1)] * f + (1 - f) * curve[i];
    }
    double limit(double x) {
        const double a = 2 * up1.push(x), b = 2 * up1.push(0);
        const double q[4] = {2 * up2.push(a), 2 * up2.push(0), 2 * up2.push(b), 2 * up2.push(0)};
        down1.push(curveAt(q[0]));
        const double r1 = down1.push(curveAt(q[1]));
        down1.push(curveAt(q[2]));
        const double r2 = down1.push(curveAt(q[3]));
        down2.push(r1);
        return down2.push(r2);
    }
};

TEST(Chain, HalfBandTapsAreSymmetricWithZerosAtEvenDistances) {
    Chain chain;
    chain.prepare(kRate, 2);
    for (std::size_t stage = 0; stage < 4; ++stage) {
        const std::vector<double>& taps = chain.fir[stage][1].taps;
        const std::size_t n = stage == 0 || stage == 3 ? 31 : 17;
        ASSERT_EQ(taps.size(), n);
        ASSERT_EQ(chain.fir[stage][1].delay.size(), n);
        const std::size_t c = n / 2;
        double sum = 0;
        for (std::size_t j = 0; j < n; ++j) {
            sum += taps[j];
            EXPECT_NEAR(taps[j], taps[n - 1 - j], 1e-15);
            const std::size_t distance = j > c ? j - c : c - j;
            if (distance % 2 == 0 && distance != 0) {
                EXPECT_NEAR(taps[j], 0.0, 1e-16) << j;
            }
        }
        EXPECT_EQ(taps.front(), 0.0);
        EXPECT_NEAR(sum, 1.0, 1e-15);
        EXPECT_NEAR(taps[c], 0.4999, 5e-4);
    }
}

TEST(Chain, FirPushConvolvesNewestWithTapZero) {
    Chain::Fir fir;
    const double taps[] = {1, 10, 100};
    fir.prepare(taps);
    EXPECT_EQ(fir.push(1), 1);
    EXPECT_EQ(fir.push(2), 12);
    EXPECT_EQ(fir.push(3), 123);
    EXPECT_EQ(fir.push(4), 234);
    EXPECT_EQ(fir.pos, 1u);
    fir.reset();
    EXPECT_EQ(fir.pos, 0u);
    EXPECT_EQ(fir.push(5), 5);
}

TEST(Chain, LimiterMatchesPlainConvolutions) {
    // Mono, neutral settings: the equaliser sections are exactly transparent, so the
    // output is the limiter alone. Levels up to 1.3 drive the curve well into its knee.
    Chain chain;
    chain.prepare(kRate, 1);
    PlainLimiter plain(chain);
    std::vector<float> pcm(3001);
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double noise = (seed >> 8) / 16777216.0 - 0.5;
        pcm[i] = static_cast<float>(1.1 * std::sin(i * 0.07) + 0.4 * noise);
    }
    const std::vector<float> input = pcm;
    processInBlocks(chain, pcm, 1, 97);  // odd block sizes cross the 32-frame sub-blocks
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        const double want = plain.limit(input[i]);
        ASSERT_NEAR(pcm[i], want, 1e-6) << i;
    }
}

TEST(Chain, LatencyIs18FramesAndQuietSineKeepsItsLevel) {
    Chain chain;
    chain.prepare(kRate, 2);
    EXPECT_EQ(chain.latency, 18u);
    const std::vector<float> input = sine(1000, 0.25, 4800, 2);
    std::vector<float> pcm = input;
    processInBlocks(chain, pcm, 2);
    EXPECT_NEAR(amplitudeAt(pcm, 2, 0, 1000, 480, 4320), 0.25, 0.25 * 1e-3);
    EXPECT_NEAR(amplitudeAt(pcm, 2, 1, 1000, 480, 4320), 0.25, 0.25 * 1e-3);
    // The output best matches the input shifted by the measured latency.
    double bestError = 1e9;
    std::uint32_t bestLag = 0;
    for (std::uint32_t lag = 0; lag < 40; ++lag) {
        double error = 0;
        for (std::uint32_t i = 480; i < 4000; ++i) {
            error += std::pow(pcm[2 * (i + lag)] - input[2 * i], 2);
        }
        if (error < bestError) {
            bestError = error;
            bestLag = lag;
        }
    }
    EXPECT_EQ(bestLag, 18u);

    // Without oversampling the limiter is the curve alone: no delay, unity below the knee.
    Chain direct;
    direct.setLimiterOversamplingForTest(false);
    direct.prepare(kRate, 2);
    EXPECT_EQ(direct.latency, 0u);
    std::vector<float> same = input;
    processInBlocks(direct, same, 2);
    for (std::size_t i = 0; i < same.size(); ++i) ASSERT_NEAR(same[i], input[i], 1e-6) << i;
}

TEST(Chain, FullScaleSineIsHeldAtTheCeiling) {
    Chain chain;
    chain.prepare(kRate, 2);
    std::vector<float> pcm = sine(1000, 1.0, 9600, 2);
    processInBlocks(chain, pcm, 2);
    EXPECT_NEAR(chain.preMeters().peak, 1.0, 1e-3);
    EXPECT_NEAR(chain.postMeters().peak, kCeiling, 2e-3);
    float peak = 0;
    for (std::size_t i = 2 * 480; i < pcm.size(); ++i) peak = std::max(peak, std::fabs(pcm[i]));
    EXPECT_NEAR(peak, kCeiling, 2e-3);
    EXPECT_LE(peak, kCeiling + 1e-3);
    // A last 480-frame block: rms of a sine is peak / sqrt(2).
    EXPECT_NEAR(chain.preMeters().rms, 1.0 / std::sqrt(2.0), 1e-3);
    EXPECT_LT(chain.postMeters().rms, chain.preMeters().rms);
}

TEST(Chain, ContextAttenuatesAfterGlideAndUnknownNamesRestore) {
    Chain chain;
    chain.prepare(kRate, 2);
    chain.setContext("wellness");
    std::vector<float> pcm = sine(1000, 0.25, 24000, 2);
    processInBlocks(chain, pcm, 2);
    // 15 ms time constant: after 20 ms the glide is three quarters done, after 0.5 s over.
    const double early = amplitudeAt(pcm, 2, 0, 1000, 960, 48);
    EXPECT_GT(early, 0.25 * dsp::dbToGain(-5) * 1.05);
    EXPECT_NEAR(amplitudeAt(pcm, 2, 0, 1000, 14400, 9600), 0.25 * dsp::dbToGain(-5), 1e-4);
    EXPECT_EQ(chain.contextGain.current, dsp::dbToGain(-5));

    chain.setContext("nightclub");
    pcm = sine(1000, 0.25, 24000, 2);
    processInBlocks(chain, pcm, 2);
    EXPECT_NEAR(amplitudeAt(pcm, 2, 1, 1000, 14400, 9600), 0.25, 1e-4);
}

TEST(Chain, BalanceFoldsOneSideIntoTheOther) {
    // L and R differ so that a swapped or dropped side shows.
    const std::vector<float> input = [] {
        std::vector<float> pcm = sine(1000, 0.2, 24000, 2, {1.0, 0.0});
        const std::vector<float> right = sine(300, 0.15, 24000, 2);
        for (std::size_t i = 1; i < pcm.size(); i += 2) pcm[i] = right[i];
        return pcm;
    }();
    Chain centred;
    centred.prepare(kRate, 2);
    std::vector<float> reference = input;
    processInBlocks(centred, reference, 2);

    struct Case { double position; double leftOfL, leftOfR, rightOfL, rightOfR; };
    const Case cases[] = {
        {0.0, 1, 1, 0, 0},    // full left: left = L + R, right silent
        {1.0, 0, 0, 1, 1},    // full right: left ~6e-17 L, right = L + R
        {kNaN, 1, 0, 0, 1},   // centred
        {0.5, 1, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        Chain chain;
        chain.prepare(kRate, 2);
        chain.setPanNorm(c.position);
        std::vector<float> pcm = input;
        processInBlocks(chain, pcm, 2);
        for (std::size_t i = 2 * 14400; i < pcm.size(); i += 2) {
            const double l = reference[i], r = reference[i + 1];
            ASSERT_NEAR(pcm[i], c.leftOfL * l + c.leftOfR * r, 1e-6) << i;
            ASSERT_NEAR(pcm[i + 1], c.rightOfL * l + c.rightOfR * r, 1e-6) << i;
        }
    }
    // Loud equal channels: the fold doubles them, and the limiter, after the fold, holds
    // the sum at its ceiling; the meters show the doubled level going in.
    for (const double position : {0.0, 1.0}) {
        SCOPED_TRACE(position);
        Chain chain;
        chain.prepare(kRate, 2);
        chain.setPanNorm(position);
        std::vector<float> pcm = sine(1000, 1.0, 24000, 2);
        processInBlocks(chain, pcm, 2);
        float peak = 0;
        for (std::size_t i = 2 * 14400; i < pcm.size(); ++i) peak = std::max(peak, std::fabs(pcm[i]));
        // Driven to twice full scale the 4x signal is held flat at the ceiling, and its
        // edges overshoot it a little after the decimating filters, as for any input this
        // loud; what leaves the chain stays below full scale.
        EXPECT_NEAR(peak, kCeiling, 0.01);
        EXPECT_LT(peak, 0.96f);
        EXPECT_NEAR(chain.preMeters().peak, 2.0, 2e-3);
        EXPECT_NEAR(chain.postMeters().peak, peak, 1e-6);
    }

    Chain clamped;
    clamped.setPanNorm(-3);
    EXPECT_EQ(clamped.panNorm.load(), 0.0);
    clamped.setPanNorm(kNaN);
    EXPECT_EQ(clamped.panNorm.load(), 0.5);
}

TEST(Chain, EqualiserMagnitudeMatchesDesignsAtBandCentres) {
    // Limiter without oversampling and levels below the knee, so the output is exactly the
    // equaliser and preamp; compare with the product of the sections' designed responses.
    Chain chain;
    chain.setLimiterOversamplingForTest(false);
    chain.prepare(kRate, 2);
    chain.setRoomEq(1, 0.5, 0);  // +12 dB low shelf, flat mid, -12 dB high shelf
    dsp::UserEq eq = dsp::flatUserEq();
    const double bands[12] = {6, -6, 3, -3, 9, -9, 2, -2, 12, -12, 5, -5};
    eq.bands.assign(bands, bands + 12);
    eq.preamp = -4;
    chain.setUserEq(eq);
    // 10 ms in, the shelf is still on its way from flat (0 dB) to +12 dB.
    std::vector<float> settle(2 * 24000, 0.0f);
    chain.process(settle.data(), 480, 2);
    const double lowDb = chain.roomLow.current;
    EXPECT_GT(lowDb, 3.0);
    EXPECT_LT(lowDb, 9.0);
    // Mid-glide, every section is exactly the plain design at its smoother's value, and
    // the smoothers stand where fifteen plain 32-frame steps put them.
    dsp::SmoothedParam plain;
    plain.prepare(kRate, 0.015);
    plain.snap(0);
    plain.setTarget(12);
    for (int i = 0; i < 15; ++i) plain.advance(32);
    EXPECT_EQ(lowDb, plain.current);
    for (std::size_t sec = 0; sec < Chain::kSections; ++sec) {
        SCOPED_TRACE(sec);
        const double dB = sec == 0   ? chain.roomLow.current
                          : sec == 1 ? chain.roomMid.current
                          : sec == 2 ? chain.roomHigh.current
                                     : chain.userBand[sec - 3].current;
        const dsp::BiquadCoeffs want =
            sec == 0   ? dsp::lowShelf(120, 0.707, dB, kRate)
            : sec == 1 ? dsp::peakingEq(1000, 0.9, dB, kRate)
            : sec == 2 ? dsp::highShelf(6000, 0.707, dB, kRate)
                       : dsp::peakingEq(dsp::kUserEqBands[sec - 3].hz, 1.4, dB, kRate);
        for (const Chain::Section& got : {chain.sections[0][sec], chain.sections[1][sec]}) {
            EXPECT_EQ(got.b0, want.b0);
            EXPECT_EQ(got.b1, want.b1);
            EXPECT_EQ(got.b2, want.b2);
            EXPECT_EQ(got.a1, want.a1);
            EXPECT_EQ(got.a2, want.a2);
        }
    }
    processInBlocks(chain, settle, 2);
    EXPECT_EQ(chain.sections[1][0].b0, dsp::lowShelf(120, 0.707, 12, kRate).b0);
    EXPECT_EQ(chain.sections[0][2].a1, dsp::highShelf(6000, 0.707, -12, kRate).a1);

    std::vector<double> probes = {120, 1000, 6000};
    for (const dsp::UserEqBand& band : dsp::kUserEqBands) probes.push_back(band.hz);
    for (double hz : probes) {
        SCOPED_TRACE(hz);
        double want = dsp::dbToGain(-4);
        want *= dsp::biquadMagnitude(dsp::lowShelf(120, 0.707, 12, kRate), hz, kRate);
        want *= dsp::biquadMagnitude(dsp::peakingEq(1000, 0.9, 0, kRate), hz, kRate);
        want *= dsp::biquadMagnitude(dsp::highShelf(6000, 0.707, -12, kRate), hz, kRate);
        for (std::size_t i = 0; i < 12; ++i) {
            want *= dsp::biquadMagnitude(
                dsp::peakingEq(dsp::kUserEqBands[i].hz, 1.4, bands[i], kRate), hz, kRate);
        }
        const double amplitude = 0.02;
        std::vector<float> pcm = sine(hz, amplitude, 72000, 2);
        processInBlocks(chain, pcm, 2);
        // Whole cycles: one second holds an integer number of them for integer hz.
        EXPECT_NEAR(amplitudeAt(pcm, 2, 0, hz, 24000, 48000) / amplitude, want, want * 1e-4);
        EXPECT_NEAR(amplitudeAt(pcm, 2, 1, hz, 24000, 48000) / amplitude, want, want * 1e-4);
    }
}

TEST(Chain, SettingsAreStoredClampedOrIgnored) {
    Chain chain;
    chain.setPreampDb(20);
    EXPECT_EQ(chain.preampDb.load(), 12);
    chain.setPreampDb(kNaN);
    EXPECT_EQ(chain.preampDb.load(), 12);
    chain.setPreampDb(-3.5);
    EXPECT_EQ(chain.preampDb.load(), -3.5);
    chain.setRoomEq(1, 0.25, kNaN);
    EXPECT_EQ(chain.roomLowDb.load(), 12);
    EXPECT_EQ(chain.roomMidDb.load(), -6);
    EXPECT_EQ(chain.roomHighDb.load(), 0);
    const dsp::UserEq wild{{30, kNaN, -1}, 99};
    chain.setUserEq(wild);
    EXPECT_EQ(chain.userDb[0].load(), 12);
    EXPECT_EQ(chain.userDb[1].load(), 0);
    EXPECT_EQ(chain.userDb[2].load(), -1);
    EXPECT_EQ(chain.userDb[11].load(), 0);
    EXPECT_EQ(chain.preampDb.load(), 12);
    chain.setContext(" Restaurant\t");
    EXPECT_EQ(chain.contextDb.load(), -3);
}

TEST(Chain, ChannelCountsAndEmptyCalls) {
    Chain chain;
    chain.prepare(kRate, 2);
    // Six channels: only the first two of each frame change.
    std::vector<float> six(6 * 200);
    for (std::size_t i = 0; i < six.size(); ++i) six[i] = 0.5f + static_cast<float>(i % 6) * 0.01f;
    const std::vector<float> before = six;
    chain.setPanNorm(0.2);
    chain.process(six.data(), 200, 6);
    for (std::size_t i = 0; i < six.size(); ++i) {
        if (i % 6 >= 2) {
            ASSERT_EQ(six[i], before[i]) << i;
        }
    }
    EXPECT_NE(six[6 * 199], before[6 * 199]);
    const Meters post = chain.postMeters();
    EXPECT_GT(post.peak, 0.0f);

    // Frames 0, a null pointer or channels 0 change nothing, meters included.
    chain.process(six.data(), 0, 6);
    chain.process(nullptr, 10, 2);
    chain.process(six.data(), 10, 0);
    EXPECT_EQ(chain.postMeters().peak, post.peak);
    EXPECT_EQ(chain.postMeters().rms, post.rms);

    // Mono: no balance (a pan setting changes nothing), meters over the one channel.
    Chain mono, panned;
    mono.prepare(kRate, 1);
    panned.prepare(kRate, 1);
    panned.setPanNorm(0);
    std::vector<float> a = sine(500, 0.3, 4800, 1), b = a;
    processInBlocks(mono, a, 1);
    processInBlocks(panned, b, 1);
    EXPECT_EQ(a, b);
    EXPECT_NEAR(mono.preMeters().rms, 0.3 / std::sqrt(2.0), 1e-3);
    EXPECT_NEAR(mono.preMeters().peak, 0.3, 1e-3);
}

TEST(Chain, SubBlocksRestartAtEveryCall) {
    // 100 frames in one call run as 32, 32, 32 and 4; so do four calls of those sizes. The
    // gains are stepped per sub-block, so a 50 + 50 split comes out differently.
    auto run = [](std::initializer_list<std::uint32_t> sizes) {
        Chain chain;
        chain.prepare(kRate, 2);
        chain.setPreampDb(-12);
        chain.setRoomEq(0.9, 0.5, 0.5);
        std::vector<float> pcm = sine(440, 0.5, 100, 2);
        std::uint32_t done = 0;
        for (std::uint32_t n : sizes) {
            chain.process(pcm.data() + 2 * done, n, 2);
            done += n;
        }
        return pcm;
    };
    const std::vector<float> whole = run({100});
    EXPECT_EQ(run({32, 32, 32, 4}), whole);
    EXPECT_NE(run({50, 50}), whole);
}

// Independent reference for the stereo path: each channel through a mono chain of its own
// (the scalar code), with different signals left and right so that a swapped or shared
// lane shows. Centred balance leaves the channels as they are.
TEST(Chain, StereoMatchesTwoMonoChainsWithDifferentSignals) {
    constexpr std::uint32_t kFrames = 9600;
    const std::vector<float> left = sine(1000, 1.1, kFrames, 1);   // into the limiter's knee
    const std::vector<float> right = sine(220, 0.3, kFrames, 1);
    auto setUp = [](Chain& chain, std::uint32_t channels) {
        chain.prepare(kRate, channels);
        chain.setRoomEq(0.8, 0.4, 0.3);
        dsp::UserEq eq = dsp::flatUserEq();
        eq.bands[2] = 6;
        eq.bands[7] = -4;
        eq.preamp = 3;
        chain.setUserEq(eq);
        chain.setContext("cafe");
    };
    Chain stereo, monoL, monoR;
    setUp(stereo, 2);
    setUp(monoL, 1);
    setUp(monoR, 1);
    std::vector<float> pcm(2 * kFrames);
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        pcm[2 * i] = left[i];
        pcm[2 * i + 1] = right[i];
    }
    std::vector<float> l = left, r = right;
    processInBlocks(stereo, pcm, 2, 100);
    processInBlocks(monoL, l, 1, 100);
    processInBlocks(monoR, r, 1, 100);
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        ASSERT_EQ(pcm[2 * i], l[i]) << "left, frame " << i;
        ASSERT_EQ(pcm[2 * i + 1], r[i]) << "right, frame " << i;
    }
    EXPECT_GT(stereo.preMeters().peak, 1.0f);  // the left side was limited
}

// Above the knee the context attenuates what the limiter let through: the output is the
// neutral chain's output scaled by the context gain, sample for sample (applied before the
// limiter, the sine would stay under the knee and come out louder).
TEST(Chain, ContextAttenuatesTheLimitedSignal) {
    Chain neutral, wellness;
    neutral.prepare(kRate, 2);
    wellness.prepare(kRate, 2);
    wellness.setContext("wellness");
    std::vector<float> a = sine(1000, 1.0, 24000, 2), b = a;
    processInBlocks(neutral, a, 2);
    processInBlocks(wellness, b, 2);
    const double h = dsp::dbToGain(-5);
    for (std::size_t i = 2 * 14400; i < a.size(); ++i) ASSERT_NEAR(b[i], a[i] * h, 1e-6) << i;  // glide over
    EXPECT_NEAR(wellness.postMeters().peak, kCeiling * h, 2e-3);
    EXPECT_NEAR(wellness.preMeters().peak, 1.0, 1e-3);
}

TEST(Chain, PreMetersIncludeThePreamp) {
    Chain chain;
    chain.prepare(kRate, 2);
    chain.setPreampDb(6);
    std::vector<float> pcm = sine(1000, 0.25, 24000, 2);
    processInBlocks(chain, pcm, 2);  // the last block is long after the glide
    const double g = dsp::dbToGain(6);
    EXPECT_NEAR(chain.preMeters().peak, 0.25 * g, 1e-3);
    EXPECT_NEAR(chain.preMeters().rms, 0.25 * g / std::sqrt(2.0), 1e-3);
    EXPECT_NEAR(chain.postMeters().peak, 0.25 * g, 2e-3);  // under the knee
}

// A setting stored between two calls is a target from the first sub-block of the next one.
TEST(Chain, SettingChangedBetweenCallsActsInTheFirstSubBlockOfTheNext) {
    Chain changed, reference;
    changed.prepare(kRate, 2);
    reference.prepare(kRate, 2);
    std::vector<float> a = sine(440, 0.5, 128, 2), b = a;
    changed.process(a.data(), 64, 2);
    reference.process(b.data(), 64, 2);
    changed.setContext("wellness");
    changed.process(a.data() + 128, 64, 2);
    reference.process(b.data() + 128, 64, 2);
    dsp::SmoothedParam h;
    h.prepare(kRate, 0.015);
    h.snap(1.0);
    h.setTarget(dsp::dbToGain(-5));
    for (std::uint32_t sub = 0; sub < 2; ++sub) {
        const double g = h.advance(32);
        for (std::uint32_t i = 2 * (64 + 32 * sub); i < 2 * (96 + 32 * sub); ++i)
            ASSERT_NEAR(a[i], b[i] * g, 1e-7) << "sub-block " << sub << ", sample " << i;
    }
    EXPECT_EQ(std::vector<float>(a.begin(), a.begin() + 128), std::vector<float>(b.begin(), b.begin() + 128));
}

// A sample that is not a number (or infinite) counts as silence where it enters, so it
// cannot poison the equaliser's state for the rest of the chain's life.
TEST(Chain, NonFiniteInputCountsAsSilence) {
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    for (std::uint32_t channels : {2u, 1u}) {
        for (float x : bad) {
            SCOPED_TRACE(testing::Message() << channels << " channels, " << x);
            Chain chain, reference;
            chain.prepare(kRate, channels);
            reference.prepare(kRate, channels);
            chain.setRoomEq(0.7, 0.5, 0.5);
            reference.setRoomEq(0.7, 0.5, 0.5);
            std::vector<float> pcm = sine(300, 0.5, 4800, channels), want = pcm;
            pcm[static_cast<std::size_t>(100) * channels] = x;
            want[static_cast<std::size_t>(100) * channels] = 0.0f;
            processInBlocks(chain, pcm, channels);
            processInBlocks(reference, want, channels);
            ASSERT_EQ(pcm, want);
            EXPECT_TRUE(std::isfinite(chain.preMeters().rms));
            EXPECT_TRUE(std::isfinite(chain.postMeters().peak));
        }
    }
}

TEST(Chain, ProcessDoesNotAllocate) {
    Chain chain;
    chain.prepare(kRate, 2);
    std::vector<float> pcm = sine(1000, 0.9, 4800, 2);
    test::NoAllocGuard guard;
    for (int round = 0; round < 4; ++round) {
        // Gliding settings redesign the sections every sub-block.
        chain.setRoomEq(round * 0.3, 0.2, 1 - round * 0.3);
        chain.setPreampDb(round * 2.0);
        chain.setPanNorm(round * 0.3);
        processInBlocks(chain, pcm, 2, 100);
    }
    (void)chain.preMeters();
    EXPECT_EQ(guard.count(), 0u);
}

}  // namespace
}  // namespace zarn::engine
