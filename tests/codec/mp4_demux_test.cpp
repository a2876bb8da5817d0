/*
 * Tests readMp4AudioTrack, readMp4Gapless and mp4DemuxErrorText against files written by ffmpeg
 * and against byte-exact files built in memory. Small builders (be, text, box, largeBox, fullBox,
 * esds, mp4a) join big-endian ISO base media boxes into one byte vector. Track holds the settings
 * that trak turns into one trak box, and file wraps the tracks in an ftyp, an mdat of filler bytes
 * and a moov whose default chunk offset points at that mdat's payload. Each test builds or loads
 * bytes, calls a reader and checks the error code or the offsets, timescale, decoder config and
 * priming it returns. withCo64 rewrites 32-bit chunk offset tables as 64-bit ones, so one fixture
 * can be read in both layouts.
 */
#include "codec/mp4_demux.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace zarn::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

// --- Hand-built ISO/IEC 14496-12 boxes ---------------------------------------------------

Bytes operator+(Bytes a, const Bytes& b) {
    // Takes the left side by value and appends the right side, so chains like a + b + c build one
    // buffer without changing either argument.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Writes the low `width` bytes of v, most significant first; be(0x1234, 2) gives {0x12, 0x34}, and
// bits above the width are dropped.
Bytes be(std::uint64_t v, int width) {
    Bytes b;
    for (int i = width - 1; i >= 0; --i) b.push_back(std::uint8_t(v >> (8 * i)));
    return b;
}
// Copies exactly four characters, which is the fixed length of a box type or brand, so callers
// must pass at least four.
Bytes text(const char* s) { return Bytes(s, s + 4); }
// The 32-bit size counts the 8-byte header, so an empty payload gives size 8.
Bytes box(const char* type, const Bytes& payload) { return be(8 + payload.size(), 4) + text(type) + payload; }
Bytes largeBox(const char* type, const Bytes& payload) {
    // A size field of 1 tells the reader that a 64-bit size follows the type; that size counts the
    // 16-byte header, so a 92-byte payload gives 108.
    return be(1, 4) + text(type) + be(16 + payload.size(), 8) + payload;
}
Bytes fullBox(const char* type, std::uint8_t version, const Bytes& payload) {
    // Puts the version byte and three zero flag bytes in front of the payload, as every full box
    // has them.
    return box(type, Bytes{version, 0, 0, 0} + payload);
}

// ES_Descriptor / DecoderConfigDescriptor / DecoderSpecificInfo (ISO/IEC 14496-1).
Bytes esds(std::uint8_t objectType, const Bytes& asc, std::uint8_t esFlags = 0) {
    // DecoderSpecificInfo (tag 0x05) with a one-byte length, so the config must stay under 128
    // bytes.
    Bytes dsi = Bytes{0x05, std::uint8_t(asc.size())} + asc;
    // The length 13 + dsi.size() counts the object type byte, the byte after it, the 11 zero bytes
    // and the whole DecoderSpecificInfo.
    Bytes dcd = Bytes{0x04, std::uint8_t(13 + dsi.size()), objectType, 0x15} + Bytes(11, 0) + dsi;
    // ES_ID 1 followed by the flag byte; each flag set in esFlags adds the optional field the
    // standard places after it.
    Bytes es = Bytes{0x00, 0x01, esFlags};
    if (esFlags & 0x80) es = es + Bytes{0, 2};
    if (esFlags & 0x40) es = es + Bytes{3, 'a', 'b', 'c'};
    if (esFlags & 0x20) es = es + Bytes{0, 3};
    es = es + dcd + Bytes{0x06, 0x01, 0x02};   // SLConfigDescriptor
    // The ES_Descriptor length in the 4-byte form, as some muxers write it.
    return fullBox("esds", 0, Bytes{0x03, 0x80, 0x80, 0x80, std::uint8_t(es.size())} + es);
}
Bytes mp4a(const Bytes& esdsBox, std::uint16_t channels = 2, std::uint16_t rate = 44100) {
    // The fixed part before the esds is 28 bytes: reserved bytes, data reference index 1, reserved
    // bytes, channels, sample size 16, four zero bytes and the rate in 16.16 fixed point. The
    // short-mp4a cases rely on this count.
    return box("mp4a", Bytes(6, 0) + be(1, 2) + Bytes(8, 0) + be(channels, 2) + be(16, 2) + be(0, 4) +
                           be(std::uint32_t(rate) << 16, 4) + esdsBox);
}
// Default decoder config for built tracks, and the exact bytes the demuxer is expected to return
// as asc.
const Bytes kAsc = {0x12, 0x10};

// Settings for one built trak, each defaulting to a sound track whose three samples of 10, 20 and
// 30 bytes lie in one chunk at the mdat payload.
struct Track {
    std::string handler = "soun";
    std::uint8_t mdhdVersion = 0;
    std::uint32_t timescale = 44100;
    std::uint64_t duration = 44100;
    std::optional<Bytes> stsd;   // whole stsd box; default: one mp4a entry
    Bytes entry = mp4a(esds(0x40, kAsc));
    // A nonzero value makes stsz declare one size for all samples and leave out the per-sample
    // table.
    std::uint32_t constantSize = 0;
    std::vector<std::uint32_t> sizes = {10, 20, 30};
    std::optional<std::uint32_t> sampleCount;   // default: sizes.size()
    std::vector<std::uint64_t> chunkOffsets;    // default: one chunk at the mdat payload
    bool co64 = false;
    // Forces an stco or co64 with zero entries even when chunkOffsets is empty.
    bool emptyChunkTable = false;
    // Pairs of first chunk (1-based) and samples per chunk; trak gives each entry description
    // index 1.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stsc = {{1, 3}};
    // When false, minf is written empty, so the track has no sample tables at all.
    bool withStbl = true;
    // When set, trak adds an edts holding a one-entry elst with this media time; elstVersion picks
    // 32- or 64-bit fields.
    std::optional<std::int64_t> editMediaTime;
    std::uint8_t elstVersion = 0;
};

// mdatPayload is used only as the default single chunk offset; tables given in the Track are
// written as they are.
Bytes trak(const Track& t, std::uint64_t mdatPayload) {
    const Bytes hdlr = fullBox("hdlr", 0, be(0, 4) + text(t.handler.c_str()) + Bytes(12, 0) + Bytes{0});
    // Version 1 widens the creation time, modification time and duration to 64 bits, so durations
    // like 2^40 survive; version 0 truncates duration to 32 bits.
    const Bytes mdhd = t.mdhdVersion == 1
                           ? fullBox("mdhd", 1, be(0, 8) + be(0, 8) + be(t.timescale, 4) + be(t.duration, 8) + be(0, 4))
                           : fullBox("mdhd", 0, be(0, 4) + be(0, 4) + be(t.timescale, 4) + be(t.duration, 4) + be(0, 4));
    // Lets a test declare a count that disagrees with the size list, for instance 4 with three
    // sizes.
    const std::uint32_t count = t.sampleCount.value_or(std::uint32_t(t.sizes.size()));
    Bytes stszPayload = be(t.constantSize, 4) + be(count, 4);
    if (t.constantSize == 0)
        for (std::uint32_t s : t.sizes) stszPayload = stszPayload + be(s, 4);
    std::vector<std::uint64_t> offsets = t.chunkOffsets;
    if (offsets.empty() && !t.emptyChunkTable) offsets = {mdatPayload};
    Bytes chunkPayload = be(offsets.size(), 4);
    for (std::uint64_t o : offsets) chunkPayload = chunkPayload + be(o, t.co64 ? 8 : 4);
    Bytes stscPayload = be(t.stsc.size(), 4);
    for (const auto& [first, per] : t.stsc) stscPayload = stscPayload + be(first, 4) + be(per, 4) + be(1, 4);
    const Bytes stsd = t.stsd ? *t.stsd : fullBox("stsd", 0, be(1, 4) + t.entry);
    // The stts is written with zero entries; the tests here only check offsets, sizes and headers,
    // not timing.
    const Bytes stbl = box("stbl", stsd + fullBox("stts", 0, be(0, 4)) + fullBox("stsz", 0, stszPayload) +
                                       fullBox("stsc", 0, stscPayload) +
                                       fullBox(t.co64 ? "co64" : "stco", 0, chunkPayload));
    const Bytes minf = box("minf", t.withStbl ? stbl : Bytes{});
    Bytes edts;
    if (t.editMediaTime) {
        const Bytes entry = t.elstVersion == 1 ? be(1000, 8) + be(std::uint64_t(*t.editMediaTime), 8)
                                               : be(1000, 4) + be(std::uint32_t(*t.editMediaTime), 4);
        // Segment duration 1000, the given media time and media rate 0x00010000, which is 1.0 in
        // 16.16 fixed point.
        edts = box("edts", fullBox("elst", t.elstVersion, be(1, 4) + entry + be(0x00010000, 4)));
    }
    // tkhd is 80 zero bytes; the edts, when present, sits between tkhd and mdia.
    return box("trak", fullBox("tkhd", 0, Bytes(80, 0)) + edts + box("mdia", mdhd + hdlr + minf));
}

// ftyp, then an mdat of `mdatBytes` (payload at offset 32), then moov with the tracks.
Bytes file(const std::vector<Track>& tracks, std::size_t mdatBytes = 100) {
    // ftyp is 20 bytes here and the mdat header 8 more, so payload is 28, the value the later
    // tests call p.
    const Bytes ftyp = box("ftyp", text("M4A ") + be(0, 4) + text("isom"));
    const Bytes mdat = box("mdat", Bytes(mdatBytes, 0xAB));
    const std::uint64_t payload = ftyp.size() + 8;
    Bytes traks;
    for (const Track& t : tracks) traks = traks + trak(t, payload);
    return ftyp + mdat + box("moov", fullBox("mvhd", 0, Bytes(96, 0)) + traks);
}

// Collects the sample offsets in the order the demuxer lists them, for comparison with expected
// vectors.
std::vector<std::uint64_t> offsetsOf(const Mp4DemuxResult& r) {
    std::vector<std::uint64_t> v;
    for (const Mp4Sample& s : r.samples) v.push_back(s.offset);
    return v;
}

// Rewrites every stco box of a file as co64 (moov must follow mdat, so offsets stay valid).
Bytes withCo64(const Bytes& in, std::size_t from, std::size_t to) {
    Bytes out;
    // Stops once fewer than 8 bytes remain, the smallest box header.
    for (std::size_t i = from; i + 8 <= to;) {
        const std::size_t size = (std::size_t(in[i]) << 24) | (in[i + 1] << 16) | (in[i + 2] << 8) | in[i + 3];
        const std::string type(in.begin() + std::ptrdiff_t(i + 4), in.begin() + std::ptrdiff_t(i + 8));
        Bytes payload(in.begin() + std::ptrdiff_t(i + 8), in.begin() + std::ptrdiff_t(i + size));
        if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl") {
            out = out + box(type.c_str(), withCo64(in, i + 8, i + size));
        } else if (type == "stco") {
            // The entry count sits after the four version and flag bytes of the stco payload.
            const std::size_t n = (payload[4] << 24) | (payload[5] << 16) | (payload[6] << 8) | payload[7];
            Bytes wide(payload.begin(), payload.begin() + 8);
            // Each 4-byte offset gets four zero bytes in front of it, giving the same value as a
            // 64-bit big-endian number, so each chunk adds 4 bytes.
            for (std::size_t k = 0; k < n; ++k)
                wide = wide + Bytes(4, 0) + Bytes(payload.begin() + std::ptrdiff_t(8 + 4 * k),
                                                  payload.begin() + std::ptrdiff_t(12 + 4 * k));
            out = out + box("co64", wide);
        } else {
            // Boxes that are neither containers nor stco are copied byte for byte, headers
            // included.
            out = out + Bytes(in.begin() + std::ptrdiff_t(i), in.begin() + std::ptrdiff_t(i + size));
        }
        i += size;
    }
    return out;
}

