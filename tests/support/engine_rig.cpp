/*
 * Builds sound material and measurements for engine tests, and assembles an engine to run them on.
 * Tones come either as decoded 16-bit stereo tracks made in memory or as AAC fixtures rendered by
 * ffmpeg and loaded compressed. The measures work on interleaved PCM within a Window clipped to
 * the signal. EngineRig joins a card output and a stream output under a RoutingOutput owned by the
 * Engine. The stream output delivers into a ChunkCollector, and the card is either the sound card
 * or a NullOutput that may write a capture file. Captures are only complete once the outputs
 * close, so closeAndReadCapture and the destructor both close before reading or deleting.
 */
#include "support/engine_rig.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <thread>

#include "host/device_output.h"
#include "host/load_track.h"
#include "host/pcm16.h"
#include "host/routing_output.h"
#include "support/fixtures.h"

namespace zarn::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kRate = 48000;
// Maps 16-bit samples onto [-1, 1): -32768 becomes exactly -1.0.
constexpr double kScale = 1.0 / 32768.0;

double toDb(double linear) {
    // Silence gives minus infinity rather than a log of zero; 0.5 gives about -6.02 dB.
    return linear > 0 ? 20.0 * std::log10(linear) : -std::numeric_limits<double>::infinity();
}

// Frames [first, end) of a window clipped to `frames`.
std::pair<std::uint64_t, std::uint64_t> clip(Window w, std::uint64_t frames) {
    const std::uint64_t first = std::min(w.first, frames);
    // Compares the count with the room left rather than adding, so a count near the top of uint64
    // cannot wrap. With 100 frames, first 90 and count 20, the window is [90, 100).
    const std::uint64_t end = w.count > frames - first ? frames : first + w.count;
    return {first, end};
}

template <typename T>
double sampleValue(T v) {
    // Float samples are taken as they are; integer samples are scaled by kScale.
    if constexpr (std::is_same_v<T, float>) {
        return static_cast<double>(v);
    } else {
        return static_cast<double>(v) * kScale;
    }
}

template <typename T>
double rmsOf(const std::vector<T>& x, std::uint32_t channels, Window w) {
    if (channels == 0) return -std::numeric_limits<double>::infinity();
    const auto [first, end] = clip(w, x.size() / channels);
    double sum = 0;
    // Sums over every channel, so a stereo result is the mean power of both channels together.
    for (std::uint64_t i = first * channels; i < end * channels; ++i) sum += sampleValue(x[i]) * sampleValue(x[i]);
    const std::uint64_t n = (end - first) * channels;
    return n == 0 ? -std::numeric_limits<double>::infinity() : toDb(std::sqrt(sum / static_cast<double>(n)));
}

template <typename T>
std::optional<std::uint64_t> firstAbove(const std::vector<T>& x, std::uint32_t channels, double thresholdDbfs,
                                        std::uint64_t from) {
    if (channels == 0) return std::nullopt;
    // Converts dBFS to linear: -40 gives 0.01. A frame counts when any channel is strictly above
    // it.
    const double threshold = std::pow(10.0, thresholdDbfs / 20.0);
    const std::uint64_t frames = x.size() / channels;
    for (std::uint64_t f = from; f < frames; ++f)
        for (std::uint32_t c = 0; c < channels; ++c)
            if (std::fabs(sampleValue(x[f * channels + c])) > threshold) return f;
    return std::nullopt;
}

// Turns a number into text fit for a file name: -3.5 becomes "m3p5".
std::string dbTag(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    std::string s(text);
    std::replace(s.begin(), s.end(), '-', 'm');
    std::replace(s.begin(), s.end(), '.', 'p');
    return s;
}

}  // namespace

// ---- Songs ---------------------------------------------------------------------------------

