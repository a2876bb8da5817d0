#pragma once
// Runs a piece of code in a forked child where no new thread can start: the address space
// is capped just above what the child already uses, so no thread stack can be mapped, and
// threads are parked until one is refused (that also uses up stacks the C library kept
// from earlier threads). For checking that work falls back to the calling thread.
#include <cstddef>
#include <functional>

namespace zarn::test {

enum class NoThreadsRun { Passed, Failed, Unavailable };

// Runs `body` in the child with `headroomBytes` of address space to spare; Passed when it
// returns true. Unavailable without fork and /proc, under a sanitizer, or when threads
// could still start.
NoThreadsRun runWithThreadsRefused(std::size_t headroomBytes, const std::function<bool()>& body);

}  // namespace zarn::test
