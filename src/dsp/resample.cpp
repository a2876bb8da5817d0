#include "dsp/resample.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include "dsp/large_pages.h"

namespace zarn::dsp {

namespace {

constexpr std::uint64_t kChunkFrames = 16384;

// Everything one conversion needs to place an output frame on the input.
struct Conversion {
    std::shared_ptr<const SincTable> owner;  // keeps the table alive should the cache drop it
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
    c.owner = conversionTable(from, to);
    c.table = c.owner.get();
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
typedef float Oct __attribute__((vector_size(32)));

// reduceLanes in registers for four eight-lane sums: lanes l, l + 8, l + 16, l + 24, then
// l and l + 4.
__attribute__((target("avx"))) inline float reduceOcts(Oct o0, Oct o1, Oct o2, Oct o3) noexcept {
    const Oct e = (o0 + o1) + (o2 + o3);
    Quad lo, hi;
    std::memcpy(&lo, &e, sizeof lo);
    std::memcpy(&hi, reinterpret_cast<const char*>(&e) + sizeof lo, sizeof hi);
    const Quad f = lo + hi;
    return (f[0] + f[1]) + (f[2] + f[3]);
}

// The same eight lanes in one 256-bit register on processors that have them. Multiplies
// and adds stay separate (no fused multiply-add), so the bits match the portable path.
__attribute__((target("avx"))) float dotAvx(const float* coeffs, const float* samples,
                                            std::int32_t taps) noexcept {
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
    if (j == taps) return reduceOcts(o0, o1, o2, o3);
    float acc[kLanes];
    const Oct all[4] = {o0, o1, o2, o3};
    std::memcpy(acc, all, sizeof acc);
    for (; j < taps; ++j) acc[j & (kLanes - 1)] += coeffs[j] * samples[j];
    return reduceLanes(acc);
}


// Two channels through the same phase: one coefficient load feeds both, and the eight
// independent sums hide the latency of the additions. Each channel's lanes and reduction
// are exactly those of dotAvx.
__attribute__((target("avx"))) void dotAvx2(const float* coeffs, const float* s0, const float* s1,
                                            std::int32_t taps, float* out0, float* out1) noexcept {
    if (taps % kLanes != 0) {
        *out0 = dotAvx(coeffs, s0, taps);
        *out1 = dotAvx(coeffs, s1, taps);
        return;
    }
    Oct a0 = {}, a1 = {}, a2 = {}, a3 = {}, b0 = {}, b1 = {}, b2 = {}, b3 = {};
    for (std::int32_t j = 0; j < taps; j += kLanes) {
        Oct c, x;
        std::memcpy(&c, coeffs + j, sizeof c);
        std::memcpy(&x, s0 + j, sizeof x);
        a0 += c * x;
        std::memcpy(&x, s1 + j, sizeof x);
        b0 += c * x;
        std::memcpy(&c, coeffs + j + 8, sizeof c);
        std::memcpy(&x, s0 + j + 8, sizeof x);
        a1 += c * x;
        std::memcpy(&x, s1 + j + 8, sizeof x);
        b1 += c * x;
        std::memcpy(&c, coeffs + j + 16, sizeof c);
        std::memcpy(&x, s0 + j + 16, sizeof x);
        a2 += c * x;
        std::memcpy(&x, s1 + j + 16, sizeof x);
        b2 += c * x;
        std::memcpy(&c, coeffs + j + 24, sizeof c);
        std::memcpy(&x, s0 + j + 24, sizeof x);
        a3 += c * x;
        std::memcpy(&x, s1 + j + 24, sizeof x);
        b3 += c * x;
    }
    *out0 = reduceOcts(a0, a1, a2, a3);
    *out1 = reduceOcts(b0, b1, b2, b3);
}

#endif

using Dot2Fn = void (*)(const float*, const float*, const float*, std::int32_t, float*, float*) noexcept;

template <DotFn Dot>
void dotTwice(const float* coeffs, const float* s0, const float* s1, std::int32_t taps, float* out0,
              float* out1) noexcept {
    *out0 = Dot(coeffs, s0, taps);
    *out1 = Dot(coeffs, s1, taps);
}

// Filters output frames a .. b - 1 of one chunk for one or two channels. Channel c's input
// is scratch[c], whose first entry is input frame `lo`; its sums go to acc[c][0 .. b - a).
struct Run {
    const SincTable* table;
    double ratio;
    std::int64_t half;
    const float* scratch[2];
    std::int64_t lo;
    std::uint64_t a, b;
    float* acc[2];
};

// Position and phase of output frame i, shared by every channel.
struct Place {
    const float* coeffs;
    std::int64_t offset;  // scratch index of the phase's first tap
};

inline Place placeOf(const Run& r, std::uint64_t i) noexcept {
    const double x = static_cast<double>(i) * r.ratio;
    const std::int64_t k = static_cast<std::int64_t>(x);  // x >= 0: the floor
    const int phase = std::clamp(static_cast<int>((x - static_cast<double>(k)) * SincTable::kPhases), 0,
                                 SincTable::kPhases - 1);
    return {r.table->phase(phase), k + 1 - r.half - r.lo};
}

template <DotFn Dot>
inline void filterRun(const Run& r) noexcept {
    const std::int32_t taps = r.table->taps;
    for (std::uint64_t i = r.a; i < r.b; ++i) {
        const Place p = placeOf(r, i);
        r.acc[0][i - r.a] = Dot(p.coeffs, r.scratch[0] + p.offset, taps);
    }
}

template <Dot2Fn Dot2>
inline void filterRun2(const Run& r) noexcept {
    const std::int32_t taps = r.table->taps;
    for (std::uint64_t i = r.a; i < r.b; ++i) {
        const Place p = placeOf(r, i);
        Dot2(p.coeffs, r.scratch[0] + p.offset, r.scratch[1] + p.offset, taps, &r.acc[0][i - r.a],
             &r.acc[1][i - r.a]);
    }
}

using RunFn = void (*)(const Run&) noexcept;

struct Kernels {
    RunFn one;  // one channel
    RunFn two;  // two channels sharing the phase
};

void filterRunPortable(const Run& r) noexcept { filterRun<dotPortable>(r); }
void filterRun2Portable(const Run& r) noexcept { filterRun2<dotTwice<dotPortable>>(r); }

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
// Everything inlined into one function per target: no call per output frame.
__attribute__((target("avx"), flatten)) void filterRunAvx(const Run& r) noexcept {
    filterRun<dotAvx>(r);
}
__attribute__((target("avx"), flatten)) void filterRun2Avx(const Run& r) noexcept {
    filterRun2<dotAvx2>(r);
}

Kernels pickKernels() noexcept {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx")) return {filterRunAvx, filterRun2Avx};
    return {filterRunPortable, filterRun2Portable};
}
#else
Kernels pickKernels() noexcept { return {filterRunPortable, filterRun2Portable}; }
#endif

const Kernels& kernels() noexcept {
    static const Kernels k = pickKernels();
    return k;
}

// Rounds half away from zero in double precision and clamps to 16 bits; NaN becomes 0.
// Rounding before clamping gives the same samples as clamping first (every sum at or past a
// limit rounds to or past it), and without branches a sign that changes at random costs no
// mispredicted jump.
inline std::int16_t toSample(float acc) noexcept {
    const double v = static_cast<double>(acc);
    const double r = std::clamp(v + std::copysign(0.5, v), -32768.0, 32767.0);
    return static_cast<std::int16_t>(std::isnan(acc) ? 0.0 : r);
}

// Per-thread working memory of a conversion, reused from chunk to chunk.
struct Scratch {
    std::vector<float> input;  // the chunk's input frames, clamped to the source, one plane per channel
    std::vector<float> acc;    // the chunk's filter sums, one plane per channel
};

// Converts output frames [a, b) of every channel into `out` (interleaved, output frame a
// first). `frameAt(frame)` points at the `channels` samples of an input frame already
// clamped to the source.
template <typename FrameAt>
void convertChunk(const Conversion& c, std::uint32_t channels, std::uint64_t a, std::uint64_t b,
                  std::int64_t lastFrame, Scratch& scratch, FrameAt frameAt, std::int16_t* out) {
    const std::int64_t lo = c.floorPosition(a) - c.half + 1;
    const std::int64_t hi = c.floorPosition(b - 1) + c.half;
    const auto width = static_cast<std::size_t>(hi - lo + 1);
    const auto n = static_cast<std::size_t>(b - a);
    scratch.input.resize(width * channels);
    scratch.acc.resize(n * channels);
    float* in = scratch.input.data();
    float* acc = scratch.acc.data();
    auto load = [&](std::int64_t f, const std::int16_t* frame) {
        const auto at = static_cast<std::size_t>(f - lo);
        for (std::uint32_t ch = 0; ch < channels; ++ch) in[ch * width + at] = static_cast<float>(frame[ch]);
    };
    // Frames before the source's start and past its end repeat its first and last frame.
    const std::int64_t inLo = std::max<std::int64_t>(lo, 0);
    const std::int64_t inHi = std::min(hi, lastFrame);
    for (std::int64_t f = lo; f < inLo; ++f) load(f, frameAt(0));
    if (channels == 2) {
        for (std::int64_t f = inLo; f <= inHi; ++f) {
            const std::int16_t* frame = frameAt(f);
            const auto at = static_cast<std::size_t>(f - lo);
            in[at] = static_cast<float>(frame[0]);
            in[width + at] = static_cast<float>(frame[1]);
        }
    } else {
        for (std::int64_t f = inLo; f <= inHi; ++f) load(f, frameAt(f));
    }
    for (std::int64_t f = std::max(inHi + 1, lo); f <= hi; ++f) load(f, frameAt(lastFrame));
    const Kernels& k = kernels();
    for (std::uint32_t ch = 0; ch < channels; ch += 2) {
        const bool pair = ch + 1 < channels;
        const Run run{c.table, c.ratio, c.half,
                      {in + ch * width, pair ? in + (ch + 1) * width : nullptr}, lo, a, b,
                      {acc + ch * n, pair ? acc + (ch + 1) * n : nullptr}};
        (pair ? k.two : k.one)(run);
    }
    if (channels == 2) {
        for (std::size_t i = 0; i < n; ++i) {
            out[2 * i] = toSample(acc[i]);
            out[2 * i + 1] = toSample(acc[n + i]);
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            for (std::uint32_t ch = 0; ch < channels; ++ch) out[i * channels + ch] = toSample(acc[ch * n + i]);
        }
    }
}

// Output frames [a, b) of a whole-song conversion, every channel, in chunks.
void convertFrames(const Conversion& c, const std::int16_t* input, std::uint32_t channels,
                   std::uint64_t frames, std::uint64_t a, std::uint64_t b, std::int16_t* out) {
    Scratch scratch;
    const std::int64_t lastFrame = static_cast<std::int64_t>(frames) - 1;
    for (std::uint64_t from = a; from < b; from += std::min(kChunkFrames, b - from)) {
        const std::uint64_t to = from + std::min(kChunkFrames, b - from);
        convertChunk(
            c, channels, from, to, lastFrame, scratch,
            [&](std::int64_t f) { return input + static_cast<std::size_t>(f) * channels; },
            out + from * channels);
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
        std::vector<std::int16_t> out;
        out.reserve(outFrames * channels);
        adviseLargePages(out.data(), out.capacity() * sizeof(std::int16_t));
        out.resize(outFrames * channels, 0);
        std::atomic<bool> failed{false};
        // The output is split into one run of consecutive frames per channel, each run
        // converting every channel: threads share the coefficient loads of a frame across
        // its channels and write apart from one another. Every output sample is computed
        // exactly as a per-channel split would compute it.
        const std::uint64_t share = outFrames / channels;
        const std::uint64_t extra = outFrames % channels;
        auto pieceStart = [&](std::uint32_t piece) { return share * piece + std::min<std::uint64_t>(piece, extra); };
        auto work = [&](std::uint32_t piece) noexcept {
            try {
                convertFrames(c, input.data(), channels, frames, pieceStart(piece), pieceStart(piece + 1),
                              out.data());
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
    // A position's taps reach from half - 1 frames before its floor to half frames after.
    constexpr std::int64_t half = kConversionTaps / 2;
    const auto lo = static_cast<std::int64_t>(std::floor(static_cast<double>(first) * r)) + 1 - half;
    const auto hi = static_cast<std::int64_t>(std::floor(r * static_cast<double>(last))) + half;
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
    for (std::uint64_t a = first; a < end; a += std::min(kChunkFrames, end - a)) {
        const std::uint64_t b = a + std::min(kChunkFrames, end - a);
        convertChunk(
            c, channels, a, b, lastFrame, scratch,
            [&](std::int64_t f) { return win + static_cast<std::size_t>(f - start) * channels; },
            out + (a - first) * channels);
    }
    return true;
}

}  // namespace zarn::dsp
