/*
 * Supplies the process-wide pacing clock: nanoseconds from std::chrono::steady_clock, which never
 * goes backwards, and sleeps through std::this_thread::sleep_for.
 */
#include "host/pacing_clock.h"

#include <chrono>
#include <thread>

namespace zarn::host {
namespace {

class SystemPacingClock final : public PacingClock {
public:
    std::int64_t nowNs() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void sleepNs(std::int64_t ns) override {
        std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
    }
};

}  // namespace

PacingClock& systemPacingClock() noexcept {
    // A function-local static, built once in a thread-safe way on the first call and shared by
    // every caller.
    static SystemPacingClock clock;
    return clock;
}

}  // namespace zarn::host
