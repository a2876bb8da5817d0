// ctest-labels: threaded
// The transport judged by what the simulated card plays: crossfades, fades, varispeed,
// version swaps and the state each refusal leaves. The card renders only the periods the
// test lets through, so start frames are known exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "support/audio_compare.h"
#include "support/engine_stage.h"
#include "host/load_track.h"
#include "host/stream_feeder.h"
#include "support/fixtures.h"
#include "support/synthetic_source.h"

namespace zarn::host {
namespace {

using test::captureSlice;
using test::largestStep;
using test::lastAbove;
using test::makeSong;
using test::musicSignal;
using test::rmsDbfs;
using test::songSlice;
using test::Stage;
using test::toneDbfs;
using test::toneSignal;

constexpr std::uint64_t kMargin = 960;  // two 480-frame periods

// Lets the card render on its own (a period every millisecond) for as long as it lives:
// for operations that are tried again until the mixer has freed a slot (see retried).
class Trickle {
public:
    explicit Trickle(Stage& stage) : thread_([this, &stage] {
        while (!stop_.load()) {
            stage.clock().step(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }) {}
    ~Trickle() {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// An operation run again a millisecond later while it answers Retry, as the host's run loop
// does, with room for a busy machine: up to 2000 tries.
template <typename F>
PlayError retried(F&& op) {
    PlayError r = op();
    for (int tries = 0; r == PlayError::Retry && tries < 2000; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        r = op();
    }
    return r;
}

// Four voices at once: three silent songs fading out over 30 s and `lead` fading in over
// `fadeSec` (its predecessor fades out over the same span). Each crossfade has begun before
// the next one comes: one still pending would be replaced, its new song never sounding.
void fillFourSlots(Stage& s, const std::shared_ptr<const Track>& lead, double fadeSec) {
    const auto silent = [](std::uint64_t, std::uint32_t) { return std::int16_t{0}; };
    for (int i = 0; i < 3; ++i) {
        const std::string isrc = "SILENT" + std::to_string(i);
        s->addTrack(makeSong(isrc, 60, silent));
        const CrossfadeArgs a{.isrc = isrc, .voice = 90 + static_cast<std::uint64_t>(i), .seconds = 30};
        ASSERT_EQ(s->crossfade(a), PlayError::Ok);
        s.run(3);
    }
    s->addTrack(lead);
    const CrossfadeArgs a{.isrc = lead->isrc, .voice = 1, .seconds = fadeSec};
    ASSERT_EQ(s->crossfade(a), PlayError::Ok);
    for (int slot = 0; slot < 4; ++slot) ASSERT_NE(s->mixer().state(slot), engine::SlotState::Free);
}

TEST(EngineCrossfade, KeepsTheSummedPowerFlat) {
    Stage s;
    s->setCacheMax(4);
    s.open({makeSong("A", 20, toneSignal(440, 0.25)), makeSong("B", 20, toneSignal(660, 0.25))});
    ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok);
    s.runSeconds(0.5);
    const CrossfadeArgs a{.isrc = "B", .voice = 2, .seconds = 1.0};
    ASSERT_EQ(s->crossfade(a), PlayError::Ok);
    const std::uint64_t start = s->leadVoice().startFrame;
    s.runSeconds(1.5);
    const auto pcm = s.capture();

    // 2400-frame windows hold whole cycles of both tones and of their difference, so the
    // two add in power; each must stay at the level one tone has alone.
    const double alone = rmsDbfs(pcm, 2, {start - 4800, 2400});
    EXPECT_NEAR(alone, 20 * std::log10(0.25 / std::sqrt(2.0)), 0.05);
    for (std::uint64_t w = start; w < start + 48000; w += 2400) {
        SCOPED_TRACE(w - start);
        EXPECT_NEAR(rmsDbfs(pcm, 2, {w, 2400}), alone, 0.2);
    }
    // Half-way the two tones are equally loud, 3 dB below full.
    const double full = 20 * std::log10(0.25);
    EXPECT_NEAR(toneDbfs(pcm, 2, 0, 48000, 440, {start + 24000 - 1200, 2400}), full - 3.01, 0.2);
    EXPECT_NEAR(toneDbfs(pcm, 2, 0, 48000, 660, {start + 24000 - 1200, 2400}), full - 3.01, 0.2);
    // Past the fade only B sounds.
    EXPECT_LT(toneDbfs(pcm, 2, 0, 48000, 440, {start + 48000 + 480, 2400}), -80);
}

// A crossfade from 30 s into `music` over 0.25 s starting at mixer frame `start`: nothing
// sounds before it (the chain delays everything by its latency), and past the fade the card
// plays the song from 30 s on, shifted by exactly the latency.
void expectSongFromThirtySecondsAt(Stage& s, const test::SongSignal& music, std::uint64_t start) {
    const std::uint32_t latency = s->chain().latency;
    const auto pcm = s.capture();
    EXPECT_LT(lastAbove(pcm, 0, start + latency - 1, 0), static_cast<std::int64_t>(0));
    const std::uint64_t fade = 12000;
    const auto want = songSlice(music, 30 * 48000 + fade, 4800);
    const auto got = captureSlice(pcm, start + fade, 4800 + 64);
    EXPECT_EQ(test::crossCorrelationPeakLag(want, got, 2, 0, 40), static_cast<long>(latency));
}

TEST(EngineCrossfade, StartsAtItsDelayAndOffsetToTheFrame) {
    const auto music = musicSignal(0.3);
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "decoded");
        Stage s;
        s.open({makeSong("B", 40, music, compressed)});
        const std::uint64_t before = s.now();
        const CrossfadeArgs a{.isrc = "B", .voice = 7, .seconds = 0.25, .startIn = 0.5, .offset = 30};
        ASSERT_EQ(s->crossfade(a), PlayError::Ok);
        const std::uint64_t start = before + kMargin + 24000;
        EXPECT_EQ(s->leadVoice().startFrame, start);
        s.runSeconds(1.5);
        expectSongFromThirtySecondsAt(s, music, start);
    }
}

TEST(EngineCrossfade, VarispeedShiftsTheToneAndGlidesBack) {
    Stage s;
    s.open({makeSong("B", 20, toneSignal(1000, 0.25))});
    const CrossfadeArgs a{.isrc = "B", .voice = 3, .seconds = 0.1, .rate = 0.9, .glideStartAfter = 1.0,
                          .glideEndAfter = 2.0};
    ASSERT_EQ(s->crossfade(a), PlayError::Ok);
    const std::uint64_t start = s->leadVoice().startFrame;
    s.run(5);
    EngineStatus st = s->status();
    EXPECT_DOUBLE_EQ(st.rate, 0.9);
    EXPECT_TRUE(st.gliding);  // a glide that has not begun counts
    s.runSeconds(1.5);
    st = s->status();
    EXPECT_NEAR(st.rate, 0.9 + 0.1 * static_cast<double>(s.now() - start - 48000) / 48000, 1e-9);
    s.runSeconds(1.0);
    st = s->status();
    EXPECT_DOUBLE_EQ(st.rate, 1.0);
    EXPECT_FALSE(st.gliding);
    // Source frames played: 0.9 s in the first second, 0.95 s over the glide, then 1:1.
    const double expected = 0.9 + 0.95 + static_cast<double>(s.now() - start - 96000) / 48000;
    EXPECT_NEAR(st.position, expected, 0.011);
    s.runSeconds(0.5);
    const auto pcm = s.capture();

    EXPECT_NEAR(test::zeroCrossingHz(pcm, 2, 0, 48000, {start + 4800, 38400}), 900, 0.5);
    EXPECT_NEAR(test::zeroCrossingHz(pcm, 2, 0, 48000, {start + 96000 + 2400, 24000}), 1000, 0.5);
    // Mid-glide the rate is 0.95.
    EXPECT_NEAR(test::zeroCrossingHz(pcm, 2, 0, 48000, {start + 72000 - 480, 960}), 950, 3);
}

TEST(EngineCrossfade, ReadsItsArgumentsAsTheLeadRecordShows) {
    struct Case {
        const char* name;
        double seconds, startIn, offset, rate, glideStartAfter, glideEndAfter;
        std::uint64_t delay;  // frames after the margin
        double startSec, leadRate;
        std::uint64_t glideStart, glideEnd;  // after the start; 0, 0: none
    };
    const Case cases[] = {
        {"no fade: played now from the top", -1, 1, 30, 0.9, 0, 4, 0, 0, 1.0, 0, 0},
        {"delay not finite", 1, NAN, 30, 1, 0, 0, 0, 30, 1.0, 0, 0},
        {"glide ends before it starts", 1, 0, 0, 0.95, 2, 1, 0, 0, 0.95, 0, 0},
        {"glide over the first four seconds", 1, 0.5, 0, 0.95, 0, 4, 24000, 0, 0.95, 0, 192000},
        {"a negative rate plays at 1", 1, 0, 0, -2, 0, 4, 0, 0, 1.0, 0, 0},
        {"rate 1 glides nowhere", 1, 0, 0, 1, 0, 4, 0, 0, 1.0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stage s;
        s.open({makeSong("B", 40, toneSignal(500, 0.25))});
        const std::uint64_t start = s.now() + kMargin + c.delay;
        ASSERT_EQ(s->crossfade(CrossfadeArgs{"B", 7, c.seconds, c.startIn, c.offset, c.rate, c.glideStartAfter,
                                             c.glideEndAfter}),
                  PlayError::Ok);
        const Engine::Voice& lead = s->leadVoice();
        EXPECT_EQ(lead.startFrame, start);
        EXPECT_DOUBLE_EQ(lead.startSec, c.startSec);
        EXPECT_DOUBLE_EQ(lead.rate, c.leadRate);
        EXPECT_EQ(lead.glideStart, c.glideEnd == 0 ? 0 : start + c.glideStart);
        EXPECT_EQ(lead.glideEnd, c.glideEnd == 0 ? 0 : start + c.glideEnd);
        EXPECT_EQ(s->status().rate, c.leadRate);
    }
}

TEST(EngineCrossfade, WithFourSlotsBusyTheOutgoingSongStillFades) {
    Stage s;
    s->setCacheMax(8);
    s.open();
    fillFourSlots(s, makeSong("A", 60, toneSignal(500, 0.25)), 0.01);
    s.runSeconds(0.5);
    s->addTrack(makeSong("B", 60, toneSignal(1500, 0.25)));
    const CrossfadeArgs a{.isrc = "B", .voice = 2, .seconds = 1.0};
    {
        Trickle renders(s);
        ASSERT_EQ(retried([&] { return s->crossfade(a); }), PlayError::Ok);
    }
    const std::uint64_t start = s->leadVoice().startFrame;
    s.runSeconds(1.5);
    const auto pcm = s.capture();

    // A is cut by nothing: it fades as the crossfade law says.
    const double full = toneDbfs(pcm, 2, 0, 48000, 500, {start - 2400, 2400});
    EXPECT_NEAR(full, 20 * std::log10(0.25), 0.1);
    EXPECT_NEAR(toneDbfs(pcm, 2, 0, 48000, 500, {start + 24000 - 1200, 2400}), full - 3.01, 0.2);
    EXPECT_NEAR(toneDbfs(pcm, 2, 0, 48000, 1500, {start + 24000 - 1200, 2400}), full - 3.01, 0.2);
}

// A start while a crossfade is still pending (its new song has not begun) replaces what
// sounds: the song that crossfade was to fade out gives way as the new command says, from
// the level it has, and the crossfade's own song never sounds. Each song is a tone of its own.
TEST(EngineCrossfade, AStartWhileOneIsPendingReplacesWhatSounds) {
    enum class Op { Play, PlayWithFade, Crossfade, Seek };
    const double full = 20 * std::log10(0.25);
    for (const Op op : {Op::Play, Op::PlayWithFade, Op::Crossfade, Op::Seek}) {
        SCOPED_TRACE(static_cast<int>(op));
        Stage s;
        s.open({makeSong("A", 30, toneSignal(500, 0.25)), makeSong("B", 30, toneSignal(1000, 0.25)),
                makeSong("C", 30, toneSignal(1500, 0.25))});
        ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok);
        s.runSeconds(0.5);
        const CrossfadeArgs toB{.isrc = "B", .voice = 2, .seconds = 1, .startIn = 5};
        ASSERT_EQ(s->crossfade(toB), PlayError::Ok);
        const std::uint64_t pending = s->leadVoice().startFrame;
        s.runSeconds(1);
        const std::uint64_t at = s.now();
        double hz = 1500;            // the song the command starts
        std::uint64_t fade = 256;    // how A fades out, from fadeFrom on
        std::uint64_t fadeFrom = at;
        std::uint64_t heard = at + kMargin;  // when the new song is at full level
        if (op == Op::Play) {
            ASSERT_EQ(s->play("C", 0, 3, 0), PlayError::Ok);
        }
        if (op == Op::PlayWithFade) {
            ASSERT_EQ(s->play("C", 0, 3, 2.0), PlayError::Ok);
            fade = 96000;
        }
        if (op == Op::Crossfade) {
            const CrossfadeArgs toC{.isrc = "C", .voice = 3, .seconds = 0.5, .startIn = 0.5};
            ASSERT_EQ(s->crossfade(toC), PlayError::Ok);
            fade = 24000;
            fadeFrom = at + kMargin + 24000;
            heard = fadeFrom + fade;
        }
        if (op == Op::Seek) {
            ASSERT_EQ(s->seek(3, 3), PlayError::Ok);
            hz = 1000;
        }
        EXPECT_EQ(s->status().isrc, op == Op::Seek ? "B" : "C");
        s.run((pending + 52800 - s.now()) / 480 + 1);  // well past where B was to begin
        const std::uint32_t latency = s->chain().latency;
        const auto pcm = s.capture();
        const auto level = [&](double f, std::uint64_t from, std::uint64_t frames = 2400) {
            return toneDbfs(pcm, 2, 0, 48000, f, {from + latency, frames});
        };

        EXPECT_NEAR(level(500, at - 2400), full, 0.1);
        if (fade > 4800) {
            EXPECT_NEAR(level(500, fadeFrom + fade / 2 - 1200), full - 3.01, 0.3);
        }
        EXPECT_LT(level(500, fadeFrom + fade + 32, pending + 52800 - fadeFrom - fade - 32 - latency), -70);
        if (op != Op::Seek) {
            EXPECT_LT(level(1000, at, pending + 52800 - at - latency), -70);
        }
        // From its full level on, the new song sounds alone and once, through the frame where
        // B was to begin.
        for (std::uint64_t w = std::max(heard, fadeFrom + fade) + 480; w + 2400 < pending + 52800 - latency; w += 24000) {
            SCOPED_TRACE(w - at);
            EXPECT_NEAR(level(hz, w), full, 0.1);
            EXPECT_NEAR(rmsDbfs(pcm, 2, {w + latency, 2400}), full - 3.01, 0.1);
        }
    }
}

// A voice stopped before its start frame gives its slot, stream and ring back at once: four
// crossfades scheduled far ahead (one as far as a delay can say) and stopped leave every slot
// free, the rings released, nothing sounding and the output free to close when idle, and the
// next song starts without waiting.
TEST(EngineCrossfade, AStopBeforeItsStartFreesTheVoiceAtOnce) {
    Stage s;
    s.open({makeSong("B", 10, toneSignal(1000, 0.25), true), makeSong("C", 10, toneSignal(1500, 0.25))});
    const std::uint64_t cached = s->residentBytes();
    const std::uint64_t from = s.now();
    for (std::uint64_t i = 0; i < 4; ++i) {
        const CrossfadeArgs a{.isrc = "B", .voice = 10 + i, .seconds = 1, .startIn = i == 3 ? 1e308 : 8};
        ASSERT_EQ(s->crossfade(a), PlayError::Ok);
        s->stop();
        s.run(1);
    }
    (void)s->poll(EngineClock::now());
    for (int slot = 0; slot < 4; ++slot) EXPECT_EQ(s->mixer().state(slot), engine::SlotState::Free) << slot;
    EXPECT_EQ(s->residentBytes(), cached);

    ASSERT_EQ(s->play("C", 0, 20, 0), PlayError::Ok);
    const std::uint64_t start = s->leadVoice().startFrame;
    s.run(20);
    const std::uint32_t latency = s->chain().latency;
    const auto pcm = s.capture();
    EXPECT_LT(lastAbove(pcm, from, start, 0), static_cast<std::int64_t>(from));  // digital silence
    EXPECT_LT(toneDbfs(pcm, 2, 0, 48000, 1000, {start + latency, 4800}), -70);
    EXPECT_NEAR(toneDbfs(pcm, 2, 0, 48000, 1500, {start + latency, 4800}), 20 * std::log10(0.25), 0.1);

    // Nothing left holding a slot, the output closes once idle.
    Stage idle;
    idle.open({makeSong("B", 10, toneSignal(1000, 0.25), true)});
    const CrossfadeArgs a{.isrc = "B", .voice = 1, .seconds = 1, .startIn = 8};
    ASSERT_EQ(idle->crossfade(a), PlayError::Ok);
    idle->stop();
    idle.run(1);
    (void)idle->poll(EngineClock::now());
    idle.clock().free();  // the closing card's thread must not wait for a step
    (void)idle->poll(EngineClock::now() + std::chrono::seconds(16));
    EXPECT_FALSE(idle->status().outputOpen);
}

// The delay of a crossfade counts from the command, not from when its song is ready: a song
// whose preparation takes five periods still starts where the delay puts it; one whose
// preparation outlasts the delay starts two periods after it is ready.
TEST(EngineCrossfade, ItsDelayCountsFromTheCommand) {
    const auto music = musicSignal(0.3);
    struct Case { double startIn; std::uint64_t start; };
    const Case cases[] = {{0.5, kMargin + 24000}, {0.01, 5 * 480 + kMargin}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.startIn);
        Stage s;
        auto slow = std::make_shared<Track>(*makeSong("B", 40, music, true));
        slow->source = [&s, music, end = slow->frames](std::uint64_t first, bool) {
            EXPECT_TRUE(s.clock().step(5));  // the reader takes five periods to open
            return std::make_unique<test::SignalSource>(music, first, end);
        };
        s.open({slow});
        const std::uint64_t before = s.now();
        const CrossfadeArgs a{.isrc = "B", .voice = 7, .seconds = 0.25, .startIn = c.startIn, .offset = 30};
        ASSERT_EQ(s->crossfade(a), PlayError::Ok);
        const std::uint64_t start = before + c.start;
        EXPECT_EQ(s->leadVoice().startFrame, start);
        const std::uint32_t latency = s->chain().latency;
        s.runSeconds(1.5);
        const auto pcm = s.capture();
        EXPECT_LT(lastAbove(pcm, 0, start + latency - 1, 0), static_cast<std::int64_t>(0));
        const std::uint64_t fade = 12000;
        const auto want = songSlice(music, 30 * 48000 + fade, 4800);
        const auto got = captureSlice(pcm, start + fade, 4800 + 64);
        EXPECT_EQ(test::crossCorrelationPeakLag(want, got, 2, 0, 40), static_cast<long>(latency));
    }
}

// A command taken earlier and carried out only now (after a wait for a free voice) counts
// its delay from when it was taken: the start lies at takenFrame + the margin + "startIn",
// to the frame, however many periods have passed since; one whose start has gone by in the
// meantime starts as soon as it can. A swap's "lead" counts the same way.
TEST(EngineCrossfade, ItsDelayCountsFromTheFrameTheCommandWasTaken) {
    struct Case { std::uint64_t periodsLate; double startIn; bool passed; };
    const Case cases[] = {{1, 0.5, false}, {7, 1.0, false}, {3, 0.01, true}};
    const auto music = musicSignal(0.3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.periodsLate);
        Stage s;
        s.open({makeSong("B", 40, music)});
        s.run(3);
        const std::uint64_t taken = s.now();
        s.run(c.periodsLate);  // the command waited this long
        const CrossfadeArgs a{.isrc = "B", .voice = 7, .seconds = 0.25, .startIn = c.startIn, .offset = 30,
                              .takenFrame = taken};
        ASSERT_EQ(s->crossfade(a), PlayError::Ok);
        const std::uint64_t start = c.passed ? s.now() + kMargin
                                             : taken + kMargin + audio::framesFromSeconds(c.startIn, 48000);
        EXPECT_EQ(s->leadVoice().startFrame, start);
        s.runSeconds(c.startIn + 1);
        expectSongFromThirtySecondsAt(s, music, start);
    }

