#include "engine/chain.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <numbers>
#include <utility>

#include "dsp/biquad.h"
#include "dsp/gain.h"
#include "dsp/limiter_curve.h"

namespace zarn::engine {

namespace {

constexpr double kSmoothingSeconds = 0.015;
constexpr double kLimiterCeilingDb = -0.5;
constexpr std::size_t kCurvePoints = 8192;
constexpr std::size_t kLongTaps = 31;   // up1 and down2, at twice the rate
constexpr std::size_t kShortTaps = 17;  // up2 and down1, at four times the rate
constexpr std::uint32_t kLatencyProbeFrames = 512;
enum Stage { kUp1 = 0, kUp2 = 1, kDown1 = 2, kDown2 = 3 };

constexpr double kRoomShelfQ = 0.707;
constexpr double kRoomMidQ = 0.9;
constexpr double kUserQ = 1.4;
constexpr double kRoomLowHz = 120, kRoomMidHz = 1000, kRoomHighHz = 6000;
constexpr double kKnobRangeDb = 12;

// Modified Bessel function of the first kind, order 0, by its power series.
double besselI0(double x) {
    double sum = 1.0;
    double power = 1.0;  // (x/2)^k / k!
    for (int k = 1; k <= 39; ++k) {
        power *= (x / 2.0) / k;
        const double term = power * power;
        const bool negligible = term < 1e-17 * sum;
        sum += term;
        if (negligible) break;
    }
    return sum;
}

// Kaiser-windowed (beta 8) half-band low-pass, cut-off at a quarter of its own rate, unit
// gain at 0 Hz. Taps at an even, non-zero distance from the centre are zero up to
// rounding, and both end taps are exactly zero.
std::vector<double> halfBandTaps(std::size_t n) {
    std::vector<double> taps(n, 0.0);
    if (n < 2) {
        taps.assign(n, 1.0);
        return taps;
    }
    const long centre = static_cast<long>(n - 1) / 2;
    const double i0Beta = besselI0(8.0);
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        const double e = 2.0 * static_cast<double>(j) / static_cast<double>(n - 1) - 1.0;
        const double inside = 1.0 - e * e;
        const double w = inside > 0.0 ? besselI0(8.0 * std::sqrt(inside)) / i0Beta : 0.0;
        const double m = static_cast<double>(static_cast<long>(j) - centre) / 2.0;
        const double h = m == 0.0 ? 0.5 : std::sin(std::numbers::pi * m) / (std::numbers::pi * m) * 0.5;
        taps[j] = w * h;
        sum += taps[j];
    }
    if (sum > 1e-12) {
        for (double& t : taps) t /= sum;
    }
    return taps;
}

// Both channels go through alike filters, so stereo runs them side by side in one
// two-lane value; mono uses a plain double. Each lane computes exactly what the scalar
// code would.
#if defined(__GNUC__)  // GCC and Clang: a vector-register pair
using Stereo = double __attribute__((vector_size(16)));
#else
struct Stereo {
    double v[2];
    double operator[](std::size_t k) const noexcept { return v[k]; }
    double& operator[](std::size_t k) noexcept { return v[k]; }
};
inline Stereo operator+(Stereo a, Stereo b) noexcept { return {{a.v[0] + b.v[0], a.v[1] + b.v[1]}}; }
inline Stereo operator-(Stereo a, Stereo b) noexcept { return {{a.v[0] - b.v[0], a.v[1] - b.v[1]}}; }
inline Stereo operator*(double a, Stereo b) noexcept { return {{a * b.v[0], a * b.v[1]}}; }
#endif

template <class T>
constexpr std::size_t kLanes = sizeof(T) / sizeof(double);
inline double getLane(double v, std::size_t) noexcept { return v; }
inline void setLane(double& v, std::size_t, double x) noexcept { v = x; }
inline double getLane(const Stereo& v, std::size_t k) noexcept { return v[k]; }
inline void setLane(Stereo& v, std::size_t k, double x) noexcept { v[k] = x; }

// The limiter's stages feed each filter either zero-stuffed input (up1, up2) or read only
// every second output (down1, down2), and half of every half-band's taps are zero. So an
// output only needs the products of real taps with real samples, summed in the same
// (ascending) order as the full convolution; the skipped terms are exact zeros or taps
// that are zero up to rounding. A block runs each stage over a straight copy of the
// stage's history followed by its new inputs, so the sums do not wait on each other.

// Room for one stage of N taps: its last N - 1 inputs, then up to `Inputs` new ones;
// lane k belongs to line k.
template <std::size_t N, std::size_t Inputs, class T>
struct StageBuffer {
    static constexpr std::size_t kHistory = N - 1;
    T v[kHistory + Inputs];
    T* fresh() noexcept { return v + kHistory; }  // first new input

