#pragma once
// An engine on a simulated card whose periods render only when the test lets them, and
// songs made in code (decoded whole, or read through a frame source as a compressed song
// is) from any signal, for the transport and clip tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <unistd.h>
#include <vector>

#include "audio/frame_clock.h"
#include "host/engine.h"
#include "host/null_output.h"
#include "support/engine_rig.h"
#include "support/stepped_clock.h"

namespace zarn::test {

inline constexpr std::uint32_t kStageRate = 48000;
inline constexpr std::uint32_t kStagePeriod = 480;

// Sample of channel c at frame f of a song; songs below are made from one of these.
using SongSignal = std::function<std::int16_t(std::uint64_t frame, std::uint32_t channel)>;

// amplitude x sin(2 pi hz f / 48000) on both channels.
inline SongSignal toneSignal(double hz, double amplitude) {
    return [hz, amplitude](std::uint64_t f, std::uint32_t) {
        return static_cast<std::int16_t>(std::lround(
            32767.0 * amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(f) / kStageRate)));
    };
}

// A non-repeating signal (a sum of three tones at unrelated frequencies), so that a
// stretch of it is found in only one place.
inline SongSignal musicSignal(double amplitude) {
    return [amplitude](std::uint64_t f, std::uint32_t c) {
        const double t = static_cast<double>(f) / kStageRate;
        const double w = 2 * std::numbers::pi * t;
        const double v = std::sin(211.7 * w) + 0.6 * std::sin(1303.3 * w + c) +
                         0.4 * std::sin(3711.9 * w * (1 + 0.01 * std::sin(t)));
        return static_cast<std::int16_t>(std::lround(32767.0 * amplitude * v / 2.0));
    };
}

// The signal as a frame source starting at a frame (a compressed song's reader).
class SignalSource final : public host::FrameSource {
public:
    SignalSource(SongSignal signal, std::uint64_t start, std::uint64_t end)
        : signal_(std::move(signal)), pos_(start), end_(end) {}
    std::size_t read(std::int16_t* out, std::size_t frames) override {
        std::size_t n = 0;
        for (; n < frames && pos_ < end_; ++n, ++pos_) {
            out[2 * n] = signal_(pos_, 0);
            out[2 * n + 1] = signal_(pos_, 1);
        }
        return n;
    }
    [[nodiscard]] bool failed() const override { return false; }

private:
    SongSignal signal_;
    std::uint64_t pos_, end_;
};

// A stereo song of `seconds` at the engine rate, decoded whole or kept "compressed" (read
// through a frame source), with the loudness given.
inline std::shared_ptr<const host::Track> makeSong(const std::string& isrc, double seconds, SongSignal signal,
                                                   bool compressed = false, double lufs = -INFINITY) {
    auto t = std::make_shared<host::Track>();
    t->isrc = isrc;
    t->sampleRate = kStageRate;
    t->channels = 2;
    t->frames = audio::framesFromSeconds(seconds, kStageRate);
    t->seconds = audio::secondsFromFrames(t->frames, kStageRate);
    t->sourceRate = kStageRate;
    t->lufs = lufs;
    if (compressed) {
        const std::uint64_t end = t->frames;
        t->source = [signal, end](std::uint64_t start, bool) {
            return std::make_unique<SignalSource>(signal, start, end);
        };
        t->residentBytes = 1024;
    } else {
        t->pcm.resize(t->frames * 2);
        for (std::uint64_t f = 0; f < t->frames; ++f) {
            t->pcm[2 * f] = signal(f, 0);
            t->pcm[2 * f + 1] = signal(f, 1);
        }
        t->residentBytes = t->pcm.size() * 2;
    }
    return t;
}

// An engine on a simulated card that renders a period only when the test steps its clock,
// so every start frame is known; its capture (frame i = mixer frame i) is read at the end.
// (The rig's EngineRig runs its outputs in real time; ManualOutput is not a real output.)
class Stage {
public:
    Stage() : path_(nextPath()) {
        engine_ = std::make_unique<host::Engine>(std::make_unique<host::NullOutput>(path_, kStagePeriod, &clock_),
                                                 kStageRate);
    }
    ~Stage() {
        clock_.free();
        engine_.reset();
        std::filesystem::remove(path_);
    }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    host::Engine& engine() { return *engine_; }
    host::Engine* operator->() { return engine_.get(); }

