// Conversion quality of the whole-song resampler, printed side by side with libsoxr at its
// high-quality setting on the same 16-bit input. The filter is fixed by design, so only
// loose sanity bounds are checked; the comparison itself is a report.
#include <gtest/gtest.h>
#include <soxr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "dsp/resample.h"

namespace zarn::dsp {
namespace {

using Converter = std::vector<std::int16_t> (*)(const std::vector<std::int16_t>&, std::uint32_t,
                                                std::uint32_t);

std::vector<std::int16_t> ours(const std::vector<std::int16_t>& in, std::uint32_t from, std::uint32_t to) {
    return resampleInterleaved(in, 1, from, to);
}

std::vector<std::int16_t> soxr(const std::vector<std::int16_t>& in, std::uint32_t from, std::uint32_t to) {
    std::vector<std::int16_t> out(resampledFrameCount(in.size(), from, to));
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    std::size_t done = 0;
    const soxr_error_t err =
        soxr_oneshot(from, to, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &done, &io, &q, nullptr);
    if (err) return {};
    out.resize(done);
    return out;
}

std::vector<std::int16_t> tones(std::initializer_list<double> hz, double amplitude, std::uint32_t rate,
                                std::size_t frames) {
    std::vector<std::int16_t> out(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        double v = 0;
        for (double f : hz) v += amplitude * std::sin(2 * std::numbers::pi * f * static_cast<double>(i) / rate);
        out[i] = static_cast<std::int16_t>(std::lround(v * 32767));
    }
    return out;
}

// Least-squares fit of a DC term and a sine/cosine pair per frequency over the middle of
// the signal (edges skipped). Returns the amplitude of each frequency (full scale 1.0) and
// the RMS of what the fit leaves over.
struct Fit {
    std::vector<double> amplitude;
    double residualRms = 0;
};

Fit fitTones(const std::vector<std::int16_t>& y, double rate, const std::vector<double>& hz) {
    const std::size_t skip = 4000;
    const std::size_t k = 1 + 2 * hz.size();
    std::vector<double> ata(k * k, 0.0), atb(k, 0.0), row(k);
    auto basis = [&](std::size_t i) {
        row[0] = 1;
        for (std::size_t f = 0; f < hz.size(); ++f) {
            const double w = 2 * std::numbers::pi * hz[f] * static_cast<double>(i) / rate;
            row[1 + 2 * f] = std::sin(w);
            row[2 + 2 * f] = std::cos(w);
        }
    };
    for (std::size_t i = skip; i + skip < y.size(); ++i) {
        basis(i);
        for (std::size_t a = 0; a < k; ++a) {
            atb[a] += row[a] * y[i] / 32767.0;
            for (std::size_t b = 0; b < k; ++b) ata[a * k + b] += row[a] * row[b];
        }
    }
    // Gaussian elimination with partial pivoting.
    std::vector<double> x = atb;
    for (std::size_t c = 0; c < k; ++c) {
        std::size_t p = c;
        for (std::size_t r = c + 1; r < k; ++r) {
            if (std::fabs(ata[r * k + c]) > std::fabs(ata[p * k + c])) p = r;
        }
        for (std::size_t j = 0; j < k; ++j) std::swap(ata[c * k + j], ata[p * k + j]);
        std::swap(x[c], x[p]);
        for (std::size_t r = 0; r < k; ++r) {
            if (r == c) continue;
            const double m = ata[r * k + c] / ata[c * k + c];
            for (std::size_t j = 0; j < k; ++j) ata[r * k + j] -= m * ata[c * k + j];
            x[r] -= m * x[c];
        }
    }
    for (std::size_t c = 0; c < k; ++c) x[c] /= ata[c * k + c];
    Fit fit;
    for (std::size_t f = 0; f < hz.size(); ++f) fit.amplitude.push_back(std::hypot(x[1 + 2 * f], x[2 + 2 * f]));
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = skip; i + skip < y.size(); ++i, ++n) {
        basis(i);
        double model = 0;
        for (std::size_t a = 0; a < k; ++a) model += row[a] * x[a];
        const double e = y[i] / 32767.0 - model;
        sum += e * e;
    }
    fit.residualRms = std::sqrt(sum / static_cast<double>(n));
    return fit;
}

double db(double v) { return 20 * std::log10(std::max(v, 1e-30)); }

struct Quality {
    double thdN = 0;        // dB re the tone
    double rippleDb = 0;    // max - min gain over the passband tones
    double gainAt20k = 0;   // dB
    double stopbandDb = 0;  // worst image or alias, dB re the input tone
};

Quality measure(Converter convert, std::uint32_t from, std::uint32_t to) {
    const std::size_t frames = from;  // one second
    const double amplitude = 0.5;
    Quality q;
    {
        const std::vector<std::int16_t> out = convert(tones({1000}, amplitude, from, frames), from, to);
        const Fit f = fitTones(out, to, {1000});
        q.thdN = db(f.residualRms / (f.amplitude[0] / std::sqrt(2.0)));
    }
    double lo = 1e9, hi = -1e9;
    for (double hz : {20.0, 50.0, 100.0, 500.0, 1000.0, 2000.0, 5000.0, 10000.0, 15000.0, 18000.0, 19000.0, 20000.0}) {
        const std::vector<std::int16_t> out = convert(tones({hz}, amplitude, from, frames), from, to);
        const double g = db(fitTones(out, to, {hz}).amplitude[0] / amplitude);
        lo = std::min(lo, g);
        hi = std::max(hi, g);
        if (hz == 20000.0) q.gainAt20k = g;
    }
    q.rippleDb = hi - lo;
    // Tones whose image (going up) or alias (going down) lands inside the output band.
    const std::array<double, 3> probes = from < to ? std::array<double, 3>{21000, 21500, 22000}
                                                   : std::array<double, 3>{22500, 23000, 23500};
    q.stopbandDb = -300;
    for (double hz : probes) {
        // Going up, the image of hz sits at from - hz; going down, the alias at to - hz.
        const double mirrored = static_cast<double>(std::min(from, to)) - hz;
        const std::vector<std::int16_t> out = convert(tones({hz}, amplitude, from, frames), from, to);
        std::vector<double> fit = {mirrored};
        if (hz < to / 2.0) fit.push_back(hz);  // the tone itself, when the output can hold it
        q.stopbandDb = std::max(q.stopbandDb, db(fitTones(out, to, fit).amplitude[0] / amplitude));
    }
    return q;
}

TEST(ResamplerQuality, ReportAgainstReference) {
    std::printf("%-12s %-9s %10s %12s %12s %14s\n", "direction", "filter", "THD+N dB", "ripple dB",
                "20 kHz dB", "stopband dB");
    for (const auto& [from, to] : {std::pair{44100u, 48000u}, std::pair{48000u, 44100u}}) {
        const Quality a = measure(ours, from, to);
        const Quality b = measure(soxr, from, to);
        for (const auto& [name, q] : {std::pair{"zarn", a}, std::pair{"soxr-hq", b}}) {
            std::printf("%5u->%-5u %-9s %10.1f %12.4f %12.3f %14.1f\n", from, to, name, q.thdN, q.rippleDb,
                        q.gainAt20k, q.stopbandDb);
        }
        // Sanity only: a broken filter, not a weaker one, fails here.
        EXPECT_LT(a.thdN, -70.0);
        EXPECT_LT(a.rippleDb, 1.0);
        EXPECT_LT(a.stopbandDb, -60.0);
    }
}

}  // namespace
}  // namespace zarn::dsp