    // Copies each line's last N - 1 inputs, oldest first. The oldest of all N sits at pos.
    void load(Chain::Fir* const* lines) noexcept {
        for (std::size_t k = 0; k < kLanes<T>; ++k) {
            const double* line = lines[k]->delay.data();
            std::size_t at = static_cast<std::size_t>(lines[k]->pos) + 1;
            for (std::size_t j = 0; j < kHistory; ++j, ++at) {
                if (at == N) at = 0;
                setLane(v[j], k, line[at]);
            }
        }
    }
    // Puts the last N inputs back into each circular line after `count` new ones, exactly
    // as `count` pushes would have left it: the oldest of them at the new pos.
    void save(Chain::Fir* const* lines, std::size_t count) noexcept {
        for (std::size_t k = 0; k < kLanes<T>; ++k) {
            const std::size_t pos = (static_cast<std::size_t>(lines[k]->pos) + count) % N;
            double* line = lines[k]->delay.data();
            std::size_t at = pos;
            for (std::size_t j = kHistory + count - N; j < kHistory + count; ++j, ++at) {
                if (at == N) at = 0;
                line[at] = getLane(v[j], k);
            }
            lines[k]->pos = pos;
        }
    }
};

// acc + taps[age] * (the sample `age` before `newest`) for ages From, From + 2, ..., To,
// added in that order; spelt out term by term (a fold over the ages).
template <std::size_t From, class T, std::size_t... I>
inline T dotTerms(const double* taps, const T* newest, T acc, std::index_sequence<I...>) noexcept {
    ((acc = acc + taps[From + 2 * I] * newest[-static_cast<std::ptrdiff_t>(From + 2 * I)]), ...);
    return acc;
}

template <std::size_t From, std::size_t To, class T>
inline T dot(const double* taps, const T* newest, T acc) noexcept {
    static_assert(From <= To);
    return dotTerms<From>(taps, newest, acc, std::make_index_sequence<(To - From) / 2 + 1>{});
}

// Linear interpolation in a transfer table of n >= 2 entries spanning -1..+1. Written so
// that NaN lands on entry 0 instead of indexing outside the table.
inline double lookup(const float* curve, std::size_t n, double x) noexcept {
    const double position = (x > -1.0 ? (std::min(x, 1.0) + 1.0) * 0.5 : 0.0) *
                            static_cast<double>(n - 1);
    const std::size_t i = static_cast<std::size_t>(position);
    const double f = position - static_cast<double>(i);
    return static_cast<double>(curve[std::min(i + 1, n - 1)]) * f +
           (1.0 - f) * static_cast<double>(curve[i]);
}

// The four limiter stages; lane k of the lane type uses up1[k] and so on.
struct LimiterLanes {
    Chain::Fir* up1[2];
    Chain::Fir* up2[2];
    Chain::Fir* down1[2];
    Chain::Fir* down2[2];
    const float* curve;
    std::size_t entries;  // at least 2
};

// Limits n <= kSubBlock frames at 4x oversampling.
template <class T>
void limitLanes(const LimiterLanes& lanes, const T* in, T* out, std::uint32_t n) noexcept {
    constexpr std::size_t c1 = kLongTaps / 2;   // 15
    constexpr std::size_t c2 = kShortTaps / 2;  // 8
    constexpr std::size_t kMax = Chain::kSubBlock;
    constexpr auto back = [](std::size_t age) { return -static_cast<std::ptrdiff_t>(age); };
    StageBuffer<kLongTaps, 2 * kMax, T> twice;  // up1's input, then down2's
    StageBuffer<kShortTaps, 4 * kMax, T> four;  // up2's input, then down1's
    const double* t1 = lanes.up1[0]->taps.data();
    const double* t2 = lanes.up2[0]->taps.data();
    const double* t3 = lanes.down1[0]->taps.data();
    const double* t4 = lanes.down2[0]->taps.data();
    const T zero{};

    // up1, 2x: x then an inserted zero; the factor 2 restores the level the zero took.
    // After x the real samples sit at even ages; after the zero at odd ages, where only
    // the centre tap is non-zero.
    twice.load(lanes.up1);
    T* u = twice.fresh();
    for (std::uint32_t i = 0; i < n; ++i) {
        u[2 * i] = in[i];
        u[2 * i + 1] = zero;
    }
    T h[2 * kMax];  // the 2x signal: a, b per frame
    for (std::uint32_t i = 0; i < n; ++i) {
        h[2 * i] = 2.0 * dot<2, kLongTaps - 3>(t1, u + 2 * i, zero);
        h[2 * i + 1] = 2.0 * (t1[c1] * u[2 * i + 1 + back(c1)]);
    }
    twice.save(lanes.up1, 2 * n);

    // up2, 4x: a, 0, b, 0. After a real sample only the centre tap meets real samples;
    // after a zero, the odd ages do.
    four.load(lanes.up2);
    T* w = four.fresh();
    for (std::uint32_t m = 0; m < 2 * n; ++m) {
        w[2 * m] = h[m];
        w[2 * m + 1] = zero;
    }
    T q[4 * kMax];
    for (std::uint32_t m = 0; m < 4 * n; m += 2) {
        q[m] = 2.0 * (t2[c2] * w[m + back(c2)]);
        q[m + 1] = 2.0 * dot<1, kShortTaps - 2>(t2, w + m + 1, zero);
    }
    four.save(lanes.up2, 4 * n);

    // The soft clip at four times the rate, straight into down1's input.
    four.load(lanes.down1);
    T* clipped = four.fresh();
    for (std::uint32_t m = 0; m < 4 * n; ++m) {
        for (std::size_t k = 0; k < kLanes<T>; ++k) {
            setLane(clipped[m], k, lookup(lanes.curve, lanes.entries, getLane(q[m], k)));
        }
    }

    // down1, back to 2x: every second output is used; odd ages and the centre. Its
    // outputs go straight into down2's input.
    twice.load(lanes.down2);
    T* r = twice.fresh();
    for (std::uint32_t m = 0; m < 2 * n; ++m) {
        const T* newest = clipped + 2 * m + 1;
        T acc = dot<1, c2 - 1>(t3, newest, zero);
        acc = acc + t3[c2] * newest[back(c2)];
        r[m] = dot<c2 + 1, kShortTaps - 2>(t3, newest, acc);
    }
    four.save(lanes.down1, 4 * n);

    // down2, back to 1x: even ages and the centre.
    for (std::uint32_t i = 0; i < n; ++i) {
        const T* newest = r + 2 * i + 1;
        T acc = dot<2, c1 - 1>(t4, newest, zero);
        acc = acc + t4[c1] * newest[back(c1)];
        out[i] = dot<c1 + 1, kLongTaps - 3>(t4, newest, acc);
    }
    twice.save(lanes.down2, 2 * n);
}

// A sample as the equaliser takes it: a non-finite one (NaN or an infinity from a broken
// source) counts as silence, so it never reaches the filter state, where it would stay.
inline double finiteSample(float x) noexcept { return std::isfinite(x) ? static_cast<double>(x) : 0.0; }

inline double runSection(Chain::Section& s, double x) noexcept {
    const double y = s.b0 * x + s.z1;
    s.z1 = s.b1 * x - s.a1 * y + s.z2;
    s.z2 = s.b2 * x - s.a2 * y;
    return y;
}

inline void setCoeffs(Chain::Section& s, const dsp::BiquadCoeffs& c) noexcept {
    s.b0 = c.b0;
    s.b1 = c.b1;
    s.b2 = c.b2;
    s.a1 = c.a1;
    s.a2 = c.a2;
}

// The balance on n interleaved stereo frames, in place: for p <= 0 the right channel is
// moved into the left (L' = L + R c, R' = R s), for p > 0 the left into the right
// (L' = L c, R' = R + L s), with s = sin and c = cos of the balance angle.
inline void foldBalance(double* frames, std::uint32_t n, double p, double s, double c) noexcept {
    for (std::uint32_t i = 0; i < n; ++i) {
        const double left = frames[2 * i], right = frames[2 * i + 1];
        if (p <= 0.0) {
            frames[2 * i] = left + right * c;
            frames[2 * i + 1] = right * s;
        } else {
            frames[2 * i] = left * c;
            frames[2 * i + 1] = right + left * s;
        }
    }
}

}  // namespace

