// Feeds arbitrary bytes to the frame decoder in pieces whose sizes the input chooses, and
// checks that a split stream decodes exactly like the whole.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "host/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    data += 1;
    size -= 1;

    zarn::host::FrameReader whole;
    whole.feed(data, size);
    std::vector<zarn::host::Frame> expected;
    while (auto f = whole.next()) expected.push_back(std::move(*f));

    zarn::host::FrameReader split;
    std::vector<zarn::host::Frame> got;
    for (std::size_t at = 0; at < size; at += piece) {
        split.feed(data + at, std::min(piece, size - at));
        while (auto f = split.next()) got.push_back(std::move(*f));
    }
    if (got.size() != expected.size() || split.broken() != whole.broken() || split.error() != whole.error())
        std::abort();
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i].header != expected[i].header || got[i].payload != expected[i].payload) std::abort();
        const auto again = zarn::host::encodeFrame(got[i].header, got[i].payload);
        if (again.size() != 8 + got[i].header.size() + got[i].payload.size()) std::abort();
    }
    return 0;
}
