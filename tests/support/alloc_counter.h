#pragma once
// Counts heap allocations made through operator new on the thread that armed the guard,
// so a test can prove that a real-time path allocates nothing:
//   NoAllocGuard guard;  mixer.render(...);  EXPECT_EQ(guard.count(), 0u);
// The counting operator new is linked into every test program.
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

}  // namespace zarn::test