// --- Files written by ffmpeg -------------------------------------------------------------

TEST(Mp4Demux, ReadsFfmpegFiles) {
    const Bytes mono44 = {0x12, 0x08, 0x56, 0xe5, 0x00};
    const Bytes stereo48 = {0x11, 0x90, 0x56, 0xe5, 0x00};
    // ascPrefix is how many leading bytes of the returned config are compared; longer configs pass
    // as long as they start with asc.
    struct Case { const char* name; std::uint32_t rate; std::size_t units; Bytes asc; std::size_t ascPrefix; };
    const Case cases[] = {
        {"mono44.m4a", 44100, 45, mono44, 5},
        {"mono44_fast.m4a", 44100, 45, mono44, 5},
        {"stereo48.m4a", 48000, 48, stereo48, 5},
        {"stereo48_fast.m4a", 48000, 48, stereo48, 5},
        {"mono48.m4a", 48000, 48, {0x11, 0x88}, 2},
        {"stereo44.m4a", 44100, 45, {0x12, 0x10}, 2},
        {"video_first.m4a", 44100, 45, mono44, 5},   // the sound track is the second trak
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = test::fixtureBytes(c.name);
        ASSERT_FALSE(bytes.empty());
        const Mp4DemuxResult r = readMp4AudioTrack(bytes);
        ASSERT_EQ(r.error, Mp4DemuxError::Ok) << mp4DemuxErrorText(r.error);
        EXPECT_EQ(r.timescale, c.rate);
        EXPECT_EQ(r.sampleRate, c.rate);
        ASSERT_GE(r.asc.size(), c.ascPrefix);
        // Only the prefix is compared, so any bytes after it are not checked.
        EXPECT_EQ(Bytes(r.asc.begin(), r.asc.begin() + std::ptrdiff_t(c.ascPrefix)), c.asc);
        ASSERT_EQ(r.samples.size(), c.units);
        // Access units follow each other without overlap (video chunks may sit between them).
        for (std::size_t i = 1; i < r.samples.size(); ++i)
            EXPECT_GE(r.samples[i].offset, r.samples[i - 1].offset + r.samples[i - 1].size);
        // The last unit must end inside the file, which also bounds every earlier one by the check
        // above.
        EXPECT_LE(r.samples.back().offset + r.samples.back().size, bytes.size());
        const auto g = readMp4Gapless(bytes);
        if (std::string(c.name) == "video_first.m4a") {
            // The first trak (video) supplies the edit list and timescale.
            EXPECT_TRUE(!g || g->timescale != c.rate);
            continue;
        }
        ASSERT_TRUE(g.has_value());
        // For every other fixture the edit list gives a priming of 1024 and no remainder, in the
        // audio timescale.
        EXPECT_EQ(g->priming, 1024u);
        EXPECT_EQ(g->remainder, 0u);
        EXPECT_EQ(g->timescale, c.rate);
    }
}

