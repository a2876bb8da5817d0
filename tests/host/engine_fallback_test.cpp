// ctest-labels: soundcard threaded
// Output switching, fallback to the default card and the return to the wanted one, losing
// a card, and the idle close, on the private sound server's cards. Every test listens to
// what the cards (their monitors) or the stream actually play, not only to the events.
#include "host/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <thread>

#include "host/device_output.h"
#include "support/engine_rig.h"
#include "support/sound_server.h"

namespace zarn::host {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kEngineRate = 48000;
constexpr double kHeardDb = -30;  // the song's tone is at about -13.5 dBFS RMS
constexpr double kSilentDb = -60;

// Under ThreadSanitizer on a loaded machine a card's stream is starved now and then for tens
// of milliseconds (seen in every 400 ms recording at a load of 20 on 8 cores, against none
// in the plain build): there, what a card plays cannot show a short hole of our making.
#if defined(__SANITIZE_THREAD__)
constexpr bool kHolesAreOurs = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kHolesAreOurs = false;
#else
constexpr bool kHolesAreOurs = true;
#endif
#else
constexpr bool kHolesAreOurs = true;
#endif

// Second k of the song is a sine of 400 + 100 k Hz: a short recording of what a card plays
// tells which second of the song it was.
std::shared_ptr<const Track> steppedSong(const std::string& isrc, double seconds) {
    auto track = std::make_shared<Track>();
    track->isrc = isrc;
    track->sampleRate = track->sourceRate = kEngineRate;
    track->channels = 2;
    track->frames = static_cast<std::uint64_t>(seconds * kEngineRate);
    track->seconds = static_cast<double>(track->frames) / kEngineRate;
    track->lufs = -std::numeric_limits<double>::infinity();  // played at 0 dB
    track->pcm.resize(track->frames * 2);
    double phase = 0;
    for (std::uint64_t f = 0; f < track->frames; ++f) {
        phase += 2 * M_PI * (400.0 + 100.0 * static_cast<double>(f / kEngineRate)) / kEngineRate;
        const auto s = static_cast<std::int16_t>(std::lround(0.3 * 32767 * std::sin(phase)));
        track->pcm[2 * f] = track->pcm[2 * f + 1] = s;
    }
    track->residentBytes = track->pcm.size() * sizeof(std::int16_t);
    return track;
}

// Playback on a loaded machine (or under a sanitizer) may drop a few milliseconds here and
// there, so the pitch comes from the median period between rising zero crossings, which
// gaps do not bend.
double heardSecond(const std::vector<std::int16_t>& stereo) {
    std::vector<double> periods;
    double last = -1;
    for (std::size_t f = 1; f < stereo.size() / 2; ++f) {
        const double a = stereo[2 * (f - 1)], b = stereo[2 * f];
        if (!(a < 0 && b >= 0)) continue;
        const double at = static_cast<double>(f - 1) + -a / (b - a);
        if (last >= 0) periods.push_back(at - last);
        last = at;
    }
    if (periods.empty()) return -1;
    std::nth_element(periods.begin(), periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2), periods.end());
    return (kEngineRate / periods[periods.size() / 2] - 400.0) / 100.0;
}

// The first monitor recording of the sink (about 300 ms each) in which the song is heard,
// trying for up to 4 s: a test card without a keeper stream may hold a new stream back for
// up to 2 s. Empty when none was.
std::vector<std::int16_t> soundOn(std::string_view sink) {
    const auto end = std::chrono::steady_clock::now() + 4s;
    do {
        std::vector<std::int16_t> heard = test::recordMonitor(sink, 300);
        if (test::rmsDbfs(heard, 2) > kHeardDb) return heard;
    } while (std::chrono::steady_clock::now() < end);
    return {};
}

