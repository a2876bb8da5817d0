#pragma once
// Runs the real zarn-audio binary as a child process and speaks the protocol with it over
// pipes, the way the parent application does. Standard error goes to a temporary file.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/frame.h"

// Set when the tests run under AddressSanitizer or ThreadSanitizer: these reserve more
// address space than a limit on the child allows, and a payload of hundreds of megabytes
// takes them a minute.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZARN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZARN_SANITIZED 1
#endif
#endif

namespace zarn::test {

// Waits until `deadline` for bytes on `fd` and reads up to `size` of them: the count read,
// 0 at end of file, -1 on timeout or error.
long readBefore(int fd, void* buf, std::size_t size, std::chrono::steady_clock::time_point deadline);
// The next frame on `fd`, decoded by `reader` (which keeps bytes between calls), or
// nothing on timeout, end of file or a broken stream.
std::optional<host::Frame> readFrameFrom(int fd, host::FrameReader& reader, std::chrono::milliseconds timeout);

class ChildProcess {
public:
    // Starts `binary` with `args`; `env` entries ("NAME=value") are added to the
    // environment, and "-NAME" removes a variable.
    explicit ChildProcess(std::vector<std::string> args = {}, std::vector<std::string> env = {},
                          std::string binary = ZARN_AUDIO_BIN);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Writes raw bytes to the child's stdin; false once the pipe is closed or broken.
    bool write(std::span<const std::uint8_t> bytes);
    bool write(const std::string& bytes);
    bool sendFrame(const std::string& header, std::span<const std::uint8_t> payload = {});
    bool send(const nlohmann::json& header, std::span<const std::uint8_t> payload = {});
    void closeStdin();
    void closeStdout();   // the parent stops reading: the child's next write fails

    // The next frame from the child's protocol channel, or nothing on timeout or end.
    std::optional<host::Frame> readFrame(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // From now on readFrame reads a frame at a time, as a simple parent does: its 8-byte
    // prefix, then exactly its body, nothing ahead, and then spends `perFrame` on it.
    // Takes effect once the frames already read ahead have been returned.
    void readFrameByFrame(std::chrono::microseconds perFrame) {
        byFrame_ = true;
        perFrame_ = perFrame;
    }
    // From now on readFrame reads at most `bytes` at a time and then waits `pause`, as a
    // parent does that takes its input at a slow, steady pace.
    void readSlowly(std::size_t bytes, std::chrono::microseconds pause) {
        slowBytes_ = bytes;
        slowPause_ = pause;
    }
    // The next frame's header parsed as JSON (null JSON on timeout or end).
    nlohmann::json readJson(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Raw bytes of the child's stdout until it closes (or the timeout passes).
    std::string readAllRaw(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Bytes read after the last whole frame: the start of a frame still incomplete (for
    // frames whose payload is under 64 KiB, which the reader keeps in its buffer).
    [[nodiscard]] std::size_t unframedBytes() const { return reader_.bufferedBytes() - reader_.consumedBytes(); }
    // True when the protocol channel reaches end of file within the timeout with no frame.
    bool stdoutClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Waits for the child to exit; its exit status, or -1 (killed after the timeout) or
    // 128+signal when a signal ended it.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Everything the child has written to standard error so far.
    [[nodiscard]] std::string stderrText() const;
    // Polls stderr until it contains `text` or the timeout passes.
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    [[nodiscard]] int pid() const noexcept { return pid_; }
    // Processor time (user and system) the running child has used so far, in seconds.
    [[nodiscard]] double processorSeconds() const;
    // Times the running child's threads have been switched off a processor so far (they
    // slept, or were preempted): how often it wakes up.
    [[nodiscard]] long contextSwitches() const;

private:
    int pid_ = -1;
    int in_ = -1;    // our end of the child's stdin
    int out_ = -1;   // our end of the child's stdout
    std::string errPath_;
    host::FrameReader reader_;
    bool byFrame_ = false;
    std::chrono::microseconds perFrame_{0};
    std::size_t slowBytes_ = 0;
    std::chrono::microseconds slowPause_{0};
    bool exited_ = false;
    int status_ = -1;
};

}  // namespace zarn::test