    Stage s;
    s.open({makeSong("A", 20, toneSignal(500, 0.25)), makeSong("A2", 20, toneSignal(500, 0.25))});
    ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok);
    s.run(4);
    const std::uint64_t taken = s.now();
    s.run(2);
    ASSERT_EQ(s->swap("A2", 2, 0.25, taken), PlayError::Ok);
    EXPECT_EQ(s->leadVoice().startFrame, taken + kMargin + 12000);
}

TEST(EnginePlay, FadesTheOldLeadOverTheAskedLength) {
    struct Case { double fadeOutSec; std::uint64_t frames; };
    const Case cases[] = {{0, 256}, {-1, 256}, {NAN, 256}, {0.001, 256}, {0.5, 24000}, {10, 240000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fadeOutSec);
        Stage s;
        const auto silent = [](std::uint64_t, std::uint32_t) { return std::int16_t{0}; };
        s.open({makeSong("A", 20, toneSignal(500, 0.25)), makeSong("B", 20, silent)});
        ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok);
        s.run(10);
        const std::uint64_t fadeFrom = s.now();  // the fade starts with the next block
        ASSERT_EQ(s->play("B", 0, 2, c.fadeOutSec), PlayError::Ok);
        s.run(c.frames / 480 + 5);
        const auto pcm = s.capture();
        const std::int64_t last = lastAbove(pcm, fadeFrom, fadeFrom + c.frames + 2000, 2);
        // The fade ends after its length (plus the chain's latency), not before.
        EXPECT_GE(last, static_cast<std::int64_t>(fadeFrom + c.frames * 9 / 10));
        EXPECT_LE(last, static_cast<std::int64_t>(fadeFrom + c.frames + 40));
        // A fade, not a cut: no step larger than the tone's own.
        EXPECT_LE(largestStep(pcm, 2, {fadeFrom - 480, c.frames + 960}), 1100);
    }
}

