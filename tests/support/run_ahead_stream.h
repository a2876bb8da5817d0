#pragma once
// An engine on a network stream that renders only the periods the test grants, so a long
// session runs far ahead of real time and every frame a command sees is known; the stream's
// chunks are kept, so the test hears exactly what the parent would.
//
// Nothing here reads a clock or leaves a thread to chance: the stream's thread renders only
// inside run() (which returns once it sleeps again), so a session that grants the same
// periods between the same calls hears the same stream on any machine.
//
// An engine call may have to be tried again once the audio thread has run (for a mixer slot
// to come free, for room in its command ring): it answers Retry. call() runs a call as the
// host does, again for 200 tries while it answers Retry, with one period rendered before
// each try, as a real stream would go on playing between the host's tries. A call that
// takes long of its own (a decoder's start) renders what the stream plays meanwhile itself,
// with run() from inside the call. framesRendered() before and after the call then brackets
// the frames at which the call took effect.
#include <cstdint>
#include <memory>
#include <string>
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
    }
    ~RunAheadStream() {
        clock_.free();
        engine_.reset();  // closes the stream (its final chunk goes to the collector)
    }
    RunAheadStream(const RunAheadStream&) = delete;
    RunAheadStream& operator=(const RunAheadStream&) = delete;

    host::Engine& engine() { return *engine_; }
    host::Engine* operator->() { return engine_.get(); }
    ChunkCollector& chunks() { return chunks_; }
    [[nodiscard]] const ChunkCollector& chunks() const { return chunks_; }

    // Opens the stream and lets its first period render. False when it did not open.
    bool open() { return engine_->ensureOutput() == host::PlayError::Ok && clock_.settle(); }

    // Runs f() (an engine call) and returns its result, tried again after a period while it
    // is Retry as above; the stream is asleep again when this returns.
    template <typename F>
    auto call(F&& f) {
        if constexpr (std::is_same_v<decltype(f()), host::PlayError>) {
            host::PlayError r = f();
            for (int tries = 0; r == host::PlayError::Retry && tries < 200; ++tries) {
                if (!run(1)) break;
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
    SteppedClock clock_;
    ChunkCollector chunks_;
    std::unique_ptr<host::Engine> engine_;
};

}  // namespace zarn::test
