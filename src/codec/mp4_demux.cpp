/*
 * Walks the box tree of an MP4 held in memory to extract the first sound track's
 * AudioSpecificConfig and access-unit table, and separately the priming named by the first track's
 * first edit. readMp4AudioTrack scans the top-level boxes for moov, picks a track with
 * chooseTrack, then fills one Mp4DemuxResult through readMediaHeader, readSampleDescription and
 * readSampleTables in that order, stopping at the first failure. That path reads through Cursor
 * and nextBox, which confine every box to its parent's range. readMp4Gapless uses findInFile
 * instead, which bounds a box only by the file, so it accepts children that overrun their parent.
 */
#include "codec/mp4_demux.h"

#include <algorithm>
#include <cstddef>

namespace zarn::codec {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Packs the four characters most significant first, the same order be32 reads a header's type
// field, so a constant compares equal to the type read from the file.
constexpr std::uint32_t fourcc(const char (&s)[5]) noexcept {
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

// Box types compared against header type fields; "edts" and "elst" are built where readMp4Gapless
// uses them.
constexpr std::uint32_t kFtyp = fourcc("ftyp");
constexpr std::uint32_t kMoov = fourcc("moov");
constexpr std::uint32_t kMoof = fourcc("moof");
constexpr std::uint32_t kTrak = fourcc("trak");
constexpr std::uint32_t kMdia = fourcc("mdia");
constexpr std::uint32_t kHdlr = fourcc("hdlr");
constexpr std::uint32_t kMdhd = fourcc("mdhd");
constexpr std::uint32_t kMinf = fourcc("minf");
constexpr std::uint32_t kStbl = fourcc("stbl");
constexpr std::uint32_t kStsd = fourcc("stsd");
constexpr std::uint32_t kMp4a = fourcc("mp4a");
constexpr std::uint32_t kEsds = fourcc("esds");
constexpr std::uint32_t kStsz = fourcc("stsz");
constexpr std::uint32_t kStco = fourcc("stco");
constexpr std::uint32_t kCo64 = fourcc("co64");
constexpr std::uint32_t kStsc = fourcc("stsc");
constexpr std::uint32_t kSoun = fourcc("soun");

// Big-endian reads at an absolute offset; the caller has checked the bounds.
std::uint16_t be16(Bytes b, std::uint64_t at) noexcept {
    return std::uint16_t((b[at] << 8) | b[at + 1]);
}
std::uint32_t be32(Bytes b, std::uint64_t at) noexcept {
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) |
           (std::uint32_t(b[at + 2]) << 8) | std::uint32_t(b[at + 3]);
}
std::uint64_t be64(Bytes b, std::uint64_t at) noexcept {
    return (std::uint64_t(be32(b, at)) << 32) | be32(b, at + 4);
}

// Bounded big-endian reader over [pos, end) of the whole file.
struct Cursor {
    // All offsets are absolute in the file, so a Cursor over a child box reads with the same
    // offsets as its parent.
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;   // the whole file
    std::uint64_t pos = 0;
    std::uint64_t end = 0;    // never beyond size