TEST(Mp4Demux, FastStartAndCo64LayoutsGiveTheSameAccessUnits) {
    const Bytes end = test::fixtureBytes("mono44.m4a");
    const Bytes fast = test::fixtureBytes("mono44_fast.m4a");
    ASSERT_FALSE(end.empty());
    ASSERT_FALSE(fast.empty());
    // mono44.m4a has its moov after the mdat, so widening the offset table leaves all mdat offsets
    // where they were.
    const Bytes wide = withCo64(end, 0, end.size());
    // The fixture has a single chunk, so the rewrite adds exactly one 4-byte offset extension.
    ASSERT_EQ(wide.size(), end.size() + 4);   // one chunk: four more bytes
    const Mp4DemuxResult a = readMp4AudioTrack(end), b = readMp4AudioTrack(fast), c = readMp4AudioTrack(wide);
    ASSERT_EQ(a.error, Mp4DemuxError::Ok);
    ASSERT_EQ(b.error, Mp4DemuxError::Ok);
    ASSERT_EQ(c.error, Mp4DemuxError::Ok) << mp4DemuxErrorText(c.error);
    ASSERT_EQ(a.samples.size(), b.samples.size());
    ASSERT_EQ(a.samples.size(), c.samples.size());
    for (std::size_t i = 0; i < a.samples.size(); ++i) {
        EXPECT_EQ(a.samples[i].size, b.samples[i].size);
        // Sizes are compared with the fast-start file and offsets with the co64 copy, since co64
        // moves no mdat bytes and fast start moves all of them.
        EXPECT_EQ(a.samples[i].offset, c.samples[i].offset);
        // Same access-unit bytes wherever the muxer put them.
        EXPECT_TRUE(std::equal(end.begin() + std::ptrdiff_t(a.samples[i].offset),
                               end.begin() + std::ptrdiff_t(a.samples[i].offset + a.samples[i].size),
                               fast.begin() + std::ptrdiff_t(b.samples[i].offset)));
    }
}