    // Opens the output and lets its first period render: the frame count is then 480.
    void open() {
        ASSERT_EQ(engine_->ensureOutput(), host::PlayError::Ok);
        ASSERT_TRUE(clock_.settle());
    }
    // Caches `songs` (the cache grown to hold them all), then opens.
    void open(const std::vector<std::shared_ptr<const host::Track>>& songs) {
        if (songs.size() > engine_->cacheMax()) (void)engine_->setCacheMax(songs.size());
        for (const auto& song : songs) (void)engine_->addTrack(song);
        open();
    }
    void run(std::uint64_t periods) { ASSERT_TRUE(clock_.step(periods)); }
    void runSeconds(double seconds) {
        run((audio::framesFromSeconds(seconds, kStageRate) + kStagePeriod - 1) / kStagePeriod);
    }
    [[nodiscard]] std::uint64_t now() const { return engine_->mixer().framesRendered(); }
    SteppedClock& clock() { return clock_; }

    // Closes the engine and returns what the card played: interleaved stereo.
    std::vector<std::int16_t> capture() {
        clock_.free();
        engine_.reset();
        return readCapture(path_);
    }

private:
    static std::string nextPath() {
        static int n = 0;
        return (std::filesystem::temp_directory_path() /
                ("zarn-stage-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".wav"))
            .string();
    }

    SteppedClock clock_;
    std::string path_;
    std::unique_ptr<host::Engine> engine_;
};

// What a stage's card played, read at mixer frames: the chain's latency allowed for.
struct Heard {
    std::vector<std::int16_t> pcm;  // interleaved stereo
    std::uint32_t latency = 0;

    // Level of a tone over mixer frames [from, from + frames), dBFS of a sine's peak.
    [[nodiscard]] double level(double hz, std::uint64_t from, std::uint64_t frames = 2400) const {
        return toneDbfs(pcm, 2, 0, kStageRate, hz, {from + latency, frames});
    }
    // The loudest any of `tones` gets in 2400-frame windows over [from, to).
    [[nodiscard]] double loudest(const std::vector<double>& tones, std::uint64_t from, std::uint64_t to) const {
        double top = -INFINITY;
        for (std::uint64_t w = from; w + 2400 <= to; w += 2400)
            for (const double hz : tones) top = std::max(top, level(hz, w));
        return top;
    }
};

// Closes the stage's engine and returns what its card played.
inline Heard captureOf(Stage& s) {
    Heard h;
    h.latency = s->chain().latency;
    h.pcm = s.capture();
    return h;
}

// Last frame in [from, to) with a sample (either channel) above `threshold` in size;
// from - 1 when none. The rig's measures cover the rest.
inline std::int64_t lastAbove(const std::vector<std::int16_t>& pcm, std::uint64_t from, std::uint64_t to,
                              int threshold) {
    for (std::uint64_t i = to; i-- > from;)
        if (std::abs(pcm[2 * i]) > threshold || std::abs(pcm[2 * i + 1]) > threshold)
            return static_cast<std::int64_t>(i);
    return static_cast<std::int64_t>(from) - 1;
}

// The song's own samples from `first` on, `frames` long: what a capture should hold.
inline std::vector<std::int16_t> songSlice(const SongSignal& signal, std::uint64_t first, std::uint64_t frames) {
    std::vector<std::int16_t> out(frames * 2);
    for (std::uint64_t i = 0; i < frames; ++i) {
        out[2 * i] = signal(first + i, 0);
        out[2 * i + 1] = signal(first + i, 1);
    }
    return out;
}

inline std::vector<std::int16_t> captureSlice(const std::vector<std::int16_t>& pcm, std::uint64_t from,
                                              std::uint64_t frames) {
    const auto at = [&](std::uint64_t frame) { return pcm.begin() + static_cast<std::ptrdiff_t>(2 * frame); };
    return {at(from), at(from + frames)};
}

}  // namespace zarn::test