    // Clamps the range rather than failing: `end` never passes the file and `pos` never passes
    // `end`, so an inverted or overlong range gives an empty or shortened cursor, and left() never
    // underflows.
    Cursor(Bytes file, std::uint64_t from, std::uint64_t to) noexcept
        : data(file.data()), size(file.size()), pos(std::min(from, to)), end(std::min<std::uint64_t>(to, file.size())) {
        pos = std::min(pos, end);
    }
    [[nodiscard]] std::uint64_t left() const noexcept { return end - pos; }
    bool u8(std::uint8_t& v) noexcept {
        if (left() < 1) return false;
        v = data[pos++];
        return true;
    }
    bool u32(std::uint32_t& v) noexcept {
        if (left() < 4) return false;
        // Each read checks left() first, so `pos` stays within [original pos, end].
        v = be32(Bytes(data, size), pos);
        pos += 4;
        return true;
    }
    bool u64(std::uint64_t& v) noexcept {
        if (left() < 8) return false;
        v = be64(Bytes(data, size), pos);
        pos += 8;
        return true;
    }
    // Moves ahead n bytes, stopping at the end of the range.
    void skip(std::uint64_t n) noexcept { pos += std::min(n, left()); }
};

// Offsets are absolute in the file; payload..end is the box's content.
struct Box {
    std::uint32_t type = 0;
    std::uint64_t payload = 0;   // first byte after the header
    std::uint64_t end = 0;       // first byte after the box
};

// One stsc run; the sample description index is not kept.
struct ScEntry {
    std::uint32_t firstChunk = 0;       // 1-based
    std::uint32_t samplesPerChunk = 0;
};

// One box header at the cursor (32-bit, 64-bit or to-the-end size); on success the cursor
// moves to the box's end. A box that would end beyond the range is refused.
bool nextBox(Cursor& c, Box& box) noexcept {
    // Saved so every failure leaves the cursor where it was.
    const std::uint64_t start = c.pos;
    std::uint32_t size32 = 0, type = 0;
    if (c.left() < 8 || !c.u32(size32) || !c.u32(type)) {
        c.pos = start;
        return false;
    }
    std::uint64_t size = size32;
    std::uint64_t header = 8;
    // A size of 1 means a 64-bit largesize follows the type, making the header 16 bytes.
    if (size32 == 1) {
        if (!c.u64(size)) {
            c.pos = start;
            return false;
        }
        header = 16;
    } else if (size32 == 0) {
        size = c.end - start;
    }
    // Requiring size >= header (at least 8) means every accepted box moves the cursor forward, so
    // loops over nextBox always end; e.g. a declared size of 4 is refused.
    if (size < header || size > c.end - start) {
        c.pos = start;
        return false;
    }
    box.type = type;
    box.payload = start + header;
    box.end = start + size;
    c.pos = box.end;
    return true;
}

// The first box of `type` among the boxes laid end to end in [from, to).
bool findChild(Bytes file, std::uint64_t from, std::uint64_t to, std::uint32_t type, Box& box) noexcept {
    // Stops at the first malformed header, so boxes after a bad one are never found.
    Cursor c(file, from, to);
    Box b;
    while (nextBox(c, b)) {
        if (b.type == type) {
            box = b;
            return true;
        }
    }
    return false;
}

// 1 to 4 bytes, 7 bits each, most significant first (ISO/IEC 14496-1 expandable size).
bool readDescriptorLength(Cursor& c, std::uint32_t& length) noexcept {
    // E.g. bytes 0x81 0x10 give (1 << 7) | 0x10 = 144; a fourth byte that still has its top bit
    // set fails.
    length = 0;
    for (int i = 0; i < 4; ++i) {
        std::uint8_t b = 0;
        if (!c.u8(b)) return false;
        length = (length << 7) | (b & 0x7Fu);
        if ((b & 0x80u) == 0) return true;
    }
    return false;
}

// ES_Descriptor -> DecoderConfigDescriptor -> DecoderSpecificInfo (ISO/IEC 14496-1), bounded
// by the esds box alone: the descriptors' own lengths are read but not trusted.
bool readEsdsAsc(Bytes file, const Box& esds, std::vector<std::uint8_t>& asc, std::uint8_t& objectType) {
    // The cursor covers only the esds payload, so every skip and read stays inside it whatever the
    // descriptor lengths claim.
    Cursor c(file, esds.payload, esds.end);
    std::uint8_t tag = 0, flags = 0;
    std::uint32_t length = 0;
    c.skip(4);   // version and flags
    // Tag 0x03 is the ES_Descriptor; its length is read only to move past it.
    if (!c.u8(tag) || tag != 0x03 || !readDescriptorLength(c, length)) return false;
    c.skip(2);   // ES_ID
    // Bit 0x80 is streamDependenceFlag, 0x40 URL_Flag, 0x20 OCRstreamFlag; each adds the field
    // skipped below.
    if (!c.u8(flags)) return false;
    if (flags & 0x80) c.skip(2);   // dependsOn_ES_ID
    if (flags & 0x40) {
        std::uint8_t urlLength = 0;
        if (!c.u8(urlLength)) return false;
        c.skip(urlLength);
    }
    if (flags & 0x20) c.skip(2);   // OCR_ES_Id
    // Tag 0x04 is the DecoderConfigDescriptor; objectType is read first, so the caller sees it
    // even when the parse fails later.
    if (!c.u8(tag) || tag != 0x04 || !readDescriptorLength(c, length)) return false;
    if (!c.u8(objectType)) return false;
    // Checked explicitly because skip clamps silently at the end of the range.
    if (c.left() < 12) return false;   // stream type, buffer size, max and average bit rate
    c.skip(12);
    // Tag 0x05 is the DecoderSpecificInfo, whose payload is the AudioSpecificConfig.
    if (!c.u8(tag) || tag != 0x05 || !readDescriptorLength(c, length)) return false;
    // The length must fit what is left of the esds box, so c.pos + length never passes the file
    // and the copy stays inside it.
    if (length < 1 || length > 64 || length > c.left()) return false;
    asc.assign(file.begin() + std::ptrdiff_t(c.pos), file.begin() + std::ptrdiff_t(c.pos + length));
    return true;
}

struct TrackBoxes {
    Box mdhd, stbl;
};

// The first trak whose media handler is "soun" and that has mdhd, minf and stbl.
bool chooseTrack(Bytes file, const Box& moov, TrackBoxes& out) noexcept {
    // A trak lacking any needed box, or with another handler, is skipped rather than failing, so a
    // later trak still gets its chance.
    Cursor c(file, moov.payload, moov.end);
    Box trak;
    while (nextBox(c, trak)) {
        if (trak.type != kTrak) continue;
        Box mdia, hdlr, minf;
        if (!findChild(file, trak.payload, trak.end, kMdia, mdia)) continue;
        if (!findChild(file, mdia.payload, mdia.end, kHdlr, hdlr)) continue;
        // The handler box payload is version and flags (4 bytes), pre_defined (4), then
        // handler_type at +8, so 12 bytes are needed.
        if (hdlr.end - hdlr.payload < 12 || be32(file, hdlr.payload + 8) != kSoun) continue;
        if (!findChild(file, mdia.payload, mdia.end, kMdhd, out.mdhd)) continue;
        if (!findChild(file, mdia.payload, mdia.end, kMinf, minf)) continue;
        if (!findChild(file, minf.payload, minf.end, kStbl, out.stbl)) continue;
        return true;
    }
    return false;
}

Mp4DemuxError readMediaHeader(Bytes file, const Box& mdhd, Mp4DemuxResult& r) noexcept {
    const std::uint64_t n = mdhd.end - mdhd.payload;
    if (n < 4) return Mp4DemuxError::BadTables;
    // Version 1 carries 64-bit creation and modification times, moving timescale to +20 and making
    // duration 64-bit at +24; version 0 has them at +12 and +16.
    if (file[mdhd.payload] == 1) {
        if (n < 32) return Mp4DemuxError::BadTables;
        r.timescale = be32(file, mdhd.payload + 20);
        r.duration = be64(file, mdhd.payload + 24);
    } else {
        if (n < 20) return Mp4DemuxError::BadTables;
        r.timescale = be32(file, mdhd.payload + 12);
        r.duration = be32(file, mdhd.payload + 16);
    }
    // Refusing 0 keeps the result's promise of a nonzero timescale.
    return r.timescale == 0 ? Mp4DemuxError::BadTables : Mp4DemuxError::Ok;
}

Mp4DemuxError readSampleDescription(Bytes file, const Box& stbl, Mp4DemuxResult& r) {
    Box stsd, entry, esds;
    if (!findChild(file, stbl.payload, stbl.end, kStsd, stsd)) return Mp4DemuxError::BadTables;
    // The stsd payload is version and flags, then the entry count at +4; a table with no entries
    // is refused.
    if (stsd.end - stsd.payload < 8 || be32(file, stsd.payload + 4) == 0) return Mp4DemuxError::BadTables;
    // Only the first sample entry is examined.
    Cursor c(file, stsd.payload + 8, stsd.end);
    if (!nextBox(c, entry)) return Mp4DemuxError::BadTables;
    if (entry.type != kMp4a) return Mp4DemuxError::NotAac;
    // The AudioSampleEntry's fixed part is 28 bytes: channelcount sits at +16 and the 16.16 sample
    // rate at +24, so be16 there takes its integer part; esds is searched only after that part.
    if (entry.end - entry.payload < 28) return Mp4DemuxError::BadTables;
    r.channelCount = be16(file, entry.payload + 16);
    r.sampleRate = be16(file, entry.payload + 24);
    if (!findChild(file, entry.payload + 28, entry.end, kEsds, esds)) return Mp4DemuxError::NotAac;
    // Once the objectTypeIndication has been read (0 is a forbidden value, so it marks "not
    // reached") and names anything but MPEG-4 Audio (0x40), the track is not AAC whatever
    // follows: MP3 in MP4 carries no DecoderSpecificInfo at all.
    std::uint8_t objectType = 0;
    const bool parsed = readEsdsAsc(file, esds, r.asc, objectType);
    if ((parsed || objectType != 0) && objectType != 0x40) return Mp4DemuxError::NotAac;
    // A parse that failed with objectType 0x40, or before objectType was reached, counts as broken
    // tables.
    return parsed ? Mp4DemuxError::Ok : Mp4DemuxError::BadTables;
}

// A full box's entry table, checked to be present in full before anything is read from it.
struct Table {
    // Offsets and counts are only filled once the whole table is known to be present.
    std::uint64_t entries = 0;   // absolute offset of entry 0
    std::uint32_t count = 0;
};

Mp4DemuxError readSampleTables(Bytes file, const Box& stbl, Mp4DemuxResult& r) {
    const std::uint64_t fileSize = file.size();

    // stsz: a constant size, or a 32-bit size per sample (read in place during the walk).
    Box stsz;
    if (!findChild(file, stbl.payload, stbl.end, kStsz, stsz)) return Mp4DemuxError::BadTables;
    if (stsz.end - stsz.payload < 12) return Mp4DemuxError::BadTables;
    // The stsz payload is version and flags, sample_size at +4 (0 means a per-sample table
    // follows) and sample_count at +8.
    const std::uint32_t constantSize = be32(file, stsz.payload + 4);
    const std::uint32_t sampleCount = be32(file, stsz.payload + 8);
    if (sampleCount > fileSize) return Mp4DemuxError::BadTables;
    const std::uint64_t sizeTable = stsz.payload + 12;
    // With per-sample sizes, the whole 4-byte-per-sample table must lie inside stsz before the
    // walk reads it in place.
    if (constantSize == 0 && std::uint64_t(sampleCount) * 4 > stsz.end - sizeTable)
        return Mp4DemuxError::BadTables;

    // stco, else co64: chunk offsets (read in place during the walk).
    Box chunkBox;
    bool wide = false;
    // stco is preferred; co64, with 8-byte offsets, is used only when no stco exists.
    if (!findChild(file, stbl.payload, stbl.end, kStco, chunkBox)) {
        if (!findChild(file, stbl.payload, stbl.end, kCo64, chunkBox)) return Mp4DemuxError::BadTables;
        wide = true;
    }
    if (chunkBox.end - chunkBox.payload < 8) return Mp4DemuxError::BadTables;
    // Entry count at +4, entries from +8.
    Table chunks{chunkBox.payload + 8, be32(file, chunkBox.payload + 4)};
    if (chunks.count > fileSize) return Mp4DemuxError::BadTables;
    if (std::uint64_t(chunks.count) * (wide ? 8 : 4) > chunkBox.end - chunks.entries)
        return Mp4DemuxError::BadTables;

    // stsc: 12-byte entries (first chunk, samples per chunk, description index).
    Box stscBox;
    if (!findChild(file, stbl.payload, stbl.end, kStsc, stscBox)) return Mp4DemuxError::BadTables;
    if (stscBox.end - stscBox.payload < 8) return Mp4DemuxError::BadTables;
    const std::uint32_t scCount = be32(file, stscBox.payload + 4);
    if (scCount > fileSize) return Mp4DemuxError::BadTables;
    if (std::uint64_t(scCount) * 12 > stscBox.end - (stscBox.payload + 8)) return Mp4DemuxError::BadTables;
    std::vector<ScEntry> sc(scCount);
    for (std::uint32_t i = 0; i < scCount; ++i) {
        const std::uint64_t at = stscBox.payload + 8 + std::uint64_t(i) * 12;
        sc[i] = {be32(file, at), be32(file, at + 4)};
        // firstChunk is 1-based, so 0 cannot name a chunk.
        if (sc[i].firstChunk == 0) return Mp4DemuxError::BadTables;
    }
    // With zero samples the walk below never runs, so an empty stsc is not read; that case still
    // fails at the end because no sample was produced.
    if (sc.empty() && sampleCount > 0) return Mp4DemuxError::BadTables;

    // Chunk walk: samples fill chunks in order, the stsc entry carried from chunk to chunk.
    // Reserve only what the file can vouch for; a lying count must not size an allocation.
    const std::uint64_t vouched = constantSize == 0 ? sampleCount : std::min<std::uint64_t>(sampleCount, fileSize / constantSize);
    r.samples.reserve(std::size_t(vouched));
    std::size_t entry = 0;
    // Ends after the last chunk or once sampleCount units are collected, whichever comes first.
    for (std::uint32_t chunk = 1; chunk <= chunks.count && r.samples.size() < sampleCount; ++chunk) {
        while (entry + 1 < sc.size() && sc[entry + 1].firstChunk <= chunk) ++entry;
        const std::uint32_t perChunk = sc[entry].samplesPerChunk;
        // A run of 0 units per chunk, or more than the whole track, is refused.
        if (perChunk < 1 || perChunk > sampleCount) return Mp4DemuxError::BadTables;
        std::uint64_t offset = wide ? be64(file, chunks.entries + std::uint64_t(chunk - 1) * 8)
                                    : be32(file, chunks.entries + std::uint64_t(chunk - 1) * 4);
        for (std::uint32_t i = 0; i < perChunk && r.samples.size() < sampleCount; ++i) {
            const std::uint32_t size = constantSize != 0 ? constantSize
                                                         : be32(file, sizeTable + r.samples.size() * 4);
            // Both terms are at most fileSize, so the sum cannot overflow; every unit lies wholly
            // inside the file. Units of one chunk follow one another with no gap.
            if (offset > fileSize || size > fileSize || offset + size > fileSize)
                return Mp4DemuxError::BadTables;
            r.samples.push_back({offset, size});
            offset += size;
        }
    }
    // Chunks that run out before stsz's count is reached are refused.
    if (r.samples.empty() || r.samples.size() < sampleCount) return Mp4DemuxError::BadTables;
    return Mp4DemuxError::Ok;
}

// Every field but the error keeps its default.
Mp4DemuxResult failed(Mp4DemuxError error) {
    Mp4DemuxResult r;
    r.error = error;
    return r;
}

// --- The edit-list reader's own box search, bounded by the file rather than the parent.

// A big-endian value when it lies wholly within the file.
bool readU64(Bytes file, std::uint64_t offset, std::uint64_t& value) noexcept {
    // Written as two comparisons so offset + 8 is never computed and cannot overflow.
    if (offset > file.size() || file.size() - offset < 8) return false;
    value = be64(file, offset);
    return true;
}
bool readU32(Bytes file, std::uint64_t offset, std::uint32_t& value) noexcept {
    if (offset > file.size() || file.size() - offset < 4) return false;
    value = be32(file, offset);
    return true;
}
bool within(Bytes file, std::uint64_t offset, std::uint64_t length) noexcept {
    return offset <= file.size() && file.size() - offset >= length;
}

// The first box named `name` whose header starts in [from, to - 8].
bool findInFile(Bytes file, std::uint64_t from, std::uint64_t to, std::uint32_t name, Box& box) noexcept {
    // The scan starts in the parent's range but each box is checked only against the file, so a
    // child may extend past `to`.
    std::uint64_t pos = from;
    // Guards to - 8 against underflow.
    if (to < 8 || pos > to - 8) return false;
    for (;;) {
        std::uint32_t size32 = 0, type = 0;
        if (!readU32(file, pos, size32) || !readU32(file, pos + 4, type)) return false;
        std::uint64_t size = size32;
        std::uint64_t header = 8;
        if (size32 == 1) {
            if (!readU64(file, pos + 8, size) || size < 16) return false;
            header = 16;
        } else if (size32 == 0 || size32 < 8) {
            return false;
        }
        if (!within(file, pos, size)) return false;
        if (type == name) {
            box = {type, pos + header, pos + size};
            return true;
        }
        pos += size;
        // Stops once the next header would start past to - 8.
        if (pos > to - 8) return false;
    }
}

}  // namespace