TEST(Mp4Demux, RefusesWhatIsNotAnOrdinaryAacFile) {
    struct Case { const char* name; Mp4DemuxError error; };
    const Case cases[] = {
        {"mp3.mp4", Mp4DemuxError::NotAac},            // mp4a entry, objectTypeIndication 0x6B
        {"alac.m4a", Mp4DemuxError::NotAac},           // "alac" sample entry
        {"stereo48.aac", Mp4DemuxError::NotMp4},       // ADTS
        {"tone48s16.wav", Mp4DemuxError::NotMp4},
        {"fragmented.m4a", Mp4DemuxError::BadTables},  // has an (empty) moov, so read as ordinary
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = test::fixtureBytes(c.name);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(readMp4AudioTrack(bytes).error, c.error);
    }
}

// Every cut of a real file fails cleanly: moov-last files lose their moov (NotMp4), moov-first
// files lose access units (BadTables); nothing is read past the cut.
TEST(Mp4Demux, TruncatedFilesFailCleanly) {
    for (const char* name : {"mono44.m4a", "stereo48_fast.m4a"}) {
        SCOPED_TRACE(name);
        const Bytes bytes = test::fixtureBytes(name);
        ASSERT_FALSE(bytes.empty());
        const bool moovFirst = std::string(name).find("fast") != std::string::npos;
        // Steps of 7 bytes keep the loop short while still cutting inside headers, tables and
        // sample data.
        for (std::size_t cut = 0; cut < bytes.size(); cut += 7) {
            const Bytes part(bytes.begin(), bytes.begin() + std::ptrdiff_t(cut));
            const Mp4DemuxResult r = readMp4AudioTrack(part);
            (void)readMp4Gapless(part);
            ASSERT_NE(r.error, Mp4DemuxError::Ok) << cut;
            // Below 16 bytes the error may be any failure, so the exact code is checked only from
            // 16 bytes on.
            if (cut >= 16 && !moovFirst) {
                EXPECT_EQ(r.error, Mp4DemuxError::NotMp4) << cut;
            }
        }
        if (moovFirst) {
            // Dropping only the final byte leaves the moov whole but makes the last access unit
            // end past the file, which the demuxer reports as BadTables.
            EXPECT_EQ(readMp4AudioTrack(Bytes(bytes.begin(), bytes.end() - 1)).error, Mp4DemuxError::BadTables);
        }
    }
}

// --- Hand-built files --------------------------------------------------------------------