std::string describe(const EngineEvent& e) {
    static const char* const kNames[] = {"ended", "lost", "fallback", "restored", "clipEnded", "note"};
    std::ostringstream text;
    text << kNames[static_cast<int>(e.kind)];
    if (e.voice != 0) text << " " << e.voice;
    if (!e.isrc.empty()) text << " " << e.isrc;
    if (!e.detail.empty()) text << ": " << e.detail;
    return text.str();
}

std::vector<std::string> describe(const std::vector<EngineEvent>& events) {
    std::vector<std::string> texts;
    for (const EngineEvent& e : events) texts.push_back(describe(e));
    return texts;
}

using Texts = std::vector<std::string>;

// An engine as the control process wires it, on the sound server's cards, with a stepped
// song and a 0.3 s one cached.
class Rig {
public:
    Rig() : rig_({test::EngineRig::Card::SoundCard, false, false}), engine(rig_.engine()) {
        (void)engine.addTrack(steppedSong("song", 30));
        (void)engine.addTrack(steppedSong("short", 0.3));
    }

    // The guard the control process installs: no fallback while `other` has a card open.
    void objectWhileOnCard(const Rig& other) {
        engine.setFallbackGuard([&other] { return !other.engine.onSoundCard(); });
    }

    // Takes `card` away, names it and plays the song from `offsetSec`: the engine falls back
    // to the default card. The time of the poll that reported the fallback.
    EngineTime fallBackFrom(test::TestCard& card, double offsetSec) {
        EXPECT_TRUE(card.unplug());
        const OutputResult reply = engine.setOutput(card.description());
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.reason, "waiting");
        EXPECT_EQ(reply.detail, "");
        EXPECT_FALSE(engine.status().outputOpen);  // nothing opens before a play
        EXPECT_EQ(engine.play("song", offsetSec, 7, 0), PlayError::Ok);
        const EngineTime now = EngineClock::now();
        EXPECT_EQ(describe(engine.poll(now)), Texts{"fallback: " + card.description()});
        EXPECT_TRUE(engine.isOnFallback());
        return now;
    }

    // Polls every 20 ms on the real clock until an event comes; the events and that poll's time.
    std::pair<std::vector<EngineEvent>, EngineTime> pollUntilEvent(std::chrono::milliseconds timeout) {
        const EngineTime end = EngineClock::now() + timeout;
        for (;;) {
            const EngineTime now = EngineClock::now();
            std::vector<EngineEvent> events = engine.poll(now);
            if (!events.empty() || now >= end) return {std::move(events), now};
            std::this_thread::sleep_for(20ms);
        }
    }

    // Every event of 20 ms polls on the real clock over `span`.
    std::vector<EngineEvent> pollFor(std::chrono::milliseconds span) {
        std::vector<EngineEvent> all;
        const EngineTime end = EngineClock::now() + span;
        while (EngineClock::now() < end) {
            for (EngineEvent& e : engine.poll(EngineClock::now())) all.push_back(std::move(e));
            std::this_thread::sleep_for(20ms);
        }
        return all;
    }

    // The last `frames` frames of the stream, once that many new ones have come.
    std::vector<std::int16_t> freshStream(std::uint64_t frames) {
        if (!rig_.chunks().waitFrames(rig_.chunks().frames() + frames, 3s)) return {};
        const std::vector<std::int16_t> pcm = rig_.chunks().pcm();
        return {pcm.end() - static_cast<std::ptrdiff_t>(2 * frames), pcm.end()};
    }

    [[nodiscard]] double position() const { return engine.status().position; }

private:
    test::EngineRig rig_;

public:
    Engine& engine;
};

// The song plays on `sink`, at a second no earlier than the one it had reached at
// `fromSec` (it went on rather than starting over) and no later than where it is now.
void expectSongOn(std::string_view sink, double fromSec, const Rig& rig) {
    const std::vector<std::int16_t> heard = soundOn(sink);
    ASSERT_FALSE(heard.empty()) << "nothing plays on " << sink;
    const double second = heardSecond(heard);
    EXPECT_GE(second, std::floor(fromSec) - 1.0) << "on " << sink;
    EXPECT_LE(second, rig.position() + 1.0) << "on " << sink;
}

