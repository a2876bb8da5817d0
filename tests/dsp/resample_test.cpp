/*
 * Checks the resampler for interleaved 16-bit PCM: output sizes, the windowed-sinc tables and
 * their per-rate-pair cache, which input frames each output frame reads, gain and clipping, and
 * bit-exact agreement between converting a range and converting the whole song.
 * resampledFrameCount sizes every output. conversionTable hands out shared tables.
 * resampleInputSpan names the input frames a run of output frames needs, and resampleRange
 * converts that run from a window of the source that covers the span clamped to the source's ends.
 */
#include "dsp/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "support/dsp_signals.h"

namespace zarn::dsp {
namespace {

using test::noiseSong;

TEST(Resampler, FrameCounts) {
    // The output length scales by to/from: 441 × 48000 / 44100 = 480, and one frame still gives
    // one (1.088 rounds down to 1).
    EXPECT_EQ(resampledFrameCount(441, 44100, 48000), 480u);
    EXPECT_EQ(resampledFrameCount(1, 44100, 48000), 1u);
    EXPECT_EQ(resampledFrameCount(480, 48000, 44100), 441u);
    EXPECT_EQ(resampledFrameCount(12345, 48000, 48000), 12345u);
    // A zero rate on either side gives no frames rather than a division by zero.
    EXPECT_EQ(resampledFrameCount(100, 0, 48000), 0u);
    EXPECT_EQ(resampledFrameCount(100, 44100, 0), 0u);
    // UINT64_MAX / 2 times 12 does not fit in 64 bits, so the count saturates at UINT64_MAX
    // instead of wrapping.
    EXPECT_EQ(resampledFrameCount(UINT64_MAX / 2, 8000, 96000), UINT64_MAX);

    const std::vector<std::int16_t> mono(441, 1000);
    EXPECT_EQ(resampleInterleaved(mono, 1, 44100, 48000).size(), 480u);
    const std::vector<std::int16_t> one{1234};
    // A single frame has nothing to interpolate between and comes back unchanged.
    EXPECT_EQ(resampleInterleaved(one, 1, 44100, 48000), one);
}

TEST(Resampler, TablesAreSanitisedAndHaveUnitGain) {
    // Out-of-range settings are replaced: a cutoff of 0 becomes 0.94 and 3 taps become 32.
    const SincTable odd(0, 3);
    EXPECT_EQ(odd.cutoff, 0.94);
    EXPECT_EQ(odd.taps, 32);
    const SincTable raised(0.5, 33);
    // An odd tap count is raised to the next even one, 33 to 34.
    EXPECT_EQ(raised.taps, 34);
    EXPECT_EQ(raised.cutoff, 0.5);
    // NaN and cutoffs above 1 fall back to 0.94, while exactly 1.0 is accepted.
    EXPECT_EQ(SincTable(NAN, 8).cutoff, 0.94);
    EXPECT_EQ(SincTable(1.5, 8).cutoff, 0.94);
    EXPECT_EQ(SincTable(1.0, 8).cutoff, 1.0);

    const std::shared_ptr<const SincTable> upTable = conversionTable(44100, 48000);
    const std::shared_ptr<const SincTable> downTable = conversionTable(48000, 44100);
    const SincTable& up = *upTable;
    const SincTable& down = *downTable;
    EXPECT_EQ(up.cutoff, 0.94);
    // Downsampling scales the cutoff by to/from to stay below the new Nyquist: 0.94 × 44100 /
    // 48000 = 0.863625.
    EXPECT_DOUBLE_EQ(down.cutoff, 0.863625);
    EXPECT_EQ(up.taps, 192);
    // A second request for the same pair returns the cached table, not a new build.
    EXPECT_EQ(conversionTable(44100, 48000).get(), &up);

    for (const SincTable* t : {&odd, &raised, &up, &down}) {
        // Coefficients are stored as 1024 phases of `taps` values each, one phase after another.
        ASSERT_EQ(t->coeffs.size(), static_cast<std::size_t>(1024 * t->taps));
        for (int p = 0; p < 1024; ++p) {
            double sum = 0;
            for (int j = 0; j < t->taps; ++j) sum += t->phase(p)[j];
            // Each phase sums to 1, so a constant input comes out at the same level whatever the
            // fractional position.
            ASSERT_NEAR(sum, 1.0, 2e-6) << "taps " << t->taps << " phase " << p;
        }
    }
    // Phase 0 sits on an input frame: the centre tap (offset 0) carries nearly everything.
    EXPECT_GT(up.phase(0)[95], 0.9f);
}

// Ever new rate pairs keep the cache within its bound, dropping the pair used least recently;
// a table dropped while held stays intact and converts as before.
TEST(Resampler, TableCacheKeepsRecentPairsWithinItsBound) {
    // Holding this pointer keeps the table alive after the cache drops it.
    const std::shared_ptr<const SincTable> held = conversionTable(44100, 48000);
    const std::vector<std::int16_t> song = test::noiseSong(3000, 1, 4);
    const std::vector<std::int16_t> before = resampleInterleaved(song, 1, 44100, 48000);
    const std::shared_ptr<const SincTable> recent = conversionTable(48000, 44100);
    // Each iteration adds one new pair and touches 48000 -> 44100 again, so 44100 -> 48000 becomes
    // the least recently used entry and is evicted.
    for (std::uint32_t from = 9000; from < 9000 + kMaxCachedTables; ++from) {
        (void)conversionTable(from, 48000);
        (void)conversionTable(48000, 44100);  // kept in use, so never the one dropped
        ASSERT_LE(cachedConversionTables(), kMaxCachedTables);
    }
    EXPECT_EQ(cachedConversionTables(), kMaxCachedTables);
    EXPECT_EQ(conversionTable(48000, 44100).get(), recent.get());
    const std::shared_ptr<const SincTable> rebuilt = conversionTable(44100, 48000);
    // The evicted pair is built again as a new object at a different address.
    EXPECT_NE(rebuilt.get(), held.get());
    // Building is deterministic: the rebuilt coefficients equal those of the old table, which is
    // still readable through `held`.
    EXPECT_EQ(rebuilt->coeffs, held->coeffs);
    EXPECT_EQ(resampleInterleaved(song, 1, 44100, 48000), before);
}

TEST(Resampler, PositionAndPhaseOfAnOutputFrame) {
    // Output frame 1 of 44.1 -> 48 kHz sits at input position 0.91875: integer part 0,
    // phase 940, so tap 100 reads input frame 0 + 100 + 1 - 96 = 5.
    std::vector<std::int16_t> in(50, 0);
    in[5] = 10000;
    const std::vector<std::int16_t> out = resampleInterleaved(in, 1, 44100, 48000);
    ASSERT_GE(out.size(), 2u);
    const std::shared_ptr<const SincTable> table = conversionTable(44100, 48000);
    const SincTable& t = *table;
    // The phase index is truncated, not rounded: 0.91875 × 1024 = 940.8 selects phase 940, and its
    // neighbours 939 and 941 give different values.
    EXPECT_EQ(out[1], static_cast<std::int16_t>(std::lround(10000.0 * t.phase(940)[100])));
    EXPECT_NE(out[1], static_cast<std::int16_t>(std::lround(10000.0 * t.phase(939)[100])));
    EXPECT_NE(out[1], static_cast<std::int16_t>(std::lround(10000.0 * t.phase(941)[100])));
}

TEST(Resampler, UnitGainAtDcAndClampedOvershoot) {
    for (const auto& [from, to] : {std::pair{44100u, 48000u}, std::pair{48000u, 44100u}}) {
        SCOPED_TRACE(testing::Message() << from << " -> " << to);
        const std::vector<std::int16_t> dc(20000, -12345);
        // DC passes within one step of its level in both directions, which confirms the unit-sum
        // tables.
        for (std::int16_t s : resampleInterleaved(dc, 1, from, to)) ASSERT_NEAR(s, -12345, 1);

        std::vector<std::int16_t> square(20000);
        // A full-scale square wave with a 100-frame period makes the sinc filter ring past the
        // int16 limits.
        for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 50) % 2 ? -32768 : 32767;
        const std::vector<std::int16_t> out = resampleInterleaved(square, 1, from, to);
        EXPECT_EQ(*std::max_element(out.begin(), out.end()), 32767);
        EXPECT_EQ(*std::min_element(out.begin(), out.end()), -32768);
        // Overshoot is clamped, never wrapped: away from the edges every sample keeps the
        // sign of its half period.
        for (std::size_t i = 0; i < out.size(); ++i) {
            // x is the input position of output frame i.
            const double x = static_cast<double>(i) * from / to;
            const double inHalf = std::fmod(x, 50.0);
            // Frames within 10 of a transition, where ringing can cross zero, are skipped, as is
            // the tail past frame 19900, where the filter reads past the source's end.
            if (inHalf < 10 || inHalf > 40 || x > 19900) continue;
            // Even half periods hold 32767 and odd ones hold -32768.
            const bool positive = static_cast<long>(x / 50) % 2 == 0;
            ASSERT_EQ(out[i] > 0, positive) << i;
        }
    }
}

TEST(Resampler, EqualRatesCopyAndBadArgumentsGiveNothing) {
    const std::vector<std::int16_t> in{1, 2, 3, 4, 5};  // two stereo frames and a partial one
    // At equal rates the input is returned as is, with the trailing partial frame kept.
    EXPECT_EQ(resampleInterleaved(in, 2, 44100, 44100), in);
    EXPECT_TRUE(resampleInterleaved({}, 2, 44100, 48000).empty());
    EXPECT_TRUE(resampleInterleaved(in, 0, 44100, 48000).empty());
    EXPECT_TRUE(resampleInterleaved(in, 2, 0, 48000).empty());
    EXPECT_TRUE(resampleInterleaved(in, 2, 44100, 0).empty());
    EXPECT_TRUE(resampleInterleaved(in, 6, 44100, 48000).empty());  // no whole frame
    // A trailing partial frame is ignored when converting.
    EXPECT_EQ(resampleInterleaved(in, 2, 44100, 48000).size(), 2u * 2u);
}

TEST(Resampler, InputSpan) {
    // With 192 taps, output frame 0 sits on input frame 0, and its taps read from 0 + 0 + 1 - 96 =
    // -95 to 0 + 191 + 1 - 96 = 96.
    EXPECT_EQ(resampleInputSpan(0, 1, 44100, 48000), (std::pair<std::int64_t, std::int64_t>{-95, 96}));
    // At equal rates the span is exactly the requested frames, 10 to 14.
    EXPECT_EQ(resampleInputSpan(10, 5, 48000, 48000), (std::pair<std::int64_t, std::int64_t>{10, 14}));
    // An empty span is reported as {0, -1}, so hi - lo + 1 is 0.
    EXPECT_EQ(resampleInputSpan(10, 0, 44100, 48000), (std::pair<std::int64_t, std::int64_t>{0, -1}));
    EXPECT_EQ(resampleInputSpan(10, 5, 0, 48000), (std::pair<std::int64_t, std::int64_t>{0, -1}));
    // Output frames 480..959 at 48 -> 44.1 kHz sit at input positions 522.4 .. 1043.8.
    EXPECT_EQ(resampleInputSpan(480, 480, 48000, 44100), (std::pair<std::int64_t, std::int64_t>{427, 1139}));

    // Output frame 0 of a 10-frame source needs only the source itself.
    const std::vector<std::int16_t> src{100, 200, 300, 400, 500, 600, 700, 800, 900, 1000};
    const std::vector<std::int16_t> whole = resampleInterleaved(src, 1, 44100, 48000);
    std::int16_t out = 0;
    // The window starts at frame 0 and holds all 10 source frames, so the span of -95 to 96 is
    // covered once clamped to the source.
    ASSERT_TRUE(resampleRange(src, 0, 10, 1, 44100, 48000, 0, 1, &out));
    EXPECT_EQ(out, whole[0]);
    const std::span<const std::int16_t> tail(src.data() + 1, 9);
    // A window starting at frame 1 lacks frame 0, which the clamped span needs, so the call
    // refuses.
    EXPECT_FALSE(resampleRange(tail, 1, 10, 1, 44100, 48000, 0, 1, &out));
}

// Any range converted alone through a window that just covers it equals the same frames
// of the whole conversion, bit for bit; a window one frame short on either side is refused.
TEST(Resampler, RangesMatchTheWholeConversion) {
    const std::uint32_t channels = 2;
    const std::uint64_t frames = 50000;
    const std::vector<std::int16_t> song = noiseSong(frames, channels, 11);
    std::mt19937 gen(5);
    for (const auto& [from, to] : {std::pair{44100u, 48000u}, std::pair{48000u, 44100u},
                                  std::pair{22050u, 48000u}, std::pair{96000u, 48000u}}) {
        SCOPED_TRACE(testing::Message() << from << " -> " << to);
        const std::vector<std::int16_t> whole = resampleInterleaved(song, channels, from, to);
        const std::uint64_t outFrames = resampledFrameCount(frames, from, to);
        ASSERT_EQ(whole.size(), outFrames * channels);
        std::uniform_int_distribution<std::uint64_t> firstOf(0, outFrames - 1);
        std::uniform_int_distribution<std::uint64_t> countOf(1, 20000);  // crosses chunk edges
        for (int trial = 0; trial < 30; ++trial) {
            std::uint64_t first = firstOf(gen);
            std::uint64_t count = std::min(countOf(gen), outFrames - first);
            // The first three trials pin the edge cases: the whole output, the last frame alone
            // and the first frame alone.
            if (trial == 0) { first = 0; count = outFrames; }
            if (trial == 1) { first = outFrames - 1; count = 1; }
            if (trial == 2) { first = 0; count = 1; }
            const auto [lo, hi] = resampleInputSpan(first, count, from, to);
            const auto last = static_cast<std::int64_t>(frames - 1);
            // The span may reach past either end of the source. The window only has to cover the
            // clamped span, because resampleRange handles the edges itself.
            const std::int64_t wLo = std::clamp<std::int64_t>(lo, 0, last);
            const std::int64_t wHi = std::clamp<std::int64_t>(hi, 0, last);
            const std::span<const std::int16_t> window(song.data() + wLo * channels,
                                                       static_cast<std::size_t>(wHi - wLo + 1) * channels);
            // The 7s would show through where resampleRange failed to write.
            std::vector<std::int16_t> out(count * channels, 7);
            ASSERT_TRUE(resampleRange(window, static_cast<std::uint64_t>(wLo), frames, channels, from,
                                      to, first, count, out.data()));
            ASSERT_TRUE(std::equal(out.begin(), out.end(), whole.begin() + static_cast<std::ptrdiff_t>(first * channels)))
                << "first " << first << " count " << count;

            if (wLo > 0) {
                // Dropping the window's first frame leaves it one frame short at the start.
                EXPECT_FALSE(resampleRange(window.subspan(channels), static_cast<std::uint64_t>(wLo + 1),
                                           frames, channels, from, to, first, count, out.data()));
            }
            if (wHi < last) {
                // Dropping its last frame leaves it one frame short at the end.
                EXPECT_FALSE(resampleRange(window.first(window.size() - channels), static_cast<std::uint64_t>(wLo),
                                           frames, channels, from, to, first, count, out.data()));
            }
        }
    }
}

// The converted samples of a fixed signal, pinned: a faster kernel or a different split of
// the work must not change a single output sample. The signal is built from integers only
// (a loud clipped sweep of steps plus pseudo-random noise), so it does not depend on libm.
std::uint64_t fnv1a(const std::vector<std::int16_t>& v) {
    std::uint64_t h = 1469598103934665603ull;
    for (const std::int16_t s : v) {
        // Samples are hashed by their 16-bit pattern, low byte then high byte, so the digest does
        // not depend on the host's byte order.
        const auto u = static_cast<std::uint16_t>(s);
        h = (h ^ (u & 0xffu)) * 1099511628211ull;
        h = (h ^ (u >> 8)) * 1099511628211ull;
    }
    return h;
}

TEST(Resampler, OutputOfAFixedSignalIsPinned) {
    const std::uint32_t channels = 3;
    const std::size_t frames = 40000;  // more than two chunks of output
    std::vector<std::int16_t> song(frames * channels);
    std::uint32_t lcg = 12345;
    for (std::size_t i = 0; i < song.size(); ++i) {
        // The 32-bit multiply and add wrap modulo 2^32, which is defined for unsigned types, so
        // the noise is identical on every platform.
        lcg = lcg * 1664525u + 1013904223u;
        // The top 15 bits minus 16384 give noise in [-16384, 16383].
        const auto noise = static_cast<std::int32_t>(lcg >> 17) - 16384;
        // Channel c (i % channels) flips between +30000 and -30000 every 37 + c frames, so the
        // channels differ.
        const auto step = ((i / channels / (37 + i % channels)) % 2 == 0) ? 30000 : -30000;
        // Step plus noise can exceed int16, so the sum is clamped and the input holds clipped
        // runs.
        song[i] = static_cast<std::int16_t>(std::clamp(step + noise, -32768, 32767));
    }
    struct Case {
        std::uint32_t from, to;
        std::uint64_t hash;
    };
    for (const Case& c : {Case{44100, 48000, 6843829502673258732ull}, Case{48000, 44100, 907209253646914175ull},
                          Case{22050, 48000, 8648089775083565403ull},
                          Case{96000, 48000, 10057568888442728421ull}}) {
        const std::vector<std::int16_t> out = resampleInterleaved(song, channels, c.from, c.to);
        ASSERT_EQ(out.size(), resampledFrameCount(frames, c.from, c.to) * channels);
        EXPECT_EQ(fnv1a(out), c.hash) << c.from << " -> " << c.to;
    }
}

TEST(Resampler, RangeRefusesBadArguments) {
    const std::vector<std::int16_t> src(200, 5);
    std::vector<std::int16_t> out(64, 0);
    // A source of zero total frames is refused, as are zero channels or rates and a null output.
    EXPECT_FALSE(resampleRange(src, 0, 0, 2, 44100, 48000, 0, 4, out.data()));
    EXPECT_FALSE(resampleRange(src, 0, 100, 0, 44100, 48000, 0, 4, out.data()));
    EXPECT_FALSE(resampleRange(src, 0, 100, 2, 0, 48000, 0, 4, out.data()));
    EXPECT_FALSE(resampleRange(src, 0, 100, 2, 44100, 0, 0, 4, out.data()));
    EXPECT_FALSE(resampleRange(src, 0, 100, 2, 44100, 48000, 0, 4, nullptr));
    // One sample is less than one frame of two channels.
    EXPECT_FALSE(resampleRange(std::span<const std::int16_t>(src.data(), 1), 0, 100, 2, 44100, 48000, 0,
                               4, out.data()));
    // A count of zero succeeds without touching the output.
    EXPECT_TRUE(resampleRange(src, 0, 100, 2, 44100, 48000, 0, 0, out.data()));
    EXPECT_EQ(out[0], 0);  // count 0 writes nothing
}

// Equal rates copy the window; frames past the source's end repeat its last frame rather
// than reading past the window.
TEST(Resampler, RangeAtEqualRates) {
    std::vector<std::int16_t> src(20);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::int16_t>(i);
    std::vector<std::int16_t> out(8, -1);
    // The window is samples 4..11, that is frames 2..5 starting at frame 2. Output frames 3 and 4
    // copy source frames 3 and 4, samples 6 to 9.
    ASSERT_TRUE(resampleRange(std::span<const std::int16_t>(src).subspan(4, 8), 2, 10, 2, 48000, 48000,
                              3, 2, out.data()));
    EXPECT_EQ(out[0], 6);
    EXPECT_EQ(out[3], 9);
    // The window holds frames 8 and 9 of a 10-frame source. Output frames 10 and 11 lie past its
    // end and repeat frame 9, giving 18, 19 twice.
    ASSERT_TRUE(resampleRange(std::span<const std::int16_t>(src).subspan(16, 4), 8, 10, 2, 48000,
                              48000, 8, 4, out.data()));
    const std::vector<std::int16_t> want{16, 17, 18, 19, 18, 19, 18, 19};
    EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace zarn::dsp
