#pragma once
// Page hint for the large buffers that hold a whole song.
#include <cstddef>

namespace zarn::dsp {

// Asks for large pages over a fresh, still untouched buffer of `bytes` bytes at `p`: tens
// of megabytes first touched in 4 KiB pages cost thousands of page faults, which on some
// hosts take longer than writing the memory. Only a hint; does nothing where the platform
// has no such hint or for buffers too small to hold a large page. Never fails.
void adviseLargePages(void* p, std::size_t bytes) noexcept;

}  // namespace zarn::dsp
