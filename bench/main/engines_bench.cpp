// The whole process as the venue player uses it, over real pipes:
//  - "status" round trips while two loaders decode four-minute songs and a network stream runs;
//  - "load" of a four-minute AAC song, request to reply, kept compressed and decoded whole;
//  - sixteen engines playing at once (eight network streams, eight simulated cards, songs
//    kept compressed): the process's CPU, the lateness of stream chunks, memory per engine;
//  - sixty-four engines (32 network streams): the lateness of stream chunks and the round
//    trip of a "status" meanwhile, for this build's binary and, to compare in the same run,
//    any others named in ZARN_BENCH_BINARIES (paths separated by ':'), optionally with
//    ZARN_BENCH_BUSY threads spinning beside it, as on a machine shared with other work.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec/bench_song.h"
#include "main/bench_child.h"

namespace {

using nlohmann::json;
using zarn::bench::Child;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// User + system CPU seconds of a process so far (fields 14 and 15 of /proc/PID/stat,
// counted after the command name's closing parenthesis).
double cpuSeconds(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) return 0;
    char buf[1024] = {};
    const std::size_t got = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    const char* p = std::strrchr(buf, ')');
    if (got == 0 || p == nullptr) return 0;
    unsigned long utime = 0;
    unsigned long stime = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Resident memory of a process in bytes.
double rssBytes(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) return 0;
    char line[256];
    double kb = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, "VmRSS: %lf", &kb) == 1) break;
    }
    std::fclose(f);
    return kb * 1024;
}

// Reads frames until the reply to `id`, handing every other frame to `other`.
template <typename Other>
json replyTo(Child& child, long id, Other&& other) {
    for (;;) {
        auto f = child.next(std::chrono::seconds(120));
        if (!f) std::abort();
        json h = json::parse(f->header);
        if (h.contains("ok") && h.value("id", -1L) == id) return h;
        other(h, *f);
    }
}
json replyTo(Child& child, long id) {
    return replyTo(child, id, [](const json&, const zarn::host::Frame&) {});
}

// Requests with fresh ids.
struct Requests {
    Child& child;
    long id = 0;
    long post(json r, const std::vector<std::uint8_t>& payload = {}) {
        r["id"] = ++id;
        child.send(r, payload);
        return id;
    }
    json call(json r, const std::vector<std::uint8_t>& payload = {}) { return replyTo(child, post(std::move(r), payload)); }
};

void BM_StatusWhileLoadingAndStreaming(benchmark::State& state) {
    ::signal(SIGPIPE, SIG_IGN);
    Child child({"--null-output"});
    const auto& song = zarn::bench::songBytes();
    Requests req{child};
    req.call({{"op", "create"}, {"engine", "s"}});
    req.call({{"op", "output"}, {"engine", "s"}, {"name", "stream:bench"}});
    req.call({{"op", "load"}, {"engine", "s"}, {"isrc", "PLAY"}, {"lufs", -14}, {"tailSec", 0}}, song);
    req.call({{"op", "play"}, {"engine", "s"}, {"isrc", "PLAY"}});
    // Two loads always in flight: each finished one is replaced at once.
    std::map<long, int> loads;
    auto startLoad = [&] { loads[req.post({{"op", "load"}, {"engine", "s"}, {"isrc", "L"}}, song)] = 1; };
    startLoad();
    startLoad();
    std::size_t decodes = 0;
    auto other = [&](const json& h, const zarn::host::Frame&) {
        if (h.contains("ok") && loads.erase(h.value("id", -1L)) != 0) {
            ++decodes;
            startLoad();
        }
    };
    std::vector<double> micros;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        replyTo(child, req.post({{"op", "status"}, {"engine", "s"}}), other);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        // Spread the requests over the decodes instead of hammering the pipe.
        const auto pause = Clock::now() + std::chrono::milliseconds(5);
        while (Clock::now() < pause) {
            if (auto f = child.next(std::chrono::milliseconds(1))) other(json::parse(f->header), *f);
        }
    }
    state.counters["p50_us"] = percentile(micros, 0.5);
    state.counters["p99_us"] = percentile(micros, 0.99);
    state.counters["max_us"] = percentile(micros, 1.0);
    state.counters["decodes"] = static_cast<double>(decodes);
    std::printf("status round trip under two decodes and a stream: p50 %.0f us, p99 %.0f us, max %.0f us\n",
                percentile(micros, 0.5), percentile(micros, 0.99), percentile(micros, 1.0));
}