SharedTrack decodedTone(const std::string& isrc, double hz, double seconds, double peakDbfs, double lufs) {
    auto t = std::make_shared<host::Track>();
    t->isrc = isrc;
    t->sampleRate = kRate;
    t->sourceRate = kRate;
    t->channels = 2;
    // Frames are rounded from seconds (1.5 s gives 72000), and seconds are then recomputed from
    // the frames.
    t->frames = static_cast<std::uint64_t>(std::llround(seconds * kRate));
    t->seconds = static_cast<double>(t->frames) / kRate;
    t->pcm.resize(t->frames * 2);
    // Peak relative to 32767: -6 dBFS gives about 16422.
    const double amplitude = std::pow(10.0, peakDbfs / 20.0) * 32767.0;
    for (std::uint64_t f = 0; f < t->frames; ++f) {
        const auto v = static_cast<std::int16_t>(
            std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(f) / kRate)));
        t->pcm[f * 2] = v;
        t->pcm[f * 2 + 1] = v;
    }
    // A NaN loudness means measure the PCM; tailSec is only set in that case.
    if (std::isnan(lufs)) {
        std::tie(t->lufs, t->tailSec) = host::measurePcm(t->pcm, 2, kRate);
    } else {
        t->lufs = lufs;
    }
    // For example, 72000 stereo frames hold 288000 bytes.
    t->residentBytes = t->pcm.size() * sizeof(std::int16_t);
    return t;
}

SharedTrack compressedTone(const std::string& isrc, double hz, double seconds, double peakDbfs, double lufs) {
    const double amplitude = std::pow(10.0, peakDbfs / 20.0);
    char expr[160];
    std::snprintf(expr, sizeof expr, "%.6f*sin(2*PI*%g*t)", amplitude, hz);
    // The name leaves out loudness, so tones that differ only in lufs share one fixture file;
    // loudness reaches the track through the options instead.
    const std::string name = "engine_tone_" + dbTag(hz) + "_" + dbTag(seconds) + "_" + dbTag(peakDbfs) + ".m4a";
    char duration[32];
    std::snprintf(duration, sizeof duration, "%g", seconds);
    // The same expression goes on both channels, rendered at 48 kHz. Metadata is stripped and
    // bitexact flags are set, and the {out} placeholder is handed to makeFixture as it stands.
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i 'aevalsrc=" +
                                std::string(expr) + "|" + expr + ":s=48000:d=" + duration +
                                "' -map_metadata -1 -fflags +bitexact -c:a aac -profile:a aac_low "
                                "-flags:a +bitexact -b:a 192k {out}";
    const std::string path = makeFixture(name, command);
    if (path.empty()) return nullptr;
    host::LoadOptions options;
    options.keepCompressed = true;
    if (!std::isnan(lufs)) {
        // A given loudness comes with a tail of 0 seconds.
        options.haveLoudness = true;
        options.lufs = lufs;
        options.tailSec = 0;
    }
    host::LoadResult loaded = host::loadTrack(isrc, readFileBytes(path), options);
    // A track without a compressed source did not load the way the test needs, so it is reported
    // as a test failure and null is returned.
    if (!loaded.track || !loaded.track->source) {
        ADD_FAILURE() << "tone " << name << " did not load compressed: " << loaded.error << " " << loaded.detail;
        return nullptr;
    }
    return loaded.track;
}

// ---- Measures ------------------------------------------------------------------------------

double rmsDbfs(const std::vector<std::int16_t>& pcm, std::uint32_t channels, Window w) {
    return rmsOf(pcm, channels, w);
}
double rmsDbfs(const std::vector<float>& samples, std::uint32_t channels, Window w) {
    return rmsOf(samples, channels, w);
}

double peakDbfs(const std::vector<std::int16_t>& pcm, std::uint32_t channels, Window w) {
    if (channels == 0) return -std::numeric_limits<double>::infinity();
    const auto [first, end] = clip(w, pcm.size() / channels);
    int peak = 0;
    // Widening to int before abs keeps -32768 as 32768, which scales to exactly 0 dBFS.
    for (std::uint64_t i = first * channels; i < end * channels; ++i) peak = std::max(peak, std::abs(int{pcm[i]}));
    return toDb(peak * kScale);
}

std::optional<std::uint64_t> firstSoundingFrame(const std::vector<std::int16_t>& pcm, std::uint32_t channels,
                                                double thresholdDbfs, std::uint64_t from) {
    return firstAbove(pcm, channels, thresholdDbfs, from);
}
std::optional<std::uint64_t> firstSoundingFrame(const std::vector<float>& samples, std::uint32_t channels,
                                                double thresholdDbfs, std::uint64_t from) {
    return firstAbove(samples, channels, thresholdDbfs, from);
}

