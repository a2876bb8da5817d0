#pragma once
// Heap accounting for benchmark programs: counts the bytes live through operator new and
// their peak since the last reset. Include from exactly one .cpp of a program.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace zarn::bench {

inline std::atomic<std::size_t> g_liveBytes{0};
inline std::atomic<std::size_t> g_peakBytes{0};

// Starts a new peak measurement from what is live now; returns that baseline.
inline std::size_t resetPeak() {
    const std::size_t live = g_liveBytes.load();
    g_peakBytes.store(live);
    return live;
}

inline void* countedNew(std::size_t size) {
    // The size sits in front of the block so that delete can subtract it.
    void* raw = std::malloc(size + alignof(std::max_align_t));
    if (raw == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(raw) = size;
    const std::size_t live = g_liveBytes.fetch_add(size) + size;
    std::size_t peak = g_peakBytes.load();
    while (live > peak && !g_peakBytes.compare_exchange_weak(peak, live)) {
    }
    return static_cast<char*>(raw) + alignof(std::max_align_t);
}

inline void countedDelete(void* p) noexcept {
    if (p == nullptr) return;
    void* raw = static_cast<char*>(p) - alignof(std::max_align_t);
    g_liveBytes.fetch_sub(*static_cast<std::size_t*>(raw));
    std::free(raw);
}

}  // namespace zarn::bench

void* operator new(std::size_t size) { return zarn::bench::countedNew(size); }
void* operator new[](std::size_t size) { return zarn::bench::countedNew(size); }
void operator delete(void* p) noexcept { zarn::bench::countedDelete(p); }
void operator delete[](void* p) noexcept { zarn::bench::countedDelete(p); }
void operator delete(void* p, std::size_t) noexcept { zarn::bench::countedDelete(p); }
void operator delete[](void* p, std::size_t) noexcept { zarn::bench::countedDelete(p); }
