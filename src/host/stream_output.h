#pragma once
// Network stream output: its own thread renders paced periods, converts them to 16-bit
// stereo and hands fixed-size chunks to a sink; every open ends with one final chunk.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "host/output.h"
#include "host/pacing_clock.h"

namespace zarn::host {

// One chunk of stream audio, valid only during the sink call that receives it.
struct StreamChunk {
    const char* stream = nullptr;          // stream id: the open name without "stream:"
    std::uint64_t n = 0;                   // chunk number in this open, from 0; the final
                                           // chunk carries the number of chunks before it
    bool first = false;                    // no chunk of this open went out before
    bool last = false;                     // the final chunk of this open
    std::uint32_t rate = 0;                // sample rate of the open
    const std::int16_t* pcm = nullptr;     // interleaved stereo, 2 samples per frame
    std::uint32_t frames = 0;              // chunkFrames, or what was left for the final one
};

// Receives chunks on the stream thread; must copy or send the samples before returning.
// It may hold the stream thread (while its receiver is behind): the stream then renders
// nothing meanwhile, and paces on from where it was held.
using StreamSink = std::function<void(const StreamChunk&)>;

class StreamOutput final : public Output {
public:
    static constexpr std::uint32_t kDefaultPeriodFrames = 480;
    static constexpr std::uint32_t kDefaultChunkFrames = 2400;
    static constexpr double kMinPace = 0.98;
    static constexpr double kMaxPace = 1.02;
    static constexpr double kMaxBurstSeconds = 5.0;
    // Further behind the schedule than this, the thread drops the backlog.
    static constexpr std::int64_t kCatchUpLimitNs = 250000000;

    // 0 for either count takes its default. `clock` must outlive the output; the
    // system clock when null.
    explicit StreamOutput(StreamSink sink, std::uint32_t periodFrames = 0,
                          std::uint32_t chunkFrames = 0, PacingClock* clock = nullptr);
    ~StreamOutput() override;  // stops as close() does, so the sink gets the final chunk

    bool open(const std::string& name, std::uint32_t rate, RenderCallback render,
              std::string& error) override;
    void close() override;
    [[nodiscard]] bool isOpen() const override;
    [[nodiscard]] std::uint32_t periodFrames() const override;
    [[nodiscard]] bool hasDevice(const std::string& name) override;
    [[nodiscard]] std::string takeEvent() override;

    // 8 to 127 bytes: "stream:" and then only ASCII letters, digits, '-', '.', ':', '_'.
    [[nodiscard]] static bool isStreamName(std::string_view name) noexcept;

    // Control thread. NaN or infinity becomes 1.0, then clamped to 0.98..1.02; takes
    // effect from the next period's sleep.
    void setPace(double factor) noexcept;
    [[nodiscard]] double pace() const noexcept;
    // Control thread. Grants sampleRate x min(seconds, 5) frames to be produced without
    // sleeping; replaces a grant not yet taken. 0, negative, NaN or infinity cancels it.
    void burst(double seconds) noexcept;
    [[nodiscard]] std::uint64_t pendingBurstFrames() const noexcept;
    [[nodiscard]] std::uint32_t chunkFrames() const noexcept { return chunkFrames_; }
    [[nodiscard]] std::uint32_t sampleRate() const noexcept { return sampleRate_; }

    // Control thread, before the first open: called by every close() that stops a running
    // stream, once the thread has been told to stop (isOpen() is false) and before it is
    // joined, so that a sink holding the thread can be woken to let go.
    void setStopHook(std::function<void()> hook) { stopHook_ = std::move(hook); }

private:
    void run(std::uint32_t rate, RenderCallback render);

    StreamSink sink_;
    std::uint32_t periodFrames_;
    std::uint32_t chunkFrames_;
    std::string streamId_;                       // written only while no thread runs
    std::thread worker_;
    std::atomic<bool> running_{false};           // control exchanges; thread loads each period
    std::atomic<double> pace_{1.0};              // control stores; thread loads before each sleep; relaxed
    std::atomic<std::uint64_t> burstFrames_{0};  // control exchanges a grant in, thread exchanges it out
    std::uint32_t sampleRate_ = 48000;
    PacingClock* clock_;
    std::function<void()> stopHook_;
};

}  // namespace zarn::host