TEST(EngineTransport, PauseSeekAndStopFadeOver256Frames) {
    enum class Op { Pause, Seek, Stop };
    for (const Op op : {Op::Pause, Op::Seek, Op::Stop}) {
        SCOPED_TRACE(static_cast<int>(op));
        Stage s;
        s.open({makeSong("A", 20, toneSignal(500, 0.25))});
        ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok);
        s.run(10);
        const std::uint64_t from = s.now();
        if (op == Op::Pause) s->pause();
        if (op == Op::Seek) { ASSERT_EQ(s->seek(99, 2), PlayError::Ok); }  // the new voice ends at once
        if (op == Op::Stop) s->stop();
        s.run(4);
        const auto pcm = s.capture();
        const std::int64_t last = lastAbove(pcm, from, from + 1920, 2);
        EXPECT_GE(last, static_cast<std::int64_t>(from + 200));
        EXPECT_LE(last, static_cast<std::int64_t>(from + 256 + 40));
        EXPECT_LE(largestStep(pcm, 2, {from - 480, 1440}), 1100);
    }
}

TEST(EngineTransport, ResumeContinuesExactlyWhereTheSongWasHeld) {
    const auto music = musicSignal(0.3);
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "decoded");
        Stage s;
        s.open({makeSong("A", 20, music, compressed)});
        ASSERT_EQ(s->play("A", 3, 1, 0), PlayError::Ok);
        s.run(57);
        const double held = s->pause();
        EXPECT_FALSE(s->status().playing);
        EXPECT_DOUBLE_EQ(s->status().position, held);
        s.run(20);
        ASSERT_EQ(s->resume(2), PlayError::Ok);
        const std::uint64_t start = s->leadVoice().startFrame;
        EXPECT_EQ(start, s.now() + kMargin);
        EXPECT_EQ(s->status().voice, 2u);
        s.run(20);
        const std::uint32_t latency = s->chain().latency;
        const auto pcm = s.capture();
        const auto want = songSlice(music, audio::framesFromSeconds(held, 48000), 4800);
        const auto got = captureSlice(pcm, start, 4800 + 64);
        EXPECT_EQ(test::crossCorrelationPeakLag(want, got, 2, 0, 40), static_cast<long>(latency));
        // The chain's limiter filters colour it a little, but it is the same stretch of song.
        EXPECT_GT(test::snrDb(want, captureSlice(pcm, start + latency, 4800)), 20);
    }
}

