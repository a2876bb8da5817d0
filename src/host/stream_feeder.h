#pragma once
// The feeder thread that keeps every playing voice stream decoded ahead of its reader.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/voice_stream.h"

namespace zarn::host {

// One process-wide thread that tops up every live voice stream whose lead has fallen below
// `low`, to `high` frames ahead of its reader. Holds only weak references: a stream whose
// owner lets go is forgotten at the next pass.
class StreamFeeder {
public:
    // low is capped at high. Starts the worker; throws std::system_error when the thread
    // cannot be started.
    StreamFeeder(std::uint64_t high, std::uint64_t low);
    ~StreamFeeder();  // stops and joins the worker promptly
    StreamFeeder(const StreamFeeder&) = delete;
    StreamFeeder& operator=(const StreamFeeder&) = delete;

    // Control thread. Adds a stream (a null one is ignored) and wakes the worker at once.
    void add(const std::shared_ptr<VoiceStream>& stream);
    void wake();
    // Streams on the list whose owner still holds them (done ones included).
    [[nodiscard]] std::size_t liveStreams() const;

    [[nodiscard]] std::uint64_t high() const noexcept { return high_; }
    [[nodiscard]] std::uint64_t low() const noexcept { return low_; }

private:
    void run();

    const std::uint64_t high_;
    const std::uint64_t low_;
    mutable std::mutex mutex_;  // guards streams_, stop_ and wakePending_; never held while filling
    std::condition_variable wakeCv_;
    std::vector<std::weak_ptr<VoiceStream>> streams_;
    bool stop_ = false;
    bool wakePending_ = false;
    std::thread worker_;  // last, so it starts after everything it uses exists
};

}  // namespace zarn::host
