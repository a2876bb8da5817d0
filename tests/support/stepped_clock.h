#pragma once
// A pacing clock that lets a paced output (simulated card, network stream) render only the
// periods a test grants. The output's thread blocks in each sleep until the test steps the
// clock, so between steps the mixer's frame count stands still and every start frame an
// engine computes is known exactly. free() lets the thread run unpaced for good, which an
// output needs before it can be closed.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "host/pacing_clock.h"

namespace zarn::test {

class SteppedClock final : public host::PacingClock {
public:
    std::int64_t nowNs() override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    void sleepNs(std::int64_t ns) override {
        std::unique_lock lock(mutex_);
        ++asleep_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return free_ || permits_ > 0; });
        if (!free_) --permits_;
        --asleep_;
        now_ += ns;
        ++woken_;
        cv_.notify_all();
    }

    // Waits until the output's thread sleeps (it has rendered its first period after the
    // open, or the last granted one). False after 10 s.
    bool settle() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return free_ || (permits_ == 0 && asleep_ > 0); });
    }

    // Lets `periods` more periods render and returns once the thread sleeps again after them.
    bool step(std::uint64_t periods) {
        {
            std::lock_guard lock(mutex_);
            permits_ += periods;
        }
        cv_.notify_all();
        return settle();
    }

    // From now on every sleep returns at once (the thread runs flat out); for closing.
    void free() {
        {
            std::lock_guard lock(mutex_);
            free_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;  // guards everything below
    std::condition_variable cv_;
    std::int64_t now_ = 1'000'000'000;
    std::uint64_t permits_ = 0;
    std::uint64_t woken_ = 0;
    int asleep_ = 0;
    bool free_ = false;
};

}  // namespace zarn::test
