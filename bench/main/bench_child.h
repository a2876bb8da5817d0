#pragma once
// The running binary as a benchmark's child process, spoken to over pipes the way the
// parent application does; its standard error is thrown away. ZARN_BENCH_BINARY, when set,
// names another build of the binary to measure instead (an earlier one, for a comparison).
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/frame.h"

namespace zarn::bench {

// The program a benchmark runs: ZARN_BENCH_BINARY when set, else the one this build made.
inline std::string defaultBinary() {
    const char* other = std::getenv("ZARN_BENCH_BINARY");
    return other != nullptr && *other != '\0' ? other : ZARN_AUDIO_BIN;
}

struct Child {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    host::FrameReader reader;

    // `env` entries ("NAME=value") are set in the child on top of ours. `binary`: the program
    // to run, defaultBinary() unless a benchmark compares builds itself.
    explicit Child(std::vector<std::string> args = {}, std::vector<std::string> env = {},
                   std::string binary = defaultBinary()) {
        int a[2];
        int b[2];
        if (::pipe2(a, O_CLOEXEC) != 0 || ::pipe2(b, O_CLOEXEC) != 0) std::abort();
        pid = ::fork();
        if (pid == 0) {
            ::dup2(a[0], 0);
            ::dup2(b[1], 1);
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 2);
            for (std::string& e : env) ::putenv(e.data());
            std::vector<char*> argv{binary.data()};
            for (std::string& s : args) argv.push_back(s.data());
            argv.push_back(nullptr);
            ::execv(binary.c_str(), argv.data());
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
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void write(const std::vector<std::uint8_t>& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(in, bytes.data() + done, bytes.size() - done);
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
    }
    void send(const nlohmann::json& header, const std::vector<std::uint8_t>& payload = {}) const {
        write(host::encodeFrame(header.dump(), payload));
    }
    // The next frame, or nothing when none came within `timeout`; aborts at end of output.
    std::optional<host::Frame> next(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::uint8_t buf[65536];
        for (;;) {
            if (auto f = reader.next()) return f;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) return std::nullopt;
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            const ssize_t n = ::read(out, buf, sizeof buf);
            if (n <= 0) std::abort();
            reader.feed(buf, static_cast<std::size_t>(n));
        }
    }
    void readFrames(std::size_t count) {
        while (count > 0) {
            if (next(std::chrono::seconds(30))) --count;
        }
    }
};

}  // namespace zarn::bench
