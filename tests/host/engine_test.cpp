// ctest-labels: threaded
// The engine's structure, cache, status and voices, on an output whose periods the test
// renders itself, so every block and every stalled audio thread is the test's choice.
#include "host/engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "host/stream_feeder.h"
#include "support/engine_rig.h"
#include "support/synthetic_source.h"

namespace zarn::host {
namespace {

using test::ManualOutput;
using test::Window;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct ManualEngine {
    ManualOutput* out;
    std::unique_ptr<Engine> engine;

    ManualEngine() {
        auto o = std::make_unique<ManualOutput>(480);
        out = o.get();
        engine = std::make_unique<Engine>(std::move(o), 48000);
    }
    Engine* operator->() { return engine.get(); }
    // What the output rendered from mixer frame `first` on, as 16-bit samples.
    std::vector<std::int16_t> heard() const { return test::toPcm16(out->rendered); }
};

PlayError startNow(Engine& e, const test::SharedTrack& t, std::uint64_t voiceId, double gainDb = kNaN,
                   double positionSec = 0) {
    return e.startVoice(t, Engine::kStartNow, positionSec, voiceId, 0, 1.0, 0, 0, gainDb, false);
}

TEST(Engine, NewEngineReportsNothingPlayingAndNothingRendered) {
    ManualEngine e;
    const EngineStatus s = e->status();
    EXPECT_FALSE(s.playing);
    EXPECT_EQ(s.isrc, "");
    EXPECT_EQ(s.voice, 0u);
    EXPECT_EQ(s.position, 0);
    EXPECT_EQ(s.duration, 0);
    EXPECT_EQ(s.rate, 1.0);
    EXPECT_FALSE(s.gliding);
    EXPECT_EQ(s.levelDb, -kInf);
    EXPECT_EQ(s.reductionDb, 0);
    EXPECT_FALSE(s.outputOpen);
    EXPECT_EQ(e->residentBytes(), 0u);
    EXPECT_EQ(e.out->opens, 0u);  // nothing opens before an operation needs it
}

TEST(Engine, PlayErrorCodes) {
    struct Case { std::uint32_t value; const char* code; };
    const Case cases[] = {{0, "ok"}, {1, "not_loaded"}, {2, "no_output"}, {3, "busy"},
                          {4, "not_swappable"}, {5, "busy"}, {6, "unknown"}};
    for (const Case& c : cases) EXPECT_STREQ(playErrorCode(static_cast<PlayError>(c.value)), c.code) << c.value;
}

TEST(Engine, RenderOtherThanStereoWritesZerosAndLeavesTheClockAlone) {
    ManualEngine e;
    ASSERT_EQ(e->ensureOutput(), PlayError::Ok);
    ASSERT_EQ(startNow(*e.engine, test::decodedTone("a", 440, 1, -6), 1), PlayError::Ok);
    std::vector<float> mono(100, 0.5f);
    e->render(mono.data(), 100, 1);
    EXPECT_EQ(mono, std::vector<float>(100, 0.0f));
    std::vector<float> six(6 * 10, 0.5f);
    e->render(six.data(), 10, 6);
    EXPECT_EQ(six, std::vector<float>(60, 0.0f));
    EXPECT_EQ(e->mixer().framesRendered(), 0u);
}

TEST(Engine, CacheEvictsOldestFirstAndReplacesBySameIsrc) {
    ManualEngine e;
    auto song = [](const char* isrc) { return test::decodedTone(isrc, 440, 0.01, -20, -20); };
    EXPECT_TRUE(e->addTrack(song("P")).empty());
    EXPECT_TRUE(e->addTrack(song("Q")).empty());
    EXPECT_EQ(e->addTrack(song("R")), std::vector<std::string>{"P"});
    EXPECT_TRUE(e->addTrack(song("Q")).empty());  // replaced, moved to the newest end
    EXPECT_EQ(e->cachedIsrcs(), (std::vector<std::string>{"R", "Q"}));
    EXPECT_EQ(e->addTrack(song("S")), std::vector<std::string>{"R"});
    EXPECT_TRUE(e->addTrack(nullptr).empty());

    EXPECT_TRUE(e->hasTrack("S"));
    EXPECT_FALSE(e->hasTrack("P"));
    EXPECT_FALSE(e->hasTrack("s"));  // exact bytes
    EXPECT_EQ(e->track("nope"), nullptr);

    EXPECT_EQ(e->setCacheMax(0), std::vector<std::string>{"Q"});  // 0 counts as 1
    EXPECT_EQ(e->cacheMax(), 1u);
    EXPECT_EQ(e->cachedIsrcs(), std::vector<std::string>{"S"});
    EXPECT_EQ(e->addTrack(song("T")), std::vector<std::string>{"S"});
    EXPECT_TRUE(e->setCacheMax(3).empty());
}

TEST(Engine, ResidentBytesCountTheCacheAndEachCompressedVoicesRing) {
    ManualEngine e;
    const auto decoded = test::decodedTone("d", 440, 0.5, -20, -20);
    const auto compressed = test::compressedTone("c", 1000, 1, -12, -20);
    ASSERT_TRUE(compressed);
    e->addTrack(decoded);
    e->addTrack(compressed);
    const std::uint64_t cached = decoded->residentBytes + compressed->residentBytes;
    EXPECT_EQ(e->residentBytes(), cached);

    ASSERT_EQ(e->ensureOutput(), PlayError::Ok);
    ASSERT_EQ(startNow(*e.engine, decoded, 1), PlayError::Ok);
    EXPECT_EQ(e->residentBytes(), cached);  // a decoded voice adds nothing
    // Without a feeder the ring holds the rest of the song: 48000 + 64 frames round up to
    // 65536 stereo 16-bit frames.
    ASSERT_EQ(startNow(*e.engine, compressed, 2), PlayError::Ok);
    EXPECT_EQ(e->residentBytes(), cached + 65536u * 4);

    // A voice's ring goes when its slot is collected, after the song has played out.
    e.out->renderPeriods(110);
    e->reclaim(nullptr);
    EXPECT_EQ(e->residentBytes(), cached);
}

TEST(Engine, RateRampOfTheLead) {
    ManualEngine e;
    EXPECT_EQ(e->rateNow(1500), 1.0);  // no lead
    ASSERT_EQ(e->ensureOutput(), PlayError::Ok);
    const auto t = test::decodedTone("a", 440, 1, -20, -20);
    ASSERT_EQ(e->startVoice(t, 100, 0, 1, 0, 0.9, 1000, 2000, kNaN, false), PlayError::Ok);
    struct Case { std::uint64_t frame; double rate; };
    const Case cases[] = {{500, 0.9}, {999, 0.9}, {1000, 0.9}, {1500, 0.95}, {2000, 1.0}, {5000, 1.0}};
    for (const Case& c : cases) EXPECT_NEAR(e->rateNow(c.frame), c.rate, 1e-12) << c.frame;

    // A glide whose end is not after its start is not set: the voice keeps its rate.
    ASSERT_EQ(e->startVoice(t, 100, 0, 2, 0, 0.9, 2000, 2000, kNaN, false), PlayError::Ok);
    EXPECT_EQ(e->leadVoice().glideEnd, 0u);
    EXPECT_EQ(e->rateNow(5000), 0.9);
    // Rates that are 1, not finite or not positive play at 1 with no glide.
    for (double rate : {1.0, -2.0, 0.0, kNaN, kInf}) {
        ManualEngine f;
        ASSERT_EQ(f->ensureOutput(), PlayError::Ok);
        ASSERT_EQ(f->startVoice(t, 100, 0, 3, 0, rate, 0, 4000, kNaN, false), PlayError::Ok);
        EXPECT_EQ(f->leadVoice().rate, 1.0) << rate;
        EXPECT_EQ(f->leadVoice().glideEnd, 0u) << rate;
        EXPECT_EQ(f->rateNow(2000), 1.0) << rate;
    }
}

TEST(Engine, StartPositionIsClampedToTheSong) {
    ManualEngine e;
    ASSERT_EQ(e->ensureOutput(), PlayError::Ok);
    const auto t = test::decodedTone("a", 440, 1, -20, -20);
    struct Case { double pos, startSec; };
    const Case cases[] = {{0.25, 0.25}, {5, 1.0}, {-3, 0}, {kNaN, 0}, {kInf, 0}};
    for (const Case& c : cases) {
        ASSERT_EQ(startNow(*e.engine, t, 1, kNaN, c.pos), PlayError::Ok);
        EXPECT_EQ(e->leadVoice().startSec, c.startSec) << c.pos;
        e.out->renderPeriods(3);
        e->reclaim(nullptr);
    }
}

// A tone whose peak is -20 dBFS, played with a loudness the parent supplied: the voice's
// gain brings it to the -16 LUFS target, at most 12 dB either way; an unmeasurable
// loudness plays unchanged. The status meter reads the same peak.
TEST(Engine, NormalisationGainOnAToneOfKnownLevel) {
    struct Case { double lufs; double gainDb; };
    const Case cases[] = {{-20, 4}, {-16, 0}, {-10, -6}, {-40, 12}, {5, -12}, {-kInf, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lufs);
        ManualEngine e;
        ASSERT_EQ(e->ensureOutput(), PlayError::Ok);
        ASSERT_EQ(startNow(*e.engine, test::decodedTone("a", 1000, 1, -20, c.lufs), 1), PlayError::Ok);
        e.out->renderPeriods(20);
        const std::vector<std::int16_t> heard = e.heard();
        const Window steady{4800, 4800};
        EXPECT_NEAR(test::toneDbfs(heard, 2, 0, 48000, 1000, steady), -20 + c.gainDb, 0.1);
        EXPECT_NEAR(test::toneDbfs(heard, 2, 1, 48000, 1000, steady), -20 + c.gainDb, 0.1);
        const EngineStatus s = e->status();
        EXPECT_NEAR(s.levelDb, -20 + c.gainDb, 0.1);
        EXPECT_NEAR(s.reductionDb, 0, 0.05);
    }
}

TEST(Engine, GivenGainAndTheRoomTargetOverrideTheDefaults) {
    // {room target, given gain, expected level of a -20 dBFS tone measured at -20 LUFS}
    struct Case { double target, gainDb, heardDb; };
    const Case cases[] = {{-16, -3, -23}, {-26, kNaN, -26}, {kNaN, kNaN, -16}, {-kInf, kNaN, -16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.target << " LUFS, " << c.gainDb << " dB");
        ManualEngine e;
        RoomSettings room;
        room.targetLufs = c.target;
        e->setRoom(room);
        ASSERT_EQ(e->ensureOutput(), PlayError::Ok);
        ASSERT_EQ(startNow(*e.engine, test::decodedTone("a", 1000, 1, -20, -20), 1, c.gainDb), PlayError::Ok);
        e.out->renderPeriods(20);
        EXPECT_NEAR(test::toneDbfs(e.heard(), 2, 0, 48000, 1000, {4800, 4800}), c.heardDb, 0.1);
    }
}

// A full-scale tone: the limiter takes the peak down and the status says by how much.
TEST(Engine, StatusMetersShowTheLimitersReduction) {
    ManualEngine e;
    ASSERT_EQ(e->ensureOutput(), PlayError::Ok);
    ASSERT_EQ(startNow(*e.engine, test::decodedTone("a", 1000, 1, 0, -kInf), 1), PlayError::Ok);
    e.out->renderPeriods(20);
    const EngineStatus s = e->status();
    const double heardPeak = test::peakDbfs(e.heard(), 2, {8640, 480});  // the last period
    EXPECT_LT(s.levelDb, -0.5);
    EXPECT_NEAR(s.levelDb, heardPeak, 0.05);
    EXPECT_NEAR(s.reductionDb, -s.levelDb, 0.05);  // the block went in at 0 dBFS
}

// A commit that cannot be queued gives its slot back: four of them leave all four slots
// free, the engine idle (no references held) and the next start immediate.
TEST(Engine, FailedCommitsHandTheirSlotsBack) {
    ManualEngine e;
    const auto compressed = test::compressedTone("c", 1000, 1, -12, -20);
    ASSERT_TRUE(compressed);
    e->addTrack(compressed);
    ASSERT_EQ(e->ensureOutput(), PlayError::Ok);
    // Nothing renders and the command ring is full. Operations wait for room first and so
    // never meet a full ring, but startVoice does not: fill the ring directly (stops for a
    // free slot's current claim, dropped once the slot is claimed again).
    auto& mixer = const_cast<engine::Mixer&>(e->mixer());
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(mixer.stopAt(0, 0));

    for (std::uint64_t id = 1; id <= 4; ++id) EXPECT_EQ(startNow(*e.engine, compressed, id), PlayError::Busy);
    for (int s = 0; s < 4; ++s) EXPECT_EQ(e->mixer().state(s), engine::SlotState::Free) << s;
    EXPECT_EQ(e->residentBytes(), compressed->residentBytes);
    EXPECT_EQ(e->leadVoice().slot, -1);

    e.out->renderPeriods(1);  // drains the ring
    ASSERT_EQ(startNow(*e.engine, compressed, 5), PlayError::Ok);
    EXPECT_EQ(e->leadVoice().slot, 0);
    EXPECT_EQ(e->leadVoice().voiceId, 5u);
}

// With every slot taken and the audio thread stopped, a start cuts the voices other than
// the lead and answers Retry at once; once rendering goes on, the cut slots come free.
TEST(Engine, StartWithAllSlotsBusyCutsAllButTheLead) {
    ManualEngine e;
    ASSERT_EQ(e->ensureOutput(), PlayError::Ok);
    const auto t = test::decodedTone("a", 440, 10, -30, -30);
    for (std::uint64_t id = 1; id <= 4; ++id) ASSERT_EQ(startNow(*e.engine, t, id), PlayError::Ok);
    e.out->renderPeriods(3);
    const int leadSlot = e->leadVoice().slot;

    EXPECT_EQ(startNow(*e.engine, t, 5), PlayError::Retry);  // nothing renders: no slot yet
    EXPECT_EQ(e->leadVoice().voiceId, 4u);

    e.out->renderPeriods(1);
    ASSERT_EQ(startNow(*e.engine, t, 6), PlayError::Ok);
    EXPECT_NE(e->leadVoice().slot, leadSlot);
    int live = 0;
    e.out->renderPeriods(3);
    for (int s = 0; s < 4; ++s) live += e->mixer().state(s) == engine::SlotState::Live ? 1 : 0;
    EXPECT_EQ(live, 2);  // the old lead, untouched, and the new one
}

// A compressed voice begins on its start frame with the song's own first frame there,
// whatever the fill cost: the start frame is fixed after the stream is ready.
TEST(Engine, CompressedVoiceStartsOnItsFrameAfterTheFill) {
    ManualEngine e;
    const auto t = test::compressedTone("c", 1000, 3, -12, -kInf);
    ASSERT_TRUE(t);
    ASSERT_EQ(e->ensureOutput(), PlayError::Ok);
    e.out->renderPeriods(5);
    ASSERT_EQ(startNow(*e.engine, t, 1, kNaN, 1.0), PlayError::Ok);
    EXPECT_EQ(e->leadVoice().startFrame, 5u * 480 + 960);
    e.out->renderPeriods(20);
    const std::vector<std::int16_t> heard = e.heard();
    const std::uint64_t at = e->leadVoice().startFrame + e->chain().latency;
    const auto first = test::firstSoundingFrame(heard, 2, -40);
    ASSERT_TRUE(first);
    EXPECT_NEAR(static_cast<double>(*first), static_cast<double>(at), 2);
    EXPECT_NEAR(test::rmsDbfs(heard, 2, {at + 48, 480}), -15.05, 0.3);
}

// A start at the very end of a compressed song whose reader delivers nothing more takes
// no slot.
TEST(Engine, CompressedStartAtTheEndIsNotLoaded) {
    ManualEngine e;
    const auto real = test::compressedTone("c", 1000, 1, -12, -20);
    ASSERT_TRUE(real);
    auto t = std::make_shared<Track>(*real);
    t->source = [](std::uint64_t, bool) -> std::unique_ptr<FrameSource> { return nullptr; };  // delivers nothing
    ASSERT_EQ(e->ensureOutput(), PlayError::Ok);
    EXPECT_EQ(startNow(*e.engine, t, 1, kNaN, 5.0), PlayError::NotLoaded);  // clamped to the end
    for (int s = 0; s < 4; ++s) EXPECT_EQ(e->mixer().state(s), engine::SlotState::Free);
    // Earlier than the end, the silent source still plays (as silence, reported later).
    EXPECT_EQ(startNow(*e.engine, t, 2, kNaN, 0.5), PlayError::Ok);
}


TEST(Engine, CacheSparesTheLeadsSongAndMayEvictTheNewcomer) {
    ManualEngine e;
    auto song = [](const char* isrc) { return test::decodedTone(isrc, 440, 1, -20, -20); };
    e->setCacheMax(1);
    e->addTrack(song("P"));
    ASSERT_EQ(e->play("P", 0, 1, 0), PlayError::Ok);
    EXPECT_EQ(e->addTrack(song("Q")), std::vector<std::string>{"Q"});  // every older entry is the lead's
    EXPECT_EQ(e->cachedIsrcs(), std::vector<std::string>{"P"});

    e->setCacheMax(3);
    e->addTrack(song("Q"));
    e->addTrack(song("R"));
    EXPECT_EQ(e->setCacheMax(1), (std::vector<std::string>{"Q", "R"}));  // walks past P, oldest first

    // A song stops being spared once another leads.
    e->setCacheMax(2);
    e->addTrack(song("S"));
    EXPECT_EQ(e->addTrack(song("T")), std::vector<std::string>{"S"});
    ASSERT_EQ(e->play("T", 0, 2, 0), PlayError::Ok);
    EXPECT_EQ(e->addTrack(song("U")), std::vector<std::string>{"P"});
    EXPECT_EQ(e->addTrack(song("V")), std::vector<std::string>{"U"});
}

// The status rate follows the glide on the mixer clock: a voice starting at 0.9 and gliding
// over mixer frames start+1000 .. start+2000 (periods of 100 frames, so the clock lands on
// the frames asked for).
TEST(Engine, StatusFollowsTheLeadsGlide) {
    auto o = std::make_unique<ManualOutput>(100);
    ManualOutput* out = o.get();
    Engine e(std::move(o), 48000);
    e.addTrack(test::decodedTone("a", 440, 2, -20, -20));
    CrossfadeArgs args;
    args.isrc = "a";
    args.voice = 7;
    args.seconds = 0.01;
    args.rate = 0.9;
    args.glideStartAfter = 1000.0 / 48000;
    args.glideEndAfter = 2000.0 / 48000;
    ASSERT_EQ(e.crossfade(args), PlayError::Ok);
    const std::uint64_t start = e.leadVoice().startFrame;
    ASSERT_EQ(start, 200u);
    struct Case { std::uint64_t frame; double rate; bool gliding; };
    const Case cases[] = {{0, 0.9, true}, {start + 500, 0.9, true}, {start + 1500, 0.95, true},
                          {start + 2000, 1.0, false}, {start + 3000, 1.0, false}};
    for (const Case& c : cases) {
        out->renderPeriods(static_cast<std::uint32_t>((c.frame - e.mixer().framesRendered()) / 100));
        ASSERT_EQ(e.mixer().framesRendered(), c.frame);
        const EngineStatus s = e.status();
        EXPECT_NEAR(s.rate, c.rate, 1e-12) << c.frame;
        EXPECT_EQ(s.gliding, c.gliding) << c.frame;
        EXPECT_TRUE(s.playing);
        EXPECT_EQ(s.voice, 7u);
    }
}

// Opening on first need: the wanted card, else the default card when the guard consents
// (reported at the next poll), else no output and nothing reported.
TEST(Engine, EnsureOutputFallsBackOnlyWithConsent) {
    enum Guard { None, Allows, Refuses };
    struct Case { const char* wanted; Guard guard; PlayError result; bool fallback; int guardCalls; };
    const Case cases[] = {
        {"Card", None, PlayError::Ok, true, 0},
        {"Card", Allows, PlayError::Ok, true, 1},
        {"Card", Refuses, PlayError::NoOutput, false, 1},
        {"", Allows, PlayError::NoOutput, false, 0},  // the default card itself failed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.wanted << "' guard " << c.guard);
        ManualEngine e;
        int calls = 0;
        if (c.guard != None) e->setFallbackGuard([&calls, &c] { ++calls; return c.guard == Allows; });
        e->setOutput(c.wanted);
        e.out->refused = c.wanted;
        EXPECT_EQ(e->ensureOutput(), c.result);
        EXPECT_EQ(calls, c.guardCalls);
        EXPECT_EQ(e->isOnFallback(), c.fallback);
        EXPECT_EQ(e->status().outputOpen, c.fallback);
        const std::vector<EngineEvent> events = e->poll(EngineClock::now());
        if (c.fallback) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].kind, EngineEvent::Kind::Fallback);
            EXPECT_EQ(events[0].detail, c.wanted);
        } else {
            EXPECT_TRUE(events.empty());
        }
        EXPECT_EQ(e->ensureOutput(), c.result);  // open stays open; closed tries again
    }
    ManualEngine e;
    EXPECT_EQ(e->ensureOutput(), PlayError::Ok);
    EXPECT_TRUE(e->onSoundCard());
    EXPECT_FALSE(e->isOnFallback());
    EXPECT_EQ(e.out->opens, 1u);
}

