#pragma once
// What a listener would hear in interleaved 16-bit stereo (captures, stream chunks): level,
// loudness, pitch, onset and clicks, and the capture files of simulated cards.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zarn::test {

struct Pcm16 {
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    std::vector<std::int16_t> samples;   // interleaved
    [[nodiscard]] std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

// A canonical 44-byte-header 16-bit WAV file (as simulated cards write); empty on failure.
Pcm16 readWavFile(const std::string& path);

// The frames [first, first + count) (clipped to what there is).
Pcm16 slice(const Pcm16& pcm, std::size_t first, std::size_t count);
// RMS level in dBFS of every sample of the frames, full scale = 32768; -inf for silence.
double rmsDb(const Pcm16& pcm);
// Integrated loudness (libebur128, ITU-R BS.1770) in LUFS.
double loudnessLufs(const Pcm16& pcm);
// Frequency of channel 0 from its rising zero crossings, in Hz; 0 when fewer than two.
double zeroCrossingHz(const Pcm16& pcm);
// First frame whose sample on any channel reaches |threshold|; frames() when none does.
std::size_t firstFrameAbove(const Pcm16& pcm, int threshold);
// Largest sample-to-sample step on any channel.
int largestStep(const Pcm16& pcm);

// Interleaved stereo: amplitude (0..1 of full scale) sine of `hz` on both channels.
std::vector<std::int16_t> stereoTone(double hz, double seconds, double amplitude, std::uint32_t rate = 48000);
// Little-endian bytes of 16-bit samples (a clip payload or a WAV body).
std::vector<std::uint8_t> pcmBytes(const std::vector<std::int16_t>& samples);

}  // namespace zarn::test
