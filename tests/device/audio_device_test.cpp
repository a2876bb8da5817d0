// ctest-labels: soundcard threaded
// The sound-card layer against the private sound server and its real (null) sinks.
#include "device/audio_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "support/sound_server.h"

namespace zarn::device {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts what the card asks for; writes silence. Optionally blocks once, in its n-th call,
// to play a card that is merely slow. Notes when each of its first kLog calls ended and the
// frames asked for by then, so that pace is timed by the card's own calls.
struct Meter {
    static constexpr std::uint32_t kLog = 2048;
    struct Call {
        Clock::time_point end;
        std::uint64_t frames;  // all frames asked for up to and including this call
    };
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint32_t> calls{0};
    std::atomic<std::uint32_t> channels{0};
    std::atomic<std::uint32_t> logged{0};  // entries of `log` written; release after each
    std::uint32_t blockAtCall = 0;
    std::chrono::milliseconds blockFor{0};
    std::array<Call, kLog> log{};

    RenderCallback callback() {
        return [this](float* out, std::uint32_t n, std::uint32_t c) {
            std::fill(out, out + std::size_t{n} * c, 0.0f);
            channels.store(c);
            const std::uint32_t call = calls.fetch_add(1);
            if (call + 1 == blockAtCall) std::this_thread::sleep_for(blockFor);
            const std::uint64_t total = frames.fetch_add(n) + n;
            if (call < kLog) {
                log[call] = Call{Clock::now(), total};
                logged.store(call + 1, std::memory_order_release);
            }
        };
    }
};

// Everything the device reports while it is polled every 20 ms (the engine's pace) for `span`.
std::vector<DeviceEvent> pollEvents(AudioDevice& device, std::chrono::milliseconds span) {
    std::vector<DeviceEvent> events;
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
        if (const DeviceEvent e = device.takePendingEvent(); e != DeviceEvent::None) events.push_back(e);
        std::this_thread::sleep_for(20ms);
    }
    return events;
}

// Polls every 20 ms until an event comes; None on timeout.
DeviceEvent nextEvent(AudioDevice& device, std::chrono::milliseconds timeout) {
    DeviceEvent event = DeviceEvent::None;
    test::waitFor([&] {
        event = device.takePendingEvent();
        if (event == DeviceEvent::None) std::this_thread::sleep_for(10ms);
        return event != DeviceEvent::None;
    }, timeout);
    return event;
}

const DeviceInfo* findById(const std::vector<DeviceInfo>& list, const std::string& id) {
    const auto it = std::find_if(list.begin(), list.end(), [&](const DeviceInfo& d) { return d.id == id; });
    return it == list.end() ? nullptr : &*it;
}

class SoundCard : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(test::soundServerUp()) << "the private sound server is not running"; }
    // Tests that change the default card put the fixture's default back.
    void TearDown() override { test::setDefaultSink("zarn_desk"); }

    // Opens and starts the card, then waits for its first period.
    void play(AudioDevice& device, const std::string& id, Meter& meter) {
        ASSERT_EQ(device.open(DeviceConfig{id, 48000, 2, 0, 0}, meter.callback()), DeviceError::Ok);
        ASSERT_EQ(device.start(), DeviceError::Ok);
        ASSERT_TRUE(test::waitFor([&] { return meter.calls.load() > 0; }, 3s));
    }
};

TEST_F(SoundCard, ListsTheServerCardsInOrderWithTheDefaultMarked) {
    AudioDevice device;
    const auto list = device.playbackDevices();
    const DeviceInfo* desk = findById(list, test::sinkHexId("zarn_desk"));
    const DeviceInfo* cafe = findById(list, test::sinkHexId("zarn_cafe"));
    const DeviceInfo* studio = findById(list, test::sinkHexId("zarn_studio"));
    ASSERT_TRUE(desk && cafe && studio);
    EXPECT_EQ(desk->name, "Desk Speakers");
    EXPECT_EQ(cafe->name, "Café Speakers (USB)");
    EXPECT_EQ(studio->name, "Studio Monitors");
    EXPECT_EQ(studio->id, "7a61726e5f73747564696f");       // the sink name's bytes, no zero tail
    EXPECT_TRUE(desk->isDefault);
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const DeviceInfo& d) { return d.isDefault; }), 1);
    EXPECT_TRUE(desk < cafe && cafe < studio);             // the server's order
}