// The same audio under two isrcs, swapped mid-song, must come out exactly as one of them
// played alone: no click, no gap, no level step.
TEST(EngineSwap, SoundsExactlyAsPlayingOneVersionAlone) {
    enum class Song { Decoded, FromSource, Aac };
    struct Case {
        const char* name;
        Song song;
        double fadeInSec;     // the lead enters by a crossfade this long (0: play)
        bool targetChange;    // the loudness target changes between the start and the swap
        bool fourBusy;
    };
    const Case cases[] = {
        {"decoded", Song::Decoded, 0, false, false},
        {"compressed", Song::FromSource, 0, false, false},
        {"AAC, read exactly from the switch", Song::Aac, 0, false, false},
        {"during a fade-in", Song::FromSource, 2.0, false, false},
        {"after a target change", Song::Decoded, 0, true, false},
        {"four slots busy", Song::Decoded, 20.0, false, true},
    };
    const auto music = musicSignal(0.3);
    const auto version = [&](const Case& c, const std::string& isrc) -> std::shared_ptr<const Track> {
        if (c.song == Song::Aac) return test::compressedTone(isrc, 997, 10, -12, -20);
        return makeSong(isrc, 30, music, c.song == Song::FromSource, -20);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::int16_t> takes[2];
        std::uint64_t starts[2] = {0, 0};
        std::uint64_t switchAt = 0;  // after the lead's start
        for (const bool swapped : {false, true}) {
            Stage s;
            s->setCacheMax(8);
            s.open();
            const auto a = version(c, "A");
            ASSERT_TRUE(a);
            if (c.fourBusy) {
                fillFourSlots(s, a, c.fadeInSec);
            } else {
                s->addTrack(a);
                const CrossfadeArgs x{.isrc = "A", .voice = 1, .seconds = c.fadeInSec};
                ASSERT_EQ(s->crossfade(x), PlayError::Ok);
            }
            starts[swapped] = s->leadVoice().startFrame;
            s->addTrack(version(c, "A2"));
            s.runSeconds(0.7);
            if (c.targetChange) {
                RoomSettings room;
                room.targetLufs = -26;
                s->setRoom(room);
            }
            if (swapped) {
                if (c.fourBusy) {
                    Trickle renders(s);
                    ASSERT_EQ(retried([&] { return s->swap("A2", 2, 0.1); }), PlayError::Ok);
                } else {
                    ASSERT_EQ(s->swap("A2", 2, 0.1), PlayError::Ok);
                }
                EXPECT_EQ(s->status().isrc, "A2");
                switchAt = s->leadVoice().startFrame - starts[1];
                EXPECT_EQ(s->status().voice, 2u);
            }
            s.runSeconds(2.0);
            takes[swapped] = s.capture();
        }
        const std::uint64_t span = std::min(takes[0].size() / 2 - starts[0], takes[1].size() / 2 - starts[1]);
        ASSERT_GT(span, switchAt + 24000);
        if (c.fadeInSec > 0) {
            ASSERT_LT(switchAt, 48000 * c.fadeInSec);  // inside the fade-in
        }
        const auto alone = captureSlice(takes[0], starts[0], span);
        const auto swapped = captureSlice(takes[1], starts[1], span);
        EXPECT_GT(test::rmsDbfs(alone, 2), -40.0);  // not two silences
        std::uint64_t differing = 0;
        for (std::size_t i = 0; i < alone.size(); ++i) differing += std::abs(alone[i] - swapped[i]) > 1;
        EXPECT_EQ(differing, 0u);
    }
}

