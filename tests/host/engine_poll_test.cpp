// Output losses and returns that no test card can stage, on an output whose render calls
// the test makes itself: a default card that will not reopen, a loss while a clip holds
// the song, and a return asked for again by naming the wanted card.
#include "host/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "support/engine_rig.h"

namespace zarn::host {
namespace {

using namespace std::chrono_literals;

struct Manual {
    Manual() {
        auto owned = std::make_unique<test::ManualOutput>();
        out = owned.get();
        engine = std::make_unique<Engine>(std::move(owned), 48000);
        (void)engine->addTrack(test::decodedTone("song", 440, 10, -12, -16));
    }
    test::ManualOutput* out;  // owned by the engine
    std::unique_ptr<Engine> engine;
};

TEST(EnginePoll, DefaultCardThatStopsAndWillNotReopenIsLostWithoutAFallback) {
    Manual m;
    ASSERT_EQ(m.engine->play("song", 1.5, 7, 0), PlayError::Ok);
    m.out->renderPeriods(20);
    const double before = m.engine->positionNow();
    m.out->refused = "";  // the default card itself
    m.out->event = "stopped";
    const std::vector<EngineEvent> events = m.engine->poll(EngineClock::now());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, EngineEvent::Kind::Lost);
    EXPECT_EQ(events[0].voice, 7u);
    EXPECT_EQ(events[0].isrc, "song");
    EXPECT_EQ(events[0].detail, "refused by the test");
    EXPECT_EQ(m.out->opens, 1u);  // no fallback tried
    const EngineStatus status = m.engine->status();
    EXPECT_FALSE(status.playing);
    EXPECT_FALSE(status.outputOpen);
    EXPECT_DOUBLE_EQ(status.position, before);
}

TEST(EnginePoll, LossWhileAClipHoldsTheSongHoldsItAtTheTakeOver) {
    // Lost by setOutput (outside a poll): ClipEnded comes first at the next poll. Lost by a
    // card stopping inside a poll: Lost then, ClipEnded one poll later.
    for (const bool insidePoll : {false, true}) {
        SCOPED_TRACE(insidePoll ? "inside a poll" : "outside a poll");
        Manual m;
        m.engine->setFallbackGuard([] { return false; });
        ASSERT_TRUE(m.engine->setOutput("Zarn Card").ok);
        ASSERT_EQ(m.engine->play("song", 2, 7, 0), PlayError::Ok);
        m.out->renderPeriods(20);
        ASSERT_EQ(m.engine->playClip(test::decodedTone("clip", 880, 1, -12), 42, 0), PlayError::Ok);
        const double takeOver = m.engine->positionNow();
        m.out->renderPeriods(20);  // the song is out, the clip plays
        ASSERT_TRUE(m.engine->poll(EngineClock::now()).empty());

        if (insidePoll) {
            m.out->refused = "Zarn Card";
            m.out->event = "stopped";
        } else {
            m.out->refused = "Zarn Other";
            EXPECT_EQ(m.engine->setOutput("Zarn Other").reason, "waiting");
        }
        const std::vector<EngineEvent> first = m.engine->poll(EngineClock::now());
        const std::vector<EngineEvent> second = m.engine->poll(EngineClock::now());

        const std::vector<EngineEvent>& clipAt = insidePoll ? second : first;
        ASSERT_EQ(clipAt.size(), insidePoll ? 1u : 2u);
        EXPECT_EQ(clipAt[0].kind, EngineEvent::Kind::ClipEnded);
        EXPECT_EQ(clipAt[0].voice, 42u);
        const EngineEvent& lost = insidePoll ? first.at(0) : first.at(1);
        EXPECT_EQ(lost.kind, EngineEvent::Kind::Lost);
        EXPECT_EQ(lost.voice, 7u);
        EXPECT_EQ(lost.isrc, "song");
        EXPECT_EQ(lost.detail, insidePoll ? "refused by the test" : "waiting for Zarn Other");
        EXPECT_EQ(first.size() + second.size(), 2u);
        EXPECT_FALSE(m.engine->status().playing);
        EXPECT_DOUBLE_EQ(m.engine->positionNow(), takeOver);
    }
}

TEST(EnginePoll, NamingTheWantedCardAgainOnAFallbackRetriesAtTheNextPoll) {
    Manual m;
    m.out->refused = "Zarn Card";
    EXPECT_EQ(m.engine->setOutput("Zarn Card").reason, "waiting");
    ASSERT_EQ(m.engine->play("song", 0, 7, 0), PlayError::Ok);
    const EngineTime t0 = EngineClock::now();
    ASSERT_EQ(m.engine->poll(t0).size(), 1u);  // Fallback
    m.out->refused = "\x01";                     // the card is back
    EXPECT_TRUE(m.engine->poll(t0 + 20ms).empty());  // not due before 3 s
    const OutputResult again = m.engine->setOutput("Zarn Card");
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.reason, "unchanged");
    const std::vector<EngineEvent> events = m.engine->poll(t0 + 40ms);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, EngineEvent::Kind::Restored);
    EXPECT_EQ(events[0].detail, "Zarn Card");
    EXPECT_FALSE(m.engine->isOnFallback());
    // Named again when not on a fallback: nothing to retry.
    EXPECT_EQ(m.engine->setOutput("Zarn Card").reason, "unchanged");
    EXPECT_TRUE(m.engine->poll(t0 + 60ms).empty());
    EXPECT_EQ(m.out->opens, 2u);  // the default, then the wanted card; nothing since
}

}  // namespace
}  // namespace zarn::host