TEST_F(SoundCard, PlaysANamedCardAtRealTimePace) {
    AudioDevice device;
    Meter meter;
    play(device, test::sinkHexId("zarn_studio"), meter);
    EXPECT_EQ(device.sampleRate(), 48000u);
    EXPECT_EQ(device.channels(), 2u);
    EXPECT_EQ(meter.channels.load(), 2u);
    EXPECT_EQ(test::streamsOn("zarn_studio"), 1);
    EXPECT_EQ(test::streamsOn("zarn_desk"), 0);

    // Frames asked for between two calls 3 s apart, over the time between those calls: the
    // test thread's own wake-ups do not count, and calls the server makes late make up what
    // they owe. A card that stalls (a sink without a keeper waits up to 2 s) shows as one
    // long gap between calls and a fraction of the pace. A stream starved on a loaded
    // machine (or under a sanitizer) loses a share of its frames for good, steadily: 0.68
    // and 0.76 of the pace were seen at a load of 17 to 30 on 8 cores, with gaps of at most
    // 0.6 s, hence the wide floor.
    std::this_thread::sleep_for(200ms);
    const std::uint32_t first = meter.logged.load(std::memory_order_acquire) - 1;
    std::this_thread::sleep_for(3s);
    const std::uint32_t last = meter.logged.load(std::memory_order_acquire) - 1;
    ASSERT_LT(last, Meter::kLog - 1);
    const Meter::Call& a = meter.log[first];
    const Meter::Call& b = meter.log[last];
    const double seconds = std::chrono::duration<double>(b.end - a.end).count();
    ASSERT_GT(seconds, 2.5);
    const double rate = static_cast<double>(b.frames - a.frames) / seconds;
    Clock::duration longestGap{};
    for (std::uint32_t i = first + 1; i <= last; ++i)
        longestGap = std::max(longestGap, meter.log[i].end - meter.log[i - 1].end);
    const auto gapMs = std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count();
    EXPECT_GT(rate, 48000 * 0.5) << "longest gap between calls " << gapMs << " ms";
    EXPECT_LT(rate, 48000 * 1.1) << "longest gap between calls " << gapMs << " ms";
    EXPECT_LT(longestGap, 1s) << rate << " frames/s";
    EXPECT_GT(device.periodFrames(), 0u);
    EXPECT_EQ(device.takePendingEvent(), DeviceEvent::None);

    device.close();
    EXPECT_EQ(test::streamsOn("zarn_studio"), 0);
}

TEST_F(SoundCard, IdentifiersMatchByteForByte) {
    AudioDevice device;
    std::string upper = test::sinkHexId("zarn_cafe");     // has the digits a-f
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
    ASSERT_NE(upper, test::sinkHexId("zarn_cafe"));
    EXPECT_EQ(device.open(DeviceConfig{upper, 48000, 2, 0, 0}, nullptr), DeviceError::DeviceGone);
    EXPECT_EQ(device.open(DeviceConfig{test::sinkHexId("zarn_cafe") + "00", 48000, 2, 0, 0}, nullptr),
              DeviceError::DeviceGone);
    EXPECT_EQ(device.open(DeviceConfig{test::sinkHexId("zarn_cafe"), 48000, 2, 0, 0}, nullptr),
              DeviceError::Ok);
}

TEST_F(SoundCard, DefaultDeviceStreamIsReroutedWhenTheDefaultCardGoesAndPlaysOn) {
    test::TestCard card("Zarn Reroute");
    ASSERT_TRUE(card.present() && card.makeDefault());
    AudioDevice device;
    Meter meter;
    play(device, "", meter);
    EXPECT_EQ(test::streamsOn(card.sinkName()), 1);

    ASSERT_TRUE(card.unload());
    EXPECT_EQ(nextEvent(device, 2s), DeviceEvent::Rerouted);
    const std::uint64_t before = meter.frames.load();
    const auto events = pollEvents(device, 500ms);         // other cards are listed: no "stopped"
    EXPECT_TRUE(events.empty());
    EXPECT_GT(meter.frames.load() - before, 48000u / 10);  // still playing, on another card
    EXPECT_TRUE(device.isRunning());
}