// Deep into a real AAC song, past the start tolerance, the new version is read by a decoder
// that pre-rolls from 4 access units before the switch. The switch must land on the same song
// position with no step: to the sample the take played alone where the two versions are coded
// alike (both rates, mono, a loud master the decoder's limiter works on); with noise
// substitution, whose noise a fresh decoder draws anew, aligned, at the same level, and with
// no step at the switch larger than the song's own.
TEST(EngineSwap, DeepIntoAnAacSongLandsAlignedWithoutAStep) {
    struct Case {
        const char* name;
        const char* fixture;
        bool sameSamples;
    };
    const Case cases[] = {
        {"48 kHz stereo", "song26_48s.m4a", true},
        {"44.1 kHz mono", "song26_44m.m4a", true},
        {"loud master", "song26_48loud.m4a", true},
        {"noise substitution", "song26_44pns.m4a", false},
    };
    LoadOptions options;
    options.haveLoudness = true;
    options.lufs = -20;
    options.tailSec = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = test::fixtureBytes(c.fixture);
        const auto a = loadTrack("A", bytes, options).track;
        const auto a2 = loadTrack("A2", bytes, options).track;
        ASSERT_TRUE(a && a->source && a2 && a2->source);
        std::vector<std::int16_t> takes[2];
        std::uint64_t starts[2] = {0, 0};
        std::uint64_t switchAt = 0;  // after the lead's start
        std::uint32_t latency = 0;
        for (const bool swapped : {false, true}) {
            Stage s;
            s.open({a, a2});
            ASSERT_EQ(s->play("A", 21.0, 1, 0), PlayError::Ok);
            starts[swapped] = s->leadVoice().startFrame;
            s.runSeconds(0.5);
            if (swapped) {
                ASSERT_EQ(s->swap("A2", 2, 0.1), PlayError::Ok);
                switchAt = s->leadVoice().startFrame - starts[1];
                EXPECT_NEAR(s->leadVoice().startSec, 21.0 + static_cast<double>(switchAt) / 48000, 1e-9);
            }
            s.runSeconds(1.5);
            latency = s->chain().latency;
            takes[swapped] = s.capture();
        }
        const std::uint64_t span = std::min(takes[0].size() / 2 - starts[0], takes[1].size() / 2 - starts[1]);
        ASSERT_GT(span, switchAt + latency + 48000);
        const auto alone = captureSlice(takes[0], starts[0], span);
        const auto swapped = captureSlice(takes[1], starts[1], span);
        EXPECT_GT(rmsDbfs(alone, 2), -40.0);  // not two silences
        const std::uint64_t at = switchAt + latency;  // the switch as the card plays it
        // Before and after the switch; the chain's filters look a few frames ahead.
        std::uint64_t differing[2] = {0, 0};
        for (std::size_t i = 0; i < alone.size(); ++i)
            differing[i / 2 + 32 >= at] += std::abs(alone[i] - swapped[i]) > 1;
        EXPECT_EQ(differing[0], 0u);
        if (c.sameSamples) {
            EXPECT_EQ(differing[1], 0u);
        } else {
            const std::vector<std::int16_t> after(alone.begin() + static_cast<std::ptrdiff_t>(2 * at),
                                                  alone.begin() + static_cast<std::ptrdiff_t>(2 * (at + 48000)));
            const std::vector<std::int16_t> afterSwap(swapped.begin() + static_cast<std::ptrdiff_t>(2 * at),
                                                      swapped.begin() + static_cast<std::ptrdiff_t>(2 * (at + 48000)));
            for (std::uint32_t ch = 0; ch < 2; ++ch) EXPECT_EQ(test::crossCorrelationPeakLag(after, afterSwap, 2, ch, 32), 0);
            for (std::uint64_t w = 0; w < 48000; w += 4800) {
                SCOPED_TRACE(w);
                EXPECT_NEAR(rmsDbfs(afterSwap, 2, {w, 4800}), rmsDbfs(after, 2, {w, 4800}), 0.5);
            }
        }
        EXPECT_LE(largestStep(swapped, 2, {at - 8, 16}), largestStep(alone, 2, {at - 4800, 9600}));
    }
}

