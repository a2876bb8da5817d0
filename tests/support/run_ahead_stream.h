#pragma once
// An engine on a network stream that renders only the periods the test grants, so a long
// session runs far ahead of real time and every frame a command sees is known; the stream's
// chunks are kept, so the test hears exactly what the parent would.
//
// An engine call may have to be tried again once the audio thread has run (for a mixer slot
// to come free, for room in its command ring): it answers Retry. call() runs a call as the
// host does, again every millisecond for 200 tries while it answers Retry, with a
// watchdog: once it has lasted 5 ms of real time, the stream renders one period per
// millisecond until the call returns, as a real stream would go on playing meanwhile.
// framesRendered() before and after the call then brackets the frames at which the call
// took effect.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "host/engine.h"
#include "host/stream_output.h"
#include "support/engine_rig.h"
#include "support/stepped_clock.h"

namespace zarn::test {

class RunAheadStream {
public:
    static constexpr std::uint32_t kPeriod = 480;
    static constexpr std::uint32_t kChunk = 2400;

    // The engine's output is opened on `streamName` (a valid stream name).
    explicit RunAheadStream(const std::string& streamName = "stream:run-ahead") {
        engine_ = std::make_unique<host::Engine>(
            std::make_unique<host::StreamOutput>(chunks_.sink(), kPeriod, kChunk, &clock_), 48000);
        (void)engine_->setOutput(streamName);
        watchdog_ = std::thread([this] { watch(); });
    }
    ~RunAheadStream() {
        quit_.store(true);
        watchdog_.join();
        clock_.free();
        engine_.reset();  // closes the stream (its final chunk goes to the collector)
    }
    RunAheadStream(const RunAheadStream&) = delete;
    RunAheadStream& operator=(const RunAheadStream&) = delete;

    host::Engine& engine() { return *engine_; }
    host::Engine* operator->() { return engine_.get(); }
    ChunkCollector& chunks() { return chunks_; }

    // Opens the stream and lets its first period render. False when it did not open.
    bool open() { return engine_->ensureOutput() == host::PlayError::Ok && clock_.settle(); }

    // Runs f() (an engine call) under the watchdog and returns its result, retried while it
    // is Retry as above; the stream is asleep again when this returns.
    template <typename F>
    auto call(F&& f) {
        callSince_.store(nowNs());
        struct Done {
            RunAheadStream& rig;
            ~Done() {
                rig.callSince_.store(0);
                { std::lock_guard lock(rig.stepping_); }  // a watchdog step in flight ends first
                (void)rig.clock_.settle();
            }
        } done{*this};
        if constexpr (std::is_same_v<decltype(f()), host::PlayError>) {
            // 200 tries, each after a sleep of at least 1 ms: 200 ms or more on a busy machine.
            host::PlayError r = f();
            for (int tries = 0; r == host::PlayError::Retry && tries < 200; ++tries) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                r = f();
            }
            return r;
        } else {
            return std::forward<F>(f)();
        }
    }

    // Renders `periods` more periods. False when the stream did not run them within 10 s.
    bool run(std::uint64_t periods) { return periods == 0 || clock_.step(periods); }

    [[nodiscard]] std::uint64_t framesRendered() const { return engine_->mixer().framesRendered(); }

private:
    static std::int64_t nowNs() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    void watch() {
        while (!quit_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const std::int64_t since = callSince_.load();
            if (since == 0 || nowNs() - since < 5'000'000) continue;
            std::lock_guard lock(stepping_);
            if (callSince_.load() != 0) (void)clock_.step(1);
        }
    }

    SteppedClock clock_;
    ChunkCollector chunks_;
    std::unique_ptr<host::Engine> engine_;
    std::atomic<std::int64_t> callSince_{0};  // steady-clock ns when the running call began; 0 none
    std::mutex stepping_;                     // held by the watchdog while it steps
    std::atomic<bool> quit_{false};
    std::thread watchdog_;
};

}  // namespace zarn::test