TEST(Mp4Demux, TopLevel) {
    const Bytes good = file({Track{}});
    const Bytes ftyp = box("ftyp", text("isom") + be(0, 4));
    const Bytes moof = box("moof", box("mfhd", Bytes(8, 0)));
    struct Case { const char* what; Bytes bytes; Mp4DemuxError error; };
    // Covers a file shorter than a box header, a first box smaller than its own header, a moof
    // after ftyp (Fragmented) and after nothing (NotMp4), no moov at all, a moov without tracks,
    // and bytes after a complete file that are ignored.
    const Case cases[] = {
        {"15 bytes", Bytes(good.begin(), good.begin() + 15), Mp4DemuxError::NotMp4},
        {"unreadable first box", be(4, 4) + text("ftyp") + Bytes(40, 0), Mp4DemuxError::NotMp4},
        {"ftyp and moof", ftyp + moof + box("mdat", Bytes(8, 0)), Mp4DemuxError::Fragmented},
        {"moof without ftyp", moof + box("mdat", Bytes(8, 0)), Mp4DemuxError::NotMp4},
        {"ftyp alone", ftyp + box("free", Bytes(8, 0)), Mp4DemuxError::NotMp4},
        {"no tracks", ftyp + box("moov", Bytes{}), Mp4DemuxError::NoAudioTrack},
        {"trailing junk", good + Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}, Mp4DemuxError::Ok},
        {"final box runs past the end", good + be(1000, 4) + text("free") + Bytes(10, 0), Mp4DemuxError::Ok},
        {"moof beside a moov", good + moof, Mp4DemuxError::Ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(readMp4AudioTrack(c.bytes).error, c.error);
    }

    // A bare moov (no ftyp) first, a box with a 64-bit size, then an mdat of size 0 that runs
    // to the end of the file. The moov's length does not depend on the offsets it holds.
    const std::uint64_t mdatPayload = box("moov", trak(Track{}, 0)).size() + 108 + 8;
    const Bytes bare = box("moov", trak(Track{}, mdatPayload)) + largeBox("free", Bytes(92, 0)) + be(0, 4) +
                       text("mdat") + Bytes(60, 0xCD);
    const Mp4DemuxResult r = readMp4AudioTrack(bare);
    ASSERT_EQ(r.error, Mp4DemuxError::Ok) << mp4DemuxErrorText(r.error);
    // The one chunk holds samples of 10, 20 and 30 bytes, giving offsets p, p + 10 and p + 30.
    EXPECT_EQ(offsetsOf(r), (std::vector<std::uint64_t>{mdatPayload, mdatPayload + 10, mdatPayload + 30}));
    // The same mdat with a declared 64-bit size one byte too long hides the moov behind it.
    const Bytes overlong = box("ftyp", text("isom") + be(0, 4)) + largeBox("mdat", Bytes(8, 0)) + bare;
    // bare now starts 44 bytes in (20-byte ftyp, 24-byte mdat), yet its absolute chunk offsets
    // still land inside the longer file, so the read succeeds.
    EXPECT_EQ(readMp4AudioTrack(overlong).error, Mp4DemuxError::Ok);
    Bytes lying = overlong;
    const Bytes size = be(16 + 8 + bare.size() + 1, 8);
    std::copy(size.begin(), size.end(), lying.begin() + 24);
    EXPECT_EQ(readMp4AudioTrack(lying).error, Mp4DemuxError::NotMp4);
}

TEST(Mp4Demux, TrackChoice) {
    Track video;
    video.handler = "vide";
    Track audio;
    audio.sizes = {5, 6};
    audio.stsc = {{1, 2}};
    Track noStbl;
    noStbl.withStbl = false;
    Track brokenStsd;
    // An stsd with a count of 0 and no entries, in a track whose handler is sound.
    brokenStsd.stsd = fullBox("stsd", 0, be(0, 4));   // no entries

    // The video trak is passed over, and the sound trak's two samples share one chunk.
    Mp4DemuxResult r = readMp4AudioTrack(file({video, audio}));
    ASSERT_EQ(r.error, Mp4DemuxError::Ok);
    EXPECT_EQ(r.samples.size(), 2u);

    // A sound trak without stbl is skipped, and the next sound trak is read.
    r = readMp4AudioTrack(file({noStbl, audio}));
    ASSERT_EQ(r.error, Mp4DemuxError::Ok);
    EXPECT_EQ(r.samples.size(), 2u);

    // A sound trak whose stsd is broken ends the search with BadTables, even though a good sound
    // trak follows it.
    EXPECT_EQ(readMp4AudioTrack(file({brokenStsd, audio})).error, Mp4DemuxError::BadTables);
    EXPECT_EQ(readMp4AudioTrack(file({video})).error, Mp4DemuxError::NoAudioTrack);
    EXPECT_EQ(readMp4AudioTrack(file({video, noStbl})).error, Mp4DemuxError::NoAudioTrack);
}