TEST(EngineSwap, RefusesWhatItCannotSwitchAndChangesNothing) {
    const auto tone = toneSignal(500, 0.25);
    struct Case {
        const char* name;
        std::function<void(Stage&)> setUp;  // leaves song "A" (voice 1) as the lead, or not
        const char* to;
        double leadSec;
        PlayError want;
    };
    const auto playA = [](Stage& s) { ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok); };
    const Case cases[] = {
        {"not cached", playA, "NOPE", 0.05, PlayError::NotLoaded},
        {"nothing playing", [](Stage&) {}, "A2", 0.05, PlayError::NotSwappable},
        {"paused", [&](Stage& s) { playA(s); s.run(2); s->pause(); }, "A2", 0.05, PlayError::NotSwappable},
        {"a clip playing", [&](Stage& s) {
             playA(s);
             s.run(2);
             ASSERT_EQ(s->playClip(makeSong("clip", 1, tone), 5, 0.1), PlayError::Ok);
         }, "A2", 0.05, PlayError::NotSwappable},
        {"started at another rate", [](Stage& s) {
             const CrossfadeArgs a{.isrc = "A", .voice = 1, .seconds = 0.01, .rate = 0.9, .glideEndAfter = 0.02};
             ASSERT_EQ(s->crossfade(a), PlayError::Ok);
             s.run(10);  // the glide is over, the voice stays unswappable
         }, "A2", 0.05, PlayError::NotSwappable},
        {"another channel count", playA, "MONO", 0.05, PlayError::NotSwappable},
        {"switch past the end of the shorter version", playA, "SHORT", 0.05, PlayError::NotSwappable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stage s;
        s->setCacheMax(8);
        s->addTrack(makeSong("A", 20, tone));
        s->addTrack(makeSong("A2", 20, tone));
        s->addTrack(makeSong("SHORT", 0.01, tone));
        auto mono = std::make_shared<Track>(*makeSong("MONO", 20, tone));
        mono->channels = 1;
        mono->pcm.resize(mono->frames);
        s.open({mono});
        c.setUp(s);
        s.run(2);
        const EngineStatus before = s->status();
        const int slot = s->leadVoice().slot;
        EXPECT_EQ(s->swap(c.to, 2, c.leadSec), c.want);
        const EngineStatus after = s->status();
        EXPECT_EQ(after.isrc, before.isrc);
        EXPECT_EQ(after.voice, before.voice);
        EXPECT_EQ(after.playing, before.playing);
        EXPECT_EQ(s->leadVoice().slot, slot);
    }
}

// A start while a swap is pending replaces the version that sounds: the old version fades
// as the command says, from where it is, the new version never sounds, and once the fade is
// over one slot is in use. The versions play distinct tones so each is heard apart.
TEST(EngineSwap, AStartWhileOneIsPendingFadesTheOldVersion) {
    enum class Op { Play, PlayWithFade, Crossfade, Seek };
    const double full = 20 * std::log10(0.25);
    for (const Op op : {Op::Play, Op::PlayWithFade, Op::Crossfade, Op::Seek}) {
        SCOPED_TRACE(static_cast<int>(op));
        Stage s;
        s.open({makeSong("A", 30, toneSignal(500, 0.25)), makeSong("A2", 30, toneSignal(1000, 0.25)),
                makeSong("C", 30, toneSignal(1500, 0.25))});
        ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok);
        s.runSeconds(0.5);
        ASSERT_EQ(s->swap("A2", 2, 3), PlayError::Ok);
        const std::uint64_t pending = s->leadVoice().startFrame;
        s.runSeconds(0.5);
        const std::uint64_t at = s.now();
        double hz = 1500;  // the song the command starts
        std::uint64_t fade = 256;
        std::uint64_t fadeFrom = at;
        std::uint64_t heard = at + kMargin;
        if (op == Op::Play) {
            ASSERT_EQ(s->play("C", 0, 3, 0), PlayError::Ok);
        }
        if (op == Op::PlayWithFade) {
            ASSERT_EQ(s->play("C", 0, 3, 4.0), PlayError::Ok);  // longer than the wait for the switch
            fade = 192000;
        }
        if (op == Op::Crossfade) {
            const CrossfadeArgs toC{.isrc = "C", .voice = 3, .seconds = 3, .startIn = 0.5};
            ASSERT_EQ(s->crossfade(toC), PlayError::Ok);
            fade = 144000;
            fadeFrom = at + kMargin + 24000;
            heard = fadeFrom + fade;
        }
        if (op == Op::Seek) {
            ASSERT_EQ(s->seek(3, 3), PlayError::Ok);
            hz = 1000;  // the swap's new version, from the sought place
        }
        const std::uint64_t end = std::max(pending, fadeFrom + fade) + 48000;
        s.run((end - s.now()) / 480 + 1);
        int live = 0;  // voices that have not finished, so hold their slots
        for (int slot = 0; slot < engine::Mixer::kSlots; ++slot)
            live += s->mixer().state(slot) == engine::SlotState::Live;
        EXPECT_EQ(live, 1);
        const std::uint32_t latency = s->chain().latency;
        const auto pcm = s.capture();
        const auto level = [&](double f, std::uint64_t from, std::uint64_t frames = 2400) {
            return toneDbfs(pcm, 2, 0, 48000, f, {from + latency, frames});
        };

        EXPECT_NEAR(level(500, at - 2400), full, 0.1);
        if (fade > 4800) {
            // Half way through its fade the old version is at -3 dB: it fades from where it
            // is, not cut at the switch and not at full level until then.
            EXPECT_NEAR(level(500, fadeFrom + fade / 2 - 1200), full - 3.01, 0.3);
        }
        EXPECT_LT(level(500, fadeFrom + fade + 32, end - fadeFrom - fade - 32 - latency), -70);
        if (op != Op::Seek) {
            EXPECT_LT(level(1000, at, end - at - latency), -70);
        }
        for (std::uint64_t w = std::max(heard, fadeFrom + fade) + 480; w + 2400 < end - latency; w += 12000) {
            SCOPED_TRACE(w - at);
            EXPECT_NEAR(level(hz, w), full, 0.1);
            EXPECT_NEAR(rmsDbfs(pcm, 2, {w + latency, 2400}), full - 3.01, 0.1);
        }
    }
}

