#include "support/sound_checks.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <numbers>

namespace zarn::test {

Pcm16 readWavFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Pcm16 pcm;
    if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return pcm;
    auto le16 = [&](std::size_t at) { return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8); };
    auto le32 = [&](std::size_t at) { return le16(at) | le16(at + 2) << 16; };
    pcm.channels = le16(22);
    pcm.rate = le32(24);
    const std::size_t data = std::min<std::size_t>(le32(40), bytes.size() - 44);
    pcm.samples.resize(data / 2);
    std::memcpy(pcm.samples.data(), bytes.data() + 44, pcm.samples.size() * 2);
    return pcm;
}

Pcm16 slice(const Pcm16& pcm, std::size_t first, std::size_t count) {
    Pcm16 out{pcm.rate, pcm.channels, {}};
    const std::size_t frames = pcm.frames();
    first = std::min(first, frames);
    count = std::min(count, frames - first);
    const auto begin = pcm.samples.begin() + static_cast<std::ptrdiff_t>(first * pcm.channels);
    out.samples.assign(begin, begin + static_cast<std::ptrdiff_t>(count * pcm.channels));
    return out;
}

double rmsDb(const Pcm16& pcm) {
    double sum = 0;
    for (std::int16_t s : pcm.samples) sum += static_cast<double>(s) * s;
    if (sum == 0) return -std::numeric_limits<double>::infinity();
    return 10 * std::log10(sum / static_cast<double>(pcm.samples.size()) / (32768.0 * 32768.0));
}

double loudnessLufs(const Pcm16& pcm) {
    ebur128_state* state = ebur128_init(pcm.channels, pcm.rate, EBUR128_MODE_I);
    if (state == nullptr) return -std::numeric_limits<double>::infinity();
    ebur128_add_frames_short(state, pcm.samples.data(), pcm.frames());
    double lufs = -std::numeric_limits<double>::infinity();
    ebur128_loudness_global(state, &lufs);
    ebur128_destroy(&state);
    return lufs;
}

double zeroCrossingHz(const Pcm16& pcm) {
    double firstAt = -1;
    double lastAt = -1;
    std::size_t crossings = 0;
    for (std::size_t f = 1; f < pcm.frames(); ++f) {
        const double a = pcm.samples[(f - 1) * pcm.channels];
        const double b = pcm.samples[f * pcm.channels];
        if (a < 0 && b >= 0) {
            const double at = static_cast<double>(f - 1) + (-a) / (b - a);   // interpolated crossing
            if (firstAt < 0) firstAt = at;
            lastAt = at;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    return static_cast<double>(crossings - 1) * pcm.rate / (lastAt - firstAt);
}

std::size_t firstFrameAbove(const Pcm16& pcm, int threshold) {
    for (std::size_t i = 0; i < pcm.samples.size(); ++i) {
        if (std::abs(static_cast<int>(pcm.samples[i])) >= threshold) return i / pcm.channels;
    }
    return pcm.frames();
}

int largestStep(const Pcm16& pcm) {
    int step = 0;
    for (std::size_t i = pcm.channels; i < pcm.samples.size(); ++i)
        step = std::max(step, std::abs(static_cast<int>(pcm.samples[i]) - pcm.samples[i - pcm.channels]));
    return step;
}

std::vector<std::int16_t> stereoTone(double hz, double seconds, double amplitude, std::uint32_t rate) {
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<std::int16_t> out(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const double v = amplitude * 32767 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate);
        out[2 * i] = out[2 * i + 1] = static_cast<std::int16_t>(std::lround(v));
    }
    return out;
}

std::vector<std::uint8_t> pcmBytes(const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> bytes(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto u = static_cast<std::uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    }
    return bytes;
}

}  // namespace zarn::test
