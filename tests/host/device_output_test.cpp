// ctest-labels: soundcard threaded
// The sound-card output and the device listing against the private sound server.
#include "host/device_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "support/sound_server.h"

namespace zarn::host {
namespace {

using namespace std::chrono_literals;

// Counts the frames the output asks for and writes silence into them; the counter is atomic
// because the callback runs on the output's thread while the test thread reads it.
struct FrameCount {
    std::atomic<std::uint64_t> frames{0};
    RenderCallback callback() {
        return [this](float* out, std::uint32_t n, std::uint32_t c) {
            // The frame and channel counts are widened to size_t before multiplying, so the
            // interleaved buffer length cannot wrap in 32-bit arithmetic.
            std::fill(out, out + std::size_t{n} * c, 0.0f);
            frames.fetch_add(n);
        };
    }
    // A new sink that no other stream keeps busy hands a new stream its first periods at
    // once and then may wait up to 2 s: count from the open, not from now.
    RenderCallback fresh() {
        frames = 0;
        return callback();
    }
    // called() passes once any frame has arrived since the last reset, so the periods handed over
    // at open count. flows() needs a frame after its own call, which shows the stream is still
    // running.
    bool called() { return test::waitFor([&] { return frames.load() > 0; }, 3s); }
    bool flows() {
        const std::uint64_t start = frames.load();
        return test::waitFor([&] { return frames.load() > start; }, 3s);
    }
};

// Polls like the engine (every 20 ms) until an event comes; "" on timeout.
std::string nextEvent(DeviceOutput& output, std::chrono::milliseconds timeout) {
    std::string event;
    test::waitFor([&] {
        event = output.takeEvent();
        // The sleep follows only an empty take, so a waiting event comes back without delay.
        if (event.empty()) std::this_thread::sleep_for(10ms);
        return !event.empty();
    }, timeout);
    return event;
}

// Returns false at the first event seen within the span; tests call it right after an expected
// event to show that the event came only once.
bool quietFor(DeviceOutput& output, std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        if (!output.takeEvent().empty()) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class CardOutput : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(test::soundServerUp()) << "the private sound server is not running"; }
    // The default-card test makes its own card the default, so each test ends by making zarn_desk
    // the default again.
    void TearDown() override { test::setDefaultSink("zarn_desk"); }
};

TEST_F(CardOutput, ListsCardNamesAsReportedWithTheDefaultMarked) {
    const std::vector<DeviceEntry> list = listDevices();
    const auto find = [&](const std::string& name) {
        return std::find_if(list.begin(), list.end(), [&](const DeviceEntry& e) { return e.name == name; });
    };
    ASSERT_NE(find("Desk Speakers"), list.end());
    ASSERT_NE(find("Café Speakers (USB)"), list.end());
    ASSERT_NE(find("Studio Monitors"), list.end());
    EXPECT_TRUE(find("Desk Speakers")->isDefault);
    EXPECT_FALSE(find("Café Speakers (USB)")->isDefault);
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const DeviceEntry& e) { return e.isDefault; }), 1);
    // Iterators into one vector compare by position, so this checks that Desk Speakers is listed
    // before Café Speakers (USB).
    EXPECT_LT(find("Desk Speakers"), find("Café Speakers (USB)"));
}

TEST_F(CardOutput, OpensCardsByExactOrMatchingNameAndReopens) {
    struct Case { const char* name; const char* sink; };
    // The last two cases both land on zarn_desk, so the released-sink check below only runs when
    // the sink changes.
    const Case cases[] = {
        {"Studio Monitors", "zarn_studio"},
        {"café speakers (usb) (0d8c:0014)", "zarn_cafe"},   // USB id off, then case-blind
        {"Desk Speakers (USB)", "zarn_desk"},                // transport suffix off
        {"", "zarn_desk"},                                   // the system default card
    };
    DeviceOutput output;
    FrameCount count;
    std::string error = "untouched";
    const char* previous = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each open after the first is made on an output that is already open. A success must
        // leave the error string untouched.
        ASSERT_TRUE(output.open(c.name, 48000, count.callback(), error));   // reopens
        EXPECT_EQ(error, "untouched");
        EXPECT_TRUE(output.isOpen());
        EXPECT_TRUE(count.flows());
        EXPECT_GT(output.periodFrames(), 0u);
        EXPECT_EQ(test::streamsOn(c.sink), 1);
        // Zero streams on the previous sink shows that reopening released the old stream rather
        // than adding a second one.
        if (previous != nullptr && std::string(previous) != c.sink) {
            EXPECT_EQ(test::streamsOn(previous), 0);
        }
        previous = c.sink;
    }
    output.close();
    EXPECT_FALSE(output.isOpen());
    // After close, the period size reads 0 and the default sink holds no stream.
    EXPECT_EQ(output.periodFrames(), 0u);
    EXPECT_EQ(test::streamsOn("zarn_desk"), 0);
}