TEST(EngineSwap, PlacesTheSwitchAfterTheMarginOrTheLeadsOwnStart) {
    struct Case { double leadSec; std::uint64_t delay; };
    const Case cases[] = {{NAN, 2400}, {-1, 0}, {0.25, 12000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leadSec);
        Stage s;
        s.open({makeSong("A", 20, toneSignal(500, 0.25)), makeSong("A2", 20, toneSignal(500, 0.25))});
        ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok);
        s.run(4);
        const std::uint64_t now = s.now();
        ASSERT_EQ(s->swap("A2", 2, c.leadSec), PlayError::Ok);
        EXPECT_EQ(s->leadVoice().startFrame, now + kMargin + c.delay);
    }
    // A lead that starts later than the margin: the switch waits for its start.
    Stage s;
    s.open({makeSong("A", 20, toneSignal(500, 0.25)), makeSong("A2", 20, toneSignal(500, 0.25))});
    const CrossfadeArgs a{.isrc = "A", .voice = 1, .seconds = 0.1, .startIn = 1.0};
    ASSERT_EQ(s->crossfade(a), PlayError::Ok);
    const std::uint64_t leadStart = s->leadVoice().startFrame;
    ASSERT_EQ(s->swap("A2", 2, 0), PlayError::Ok);
    EXPECT_EQ(s->leadVoice().startFrame, leadStart);
    EXPECT_DOUBLE_EQ(s->leadVoice().startSec, 0);
}

TEST(EngineTransport, AFailedStartLeavesTheOldSongPlaying) {
    const auto tone = toneSignal(500, 0.25);
    // Retry: four slots taken and the card not rendering, so none is free.
    {
        Stage s;
        s->setCacheMax(8);
        s.open();
        fillFourSlots(s, makeSong("A", 60, tone), 0.05);
        // A has begun (a start that would cancel it, not begun by then, frees its slot first),
        // and the song before it still fades.
        s.run(3);
        s->addTrack(makeSong("B", 60, tone));
        const EngineStatus before = s->status();
        const Engine::Voice lead = s->leadVoice();
        EXPECT_EQ(s->play("B", 0, 2, 0), PlayError::Retry);
        const CrossfadeArgs a{.isrc = "B", .voice = 2, .seconds = 1};
        EXPECT_EQ(s->crossfade(a), PlayError::Retry);
        EXPECT_EQ(s->seek(5, 2), PlayError::Retry);
        const EngineStatus after = s->status();
        EXPECT_TRUE(after.playing);
        EXPECT_EQ(after.isrc, "A");
        EXPECT_EQ(after.voice, before.voice);
        EXPECT_EQ(s->leadVoice().slot, lead.slot);
        EXPECT_EQ(s->leadVoice().startFrame, lead.startFrame);
        // The lead was spared by the cuts and still sounds.
        const std::uint64_t from = s.now();
        s.run(10);
        const auto pcm = s.capture();
        EXPECT_NEAR(toneDbfs(pcm, 2, 0, 48000, 500, {from + 2400, 2400}), 20 * std::log10(0.25), 0.2);
    }
    // NotLoaded: a compressed song whose decoder delivers nothing, asked to start at its end.
    {
        Stage s;
        s->addTrack(makeSong("A", 20, tone));
        auto broken = std::make_shared<Track>(*makeSong("C", 5, tone, true));
        broken->source = [](std::uint64_t start, bool) {
            return std::make_unique<test::SyntheticSource>(2, start, 240000, 0);
        };
        s.open({broken});
        ASSERT_EQ(s->play("A", 2, 1, 0), PlayError::Ok);
        s.run(10);
        const double pos = s->status().position;
        EXPECT_EQ(s->play("C", 5, 2, 0), PlayError::NotLoaded);
        EXPECT_EQ(s->play("NOPE", 0, 2, 0), PlayError::NotLoaded);
        const CrossfadeArgs a{.isrc = "NOPE"};
        EXPECT_EQ(s->crossfade(a), PlayError::NotLoaded);  // through play
        const EngineStatus st = s->status();
        EXPECT_TRUE(st.playing);
        EXPECT_EQ(st.isrc, "A");
        EXPECT_EQ(st.voice, 1u);
        EXPECT_NEAR(st.position, pos, 1e-9);
        // Held songs stay held where they were.
        s->pause();
        const double heldAt = s->status().position;
        EXPECT_EQ(s->play("C", 5, 3, 0), PlayError::NotLoaded);
        EXPECT_EQ(s->status().isrc, "A");
        EXPECT_DOUBLE_EQ(s->status().position, heldAt);
        ASSERT_EQ(s->resume(4), PlayError::Ok);
        EXPECT_DOUBLE_EQ(s->leadVoice().startSec, heldAt);
    }
}

TEST(EngineTransport, StateMovesAsTheTransportSays) {
    Stage s;
    s.open({makeSong("A", 10, toneSignal(500, 0.25))});
    // Seek while idle holds there; resume starts there under the new id.
    EXPECT_EQ(s->seek(3, 0), PlayError::Ok);  // no song yet: nothing
    ASSERT_EQ(s->play("A", 2, 1, 0), PlayError::Ok);
    s.run(2);
    s->stop();
    EXPECT_FALSE(s->status().playing);
    EXPECT_DOUBLE_EQ(s->status().position, 0);
    EXPECT_EQ(s->seek(-5, 0), PlayError::Ok);
    EXPECT_DOUBLE_EQ(s->status().position, 0);
    EXPECT_EQ(s->seek(4, 0), PlayError::Ok);
    EXPECT_DOUBLE_EQ(s->pause(), 4);
    ASSERT_EQ(s->resume(9), PlayError::Ok);
    EXPECT_EQ(s->status().voice, 9u);
    EXPECT_DOUBLE_EQ(s->leadVoice().startSec, 4);
    EXPECT_EQ(s->resume(10), PlayError::Ok);  // already playing: nothing
    EXPECT_EQ(s->status().voice, 9u);
    // Seek past the end while playing: the voice ends at once, held at the end with "ended".
    ASSERT_EQ(s->seek(99, 11), PlayError::Ok);
    s.run(5);
    const auto events = s->poll(EngineClock::now());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].kind, EngineEvent::Kind::Ended);
    EXPECT_EQ(events[0].voice, 11u);
    EXPECT_FALSE(s->status().playing);
    EXPECT_DOUBLE_EQ(s->status().position, 10);
    // Stop, then resume: from 0.
    s->stop();
    ASSERT_EQ(s->resume(12), PlayError::Ok);
    EXPECT_DOUBLE_EQ(s->leadVoice().startSec, 0);
    s->unload();
    EXPECT_EQ(s->status().isrc, "");
    EXPECT_EQ(s->status().voice, 0u);
    EXPECT_EQ(s->resume(13), PlayError::Ok);
    EXPECT_FALSE(s->status().playing);
}