void Chain::Fir::prepare(std::span<const double> newTaps) {
    taps.assign(newTaps.begin(), newTaps.end());
    delay.assign(taps.size(), 0.0);
    pos = 0;
}

void Chain::Fir::reset() noexcept {
    std::fill(delay.begin(), delay.end(), 0.0);
    pos = 0;
}

double Chain::Fir::push(double x) noexcept {
    const std::size_t n = delay.size();
    if (n == 0) return 0.0;
    const std::size_t at = static_cast<std::size_t>(pos);
    delay[at] = x;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += taps[i] * delay[(at + n - i) % n];
    pos = at + 1 == n ? 0 : at + 1;
    return sum;
}

Chain::Chain() = default;

void Chain::prepare(std::uint32_t newRate, std::uint32_t newChannels) {
    rate = newRate == 0 ? 48000 : newRate;
    channels = newChannels == 1 ? 1 : 2;

    for (dsp::SmoothedParam* p : {&preampGain, &contextGain, &pan, &roomLow, &roomMid, &roomHigh}) {
        p->prepare(rate, kSmoothingSeconds);
    }
    for (dsp::SmoothedParam& p : userBand) p.prepare(rate, kSmoothingSeconds);
    preampGain.snap(1.0);
    contextGain.snap(1.0);
    for (dsp::SmoothedParam* p : {&pan, &roomLow, &roomMid, &roomHigh}) p->snap(0.0);
    for (dsp::SmoothedParam& p : userBand) p.snap(0.0);
    glideCoeff = preampGain.coeff;
    glideDecay = std::pow(1.0 - glideCoeff, static_cast<double>(kSubBlock));

    const double fs = rate;
    plans[0] = dsp::planBiquad(dsp::BiquadShape::LowShelf, kRoomLowHz, kRoomShelfQ, fs);
    plans[1] = dsp::planBiquad(dsp::BiquadShape::Peaking, kRoomMidHz, kRoomMidQ, fs);
    plans[2] = dsp::planBiquad(dsp::BiquadShape::HighShelf, kRoomHighHz, kRoomShelfQ, fs);
    for (std::size_t s = 3; s < kSections; ++s) {
        plans[s] = dsp::planBiquad(dsp::BiquadShape::Peaking, dsp::kUserEqBands[s - 3].hz, kUserQ, fs);
    }

    curve = dsp::makeLimiterCurve(kLimiterCeilingDb, kCurvePoints);

    const std::vector<double> longTaps = halfBandTaps(kLongTaps);
    const std::vector<double> shortTaps = halfBandTaps(kShortTaps);
    for (std::size_t ch = 0; ch < 2; ++ch) {
        fir[kUp1][ch].prepare(longTaps);
        fir[kUp2][ch].prepare(shortTaps);
        fir[kDown1][ch].prepare(shortTaps);
        fir[kDown2][ch].prepare(longTaps);
    }

    resetFilters();
    updateCoefficients();
    latency = measureLatency();
    resetFilters();
}

