#include "dsp/sinc_table.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <utility>

namespace zarn::dsp {

namespace {

constexpr double kKaiserBeta = 8.6;
constexpr double kI0OfBeta = 750.4611595631661;   // I0(8.6): normalises the window to 1
constexpr double kDefaultCutoff = 0.94;

// Modified Bessel function of the first kind, order 0, by its power series.
double besselI0(double x) {
    const double half = x / 2;
    double sum = 0;
    double u = 1;  // (x/2)^k / k!
    for (int k = 0; k <= 29; ++k) {
        if (k > 0) u *= half / k;
        const double term = u * u;
        sum += term;
        if (term < 1e-17 * sum) break;
    }
    return sum;
}

// Process-wide cache of conversion tables. Created on first use, destroyed at exit.
struct TableCache {
    struct Entry {
        std::shared_ptr<const SincTable> table;
        std::uint64_t lastUse = 0;  // value of `uses` when the pair was last asked for
    };
    std::mutex mu;  // guards tables and uses, including building a missing entry
    std::map<std::pair<std::uint32_t, std::uint32_t>, Entry> tables;
    std::uint64_t uses = 0;
};

TableCache& tableCache() {
    static TableCache cache;
    return cache;
}

}  // namespace

SincTable::SincTable(double cutoffIn, std::int32_t tapsIn) {
    cutoff = (cutoffIn > 0 && cutoffIn <= 1) ? cutoffIn : kDefaultCutoff;
    if (tapsIn < 4) {
        taps = 32;
    } else if (tapsIn % 2 != 0) {
        // Raised to even; the largest odd count has no even number above it.
        taps = tapsIn == std::numeric_limits<std::int32_t>::max() ? tapsIn - 1 : tapsIn + 1;
    } else {
        taps = tapsIn;
    }
    coeffs.assign(static_cast<std::size_t>(kPhases) * static_cast<std::size_t>(taps), 0.0f);

    const int halfTaps = taps / 2;
    for (int p = 0; p < kPhases; ++p) {
        const double f = static_cast<double>(p) / kPhases;
        float* row = coeffs.data() + static_cast<std::size_t>(p) * static_cast<std::size_t>(taps);
        double sum = 0;
        for (int j = 0; j < taps; ++j) {
            const double t = 2.0 * (j + 1 - f) / taps - 1.0;
            const double inside = 1.0 - t * t;
            const double w = inside > 0 ? besselI0(kKaiserBeta * std::sqrt(inside)) / kI0OfBeta : 0.0;
            const double d = (j + 1 - halfTaps - f) * cutoff;
            const double s = d == 0 ? 1.0 : std::sin(std::numbers::pi * d) / (std::numbers::pi * d);
            const double c = w * s * cutoff;
            row[j] = static_cast<float>(c);
            sum += c;
        }
        // Unit gain at 0 Hz for every phase.
        if (sum > 1e-12) {
            const float norm = static_cast<float>(sum);
            for (int j = 0; j < taps; ++j) row[j] /= norm;
        }
    }
}

std::shared_ptr<const SincTable> conversionTable(std::uint32_t from, std::uint32_t to) {
    TableCache& cache = tableCache();
    std::lock_guard<std::mutex> lock(cache.mu);
    const std::pair<std::uint32_t, std::uint32_t> key{from, to};
    if (auto it = cache.tables.find(key); it != cache.tables.end()) {
        it->second.lastUse = ++cache.uses;
        return it->second.table;
    }
    const double ratio =
        (from == 0 || to == 0) ? 1.0 : static_cast<double>(from) / static_cast<double>(to);
    // Going down, the corner follows the output's Nyquist frequency.
    const double cutoff = ratio > 1 ? kDefaultCutoff / ratio : kDefaultCutoff;
    auto table = std::make_shared<const SincTable>(cutoff, kConversionTaps);
    if (cache.tables.size() >= kMaxCachedTables) {
        const auto oldest = std::min_element(cache.tables.begin(), cache.tables.end(), [](const auto& a, const auto& b) {
            return a.second.lastUse < b.second.lastUse;
        });
        cache.tables.erase(oldest);
    }
    cache.tables.emplace(key, TableCache::Entry{table, ++cache.uses});
    return table;
}

std::size_t cachedConversionTables() {
    TableCache& cache = tableCache();
    std::lock_guard<std::mutex> lock(cache.mu);
    return cache.tables.size();
}

}  // namespace zarn::dsp