Mp4DemuxResult readMp4AudioTrack(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 16) return failed(Mp4DemuxError::NotMp4);

    Cursor top(bytes, 0, bytes.size());
    Box box, moov;
    bool sawFtyp = false, sawMoof = false, sawMoov = false, any = false;
    while (nextBox(top, box)) {
        any = true;
        if (box.type == kFtyp) sawFtyp = true;
        if (box.type == kMoof) sawMoof = true;
        if (box.type == kMoov) {
            sawMoov = true;
            moov = box;   // the last one counts
        }
    }
    if (!any) return failed(Mp4DemuxError::NotMp4);
    if (!sawMoov) return failed(sawFtyp && sawMoof ? Mp4DemuxError::Fragmented : Mp4DemuxError::NotMp4);

    TrackBoxes track;
    if (!chooseTrack(bytes, moov, track)) return failed(Mp4DemuxError::NoAudioTrack);

    Mp4DemuxResult r;
    Mp4DemuxError e = readMediaHeader(bytes, track.mdhd, r);
    if (e == Mp4DemuxError::Ok) e = readSampleDescription(bytes, track.stbl, r);
    if (e == Mp4DemuxError::Ok) e = readSampleTables(bytes, track.stbl, r);
    if (e != Mp4DemuxError::Ok) return failed(e);
    return r;
}

