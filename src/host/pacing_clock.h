#pragma once
// The monotonic clock and sleep that the simulated card and the stream output pace their
// periods by. The outputs use the system clock; tests hand them a clock they can drive.
#include <cstdint>

namespace zarn::host {

class PacingClock {
public:
    virtual ~PacingClock() = default;
    // Monotonic time in nanoseconds from an arbitrary origin. Thread-safe.
    [[nodiscard]] virtual std::int64_t nowNs() = 0;
    // Blocks the calling thread for about `ns` nanoseconds; `ns` is always positive.
    virtual void sleepNs(std::int64_t ns) = 0;
};

// std::chrono::steady_clock and std::this_thread::sleep_for. Lives for the whole process.
[[nodiscard]] PacingClock& systemPacingClock() noexcept;

}  // namespace zarn::host