void Chain::setRoomEq(double low, double mid, double high) noexcept {
    roomLowDb.store(dsp::eqBandGainDb(low, kKnobRangeDb), std::memory_order_relaxed);
    roomMidDb.store(dsp::eqBandGainDb(mid, kKnobRangeDb), std::memory_order_relaxed);
    roomHighDb.store(dsp::eqBandGainDb(high, kKnobRangeDb), std::memory_order_relaxed);
}

void Chain::setUserEq(const dsp::UserEq& eq) {
    const dsp::UserEq clean = dsp::sanitiseUserEq(eq.bands, eq.preamp);
    for (std::size_t i = 0; i < userDb.size(); ++i) {
        userDb[i].store(clean.bands[i], std::memory_order_relaxed);
    }
    preampDb.store(clean.preamp, std::memory_order_relaxed);
}

void Chain::setPreampDb(double dB) noexcept {
    if (!std::isfinite(dB)) return;
    preampDb.store(std::clamp(dB, -dsp::kUserEqRangeDb, dsp::kUserEqRangeDb),
                   std::memory_order_relaxed);
}

void Chain::setContext(std::string_view name) {
    contextDb.store(dsp::contextAttenuationDb(name), std::memory_order_relaxed);
}

void Chain::setPanNorm(double position) noexcept {
    const double value = std::isfinite(position) ? std::clamp(position, 0.0, 1.0) : 0.5;
    panNorm.store(value, std::memory_order_relaxed);
}

