// ctest-labels: threaded
// The mixer's audio thread against its control thread and the stream feeder: thousands of
// claim/commit/stop/fade/master-gain/drain cycles while render runs on its own thread. The
// control side schedules everything at frames the audio thread has not been allowed to
// reach yet, so the outcome is fixed by the commands alone and must equal a run of the
// same program on one thread, frame for frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/mixer.h"
#include "host/stream_feeder.h"
#include "host/voice_stream.h"
#include "support/synthetic_source.h"

namespace zarn::engine {
namespace {

constexpr std::uint32_t kBlock = 64;
constexpr std::uint64_t kWindow = 4 * kBlock;  // frames the audio thread may render per cycle
constexpr std::uint64_t kSongFrames = 20000;

// Lets the audio thread render up to a frame, and waits until it has.
class Driver {
public:
    virtual ~Driver() = default;
    virtual void allow(std::uint64_t frame) = 0;
    virtual void waitFor(std::uint64_t frame) = 0;
};

// Renders inline on the calling thread: the single-threaded reference.
class InlineDriver final : public Driver {
public:
    explicit InlineDriver(Mixer& m) : m_(m), buf_(2 * kBlock) {}
    void allow(std::uint64_t) override {}
    void waitFor(std::uint64_t frame) override {
        while (m_.framesRendered() < frame) m_.render(buf_.data(), kBlock, 2);
    }

private:
    Mixer& m_;
    std::vector<float> buf_;
};

// Renders on its own thread, never past the allowed frame.
class ThreadDriver final : public Driver {
public:
    explicit ThreadDriver(Mixer& m) : m_(m) {
        audio_ = std::thread([this] {
            std::vector<float> buf(2 * kBlock);
            while (!quit_.load(std::memory_order_acquire)) {
                if (m_.framesRendered() + kBlock <= allowed_.load(std::memory_order_acquire))
                    m_.render(buf.data(), kBlock, 2);
                else
                    std::this_thread::yield();
            }
        });
    }
    ~ThreadDriver() override {
        quit_.store(true, std::memory_order_release);
        audio_.join();
    }
    void allow(std::uint64_t frame) override { allowed_.store(frame, std::memory_order_release); }
    void waitFor(std::uint64_t frame) override {
        while (m_.framesRendered() < frame) std::this_thread::yield();
    }

private:
    Mixer& m_;
    std::atomic<std::uint64_t> allowed_{0};
    std::atomic<bool> quit_{false};
    std::thread audio_;
};

struct Outcome {
    std::vector<std::string> log;
    std::multiset<std::uint64_t> claimed, drained;
};

Outcome runProgram(Driver& driver, Mixer& m, host::StreamFeeder& feeder, int cycles) {
    const std::vector<std::int16_t> pcm = test::syntheticPcm(kSongFrames, 2);
    std::mt19937_64 rng(20261216);
    auto pick = [&rng](std::uint64_t n) { return rng() % n; };
    // stop: the voice's stop frame as the control side set it (UINT64_MAX for none). A
    // Stop replaces it even with a later frame, so one that might land before the old
    // frame or after it (the old one lies inside the window being rendered) would make
    // the outcome depend on timing; the program only ever moves stops earlier.
    // start: the voice's start frame. A stop at or before it finishes the voice in whichever
    // block the command lands, which the threads leave open, so stops come after it.
    struct Active { std::uint64_t id; std::uint64_t start; std::uint64_t stop; std::shared_ptr<host::VoiceStream> stream; };
    std::optional<Active> active[Mixer::kSlots];
    Outcome o;
    std::uint64_t nextId = 1, now = 0;

    for (int cycle = 0; cycle <= cycles; ++cycle) {
        const bool last = cycle == cycles;
        const std::uint64_t future = now + kWindow;  // the audio thread cannot get there yet
        driver.allow(future);

        for (std::uint64_t a = last ? 0 : pick(3); a > 0; --a) {
            const int slot = m.acquireSlot();
            if (slot < 0) break;
            const std::uint64_t kind = pick(4), sourceStart = pick(kSongFrames - 100);
            const std::uint64_t start = future + pick(300);
            TrackBuffer buf{pcm.data(), kSongFrames, 2, nullptr};
            std::shared_ptr<host::VoiceStream> stream;
            if (kind >= 2) {
                const std::uint64_t ringStart = sourceStart >= 64 ? sourceStart - 64 : 0;
                stream = std::make_shared<host::VoiceStream>(
                    std::make_unique<test::SyntheticSource>(2, ringStart, kSongFrames), 2, ringStart,
                    sourceStart, kSongFrames, 4096);
                stream->fill(1024);
                feeder.add(stream);
                buf = TrackBuffer{nullptr, kSongFrames, 2, &stream->ring()};
            }
            m.setBuffer(slot, buf);
            audio::Voice v{start, sourceStart, 0, std::nullopt};
            if (pick(2) != 0) v.stop = start + 50 + pick(2000);
            m.setSchedule(slot, v);
            if (kind % 2 == 1) {
                m.setRate(slot, 0.5 + static_cast<double>(pick(1500)) / 1000.0);
                if (pick(2) != 0) m.setGlide(slot, start + pick(200), start + 200 + pick(800));
            }
            if (pick(2) != 0) m.setFade(slot, FadePlan{start, pick(500), 1});
            m.setGainDb(slot, -static_cast<double>(pick(20)));
            if (!m.commit(slot)) ADD_FAILURE() << "ring full at commit";
            active[slot] = Active{nextId, start, v.stop.value_or(UINT64_MAX), stream};
            o.claimed.insert(nextId);
            o.log.push_back("claim " + std::to_string(slot) + " id " + std::to_string(nextId));
            ++nextId;
        }
        for (int s = 0; s < Mixer::kSlots; ++s) {
            if (!active[s]) continue;
            bool ok = true;
            std::uint64_t& stop = active[s]->stop;
            // A stop exactly at `future` would end the voice in the window's last block or
            // in the next one, depending on when the command lands; one frame later is
            // always in the next window.
            const std::uint64_t at = std::max(future + 1 + (last ? 0 : pick(500)), active[s]->start + 1);
            if (last || pick(8) == 0) {
                if (at < stop) {
                    ok = m.stopAt(s, at);
                    stop = at;
                }
            } else if (pick(8) == 0) {
                const std::uint64_t length = pick(400);
                ok = m.fadeOutAt(s, at, length);
                stop = std::min(stop, at + length);
            }
            if (!ok) ADD_FAILURE() << "ring full";
        }
        if (pick(4) == 0 && !m.pushMasterGain(static_cast<double>(pick(100)) / 100.0)) ADD_FAILURE();

        driver.waitFor(future);
        now = future;
        std::ostringstream line;
        line << "cycle " << cycle << " clock " << m.framesRendered();
        // A commit may still wait in the ring for the next block: Claimed and Live alike
        // mean "in use", as they do for the engine.
        for (int s = 0; s < Mixer::kSlots; ++s) {
            const SlotState st = m.state(s);
            line << " | " << (st == SlotState::Free ? "free" : st == SlotState::Finished ? "done" : "used")
                 << " @" << m.sourcePositionOf(s);
        }
        o.log.push_back(line.str());
        int slots[Mixer::kSlots];
        audio::VoiceFinish why[Mixer::kSlots];
        const int n = m.drainFinished(slots, why, Mixer::kSlots);
        for (int i = 0; i < n; ++i) {
            std::optional<Active>& a = active[slots[i]];
            if (!a) {
                ADD_FAILURE() << "drained a slot that holds no voice: " << slots[i];
                continue;
            }
            o.drained.insert(a->id);
            o.log.push_back("drain " + std::to_string(slots[i]) + " id " + std::to_string(a->id) + " why " +
                            std::to_string(static_cast<int>(why[i])));
            a.reset();
        }
    }
    // One more window lets the final stops land.
    driver.allow(now + kWindow);
    driver.waitFor(now + kWindow);
    int slots[Mixer::kSlots];
    const int n = m.drainFinished(slots, nullptr, Mixer::kSlots);
    for (int i = 0; i < n; ++i)
        if (active[slots[i]]) o.drained.insert(active[slots[i]]->id);
    return o;
}

TEST(MixerThreaded, ConcurrentControlAndRenderMatchASingleThreadedRun) {
    constexpr int kCycles = 2000;
    host::StreamFeeder feeder(2048, 1024);

    Mixer ref;
    ref.prepare(48000, 2);
    InlineDriver inlineDriver(ref);
    const Outcome want = runProgram(inlineDriver, ref, feeder, kCycles);

    Mixer m;
    m.prepare(48000, 2);
    Outcome got;
    {
        ThreadDriver threadDriver(m);
        got = runProgram(threadDriver, m, feeder, kCycles);
    }
    ASSERT_GT(want.claimed.size(), 700u);
    EXPECT_EQ(got.claimed, got.drained);  // every voice drained exactly once
    EXPECT_EQ(want.claimed, want.drained);
    for (std::size_t i = 0; i < std::min(want.log.size(), got.log.size()); ++i)
        ASSERT_EQ(got.log[i], want.log[i]) << "entry " << i;
    EXPECT_EQ(got.log.size(), want.log.size());
}

}  // namespace
}  // namespace zarn::engine