void expectSilence(std::string_view sink) {
    EXPECT_LT(test::rmsDbfs(test::recordMonitor(sink, 300), 2), kSilentDb) << "something plays on " << sink;
}

class EngineOutput : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(test::soundServerUp()) << "the private sound server is not running"; }
    void TearDown() override { test::setDefaultSink("zarn_desk"); }
};

TEST_F(EngineOutput, AbsentWantedCardFallsBackToTheDefaultAndIsReturnedToWithinAReturnPeriod) {
    // The guard allows the fallback while the other engine is closed or on a stream.
    for (const bool otherOnStream : {false, true}) {
        SCOPED_TRACE(otherOnStream ? "other engine on a stream" : "other engine closed");
        test::TestCard card("Zarn Return Card");
        Rig a, b;
        a.objectWhileOnCard(b);
        if (otherOnStream) {
            ASSERT_TRUE(b.engine.setOutput("stream:zone-b").ok);
            ASSERT_EQ(b.engine.play("song", 0, 9, 0), PlayError::Ok);
        }
        const EngineTime t0 = a.fallBackFrom(card, 4);
        EXPECT_EQ(test::streamsOn("zarn_desk"), 1);
        expectSongOn("zarn_desk", 4, a);

        ASSERT_TRUE(card.plugIn());
        EXPECT_EQ(describe(a.engine.poll(t0 + 2999ms)), Texts{});  // the return is not due yet
        EXPECT_EQ(test::streamsOn(card.sinkName()), 0);
        const double before = a.position();
        EXPECT_EQ(describe(a.engine.poll(t0 + 3s)), Texts{"restored: Zarn Return Card"});
        EXPECT_EQ(test::streamsOn(card.sinkName()), 1);
        EXPECT_EQ(test::streamsOn("zarn_desk"), 0);
        EXPECT_FALSE(a.engine.isOnFallback());
        expectSongOn(card.sinkName(), before, a);
        EXPECT_TRUE(a.engine.status().playing);
    }
}

TEST_F(EngineOutput, GuardThatStartsRefusingTakesTheEngineOffTheDefaultCardAtOnce) {
    // Wanted card absent: Lost, the song held; present: back on it at once.
    for (const bool wantedPresent : {false, true}) {
        SCOPED_TRACE(wantedPresent ? "wanted card back" : "wanted card absent");
        test::TestCard card("Zarn Guarded Card");
        Rig a, b;
        a.objectWhileOnCard(b);
        const EngineTime t0 = a.fallBackFrom(card, 3);
        expectSongOn("zarn_desk", 3, a);
        if (wantedPresent) {
            ASSERT_TRUE(card.plugIn());
        }

        ASSERT_TRUE(b.engine.setOutput("Studio Monitors").ok);
        ASSERT_EQ(b.engine.play("song", 0, 9, 0), PlayError::Ok);
        const double before = a.position();
        const std::vector<EngineEvent> events = a.engine.poll(t0 + 20ms);  // long before 3 s
        EXPECT_EQ(test::streamsOn("zarn_desk"), 0);
        if (wantedPresent) {
            EXPECT_EQ(describe(events), Texts{"restored: Zarn Guarded Card"});
            expectSongOn(card.sinkName(), before, a);
            continue;
        }
        EXPECT_EQ(describe(events), Texts{"lost 7 song: waiting for Zarn Guarded Card"});
        const EngineStatus held = a.engine.status();
        EXPECT_FALSE(held.playing);
        EXPECT_FALSE(held.outputOpen);
        EXPECT_NEAR(held.position, before, 0.2);
        expectSilence("zarn_desk");
        EXPECT_NEAR(a.position(), held.position, 1e-9);  // held, not moving

        // While the other engine keeps its card, no fallback and nothing reported.
        EXPECT_EQ(a.engine.resume(8), PlayError::NoOutput);
        EXPECT_EQ(describe(a.engine.poll(t0 + 40ms)), Texts{});
        // Once it is on a stream instead, the song resumes where it was held.
        ASSERT_TRUE(b.engine.setOutput("stream:zone-b").ok);
        ASSERT_FALSE(b.engine.onSoundCard());
        ASSERT_EQ(a.engine.resume(8), PlayError::Ok);
        EXPECT_EQ(describe(a.engine.poll(t0 + 60ms)), Texts{"fallback: Zarn Guarded Card"});
        expectSongOn("zarn_desk", held.position, a);
    }
}

