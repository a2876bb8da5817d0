#include "engine/chain.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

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

// The limiter's stages feed each filter either zero-stuffed input (up1, up2) or read only
// every second output (down1, down2), and half of every half-band's taps are zero. So an
// output only needs the products of real taps with real samples, summed in the same
// (ascending) order as the full convolution; the skipped terms are exact zeros or taps
// that are zero up to rounding. A block runs each stage over a straight copy of the
// stage's history followed by its new inputs, so the sums do not wait on each other.

// Room for one stage of N taps: its last N - 1 inputs, then up to `inputs` new ones.
template <std::size_t N, std::size_t Inputs>
struct StageBuffer {
    static constexpr std::size_t kHistory = N - 1;
    double v[kHistory + Inputs];
    double* fresh() noexcept { return v + kHistory; }  // first new input

    // Copies the line's last N - 1 inputs, oldest first.
    void load(const Chain::Fir& f) noexcept {
        const std::size_t newest = (static_cast<std::size_t>(f.pos) + N - 1) % N;
        for (std::size_t age = 0; age < kHistory; ++age) {
            v[kHistory - 1 - age] = f.delay[(newest + N - age) % N];
        }
    }
    // Puts the last N inputs back into the circular line after `count` new ones, exactly
    // as `count` pushes would have left it.
    void save(Chain::Fir& f, std::size_t count) noexcept {
        const std::size_t pos = (static_cast<std::size_t>(f.pos) + count) % N;
        const double* last = v + kHistory + count - 1;
        for (std::size_t age = 0; age < N; ++age) f.delay[(pos + 2 * N - 1 - age) % N] = last[-static_cast<std::ptrdiff_t>(age)];
        f.pos = pos;
    }
};

