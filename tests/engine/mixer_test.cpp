#include "engine/mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "dsp/gain.h"
#include "dsp/sinc_table.h"
#include "engine/chain.h"
#include "host/voice_stream.h"
#include "support/alloc_counter.h"
#include "support/synthetic_source.h"

namespace zarn::engine {
namespace {

using audio::VoiceFinish;
using test::syntheticPcm;
using test::syntheticSample;

constexpr float kScale = 3.0517578125e-05f;
constexpr std::uint32_t kBlock = 480;

float sampleValue(std::int16_t v) { return static_cast<float>(v) * kScale; }

class MixerTest : public ::testing::Test {
protected:
    MixerTest() { m.prepare(48000, 2); }

    // Claims a slot and sets a stereo PCM buffer and a schedule; not yet committed.
    int claimPcm(const std::vector<std::int16_t>& pcm, audio::Voice v, std::uint32_t ch = 2) {
        const int s = m.acquireSlot();
        EXPECT_GE(s, 0);
        m.setBuffer(s, TrackBuffer{pcm.data(), pcm.size() / ch, ch, nullptr});
        m.setSchedule(s, v);
        return s;
    }
    int startPcm(const std::vector<std::int16_t>& pcm, audio::Voice v, std::uint32_t ch = 2) {
        const int s = claimPcm(pcm, v, ch);
        EXPECT_TRUE(m.commit(s));
        return s;
    }
    const std::vector<float>& block(std::uint32_t frames = kBlock) {
        out.assign(static_cast<std::size_t>(frames) * 2, -7.0f);
        m.render(out.data(), frames, 2);
        return out;
    }
    void renderUntil(std::uint64_t frame) {
        while (m.framesRendered() < frame) block(static_cast<std::uint32_t>(std::min<std::uint64_t>(kBlock, frame - m.framesRendered())));
    }

