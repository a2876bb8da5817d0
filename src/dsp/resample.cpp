#include "dsp/resample.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace zarn::dsp {

namespace {

constexpr std::uint64_t kChunkFrames = 16384;

// Everything one conversion needs to place an output frame on the input.
struct Conversion {
    const SincTable* table = nullptr;
    double ratio = 1;          // input frames per output frame
    std::int64_t half = 0;     // taps / 2

    // Positions are never negative, so truncation is the floor.
    [[nodiscard]] std::int64_t floorPosition(std::uint64_t outFrame) const noexcept {
        return static_cast<std::int64_t>(static_cast<double>(outFrame) * ratio);
    }
};

Conversion makeConversion(std::uint32_t from, std::uint32_t to) {
    Conversion c;
    c.table = &conversionTable(from, to);
    c.ratio = static_cast<double>(from) / static_cast<double>(to);
    c.half = c.table->taps / 2;
    return c;
}

// Dot product of one phase with the input. 32 partial sums, lane l taking taps l, l + 32,
// l + 64, ... in that order, then added in a fixed tree: enough independent sums to hide
// the latency of the additions, and a fixed order, so every caller and every code path
// below gives the same bits on a given build.
constexpr int kLanes = 32;

inline float reduceLanes(const float* acc) noexcept {
    float eight[8];
    for (int l = 0; l < 8; ++l) eight[l] = (acc[l] + acc[l + 8]) + (acc[l + 16] + acc[l + 24]);
    return ((eight[0] + eight[4]) + (eight[1] + eight[5])) + ((eight[2] + eight[6]) + (eight[3] + eight[7]));
}

#if defined(__GNUC__) || defined(__clang__)
typedef float Quad __attribute__((vector_size(16)));

inline Quad quadAt(const float* p) noexcept {
    Quad q;
    std::memcpy(&q, p, sizeof q);
    return q;
}

float dotPortable(const float* coeffs, const float* samples, std::int32_t taps) noexcept {
    // qm holds lanes 4m .. 4m + 3; named registers, not an array, so they stay in registers.
    Quad q0 = {}, q1 = {}, q2 = {}, q3 = {}, q4 = {}, q5 = {}, q6 = {}, q7 = {};
    std::int32_t j = 0;
    for (; j + kLanes <= taps; j += kLanes) {
        const float* c = coeffs + j;
        const float* s = samples + j;
        q0 += quadAt(c) * quadAt(s);
        q1 += quadAt(c + 4) * quadAt(s + 4);
        q2 += quadAt(c + 8) * quadAt(s + 8);
        q3 += quadAt(c + 12) * quadAt(s + 12);
        q4 += quadAt(c + 16) * quadAt(s + 16);
        q5 += quadAt(c + 20) * quadAt(s + 20);
        q6 += quadAt(c + 24) * quadAt(s + 24);
        q7 += quadAt(c + 28) * quadAt(s + 28);
    }
    if (j == taps) {
        // reduceLanes in registers: lanes l, l + 8, l + 16, l + 24, then l and l + 4.
        const Quad f = ((q0 + q2) + (q4 + q6)) + ((q1 + q3) + (q5 + q7));
        return (f[0] + f[1]) + (f[2] + f[3]);
    }
    float acc[kLanes];
    const Quad all[8] = {q0, q1, q2, q3, q4, q5, q6, q7};
    std::memcpy(acc, all, sizeof acc);
    for (; j < taps; ++j) acc[j & (kLanes - 1)] += coeffs[j] * samples[j];
    return reduceLanes(acc);
}
#else
float dotPortable(const float* coeffs, const float* samples, std::int32_t taps) noexcept {
    float acc[kLanes] = {};
    std::int32_t j = 0;
    for (; j + kLanes <= taps; j += kLanes) {
        for (int l = 0; l < kLanes; ++l) acc[l] += coeffs[j + l] * samples[j + l];
    }
    for (; j < taps; ++j) acc[j & (kLanes - 1)] += coeffs[j] * samples[j];
    return reduceLanes(acc);
}
#endif

using DotFn = float (*)(const float*, const float*, std::int32_t) noexcept;

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
// The same eight lanes in one 256-bit register on processors that have them. Multiplies
// and adds stay separate (no fused multiply-add), so the bits match the portable path.
__attribute__((target("avx"))) float dotAvx(const float* coeffs, const float* samples,
                                            std::int32_t taps) noexcept {
    typedef float Oct __attribute__((vector_size(32)));
    Oct o0 = {}, o1 = {}, o2 = {}, o3 = {};  // on holds lanes 8n .. 8n + 7
    std::int32_t j = 0;
    for (; j + kLanes <= taps; j += kLanes) {
        Oct c0, c1, c2, c3, s0, s1, s2, s3;
        std::memcpy(&c0, coeffs + j, sizeof c0);
        std::memcpy(&c1, coeffs + j + 8, sizeof c1);
        std::memcpy(&c2, coeffs + j + 16, sizeof c2);
        std::memcpy(&c3, coeffs + j + 24, sizeof c3);
        std::memcpy(&s0, samples + j, sizeof s0);
        std::memcpy(&s1, samples + j + 8, sizeof s1);
        std::memcpy(&s2, samples + j + 16, sizeof s2);
        std::memcpy(&s3, samples + j + 24, sizeof s3);
        o0 += c0 * s0;
        o1 += c1 * s1;
        o2 += c2 * s2;
        o3 += c3 * s3;
    }
    if (j == taps) {
        // reduceLanes in registers: lanes l, l + 8, l + 16, l + 24, then l and l + 4.
        typedef float Quad4 __attribute__((vector_size(16)));
        const Oct e = (o0 + o1) + (o2 + o3);
        Quad4 lo, hi;
        std::memcpy(&lo, &e, sizeof lo);
        std::memcpy(&hi, reinterpret_cast<const char*>(&e) + sizeof lo, sizeof hi);
        const Quad4 f = lo + hi;
        return (f[0] + f[1]) + (f[2] + f[3]);
    }
    float acc[kLanes];
    const Oct all[4] = {o0, o1, o2, o3};
    std::memcpy(acc, all, sizeof acc);
    for (; j < taps; ++j) acc[j & (kLanes - 1)] += coeffs[j] * samples[j];
    return reduceLanes(acc);
}

#endif

// Filters output frames a .. b - 1 of one chunk into acc[0 .. b - a), reading the chunk's
// input from `scratch`, whose first entry is input frame `lo`.
struct Run {
    const SincTable* table;
    double ratio;
    std::int64_t half;
    const float* scratch;
    std::int64_t lo;
    std::uint64_t a, b;
    float* acc;
};

template <DotFn Dot>
inline void filterRun(const Run& r) noexcept {
    const SincTable& t = *r.table;
    for (std::uint64_t i = r.a; i < r.b; ++i) {
        const double x = static_cast<double>(i) * r.ratio;
        const std::int64_t k = static_cast<std::int64_t>(x);  // x >= 0: the floor
        const int phase = std::clamp(static_cast<int>((x - static_cast<double>(k)) * SincTable::kPhases),
                                     0, SincTable::kPhases - 1);
        const std::int64_t firstTap = k + 1 - r.half;
        r.acc[i - r.a] = Dot(t.phase(phase), r.scratch + (firstTap - r.lo), t.taps);
    }
}

using RunFn = void (*)(const Run&) noexcept;

void filterRunPortable(const Run& r) noexcept { filterRun<dotPortable>(r); }

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
// Everything inlined into one AVX function: no call per output frame.
__attribute__((target("avx"), flatten)) void filterRunAvx(const Run& r) noexcept {
    filterRun<dotAvx>(r);
}

RunFn pickRun() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") ? filterRunAvx : filterRunPortable;
}
#else
RunFn pickRun() noexcept { return filterRunPortable; }
#endif