TEST(Mp4Demux, MediaHeaderAndSampleDescription) {
    struct Case { const char* what; Track track; Mp4DemuxError error; };
    // Starts from a default Track and applies one edit, so each case differs from the default in
    // only the fields it names.
    auto with = [](auto edit) { Track t; edit(t); return t; };
    const Case cases[] = {
        {"mdhd v1", with([](Track& t) { t.mdhdVersion = 1; t.timescale = 48000; t.duration = 1ull << 40; }),
         Mp4DemuxError::Ok},
        {"timescale 0", with([](Track& t) { t.timescale = 0; }), Mp4DemuxError::BadTables},
        {"no stsd", with([](Track& t) { t.stsd = box("free", {}); }), Mp4DemuxError::BadTables},
        {"stsd entry unreadable", with([](Track& t) { t.stsd = fullBox("stsd", 0, be(1, 4) + be(500, 4) + text("mp4a")); }),
         Mp4DemuxError::BadTables},
        {"alac entry", with([](Track& t) { t.entry = box("alac", Bytes(64, 0)); }), Mp4DemuxError::NotAac},
        {"short mp4a", with([](Track& t) { t.entry = box("mp4a", Bytes(27, 0)); }), Mp4DemuxError::BadTables},
        {"mp4a without esds", with([](Track& t) { t.entry = box("mp4a", Bytes(28, 0)); }), Mp4DemuxError::NotAac},
        {"MPEG-2 AAC LC", with([](Track& t) { t.entry = mp4a(esds(0x67, kAsc)); }), Mp4DemuxError::NotAac},
        {"MP3", with([](Track& t) { t.entry = mp4a(esds(0x6B, kAsc)); }), Mp4DemuxError::NotAac},
        {"MP3 without DecoderSpecificInfo",
         with([](Track& t) {
             // ES length 0x15 = 21: ES_ID and flags (3), DecoderConfigDescriptor header and body
             // (2 + 13) and SLConfigDescriptor (3).
             t.entry = mp4a(fullBox("esds", 0, Bytes{0x03, 0x15, 0, 1, 0, 0x04, 0x0D, 0x6B, 0x15} + Bytes(11, 0) +
                                                   Bytes{0x06, 0x01, 0x02}));
         }),
         Mp4DemuxError::NotAac},
        {"esds cut right after an MPEG-4 Audio objectTypeIndication",
         with([](Track& t) { t.entry = mp4a(fullBox("esds", 0, Bytes{0x03, 0x15, 0, 1, 0, 0x04, 0x0D, 0x40})); }),
         Mp4DemuxError::BadTables},
        {"empty DecoderSpecificInfo", with([](Track& t) { t.entry = mp4a(esds(0x40, {})); }),
         Mp4DemuxError::BadTables},
        {"65-byte DecoderSpecificInfo", with([](Track& t) { t.entry = mp4a(esds(0x40, Bytes(65, 1))); }),
         Mp4DemuxError::BadTables},
        {"64-byte DecoderSpecificInfo", with([](Track& t) { t.entry = mp4a(esds(0x40, Bytes(64, 1))); }),
         Mp4DemuxError::Ok},
        {"all ES flags", with([](Track& t) { t.entry = mp4a(esds(0x40, kAsc, 0xE0)); }), Mp4DemuxError::Ok},
        {"esds cut inside the DecoderConfigDescriptor",
         with([](Track& t) { t.entry = mp4a(fullBox("esds", 0, Bytes{0x03, 0x19, 0, 1, 0, 0x04, 0x11, 0x40, 0x15})); }),
         Mp4DemuxError::BadTables},
        {"wrong descriptor tag",
         with([](Track& t) { t.entry = mp4a(fullBox("esds", 0, Bytes{0x04, 0x19, 0, 1, 0, 0x04})); }),
         Mp4DemuxError::BadTables},
        {"descriptor length over 4 bytes",
         with([](Track& t) { t.entry = mp4a(fullBox("esds", 0, Bytes{0x03, 0x80, 0x80, 0x80, 0x80, 0x01} + Bytes(40, 0))); }),
         Mp4DemuxError::BadTables},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Mp4DemuxResult r = readMp4AudioTrack(file({c.track}));
        EXPECT_EQ(r.error, c.error) << mp4DemuxErrorText(r.error);
    }

    Track t;
    t.mdhdVersion = 1;
    t.timescale = 48000;
    t.duration = 1ull << 40;
    // mp4a with one channel and rate 48000 checks that channelCount and sampleRate come from the
    // sample entry, while duration 2^40 needs the 64-bit mdhd.
    t.entry = mp4a(esds(0x40, kAsc, 0xE0), 1, 48000);
    const Mp4DemuxResult r = readMp4AudioTrack(file({t}));
    ASSERT_EQ(r.error, Mp4DemuxError::Ok);
    EXPECT_EQ(r.timescale, 48000u);
    EXPECT_EQ(r.duration, 1ull << 40);
    EXPECT_EQ(r.sampleRate, 48000u);
    EXPECT_EQ(r.channelCount, 1u);
    EXPECT_EQ(r.asc, kAsc);
}

