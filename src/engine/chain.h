#pragma once
// The output processing chain every engine runs on its summed voices before the master
// gain: room equaliser (3 bands), user preamp and 12-band equaliser, stereo balance, a
// soft-clip limiter at 4x oversampling and venue-context attenuation, metered before and
// after the limiter. Filtering is in double precision; samples enter and leave as floats.
#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "dsp/biquad.h"
#include "dsp/smoothed_param.h"
#include "dsp/user_eq.h"

namespace zarn::engine {

// Linear levels, 1.0 is full scale.
struct Meters {
    float peak = 0;
    float rms = 0;
};

// Settings are single numbers the control thread may store at any time; the audio thread
// picks them up at the start of each 32-frame sub-block and glides each one over 15 ms.
class Chain {
public:
    // One biquad with its state, run in transposed direct form II.
    struct Section {
        double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
        double z1 = 0, z2 = 0;
    };

    // One FIR stage of the limiter's resampling filters; `delay` is circular.
    struct Fir {
        std::vector<double> taps;
        std::vector<double> delay;  // as long as taps
        std::uint64_t pos = 0;      // where the next input goes

        void prepare(std::span<const double> newTaps);  // copies taps, zeroes the line
        void reset() noexcept;
        // Stores x and returns sum of taps[i] * (input i samples ago); the newest meets tap 0.
        double push(double x) noexcept;
    };

    static constexpr std::size_t kSections = 15;    // per channel
    static constexpr std::uint32_t kSubBlock = 32;  // frames per settings pick-up

    Chain();
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;

    // Set-up, before any process() can run: rate (0 means 48000), channels (1, else 2).
    // Resets the smoothers to neutral and measures the limiter latency. Allocates.
    void prepare(std::uint32_t rate, std::uint32_t channels);

    // Control thread; each stores plain numbers (relaxed) for the next sub-block.
    void setRoomEq(double low, double mid, double high) noexcept;  // knob positions 0..1
    void setUserEq(const dsp::UserEq& eq);                          // sanitised first
    void setPreampDb(double dB) noexcept;        // clamped to +-12; non-finite ignored
    void setContext(std::string_view name);      // venue context attenuation
    void setPanNorm(double position) noexcept;   // 0..1, 0.5 centred; non-finite centres
    void setLimiterOversamplingForTest(bool on) noexcept { oversampling = on; }

    // Any thread: the meters of the last process() call (each value loaded whole).
    [[nodiscard]] Meters preMeters() const noexcept;
    [[nodiscard]] Meters postMeters() const noexcept;

    // Only while no process() can run (the output is closed): forgets the audio that went
    // through, so what comes next starts from silence. Zeroes the equaliser state, the
    // limiter's resampling filters and the meters; settings and their glides are kept.
    void reset() noexcept;

    // Frame at which the limiter filters' impulse response peaks. Pushes through channel
    // 0's limiter filters, so only for use while they are reset afterwards.
    [[nodiscard]] std::uint32_t measureLatency() noexcept;

    // Audio thread: no lock, no allocation, no system call, no throw.
    // Processes the first min(channels, 2) samples of each interleaved frame in place.
    void process(float* samples, std::uint32_t frames, std::uint32_t channels) noexcept;

    // State, in the order the chain is built. Outside the chain these are for reading
    // only (tests, diagnostics); prepare() writes the first three.
    std::uint32_t rate = 48000;
    std::uint32_t channels = 2;
    std::uint32_t latency = 0;
    bool oversampling = true;

    // Written by the control thread, read by the audio thread per sub-block; relaxed.
    std::atomic<double> roomLowDb{0}, roomMidDb{0}, roomHighDb{0};
    std::atomic<double> contextDb{0};
    std::atomic<double> panNorm{0.5};
    std::atomic<double> preampDb{0};
    std::array<std::atomic<double>, dsp::kUserEqBands.size()> userDb{};

    // Audio thread only after prepare: linear gains, pan -1..+1, equaliser gains in dB.
    dsp::SmoothedParam preampGain, contextGain, pan, roomLow, roomMid, roomHigh;
    std::array<dsp::SmoothedParam, dsp::kUserEqBands.size()> userBand;

    std::array<std::array<Section, kSections>, 2> sections;  // [channel][section]
    std::vector<float> curve;                                // limiter transfer table
    std::array<std::array<Fir, 2>, 4> fir;  // [stage][channel]: up1, up2, down1, down2

    // Written by the audio thread at the end of process, read by any thread; relaxed.
    std::atomic<float> prePeak{0}, preRms{0}, postPeak{0}, postRms{0};

private:
    void resetFilters() noexcept;
    static constexpr std::uint32_t kAllSections = (1u << kSections) - 1;
    // Redesigns the sections whose bit is set in `which` from their smoothers' values.
    void updateCoefficients(std::uint32_t which = kAllSections) noexcept;
    dsp::SmoothedParam& eqParam(std::size_t section) noexcept;  // the gain of a section
    // advance(n) of a smoother; a full sub-block uses the decay worked out by prepare.
    double glide(dsp::SmoothedParam& param, std::uint32_t n) noexcept;
    double limitOne(int channel, double x) noexcept;
    void equalise1(const float* block, std::uint32_t stride, std::uint32_t n, double g,
                   double* out) noexcept;
    void equalise2(const float* block, std::uint32_t stride, std::uint32_t n, double g,
                   double* out) noexcept;
    [[nodiscard]] double curveAt(double x) const noexcept;

    // Worked out by prepare: the gain-independent part of each section's design, and
    // (1 - coeff)^kSubBlock for smoothers whose coeff is glideCoeff.
    std::array<dsp::BiquadPlan, kSections> plans{};
    double glideCoeff = 1, glideDecay = 0;
};

}  // namespace zarn::engine
