#include "main/log.h"

#include <cstdarg>
#include <cstdio>

namespace zarn {

// constexpr constructor: constant-initialised, so no start-up order issue.
std::mutex g_logMutex;

void logf(const char* format, ...) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    std::fputs("[zarn-audio] ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace zarn
