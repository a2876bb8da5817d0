#include "dsp/loudness.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dsp/gain.h"

namespace zarn::dsp {

namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// BS.1770: loudness of a mean square is -0.691 + 10 log10(z).
constexpr double kLoudnessOffset = -0.691;
// The formula's value at the smallest positive normal double: below every gate.
constexpr double kSilentBlockLufs = -3077.217555685888;
constexpr double kAbsoluteGateLufs = -70.0;
constexpr double kRelativeGateLu = 10.0;

// 2^-15: a 16-bit sample to full scale 1.0, exact in single precision.
constexpr float kSampleScale = 1.0f / 32768.0f;

// Rates whose block and hop lengths are representable frame counts.
bool measurableRate(double rate) noexcept {
    return rate > 0 && std::isfinite(rate) && rate < 1e18;
}

// BS.1770: 400 ms gating blocks with 75 % overlap, so a new block every 100 ms.
std::uint64_t blockFramesOf(double rate) noexcept {
    return measurableRate(rate) ? static_cast<std::uint64_t>(std::llround(0.4 * rate)) : 0;
}
std::uint64_t hopFramesOf(double rate) noexcept {
    return measurableRate(rate) ? static_cast<std::uint64_t>(std::llround(0.1 * rate)) : 0;
}

LoudnessMeter::Biquad sectionOf(const BiquadCoeffs& c) noexcept {
    LoudnessMeter::Biquad s;
    s.b0 = c.b0;
    s.b1 = c.b1;
    s.b2 = c.b2;
    s.a1 = c.a1;
    s.a2 = c.a2;
    return s;
}

// Mean square over the block of frames start .. start + block - 1, summed over channels.
// Each channel's squares are added in frame order; two channels share one pass so that
// their two chains of additions overlap.
double blockEnergy(const std::vector<std::vector<double>>& ring, std::uint64_t start,
                   std::uint64_t block) noexcept {
    const std::size_t first = static_cast<std::size_t>(start % block);
    const std::size_t len = static_cast<std::size_t>(block);
    const double scale = static_cast<double>(block);
    double z = 0;
    std::size_t c = 0;
    for (; c + 1 < ring.size(); c += 2) {
        const double* a = ring[c].data();
        const double* b = ring[c + 1].data();
        double sa = 0, sb = 0;
        for (std::size_t k = first; k < len; ++k) {
            sa += a[k] * a[k];
            sb += b[k] * b[k];
        }
        for (std::size_t k = 0; k < first; ++k) {
            sa += a[k] * a[k];
            sb += b[k] * b[k];
        }
        z += sa / scale;
        z += sb / scale;
    }
    if (c < ring.size()) {
        const double* a = ring[c].data();
        double sa = 0;
        for (std::size_t k = first; k < len; ++k) sa += a[k] * a[k];
        for (std::size_t k = 0; k < first; ++k) sa += a[k] * a[k];
        z += sa / scale;
    }
    return z;
}

// Lowest frame of the trailing stretch scanned for silence in `frames` frames.
std::uint64_t lowestScanned(std::uint64_t frames, double maxSec, double rate) noexcept {
    const double window = std::ceil(maxSec * rate);
    if (!(window >= 0)) return frames;  // NaN or negative: nothing to scan
    if (window > static_cast<double>(frames)) return 0;
    return frames - static_cast<std::uint64_t>(window);
}

double silenceSeconds(std::uint64_t frames, double rate, double minSec) noexcept {
    const double seconds = static_cast<double>(frames) / rate;
    return seconds < minSec ? 0.0 : seconds;
}

double meanPower(std::span<const double> blocks, double above, std::size_t& kept) noexcept {
    double sum = 0;
    kept = 0;
    for (double l : blocks) {
        if (l > above) {
            sum += std::pow(10.0, (l - kLoudnessOffset) / 10.0);
            ++kept;
        }
    }
    return kept ? sum / static_cast<double>(kept) : 0.0;
}

}  // namespace