TEST_F(EngineOutput, FirstPlayWithTheGuardRefusingOpensNothing) {
    Rig a, b;
    a.objectWhileOnCard(b);
    ASSERT_TRUE(b.engine.setOutput("Studio Monitors").ok);
    ASSERT_EQ(b.engine.play("song", 0, 9, 0), PlayError::Ok);
    ASSERT_TRUE(a.engine.setOutput("Zarn Never There").ok);
    EXPECT_EQ(a.engine.play("song", 0, 7, 0), PlayError::NoOutput);
    EXPECT_EQ(describe(a.engine.poll(EngineClock::now())), Texts{});
    EXPECT_FALSE(a.engine.status().outputOpen);
    EXPECT_EQ(test::streamsOn("zarn_desk"), 0);
}

TEST_F(EngineOutput, UnpluggedCardIsReopenedFallenBackFromOrLost) {
    enum class Then { ReplugBeforePoll, FallBack, GuardRefuses };
    for (const Then then : {Then::ReplugBeforePoll, Then::FallBack, Then::GuardRefuses}) {
        SCOPED_TRACE(static_cast<int>(then));
        test::TestCard card("Zarn Unplugged Card");
        Rig a, b;
        a.objectWhileOnCard(b);
        ASSERT_TRUE(a.engine.setOutput("Zarn Unplugged Card").ok);
        ASSERT_EQ(a.engine.play("song", 2, 7, 0), PlayError::Ok);
        EXPECT_EQ(describe(a.engine.poll(EngineClock::now())), Texts{});
        expectSongOn(card.sinkName(), 2, a);
        if (then == Then::GuardRefuses) {
            ASSERT_TRUE(b.engine.setOutput("Studio Monitors").ok);
            ASSERT_EQ(b.engine.play("song", 0, 9, 0), PlayError::Ok);
        }

        const double before = a.position();
        ASSERT_TRUE(card.unplug());
        if (then == Then::ReplugBeforePoll) {
            std::this_thread::sleep_for(200ms);  // the card's "stopped" is pending by now
            ASSERT_TRUE(card.plugIn());
            EXPECT_EQ(describe(a.pollFor(300ms)), Texts{"note: card \"Zarn Unplugged Card\" stopped on its own -- reopened"});
            EXPECT_EQ(test::streamsOn(card.sinkName()), 1);
            EXPECT_FALSE(a.engine.isOnFallback());
            expectSongOn(card.sinkName(), before, a);
            continue;
        }
        const auto [events, when] = a.pollUntilEvent(3s);
        if (then == Then::GuardRefuses) {
            EXPECT_EQ(describe(events), Texts{"lost 7 song: no playback device named \"Zarn Unplugged Card\""});
            EXPECT_FALSE(a.engine.status().outputOpen);
            EXPECT_FALSE(a.engine.status().playing);
            EXPECT_NEAR(a.position(), before, 1.0);
            EXPECT_EQ(test::streamsOn("zarn_desk"), 0);
            continue;
        }
        EXPECT_EQ(describe(events), Texts{"fallback: Zarn Unplugged Card"});
        expectSongOn("zarn_desk", before, a);
        // The card comes back under the same name: the engine returns to it.
        ASSERT_TRUE(card.plugIn());
        const double returning = a.position();
        EXPECT_EQ(describe(a.engine.poll(when + 2900ms)), Texts{});
        EXPECT_EQ(describe(a.engine.poll(when + 3s)), Texts{"restored: Zarn Unplugged Card"});
        EXPECT_EQ(test::streamsOn("zarn_desk"), 0);
        expectSongOn(card.sinkName(), returning, a);
    }
}

