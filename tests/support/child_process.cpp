/*
 * Runs the program under test as a child process and talks to it over its standard input and
 * output with the host frame protocol. Its standard error goes to a temporary file. The
 * constructor spawns the child with pipes and an edited environment; write, sendFrame and send
 * push bytes in. readFrame, readJson, readAllRaw and stdoutClosed all take output through the one
 * FrameReader, so bytes read ahead by one call serve the next. wait reaps the child and caches its
 * status, and the destructor relies on it.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zarn::test {

// Returns -1 when the deadline has passed or poll times out or fails, 0 at end of file, and
// otherwise the bytes read.
long readBefore(int fd, void* buf, std::size_t size, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
    return ::read(fd, buf, size);
}

std::optional<host::Frame> readFrameFrom(int fd, host::FrameReader& reader, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A frame already buffered comes first, even when no descriptor is left to read.
        if (auto frame = reader.next()) return frame;
        if (fd < 0) return std::nullopt;
        std::uint8_t buf[65536];
        const long n = readBefore(fd, buf, sizeof buf, deadline);
        if (n <= 0) return std::nullopt;
        reader.feed(buf, static_cast<std::size_t>(n));
    }
}

ChildProcess::ChildProcess(std::vector<std::string> args, std::vector<std::string> env, std::string binary) {
    // Writing to a child that has exited must fail, not kill the test program.
    ::signal(SIGPIPE, SIG_IGN);
    int inPipe[2];
    int outPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    char errTemplate[] = "/tmp/zarn-child-stderr.XXXXXX";
    const int errFd = ::mkstemp(errTemplate);
    if (errFd < 0) throw std::runtime_error("mkstemp");
    // The child writes to this file through the descriptor passed below; the destructor unlinks
    // it.
    errPath_ = errTemplate;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 onto 0, 1 and 2 clears close-on-exec for those copies, so only they reach the child
    // while the pipes' other ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    // A parent with default signal handling, as an application would start us.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    // An ignored SIGPIPE would carry through exec, so the child gets the default action back, with
    // no signal blocked.
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
    // An item "-NAME" removes NAME from the inherited environment; an item "NAME=value" replaces
    // any earlier NAME.
    for (const std::string& item : env) {
        const bool remove = !item.empty() && item[0] == '-';
        const std::string name = remove ? item.substr(1) : item.substr(0, item.find('='));
        std::erase_if(envStore, [&](const std::string& s) { return s.rfind(name + "=", 0) == 0; });
        if (!remove) envStore.push_back(item);
    }
    std::vector<char*> envp;
    for (std::string& s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStore{binary};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argStore) argv.push_back(s.data());
    argv.push_back(nullptr);

    const int rc = posix_spawn(&pid_, binary.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errFd);
    // The closes above leave the parent with no write end of the output pipe, so reads see end of
    // file once the child exits.
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
    in_ = inPipe[1];
    out_ = outPipe[0];
}

ChildProcess::~ChildProcess() {
    // Closing stdin first lets a child that reads to the end of its input exit by itself during
    // the wait below. A child still running after five seconds is killed and reaped.
    closeStdin();
    closeStdout();
    if (!exited_ && pid_ > 0) {
        if (wait(std::chrono::seconds(5)) == -1) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    if (!errPath_.empty()) ::unlink(errPath_.c_str());
}

bool ChildProcess::write(std::span<const std::uint8_t> bytes) {
    if (in_ < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
        // Once the child has exited, this write fails with EPIPE instead of raising a signal,
        // because SIGPIPE is ignored.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool ChildProcess::write(const std::string& bytes) {
    return write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool ChildProcess::sendFrame(const std::string& header, std::span<const std::uint8_t> payload) {
    return write(host::encodeFrame(header, payload));
}

bool ChildProcess::send(const nlohmann::json& header, std::span<const std::uint8_t> payload) {
    return sendFrame(header.dump(), payload);
}

void ChildProcess::closeStdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

void ChildProcess::closeStdout() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
}

std::optional<host::Frame> ChildProcess::readFrame(std::chrono::milliseconds timeout) {
    // Slow mode reads at most slowBytes_ at a time and pauses after each read, as a parent that
    // reads slowly would.
    if (slowBytes_ > 0 && out_ >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::vector<std::uint8_t> buf(slowBytes_);
        for (;;) {
            if (auto frame = reader_.next()) return frame;
            const long n = readBefore(out_, buf.data(), buf.size(), deadline);
            if (n <= 0) return std::nullopt;
            reader_.feed(buf.data(), static_cast<std::size_t>(n));
            std::this_thread::sleep_for(slowPause_);
        }
    }
    // Reading exactly one frame works only when nothing is buffered; otherwise the next 8 bytes
    // would not be a frame's prefix.
    if (!byFrame_ || reader_.bufferedBytes() != reader_.consumedBytes() || out_ < 0)
        return readFrameFrom(out_, reader_, timeout);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto readExactly = [&](std::uint8_t* to, std::size_t size) {
        for (std::size_t got = 0; got < size;) {
            const long n = readBefore(out_, to + got, size - got, deadline);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    };
    std::vector<std::uint8_t> bytes(8);
    if (!readExactly(bytes.data(), 8)) return std::nullopt;
    std::size_t body = 0;
    for (int half = 0; half < 2; ++half) {
        std::uint32_t length = 0;
        // The prefix holds two little-endian 32-bit lengths, which are summed: bytes 10 0 0 0 and
        // 0 1 0 0 give a body of 10 + 256 = 266 bytes.
        for (int i = 3; i >= 0; --i) length = length << 8 | bytes[static_cast<std::size_t>(4 * half + i)];
        body += length;
    }
    bytes.resize(8 + body);
    // The body follows its prefix at once: a frame is never left half read.
    deadline = std::max(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (!readExactly(bytes.data() + 8, body)) return std::nullopt;
    reader_.feed(bytes.data(), bytes.size());
    // Holds the caller back after each frame, leaving the child's later output unread in the
    // meantime.
    if (perFrame_.count() > 0) std::this_thread::sleep_for(perFrame_);
    return reader_.next();
}

nlohmann::json ChildProcess::readJson(std::chrono::milliseconds timeout) {
    auto frame = readFrame(timeout);
    if (!frame) return nullptr;
    // nlohmann::json::parse throws on a header that is not valid JSON.
    return nlohmann::json::parse(frame->header);
}

std::string ChildProcess::readAllRaw(std::chrono::milliseconds timeout) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    long n = 0;
    while (out_ >= 0 && (n = readBefore(out_, buf, sizeof buf, deadline)) > 0) text.append(buf, static_cast<std::size_t>(n));
    return text;
}

bool ChildProcess::stdoutClosed(std::chrono::milliseconds timeout) {
    if (reader_.next()) return false;
    if (out_ < 0) return true;
    std::uint8_t buf[256];
    // True only when end of file comes within the timeout; arriving data and the timeout both give
    // false.
    return readBefore(out_, buf, sizeof buf, std::chrono::steady_clock::now() + timeout) == 0;
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (exited_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int raw = 0;
        const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            // Death by a signal follows the shell convention: SIGKILL (9) gives 137.
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

double ChildProcess::processorSeconds() const {
    // Fields 14 and 15 of /proc/PID/stat, counted after the command name's closing parenthesis.
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::ostringstream text;
    text << f.rdbuf();
    const std::string stat = text.str();
    // The command name may contain spaces or parentheses, so fields are counted from the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    // The text after ") " begins at field 3, so eleven skips reach field 14.
    for (int i = 3; i < 14; ++i) fields >> skip;
    unsigned long long user = 0;
    unsigned long long system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long ChildProcess::contextSwitches() const {
    long total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error)) {
        std::ifstream f(task.path() / "status");
        for (std::string line; std::getline(f, line);) {
            // Matches both the voluntary and the nonvoluntary lines of every task. A task
            // directory that cannot be read leaves the total at 0.
            if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

std::string ChildProcess::stderrText() const {
    // Reads the whole file on every call, so it sees everything the child has written so far.
    std::ifstream f(errPath_, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool ChildProcess::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (stderrText().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Checks the log again every 5 ms until the text appears or the deadline passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace zarn::test
