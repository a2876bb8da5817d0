/*
 * Runs one worker thread that loops over passes. Each pass snapshots the registered streams under
 * the mutex, dropping expired and done ones, and then fills outside the lock. A stream whose lead
 * is below low_ is filled up to high_ ahead. add() and wake() set wakePending_ so the worker skips
 * its idle wait. A pass that fills nothing waits up to 20 ms. The destructor sets stop_ under the
 * lock, so the worker sees it either at its next pass or in its wait predicate.
 */
#include "host/stream_feeder.h"

#include <algorithm>
#include <chrono>

namespace zarn::host {
namespace {

// Bounds the idle wait, so streams whose readers advanced get topped up even without a wake().
constexpr auto kIdleWake = std::chrono::milliseconds(20);

}  // namespace

StreamFeeder::StreamFeeder(std::uint64_t high, std::uint64_t low)
    : high_(high), low_(std::min(high, low)), worker_([this] { run(); }) {}

StreamFeeder::~StreamFeeder() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wakeCv_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void StreamFeeder::add(const std::shared_ptr<VoiceStream>& stream) {
    if (!stream) return;
    {
        std::lock_guard lock(mutex_);
        streams_.push_back(stream);
        wakePending_ = true;
    }
    wakeCv_.notify_all();
}

void StreamFeeder::wake() {
    {
        std::lock_guard lock(mutex_);
        wakePending_ = true;
    }
    wakeCv_.notify_all();
}

std::size_t StreamFeeder::liveStreams() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        streams_.begin(), streams_.end(), [](const std::weak_ptr<VoiceStream>& w) { return !w.expired(); }));
}

void StreamFeeder::run() {
    std::vector<std::shared_ptr<VoiceStream>> snapshot;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
            // Strong references taken here (done streams included) are dropped only
            // after unlocking: the last owner may be this pass, and a stream's destructor
            // releases its source.
            std::erase_if(streams_, [&snapshot](const std::weak_ptr<VoiceStream>& w) {
                std::shared_ptr<VoiceStream> s = w.lock();
                if (!s) return true;
                const bool drop = s->done();
                snapshot.push_back(std::move(s));
                return drop;
            });
            // Cleared after the snapshot: a wake arriving during the fills below sets it again, so
            // the following wait returns at once.
            wakePending_ = false;
        }

        bool progress = false;
        for (const std::shared_ptr<VoiceStream>& s : snapshot)
            if (!s->done() && s->buffered() < low_ && s->fill(high_) != 0) progress = true;
        // Releases the strong references outside the lock, where a stream's destructor may run.
        snapshot.clear();

        if (!progress) {
            std::unique_lock lock(mutex_);
            wakeCv_.wait_until(lock, std::chrono::steady_clock::now() + kIdleWake,
                               [this] { return stop_ || wakePending_; });
        }
    }
}

}  // namespace zarn::host