// Compressed voices that read silence are reported once, when their slot is collected:
// behind the reader (the feeder never tops the ring up here), or after the decoder failed.
TEST(Engine, SilenceReadByACompressedVoiceIsReportedAtItsEnd) {
    const auto real = test::compressedTone("c", 1000, 3, -12, -20);
    ASSERT_TRUE(real);
    {
        ManualEngine e;
        StreamFeeder idle(0, 0);  // never refills: the ring holds only the 1.5 s of the start
        e->feeder = &idle;
        e->addTrack(real);
        ASSERT_EQ(e->play("c", 0, 9, 0), PlayError::Ok);
        e.out->renderPeriods(320);
        const std::vector<EngineEvent> events = e->poll(EngineClock::now());
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].kind, EngineEvent::Kind::Ended);
        EXPECT_EQ(events[0].voice, 9u);
        EXPECT_EQ(events[1].kind, EngineEvent::Kind::Note);
        EXPECT_EQ(events[1].detail, "voice of c read " + std::to_string(real->frames - 72000) +
                                        " frame(s) of silence (the decoder fell behind)");
        e->feeder = nullptr;
    }
    {
        ManualEngine e;
        auto failing = std::make_shared<Track>(*real);
        failing->isrc = std::string(300, 'x');
        failing->source = [](std::uint64_t start, bool) -> std::unique_ptr<FrameSource> {
            return std::make_unique<test::SyntheticSource>(2, start, UINT64_MAX, 4800);
        };
        e->addTrack(failing);
        ASSERT_EQ(e->play(failing->isrc, 0, 3, 0), PlayError::Ok);
        e.out->renderPeriods(320);
        const std::vector<EngineEvent> events = e->poll(EngineClock::now());
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].kind, EngineEvent::Kind::Ended);  // on time, padded with silence
        EXPECT_EQ(events[1].detail, "voice of " + std::string(190, 'x'));  // cut at 199 bytes
    }
}

}  // namespace
}  // namespace zarn::host