Meters Chain::preMeters() const noexcept {
    return {prePeak.load(std::memory_order_relaxed), preRms.load(std::memory_order_relaxed)};
}

Meters Chain::postMeters() const noexcept {
    return {postPeak.load(std::memory_order_relaxed), postRms.load(std::memory_order_relaxed)};
}

std::uint32_t Chain::measureLatency() noexcept {
    double y = limitOne(0, 0.001);
    double best = y != 0.0 ? y : 0.0;
    std::uint32_t index = 0;
    for (std::uint32_t i = 1; i < kLatencyProbeFrames; ++i) {
        y = limitOne(0, 0.0);
        if (std::fabs(y) > std::fabs(best)) {
            best = y;
            index = i;
        }
    }
    return index;
}

void Chain::reset() noexcept {
    resetFilters();
    for (std::atomic<float>* meter : {&prePeak, &preRms, &postPeak, &postRms}) meter->store(0, std::memory_order_relaxed);
}

void Chain::resetFilters() noexcept {
    for (auto& channel : sections) {
        for (Section& s : channel) s.z1 = s.z2 = 0.0;
    }
    for (auto& stage : fir) {
        for (Fir& f : stage) f.reset();
    }
}

dsp::SmoothedParam& Chain::eqParam(std::size_t section) noexcept {
    switch (section) {
        case 0: return roomLow;
        case 1: return roomMid;
        case 2: return roomHigh;
        default: return userBand[section - 3];
    }
}

void Chain::updateCoefficients(std::uint32_t which) noexcept {
    // Both channels share one design; only the coefficients change, never the state, so
    // a gliding setting moves the filter without a step. A section whose gain has not
    // moved since its last design would come out the same, so it may be left out.
    // The frequency and Q of every section are fixed, so only the gain-dependent part of
    // its design is redone (planBiquad/designBiquad give exactly the plain designs).
    for (std::size_t s = 0; s < kSections; ++s) {
        if ((which & (1u << s)) == 0) continue;
        const dsp::BiquadCoeffs c = dsp::designBiquad(plans[s], eqParam(s).current);
        setCoeffs(sections[0][s], c);
        setCoeffs(sections[1][s], c);
    }
}

double Chain::glide(dsp::SmoothedParam& param, std::uint32_t n) noexcept {
    if (n == kSubBlock && param.coeff == glideCoeff) return param.advanceBy(glideDecay);
    return param.advance(n);
}

double Chain::curveAt(double x) const noexcept {
    if (curve.size() < 2) return std::clamp(x, -1.0, 1.0);
    return lookup(curve.data(), curve.size(), x);
}

double Chain::limitOne(int channel, double x) noexcept {
    if (!oversampling || curve.size() < 2) return curveAt(x);
    const std::size_t k = static_cast<std::size_t>(channel);
    const LimiterLanes lanes{{&fir[kUp1][k], nullptr}, {&fir[kUp2][k], nullptr},
                             {&fir[kDown1][k], nullptr}, {&fir[kDown2][k], nullptr},
                             curve.data(), curve.size()};
    double y = 0.0;
    limitLanes<double>(lanes, &x, &y, 1);
    return y;
}

