#pragma once
// Decibel conversion, knob mappings, venue-context attenuation and the crossfade law.
// Pure functions in double precision; no state, no lock. Only contextAttenuationDb may
// allocate (it compares a lower-cased copy of the name); the rest are audio-safe.
#include <string_view>
#include <utility>

namespace zarn::dsp {

// 10^(dB/20); a non-finite dB gives 0, so a bad setting silences rather than blows up.
[[nodiscard]] double dbToGain(double dB) noexcept;
// 20*log10(gain) for gain > 0; minus infinity for gain <= 0 and NaN.
[[nodiscard]] double gainToDb(double gain) noexcept;
// Knob position 0..1 (0.5 neutral) to -rangeDb..+rangeDb; position clamped, non-finite -> 0.
[[nodiscard]] double eqBandGainDb(double position, double rangeDb) noexcept;
// Balance knob 0..1 (0.5 centred) to -1 (full left) .. +1 (full right); non-finite -> 0.
[[nodiscard]] double panToStereo(double position) noexcept;
// Attenuation in dB of a venue context name ("fitness", "cafe", "café", "restaurant",
// "wellness"); blanks and tabs at both ends and ASCII case are ignored; 0 for other names.
[[nodiscard]] double contextAttenuationDb(std::string_view name);
// Equal-power crossfade at t in 0..1 (clamped; non-finite counts as 0): {out, in} with
// out = cos(t*pi/2), in = sin(t*pi/2).
[[nodiscard]] std::pair<double, double> crossfadeGains(double t) noexcept;
// Moves current toward target by at most maxStep dB. A non-finite current gives target;
// a non-finite target gives current.
[[nodiscard]] double smoothGainDb(double current, double target, double maxStep) noexcept;

}  // namespace zarn::dsp