// acc + sum of taps[age] * newest[-age] for ages From, From + 2, ..., To.
template <std::size_t From, std::size_t To>
inline double dot(const double* taps, const double* newest, double acc) noexcept {
    for (std::size_t age = From; age <= To; age += 2) {
        acc += taps[age] * newest[-static_cast<std::ptrdiff_t>(age)];
    }
    return acc;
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

void Chain::resetFilters() noexcept {
    for (auto& channel : sections) {
        for (Section& s : channel) s.z1 = s.z2 = 0.0;
    }
    for (auto& stage : fir) {
        for (Fir& f : stage) f.reset();
    }
}

void Chain::updateCoefficients() noexcept {
    // Both channels share one design; only the coefficients change, never the state, so
    // a gliding setting moves the filter without a step.
    const double fs = rate;
    std::array<dsp::BiquadCoeffs, kSections> c;
    c[0] = dsp::lowShelf(kRoomLowHz, kRoomShelfQ, roomLow.current, fs);
    c[1] = dsp::peakingEq(kRoomMidHz, kRoomMidQ, roomMid.current, fs);
    c[2] = dsp::highShelf(kRoomHighHz, kRoomShelfQ, roomHigh.current, fs);
    for (std::size_t i = 0; i < userBand.size(); ++i) {
        c[3 + i] = dsp::peakingEq(dsp::kUserEqBands[i].hz, kUserQ, userBand[i].current, fs);
    }
    for (auto& channel : sections) {
        for (std::size_t s = 0; s < kSections; ++s) setCoeffs(channel[s], c[s]);
    }
}

double Chain::curveAt(double x) const noexcept {
    if (curve.size() < 2) return std::clamp(x, -1.0, 1.0);
    return lookup(curve.data(), curve.size(), x);
}

double Chain::limitOne(int channel, double x) noexcept {
    double y = 0.0;
    limitBlock(channel, &x, &y, 1);
    return y;
}

// limitOne over up to kSubBlock samples, one filter stage at a time: each stage sees the
// same inputs in the same order as sample-by-sample processing, so the results are
// identical, but the sums of one stage no longer wait on each other.
void Chain::limitBlock(int channel, const double* in, double* out, std::uint32_t n) noexcept {
    if (!oversampling) {
        for (std::uint32_t i = 0; i < n; ++i) out[i] = curveAt(in[i]);
        return;
    }
    if (curve.size() < 2) {
        // Without a table (never after prepare) the clip is a hard clamp at full scale.
        for (std::uint32_t i = 0; i < n; ++i) out[i] = curveAt(in[i]);
        return;
    }
    constexpr std::size_t c1 = kLongTaps / 2;   // 15
    constexpr std::size_t c2 = kShortTaps / 2;  // 8
    Fir& up1 = fir[kUp1][static_cast<std::size_t>(channel)];
    Fir& up2 = fir[kUp2][static_cast<std::size_t>(channel)];
    Fir& down1 = fir[kDown1][static_cast<std::size_t>(channel)];
    Fir& down2 = fir[kDown2][static_cast<std::size_t>(channel)];
    StageBuffer<kLongTaps, 2 * kSubBlock> twice;   // up1's input, then down2's
    StageBuffer<kShortTaps, 4 * kSubBlock> four;   // up2's input, then down1's

    // up1, 2x: x then an inserted zero; the factor 2 restores the level the zero took.
    // After x the real samples sit at even ages; after the zero at odd ages, where only
    // the centre tap is non-zero.
    twice.load(up1);
    double* u = twice.fresh();
    for (std::uint32_t i = 0; i < n; ++i) {
        u[2 * i] = in[i];
        u[2 * i + 1] = 0.0;
    }
    double a[kSubBlock], b[kSubBlock];
    const double* t1 = up1.taps.data();
    for (std::uint32_t i = 0; i < n; ++i) {
        a[i] = 2.0 * dot<2, kLongTaps - 3>(t1, u + 2 * i, 0.0);
        b[i] = 2.0 * (t1[c1] * u[2 * i + 1 - c1]);
    }
    twice.save(up1, 2 * n);

    // up2, 4x: a, 0, b, 0. After a real sample only the centre tap meets real samples;
    // after a zero, the odd ages do.
    four.load(up2);
    double* w = four.fresh();
    for (std::uint32_t i = 0; i < n; ++i) {
        w[4 * i] = a[i];
        w[4 * i + 1] = 0.0;
        w[4 * i + 2] = b[i];
        w[4 * i + 3] = 0.0;
    }
    double q[4 * kSubBlock];
    const double* t2 = up2.taps.data();
    for (std::uint32_t m = 0; m < 4 * n; m += 2) {
        q[m] = 2.0 * (t2[c2] * w[m - c2]);
        q[m + 1] = 2.0 * dot<1, kShortTaps - 2>(t2, w + m + 1, 0.0);
    }
    four.save(up2, 4 * n);

    // The soft clip at four times the rate, straight into down1's input.
    four.load(down1);
    double* sclip = four.fresh();
    const float* table = curve.data();
    const std::size_t entries = curve.size();
    for (std::uint32_t m = 0; m < 4 * n; ++m) sclip[m] = lookup(table, entries, q[m]);

    // down1, back to 2x: every second output is used; odd ages and the centre. Its
    // outputs go straight into down2's input.
    const double* t3 = down1.taps.data();
    twice.load(down2);
    double* r = twice.fresh();
    for (std::uint32_t m = 0; m < 2 * n; ++m) {
        const double* newest = sclip + 2 * m + 1;
        double acc = dot<1, c2 - 1>(t3, newest, 0.0);
        acc += t3[c2] * newest[-static_cast<std::ptrdiff_t>(c2)];
        r[m] = dot<c2 + 1, kShortTaps - 2>(t3, newest, acc);
    }
    four.save(down1, 4 * n);

    // down2, back to 1x: even ages and the centre.
    const double* t4 = down2.taps.data();
    for (std::uint32_t i = 0; i < n; ++i) {
        const double* newest = r + 2 * i + 1;
        double acc = dot<2, c1 - 1>(t4, newest, 0.0);
        acc += t4[c1] * newest[-static_cast<std::ptrdiff_t>(c1)];
        out[i] = dot<c1 + 1, kLongTaps - 3>(t4, newest, acc);
    }
    twice.save(down2, 2 * n);
}

void Chain::process(float* samples, std::uint32_t frames, std::uint32_t stride) noexcept {
    if (frames == 0 || samples == nullptr || stride == 0) return;
    const std::uint32_t nch = std::min<std::uint32_t>(stride, 2);
    double prePeakAcc = 0.0, preSum = 0.0, postPeakAcc = 0.0, postSum = 0.0;
    std::uint64_t count = 0;
    double eqOut[2][kSubBlock];
    double limited[2][kSubBlock];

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
        preampGain.setTarget(dsp::dbToGain(preampDb.load(std::memory_order_relaxed)));
        contextGain.setTarget(dsp::dbToGain(contextDb.load(std::memory_order_relaxed)));
        pan.setTarget(dsp::panToStereo(panNorm.load(std::memory_order_relaxed)));

        // 2. redesign the equaliser only while one of its settings glides
        bool eqMoving = roomLow.moving || roomMid.moving || roomHigh.moving;
        for (const dsp::SmoothedParam& p : userBand) eqMoving = eqMoving || p.moving;
        if (eqMoving) {
            roomLow.advance(n);
            roomMid.advance(n);
            roomHigh.advance(n);
            for (dsp::SmoothedParam& p : userBand) p.advance(n);
            updateCoefficients();
        }

        // 3.-4. gains and balance of the whole sub-block, as they stand at its end
        const double g = preampGain.advance(n);
        const double h = contextGain.advance(n);
        const double p = pan.advance(n);
        const double theta = p <= 0.0 ? (p + 1.0) * std::numbers::pi / 2.0 : p * std::numbers::pi / 2.0;
        const double s = std::sin(theta), c = std::cos(theta);

        // 5. Equaliser and preamp, then the limiter, each over the whole sub-block; the
        // channels are independent until the balance, so this equals frame-by-frame order.
        if (nch == 2) {
            equalise2(block, stride, n, g, eqOut[0], eqOut[1]);
        } else {
            equalise1(block, stride, n, g, eqOut[0]);
        }
        for (std::uint32_t k = 0; k < nch; ++k) limitBlock(static_cast<int>(k), eqOut[k], limited[k], n);

        float* frame = block;
        for (std::uint32_t i = 0; i < n; ++i, frame += stride) {
            double out[2] = {0.0, 0.0};
            for (std::uint32_t k = 0; k < nch; ++k) {
                const double y = eqOut[k][i];
                prePeakAcc = std::max(prePeakAcc, std::fabs(y));
                preSum += y * y;
                out[k] = limited[k][i] * h;
            }
            // The attenuated side is folded into the other one rather than discarded.
            if (nch == 2) {
                const double left = out[0], right = out[1];
                if (p <= 0.0) {
                    out[0] = left + right * c;
                    out[1] = right * s;
                } else {
                    out[0] = left * c;
                    out[1] = right + left * s;
                }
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
        double y = static_cast<double>(block[static_cast<std::size_t>(i) * stride]);
        y = runSection(eq[0], y);
        y = runSection(eq[1], y);
        y = runSection(eq[2], y);
        y *= g;
        for (std::size_t sec = 3; sec < kSections; ++sec) y = runSection(eq[sec], y);
        out[i] = y;
    }
}

// As equalise1, both channels in step so that their two dependency chains overlap.
void Chain::equalise2(const float* block, std::uint32_t stride, std::uint32_t n, double g,
                      double* outLeft, double* outRight) noexcept {
    auto& eqL = sections[0];
    auto& eqR = sections[1];
    for (std::uint32_t i = 0; i < n; ++i) {
        const float* frame = block + static_cast<std::size_t>(i) * stride;
        double l = static_cast<double>(frame[0]);
        double r = static_cast<double>(frame[1]);
        for (std::size_t sec = 0; sec < kSections; ++sec) {
            if (sec == 3) {
                l *= g;
                r *= g;
            }
            l = runSection(eqL[sec], l);
            r = runSection(eqR[sec], r);
        }
        outLeft[i] = l;
        outRight[i] = r;
    }
}

}  // namespace zarn::engine
