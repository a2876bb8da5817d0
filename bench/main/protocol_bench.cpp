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
#include "main/host.h"

namespace {

using nlohmann::json;

void BM_SendTypicalReply(benchmark::State& state) {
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

struct Child {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    zarn::host::FrameReader reader;

    Child() {
        int a[2];
        int b[2];
        if (::pipe2(a, O_CLOEXEC) != 0 || ::pipe2(b, O_CLOEXEC) != 0) std::abort();
        pid = ::fork();
        if (pid == 0) {
            ::dup2(a[0], 0);
            ::dup2(b[1], 1);
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 2);
            ::execl(ZARN_AUDIO_BIN, ZARN_AUDIO_BIN, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(a[0]);
        ::close(b[1]);
        in = a[1];
        out = b[0];
    }
    ~Child() {
        ::close(in);
        ::close(out);
        ::waitpid(pid, nullptr, 0);
    }
    void write(const std::vector<std::uint8_t>& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(in, bytes.data() + done, bytes.size() - done);
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
    }
    void readFrames(std::size_t count) {
        std::uint8_t buf[65536];
        while (count > 0) {
            while (count > 0 && reader.next()) --count;
            if (count == 0) break;
            const ssize_t n = ::read(out, buf, sizeof buf);
            if (n <= 0) std::abort();
            reader.feed(buf, static_cast<std::size_t>(n));
        }
    }
};

void BM_HelloPipelined(benchmark::State& state) {
    ::signal(SIGPIPE, SIG_IGN);
    Child child;
    const auto one = zarn::host::encodeFrame(R"({"op":"hello","id":1})", {});
    std::vector<std::uint8_t> batch;
    constexpr std::size_t kBatch = 1000;
    for (std::size_t i = 0; i < kBatch; ++i) batch.insert(batch.end(), one.begin(), one.end());
    for (auto _ : state) {
        child.write(batch);
        child.readFrames(kBatch);
    }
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
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_SendTypicalReply);
BENCHMARK(BM_HelloPipelined)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HelloRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(20000);
BENCHMARK_MAIN();
