#include "dsp/resample.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

namespace zarn::dsp {

namespace {

constexpr std::uint64_t kChunkFrames = 16384;

// Everything one conversion needs to place an output frame on the input.
struct Conversion {
    const SincTable* table = nullptr;
    double ratio = 1;          // input frames per output frame
    std::int64_t half = 0;     // taps / 2

    [[nodiscard]] std::int64_t floorPosition(std::uint64_t outFrame) const noexcept {
        return static_cast<std::int64_t>(std::floor(static_cast<double>(outFrame) * ratio));
    }
};

Conversion makeConversion(std::uint32_t from, std::uint32_t to) {
    Conversion c;
    c.table = &conversionTable(from, to);
    c.ratio = static_cast<double>(from) / static_cast<double>(to);
    c.half = c.table->taps / 2;
    return c;
}

// Dot product of one phase with the input. Eight independent partial sums let the
// compiler keep the work in vector registers; the order is fixed, so every caller gets
// the same bits.
float dot(const float* coeffs, const float* samples, std::int32_t taps) noexcept {
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::int32_t j = 0;
    for (; j + 8 <= taps; j += 8) {
        for (int l = 0; l < 8; ++l) acc[l] += coeffs[j + l] * samples[j + l];
    }
    for (; j < taps; ++j) acc[j & 7] += coeffs[j] * samples[j];
    return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

std::int16_t toSample(float acc) noexcept {
    if (std::isnan(acc)) return 0;
    if (acc >= 32767.0f) return 32767;
    if (acc <= -32768.0f) return -32768;
    const double v = static_cast<double>(acc);
    return static_cast<std::int16_t>(v < 0 ? v - 0.5 : v + 0.5);
}

// Converts output frames [a, b) of one channel. `readInput(frame)` returns the input
// sample of an input frame already clamped to the source; `write(outFrame, sample)` stores
// the result. Scratch is reused from chunk to chunk.
template <typename Read, typename Write>
void convertChunk(const Conversion& c, std::uint64_t a, std::uint64_t b, std::int64_t lastFrame,
                  std::vector<float>& scratch, Read readInput, Write write) {
    const std::int64_t lo = c.floorPosition(a) - c.half + 1;
    const std::int64_t hi = c.floorPosition(b - 1) + c.half;
    scratch.resize(static_cast<std::size_t>(hi - lo + 1));
    for (std::int64_t f = lo; f <= hi; ++f) {
        scratch[static_cast<std::size_t>(f - lo)] = readInput(std::clamp<std::int64_t>(f, 0, lastFrame));
    }
    const SincTable& t = *c.table;
    for (std::uint64_t i = a; i < b; ++i) {
        const double x = static_cast<double>(i) * c.ratio;
        const double k = std::floor(x);
        const int phase = std::clamp(static_cast<int>((x - k) * SincTable::kPhases), 0,
                                     SincTable::kPhases - 1);
        const std::int64_t firstTap = static_cast<std::int64_t>(k) + 1 - c.half;
        write(i, toSample(dot(t.phase(phase), scratch.data() + (firstTap - lo), t.taps)));
    }
}

// One channel of a whole-song conversion.
void convertChannel(const Conversion& c, std::span<const std::int16_t> input, std::uint32_t channels,
                    std::uint32_t channel, std::uint64_t frames, std::uint64_t outFrames,
                    std::int16_t* out) {
    std::vector<float> scratch;
    const std::int64_t lastFrame = static_cast<std::int64_t>(frames) - 1;
    const std::int16_t* in = input.data();
    for (std::uint64_t a = 0; a < outFrames; a += kChunkFrames) {
        const std::uint64_t b = std::min(outFrames, a + kChunkFrames);
        convertChunk(
            c, a, b, lastFrame, scratch,
            [&](std::int64_t f) {
                return static_cast<float>(in[static_cast<std::size_t>(f) * channels + channel]);
            },
            [&](std::uint64_t i, std::int16_t s) { out[i * channels + channel] = s; });
    }
}

}  // namespace

std::uint64_t resampledFrameCount(std::uint64_t frames, std::uint32_t from,
                                  std::uint32_t to) noexcept {
    if (from == 0 || to == 0) return 0;
    if (from == to) return frames;
    const double n = static_cast<double>(to) * static_cast<double>(frames) / static_cast<double>(from) + 0.5;
    return static_cast<std::uint64_t>(n);
}

std::vector<std::int16_t> resampleInterleaved(std::span<const std::int16_t> input,
                                              std::uint32_t channels, std::uint32_t from,
                                              std::uint32_t to) {
    if (input.empty() || channels == 0 || from == 0 || to == 0) return {};
    try {
        if (from == to) return {input.begin(), input.end()};
        const std::uint64_t frames = input.size() / channels;
        const std::uint64_t outFrames = resampledFrameCount(frames, from, to);
        if (outFrames == 0) return {};

        const Conversion c = makeConversion(from, to);
        std::vector<std::int16_t> out(outFrames * channels, 0);
        std::atomic<bool> failed{false};
        auto work = [&](std::uint32_t channel) noexcept {
            try {
                convertChannel(c, input, channels, channel, frames, outFrames, out.data());
            } catch (...) {
                failed.exchange(true);
            }
        };

        std::vector<std::thread> workers;
        try {
            workers.reserve(channels - 1);
        } catch (...) {
            // Without room for the handles every channel runs here.
        }
        for (std::uint32_t ch = 1; ch < channels; ++ch) {
            bool started = false;
            if (workers.size() < workers.capacity()) {
                try {
                    workers.emplace_back(work, ch);
                    started = true;
                } catch (...) {
                    // A thread that cannot be started is not a failure.
                }
            }
            if (!started) work(ch);
        }
        work(0);
        for (std::thread& t : workers) t.join();
        if (failed.load()) return {};
        return out;
    } catch (...) {
        return {};
    }
}

std::pair<std::int64_t, std::int64_t> resampleInputSpan(std::uint64_t first, std::uint64_t count,
                                                        std::uint32_t from,
                                                        std::uint32_t to) noexcept {
    if (count == 0 || from == 0 || to == 0) return {0, -1};
    const std::uint64_t last = first + count - 1;
    if (from == to) return {static_cast<std::int64_t>(first), static_cast<std::int64_t>(last)};
    const double r = static_cast<double>(from) / static_cast<double>(to);
    // 95 and 96: the reach of the 192-tap conversion tables before and after a position.
    const auto lo = static_cast<std::int64_t>(std::floor(static_cast<double>(first) * r)) - 95;
    const auto hi = static_cast<std::int64_t>(std::floor(r * static_cast<double>(last))) + 96;
    return {lo, hi};
}

bool resampleRange(std::span<const std::int16_t> window, std::uint64_t windowStart,
                   std::uint64_t sourceFrames, std::uint32_t channels, std::uint32_t from,
                   std::uint32_t to, std::uint64_t first, std::uint64_t count, std::int16_t* out) {
    if (sourceFrames == 0 || from == 0 || to == 0 || channels == 0 || out == nullptr) return false;
    if (count == 0) return true;
    if (window.size() < channels) return false;
    const std::uint64_t windowFrames = window.size() / channels;

    const std::int64_t lastFrame = static_cast<std::int64_t>(sourceFrames - 1);
    const auto [spanLo, spanHi] = resampleInputSpan(first, count, from, to);
    const std::int64_t lo = std::clamp<std::int64_t>(spanLo, 0, lastFrame);
    const std::int64_t hi = std::clamp<std::int64_t>(spanHi, 0, lastFrame);
    const auto start = static_cast<std::int64_t>(windowStart);
    if (lo < start || static_cast<std::uint64_t>(hi - start) >= windowFrames) return false;

    const std::int16_t* win = window.data();
    if (from == to) {
        // Frames past the source's end repeat its last frame, as in the filtered path, so
        // the copy never reads beyond what the window was checked to hold.
        for (std::uint64_t j = 0; j < count; ++j) {
            const auto f = static_cast<std::uint64_t>(
                std::clamp<std::int64_t>(static_cast<std::int64_t>(first + j), 0, lastFrame));
            std::memcpy(out + j * channels, win + (f - windowStart) * channels,
                        channels * sizeof(std::int16_t));
        }
        return true;
    }

    const Conversion c = makeConversion(from, to);
    std::vector<float> scratch;
    const std::uint64_t end = first + count;
    for (std::uint32_t ch = 0; ch < channels; ++ch) {
        for (std::uint64_t a = first; a < end; a += std::min(kChunkFrames, end - a)) {
            const std::uint64_t b = a + std::min(kChunkFrames, end - a);
            convertChunk(
                c, a, b, lastFrame, scratch,
                [&](std::int64_t f) {
                    return static_cast<float>(
                        win[static_cast<std::size_t>(f - start) * channels + ch]);
                },
                [&](std::uint64_t i, std::int16_t s) { out[(i - first) * channels + ch] = s; });
        }
    }
    return true;
}

}  // namespace zarn::dsp