TEST_F(EngineOutput, DefaultCardStoppingWhileTheWantedOneIsBackEndsTheFallbackWithRestored) {
    test::TestCard standIn("Zarn Stand-in Card");
    ASSERT_TRUE(standIn.makeDefault());
    test::TestCard card("Zarn Wanted Card");
    Rig a;
    const EngineTime t0 = a.fallBackFrom(card, 2);
    EXPECT_EQ(test::streamsOn(standIn.sinkName()), 1);

    ASSERT_TRUE(card.plugIn());
    ASSERT_EQ(test::runTool({"pactl", "suspend-sink", standIn.sinkName(), "1"}).status, 0);
    // Polled on a clock that stays short of the 3 s return: only the card event can act.
    std::vector<EngineEvent> events;
    test::waitFor([&] {
        events = a.engine.poll(t0 + 20ms);
        return !events.empty();
    }, 2s);
    EXPECT_EQ(describe(events), Texts{"restored: Zarn Wanted Card"});
    EXPECT_FALSE(a.engine.isOnFallback());
    EXPECT_EQ(test::streamsOn(card.sinkName()), 1);
    expectSongOn(card.sinkName(), 2, a);
}

TEST_F(EngineOutput, DefaultCardRemovedUnderTheDefaultStreamPlaysOnWithoutAnEvent) {
    test::TestCard card("Zarn Default Card");
    ASSERT_TRUE(card.makeDefault());
    Rig a;
    ASSERT_EQ(a.engine.play("song", 2, 7, 0), PlayError::Ok);  // the wanted name is empty
    EXPECT_EQ(test::streamsOn(card.sinkName()), 1);
    expectSongOn(card.sinkName(), 2, a);
    ASSERT_TRUE(test::setDefaultSink("zarn_desk"));  // where the server moves the stream
    const double before = a.position();
    ASSERT_TRUE(card.unload());
    EXPECT_EQ(describe(a.pollFor(500ms)), Texts{});  // "rerouted" is taken and ignored
    EXPECT_TRUE(a.engine.status().playing);
    EXPECT_EQ(test::streamsOn("zarn_desk"), 1);
    expectSongOn("zarn_desk", before, a);
}

