/*
 * Forks a child, caps its address space at its current size plus `headroomBytes`, then starts
 * spinning threads until one fails to start, and only then runs `body`. The child reports through
 * its exit code, which the parent maps to NoThreadsRun. The preprocessor guard builds this only on
 * Linux and not under the address or thread sanitizer; everywhere else the result is Unavailable.
 */
#include "support/no_threads.h"

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#if defined(__has_feature)
#if !__has_feature(address_sanitizer) && !__has_feature(thread_sanitizer)
#define ZARN_CAN_REFUSE_THREADS 1
#endif
#else
#define ZARN_CAN_REFUSE_THREADS 1
#endif
#endif

#if defined(ZARN_CAN_REFUSE_THREADS)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>
#endif

namespace zarn::test {

NoThreadsRun runWithThreadsRefused(std::size_t headroomBytes, const std::function<bool()>& body) {
#if !defined(ZARN_CAN_REFUSE_THREADS)
    (void)headroomBytes;
    (void)body;
    return NoThreadsRun::Unavailable;
#else
    constexpr int kPassed = 0, kFailed = 1, kUnavailable = 3;
    const pid_t pid = fork();
    if (pid < 0) return NoThreadsRun::Unavailable;
    if (pid == 0) {
        std::ifstream statm("/proc/self/statm");
        unsigned long pages = 0;
        // The first field of statm is the total mapped size in pages. At 4096-byte pages, 50000
        // pages plus 1 MiB of headroom caps the child at about 205 MB.
        statm >> pages;
        const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                           static_cast<rlim_t>(headroomBytes);
        const rlimit lim{cap, cap};
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(kUnavailable);
        std::atomic<bool> release{false};
        std::vector<std::thread> parked;
        parked.reserve(64);
        bool refused = false;
        // If all 64 threads start, the cap did not stop thread creation and the run reports
        // Unavailable.
        while (!refused && parked.size() < 64) {
            try {
                parked.emplace_back([&release] { while (!release.load()) std::this_thread::yield(); });
            } catch (...) {
                refused = true;
            }
        }
        // `body` runs while the parked threads still hold their stacks; they are released and
        // joined only afterwards.
        const int status = !refused ? kUnavailable : body() ? kPassed : kFailed;
        release.store(true);
        for (std::thread& t : parked) t.join();
        // _exit skips the atexit handlers and static destructors the child inherited from the
        // parent process.
        _exit(status);
    }
    int status = 0;
    // A child killed by a signal counts as Failed, not Unavailable.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return NoThreadsRun::Failed;
    switch (WEXITSTATUS(status)) {
        case kPassed: return NoThreadsRun::Passed;
        case kUnavailable: return NoThreadsRun::Unavailable;
        default: return NoThreadsRun::Failed;
    }
#endif
}

}  // namespace zarn::test