std::array<BiquadCoeffs, 2> kWeightingCoeffs(double rate) noexcept {
    std::array<BiquadCoeffs, 2> k;
    {
        // High shelf modelling the acoustic effect of the head (BS.1770 stage 1).
        const double vh = 1.5848647011308556;
        const double vb = 1.2587209302325617;
        const double q = 0.7071752369554196;
        const double kk = std::tan(5284.078578647628 / rate);  // tan(pi * 1681.97 Hz / rate)
        const double a0 = 1 + kk / q + kk * kk;
        k[0].b0 = (vh + vb * kk / q + kk * kk) / a0;
        k[0].b1 = 2 * (kk * kk - vh) / a0;
        k[0].b2 = (vh - vb * kk / q + kk * kk) / a0;
        k[0].a1 = 2 * (kk * kk - 1) / a0;
        k[0].a2 = (1 - kk / q + kk * kk) / a0;
    }
    {
        // RLB high-pass (BS.1770 stage 2).
        const double q = 0.5003270373238773;
        const double kk = std::tan(119.8061151453059 / rate);  // tan(pi * 38.14 Hz / rate)
        const double a0 = 1 + kk / q + kk * kk;
        k[1].b0 = 1;
        k[1].b1 = -2;
        k[1].b2 = 1;
        k[1].a1 = 2 * (kk * kk - 1) / a0;
        k[1].a2 = (1 - kk / q + kk * kk) / a0;
    }
    return k;
}

double blockLoudnessOf(double z) noexcept {
    return z > 0 ? kLoudnessOffset + 10.0 * std::log10(z) : kSilentBlockLufs;
}

double gatedLoudness(std::span<const double> blocks) noexcept {
    std::size_t kept = 0;
    const double absoluteMean = meanPower(blocks, kAbsoluteGateLufs, kept);
    if (kept == 0) return kMinusInfinity;
    const double relativeGate = kLoudnessOffset + 10.0 * std::log10(absoluteMean) - kRelativeGateLu;
    // Blocks above the relative gate are above the absolute one too.
    const double gatedMean = meanPower(blocks, std::max(relativeGate, kAbsoluteGateLufs), kept);
    if (kept == 0) return kMinusInfinity;
    return kLoudnessOffset + 10.0 * std::log10(gatedMean);
}

double normaliserGainDb(double lufs, double target, double maxBoost, double maxCut) noexcept {
    if (!std::isfinite(lufs)) return 0;
    const double gain = std::min(std::max(target - lufs, -maxCut), maxBoost);
    return std::isnan(gain) ? 0.0 : gain;  // a NaN target or limit must not silence the song
}

double integratedLufs(const AudioView& view) {
    if (view.channels.empty() || !measurableRate(view.rate)) return kMinusInfinity;
    const std::uint64_t block = blockFramesOf(view.rate);
    const std::uint64_t hop = hopFramesOf(view.rate);
    if (block == 0 || hop == 0) return kMinusInfinity;
    const std::uint64_t n = view.channels[0].size();
    if (n < block) return kMinusInfinity;

    // Filter block by block into 400 ms rings instead of copying the song to doubles:
    // every section runs the same samples in the same order, so the numbers are the same.
    const std::array<BiquadCoeffs, 2> k = kWeightingCoeffs(view.rate);
    const std::size_t channelCount = view.channels.size();
    std::vector<LoudnessMeter::Biquad> stage1(channelCount, sectionOf(k[0]));
    std::vector<LoudnessMeter::Biquad> stage2(channelCount, sectionOf(k[1]));
    std::vector<std::vector<double>> ring(channelCount, std::vector<double>(block, 0.0));
    std::vector<double> blocks;
    blocks.reserve(static_cast<std::size_t>((n - block) / hop + 1));

    std::uint64_t filtered = 0;
    for (std::uint64_t start = 0; start + block <= n; start += hop) {
        const std::uint64_t end = start + block;
        for (std::size_t c = 0; c < channelCount; ++c) {
            const std::span<const float> in = view.channels[c];
            const std::uint64_t have = std::min<std::uint64_t>(end, in.size());
            // Local copies keep the filter state in registers: the ring stores below could
            // otherwise alias it.
            LoudnessMeter::Biquad s1 = stage1[c];
            LoudnessMeter::Biquad s2 = stage2[c];
            double* r = ring[c].data();
            std::size_t at = static_cast<std::size_t>(filtered % block);
            for (std::uint64_t f = filtered; f < end; ++f) {
                const double x = f < have ? static_cast<double>(in[f]) : 0.0;
                r[at] = s2.process(s1.process(x));
                if (++at == block) at = 0;
            }
            stage1[c] = s1;
            stage2[c] = s2;
        }
        filtered = end;
        blocks.push_back(blockLoudnessOf(blockEnergy(ring, start, block)));
    }
    return gatedLoudness(blocks);
}