void BM_Load4MinuteAac(benchmark::State& state) {
    ::signal(SIGPIPE, SIG_IGN);
    const bool whole = state.range(0) == 1;
    Child child({"--null-output"}, whole ? std::vector<std::string>{"ZARN_STREAM=off"} : std::vector<std::string>{});
    const auto& song = zarn::bench::songBytes();
    child.send({{"op", "create"}, {"engine", "e"}, {"id", 0}});
    replyTo(child, 0);
    long id = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        child.send({{"op", "load"}, {"engine", "e"}, {"isrc", "S"}, {"id", ++id}}, song);
        const json r = replyTo(child, id);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        if (r["ok"] != true) state.SkipWithError("load failed");
    }
    state.SetLabel(whole ? "decoded whole" : "kept compressed (loudness measured)");
}

void BM_SixteenEngines(benchmark::State& state) {
    ::signal(SIGPIPE, SIG_IGN);
    constexpr int kEngines = 16;
    Child child({"--null-output"});
    const auto& song = zarn::bench::songBytes();
    Requests req{child};
    auto call = [&](json r, const std::vector<std::uint8_t>& payload = {}) { return req.call(std::move(r), payload); };
    call({{"op", "hello"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double rssBefore = rssBytes(child.pid);
    for (int i = 0; i < kEngines; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "e%02d", i);
        call({{"op", "create"}, {"engine", name}});
        if (i % 2 == 0) call({{"op", "output"}, {"engine", name}, {"name", std::string("stream:") + name}});
        // The parent knows each song's loudness, as it does in a venue: no measuring pass.
        call({{"op", "load"}, {"engine", name}, {"isrc", "S"}, {"lufs", -14}, {"tailSec", 0}}, song);
        if (call({{"op", "play"}, {"engine", name}, {"isrc", "S"}, {"offset", 5.0 * i}})["ok"] != true) {
            state.SkipWithError("play failed");
            return;
        }
    }
    // Settle, then measure over the timed seconds.
    std::map<std::string, std::vector<double>> arrivals;   // per stream: arrival minus n x 50 ms
    auto collect = [&](std::chrono::milliseconds span) {
        const auto end = Clock::now() + span;
        while (Clock::now() < end) {
            auto f = child.next(std::chrono::milliseconds(50));
            if (!f) continue;
            const json h = json::parse(f->header);
            if (h.value("ev", "") != "pcm") continue;
            const double at = std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
            arrivals[h["engine"]].push_back(at - 50.0 * h["n"].get<double>());
        }
    };
    collect(std::chrono::milliseconds(1000));
    arrivals.clear();
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const double c0 = cpuSeconds(child.pid);
        const auto t0 = Clock::now();
        collect(std::chrono::milliseconds(5000));
        cpu += cpuSeconds(child.pid) - c0;
        wall += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    const double rssPerEngine = (rssBytes(child.pid) - rssBefore) / kEngines;
    // Lateness of a chunk: how much later than the earliest chunk of its stream it came,
    // relative to the 50 ms schedule.
    std::vector<double> lateness;
    for (auto& [name, offsets] : arrivals) {
        const double first = *std::min_element(offsets.begin(), offsets.end());
        for (double o : offsets) lateness.push_back(o - first);
    }
    state.counters["cpu_cores"] = cpu / wall;
    state.counters["late_p50_ms"] = percentile(lateness, 0.5);
    state.counters["late_p99_ms"] = percentile(lateness, 0.99);
    state.counters["late_max_ms"] = percentile(lateness, 1.0);
    state.counters["rss_MB_per_engine"] = rssPerEngine / 1048576.0;
    std::printf("16 engines (8 streams, 8 simulated cards): %.2f cores, chunk lateness p50 %.2f / p99 %.2f / max "
                "%.2f ms, %.1f MB per engine\n",
                cpu / wall, percentile(lateness, 0.5), percentile(lateness, 0.99), percentile(lateness, 1.0),
                rssPerEngine / 1048576.0);
}

// This build's binary, then those named in ZARN_BENCH_BINARIES.
const std::vector<std::string>& benchBinaries() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> out{ZARN_AUDIO_BIN};
        const char* more = std::getenv("ZARN_BENCH_BINARIES");
        for (std::string rest = more == nullptr ? "" : more; !rest.empty();) {
            const std::size_t colon = rest.find(':');
            if (colon != 0) out.push_back(rest.substr(0, colon));
            rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        }
        return out;
    }();
    return list;
}