TEST_F(CardOutput, ExactNameWinsThenTheEarliestLooseMatch) {
    // The two names differ only in case; the lower-case card is created first, so it is listed
    // first.
    test::TestCard lower("zarn pair");
    test::TestCard exact("Zarn Pair");
    ASSERT_TRUE(lower.present() && exact.present());
    DeviceOutput output;
    FrameCount count;
    std::string error;
    ASSERT_TRUE(output.open("Zarn Pair", 48000, count.callback(), error)) << error;
    EXPECT_EQ(test::streamsOn(exact.sinkName()), 1);      // though "zarn pair" is listed first
    // With a transport suffix, neither name matches exactly, so both match loosely and the earlier
    // listed card wins.
    ASSERT_TRUE(output.open("Zarn Pair (USB)", 48000, count.callback(), error)) << error;
    EXPECT_EQ(test::streamsOn(lower.sinkName()), 1);      // both match loosely: the earlier wins
    EXPECT_EQ(test::streamsOn(exact.sinkName()), 0);
}

TEST_F(CardOutput, UnknownNamesFailWithTheirSentenceAndLeaveTheOutputClosed) {
    DeviceOutput output;
    FrameCount count;
    std::string error;
    ASSERT_TRUE(output.open("Studio Monitors", 48000, count.callback(), error));
    // The failed open also leaves nothing open: the Studio Monitors stream is gone, as checked
    // below.
    EXPECT_FALSE(output.open("Speakers", 48000, count.callback(), error));
    EXPECT_EQ(error, "no playback device named \"Speakers\"");
    EXPECT_FALSE(output.isOpen());
    EXPECT_EQ(output.periodFrames(), 0u);
    EXPECT_EQ(test::streamsOn("zarn_studio"), 0);          // the earlier card was released

    // hasDevice rejects an empty name, although open("") picks the system default card.
    EXPECT_FALSE(output.hasDevice(""));
    EXPECT_FALSE(output.hasDevice("Speakers"));
    EXPECT_FALSE(output.hasDevice("Café Speakers"));       // a listed name is never stripped
    EXPECT_TRUE(output.hasDevice("Café Speakers (USB)"));
    EXPECT_TRUE(output.hasDevice("CAFé SPEAKERS (USB) (1234:abcd)"));
    EXPECT_EQ(output.takeEvent(), "");
}

TEST_F(CardOutput, CardThatGoesAwayIsStoppedOnceAndFoundAgainWhenBack) {
    enum class Removal { Unplug, PlainUnload };
    // Both ways of removing the card must give the same single "stopped" event.
    for (const Removal removal : {Removal::Unplug, Removal::PlainUnload}) {
        SCOPED_TRACE(removal == Removal::Unplug ? "unplug" : "plain unload");
        test::TestCard card(removal == Removal::Unplug ? "Zarn Going" : "Zarn Vanishing");
        ASSERT_TRUE(card.present());
        DeviceOutput output;
        FrameCount count;
        std::string error;
        // fresh() resets the count before the open, since a new sink may hand over its first
        // periods at once.
        ASSERT_TRUE(output.open(card.description(), 48000, count.fresh(), error)) << error;
        EXPECT_TRUE(count.called());
        EXPECT_EQ(output.takeEvent(), "");

        ASSERT_TRUE(removal == Removal::Unplug ? card.unplug() : card.unload());
        EXPECT_EQ(nextEvent(output, 3s), "stopped");
        EXPECT_TRUE(quietFor(output, 500ms));
        // A stopped output still counts as open until close is called.
        EXPECT_TRUE(output.isOpen());                      // until its owner closes it
        EXPECT_FALSE(output.hasDevice(card.description()));

        ASSERT_TRUE(card.plugIn());
        EXPECT_TRUE(output.hasDevice(card.description()));
        // Opening again after plug-in must bind a new stream to the returned sink.
        ASSERT_TRUE(output.open(card.description(), 48000, count.fresh(), error)) << error;
        EXPECT_TRUE(count.called());
        EXPECT_EQ(test::streamsOn(card.sinkName()), 1);
        output.close();
        // A closed output reports no events, even after the earlier removal.
        EXPECT_EQ(output.takeEvent(), "");                 // closed: nothing is taken
    }
}

TEST_F(CardOutput, DefaultCardStreamReportsReroutedAndPlaysOn) {
    test::TestCard card("Zarn Default");
    ASSERT_TRUE(card.present() && card.makeDefault());
    DeviceOutput output;
    FrameCount count;
    std::string error;
    ASSERT_TRUE(output.open("", 48000, count.callback(), error)) << error;
    EXPECT_EQ(test::streamsOn(card.sinkName()), 1);
    // The stream sat on the default card, so losing that card should move it to another sink and
    // report "rerouted" instead of "stopped".
    ASSERT_TRUE(card.unload());
    EXPECT_EQ(nextEvent(output, 2s), "rerouted");
    // Frames keep arriving after the reroute, and the quiet check shows the event came only once.
    EXPECT_TRUE(count.flows());
    EXPECT_TRUE(quietFor(output, 300ms));
    EXPECT_TRUE(output.isOpen());
}

}  // namespace
}  // namespace zarn::host
