// A conversation with the control process: the input is a byte stream in the protocol's
// frame format (8-byte prefix, JSON header, payload), decoded by the frame reader as the
// process decodes its input, and every frame goes through the process's frame handling:
// JSON parsing, argument readers, the command table and the engine operations, with their
// payloads ("load" songs, "clip" PCM). A "load" is decoded at once, on this thread, so the
// transport commands after it play the song for real. Each input talks to a new process,
// so a finding replays alone; replies go to /dev/null, and simulated cards stand in for
// the sound cards.
//
// The custom mutator keeps inputs in that format: it mutates one frame's header or payload
// (with the dictionary), or adds, drops, copies or reorders whole frames, and writes the
// prefixes to match. Bytes that do not form a frame are kept as a last, partial frame.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/frame.h"
#include "main/host.h"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

namespace {

struct Piece {
    std::vector<std::uint8_t> header;
    std::vector<std::uint8_t> payload;
};

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void putLe32(std::vector<std::uint8_t>& out, std::size_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Whole frames in order; what is left over (a short or overlong prefix) becomes the header
// of one more piece, so no byte of the input is lost.
std::vector<Piece> split(const std::uint8_t* data, std::size_t size) {
    std::vector<Piece> pieces;
    std::size_t at = 0;
    while (size - at >= 8) {
        const std::uint64_t h = le32(data + at);
        const std::uint64_t n = le32(data + at + 4);
        if (h + n > size - at - 8) break;
        const std::uint8_t* p = data + at + 8;
        pieces.push_back({{p, p + h}, {p + h, p + h + n}});
        at += 8 + h + n;
    }
    if (at < size) pieces.push_back({{data + at, data + size}, {}});
    return pieces;
}

std::size_t join(const std::vector<Piece>& pieces, std::uint8_t* out, std::size_t maxSize) {
    std::vector<std::uint8_t> bytes;
    for (const Piece& p : pieces) {
        putLe32(bytes, p.header.size());
        putLe32(bytes, p.payload.size());
        bytes.insert(bytes.end(), p.header.begin(), p.header.end());
        bytes.insert(bytes.end(), p.payload.begin(), p.payload.end());
    }
    if (bytes.size() > maxSize) return 0;
    std::memcpy(out, bytes.data(), bytes.size());
    return bytes.size();
}

std::size_t total(const std::vector<Piece>& pieces) {
    std::size_t n = 0;
    for (const Piece& p : pieces) n += 8 + p.header.size() + p.payload.size();
    return n;
}

// Mutates `part` in place with libFuzzer's own mutators, which may grow it by `room` bytes.
void mutatePart(std::vector<std::uint8_t>& part, std::size_t room) {
    if (part.empty()) part.push_back('{');
    const std::size_t size = part.size();
    part.resize(size + room);
    const std::size_t got = LLVMFuzzerMutate(part.data(), size, part.size());
    part.resize(got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool once = [] {
        zarn::g_protoFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        return true;
    }();
    (void)once;
    zarn::HostConfig config;
    config.nullOutput = true;
    zarn::Host host(config);
    zarn::MessageQueue queue;   // the input reader's own; nothing reads it here
    zarn::host::FrameReader reader;
    reader.feed(data, size);
    while (!host.quitting()) {
        auto frame = reader.next();
        if (!frame) break;
        // As the process takes a frame: the input reader's work first (a clip's samples),
        // then the control thread's; a "load" is decoded before the next frame, so the
        // requests after it find the song.
        zarn::InFrame in{std::move(*frame), nullptr};
        zarn::readAhead(in, queue);
        host.handleFrame(in.frame, std::move(in.clip));
        host.runQueuedLoads();
    }
    return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed) {
    std::minstd_rand rng(seed);
    std::vector<Piece> pieces = split(data, size);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const std::size_t used = total(pieces);
    const std::size_t room = maxSize > used + 8 ? std::min<std::size_t>(maxSize - used - 8, 4096) : 0;
    const unsigned choice = static_cast<unsigned>(rng() % 16);
    if (pieces.empty() || choice == 0) {
        // A new frame from a copy of another one's header (or an empty one), mutated.
        Piece fresh;
        if (!pieces.empty()) fresh.header = pieces[pick(pieces.size())].header;
        mutatePart(fresh.header, room);
        pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(pick(pieces.size() + 1)), std::move(fresh));
    } else if (choice == 1 && pieces.size() > 1) {
        pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(pick(pieces.size())));
    } else if (choice == 2) {
        const Piece copy = pieces[pick(pieces.size())];
        pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(pick(pieces.size() + 1)), copy);
    } else if (choice == 3 && pieces.size() > 1) {
        std::swap(pieces[pick(pieces.size())], pieces[pick(pieces.size())]);
    } else if (choice <= 5) {
        mutatePart(pieces[pick(pieces.size())].payload, room);
    } else {
        mutatePart(pieces[pick(pieces.size())].header, room);
    }
    const std::size_t out = join(pieces, data, maxSize);
    return out != 0 ? out : LLVMFuzzerMutate(data, size, maxSize);
}

extern "C" std::size_t LLVMFuzzerCustomCrossOver(const std::uint8_t* a, std::size_t sizeA, const std::uint8_t* b,
                                                 std::size_t sizeB, std::uint8_t* out, std::size_t maxSize,
                                                 unsigned int seed) {
    // The first frames of one conversation, then the last ones of the other.
    std::minstd_rand rng(seed);
    std::vector<Piece> first = split(a, sizeA);
    const std::vector<Piece> second = split(b, sizeB);
    first.resize(first.empty() ? 0 : 1 + rng() % first.size());
    const std::size_t from = second.empty() ? 0 : rng() % second.size();
    first.insert(first.end(), second.begin() + static_cast<std::ptrdiff_t>(from), second.end());
    return join(first, out, maxSize);
}
