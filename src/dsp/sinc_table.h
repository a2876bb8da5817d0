#pragma once
// Kaiser-windowed sinc interpolation table, shared by the song resampler and the mixer's
// varispeed path.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zarn::dsp {

// Coefficients of a windowed-sinc interpolator at 1024 fractional positions between two
// input frames. Tap j of a phase multiplies the input frame at offset j + 1 - taps/2 from
// the integer part of the position. Immutable once built; read by any thread.
struct SincTable {
    static constexpr int kPhases = 1024;

    std::vector<float> coeffs;   // kPhases x taps, phase-major: phase p, tap j at p * taps + j
    double cutoff = 0.94;        // low-pass corner as a fraction of the input's Nyquist frequency
    std::int32_t taps = 32;      // taps per phase: even, at least 4

    // A cutoff outside (0, 1] becomes 0.94; taps below 4 become 32, odd taps are raised by
    // one. Allocates; throws only when memory runs out.
    SincTable(double cutoffIn, std::int32_t tapsIn);

    [[nodiscard]] const float* phase(int p) const noexcept {
        return coeffs.data() + static_cast<std::size_t>(p) * static_cast<std::size_t>(taps);
    }
};

// Taps per phase of every conversion table: the reach of a converted frame into its input.
inline constexpr std::int32_t kConversionTaps = 192;

// Rate pairs whose tables the process keeps (786 KB each). Beyond that the pair used least
// recently is dropped from the cache, so songs at ever new rates cannot grow it for good;
// a dropped table lives on for as long as a conversion still holds it.
inline constexpr std::size_t kMaxCachedTables = 16;

// The shared table of kConversionTaps taps for converting `from` Hz to `to` Hz, built on
// first use under a lock and kept in the cache while the pair stays among the
// kMaxCachedTables used most recently. Hold the pointer for the length of a conversion.
// Any thread; may allocate (and throw) on first use.
[[nodiscard]] std::shared_ptr<const SincTable> conversionTable(std::uint32_t from, std::uint32_t to);

// Rate pairs the cache holds now, at most kMaxCachedTables.
[[nodiscard]] std::size_t cachedConversionTables();

}  // namespace zarn::dsp