std::optional<GaplessInfo> readMp4Gapless(std::span<const std::uint8_t> bytes) {
    Box moov, trak, mdia, mdhd, edts, elst;
    const std::uint64_t fileSize = bytes.size();
    if (!findInFile(bytes, 0, fileSize, kMoov, moov)) return std::nullopt;
    // Takes the first trak whatever its handler, not necessarily the track readMp4AudioTrack
    // chose.
    if (!findInFile(bytes, moov.payload, moov.end, kTrak, trak)) return std::nullopt;
    if (!findInFile(bytes, trak.payload, trak.end, kMdia, mdia)) return std::nullopt;
    if (!findInFile(bytes, mdia.payload, mdia.end, kMdhd, mdhd)) return std::nullopt;

    if (!within(bytes, mdhd.payload, 1)) return std::nullopt;
    const bool mdhdV1 = bytes[mdhd.payload] == 1;
    // Version 1 needs 24 bytes to reach the timescale at +20, version 0 needs 16 for +12.
    if (!within(bytes, mdhd.payload, mdhdV1 ? 24 : 16)) return std::nullopt;
    const std::uint32_t timescale = be32(bytes, mdhd.payload + (mdhdV1 ? 20 : 12));
    if (timescale == 0) return std::nullopt;

    if (!findInFile(bytes, trak.payload, trak.end, fourcc("edts"), edts)) return std::nullopt;
    if (!findInFile(bytes, edts.payload, edts.end, fourcc("elst"), elst)) return std::nullopt;
    // The entry count at +4 must be nonzero; only the first entry is read.
    if (!within(bytes, elst.payload, 8) || be32(bytes, elst.payload + 4) == 0) return std::nullopt;
    std::int64_t mediaTime = 0;
    // A version 1 entry has a 64-bit segment_duration at +8 and media_time at +16; version 0 has
    // 32-bit fields at +8 and +12, with media_time read as signed.
    if (bytes[elst.payload] == 1) {
        std::uint64_t raw = 0, segmentDuration = 0;
        if (!readU64(bytes, elst.payload + 8, segmentDuration) || !readU64(bytes, elst.payload + 16, raw))
            return std::nullopt;
        mediaTime = std::int64_t(raw);
    } else {
        std::uint32_t raw = 0;
        if (!readU32(bytes, elst.payload + 12, raw)) return std::nullopt;
        mediaTime = std::int32_t(raw);
    }
    // A media time of -1 marks an empty edit; it and 0 give no priming.
    if (mediaTime <= 0) return std::nullopt;
    // Priming stays in mdhd timescale units; the caller converts it to frames.
    return GaplessInfo{std::uint64_t(mediaTime), 0, timescale};
}

const char* mp4DemuxErrorText(Mp4DemuxError error) noexcept {
    switch (error) {
        case Mp4DemuxError::Ok: return "ok";
        case Mp4DemuxError::NotMp4:
            return "not an MP4 container -- if this followed a download, the device key is almost "
                   "certainly wrong, since a bad key decrypts to noise of exactly the right length";
        case Mp4DemuxError::NoAudioTrack: return "the file is a valid container with no audio track in it";
        case Mp4DemuxError::Fragmented:
            return "this is a fragmented MP4, which this reader deliberately does not handle -- our own "
                   "pipeline never writes one";
        case Mp4DemuxError::BadTables:
            return "the container's tables disagree with each other or run past the end of the file";
        case Mp4DemuxError::NotAac: return "the audio track is not MPEG-4 AAC";
    }
    return "unknown demux error";
}

}  // namespace zarn::codec
