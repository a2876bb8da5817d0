#pragma once
// Song fixtures made at test time by ffmpeg and sox. Each is generated once into the build
// tree (byte-identical on every run: bit-exact encoder flags, no dither) and reused by later
// tests and runs; concurrent test programs may ask for the same fixture safely.
//
// Named fixtures (see fixtures.cpp for the exact commands):
//   AAC-LC in MP4, 1 s:  mono44.m4a mono44_fast.m4a stereo48.m4a stereo48_fast.m4a
//                        stereo44.m4a mono48.m4a   ("_fast": moov before mdat)
//   AAC-LC in MP4, 26 s: song26_44m.m4a song26_44s.m4a song26_48m.m4a song26_48s.m4a
//                        (moving tones; 44.1/48 kHz, mono/stereo), song26_48loud.m4a (peaks
//                        over full scale: the decoder's limiter at work), all waveform-coded
//                        (no noise substitution); song26_44pns.m4a (loud noise at 64 kbit/s,
//                        much of it coded by noise substitution)
//   the same AUs as ADTS: stereo48.aac
//   other MP4 layouts:   video_first.m4a (an MPEG-4 video track, then AAC)
//                        fragmented.m4a (empty moov + moof fragments)
//                        mp3.mp4 (MP3 in MP4)  alac.m4a (ALAC in MP4)
//   WAV, 1 s (sox):      tone48s16.wav tone44m24.wav (extensible) tone48f32.wav
//                        tone8u8.wav tone48s32.wav tone48f64.wav tone8ulaw.wav
//                        tone8alaw.wav tone8adpcm.wav
#include <cstdint>
#include <string>
#include <vector>

namespace zarn::test {

// Path of a named fixture, generated on first use; empty (and a test failure recorded)
// when the name is unknown or generation failed.
std::string fixturePath(const std::string& name);

// Bytes of a named fixture; empty on failure (a test failure is recorded).
std::vector<std::uint8_t> fixtureBytes(const std::string& name);

// Any other fixture: `command` is a shell command with "{out}" where the output path goes
// (keep the extension in `name`: ffmpeg picks the container from it). Generated once under
// `name`; callers must keep name and command paired.
std::string makeFixture(const std::string& name, const std::string& command);

// Whole file contents; empty when it cannot be read.
std::vector<std::uint8_t> readFileBytes(const std::string& path);

// The directory fixtures are kept in (created on demand).
std::string fixtureDir();

// A canonical 16-bit PCM WAV file (44-byte header, then `samples` interleaved) built in memory.
std::vector<std::uint8_t> pcm16WavBytes(std::uint32_t rate, std::uint16_t channels,
                                        const std::vector<std::int16_t>& samples);

}  // namespace zarn::test
