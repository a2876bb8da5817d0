#pragma once
// Test helpers for the paced outputs (simulated card, network stream).
//
// DrivenClock: a monotonic clock that only moves when someone moves it. Sleeping advances
// it at once, so a paced thread runs flat out while its schedule stays exact; a render
// callback can advance it to stand for a stall, or for the thread being descheduled right
// after its next clock reading.
//
// PeriodScript: a render callback that records the clock at the start of every period,
// writes a frame-index ramp (left = frame % 20000 in 16-bit steps, right = its negation),
// can run a hook per period and holds its last period until the test has begun closing,
// so that an output renders exactly the chosen number of periods.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "host/output.h"
#include "host/pacing_clock.h"

namespace zarn::test {

class DrivenClock final : public host::PacingClock {
public:
    std::int64_t nowNs() override { return now_.fetch_add(stallAfterRead_.exchange(0)); }
    void sleepNs(std::int64_t ns) override {
        now_.fetch_add(ns);
        sleeps_.fetch_add(1);
    }
    void advance(std::int64_t ns) { now_.fetch_add(ns); }
    // The next reading returns the time as it is and then moves the clock on by `ns`.
    void stallAfterNextRead(std::int64_t ns) { stallAfterRead_.store(ns); }
    [[nodiscard]] std::int64_t sleeps() const { return sleeps_.load(); }

private:
    std::atomic<std::int64_t> now_{5'000'000'000};
    std::atomic<std::int64_t> sleeps_{0};
    std::atomic<std::int64_t> stallAfterRead_{0};
};

// Left sample of frame f as the ramp writes it; 16-bit conversion gives back f % 20000.
inline float rampSample(std::uint64_t frame) {
    return static_cast<float>(static_cast<double>(frame % 20000) / 32767.0);
}
inline std::int16_t rampPcm(std::uint64_t frame) { return static_cast<std::int16_t>(frame % 20000); }

class PeriodScript {
public:
    // `periods` is how many periods the output renders before finish() closes it.
    PeriodScript(host::PacingClock& clock, std::uint32_t periods) : clock_(clock), periods_(periods) {
        starts_.reserve(periods);
    }

    // Called on the output's thread at the start of period `index`, before the ramp.
    std::function<void(std::uint32_t index)> onPeriod;

    host::RenderCallback callback() {
        return [this](float* out, std::uint32_t frames, std::uint32_t channels) {
            render(out, frames, channels);
        };
    }

    // Waits for the last period to begin, closes `out` while that period is held, and
    // returns once close() has returned. False when the last period never came (10 s).
    bool finish(host::Output& out) {
        {
            std::unique_lock lock(mutex_);
            if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return holding_; })) {
                out.close();
                return false;
            }
        }
        std::thread closer([&] { out.close(); });
        while (out.isOpen()) std::this_thread::yield();
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
        closer.join();
        return true;
    }

    // Clock readings at the start of each period; read after finish().
    [[nodiscard]] const std::vector<std::int64_t>& starts() const { return starts_; }
    [[nodiscard]] std::uint64_t framesRendered() const { return frames_; }

private:
    void render(float* out, std::uint32_t frames, std::uint32_t channels) {
        const auto index = static_cast<std::uint32_t>(starts_.size());
        if (index + 1 == periods_) {
            std::unique_lock lock(mutex_);
            holding_ = true;
            cv_.notify_all();
            cv_.wait(lock, [&] { return released_; });
        }
        starts_.push_back(clock_.nowNs());
        if (onPeriod) onPeriod(index);
        for (std::uint32_t f = 0; f < frames; ++f) {
            const float s = rampSample(frames_ + f);
            for (std::uint32_t c = 0; c < channels; ++c) out[f * channels + c] = c == 0 ? s : -s;
        }
        frames_ += frames;
    }

    host::PacingClock& clock_;
    const std::uint32_t periods_;
    std::vector<std::int64_t> starts_;  // reserved up front: render allocates nothing
    std::uint64_t frames_ = 0;
    std::mutex mutex_;  // guards holding_ and released_
    std::condition_variable cv_;
    bool holding_ = false;
    bool released_ = false;
};

}  // namespace zarn::test
