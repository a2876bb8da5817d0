// Feeds arbitrary bytes to the frame decoder in pieces whose sizes the input chooses, with
// a payload threshold it chooses too, and checks that a split stream decodes exactly like
// the whole, and that the frames, encoded again, decode to themselves.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "host/frame.h"

namespace {

using zarn::host::Frame;
using zarn::host::FrameReader;

bool same(const std::vector<Frame>& a, const std::vector<Frame>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].header != b[i].header || a[i].payload != b[i].payload) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    // Small thresholds send short payloads down the path that collects them apart.
    const std::size_t direct = data[1] < 128 ? data[1] % 32 : zarn::host::kDirectPayloadBytes;
    data += 2;
    size -= 2;

    FrameReader whole;
    whole.feed(data, size);
    std::vector<Frame> expected;
    while (auto f = whole.next()) expected.push_back(std::move(*f));

    FrameReader split(direct);
    std::vector<Frame> got;
    for (std::size_t at = 0; at < size; at += piece) {
        split.feed(data + at, std::min(piece, size - at));
        while (auto f = split.next()) got.push_back(std::move(*f));
    }
    if (!same(got, expected) || split.broken() != whole.broken() || split.error() != whole.error())
        std::abort();

    std::vector<std::uint8_t> again;
    for (const Frame& f : got) {
        const auto bytes = zarn::host::encodeFrame(f.header, f.payload);
        again.insert(again.end(), bytes.begin(), bytes.end());
    }
    FrameReader reread(direct);
    reread.feed(again.data(), again.size());
    std::vector<Frame> decoded;
    while (auto f = reread.next()) decoded.push_back(std::move(*f));
    if (!same(decoded, got) || reread.broken() || reread.bufferedBytes() != reread.consumedBytes()) std::abort();
    return 0;
}
