#pragma once
// Counts heap allocations made through operator new on the thread that armed the guard,
// so a test can prove that a real-time path allocates nothing:
//   NoAllocGuard guard;  mixer.render(...);  EXPECT_EQ(guard.count(), 0u);
// The counting operator new is linked into every test program. It also keeps the bytes
// live through operator new over all threads, so a test can bound a path's peak memory:
//   HeapPeak heap;  reader.feed(...);  EXPECT_LT(heap.peakBytes(), limit);
#include <cstddef>

namespace zarn::test {

class NoAllocGuard {
public:
    NoAllocGuard() noexcept;
    ~NoAllocGuard();
    NoAllocGuard(const NoAllocGuard&) = delete;
    NoAllocGuard& operator=(const NoAllocGuard&) = delete;
    // Allocations on this thread since construction.
    [[nodiscard]] std::size_t count() const noexcept;

private:
    std::size_t start_;
};

// Heap bytes (as the allocator sizes the blocks) allocated through operator new by any
// thread, measured from the moment of construction. One at a time: construction restarts
// the shared peak.
class HeapPeak {
public:
    HeapPeak() noexcept;
    // Highest live total since construction, above the total live at construction.
    [[nodiscard]] std::size_t peakBytes() const noexcept;
    // Live total now above the total at construction; 0 when less is live than then.
    [[nodiscard]] std::size_t liveBytes() const noexcept;

private:
    std::size_t base_;
};

}  // namespace zarn::test
