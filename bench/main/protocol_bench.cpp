// The control process as the parent sees it: serialising a typical reply, and "hello"
// round trips through real pipes to the running binary (pipelined and one at a time).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "host/frame.h"
#include "main/bench_child.h"
#include "main/host.h"

namespace {

using nlohmann::json;

// Each iteration serialises the same twelve-field status reply, so items per second count replies.
void BM_SendTypicalReply(benchmark::State& state) {
    // Points the protocol descriptor at /dev/null for the whole benchmark, so the replies need no
    // reader; it is closed after the loop.
    zarn::g_protoFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    zarn::Host host(zarn::HostConfig{});
    const json status = {{"playing", true},     {"isrc", "GBAYE0601498"}, {"voice", 12},
                         {"position", 83.2417}, {"duration", 241.5},      {"rate", 1.0},
                         {"gliding", false},    {"levelDb", -14.25},      {"reductionDb", -0.5},
                         {"outputOpen", true},  {"engine", "main"},       {"seq", 41}};
    for (auto _ : state) host.reply(json(7), status);
    state.SetItemsProcessed(state.iterations());
    ::close(zarn::g_protoFd);
}

using zarn::bench::Child;

// Each iteration writes one hello frame, copied kBatch times, in one buffer and then waits for all
// kBatch replies, so this measures throughput with the pipe kept full.
void BM_HelloPipelined(benchmark::State& state) {
    ::signal(SIGPIPE, SIG_IGN);
    Child child;
    const auto one = zarn::host::encodeFrame(R"({"op":"hello","id":1})", {});
    std::vector<std::uint8_t> batch;
    constexpr std::size_t kBatch = 1000;
    // The batch holds 1000 copies of the frame back to back, 1000 × one.size() bytes.
    for (std::size_t i = 0; i < kBatch; ++i) batch.insert(batch.end(), one.begin(), one.end());
    for (auto _ : state) {
        child.write(batch);
        child.readFrames(kBatch);
    }
    // Items count hellos, not batches: 3 iterations count 3000.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}

void BM_HelloRoundTrip(benchmark::State& state) {
    ::signal(SIGPIPE, SIG_IGN);
    Child child;
    const auto one = zarn::host::encodeFrame(R"({"op":"hello","id":1})", {});
    std::vector<double> micros;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        child.write(one);
        child.readFrames(1);
        // Each sample is the wall time from writing one frame to reading its reply, in
        // microseconds.
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["p50_us"] = micros[micros.size() / 2];
        // With 20000 samples, p50 reads index 10000 and p99 reads index 19800; size*99/100 stays
        // below size for any nonempty vector.
        state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_SendTypicalReply);
// Real time is used because the work happens in the child process, which this thread's CPU time
// does not include.
BENCHMARK(BM_HelloPipelined)->Unit(benchmark::kMillisecond)->UseRealTime();
// A fixed count means the percentiles always rest on 20000 samples.
BENCHMARK(BM_HelloRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(20000);
BENCHMARK_MAIN();