    Mixer m;
    std::vector<float> out;
    // Every sample 0.5 (16384 x 2^-15), so the output is half the gain applied.
    const std::vector<std::int16_t> half = std::vector<std::int16_t>(2 * 200000, 16384);
};

float inGain(int i) { return static_cast<float>(dsp::crossfadeGains(i / 4096.0).second); }
float outGain(int i) { return static_cast<float>(dsp::crossfadeGains(i / 4096.0).first); }

TEST_F(MixerTest, ClaimsSlotsInOrderAndReusesADrainedOne) {
    const auto pcm = syntheticPcm(10, 2);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(claimPcm(pcm, {0, 0, 0, std::nullopt}), i);
    EXPECT_EQ(m.acquireSlot(), -1);
    EXPECT_EQ(m.state(2), SlotState::Claimed);
    ASSERT_TRUE(m.commit(2));
    block();  // the 10-frame voice ends in its first block
    EXPECT_EQ(m.state(2), SlotState::Finished);
    EXPECT_EQ(m.state(0), SlotState::Claimed);  // never committed: stays silent and claimed

    EXPECT_EQ(m.drainFinished(nullptr, nullptr, 0), 0);
    int slots[4] = {-1, -1, -1, -1};
    VoiceFinish reasons[4] = {};
    EXPECT_EQ(m.drainFinished(slots, reasons, 4), 1);
    EXPECT_EQ(slots[0], 2);
    EXPECT_EQ(reasons[0], VoiceFinish::SourceEnded);
    EXPECT_EQ(m.state(2), SlotState::Free);
    EXPECT_EQ(m.acquireSlot(), 2);

    EXPECT_EQ(m.state(4), SlotState::Free);
    EXPECT_EQ(m.state(-1), SlotState::Free);
    EXPECT_EQ(m.sourcePositionOf(7), 0.0);
    EXPECT_EQ(m.rateOf(-3), 1.0);
    EXPECT_FALSE(m.commit(4));
    EXPECT_FALSE(m.stopAt(-1, 0));
}

TEST_F(MixerTest, CommandRingHoldsSixtyFourEntries) {
    const int s = claimPcm(half, {0, 0, 0, std::nullopt});
    EXPECT_EQ(m.commandRoom(), 64u);
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(m.stopAt(s, 1000000)) << i;
    EXPECT_EQ(m.commandRoom(), 0u);
    EXPECT_FALSE(m.commit(s));
    EXPECT_FALSE(m.fadeOutAt(s, 0, 10));
    block();
    EXPECT_EQ(m.commandRoom(), 64u);
    EXPECT_TRUE(m.commit(s));
    EXPECT_EQ(m.commandRoom(), 63u);
}

// Master-gain changes take no ring entry: a full ring loses none, and a flood of them
// lands on the newest value.
TEST_F(MixerTest, MasterGainChangesAreCoalescedPastAFullRing) {
    const int s = startPcm(half, {0, 0, 0, std::nullopt});
    block();
    ASSERT_EQ(out[0], 0.5f);
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(m.stopAt(s, 1000000)) << i;
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(m.pushMasterGain(i % 2 == 0 ? 0.9 : 0.8)) << i;
    ASSERT_TRUE(m.pushMasterGain(0.25));
    EXPECT_EQ(m.commandRoom(), 0u);
    for (int b = 0; b < 50; ++b) block();  // 0.5 s: the glide is over
    EXPECT_NEAR(out[2 * 479], 0.5 * 0.25, 1e-6);
}

TEST_F(MixerTest, StaleStopIsDroppedForTheNextClaimOfTheSlot) {
    const auto pcm = syntheticPcm(10, 2);
    startPcm(half, {0, 0, 0, std::nullopt});
    const int s1 = startPcm(pcm, {0, 0, 0, std::nullopt});
    ASSERT_EQ(s1, 1);
    block();
    ASSERT_EQ(m.state(1), SlotState::Finished);
    ASSERT_TRUE(m.stopAt(1, 0));  // tagged with the old claim
    ASSERT_EQ(m.drainFinished(nullptr, nullptr, 4), 1);
    ASSERT_EQ(startPcm(half, {kBlock, 0, 0, std::nullopt}), 1);
    block();
    block();
    EXPECT_EQ(m.state(1), SlotState::Live);
    EXPECT_EQ(m.sourcePositionOf(1), 2.0 * kBlock);
}

TEST_F(MixerTest, VoiceStartsAtItsExactFrameInsideABlock) {
    const auto pcm = syntheticPcm(5000, 2);
    const int s = startPcm(pcm, {1000, 7, 0, std::nullopt});
    for (int b = 0; b < 3; ++b) {
        const auto& o = block();
        for (std::uint32_t j = 0; j < kBlock; ++j) {
            const std::uint64_t t = b * kBlock + j;
            for (std::uint32_t k = 0; k < 2; ++k) {
                const float want = t < 1000 ? 0.0f : sampleValue(syntheticSample(7 + (t - 1000), k));
                ASSERT_EQ(o[j * 2 + k], want) << "frame " << t << " channel " << k;
            }
        }
    }
    EXPECT_EQ(m.sourcePositionOf(s), 7.0 + 440);
}

TEST_F(MixerTest, PcmVoiceFinishesInTheBlockThatPlaysItsLastFrame) {
    const auto pcm = syntheticPcm(1000, 2);
    const int s = startPcm(pcm, {0, 0, 0, std::nullopt});
    block();
    block();
    EXPECT_EQ(m.state(s), SlotState::Live);
    const auto& o = block();
    EXPECT_EQ(m.state(s), SlotState::Finished);
    EXPECT_EQ(m.sourcePositionOf(s), 1000.0);
    for (std::uint32_t j = 0; j < kBlock; ++j)
        ASSERT_EQ(o[j * 2 + 1], j < 40 ? sampleValue(syntheticSample(960 + j, 1)) : 0.0f) << j;
    VoiceFinish why{};
    ASSERT_EQ(m.drainFinished(nullptr, &why, 1), 1);
    EXPECT_EQ(why, VoiceFinish::SourceEnded);
}

TEST_F(MixerTest, DoubleRateVoiceRunsOutAtOutputFrameTwentyOfTheSecondBlock) {
    const std::vector<std::int16_t> pcm(2 * 1000, 16384);
    const int s = claimPcm(pcm, {0, 0, 0, std::nullopt});
    m.setRate(s, 2.0);
    ASSERT_TRUE(m.commit(s));
    const auto& first = block();
    for (std::uint32_t j = 0; j < kBlock; ++j) ASSERT_NEAR(first[j * 2], 0.5f, 1e-5f) << j;
    EXPECT_EQ(m.state(s), SlotState::Live);
    const auto& second = block();
    for (std::uint32_t j = 0; j < kBlock; ++j) {
        if (j < 20) ASSERT_NEAR(second[j * 2 + 1], 0.5f, 1e-5f) << j;
        else ASSERT_EQ(second[j * 2 + 1], 0.0f) << j;
    }
    EXPECT_EQ(m.state(s), SlotState::Finished);
    EXPECT_EQ(m.sourcePositionOf(s), 1000.0);
    VoiceFinish why{};
    ASSERT_EQ(m.drainFinished(nullptr, &why, 1), 1);
    EXPECT_EQ(why, VoiceFinish::SourceEnded);
}

TEST_F(MixerTest, RateOneAfterAnotherRateStaysOnTheInterpolatingPath) {
    // A tone at the Nyquist frequency: the plain path passes it whole, the 32-tap
    // interpolator (cut-off 0.94) attenuates it even at rate 1.
    std::vector<std::int16_t> nyquist(2 * 4000);
    for (std::size_t i = 0; i < nyquist.size(); ++i) nyquist[i] = (i / 2) % 2 ? -16384 : 16384;
    const int plain = startPcm(nyquist, {0, 0, 0, std::nullopt});
    const int vari = claimPcm(nyquist, {0, 0, 0, std::nullopt});
    m.setRate(vari, 1.5);
    m.setRate(vari, 1.0);
    m.setRate(vari, 0.0);
    m.setRate(vari, std::numeric_limits<double>::quiet_NaN());
    m.setRate(vari, -2.0);
    EXPECT_EQ(m.rateOf(vari), 1.0);
    m.setGainDb(vari, -std::numeric_limits<double>::infinity());  // silence: hear plain only
    ASSERT_TRUE(m.commit(vari));
    float plainPeak = 0;
    for (float v : block()) plainPeak = std::max(plainPeak, std::abs(v));
    EXPECT_EQ(plainPeak, 0.5f);

    ASSERT_TRUE(m.stopAt(plain, 0));
    block();
    const int vari2 = claimPcm(nyquist, {m.framesRendered(), 0, 0, std::nullopt});
    m.setRate(vari2, 1.5);
    m.setRate(vari2, 1.0);
    ASSERT_TRUE(m.commit(vari2));
    float variPeak = 0;
    for (float v : block()) variPeak = std::max(variPeak, std::abs(v));
    EXPECT_LT(variPeak, 0.4f);
    EXPECT_GT(variPeak, 0.0f);
    EXPECT_EQ(m.sourcePositionOf(vari2), kBlock);
}

// Independent model of the interpolator: 32 taps over source frames ip - 15 .. ip + 16,
// clamped into the source, weighted by the phase's row of a 0.94 / 32-tap sinc table.
TEST_F(MixerTest, VarispeedInterpolatesThirtyTwoTapsClampedIntoTheSource) {
    const dsp::SincTable table(0.94, 32);
    const auto pcm = syntheticPcm(200, 2);
    host::VoiceStream stream(std::make_unique<test::SyntheticSource>(2, 0, 200), 2, 0, 0, 200, 256);
    stream.fill(200);
    const std::vector<std::int16_t> mono = syntheticPcm(200, 1);
    struct Case { const char* name; TrackBuffer buffer; std::uint32_t srcCh; };
    const Case cases[] = {{"pcm", {pcm.data(), 200, 2, nullptr}, 2},
                          {"stream", {nullptr, 200, 2, &stream.ring()}, 2},
                          {"mono pcm", {mono.data(), 200, 1, nullptr}, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mixer mx;
        mx.prepare(48000, 2);
        const int s = mx.acquireSlot();
        mx.setBuffer(s, c.buffer);
        mx.setSchedule(s, audio::Voice{0, 3, 0, std::nullopt});
        mx.setRate(s, 1.37);
        ASSERT_TRUE(mx.commit(s));
        std::vector<float> o(2 * 160);
        mx.render(o.data(), 160, 2);
        double pos = 3;
        for (std::uint32_t j = 0; j < 160; ++j, pos += 1.37) {
            for (std::uint32_t k = 0; k < 2; ++k) {
                float want = 0;
                if (pos < 200) {
                    const auto ip = static_cast<std::int64_t>(pos);
                    const int phase = static_cast<int>((pos - static_cast<double>(ip)) * 1024);
                    for (int tap = 0; tap < 32; ++tap) {
                        const std::int64_t f = std::clamp<std::int64_t>(ip + tap - 15, 0, 199);
                        want += sampleValue(syntheticSample(static_cast<std::uint64_t>(f), std::min(k, c.srcCh - 1))) *
                                table.phase(phase)[tap];
                    }
                }
                ASSERT_NEAR(o[j * 2 + k], want, 2e-6f) << "frame " << j << " channel " << k;
            }
        }
        EXPECT_EQ(mx.state(s), SlotState::Finished);
    }
    EXPECT_EQ(stream.ring().silenceSamples.load(), 0u);
}

// The same model against a 256-frame ring topped up between blocks, so that the taps of
// many output frames straddle the ring's wrap point.
TEST_F(MixerTest, VarispeedReadsAStreamAcrossTheRingsWrapPoint) {
    const dsp::SincTable table(0.94, 32);
    constexpr std::uint64_t kFrames = 3000;
    for (std::uint32_t channels : {2u, 1u}) {
        SCOPED_TRACE(channels);
        host::VoiceStream stream(std::make_unique<test::SyntheticSource>(channels, 0, kFrames), channels, 0, 0,
                                 kFrames, 256);
        const int s = m.acquireSlot();
        m.setBuffer(s, TrackBuffer{nullptr, kFrames, channels, &stream.ring()});
        m.setSchedule(s, audio::Voice{m.framesRendered(), 40, 0, std::nullopt});
        m.setRate(s, 1.37);
        ASSERT_TRUE(m.commit(s));
        double pos = 40;
        std::uint64_t wrapped = 0;
        while (m.state(s) != SlotState::Finished) {
            stream.fill(1000);  // as far as the ring allows: 192 frames past the reader
            const auto& o = block(64);
            for (std::uint32_t j = 0; j < 64 && pos < kFrames; ++j, pos += 1.37) {
                const auto ip = static_cast<std::int64_t>(pos);
                const int phase = static_cast<int>((pos - static_cast<double>(ip)) * 1024);
                if (((ip - 15) & 255) > ((ip + 16) & 255)) ++wrapped;
                for (std::uint32_t k = 0; k < 2; ++k) {
                    float want = 0;
                    for (int tap = 0; tap < 32; ++tap) {
                        const auto f = static_cast<std::uint64_t>(
                            std::clamp<std::int64_t>(ip + tap - 15, 0, static_cast<std::int64_t>(kFrames) - 1));
                        want += sampleValue(syntheticSample(f, std::min(k, channels - 1))) * table.phase(phase)[tap];
                    }
                    ASSERT_NEAR(o[j * 2 + k], want, 2e-6f) << "source position " << pos << " channel " << k;
                }
            }
        }
        EXPECT_GT(wrapped, 100u);
        EXPECT_EQ(stream.ring().silenceSamples.load(), 0u);  // every tap was readable
        ASSERT_EQ(m.drainFinished(nullptr, nullptr, 4), 1);
    }
}

TEST_F(MixerTest, GlideMovesTheRateLinearlyBackToOne) {
    const int s = claimPcm(half, {0, 0, 0, std::nullopt});
    m.setRate(s, 0.9);
    m.setGlide(s, 1000, 2000);
    const int cleared = claimPcm(half, {0, 0, 0, std::nullopt});
    m.setRate(cleared, 0.9);
    m.setGlide(cleared, 1000, 2000);
    m.setGlide(cleared, 2000, 1000);  // clears the glide, keeps the rate
    ASSERT_TRUE(m.commit(s));
    ASSERT_TRUE(m.commit(cleared));
    // Independent model: the position is the sum of the per-frame steps.
    double want = 0;
    for (std::uint64_t t = 0; t < 2500; ++t) {
        want += t < 1000 ? 0.9 : t >= 2000 ? 1.0 : 0.9 + 0.1 * static_cast<double>(t - 1000) / 1000.0;
        if (t + 1 == 1000 || t + 1 == 2000 || t + 1 == 2500) {
            renderUntil(t + 1);
            EXPECT_NEAR(m.sourcePositionOf(s), want, 1e-9) << "after frame " << t;
        }
    }
    EXPECT_NEAR(m.sourcePositionOf(s), 900 + 900 + 49.95 + 500, 1e-9);
    EXPECT_NEAR(m.sourcePositionOf(cleared), 0.9 * 2500, 1e-9);
    EXPECT_EQ(m.rateOf(s), 0.9);
}

TEST_F(MixerTest, FadeGainFollowsTheQuarterSineTableFrameByFrame) {
    const int s = claimPcm(half, {0, 0, 0, std::nullopt});
    m.setFade(s, FadePlan{100, 4096, 1});
    ASSERT_TRUE(m.commit(s));
    for (std::uint64_t t = 0; t < 4400;) {
        const auto& o = block(100);  // 100-frame blocks: fade edges fall inside blocks
        for (std::uint32_t j = 0; j < 100; ++j, ++t) {
            const float g = t <= 100 ? 0.0f : t >= 4196 ? 1.0f : inGain(static_cast<int>(t - 100));
            ASSERT_EQ(o[j * 2], 0.5f * g) << "frame " << t;
        }
    }
    EXPECT_EQ(inGain(1), static_cast<float>(std::sin(M_PI / 8192)));
}

TEST_F(MixerTest, FadeOutReceivedLateStartsWithTheBlockAndStopsAfterIt) {
    const int s = startPcm(half, {0, 0, 0, std::nullopt});
    renderUntil(48000);
    ASSERT_TRUE(m.fadeOutAt(s, 0, 256));
    const auto& o = block();
    for (std::uint32_t j = 0; j < kBlock; ++j) {
        const float want = j < 256 ? 0.5f * outGain(static_cast<int>(j * 16)) : 0.0f;
        ASSERT_EQ(o[j * 2], want) << j;
        ASSERT_EQ(o[j * 2 + 1], want) << j;
    }
    EXPECT_EQ(m.sourcePositionOf(s), 48256.0);
    VoiceFinish why{};
    ASSERT_EQ(m.drainFinished(nullptr, &why, 1), 1);
    EXPECT_EQ(why, VoiceFinish::StopReached);
}

TEST_F(MixerTest, InterruptedFadeInFadesOutFromTheLevelItReached) {
    const int s = claimPcm(half, {0, 0, 0, std::nullopt});
    m.setFade(s, FadePlan{0, 4800, 1});
    ASSERT_TRUE(m.commit(s));
    renderUntil(2400);
    const float last = out[(kBlock - 1) * 2];  // frame 2399, still fading in
    ASSERT_TRUE(m.fadeOutAt(s, 2400, 4800));
    const auto& o = block();
    const auto carry = static_cast<float>(std::sin(M_PI / 4));
    EXPECT_EQ(o[0], 0.5f * (1.0f * carry));
    EXPECT_NEAR(o[0], last, 1e-3f);  // no jump
    for (std::uint32_t j = 1; j < kBlock; ++j) {
        ASSERT_EQ(o[j * 2], 0.5f * (outGain(static_cast<int>(j * 4096 / 4800)) * carry)) << j;
        ASSERT_LE(o[j * 2], o[(j - 1) * 2]);
    }
}

// The engine's crossfade schedules a fade-out while the voice may still be fading in from
// an earlier one: the fade-in must run on until the fade-out's frame, and the fade-out
// start there from the level reached then.
TEST_F(MixerTest, ScheduledFadeOutKeepsTheRunningFadeUntilItsFrame) {
    const auto gain = static_cast<float>(dsp::dbToGain(-6));
    constexpr std::uint64_t kIn = 48000, kAsked = 4800, kOut = 4800;
    struct Case { const char* name; std::uint64_t at; bool varispeed; };
    const Case cases[] = {{"inside a block", 14450, false},
                          {"on a block edge", 14400, false},
                          {"varispeed", 14450, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mixer mx;
        mx.prepare(48000, 2);
        const int s = mx.acquireSlot();
        mx.setBuffer(s, TrackBuffer{half.data(), half.size() / 2, 2, nullptr});
        mx.setFade(s, FadePlan{0, kIn, 1});
        mx.setGainDb(s, -6);
        if (c.varispeed) {
            mx.setRate(s, 1.5);
            mx.setRate(s, 1.0);
        }
        ASSERT_TRUE(mx.commit(s));
        std::vector<float> o(2 * kBlock);
        while (mx.framesRendered() < kAsked) mx.render(o.data(), kBlock, 2);
        ASSERT_TRUE(mx.fadeOutAt(s, c.at, kOut));
        const float carry = inGain(static_cast<int>(c.at * 4096 / kIn));
        for (std::uint64_t t = kAsked; t < c.at + kOut + kBlock;) {
            mx.render(o.data(), kBlock, 2);
            for (std::uint32_t j = 0; j < kBlock; ++j, ++t) {
                float g = 0.0f;
                if (t < c.at) g = inGain(static_cast<int>(t * 4096 / kIn)) * 1.0f * gain;
                else if (t < c.at + kOut) g = outGain(static_cast<int>((t - c.at) * 4096 / kOut)) * carry * gain;
                if (c.varispeed) ASSERT_NEAR(o[j * 2], 0.5f * g, 1e-5f) << "frame " << t;
                else ASSERT_EQ(o[j * 2], 0.5f * g) << "frame " << t;
            }
        }
        VoiceFinish why{};
        ASSERT_EQ(mx.drainFinished(nullptr, &why, 1), 1);
        EXPECT_EQ(why, VoiceFinish::StopReached);
        EXPECT_EQ(mx.sourcePositionOf(s), static_cast<double>(c.at + kOut));
    }
}

// Each fade-out governs from its own frame on: a later command replaces the scheduled
// fade-outs that would start at or after its start, and one due after a running fade-out
// has begun continues from the level that one reached.
TEST_F(MixerTest, LaterFadeOutCommandsGovernFromTheirOwnStart) {
    const int s = startPcm(half, {0, 0, 0, std::nullopt});
    ASSERT_TRUE(m.fadeOutAt(s, 2000, 4800));   // the scheduled crossfade...
    ASSERT_TRUE(m.fadeOutAt(s, 0, 256));       // ...overtaken by a stop before it begins
    const auto& o = block(4800);
    for (std::uint32_t t = 0; t < 4800; ++t)
        ASSERT_EQ(o[t * 2], t < 256 ? 0.5f * (outGain(static_cast<int>(t * 16)) * 1.0f) : 0.0f) << t;
    EXPECT_EQ(m.sourcePositionOf(s), 256.0);

    const int n = startPcm(half, {m.framesRendered(), 0, 0, std::nullopt});
    const std::uint64_t base = m.framesRendered();
    ASSERT_TRUE(m.fadeOutAt(n, base + 1000, 2048));
    ASSERT_TRUE(m.fadeOutAt(n, base + 2000, 512));  // starts while the first one runs
    const auto& p = block(3000);
    const float carry = outGain(1000 * 4096 / 2048);
    for (std::uint32_t t = 0; t < 3000; ++t) {
        float g = 1.0f;
        if (t >= 2512) g = 0.0f;
        else if (t >= 2000) g = outGain(static_cast<int>((t - 2000) * 8)) * carry;
        else if (t >= 1000) g = outGain(static_cast<int>((t - 1000) * 2)) * 1.0f;
        ASSERT_EQ(p[t * 2], 0.5f * g) << t;
    }
    EXPECT_EQ(m.state(n), SlotState::Finished);
}

// A voice stopped or faded out at or before its start frame never sounds and gives its slot
// back with the next block, not when its start frame comes round.
TEST_F(MixerTest, AVoiceStoppedBeforeItsStartFinishesAtOnce) {
    const int stopped = startPcm(half, {100000, 0, 0, std::nullopt});
    const int faded = startPcm(half, {100000, 0, 0, std::nullopt});
    const int cancelled = startPcm(half, {100000, 0, 0, std::nullopt});
    const int later = startPcm(half, {600, 0, 0, std::nullopt});
    ASSERT_TRUE(m.stopAt(stopped, 0));
    ASSERT_TRUE(m.fadeOutAt(faded, 0, 256));
    ASSERT_TRUE(m.cancelAt(cancelled, 50000, 4800));  // not begun by the fade's start
    ASSERT_TRUE(m.stopAt(later, 700));                // stops after its start: plays 100 frames
    const auto& o = block();
    for (std::uint32_t j = 0; j < kBlock; ++j) ASSERT_EQ(o[j * 2], 0.0f) << j;
    int slots[4];
    VoiceFinish why[4];
    ASSERT_EQ(m.drainFinished(slots, why, 4), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(slots[i], i);
        EXPECT_EQ(why[i], VoiceFinish::StopReached);
    }
    EXPECT_EQ(m.state(later), SlotState::Live);
    const auto& p = block();
    for (std::uint32_t j = 0; j < kBlock; ++j) ASSERT_EQ(p[j * 2], j >= 120 && j < 220 ? 0.5f : 0.0f) << j;
}

// A cancel replaces what was scheduled: a crossfade's fade-out still to come gives way to the
// cancel's own, from the level the voice has there, however much later it ends. A revival
// takes a fading voice back up along the fade-in curve from the level it has reached.
TEST_F(MixerTest, CancelAndReviveTakeOverFromThePresentLevel) {
    const int s = startPcm(half, {0, 0, 0, std::nullopt});
    ASSERT_TRUE(m.fadeOutAt(s, 960, 480));      // the scheduled crossfade...
    ASSERT_TRUE(m.cancelAt(s, 1440, 2048));     // ...given way to a later, longer one
    const auto& o = block(4000);
    for (std::uint32_t t = 0; t < 4000; ++t) {
        const float g = t < 1440 ? 1.0f : t < 1440 + 2048 ? outGain(static_cast<int>((t - 1440) * 2)) : 0.0f;
        ASSERT_EQ(o[t * 2], 0.5f * g) << t;
    }
    EXPECT_EQ(m.state(s), SlotState::Finished);
    ASSERT_EQ(m.drainFinished(nullptr, nullptr, 4), 1);

    const int r = startPcm(half, {m.framesRendered(), 0, 0, std::nullopt});
    ASSERT_TRUE(m.fadeOutAt(r, 0, 4096));
    block(1024);                                 // a quarter of the way down
    const float reached = outGain(1024);
    ASSERT_TRUE(m.revive(r, 4096));
    const auto& p = block(4096);
    float last = 0.5f * reached;
    for (std::uint32_t t = 0; t < 4096; ++t) {
        ASSERT_GE(p[t * 2], last - 1e-6f) << t;    // only upward from the level it had
        ASSERT_LE(p[t * 2] - last, 0.5f * 0.001f) << t;  // and without a step
        last = p[t * 2];
    }
    EXPECT_NEAR(p[0], 0.5f * reached, 0.5f * 0.001f);
    EXPECT_EQ(p[2 * 1100], 0.5f);                // the rest of a 4096-frame fade-in: 1024 frames
    EXPECT_EQ(m.state(r), SlotState::Live);      // its stop went with the fade-out
}

// A version taking over from another carries on the fade the other has when the commit is
// taken (here a fade-in half-way), so the level runs on without a step at the switch; when the
// other voice has gone by then, the new one keeps the fade it was given.
TEST_F(MixerTest, CommitFollowingCarriesOnTheOtherVoicesFade) {
    const int a = claimPcm(half, {0, 0, 0, std::nullopt});
    m.setFade(a, FadePlan{0, 4096, 1});
    ASSERT_TRUE(m.commit(a));
    block(1024);
    const int b = claimPcm(half, {2048, 2048, 0, std::nullopt});
    m.setFade(b, FadePlan{2048, 256, 1});  // its own, overruled
    ASSERT_TRUE(m.stopAt(a, 2048));
    ASSERT_TRUE(m.commitFollowing(b, a));
    const auto& o = block(4096);
    for (std::uint32_t j = 0; j < 4096; ++j) {
        const std::uint64_t t = 1024 + j;
        const float want = t < 4096 ? 0.5f * inGain(static_cast<int>(t)) : 0.5f;
        ASSERT_EQ(o[j * 2], want) << t;  // one voice at a time, on one curve
    }
    EXPECT_EQ(m.state(a), SlotState::Finished);

    ASSERT_EQ(m.drainFinished(nullptr, nullptr, 4), 1);
    const int gone = m.acquireSlot();  // a's slot, claimed again: no longer the voice followed
    ASSERT_EQ(gone, a);
    const int c = claimPcm(half, {m.framesRendered(), 0, 0, std::nullopt});
    m.setFade(c, FadePlan{m.framesRendered(), 4096, 1});
    ASSERT_TRUE(m.commitFollowing(c, a));
    const auto& p = block(8);
    EXPECT_EQ(p[0], 0.5f);  // b alone: c's own fade-in starts from silence, not at a's level
    EXPECT_EQ(p[2 * 4], 0.5f + 0.5f * inGain(4));
}

// A fade-out taken back (the start that set it was cancelled) gives the voice back the fade
// it was in and the stop that fade brings: here a 3000-frame fade under way, overtaken by a
// shorter one scheduled for later, which is then taken back before it begins. One scheduled
// at or before the frame named stays, and so does a Stop command's stop at or before it; one
// after it goes.
TEST_F(MixerTest, ARetractedFadeOutGivesBackTheFadeAndStopBeforeIt) {
    const int s = startPcm(half, {0, 0, 0, std::nullopt});
    ASSERT_TRUE(m.fadeOutAt(s, 1000, 3000));  // under way from frame 1000, silent at 4000
    ASSERT_TRUE(m.fadeOutAt(s, 2500, 1000));  // sooner: would end it at 3500
    block(2000);
    ASSERT_TRUE(m.retractAfter(s, 2200));     // the second goes with its start
    const auto& o = block(2400);
    for (std::uint32_t j = 0; j < 2400; ++j) {
        const std::uint64_t t = 2000 + j;
        const float g = t < 4000 ? outGain(static_cast<int>((t - 1000) * 4096 / 3000)) : 0.0f;
        ASSERT_EQ(o[j * 2], 0.5f * g) << t;
    }
    VoiceFinish why{};
    ASSERT_EQ(m.drainFinished(nullptr, &why, 1), 1);
    EXPECT_EQ(why, VoiceFinish::StopReached);
    EXPECT_EQ(m.sourcePositionOf(s), 4000.0);

    const std::uint64_t base = m.framesRendered();
    const int k = startPcm(half, {base, 0, 0, std::nullopt});
    ASSERT_TRUE(m.fadeOutAt(k, base + 1000, 1000));  // at the frame named: kept
    ASSERT_TRUE(m.stopAt(k, base + 1500));
    ASSERT_TRUE(m.retractAfter(k, base + 1500));
    const int j = claimPcm(half, {base, 0, 0, std::nullopt});
    m.setGainDb(j, -std::numeric_limits<double>::infinity());  // silent beside k
    ASSERT_TRUE(m.commit(j));
    ASSERT_TRUE(m.stopAt(j, base + 800));
    ASSERT_TRUE(m.retractAfter(j, base + 700));  // the stop goes: j plays on
    const auto& p = block(2000);
    for (std::uint32_t t = 0; t < 2000; ++t) {
        const float g = t < 1000 ? 1.0f : t < 1500 ? outGain(static_cast<int>((t - 1000) * 4096 / 1000)) : 0.0f;
        ASSERT_EQ(p[t * 2], 0.5f * g) << t;
    }
    EXPECT_EQ(m.sourcePositionOf(k), 1500.0);
    EXPECT_EQ(m.sourcePositionOf(j), 2000.0);
    EXPECT_EQ(m.state(j), SlotState::Live);
}

TEST_F(MixerTest, ZeroLengthFadeCutsAndAnEarlierStopStaysInForce) {
    const int cut = startPcm(half, {0, 0, 0, std::nullopt});
    const int early = startPcm(half, {0, 0, 0, std::nullopt});
    ASSERT_TRUE(m.fadeOutAt(cut, 300, 0));
    ASSERT_TRUE(m.stopAt(early, 1000));
    ASSERT_TRUE(m.fadeOutAt(early, 900, 256));
    m.setGainDb(early, -std::numeric_limits<double>::infinity());
    const auto& o = block();
    for (std::uint32_t j = 0; j < kBlock; ++j) ASSERT_EQ(o[j * 2], j < 300 ? 0.5f : 0.0f) << j;
    EXPECT_EQ(m.sourcePositionOf(cut), 300.0);
    renderUntil(1440);
    EXPECT_EQ(m.sourcePositionOf(early), 1000.0);
    int slots[2];
    VoiceFinish why[2];
    ASSERT_EQ(m.drainFinished(slots, why, 2), 2);
    EXPECT_EQ(why[0], VoiceFinish::StopReached);
    EXPECT_EQ(why[1], VoiceFinish::StopReached);
}

TEST_F(MixerTest, StreamVoiceReadsTheRingAndCountsWhatItCouldNotRead) {
    // A mono ring filled up to frame 300 from a ring start of 36 (the voice's first frame
    // is 100, so 64 frames before it), played to stereo.
    host::VoiceStream stream(std::make_unique<test::SyntheticSource>(1, 36, 10000), 1, 36, 100, 10000, 1024);
    stream.fill(200);
    ASSERT_EQ(stream.ring().written.load(), 300u);
    const int s = m.acquireSlot();
    m.setBuffer(s, TrackBuffer{nullptr, 10000, 1, &stream.ring()});
    m.setSchedule(s, audio::Voice{0, 100, 0, std::nullopt});
    ASSERT_TRUE(m.commit(s));
    const auto& o = block();
    for (std::uint32_t j = 0; j < kBlock; ++j) {
        const float want = j < 200 ? sampleValue(syntheticSample(100 + j, 0)) : 0.0f;
        ASSERT_EQ(o[j * 2], want) << j;
        ASSERT_EQ(o[j * 2 + 1], want) << j;
    }
    EXPECT_EQ(stream.ring().silenceSamples.load(), 2u * 280);
    EXPECT_EQ(stream.ring().readPos.load(), 580u);
    EXPECT_EQ(m.sourcePositionOf(s), 580.0);

    // An empty ring: silence, two counted samples per stereo frame, the position moves on.
    host::VoiceStream empty(nullptr, 2, 0, 0, 10000, 1024);
    const int e = m.acquireSlot();
    m.setBuffer(e, TrackBuffer{nullptr, 10000, 2, &empty.ring()});
    m.setSchedule(e, audio::Voice{kBlock, 0, 0, std::nullopt});
    ASSERT_TRUE(m.commit(e));
    block();
    EXPECT_EQ(empty.ring().silenceSamples.load(), 2u * kBlock);
    EXPECT_EQ(empty.ring().readPos.load(), kBlock);
}

TEST_F(MixerTest, VarispeedStreamCountsEveryUnreadableTap) {
    host::VoiceStream empty(nullptr, 2, 0, 0, 10000, 1024);
    const int s = m.acquireSlot();
    m.setBuffer(s, TrackBuffer{nullptr, 10000, 2, &empty.ring()});
    m.setSchedule(s, audio::Voice{0, 0, 0, std::nullopt});
    m.setRate(s, 1.25);
    ASSERT_TRUE(m.commit(s));
    block(100);
    EXPECT_EQ(empty.ring().silenceSamples.load(), 100u * 2 * 32);
    EXPECT_EQ(empty.ring().readPos.load(), 125u);
}

TEST_F(MixerTest, ZeroChannelsAndZeroFramesStillKeepTime) {
    const int s = startPcm(half, {0, 0, 0, std::nullopt});
    m.render(nullptr, 0, 2);  // applies the commit, nothing else
    EXPECT_EQ(m.state(s), SlotState::Live);
    EXPECT_EQ(m.framesRendered(), 0u);
    EXPECT_EQ(m.sourcePositionOf(s), 0.0);
    float canary = 3.0f;
    m.render(&canary, 480, 0);
    EXPECT_EQ(canary, 3.0f);
    EXPECT_EQ(m.framesRendered(), 480u);
    EXPECT_EQ(m.sourcePositionOf(s), 480.0);

    // A stop already due is not acted on by a block of no frames; the next block ends it.
    ASSERT_TRUE(m.stopAt(s, 100));
    m.render(nullptr, 0, 2);
    EXPECT_EQ(m.state(s), SlotState::Live);
    EXPECT_EQ(m.framesRendered(), 480u);
    EXPECT_EQ(m.sourcePositionOf(s), 480.0);
    block(10);
    VoiceFinish why{};
    ASSERT_EQ(m.drainFinished(nullptr, &why, 1), 1);
    EXPECT_EQ(why, VoiceFinish::StopReached);
    EXPECT_EQ(m.framesRendered(), 490u);
}

TEST_F(MixerTest, LiveSlotWithoutSourceIsSkipped) {
    const int none = m.acquireSlot();
    m.setSchedule(none, audio::Voice{0, 0, 0, 10});
    ASSERT_TRUE(m.commit(none));
    const auto pcm = syntheticPcm(10, 2);
    const int noCh = claimPcm(pcm, {0, 0, 0, 10});
    m.setBuffer(noCh, TrackBuffer{pcm.data(), 10, 0, nullptr});
    ASSERT_TRUE(m.commit(noCh));
    for (int i = 0; i < 3; ++i) {
        const auto& o = block();
        for (float v : o) ASSERT_EQ(v, 0.0f);
    }
    EXPECT_EQ(m.state(none), SlotState::Live);
    EXPECT_EQ(m.state(noCh), SlotState::Live);
}

TEST_F(MixerTest, MasterGainGlidesPerSubBlockAndRefusesBadValues) {
    EXPECT_TRUE(m.pushMasterGain(-0.0));
    EXPECT_FALSE(m.pushMasterGain(-0.1));
    EXPECT_FALSE(m.pushMasterGain(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(m.pushMasterGain(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_TRUE(m.pushMasterGain(1.0));  // back to 1 before the first block: no change
    startPcm(half, {0, 0, 0, std::nullopt});
    block(64);
    EXPECT_EQ(out[0], 0.5f);
    ASSERT_TRUE(m.pushMasterGain(0.5));
    const auto& o = block(100);  // sub-blocks of 32, 32, 32 and 4
    const double c = 1 - std::exp(-1.0 / 720);
    double level = 1;
    std::uint32_t j = 0;
    for (std::uint32_t n : {32u, 32u, 32u, 4u}) {
        level = 0.5 + (level - 0.5) * std::pow(1 - c, n);
        for (std::uint32_t i = 0; i < n; ++i, ++j) ASSERT_NEAR(o[j * 2], 0.5 * level, 1e-7) << j;
        ASSERT_EQ(o[(j - 1) * 2], o[(j - n) * 2]);  // constant within the sub-block
    }
    EXPECT_NEAR(o[0], 0.5 * 0.978, 1e-3);
}

TEST_F(MixerTest, NegativeZeroMasterGainGlidesToSilence) {
    startPcm(half, {0, 0, 0, std::nullopt});
    block();
    ASSERT_TRUE(m.pushMasterGain(-0.0));
    float previous = 0.5f;
    for (int b = 0; b < 100; ++b) {  // 1 s: the 15 ms glide is long over
        for (std::size_t i = 0; i < out.size(); i += 2) {
            ASSERT_LE(out[i], previous) << "block " << b;  // falls steadily, never back up
            previous = out[i];
        }
        block();
    }
    for (float v : out) ASSERT_EQ(v, 0.0f);
}

TEST_F(MixerTest, ResetDiscardsCommandsFreesSlotsAndRestartsTheClock) {
    const int a = startPcm(half, {0, 0, 0, std::nullopt});
    claimPcm(half, {0, 0, 0, std::nullopt});
    renderUntil(960);
    ASSERT_TRUE(m.stopAt(a, 0));
    ASSERT_TRUE(m.pushMasterGain(0.0));
    m.reset();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(m.state(i), SlotState::Free);
    EXPECT_EQ(m.framesRendered(), 0u);
    EXPECT_EQ(m.sourcePositionOf(a), 0.0);
    ASSERT_EQ(startPcm(half, {0, 0, 0, std::nullopt}), 0);
    const auto& o = block();
    EXPECT_EQ(o[2 * 479], 0.5f);  // neither the stop nor the master gain survived
    EXPECT_EQ(m.state(0), SlotState::Live);
}

TEST_F(MixerTest, ChainRunsOnTheMixBeforeTheMasterGain) {
    // Reference: a mixer without a chain, its output through a chain of its own, then the
    // master gain by hand.
    Chain chain, refChain;
    chain.prepare(48000, 2);
    refChain.prepare(48000, 2);
    chain.setContext("wellness");
    refChain.setContext("wellness");
    m.setChain(&chain);
    Mixer ref;
    ref.prepare(48000, 2);
    const auto pcm = syntheticPcm(10000, 2);
    startPcm(pcm, {0, 0, 0, std::nullopt});
    const int r = ref.acquireSlot();
    ref.setBuffer(r, TrackBuffer{pcm.data(), 10000, 2, nullptr});
    ASSERT_TRUE(ref.commit(r));
    m.setMasterGainDb(-6);  // nothing renders yet: set directly
    dsp::SmoothedParam master;
    master.prepare(48000, 0.015);
    master.snap(1.0);
    master.setTarget(dsp::dbToGain(-6));
    std::vector<float> want(2 * kBlock);
    for (int b = 0; b < 4; ++b) {
        ref.render(want.data(), kBlock, 2);
        refChain.process(want.data(), kBlock, 2);
        for (std::uint32_t f = 0; f < kBlock; f += 32) {
            const auto g = static_cast<float>(master.advance(32));
            for (std::uint32_t i = 2 * f; i < 2 * (f + 32); ++i) want[i] *= g;
        }
        ASSERT_EQ(block(), want) << "block " << b;
    }
    EXPECT_GT(chain.postMeters().peak, 0.0f);
}

TEST_F(MixerTest, RenderDoesNotAllocate) {
    Chain chain;
    chain.prepare(48000, 2);
    chain.setRoomEq(0.8, 0.5, 0.3);  // glides: coefficients are redesigned while rendering
    m.setChain(&chain);
    const auto pcm = syntheticPcm(100000, 2);
    startPcm(pcm, {0, 0, 0, std::nullopt});
    const int v = claimPcm(pcm, {100, 50, 0, std::nullopt});
    m.setRate(v, 0.8);
    m.setGlide(v, 200, 3000);
    m.setFade(v, FadePlan{100, 1000, 1});
    ASSERT_TRUE(m.commit(v));
    host::VoiceStream stream(std::make_unique<test::SyntheticSource>(2, 0, 100000), 2, 0, 64, 100000, 8192);
    stream.fill(4000);
    const int st = m.acquireSlot();
    m.setBuffer(st, TrackBuffer{nullptr, 100000, 2, &stream.ring()});
    m.setSchedule(st, audio::Voice{0, 64, 0, std::nullopt});
    m.setRate(st, 1.1);
    ASSERT_TRUE(m.commit(st));
    std::vector<float> buf(2 * kBlock);
    test::NoAllocGuard guard;
    for (int b = 0; b < 20; ++b) {
        if (b == 3) (void)m.pushMasterGain(0.7);
        if (b == 5) (void)m.fadeOutAt(v, 0, 2000);
        m.render(buf.data(), kBlock, 2);
    }
    EXPECT_EQ(guard.count(), 0u);
}

}  // namespace
}  // namespace zarn::engine