double trailingSilenceSec(const AudioView& view, const TrailingSilenceOpts& opts) noexcept {
    if (view.channels.empty() || !(view.rate > 0) || view.channels[0].empty()) return 0;
    const double threshold = dbToGain(opts.thresholdDb);
    const std::uint64_t n = view.channels[0].size();
    const std::uint64_t lowest = lowestScanned(n, opts.maxSec, view.rate);

    std::uint64_t silent = n - lowest;
    for (std::uint64_t f = n; f > lowest; --f) {
        const std::uint64_t s = f - 1;
        bool loud = false;
        for (const std::span<const float>& ch : view.channels) {
            if (s < ch.size() && std::fabs(static_cast<double>(ch[s])) > threshold) {
                loud = true;
                break;
            }
        }
        if (loud) {
            silent = n - (s + 1);
            break;
        }
    }
    return silenceSeconds(silent, view.rate, opts.minSec);
}

LoudnessMeter::LoudnessMeter(double rateIn, std::uint32_t inChannelsIn,
                             const TrailingSilenceOpts& optsIn)
    : rate(rateIn),
      inChannels(inChannelsIn),
      channels(std::min<std::uint32_t>(inChannelsIn, 2)),
      opts(optsIn),
      thresholdGain(dbToGain(optsIn.thresholdDb)),
      blockFrames(blockFramesOf(rateIn)),
      hopFrames(hopFramesOf(rateIn)) {
    Biquad pre, highPass;  // all zero unless the rate can be measured
    if (measurableRate(rate)) {
        const std::array<BiquadCoeffs, 2> k = kWeightingCoeffs(rate);
        pre = sectionOf(k[0]);
        highPass = sectionOf(k[1]);
    }
    stage1.assign(channels, pre);
    stage2.assign(channels, highPass);
    ring.assign(channels, std::vector<double>(std::max<std::uint64_t>(blockFrames, 1), 0.0));
}

void LoudnessMeter::push(const std::int16_t* frames, std::size_t count) {
    if (frames == nullptr || inChannels == 0 || channels == 0 || blockFrames == 0 || hopFrames == 0) {
        pushed += count;
        return;
    }
    // Local copies keep the filter state in registers while the rings are written.
    Biquad s1[2] = {stage1[0], stage1[channels - 1]};
    Biquad s2[2] = {stage2[0], stage2[channels - 1]};
    double* r[2] = {ring[0].data(), ring[channels - 1].data()};
    std::size_t at = static_cast<std::size_t>(pushed % blockFrames);
    for (std::size_t i = 0; i < count; ++i) {
        const std::int16_t* frame = frames + i * inChannels;
        bool loud = false;
        for (std::uint32_t c = 0; c < channels; ++c) {
            const double x = static_cast<double>(static_cast<float>(frame[c]) * kSampleScale);
            loud = loud || std::fabs(x) > thresholdGain;
            r[c][at] = s2[c].process(s1[c].process(x));
        }
        if (loud) {
            heard = true;
            lastLoud = pushed;
        }
        ++pushed;
        if (++at == blockFrames) at = 0;
        if (pushed == nextBlockStart + blockFrames) closeBlock();
    }
    for (std::uint32_t c = 0; c < channels; ++c) {
        stage1[c] = s1[c];
        stage2[c] = s2[c];
    }
}

void LoudnessMeter::closeBlock() {
    blocks.push_back(blockLoudnessOf(blockEnergy(ring, nextBlockStart, blockFrames)));
    nextBlockStart += hopFrames;
}

double LoudnessMeter::integratedLufs() const noexcept {
    if (channels == 0 || !(rate > 0) || blockFrames == 0 || hopFrames == 0) return kMinusInfinity;
    return gatedLoudness(blocks);
}

double LoudnessMeter::trailingSilenceSec() const noexcept {
    if (channels == 0 || !(rate > 0) || pushed == 0) return 0;
    const std::uint64_t lowest = lowestScanned(pushed, opts.maxSec, rate);
    const std::uint64_t frames = heard && lastLoud >= lowest ? pushed - lastLoud - 1 : pushed - lowest;
    return silenceSeconds(frames, rate, opts.minSec);
}

}  // namespace zarn::dsp