RunFn runKernel() noexcept {
    static const RunFn fn = pickRun();
    return fn;
}

std::int16_t toSample(float acc) noexcept {
    if (std::isnan(acc)) return 0;
    if (acc >= 32767.0f) return 32767;
    if (acc <= -32768.0f) return -32768;
    const double v = static_cast<double>(acc);
    return static_cast<std::int16_t>(v < 0 ? v - 0.5 : v + 0.5);
}

// Per-thread working memory of a conversion, reused from chunk to chunk.
struct Scratch {
    std::vector<float> input;  // the chunk's input frames, clamped to the source
    std::vector<float> acc;    // the chunk's filter sums
};

// Converts output frames [a, b) of one channel. `readInput(frame)` returns the input
// sample of an input frame already clamped to the source; `write(outFrame, sample)` stores
// the result.
template <typename Read, typename Write>
void convertChunk(const Conversion& c, std::uint64_t a, std::uint64_t b, std::int64_t lastFrame,
                  Scratch& scratch, Read readInput, Write write) {
    const std::int64_t lo = c.floorPosition(a) - c.half + 1;
    const std::int64_t hi = c.floorPosition(b - 1) + c.half;
    scratch.input.resize(static_cast<std::size_t>(hi - lo + 1));
    for (std::int64_t f = lo; f <= hi; ++f) {
        scratch.input[static_cast<std::size_t>(f - lo)] = readInput(std::clamp<std::int64_t>(f, 0, lastFrame));
    }
    scratch.acc.resize(static_cast<std::size_t>(b - a));
    runKernel()(Run{c.table, c.ratio, c.half, scratch.input.data(), lo, a, b, scratch.acc.data()});
    for (std::uint64_t i = a; i < b; ++i) write(i, toSample(scratch.acc[i - a]));
}

// One channel of a whole-song conversion.
void convertChannel(const Conversion& c, std::span<const std::int16_t> input, std::uint32_t channels,
                    std::uint32_t channel, std::uint64_t frames, std::uint64_t outFrames,
                    std::int16_t* out) {
    Scratch scratch;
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
    // 2^64 - 2048, the largest double below 2^64: beyond it the count saturates.
    if (n >= 18446744073709549568.0) return std::numeric_limits<std::uint64_t>::max();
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
    Scratch scratch;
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