TEST_F(SoundCard, UnpluggedCardReportsStoppedOnceAndFallsSilent) {
    test::TestCard card("Zarn Unplug");
    ASSERT_TRUE(card.present());
    Meter meter;
    {
        AudioDevice device;
        play(device, card.hexId(), meter);

        ASSERT_TRUE(card.unplug());
        EXPECT_EQ(nextEvent(device, 2s), DeviceEvent::Stopped);
        const std::uint64_t after = meter.frames.load();
        EXPECT_TRUE(pollEvents(device, 600ms).empty());    // the watch does not report it again
        EXPECT_EQ(meter.frames.load(), after);
    }   // destroyed while "started" on a dead stream: returns, since stop comes before uninit
}

// The server ends a stream bound to a card that is simply removed, and the library says
// nothing: the device's own watch must report the card stopped, once. So too when the card
// comes back at once: it is listed whenever the watch looks, but the stream stays dead.
TEST_F(SoundCard, CardRemovedWithoutNoticeIsReportedStopped) {
    for (const bool back : {false, true}) {
        SCOPED_TRACE(back ? "added again at once" : "gone");
        test::TestCard card("Zarn Unload");
        ASSERT_TRUE(card.present());
        AudioDevice device;
        Meter meter;
        play(device, card.hexId(), meter);
        // A new null sink may leave a new stream waiting up to 2 s: slow, but listed.
        EXPECT_TRUE(pollEvents(device, 500ms).empty());

        // Reported at the watch's first look after 250 ms of silence (the card gone), or after
        // 3 s of it (the card back): both at once on a quiet machine. Under a sanitizer on a
        // loaded one, the first listing after the removal alone took 0.7 to 1.2 s (and a report
        // 3.1 s in one CI run), so only a report that never comes, the fault this catches, counts.
        ASSERT_TRUE(card.unload());
        if (back) {
            ASSERT_TRUE(card.plugIn());
        }
        EXPECT_EQ(nextEvent(device, 10s), DeviceEvent::Stopped);
        EXPECT_TRUE(pollEvents(device, 600ms).empty());
        EXPECT_TRUE(device.isRunning());                   // nothing but the watch noticed
        device.close();
        EXPECT_FALSE(device.isRunning());
    }
}

TEST_F(SoundCard, NoStopIsReportedWhileACardPlaysOrIsMerelySlow) {
    AudioDevice device;
    Meter meter;
    meter.blockAtCall = 20;                                // one render call takes 800 ms
    meter.blockFor = 800ms;
    play(device, test::sinkHexId("zarn_studio"), meter);
    EXPECT_TRUE(pollEvents(device, 1800ms).empty());
    EXPECT_GE(meter.calls.load(), 21u);                    // the slow call happened and ended
}

TEST_F(SoundCard, ReturningCardKeepsItsIdentifierAndOpensAgain) {
    test::TestCard card("Zarn Return");
    ASSERT_TRUE(card.present());
    AudioDevice device;
    const auto before = device.playbackDevices();
    const DeviceInfo* listed = findById(before, card.hexId());
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->name, "Zarn Return");

    ASSERT_TRUE(card.unplug());
    EXPECT_EQ(findById(device.playbackDevices(), card.hexId()), nullptr);
    EXPECT_EQ(device.open(DeviceConfig{card.hexId(), 48000, 2, 0, 0}, nullptr), DeviceError::DeviceGone);

    ASSERT_TRUE(card.plugIn());
    const auto list = device.playbackDevices();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back().id, card.hexId());               // back, under the same id, listed last
    EXPECT_EQ(list.back().name, "Zarn Return");
    Meter meter;
    play(device, card.hexId(), meter);
    EXPECT_EQ(test::streamsOn(card.sinkName()), 1);
}

}  // namespace
}  // namespace zarn::device
