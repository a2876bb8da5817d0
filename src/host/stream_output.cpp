#include "host/stream_output.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "host/pcm16.h"

namespace zarn::host {
namespace {

constexpr std::uint32_t kFallbackRate = 48000;
constexpr std::size_t kPrefixBytes = 7;  // "stream:"

}  // namespace

bool StreamOutput::isStreamName(std::string_view name) noexcept {
    constexpr std::string_view kPrefix = "stream:";
    if (name.size() < kPrefix.size() + 1 || name.size() > 127 || !name.starts_with(kPrefix)) {
        return false;
    }
    for (char c : name.substr(kPrefix.size())) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        c == '-' || c == '.' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

StreamOutput::StreamOutput(StreamSink sink, std::uint32_t periodFrames, std::uint32_t chunkFrames,
                           PacingClock* clock)
    : sink_(std::move(sink)),
      periodFrames_(periodFrames == 0 ? kDefaultPeriodFrames : periodFrames),
      chunkFrames_(chunkFrames == 0 ? kDefaultChunkFrames : chunkFrames),
      clock_(clock != nullptr ? clock : &systemPacingClock()) {}

StreamOutput::~StreamOutput() { close(); }

bool StreamOutput::open(const std::string& name, std::uint32_t rate, RenderCallback render,
                        std::string& error) {
    close();
    if (!isStreamName(name)) {
        error = "not a stream name: \"" + name + "\"";
        return false;
    }
    streamId_ = name.substr(kPrefixBytes);
    sampleRate_ = rate == 0 ? kFallbackRate : rate;
    burstFrames_.exchange(0);  // a grant made while closed does not carry into this stream
    running_.exchange(true);
    try {
        worker_ = std::thread(&StreamOutput::run, this, sampleRate_, std::move(render));
    } catch (...) {
        running_.exchange(false);
        streamId_.clear();
        throw;
    }
    return true;
}

void StreamOutput::close() {
    running_.exchange(false);
    if (worker_.joinable()) {
        if (stopHook_) stopHook_();  // a sink holding the thread lets go
        worker_.join();              // the thread hands over its final chunk first
    }
    streamId_.clear();
}

bool StreamOutput::isOpen() const { return running_.load(); }

std::uint32_t StreamOutput::periodFrames() const { return periodFrames_; }

bool StreamOutput::hasDevice(const std::string& name) { return isStreamName(name); }

std::string StreamOutput::takeEvent() { return {}; }

void StreamOutput::setPace(double factor) noexcept {
    if (!std::isfinite(factor)) factor = 1.0;
    pace_.store(std::clamp(factor, kMinPace, kMaxPace), std::memory_order_relaxed);
}

double StreamOutput::pace() const noexcept { return pace_.load(std::memory_order_relaxed); }

void StreamOutput::burst(double seconds) noexcept {
    std::uint64_t frames = 0;
    if (std::isfinite(seconds) && seconds > 0) {
        frames = static_cast<std::uint64_t>(static_cast<double>(sampleRate_) *
                                            std::min(seconds, kMaxBurstSeconds));
    }
    burstFrames_.exchange(frames);
}

std::uint64_t StreamOutput::pendingBurstFrames() const noexcept { return burstFrames_.load(); }

// Stream thread. Renders one period at a time, cuts the audio into chunks, then paces:
// a burst credit runs periods back to back; otherwise the next deadline is one period
// (at the current pace) after the last, caught up without sleeping when up to 250 ms
// late and restarted from the present when later than that.
void StreamOutput::run(std::uint32_t rate, RenderCallback render) {
    std::vector<float> buffer(std::size_t{periodFrames_} * 2);
    std::vector<std::int16_t> chunk(std::size_t{chunkFrames_} * 2);
    std::int64_t deadline = clock_->nowNs();
    std::uint64_t n = 0;
    bool first = true;
    std::uint32_t filled = 0;
    std::uint64_t credit = 0;

    auto handOver = [&](std::uint32_t frames, bool last) {
        if (!sink_) return;
        StreamChunk c;
        c.stream = streamId_.c_str();
        c.n = n;
        c.first = first;
        c.last = last;
        c.rate = rate;
        c.pcm = chunk.data();
        c.frames = frames;
        sink_(c);
    };

    while (running_.load()) {
        const std::uint64_t granted = burstFrames_.exchange(0);
        if (render) render(buffer.data(), periodFrames_, 2);  // else the buffer stays silent

        for (std::uint32_t taken = 0; taken < periodFrames_;) {
            const std::uint32_t step = std::min(chunkFrames_ - filled, periodFrames_ - taken);
            floatsToPcm16(buffer.data() + std::size_t{taken} * 2, chunk.data() + std::size_t{filled} * 2,
                          std::size_t{step} * 2);
            taken += step;
            filled += step;
            if (filled == chunkFrames_) {
                handOver(chunkFrames_, false);
                ++n;
                first = false;
                filled = 0;
            }
        }

        credit += granted;
        if (credit != 0) {
            if (credit > periodFrames_) {
                credit -= periodFrames_;
            } else {
                credit = 0;
                deadline = clock_->nowNs();
            }
            continue;
        }
        const double pace = pace_.load(std::memory_order_relaxed);
        const auto periodNs =
            static_cast<std::int64_t>(static_cast<double>(periodFrames_) / (pace * rate) * 1e9);
        const std::int64_t next = deadline + periodNs;
        const std::int64_t now = clock_->nowNs();
        deadline = now - next > kCatchUpLimitNs ? now : next;
        // A fresh reading: time spent since the lateness check (a preemption) is not slept again.
        const std::int64_t wait = deadline - clock_->nowNs();
        if (wait > 0) clock_->sleepNs(wait);
    }
    handOver(filled, true);
}

}  // namespace zarn::host