TEST(Mp4Demux, SampleTablesAndChunkWalk) {
    // 20-byte ftyp plus 8-byte mdat header.
    const std::uint64_t p = 28;   // mdat payload offset of file()
    struct Case {
        const char* what;
        Track track;
        std::size_t mdat;
        Mp4DemuxError error;
        std::vector<std::uint64_t> offsets;
    };
    auto with = [](auto edit) { Track t; edit(t); return t; };
    const Case cases[] = {
        {"constant size 371, three in one chunk at 1000",
         with([](Track& t) { t.constantSize = 371; t.sampleCount = 3; t.chunkOffsets = {1000}; }), 2200,
         Mp4DemuxError::Ok, {1000, 1371, 1742}},
        {"stsc {1,2} {3,1} over four chunks",
         with([](Track& t) {
             t.sizes = {1, 2, 3, 4, 5, 6};
             t.chunkOffsets = {100, 200, 300, 400};
             t.stsc = {{1, 2}, {3, 1}};
         }),
         500, Mp4DemuxError::Ok, {100, 101, 200, 203, 300, 400}},
        {"co64", with([](Track& t) { t.co64 = true; t.chunkOffsets = {p, p + 60}; t.stsc = {{1, 2}, {2, 1}}; }),
         100, Mp4DemuxError::Ok, {p, p + 10, p + 60}},
        {"spare chunk capacity", with([](Track& t) { t.chunkOffsets = {p, p + 50}; t.stsc = {{1, 2}}; }), 100,
         Mp4DemuxError::Ok, {p, p + 10, p + 50}},
        {"too little chunk capacity", with([](Track& t) { t.chunkOffsets = {p}; t.stsc = {{1, 2}}; }), 100,
         Mp4DemuxError::BadTables, {}},
        {"samples per chunk 0", with([](Track& t) { t.stsc = {{1, 0}}; }), 100, Mp4DemuxError::BadTables, {}},
        {"samples per chunk above the count", with([](Track& t) { t.stsc = {{1, 4}}; }), 100,
         Mp4DemuxError::BadTables, {}},
        {"first chunk 0", with([](Track& t) { t.stsc = {{0, 3}}; }), 100, Mp4DemuxError::BadTables, {}},
        {"empty stsc", with([](Track& t) { t.stsc = {}; }), 100, Mp4DemuxError::BadTables, {}},
        {"no samples", with([](Track& t) { t.sizes = {}; }), 100, Mp4DemuxError::BadTables, {}},
        {"co64, one chunk", with([](Track& t) { t.co64 = true; }), 100, Mp4DemuxError::Ok, {p, p + 10, p + 30}},
        {"no chunks", with([](Track& t) { t.emptyChunkTable = true; }), 100, Mp4DemuxError::BadTables, {}},
        {"sample runs past the end", with([](Track& t) { t.sizes = {10, 20, 5000}; }), 100,
         Mp4DemuxError::BadTables, {}},
        {"chunk beyond the file", with([](Track& t) { t.chunkOffsets = {1u << 30}; }), 100,
         Mp4DemuxError::BadTables, {}},
        {"64-bit chunk offset beyond the file",
         with([](Track& t) { t.co64 = true; t.chunkOffsets = {~0ull - 5}; }), 100, Mp4DemuxError::BadTables, {}},
        {"size table shorter than its count", with([](Track& t) { t.sampleCount = 4; }), 100,
         Mp4DemuxError::BadTables, {}},
        {"sample count beyond the file's length", with([](Track& t) { t.constantSize = 1; t.sampleCount = 0x7FFFFFFF; }),
         100, Mp4DemuxError::BadTables, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Mp4DemuxResult r = readMp4AudioTrack(file({c.track}, c.mdat));
        ASSERT_EQ(r.error, c.error) << mp4DemuxErrorText(r.error);
        if (c.error == Mp4DemuxError::Ok) {
            EXPECT_EQ(offsetsOf(r), c.offsets);
        }
    }
}

// Counts that lie about the table behind them fail before anything is sized by them.
TEST(Mp4Demux, LyingCountsFailWithoutHugeAllocations) {
    const Bytes good = file({Track{}});
    // Overwrites the 4 bytes that sit `at` bytes after the first occurrence of a box type. At 8 in
    // stsz this is the sample count; at 4 in stco and stsc it is the entry count, after the
    // version and flags.
    auto patchAfter = [&](const char* type, std::size_t at, std::uint32_t value) {
        Bytes b = good;
        const auto it = std::search(b.begin(), b.end(), type, type + 4);
        EXPECT_NE(it, b.end());
        const std::size_t pos = std::size_t(it - b.begin()) + 4 + at;
        for (int i = 0; i < 4; ++i) b[pos + std::size_t(i)] = std::uint8_t(value >> (24 - 8 * i));
        return b;
    };
    // All ones, 65536 and the file's own length each claim tables far larger than the bytes that
    // follow them.
    for (std::uint32_t lie : {0xFFFFFFFFu, 0x10000u, std::uint32_t(good.size())}) {
        SCOPED_TRACE(lie);
        EXPECT_EQ(readMp4AudioTrack(patchAfter("stsz", 8, lie)).error, Mp4DemuxError::BadTables);
        EXPECT_EQ(readMp4AudioTrack(patchAfter("stco", 4, lie)).error, Mp4DemuxError::BadTables);
        EXPECT_EQ(readMp4AudioTrack(patchAfter("stsc", 4, lie)).error, Mp4DemuxError::BadTables);
    }
}

TEST(Mp4Demux, GaplessPrimingFromTheFirstTrack) {
    auto gapless = [](std::vector<Track> tracks) { return readMp4Gapless(file(tracks)); };
    Track t;
    // An edit media time of 2112 becomes the priming, given in the mdhd timescale.
    t.editMediaTime = 2112;
    auto g = gapless({t});
    ASSERT_TRUE(g);
    EXPECT_EQ(g->priming, 2112u);
    EXPECT_EQ(g->remainder, 0u);
    EXPECT_EQ(g->timescale, 44100u);

    t.elstVersion = 1;
    t.mdhdVersion = 1;
    t.timescale = 48000;
    // Five billion only fits in the 64-bit elst and is read back unchanged.
    t.editMediaTime = 5000000000LL;
    g = gapless({t});
    ASSERT_TRUE(g);
    EXPECT_EQ(g->priming, 5000000000u);
    EXPECT_EQ(g->timescale, 48000u);

    // Media times of -1 and 0 give no gapless result in either elst version.
    for (std::int64_t none : {-1LL, 0LL}) {
        for (std::uint8_t version : {0, 1}) {
            Track e;
            e.editMediaTime = none;
            e.elstVersion = version;
            EXPECT_FALSE(gapless({e})) << none << " v" << int(version);
        }
    }
    EXPECT_FALSE(gapless({Track{}}));   // no edit list

    Track zeroScale;
    zeroScale.timescale = 0;
    zeroScale.editMediaTime = 1024;
    // A timescale of 0 gives no result, even with a valid edit list.
    EXPECT_FALSE(gapless({zeroScale}));

    // A video trak placed first supplies the edit list and timescale, although the demuxer
    // reads the sound trak.
    Track video;
    video.handler = "vide";
    video.timescale = 90000;
    video.editMediaTime = 3003;
    Track sound;
    sound.editMediaTime = 1024;
    g = gapless({video, sound});
    ASSERT_TRUE(g);
    EXPECT_EQ(g->priming, 3003u);
    EXPECT_EQ(g->timescale, 90000u);
    // The demuxer still reads the sound trak, so its timescale is 44100 while the gapless values
    // come from the video trak.
    EXPECT_EQ(readMp4AudioTrack(file({video, sound})).timescale, 44100u);

    // Truncation anywhere gives no result or the full one, never a read past the end.
    const Bytes whole = file({t});
    // cut runs up to and including the full size, so the whole file is also read and must give the
    // full priming.
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
        const auto part = readMp4Gapless(Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(cut)));
        if (part) {
            EXPECT_EQ(part->priming, 5000000000u);
        }
    }
    EXPECT_FALSE(readMp4Gapless(Bytes{}));
}

