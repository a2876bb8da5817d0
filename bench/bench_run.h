#pragma once
// The start of every benchmark program's main: parse the flags, run what they select, shut
// the library down. Each program then prints its own one-line summary.
#include <benchmark/benchmark.h>

namespace zarn::bench {

// False, having said why, when the command line holds a flag the library does not know.
inline bool runBenchmarks(int& argc, char** argv, benchmark::BenchmarkReporter* reporter = nullptr) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
    if (reporter != nullptr) {
        benchmark::RunSpecifiedBenchmarks(reporter);
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return true;
}

}  // namespace zarn::bench