std::uint64_t leadingZeroFrames(const std::vector<std::int16_t>& pcm, std::uint32_t channels, Window w) {
    if (channels == 0) return 0;
    const auto [first, end] = clip(w, pcm.size() / channels);
    std::uint64_t f = first;
    // Stops at the first frame where any channel is nonzero; an all-zero window returns its whole
    // length.
    for (; f < end; ++f) {
        bool zero = true;
        for (std::uint32_t c = 0; c < channels; ++c) zero = zero && pcm[f * channels + c] == 0;
        if (!zero) break;
    }
    return f - first;
}

double zeroCrossingHz(const std::vector<std::int16_t>& pcm, std::uint32_t channels, std::uint32_t channel,
                      std::uint32_t rate, Window w) {
    if (channels == 0 || channel >= channels) return 0;
    const auto [first, end] = clip(w, pcm.size() / channels);
    double firstCross = -1, lastCross = -1;
    int crossings = 0;
    for (std::uint64_t f = first + 1; f < end; ++f) {
        const double a = pcm[(f - 1) * channels + channel];
        const double b = pcm[f * channels + channel];
        // Counts only rising crossings, placed by linear interpolation: a = -100 at frame 10 and b
        // = 300 give 10.25.
        if (a < 0 && b >= 0) {
            const double at = static_cast<double>(f - 1) + (-a) / (b - a);
            if (firstCross < 0) firstCross = at;
            lastCross = at;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    // Whole periods between the first and last crossing. For 1 kHz at 48 kHz, 11 crossings
    // spanning 480 frames give 10 × 48000 / 480 = 1000 Hz.
    return (crossings - 1) * static_cast<double>(rate) / (lastCross - firstCross);
}

double toneDbfs(const std::vector<std::int16_t>& pcm, std::uint32_t channels, std::uint32_t channel,
                std::uint32_t rate, double hz, Window w) {
    if (channels == 0 || channel >= channels || rate == 0) return -std::numeric_limits<double>::infinity();
    const auto [first, end] = clip(w, pcm.size() / channels);
    // Goertzel recurrence for the single frequency `hz`.
    const double coeff = 2 * std::cos(2 * std::numbers::pi * hz / rate);
    double s1 = 0, s2 = 0;
    for (std::uint64_t f = first; f < end; ++f) {
        const double s0 = pcm[f * channels + channel] * kScale + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    const auto n = static_cast<double>(end - first);
    // Twice the square root of the bin power over n gives the tone's amplitude. The max guards
    // against a slightly negative power from rounding.
    return n == 0 ? -std::numeric_limits<double>::infinity() : toDb(2 * std::sqrt(std::max(power, 0.0)) / n);
}

int largestStep(const std::vector<std::int16_t>& pcm, std::uint32_t channels, Window w) {
    if (channels == 0) return 0;
    const auto [first, end] = clip(w, pcm.size() / channels);
    int step = 0;
    // The biggest jump between neighbouring frames in any channel, as a click or discontinuity
    // shows.
    for (std::uint64_t f = first + 1; f < end; ++f)
        for (std::uint32_t c = 0; c < channels; ++c)
            step = std::max(step, std::abs(int{pcm[f * channels + c]} - int{pcm[(f - 1) * channels + c]}));
    return step;
}

std::vector<std::int16_t> toPcm16(const std::vector<float>& samples) {
    std::vector<std::int16_t> out(samples.size());
    host::floatsToPcm16(samples.data(), out.data(), samples.size());
    return out;
}

std::vector<std::int16_t> readCapture(const std::string& path) {
    const std::vector<std::uint8_t> bytes = readFileBytes(path);
    // Skips a 44-byte header and reads little-endian samples; shorter files give nothing, and an
    // odd trailing byte is dropped.
    if (bytes.size() < 44) return {};
    std::vector<std::int16_t> pcm((bytes.size() - 44) / 2);
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<std::int16_t>(bytes[44 + 2 * i] | (bytes[44 + 2 * i + 1] << 8));
    return pcm;
}

// ---- ChunkCollector ------------------------------------------------------------------------

host::StreamSink ChunkCollector::sink() {
    return [this](const host::StreamChunk& chunk) {
        std::lock_guard lock(mutex_);
        // Takes each chunk as stereo: frames × 2 samples are appended under the lock, chunks
        // flagged last are counted, and waiters are woken.
        pcm_.insert(pcm_.end(), chunk.pcm, chunk.pcm + std::size_t{chunk.frames} * 2);
        if (chunk.last) ++lastChunks_;
        arrived_.notify_all();
    };
}

std::vector<std::int16_t> ChunkCollector::pcm() const {
    std::lock_guard lock(mutex_);
    return pcm_;
}

std::vector<std::int16_t> ChunkCollector::pcmFrom(std::uint64_t frame) const {
    std::lock_guard lock(mutex_);
    // Starting at or beyond the end gives an empty vector.
    if (frame * 2 >= pcm_.size()) return {};
    return {pcm_.begin() + static_cast<std::ptrdiff_t>(frame * 2), pcm_.end()};
}

std::uint64_t ChunkCollector::frames() const {
    std::lock_guard lock(mutex_);
    return pcm_.size() / 2;
}

std::uint64_t ChunkCollector::lastChunks() const {
    std::lock_guard lock(mutex_);
    return lastChunks_;
}

bool ChunkCollector::waitFrames(std::uint64_t frames, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate is rechecked on every wakeup; the result is false if the frames have not
    // arrived by the timeout.
    return arrived_.wait_for(lock, timeout, [&] { return pcm_.size() / 2 >= frames; });
}

// ---- ManualOutput --------------------------------------------------------------------------

bool ManualOutput::open(const std::string& name, std::uint32_t, host::RenderCallback render, std::string& error) {
    // Any earlier callback is dropped first. A name equal to `refused` fails with an error, and
    // the rate is ignored.
    close();
    if (name == refused) {
        error = "refused by the test";
        return false;
    }
    render_ = std::move(render);
    open_ = true;
    ++opens;
    return true;
}

void ManualOutput::close() {
    open_ = false;
    render_ = nullptr;
}

void ManualOutput::renderPeriods(std::uint32_t count) {
    // Does nothing while closed. Each period renders period_ stereo frames into one block, which
    // is appended to `rendered`.
    if (!open_ || !render_) return;
    std::vector<float> block(std::size_t{period_} * 2);
    for (std::uint32_t i = 0; i < count; ++i) {
        render_(block.data(), period_, 2);
        rendered.insert(rendered.end(), block.begin(), block.end());
    }
}

// ---- EngineRig -----------------------------------------------------------------------------

EngineRig::EngineRig(Options options) {
    // Process id plus a per-process serial gives each rig its own directory, even when several run
    // at once.
    static std::atomic<int> serial{0};
    dir_ = (fs::temp_directory_path() /
            ("zarn-engine-rig-" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1))))
               .string();
    fs::create_directories(dir_);
    // Without capture the path stays empty and is passed to NullOutput that way.
    if (options.capture) capturePath_ = dir_ + "/capture.wav";

    // Without a feeder, engine_->feeder ends up null.
    if (options.feeder) feeder_ = std::make_unique<host::StreamFeeder>(288000, 192000);
    auto stream = std::make_unique<host::StreamOutput>(chunks_.sink(), 480, 2400);
    // Raw pointers are kept because ownership moves to the routing output, and then to the engine.
    // They stay valid as long as engine_ lives.
    stream_ = stream.get();
    std::unique_ptr<host::Output> card;
    if (options.card == Card::SoundCard) {
        card = std::make_unique<host::DeviceOutput>();
    } else {
        card = std::make_unique<host::NullOutput>(capturePath_, 480);
    }
    card_ = card.get();
    auto routing = std::make_unique<host::RoutingOutput>(std::move(card), std::move(stream), nullptr);
    routing_ = routing.get();
    engine_ = std::make_unique<host::Engine>(std::move(routing), kRate);
    engine_->feeder = feeder_.get();
}

EngineRig::~EngineRig() {
    engine_.reset();  // closes the outputs and completes the capture
    // The engine holds the feeder as a raw pointer, so the feeder is released only after the
    // engine. remove_all takes an error_code so the destructor cannot throw.
    feeder_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

bool EngineRig::waitRendered(std::uint64_t frame, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // Polls the mixer every millisecond until it reaches `frame` or the deadline passes.
    while (engine_->mixer().framesRendered() < frame) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::vector<std::int16_t> EngineRig::closeAndReadCapture() {
    // Closes the outputs first so the capture file is finished before it is read.
    routing_->close();
    return readCapture(capturePath_);
}

// A frame started at startFrame is heard later by the chain's latency.
std::uint64_t EngineRig::heardAt(std::uint64_t startFrame) const { return startFrame + engine_->chain().latency; }

}  // namespace zarn::test