void Chain::process(float* samples, std::uint32_t frames, std::uint32_t stride) noexcept {
    if (frames == 0 || samples == nullptr || stride == 0) return;
    const std::uint32_t nch = std::min<std::uint32_t>(stride, 2);
    double prePeakAcc = 0.0, preSum = 0.0, postPeakAcc = 0.0, postSum = 0.0;
    std::uint64_t count = 0;
    // Frame i, channel k at [i * nch + k]; in stereo each frame is also one Stereo value.
    alignas(Stereo) double equalised[2 * kSubBlock];
    alignas(Stereo) double limited[2 * kSubBlock];
    const bool lanesReady = oversampling && curve.size() >= 2;
    const LimiterLanes lanes{{&fir[kUp1][0], &fir[kUp1][1]}, {&fir[kUp2][0], &fir[kUp2][1]},
                             {&fir[kDown1][0], &fir[kDown1][1]}, {&fir[kDown2][0], &fir[kDown2][1]},
                             curve.data(), curve.size()};

    // Values derived from a setting, kept while the setting stays (NaN: none seen yet).
    constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
    double seenPreampDb = kNone, seenContextDb = kNone, seenPan = kNone;
    double preampTarget = 1.0, contextTarget = 1.0, panSin = 0.0, panCos = 0.0;

    for (std::uint32_t done = 0; done < frames; done += kSubBlock) {
        const std::uint32_t n = std::min(kSubBlock, frames - done);
        float* block = samples + static_cast<std::size_t>(done) * stride;

        // 1. targets from the settings as they are now
        roomLow.setTarget(roomLowDb.load(std::memory_order_relaxed));
        roomMid.setTarget(roomMidDb.load(std::memory_order_relaxed));
        roomHigh.setTarget(roomHighDb.load(std::memory_order_relaxed));
        for (std::size_t i = 0; i < userBand.size(); ++i) {
            userBand[i].setTarget(userDb[i].load(std::memory_order_relaxed));
        }
        // The gains are converted only when their setting differs from the last one seen.
        const double newPreampDb = preampDb.load(std::memory_order_relaxed);
        const double newContextDb = contextDb.load(std::memory_order_relaxed);
        if (!(newPreampDb == seenPreampDb)) {
            seenPreampDb = newPreampDb;
            preampTarget = dsp::dbToGain(newPreampDb);
        }
        if (!(newContextDb == seenContextDb)) {
            seenContextDb = newContextDb;
            contextTarget = dsp::dbToGain(newContextDb);
        }
        preampGain.setTarget(preampTarget);
        contextGain.setTarget(contextTarget);
        pan.setTarget(dsp::panToStereo(panNorm.load(std::memory_order_relaxed)));

        // 2. redesign the equaliser only while one of its settings glides
        std::uint32_t moving = 0;
        for (std::size_t sec = 0; sec < kSections; ++sec) {
            if (eqParam(sec).moving) moving |= 1u << sec;
        }
        if (moving != 0) {
            for (std::size_t sec = 0; sec < kSections; ++sec) glide(eqParam(sec), n);
            updateCoefficients(moving);
        }

        // 3.-4. gains and balance of the whole sub-block, as they stand at its end
        const double g = glide(preampGain, n);
        const double h = glide(contextGain, n);
        const double p = glide(pan, n);
        if (!(p == seenPan)) {
            seenPan = p;
            const double theta = p <= 0.0 ? (p + 1.0) * std::numbers::pi / 2.0 : p * std::numbers::pi / 2.0;
            panSin = std::sin(theta);
            panCos = std::cos(theta);
        }
        const double s = panSin, c = panCos;

        // 5. Equaliser and preamp, the balance, then the limiter, each over the whole
        // sub-block; every step works frame by frame, so this equals frame-by-frame order.
        if (nch == 2) {
            equalise2(block, stride, n, g, equalised);
            // The attenuated side is folded into the other one rather than discarded. The
            // fold can double a channel's level (+6 dB for equal channels), so it comes
            // before the limiter, whose ceiling then holds for what leaves the chain.
            // Centred (p = 0) the law is the identity; it is skipped so the channels stay
            // bit for bit as they are.
            if (p != 0.0) foldBalance(equalised, n, p, s, c);
        } else {
            equalise1(block, stride, n, g, equalised);
        }
        if (!lanesReady) {
            for (std::uint32_t j = 0; j < n * nch; ++j) limited[j] = curveAt(equalised[j]);
        } else if (nch == 2) {
            Stereo pairs[kSubBlock];
            std::memcpy(pairs, equalised, sizeof(double) * 2 * n);
            limitLanes<Stereo>(lanes, pairs, pairs, n);
            std::memcpy(limited, pairs, sizeof(double) * 2 * n);
        } else {
            limitLanes<double>(lanes, equalised, limited, n);
        }

        float* frame = block;
        for (std::uint32_t i = 0; i < n; ++i, frame += stride) {
            double out[2] = {0.0, 0.0};
            for (std::uint32_t k = 0; k < nch; ++k) {
                const double y = equalised[i * nch + k];
                prePeakAcc = std::max(prePeakAcc, std::fabs(y));
                preSum += y * y;
                out[k] = limited[i * nch + k] * h;
            }
            for (std::uint32_t k = 0; k < nch; ++k) {
                postPeakAcc = std::max(postPeakAcc, std::fabs(out[k]));
                postSum += out[k] * out[k];
                frame[k] = static_cast<float>(out[k]);
            }
            count += nch;
        }
    }

    const double total = static_cast<double>(count);
    prePeak.store(static_cast<float>(prePeakAcc), std::memory_order_relaxed);
    preRms.store(static_cast<float>(std::sqrt(preSum / total)), std::memory_order_relaxed);
    postPeak.store(static_cast<float>(postPeakAcc), std::memory_order_relaxed);
    postRms.store(static_cast<float>(std::sqrt(postSum / total)), std::memory_order_relaxed);
}