// Of several top-level moov boxes, the demuxer reads the last and the gapless reader the first.
TEST(Mp4Demux, SeveralMoovBoxes) {
    Track first;
    first.editMediaTime = 1024;
    Track last;
    last.timescale = 48000;
    last.editMediaTime = 2112;
    last.sizes = {5, 6};
    last.stsc = {{1, 2}};
    const Bytes single = file({first});
    const std::uint64_t mdatPayload = 28;  // after the 20-byte ftyp and the mdat header
    // The second moov reuses offset 28, which is the mdat payload of single, so both moov boxes
    // describe the same bytes.
    const Bytes both = single + box("moov", fullBox("mvhd", 0, Bytes(96, 0)) + trak(last, mdatPayload));

    const Mp4DemuxResult r = readMp4AudioTrack(both);
    ASSERT_EQ(r.error, Mp4DemuxError::Ok) << mp4DemuxErrorText(r.error);
    EXPECT_EQ(r.timescale, 48000u);
    // The last moov's samples of 5 and 6 bytes in one chunk give offsets 28 and 33.
    EXPECT_EQ(offsetsOf(r), (std::vector<std::uint64_t>{mdatPayload, mdatPayload + 5}));
    EXPECT_EQ(offsetsOf(readMp4AudioTrack(single)).front(), mdatPayload);
    const std::optional<GaplessInfo> g = readMp4Gapless(both);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->priming, 1024u);
    EXPECT_EQ(g->timescale, 44100u);
}

TEST(Mp4Demux, ErrorTexts) {
    EXPECT_STREQ(mp4DemuxErrorText(Mp4DemuxError::Ok), "ok");
    EXPECT_STREQ(mp4DemuxErrorText(Mp4DemuxError::NotMp4),
                 "not an MP4 container -- if this followed a download, the device key is almost certainly wrong, "
                 "since a bad key decrypts to noise of exactly the right length");
    EXPECT_STREQ(mp4DemuxErrorText(Mp4DemuxError::NoAudioTrack),
                 "the file is a valid container with no audio track in it");
    EXPECT_STREQ(mp4DemuxErrorText(Mp4DemuxError::Fragmented),
                 "this is a fragmented MP4, which this reader deliberately does not handle -- our own pipeline "
                 "never writes one");
    EXPECT_STREQ(mp4DemuxErrorText(Mp4DemuxError::BadTables),
                 "the container's tables disagree with each other or run past the end of the file");
    EXPECT_STREQ(mp4DemuxErrorText(Mp4DemuxError::NotAac), "the audio track is not MPEG-4 AAC");
    // Casting 6 to the enum must yield the fallback text instead of one of the named messages.
    EXPECT_STREQ(mp4DemuxErrorText(Mp4DemuxError(6)), "unknown demux error");
}

}  // namespace
}  // namespace zarn::codec