// A lead that has played out but was not yet collected still reports its end when the
// next operation replaces it.
TEST(EngineTransport, ASongThatJustEndedStillReportsEnded) {
    enum class Op { Play, Crossfade, Seek };
    for (const Op op : {Op::Play, Op::Crossfade, Op::Seek}) {
        SCOPED_TRACE(static_cast<int>(op));
        Stage s;
        s.open({makeSong("A", 0.05, toneSignal(500, 0.25)), makeSong("B", 10, toneSignal(700, 0.25))});
        ASSERT_EQ(s->play("A", 0, 1, 0), PlayError::Ok);
        s.run(12);  // A has ended; nothing has collected it yet
        const CrossfadeArgs a{.isrc = "B", .voice = 2, .seconds = 1};
        if (op == Op::Play) { ASSERT_EQ(s->play("B", 0, 2, 0), PlayError::Ok); }
        if (op == Op::Crossfade) { ASSERT_EQ(s->crossfade(a), PlayError::Ok); }
        if (op == Op::Seek) {
            ASSERT_EQ(s->seek(0.01, 2), PlayError::Ok);
            // The song had ended, so it is held at the new position rather than restarted.
            EXPECT_FALSE(s->status().playing);
            EXPECT_DOUBLE_EQ(s->status().position, 0.01);
        }
        const auto events = s->poll(EngineClock::now());
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events[0].kind, EngineEvent::Kind::Ended);
        EXPECT_EQ(events[0].voice, 1u);
        EXPECT_EQ(events[0].isrc, "A");
    }
}


// A start taken while the song still plays, whose compressed song takes long enough to
// prepare that the song plays out meanwhile: the start replaces the song as it does any
// song that sounds. The new voice plays, status follows it from the reply on, and the
// song it replaced reports no end (the start was taken before it). A seek past the end is
// clamped there: its voice ends at once, and only that end is reported.
TEST(EngineTransport, AStartTakenInTheSongsLastMomentsFollowsTheNewVoice) {
    enum class Op { Seek, Play, Crossfade, SeekPastEnd };
    const auto music = musicSignal(0.3);
    for (const Op op : {Op::Seek, Op::Play, Op::Crossfade, Op::SeekPastEnd}) {
        SCOPED_TRACE(static_cast<int>(op));
        StreamFeeder feeder(288000, 192000);  // outlives the stage's engine
        Stage s;
        s->feeder = &feeder;
        bool slow = false;
        auto song = std::make_shared<Track>(*makeSong("A", 10, music, true));
        song->source = [&s, &slow, music, end = song->frames](std::uint64_t first, bool) {
            if (slow) { EXPECT_TRUE(s.clock().step(8)); }  // the reader takes eight periods to open
            return std::make_unique<test::SignalSource>(music, first, end);
        };
        s.open({song});
        ASSERT_EQ(s->play("A", 9.6, 1, 0), PlayError::Ok);
        const std::uint64_t songEnd = s->leadVoice().startFrame + 19200;
        s.run(38);
        ASSERT_GT(songEnd, s.now());
        ASSERT_LE(songEnd - s.now(), 2880u);  // 60 ms or less left
        slow = true;
        const CrossfadeArgs a{.isrc = "A", .voice = 2, .seconds = 0.25, .offset = 7};
        PlayError r = PlayError::Ok;
        if (op == Op::Seek) r = s->seek(7, 2);
        if (op == Op::Play) r = s->play("A", 7, 2, 0);
        if (op == Op::Crossfade) r = s->crossfade(a);
        if (op == Op::SeekPastEnd) r = s->seek(99, 2);
        ASSERT_EQ(r, PlayError::Ok);
        ASSERT_GT(s.now(), songEnd);  // the song played out while the start was prepared
        const std::uint64_t start = s->leadVoice().startFrame;
        EXPECT_EQ(start, s.now() + kMargin);
        const EngineStatus now = s->status();
        EXPECT_TRUE(now.playing);
        EXPECT_EQ(now.voice, 2u);
        EXPECT_DOUBLE_EQ(now.position, op == Op::SeekPastEnd ? 10.0 : 7.0);

        s.runSeconds(1);
        const auto events = s->poll(EngineClock::now());  // collects what has ended
        const EngineStatus later = s->status();
        const auto ended = std::count_if(events.begin(), events.end(), [](const EngineEvent& e) {
            return e.kind == EngineEvent::Kind::Ended;
        });
        if (op == Op::SeekPastEnd) {
            EXPECT_FALSE(later.playing);
            EXPECT_DOUBLE_EQ(later.position, 10);
            ASSERT_EQ(ended, 1);
            EXPECT_EQ(events[0].kind, EngineEvent::Kind::Ended);
            EXPECT_EQ(events[0].voice, 2u);
            continue;
        }
        EXPECT_EQ(ended, 0);
        EXPECT_TRUE(later.playing);
        EXPECT_EQ(later.voice, 2u);
        EXPECT_NEAR(later.position, 7 + audio::secondsFromFrames(s.now() - start, 48000), 0.011);

        // The card plays the song from 7 s on (past the crossfade's fade-in).
        const std::uint64_t past = op == Op::Crossfade ? 12000 : 0;
        const std::uint32_t latency = s->chain().latency;
        const auto pcm = s.capture();
        const auto want = songSlice(music, 7 * 48000 + past + 2400, 4800);
        const auto got = captureSlice(pcm, start + past + 2400, 4800 + 64);
        EXPECT_EQ(test::crossCorrelationPeakLag(want, got, 2, 0, 40), static_cast<long>(latency));
        EXPECT_GT(test::snrDb(want, captureSlice(pcm, start + past + 2400 + latency, 4800)), 20);
    }
}

}  // namespace
}  // namespace zarn::host
