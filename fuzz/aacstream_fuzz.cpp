// AacStream::open and full reads on arbitrary bytes: every outcome is a value, a reader
// never delivers more than asked or past the song's end, and nothing is read outside the
// input. Reads are capped so that a lying table of many tiny units stays quick to run.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/aac_stream.h"

namespace {

constexpr std::uint64_t kMaxFrames = 200000;

// Reads up to kMaxFrames; aborts on any broken promise of the reader.
void readThrough(const zarn::codec::AacStream& stream, std::uint64_t start, double tolerance,
                 std::size_t request) {
    const auto reader = stream.reader(start, tolerance);
    std::vector<std::int16_t> buffer(request * stream.channels);
    std::uint64_t total = 0;
    const std::uint64_t first = std::min(start, stream.engineFrames);
    while (total < kMaxFrames) {
        const std::size_t got = reader->read(buffer.data(), request);
        if (got > request) std::abort();
        total += got;
        if (reader->position() != first + total) std::abort();
        if (got == 0) break;
    }
    if (reader->position() > stream.engineFrames) std::abort();
    if (reader->failed() == reader->error().empty()) std::abort();
    const bool ended = total < kMaxFrames;
    if (ended && !reader->failed() && reader->position() != stream.engineFrames) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zarn::codec;
    DecodeError error = DecodeError::Ok;
    std::string detail;
    const auto stream = AacStream::open(std::vector<std::uint8_t>(data, data + size), 48000, 2, error, detail);
    if (!stream) {
        if (error == DecodeError::Ok || detail.empty()) std::abort();
        return 0;
    }
    if (error != DecodeError::Ok || !detail.empty()) std::abort();
    if (stream->engineFrames == 0 || stream->channels == 0 || stream->sourceRate == 0) std::abort();
    if (stream->residentBytes() != size + 16 * stream->samples.size()) std::abort();
    readThrough(*stream, 0, 20.0, 4096);
    // A start past the tolerance pre-rolls from a few units before it.
    readThrough(*stream, stream->engineFrames / 2, 0.0, 1000);
    return 0;
}
