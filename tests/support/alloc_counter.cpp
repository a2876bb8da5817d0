/*
 * Replaces the global operator new and delete so every allocation goes through countedAlloc and
 * every release through release. A per-thread counter serves NoAllocGuard and grows only while a
 * guard on that thread is armed. Two process-wide atomics serve HeapPeak: the bytes live now, and
 * the highest total since the last HeapPeak restarted it. Both sides use malloc_usable_size of the
 * block, so a free subtracts exactly what its allocation added.
 */
#include "support/alloc_counter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

thread_local std::size_t t_allocations = 0;
// A depth rather than a flag: with nested guards, counting goes on until the last one is
// destroyed.
thread_local int t_armed = 0;
// Every thread: bytes live through operator new and their peak since the last HeapPeak.
// The block's usable size is counted on both sides, so the totals stay exact.
std::atomic<std::size_t> g_liveBytes{0};
std::atomic<std::size_t> g_peakBytes{0};

void countLive(void* p) noexcept {
    const std::size_t size = malloc_usable_size(p);
    // fetch_add returns the old total, so adding size again gives the total that includes this
    // block.
    const std::size_t live = g_liveBytes.fetch_add(size) + size;
    std::size_t peak = g_peakBytes.load();
    // On failure compare_exchange_weak reloads peak, so the loop ends once the stored peak is at
    // least live.
    while (live > peak && !g_peakBytes.compare_exchange_weak(peak, live)) {
    }
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    g_liveBytes.fetch_sub(malloc_usable_size(p));
    std::free(p);
}

void* countedAlloc(std::size_t size, std::size_t align) {
    if (t_armed > 0) ++t_allocations;
    // malloc(0) may return null, which the check below would take for a failure.
    if (size == 0) size = 1;
    void* p = nullptr;
    if (align <= alignof(std::max_align_t)) {
        p = std::malloc(size);
    } else {
        // aligned_alloc needs a size that is a multiple of the alignment: 100 bytes at alignment
        // 64 become 128.
        const std::size_t rounded = (size + align - 1) / align * align;
        p = std::aligned_alloc(align, rounded);
    }
    if (p == nullptr) throw std::bad_alloc();
    countLive(p);
    return p;
}

}  // namespace

namespace zarn::test {

NoAllocGuard::NoAllocGuard() noexcept : start_(t_allocations) { ++t_armed; }
NoAllocGuard::~NoAllocGuard() { --t_armed; }
std::size_t NoAllocGuard::count() const noexcept { return t_allocations - start_; }

// Restarts the shared peak at the current live total, so a later HeapPeak spoils the peak an
// earlier one reports.
HeapPeak::HeapPeak() noexcept : base_(g_liveBytes.load()) { g_peakBytes.store(base_); }
std::size_t HeapPeak::peakBytes() const noexcept {
    const std::size_t peak = g_peakBytes.load();
    return peak > base_ ? peak - base_ : 0;
}
std::size_t HeapPeak::liveBytes() const noexcept {
    const std::size_t live = g_liveBytes.load();
    return live > base_ ? live - base_ : 0;
}

}  // namespace zarn::test

void* operator new(std::size_t size) { return countedAlloc(size, 0); }
void* operator new[](std::size_t size) { return countedAlloc(size, 0); }
void* operator new(std::size_t size, std::align_val_t align) {
    return countedAlloc(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return countedAlloc(size, static_cast<std::size_t>(align));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try { return countedAlloc(size, 0); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try { return countedAlloc(size, 0); } catch (...) { return nullptr; }
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