// Reads exactly `size` bytes before `deadline`; false when they did not come.
bool readExactly(int fd, std::uint8_t* out, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left < 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        const ssize_t n = ::read(fd, out, size);
        if (n <= 0) std::abort();
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The next frame read the way many parents read: the prefix, then the header, then the
// payload, each with a read of its own (three system calls a frame, the pipe drained a
// frame at a time). Nothing when no frame began within `timeout`.
std::optional<zarn::host::Frame> nextFrameByFrame(Child& child, std::chrono::milliseconds timeout) {
    std::uint8_t prefix[8];
    if (!readExactly(child.out, prefix, 8, Clock::now() + timeout)) return std::nullopt;
    const auto le32 = [](const std::uint8_t* p) {
        return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
    };
    zarn::host::Frame f;
    f.header.resize(le32(prefix));
    f.payload.resize(le32(prefix + 4));
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    if (!readExactly(child.out, reinterpret_cast<std::uint8_t*>(f.header.data()), f.header.size(), deadline) ||
        !readExactly(child.out, f.payload.data(), f.payload.size(), deadline))
        std::abort();
    return f;
}

// 64 engines, the even ones on network streams and the odd ones on simulated cards, all
// playing, read by one reader as a parent would: in 64 KiB reads (range 1 = 0) or a frame
// at a time (1). Over the timed seconds: how late each "pcm" chunk came against its
// stream's 50 ms schedule, how many never came (numbers skipped), and a "status" to an
// engine every 100 ms, request to reply.
void BM_SixtyFourEngines(benchmark::State& state) {
    ::signal(SIGPIPE, SIG_IGN);
    constexpr int kEngines = 64;
    const std::string binary = benchBinaries()[static_cast<std::size_t>(state.range(0))];
    const bool byFrame = state.range(1) == 1;
    Child child({"--null-output"}, {}, binary);
    const auto& song = zarn::bench::songBytes();
    Requests req{child};
    req.call({{"op", "hello"}});
    for (int i = 0; i < kEngines; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "e%02d", i);
        req.call({{"op", "create"}, {"engine", name}});
        if (i % 2 == 0) req.call({{"op", "output"}, {"engine", name}, {"name", std::string("stream:") + name}});
        req.call({{"op", "load"}, {"engine", name}, {"isrc", "S"}, {"lufs", -14}, {"tailSec", 0}}, song);
        if (req.call({{"op", "play"}, {"engine", name}, {"isrc", "S"}, {"offset", 2.0 * i}})["ok"] != true) {
            state.SkipWithError("play failed");
            return;
        }
    }
    std::map<std::string, std::vector<double>> arrivals;   // per stream: arrival minus n x 50 ms
    std::map<std::string, std::int64_t> lastN;
    std::size_t skipped = 0;
    std::vector<double> roundTrips;
    auto collect = [&](std::chrono::milliseconds span, bool measure) {
        const auto end = Clock::now() + span;
        auto nextStatus = Clock::now();
        long pending = -1;
        Clock::time_point sentAt{};
        while (Clock::now() < end || pending >= 0) {
            if (pending < 0 && measure && Clock::now() >= nextStatus && Clock::now() < end) {
                pending = req.post({{"op", "status"}, {"engine", "e01"}});
                sentAt = Clock::now();
                nextStatus = sentAt + std::chrono::milliseconds(100);
            }
            auto f = byFrame ? nextFrameByFrame(child, std::chrono::milliseconds(5))
                             : child.next(std::chrono::milliseconds(5));
            if (!f) continue;
            const json h = json::parse(f->header);
            if (h.contains("ok") && h.value("id", -1L) == pending) {
                roundTrips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sentAt).count());
                pending = -1;
                continue;
            }
            if (h.value("ev", "") != "pcm" || !measure) continue;
            const double at = std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
            const std::string engine = h["engine"];
            const auto n = h["n"].get<std::int64_t>();
            const auto last = lastN.find(engine);
            if (last != lastN.end() && n > last->second + 1) skipped += static_cast<std::size_t>(n - last->second - 1);
            lastN[engine] = n;
            arrivals[engine].push_back(at - 50.0 * static_cast<double>(n));
        }
    };
    // A machine shared with other work: ZARN_BENCH_BUSY threads spin meanwhile.
    std::atomic<bool> spin{true};
    std::vector<std::thread> busy;
    const char* busyText = std::getenv("ZARN_BENCH_BUSY");
    for (int i = 0; i < (busyText == nullptr ? 0 : std::atoi(busyText)); ++i) {
        busy.emplace_back([&spin] {
            while (spin.load(std::memory_order_relaxed)) {
            }
        });
    }
    collect(std::chrono::milliseconds(2000), false);
    for (auto _ : state) collect(std::chrono::milliseconds(5000), true);
    spin = false;
    for (std::thread& t : busy) t.join();
    // Two views of lateness. Against the stream's schedule: later than its earliest chunk,
    // relative to 50 ms a chunk; a stream thread starved for over 250 ms restarts its
    // schedule, and every chunk after counts as late by the gap. On delivery: later than any
    // chunk of the same stream in the second that follows it, relative to 50 ms a chunk, so a
    // delay on the way out (a queue, a lock, a full pipe) counts and a restarted schedule not.
    std::vector<double> lateness;
    std::vector<double> delivery;
    for (auto& [name, offsets] : arrivals) {
        const double first = *std::min_element(offsets.begin(), offsets.end());
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            lateness.push_back(offsets[i] - first);
            const std::size_t end = std::min(offsets.size(), i + 21);
            delivery.push_back(offsets[i] - *std::min_element(offsets.begin() + static_cast<std::ptrdiff_t>(i),
                                                              offsets.begin() + static_cast<std::ptrdiff_t>(end)));
        }
    }
    state.counters["late_p50_ms"] = percentile(lateness, 0.5);
    state.counters["late_p99_ms"] = percentile(lateness, 0.99);
    state.counters["late_max_ms"] = percentile(lateness, 1.0);
    state.counters["delivery_p99_ms"] = percentile(delivery, 0.99);
    state.counters["delivery_max_ms"] = percentile(delivery, 1.0);
    state.counters["chunks_skipped"] = static_cast<double>(skipped);
    state.counters["status_p50_ms"] = percentile(roundTrips, 0.5);
    state.counters["status_p99_ms"] = percentile(roundTrips, 0.99);
    state.counters["status_max_ms"] = percentile(roundTrips, 1.0);
    state.SetLabel(binary + (byFrame ? ", read a frame at a time" : ", read 64 KiB at a time"));
    std::printf("64 engines (32 streams) on %s, %s: chunk lateness p50 %.2f / p99 %.2f / max %.2f ms, on delivery "
                "p99 %.2f / max %.2f ms, %zu chunks skipped; status round trip p50 %.2f / p99 %.2f / max %.2f ms\n",
                binary.c_str(), byFrame ? "read a frame at a time" : "read 64 KiB at a time", percentile(lateness, 0.5),
                percentile(lateness, 0.99), percentile(lateness, 1.0), percentile(delivery, 0.99),
                percentile(delivery, 1.0), skipped, percentile(roundTrips, 0.5), percentile(roundTrips, 0.99),
                percentile(roundTrips, 1.0));
}

}  // namespace

BENCHMARK(BM_StatusWhileLoadingAndStreaming)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(3000);
BENCHMARK(BM_Load4MinuteAac)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_SixteenEngines)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_SixtyFourEngines)
    ->Apply([](benchmark::internal::Benchmark* b) {
        for (const std::int64_t byFrame : {0, 1}) {
            for (std::size_t i = 0; i < benchBinaries().size(); ++i) b->Args({static_cast<std::int64_t>(i), byFrame});
        }
    })
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK_MAIN();