// Sections 0-2 (room), the preamp g, sections 3-14 (user) on one channel.
void Chain::equalise1(const float* block, std::uint32_t stride, std::uint32_t n, double g,
                      double* out) noexcept {
    auto& eq = sections[0];
    for (std::uint32_t i = 0; i < n; ++i) {
        double y = finiteSample(block[static_cast<std::size_t>(i) * stride]);
        y = runSection(eq[0], y);
        y = runSection(eq[1], y);
        y = runSection(eq[2], y);
        y *= g;
        for (std::size_t sec = 3; sec < kSections; ++sec) y = runSection(eq[sec], y);
        out[i] = y;
    }
}

// As equalise1 for two channels, side by side (they share one design); interleaved output.
void Chain::equalise2(const float* block, std::uint32_t stride, std::uint32_t n, double g,
                      double* out) noexcept {
    Stereo z1[kSections], z2[kSections];
    for (std::size_t sec = 0; sec < kSections; ++sec) {
        setLane(z1[sec], 0, sections[0][sec].z1);
        setLane(z1[sec], 1, sections[1][sec].z1);
        setLane(z2[sec], 0, sections[0][sec].z2);
        setLane(z2[sec], 1, sections[1][sec].z2);
    }
    const auto& co = sections[0];
    for (std::uint32_t i = 0; i < n; ++i) {
        const float* frame = block + static_cast<std::size_t>(i) * stride;
        Stereo x{};
        setLane(x, 0, finiteSample(frame[0]));
        setLane(x, 1, finiteSample(frame[1]));
        for (std::size_t sec = 0; sec < kSections; ++sec) {
            if (sec == 3) x = g * x;
            const Section& c = co[sec];
            const Stereo y = c.b0 * x + z1[sec];
            z1[sec] = c.b1 * x - c.a1 * y + z2[sec];
            z2[sec] = c.b2 * x - c.a2 * y;
            x = y;
        }
        out[2 * i] = getLane(x, 0);
        out[2 * i + 1] = getLane(x, 1);
    }
    for (std::size_t sec = 0; sec < kSections; ++sec) {
        sections[0][sec].z1 = getLane(z1[sec], 0);
        sections[1][sec].z1 = getLane(z1[sec], 1);
        sections[0][sec].z2 = getLane(z2[sec], 0);
        sections[1][sec].z2 = getLane(z2[sec], 1);
    }
}

}  // namespace zarn::engine
