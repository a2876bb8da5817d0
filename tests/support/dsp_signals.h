#pragma once
// Generated test signals for the resampler and loudness tests and benchmarks: sines,
// deterministic white and pink noise, and a music-like mix of tones. Header-only so that
// benchmark programs can use it too.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace zarn::test {

// amplitude x sin(2 pi hz i / rate + phase), i from 0.
inline std::vector<float> sine(double hz, double rate, std::size_t frames, double amplitude,
                               double phase = 0) {
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        out[i] = static_cast<float>(
            amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate + phase));
    }
    return out;
}

// Pink noise (Kellett's economy filter over white noise), peak about `amplitude`.
inline std::vector<float> pinkNoise(std::size_t frames, double amplitude, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> white(-1.0, 1.0);
    std::vector<float> out(frames);
    double b0 = 0, b1 = 0, b2 = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double w = white(gen);
        b0 = 0.99765 * b0 + w * 0.0990460;
        b1 = 0.96300 * b1 + w * 0.2965164;
        b2 = 0.57000 * b2 + w * 1.0526913;
        out[i] = static_cast<float>(amplitude * 0.25 * (b0 + b1 + b2 + w * 0.1848));
    }
    return out;
}

// Something like music: a few harmonic tones whose level swells and falls every few
// seconds, over quiet noise, so that blocks differ in loudness.
inline std::vector<float> musicLike(std::size_t frames, double rate, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> white(-1.0, 1.0);
    const double notes[] = {110.0, 164.8, 220.0, 329.6, 440.0, 659.3, 1318.5, 3520.0};
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double swell = 0.55 + 0.45 * std::sin(2 * std::numbers::pi * t / 3.7);
        double v = 0;
        for (int n = 0; n < 8; ++n) {
            v += std::sin(2 * std::numbers::pi * notes[n] * t + n) / (n + 2);
        }
        out[i] = static_cast<float>(0.25 * swell * v + 0.01 * white(gen));
    }
    return out;
}

// Float [-1, 1] to 16-bit, rounded and clamped.
inline std::vector<std::int16_t> toInt16(const std::vector<float>& x) {
    std::vector<std::int16_t> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double v = std::round(static_cast<double>(x[i]) * 32767.0);
        out[i] = static_cast<std::int16_t>(std::fmax(-32768.0, std::fmin(32767.0, v)));
    }
    return out;
}

// Interleaves equally long planes.
template <typename T>
std::vector<T> interleave(const std::vector<std::vector<T>>& planes) {
    if (planes.empty()) return {};
    const std::size_t frames = planes[0].size();
    std::vector<T> out(frames * planes.size());
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t c = 0; c < planes.size(); ++c) out[i * planes.size() + c] = planes[c][i];
    }
    return out;
}

// A music-like signal plus pink noise per channel, interleaved 16-bit at 44.1 kHz: busy
// material for the resampler.
inline std::vector<std::int16_t> noiseSong(std::size_t frames, std::uint32_t channels, std::uint32_t seed) {
    std::vector<std::vector<std::int16_t>> planes;
    for (std::uint32_t c = 0; c < channels; ++c) {
        std::vector<float> p = musicLike(frames, 44100, seed + c);
        const std::vector<float> n = pinkNoise(frames, 0.5, seed + 100 + c);
        for (std::size_t i = 0; i < frames; ++i) p[i] += n[i];
        planes.push_back(toInt16(p));
    }
    return interleave(planes);
}

}  // namespace zarn::test
