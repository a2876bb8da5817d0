/*
 * Exercises the WAV reader against byte images built in memory by small helpers that write
 * little-endian fields, chunks with optional false size fields, plain and extensible fmt payloads
 * and a RIFF/WAVE wrapper. Each test is table driven: a case pairs bytes with the expected error,
 * samples or rate, and SCOPED_TRACE names the case that failed. The error in the returned WavData
 * decides which other fields are checked. On success the samples are interleaved 16-bit values
 * whose count equals frames times channels. Fixture files, and references converted by sox, check
 * the reader against real files.
 */
#include "codec/wav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace zarn::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the low 16 bits of v, low byte first; the byte casts drop any higher bits, so put16(b,
// 0x12345) appends 0x45, 0x23.
void put16(Bytes& b, std::uint32_t v) {
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}
// Writes a little-endian 32-bit value as two 16-bit halves, low half first.
void put32(Bytes& b, std::uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
// Takes the left side by value, so concatenation never changes a caller's buffer; whole files are
// built as sums of chunks.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A chunk whose size field is the payload's length unless `declared` says otherwise; odd
// payloads get their pad byte.
Bytes chunk(const char* id, const Bytes& payload, std::int64_t declared = -1) {
    Bytes b(id, id + 4);
    // A non-negative `declared` is written as the size field even when it disagrees with the
    // payload, which is how the overrun cases are built; it is truncated to 32 bits.
    put32(b, declared < 0 ? std::uint32_t(payload.size()) : std::uint32_t(declared));
    b = b + payload;
    // No pad is added when the size is forced, so such a chunk ends exactly at its payload; an
    // unforced 3-byte payload gives 8 + 3 + 1 = 12 bytes.
    if (payload.size() % 2 == 1 && declared < 0) b.push_back(0);
    return b;
}
Bytes fmt(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    Bytes p;
    put16(p, tag);
    put16(p, channels);
    put32(p, rate);
    put32(p, rate * channels * (bits / 8u));   // byte rate, ignored by the reader
    // Block align is channels times whole bytes per sample; the integer division makes 12-bit give
    // 1 byte and 4-bit give 0, both of which the unsupported-format test feeds in.
    put16(p, std::uint16_t(channels * (bits / 8u)));
    put16(p, bits);
    return chunk("fmt ", p);
}
// WAVE_FORMAT_EXTENSIBLE: 40-byte payload; the SubFormat GUID starts with `subTag`.
Bytes fmtExtensible(std::uint16_t subTag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                    std::uint16_t validBits, std::size_t payloadSize = 40) {
    Bytes p;
    // Tag 0xFFFE marks the extensible layout; the first 16 bytes are laid out as in fmt(), so only
    // the extension differs.
    put16(p, 0xFFFE);
    put16(p, channels);
    put32(p, rate);
    put32(p, rate * channels * (bits / 8u));
    put16(p, std::uint16_t(channels * (bits / 8u)));
    put16(p, bits);
    // Extension size 22 is valid bits 2 + channel mask 4 + SubFormat 16, bringing the payload to
    // 18 + 22 = 40 bytes.
    put16(p, 22);
    put16(p, validBits);
    put32(p, 0x3);   // channel mask
    put16(p, subTag);
    // Fourteen fixed bytes follow the 2-byte subTag to complete the 16-byte SubFormat, so only its
    // leading tag varies between cases.
    const std::uint8_t guidTail[] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                     0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    p.insert(p.end(), std::begin(guidTail), std::end(guidTail));
    // A smaller payloadSize cuts off the tail: 24 keeps everything through the channel mask and
    // drops the whole SubFormat, while the extension size field still says 22.
    p.resize(payloadSize);
    return chunk("fmt ", p);
}
Bytes riff(const Bytes& chunks) {
    Bytes b = {'R', 'I', 'F', 'F'};
    // The RIFF size counts the 4-byte WAVE id plus all chunks, so riff({}) is the 12-byte
    // signature with size 4.
    put32(b, std::uint32_t(4 + chunks.size()));
    const char* wave = "WAVE";
    b.insert(b.end(), wave, wave + 4);
    return b + chunks;
}
// Writes each value in its low `width` bytes, little-endian, so negative values wrap into the
// narrower field: uint32_t(-128) at width 3 becomes 0x80 0xFF 0xFF, a 24-bit -128.
Bytes le(std::initializer_list<std::uint32_t> values, int width) {
    Bytes b;
    for (std::uint32_t v : values)
        for (int i = 0; i < width; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
    return b;
}
// Raw 4-byte float images, which let NaN and the infinities be stored exactly.
Bytes floats(std::initializer_list<float> values) {
    Bytes b(values.size() * 4);
    std::memcpy(b.data(), values.begin(), b.size());   // little-endian host
    return b;
}
// Same as floats but with 8-byte doubles, for the 64-bit float format.
Bytes doubles(std::initializer_list<double> values) {
    Bytes b(values.size() * 8);
    std::memcpy(b.data(), values.begin(), b.size());
    return b;
}

TEST(Wav, SignatureAndMinimumLength) {
    const Bytes signature = riff({});
    // `looks` is what looksLikeWav should answer: it accepts the 12-byte signature alone, while
    // readWav also needs chunks after it.
    struct Case { Bytes bytes; WavError error; bool looks; };
    // Both the bare signature and the signature followed by 7 bytes, too few for an 8-byte chunk
    // header, end without any fmt and so give ChunkOverrun; a wrong RIFF or WAVE id gives
    // NotRiffWave even when a good fmt follows.
    const Case cases[] = {
        {{}, WavError::NotRiffWave, false},
        {Bytes(signature.begin(), signature.begin() + 11), WavError::NotRiffWave, false},
        {signature, WavError::ChunkOverrun, true},
        {signature + Bytes(7, 0), WavError::ChunkOverrun, true},
        {Bytes{'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'} + fmt(1, 1, 8000, 16), WavError::NotRiffWave,
         false},
        {Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '} + fmt(1, 1, 8000, 16), WavError::NotRiffWave,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        EXPECT_EQ(looksLikeWav(c.bytes), c.looks);
        EXPECT_EQ(readWav(c.bytes).error, c.error);
    }
}

TEST(Wav, ConvertsEverySupportedFormat) {
    // 1/65536 scaled by 32768 is exactly 0.5, so this value tests how float halves round.
    const float tiny = 1.0f / 65536;
    struct Case {
        const char* what;
        Bytes format, data;
        // Floats scale by 32768 and clamp, so 0.5 gives 16384, and both 2.0 and 0.99999 (32767.67,
        // rounded up) give 32767; NaN and both infinities give 0, and halves round away from zero,
        // so ±1/65536 gives ±1 and -3/65536 gives -2.
        std::vector<std::int16_t> expected;
    };
    // Integer samples round to nearest with halves going up, then clamp: in s24, 128/256 gives 1,
    // -128 gives 0, -129 gives -1, and 0x7FFFFF rounds to 32768, which clamps to 32767. u8 is
    // centred on 0x80 and shifted up, so 0xFF gives 127 * 256 = 32512.
    const Case cases[] = {
        {"u8", fmt(1, 1, 8000, 8), Bytes{0x80, 0x00, 0xFF}, {0, -32768, 32512}},
        {"s16", fmt(1, 1, 8000, 16), le({0x7FFF, 0x8000, 1, 0xFFFF}, 2), {32767, -32768, 1, -1}},
        {"s24", fmt(1, 1, 8000, 24),
         le({0x7FFFFF, 0x800000, 128, 127, std::uint32_t(-128), std::uint32_t(-129)}, 3),
         {32767, -32768, 1, 0, 0, -1}},
        {"s32", fmt(1, 1, 8000, 32), le({0x7FFFFFFF, 0x80000000u, 32768, 32767}, 4), {32767, -32768, 1, 0}},
        {"f32", fmt(3, 1, 8000, 32),
         floats({1.0f, -1.0f, 0.5f, std::numeric_limits<float>::quiet_NaN(),
                 std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), tiny, -tiny,
                 2.0f, 0.99999f}),
         {32767, -32768, 16384, 0, 0, 0, 1, -1, 32767, 32767}},
        {"f64", fmt(3, 1, 8000, 64),
         doubles({1.0, -1.0, 0.5, std::nan(""), 1.0 / 65536, -1.0 / 65536, -3.0 / 65536, 0.25 / 32768}),
         {32767, -32768, 16384, 0, 1, -1, -2, 0}},
        // Extensible headers: the SubFormat decides; the valid-bits field is ignored.
        {"ext float", fmtExtensible(3, 1, 8000, 32, 32), floats({0.5f, -0.25f}), {16384, -8192}},
        {"ext s24", fmtExtensible(1, 1, 8000, 24, 20), le({256, 0xFFFF00}, 3), {1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case is one fmt chunk and then one data chunk inside a RIFF wrapper.
        const WavData w = readWav(riff(c.format + chunk("data", c.data)));
        // ASSERT stops a failing case before its samples are compared, and prints the reader's own
        // error text.
        ASSERT_EQ(w.error, WavError::Ok) << wavErrorText(w.error);
        EXPECT_EQ(w.samples, c.expected);
        EXPECT_EQ(w.sampleRate, 8000u);
        EXPECT_EQ(w.channels, 1u);
        // The file is mono, so frames equal the sample count.
        EXPECT_EQ(w.frames, c.expected.size());
    }
}

TEST(Wav, ChunkWalk) {
    // Stereo 16-bit, so a frame is 4 bytes, and the reader keeps only whole frames.
    const Bytes f = fmt(1, 2, 44100, 16);
    const Bytes four = le({1, 2, 3, 4}, 2);   // two stereo frames
    struct Case {
        const char* what;
        Bytes file;
        WavError error;
        std::vector<std::int16_t> expected;
    };
    // A forced size running past the end reads what is left when fmt came first (7 bytes give one
    // frame), but gives ChunkOverrun before fmt. A later data or fmt chunk replaces the earlier
    // one, even when it is empty, and the data is decoded by the last fmt seen. A missing fmt, an
    // fmt under 16 bytes, or zero channels or rate gives ChunkOverrun; less than one frame gives
    // NoSamples.
    const Case cases[] = {
        {"odd chunk before fmt is padded", chunk("junk", Bytes{9, 9, 9}) + f + chunk("data", four), WavError::Ok,
         {1, 2, 3, 4}},
        {"odd data chunk: whole frames only", f + chunk("data", le({1, 2, 3}, 2) + Bytes{7}) + chunk("LIST", {}),
         WavError::Ok, {1, 2}},
        {"overrunning data after fmt reads to the end", f + chunk("data", four, 1000), WavError::Ok, {1, 2, 3, 4}},
        {"overrunning data keeps a partial frame out", f + chunk("data", le({1, 2, 3}, 2) + Bytes{5}, 99),
         WavError::Ok, {1, 2}},
        {"overrunning data before fmt", chunk("data", four, 1000) + f, WavError::ChunkOverrun, {}},
        {"overrunning data with nothing after its header", f + chunk("data", {}, 4), WavError::NoSamples, {}},
        {"overrunning junk ends the walk", f + chunk("data", four) + chunk("junk", {1}, 50), WavError::Ok,
         {1, 2, 3, 4}},
        {"cut header is ignored", f + chunk("data", four) + Bytes{'L', 'I', 'S', 'T', 4, 0, 0}, WavError::Ok,
         {1, 2, 3, 4}},
        {"second data chunk wins", f + chunk("data", le({9, 9}, 2)) + chunk("data", four), WavError::Ok,
         {1, 2, 3, 4}},
        {"second data chunk empty", f + chunk("data", four) + chunk("data", {}), WavError::NoSamples, {}},
        {"later fmt replaces the earlier", fmt(1, 1, 8000, 8) + chunk("data", four) + f, WavError::Ok,
         {1, 2, 3, 4}},
        {"no data", f, WavError::NoSamples, {}},
        {"no fmt", chunk("data", four), WavError::ChunkOverrun, {}},
        {"short fmt", chunk("fmt ", Bytes(14, 1)) + chunk("data", four), WavError::ChunkOverrun, {}},
        {"fmt runs past the end", chunk("fmt ", Bytes(16, 1), 40), WavError::ChunkOverrun, {}},
        {"zero channels", fmt(1, 0, 44100, 16) + chunk("data", four), WavError::ChunkOverrun, {}},
        {"zero rate", fmt(1, 2, 0, 16) + chunk("data", four), WavError::ChunkOverrun, {}},
        {"stereo, 6 bytes: one frame", f + chunk("data", le({1, 2, 3}, 2)), WavError::Ok, {1, 2}},
        {"stereo, 1 byte", f + chunk("data", {5}), WavError::NoSamples, {}},
        {"stereo, one sample", f + chunk("data", le({5}, 2)), WavError::NoSamples, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A chunk that overruns after the data, or a header cut short at the end, stops the walk
        // without an error.
        const WavData w = readWav(riff(c.file));
        ASSERT_EQ(w.error, c.error) << wavErrorText(w.error);
        // Samples are compared only on success; frames times channels must equal their count, so a
        // trailing partial frame is never kept.
        if (c.error == WavError::Ok) {
            EXPECT_EQ(w.samples, c.expected);
            EXPECT_EQ(w.frames * w.channels, w.samples.size());
        }
    }
}

TEST(Wav, UnsupportedFormats) {
    // The 64 data bytes are the same for every case, so any refusal comes from the fmt chunk
    // alone.
    const Bytes data = chunk("data", Bytes(64, 0x11));
    // PCM at 12, 20 and 4 bits and float at 16 bits are refused even though their tags are the
    // plain ones accepted elsewhere; a 24-byte extensible fmt without a SubFormat is refused as a
    // format, not as an overrun.
    const std::pair<const char*, Bytes> cases[] = {
        {"12-bit", fmt(1, 1, 8000, 12)},
        {"20-bit", fmt(1, 1, 8000, 20)},
        {"4-bit", fmt(1, 1, 8000, 4)},
        {"float 16", fmt(3, 1, 8000, 16)},
        {"A-law", fmt(6, 1, 8000, 8)},
        {"mu-law", fmt(7, 1, 8000, 8)},
        {"ADPCM", fmt(0x11, 1, 8000, 4)},
        {"short extensible", fmtExtensible(1, 1, 8000, 16, 16, 24)},
        {"extensible mu-law", fmtExtensible(7, 1, 8000, 8, 8)},
    };
    for (const auto& [what, format] : cases) {
        SCOPED_TRACE(what);
        EXPECT_EQ(readWav(riff(format + data)).error, WavError::UnsupportedFormat);
    }
    // Real compressed files from the fixtures are refused in the same way.
    for (const char* name : {"tone8ulaw.wav", "tone8alaw.wav", "tone8adpcm.wav"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(readWav(test::fixtureBytes(name)).error, WavError::UnsupportedFormat);
    }
}

// A stated rate outside what real recordings use is refused, whatever the sample layout, and
// the refusal keeps the rate so that it can be named.
TEST(Wav, RatesOutsideTheRealRangeAreUnsupported) {
    struct Case { std::uint32_t rate; WavError error; };
    // The bounds 8000 and 384000 are both accepted; one step below or above either bound is
    // refused.
    const Case cases[] = {{1, WavError::UnsupportedRate},          {7999, WavError::UnsupportedRate},
                          {8000, WavError::Ok},                    {384000, WavError::Ok},
                          {384001, WavError::UnsupportedRate},     {0xFFFFFFFFu, WavError::UnsupportedRate}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        // The 16 data bytes are two whole stereo float frames or sixteen mono bytes, so only the
        // rate can decide the outcome in either layout.
        for (const Bytes& format : {fmt(1, 1, c.rate, 8), fmtExtensible(3, 2, c.rate, 32, 32)}) {
            const WavData w = readWav(riff(format + chunk("data", Bytes(16, 0x80))));
            EXPECT_EQ(w.error, c.error);
            EXPECT_EQ(w.sampleRate, c.rate);
        }
    }
}

// Files written by sox, checked against sox's own conversion of the same file to 16 bits
// (rounding of the deeper formats may differ by one step at a tie).
TEST(Wav, MatchesSoxOnItsOwnFiles) {
    struct Case { const char* name; std::uint32_t rate, channels; int tolerance; };
    // A tolerance of 0 means the s16 and u8 files must match sox exactly.
    const Case cases[] = {{"tone48s16.wav", 48000, 2, 0}, {"tone44m24.wav", 44100, 1, 1},
                          {"tone48f32.wav", 48000, 2, 1}, {"tone48f64.wav", 48000, 2, 1},
                          {"tone48s32.wav", 48000, 2, 1}, {"tone8u8.wav", 8000, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = test::fixturePath(c.name);
        ASSERT_FALSE(path.empty());
        const WavData w = readWav(test::readFileBytes(path));
        ASSERT_EQ(w.error, WavError::Ok) << wavErrorText(w.error);
        EXPECT_EQ(w.sampleRate, c.rate);
        EXPECT_EQ(w.channels, c.channels);
        // Each fixture holds one second of audio, so the frame count equals the rate.
        EXPECT_EQ(w.frames, c.rate);   // one second
        const std::string raw = std::string(c.name) + ".s16.raw";
        // The reference is sox's raw signed 16-bit conversion of the same file; -D turns off sox's
        // dither, so its output is deterministic.
        const Bytes ref = test::readFileBytes(
            test::makeFixture(raw, "sox -D '" + path + "' -t raw -e signed-integer -b 16 {out}"));
        // The reference has two bytes per sample, so both sides must hold the same number of
        // interleaved samples.
        ASSERT_EQ(ref.size(), w.samples.size() * 2);
        int worst = 0;
        for (std::size_t i = 0; i < w.samples.size(); ++i) {
            // Rebuilt as little-endian signed 16-bit; the int16_t cast makes values from 0x8000
            // upward negative.
            const auto r = std::int16_t(ref[2 * i] | (ref[2 * i + 1] << 8));
            // Keeps the worst absolute difference over all samples, which is then compared with
            // the case's tolerance.
            worst = std::max(worst, std::abs(int(r) - int(w.samples[i])));
        }
        EXPECT_LE(worst, c.tolerance);
    }
}

TEST(Wav, ErrorTexts) {
    EXPECT_STREQ(wavErrorText(WavError::Ok), "ok");
    EXPECT_STREQ(wavErrorText(WavError::NotRiffWave), "not a RIFF/WAVE file");
    EXPECT_STREQ(wavErrorText(WavError::ChunkOverrun), "a WAV chunk runs past the end of the file");
    EXPECT_STREQ(wavErrorText(WavError::UnsupportedFormat),
                 "this WAV uses a compressed or unusual sample format -- only uncompressed PCM and IEEE float "
                 "are read");
    EXPECT_STREQ(wavErrorText(WavError::NoSamples), "the WAV header is valid but carries no audio");
    EXPECT_STREQ(wavErrorText(WavError::UnsupportedRate),
                 "the WAV's sample rate is outside the 8000 to 384000 Hz that are read");
    // A value cast from 6 must get the fallback text.
    EXPECT_STREQ(wavErrorText(WavError(6)), "unknown wav error");
}

}  // namespace
}  // namespace zarn::codec