TEST_F(EngineOutput, SwitchingOutputsWhilePlayingKeepsTheSongGoing) {
    Rig a;
    ASSERT_EQ(a.engine.setOutput("Café Speakers (USB)").reason, "ok");
    ASSERT_EQ(a.engine.play("song", 2, 7, 0), PlayError::Ok);
    expectSongOn("zarn_cafe", 2, a);

    struct Step { const char* name; const char* sink; };  // sink empty: the stream
    const Step steps[] = {
        {"Studio Monitors", "zarn_studio"},
        {"", "zarn_desk"},
        {"stream:zone-1", ""},
        {"Café Speakers (USB)", "zarn_cafe"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const double before = a.position();
        const OutputResult reply = a.engine.setOutput(step.name);
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.reason, "ok");
        EXPECT_EQ(a.engine.wantedName(), step.name);
        EXPECT_GE(a.position(), before);
        if (*step.sink != '\0') {
            EXPECT_EQ(test::streamsOn(step.sink), 1);
            expectSongOn(step.sink, before, a);
        } else {
            const std::vector<std::int16_t> chunk = a.freshStream(12000);
            ASSERT_FALSE(chunk.empty());
            EXPECT_GT(test::rmsDbfs(chunk, 2), kHeardDb);
            EXPECT_GE(heardSecond(chunk), std::floor(before) - 1.0);
            EXPECT_EQ(test::streamsOn("zarn_desk"), 0);
        }
    }
    EXPECT_EQ(describe(a.engine.poll(EngineClock::now())), Texts{});
    EXPECT_TRUE(a.engine.status().playing);

    // Replies that change nothing.
    struct Refusal { const char* name; bool ok; const char* reason; };
    const Refusal refusals[] = {
        {"Café Speakers (USB)", true, "unchanged"},
        {"stream:", false, "sink_unavailable"},
        {"stream:a b", false, "sink_unavailable"},
        {"vemo:0123abc", false, "sink_unavailable"},
        {"vemo:0123ABCD", false, "sink_unavailable"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        const OutputResult reply = a.engine.setOutput(r.name);
        EXPECT_EQ(reply.ok, r.ok);
        EXPECT_EQ(reply.reason, r.reason);
        EXPECT_EQ(a.engine.wantedName(), "Café Speakers (USB)");
    }
    EXPECT_EQ(test::streamsOn("zarn_cafe"), 1);
    EXPECT_EQ(describe(a.engine.poll(EngineClock::now())), Texts{});
}

TEST_F(EngineOutput, SwitchingToACardThatRefusesToOpen) {
    test::TestCard card("Zarn Full Card");
    test::CardFiller filler(card.sinkName());
    ASSERT_TRUE(filler.full());
    Rig a, b;
    a.objectWhileOnCard(b);
    ASSERT_TRUE(a.engine.setOutput("Studio Monitors").ok);
    ASSERT_EQ(a.engine.play("song", 2, 7, 0), PlayError::Ok);

    // Present but refusing: the reply says so, yet the wanted name has changed and the
    // engine plays on the default card, trying the wanted one every 3 s.
    const OutputResult reply = a.engine.setOutput("Zarn Full Card");
    EXPECT_EQ(reply.ok, false);
    EXPECT_EQ(reply.reason, "open_failed");
    EXPECT_EQ(reply.detail, device::deviceErrorText(device::DeviceError::OpenRefused));
    EXPECT_EQ(a.engine.wantedName(), "Zarn Full Card");
    const EngineTime t0 = EngineClock::now();
    EXPECT_EQ(describe(a.engine.poll(t0)), Texts{"fallback: Zarn Full Card"});
    expectSongOn("zarn_desk", 2, a);
    EXPECT_EQ(describe(a.engine.poll(t0 + 3s)), Texts{});  // tried, refused: stays on the default
    EXPECT_TRUE(a.engine.isOnFallback());
    EXPECT_EQ(test::streamsOn("zarn_desk"), 1);

    filler.empty();
    const double before = a.position();
    EXPECT_EQ(describe(a.engine.poll(t0 + 6s)), Texts{"restored: Zarn Full Card"});
    expectSongOn(card.sinkName(), before, a);

    // With the guard refusing, the same refusal loses the output, saying why.
    ASSERT_TRUE(a.engine.setOutput("Studio Monitors").ok);
    test::CardFiller again(card.sinkName());
    ASSERT_TRUE(again.full());
    ASSERT_TRUE(b.engine.setOutput("Desk Speakers").ok);
    ASSERT_EQ(b.engine.play("song", 0, 9, 0), PlayError::Ok);
    const OutputResult lost = a.engine.setOutput("Zarn Full Card");
    EXPECT_EQ(lost.reason, "open_failed");
    EXPECT_EQ(describe(a.engine.poll(EngineClock::now())), Texts{"lost 7 song: " + lost.detail});
    EXPECT_FALSE(a.engine.status().outputOpen);
    EXPECT_EQ(test::streamsOn("zarn_studio"), 0);
}

// The longest run of frames in which every sample is near zero: the tone at -10 dBFS peak
// never stays there for more than a sample or two, a stream that stops for a moment does.
std::uint64_t longestHole(const std::vector<std::int16_t>& stereo, std::uint64_t fromFrame) {
    std::uint64_t longest = 0, run = 0;
    for (std::uint64_t f = fromFrame; f < stereo.size() / 2; ++f) {
        const bool quiet = std::abs(stereo[2 * f]) < 300 && std::abs(stereo[2 * f + 1]) < 300;
        run = quiet ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

TEST_F(EngineOutput, RefusedReturnAttemptLeavesTheDefaultCardPlayingWithoutAGap) {
    test::TestCard card("Zarn Refusing Card");
    test::CardFiller filler(card.sinkName());
    ASSERT_TRUE(filler.full());
    Rig a;
    ASSERT_EQ(a.engine.setOutput("Zarn Refusing Card").reason, "ok");  // present, but refuses
    ASSERT_EQ(a.engine.play("song", 2, 7, 0), PlayError::Ok);
    const EngineTime t0 = EngineClock::now();
    EXPECT_EQ(describe(a.engine.poll(t0)), Texts{"fallback: Zarn Refusing Card"});
    expectSongOn("zarn_desk", 2, a);
    const std::vector<std::string> stream = test::streamIdsOn("zarn_desk");
    ASSERT_EQ(stream.size(), 1u);

    // What the default card plays across each attempt, 200 ms of it on either side by the
    // server's clock. Closing and reopening the default card for the attempt leaves a hole
    // of 10 ms or more every time; a stream starved for a moment on a loaded machine leaves
    // one now and then, so one attempt in three without a hole is enough. Where holes come
    // from the build itself, the same stream playing on throughout tells the two apart.
    std::vector<std::uint64_t> holes;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        test::MonitorRecording recording("zarn_desk");
        ASSERT_TRUE(recording.waitFrames(9600, 10s));
        EXPECT_EQ(describe(a.engine.poll(t0 + attempt * 3s)), Texts{});  // tried, refused
        EXPECT_TRUE(a.engine.isOnFallback());
        ASSERT_TRUE(recording.waitFrames(19200, 10s));
        holes.push_back(longestHole(recording.stop(), 960));
        if (holes.back() < 48) break;
    }
    if (kHolesAreOurs) {
        EXPECT_LT(*std::min_element(holes.begin(), holes.end()), 48u)
            << "longest hole per attempt, frames: " << ::testing::PrintToString(holes);
    }
    EXPECT_EQ(test::streamIdsOn("zarn_desk"), stream);  // the same stream played on throughout
    EXPECT_TRUE(a.engine.status().playing);
}

// A card removed and added again at once is listed whenever the engine looks, but the
// server ended the stream that played on it: the engine reopens it, with a log line and
// without an event.
TEST_F(EngineOutput, CardThatVanishesAndComesBackAtOnceIsReopened) {
    test::TestCard card("Zarn Blinking Card");
    Rig a;
    ASSERT_EQ(a.engine.setOutput(card.description()).reason, "ok");
    ASSERT_EQ(a.engine.play("song", 2, 7, 0), PlayError::Ok);
    EXPECT_EQ(describe(a.engine.poll(EngineClock::now())), Texts{});
    expectSongOn(card.sinkName(), 2, a);

    ASSERT_TRUE(card.unload());
    ASSERT_TRUE(card.plugIn());
    std::this_thread::sleep_for(200ms);
    const double stopped = a.position();
    std::vector<EngineEvent> events;
    EXPECT_TRUE(test::waitFor([&] {
        for (EngineEvent& e : a.engine.poll(EngineClock::now())) events.push_back(std::move(e));
        return a.position() > stopped + 0.5;
    }, 15s)) << "the song stays at " << stopped << " s";
    // No device event (the song never left its card), but the gap is logged: the control
    // process writes every note as "engine NAME: " and the note.
    EXPECT_EQ(describe(events), Texts{"note: card \"" + card.description() + "\" stopped on its own -- reopened"});
    EXPECT_TRUE(a.engine.status().outputOpen);
    EXPECT_FALSE(a.engine.isOnFallback());
    EXPECT_EQ(test::streamsOn(card.sinkName()), 1);
    expectSongOn(card.sinkName(), stopped, a);
}

TEST_F(EngineOutput, ReturnAttemptRefusedWhileTheGuardRefusesLosesWithTheOpensSentence) {
    test::TestCard card("Zarn Full Return");
    Rig a, b;
    a.objectWhileOnCard(b);
    const EngineTime t0 = a.fallBackFrom(card, 2);
    ASSERT_TRUE(card.plugIn());
    test::CardFiller filler(card.sinkName());
    ASSERT_TRUE(filler.full());
    ASSERT_TRUE(b.engine.setOutput("Studio Monitors").ok);
    ASSERT_EQ(b.engine.play("song", 0, 9, 0), PlayError::Ok);
    EXPECT_EQ(describe(a.engine.poll(t0 + 20ms)),
              Texts{"lost 7 song: " + std::string(device::deviceErrorText(device::DeviceError::OpenRefused))});
    EXPECT_EQ(test::streamsOn("zarn_desk"), 0);
}

TEST_F(EngineOutput, OutputClosesAfterMoreThanFifteenIdleSeconds) {
    Rig a;
    ASSERT_TRUE(a.engine.setOutput("Studio Monitors").ok);
    ASSERT_EQ(a.engine.play("song", 0, 7, 0), PlayError::Ok);
    const EngineTime t0 = EngineClock::now();
    a.engine.poll(t0);  // playing: active at t0
    a.engine.stop();
    // Let the stop's fade play out, so that the slot is free by the next poll.
    ASSERT_TRUE(test::waitFor([&] {
        for (int s = 0; s < engine::Mixer::kSlots; ++s) {
            const engine::SlotState state = a.engine.mixer().state(s);
            if (state == engine::SlotState::Claimed || state == engine::SlotState::Live) return false;
        }
        return true;
    }, 2s));
    a.engine.poll(t0 + 15s);
    EXPECT_TRUE(a.engine.status().outputOpen);
    EXPECT_EQ(test::streamsOn("zarn_studio"), 1);
    EXPECT_EQ(describe(a.engine.poll(t0 + 15s + 1ns)), Texts{});
    EXPECT_FALSE(a.engine.status().outputOpen);
    EXPECT_EQ(test::streamsOn("zarn_studio"), 0);

    // The next start opens it again.
    ASSERT_EQ(a.engine.play("song", 5, 8, 0), PlayError::Ok);
    EXPECT_TRUE(a.engine.status().outputOpen);
    expectSongOn("zarn_studio", 5, a);
}

TEST_F(EngineOutput, SongThatJustEndedIsReportedEndedNotLostWhenTheOutputGoes) {
    Rig a, b;
    a.objectWhileOnCard(b);
    ASSERT_TRUE(b.engine.setOutput("Studio Monitors").ok);
    ASSERT_EQ(b.engine.play("song", 0, 9, 0), PlayError::Ok);
    ASSERT_TRUE(a.engine.setOutput("Café Speakers (USB)").ok);
    ASSERT_EQ(a.engine.play("short", 0, 7, 0), PlayError::Ok);
    const int slot = a.engine.leadVoice().slot;
    ASSERT_GE(slot, 0);
    ASSERT_TRUE(test::waitFor([&] { return a.engine.mixer().state(slot) == engine::SlotState::Finished; }, 3s));
    // Switching to an absent card with the guard refusing loses the output.
    EXPECT_EQ(a.engine.setOutput("Zarn Nowhere").reason, "waiting");
    EXPECT_EQ(describe(a.engine.poll(EngineClock::now())), Texts{"ended 7 short"});
    EXPECT_FALSE(a.engine.status().outputOpen);
    EXPECT_DOUBLE_EQ(a.position(), 0.3);
}

}  // namespace
}  // namespace zarn::host
