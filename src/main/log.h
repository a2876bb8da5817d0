#pragma once
// The diagnostic log: one line per call on standard error, "[zarn-audio] " + message,
// whole under g_logMutex, flushed. Any thread; usable before any other start-up step.
#include <mutex>

namespace zarn {

extern std::mutex g_logMutex;

void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zarn
