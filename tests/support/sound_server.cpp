/*
 * Drives the test sound server through its command-line tools. runTool spawns a program without a
 * shell, feeds it standard input and collects its standard output. The helpers built on it parse
 * pactl listings to find sinks and their streams, or send pacmd scripts to load and unload
 * modules. MonitorRecording spawns parec on a sink's monitor, and a thread appends its raw output
 * under a mutex until stop() ends the recorder. CardFiller loads sine generators onto a suspended
 * sink until it holds 256 streams. TestCard loads a null sink under a name unique to this process.
 */
#include "support/sound_server.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

// The spawned tools get this process's environment, so the variables that point at the sound
// server reach them.
extern char** environ;

namespace zarn::test {

namespace {

// A pipe whose ends a spawned program does not inherit (it gets them through dup2 only).
int pipeCloseOnExec(int ends[2]) {
    // Close-on-exec does not keep the child from getting the ends it needs, because the dup2 onto
    // descriptors 0 and 1 makes copies without that flag.
    if (::pipe(ends) != 0) return -1;
    ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
    return 0;
}

}  // namespace

ToolResult runTool(const std::vector<std::string>& argv, std::string_view input) {
    ToolResult result;
    int in[2], out[2];
    // On failure the result keeps status -1 and empty output, as if the program could not run.
    if (pipeCloseOnExec(in) != 0) return result;
    if (pipeCloseOnExec(out) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Standard error goes to /dev/null, so the tool's messages never mix with its captured output.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    // The pointers point into argv's strings, so argv must outlive the spawn; args[0] is looked up
    // in PATH.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned == 0) {
        // Input is written only when the spawn succeeded. A short write continues from where it
        // stopped, EINTR retries, and any other error gives up on the rest.
        std::size_t done = 0;
        while (done < input.size()) {
            const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    }
    ::close(in[1]);
    char buffer[4096];
    for (;;) {
        // Reading goes on until end of file, which comes once every holder of the pipe's write end
        // has closed it.
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // When the spawn failed there is no child to reap, and status stays -1.
    if (spawned != 0) return result;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // A tool ended by a signal also reports -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool soundServerUp() { return runTool({"pactl", "info"}).status == 0; }

// Each byte becomes two lowercase hex digits, high nibble first: "ab" gives "6162".
std::string sinkHexId(std::string_view sinkName) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : sinkName) {
        hex.push_back(kDigits[c >> 4]);
        hex.push_back(kDigits[c & 0x0f]);
    }
    return hex;
}

namespace {

// The sink's index, from "index<TAB>name<TAB>..."; empty when no sink has that name.
std::string sinkIndex(std::string_view sinkName) {
    std::string index;
    // Lines without a tab are skipped. The name field ends at the second tab, or at the line's end
    // when there is none. When several lines match, the last one's index is kept.
    std::istringstream sinkLines(runTool({"pactl", "list", "short", "sinks"}).out);
    for (std::string line; std::getline(sinkLines, line);) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::size_t end = line.find('\t', tab + 1);
        if (line.substr(tab + 1, end - tab - 1) == sinkName) index = line.substr(0, tab);
    }
    return index;
}

}  // namespace

std::vector<std::string> streamIdsOn(std::string_view sinkName) {
    std::vector<std::string> ids;
    const std::string index = sinkIndex(sinkName);
    // A sink that is not listed has no streams.
    if (index.empty()) return ids;
    std::string id;
    bool onSink = false, keeper = false;
    // finish closes the block of the sink input read so far. It is kept only when it named this
    // sink's index and had no media.name of "keeper". The flags then reset for the next block.
    const auto finish = [&] {
        if (!id.empty() && onSink && !keeper) ids.push_back(id);
        id.clear();
        onSink = keeper = false;
    };
    std::istringstream lines(runTool({"pactl", "list", "sink-inputs"}).out);
    for (std::string line; std::getline(lines, line);) {
        // Each block starts with "Sink Input #" and its index, taken from character 12 on; the
        // sink and property lines must match exactly, tabs included.
        if (line.rfind("Sink Input #", 0) == 0) {
            finish();
            id = line.substr(12);
        } else if (line == "\tSink: " + index) {
            onSink = true;
        } else if (line == "\t\tmedia.name = \"keeper\"") {
            keeper = true;
        }
    }
    // The last block has no header after it, so it is closed here.
    finish();
    return ids;
}

int streamsOn(std::string_view sinkName) { return static_cast<int>(streamIdsOn(sinkName).size()); }

bool setDefaultSink(std::string_view sinkName) {
    return runTool({"pactl", "set-default-sink", std::string(sinkName)}).status == 0;
}

// done is checked before the deadline, so a condition that already holds returns true even with a
// zero timeout.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The object and its reader thread share this State through a raw pointer, so it must outlive the
// thread; stop() joins the thread before the destructor frees it.
struct MonitorRecording::State {
    pid_t pid = -1;
    int fd = -1;
    std::thread reader;
    std::mutex mutex;
    std::condition_variable grew;
    std::string bytes;               // guarded by mutex
    bool ended = false;              // guarded by mutex: the recorder closed its output
};

MonitorRecording::MonitorRecording(std::string_view sinkName) : state_(std::make_unique<State>()) {
    int out[2];
    if (pipeCloseOnExec(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The recorder reads from /dev/null and its errors are discarded; only its raw samples come
    // through the pipe.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The sink's monitor carries what the sink plays. It is recorded as 48000 Hz stereo s16le, 4
    // bytes per frame.
    const std::string device = "--device=" + std::string(sinkName) + ".monitor";
    std::vector<std::string> argv = {"parec", "--raw", "--format=s16le", "--rate=48000",
                                     "--channels=2", "--latency-msec=20", device};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int spawned = posix_spawnp(&state_->pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // A failed spawn marks the recording ended at once, so waitFrames returns without waiting.
    if (spawned != 0) {
        state_->pid = -1;
        ::close(out[0]);
        state_->ended = true;
        return;
    }
    state_->fd = out[0];
    State* st = state_.get();
    // The reader appends each chunk under the mutex and wakes the waiters. A read of 0, or an
    // error other than EINTR, marks the recording ended and ends the thread.
    st->reader = std::thread([st] {
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(st->fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard<std::mutex> lock(st->mutex);
            if (n <= 0) {
                st->ended = true;
                st->grew.notify_all();
                return;
            }
            st->bytes.append(buffer, static_cast<std::size_t>(n));
            st->grew.notify_all();
        }
    });
}

MonitorRecording::~MonitorRecording() { (void)stop(); }

bool MonitorRecording::waitFrames(std::uint64_t frames, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // The wait ends on enough frames or on the recorder's end. The second test tells the two
    // apart, so an ended recorder with too few frames gives false. Bytes / 4 is the frame count: 2
    // channels of 2 bytes.
    return state_->grew.wait_for(lock, timeout, [&] { return state_->ended || state_->bytes.size() / 4 >= frames; }) &&
           state_->bytes.size() / 4 >= frames;
}

std::vector<std::int16_t> MonitorRecording::stop() {
    // SIGTERM and waitpid come first so that the recorder's output closes and the reader's read
    // returns end of file; joining before that would block while the recorder keeps writing.
    if (state_->pid > 0) {
        ::kill(state_->pid, SIGTERM);   // the recorder this object started, by its pid
        int status = 0;
        while (::waitpid(state_->pid, &status, 0) < 0 && errno == EINTR) {}
        state_->pid = -1;
    }
    // pid, thread and fd are each reset, so a second stop(), such as the destructor's after an
    // explicit one, only copies the bytes again.
    if (state_->reader.joinable()) state_->reader.join();
    if (state_->fd >= 0) {
        ::close(state_->fd);
        state_->fd = -1;
    }
    std::lock_guard<std::mutex> lock(state_->mutex);
    // A trailing partial frame is dropped: 10 bytes give 2 frames, which is 4 samples.
    std::vector<std::int16_t> samples(state_->bytes.size() / 4 * 2);
    if (!samples.empty()) std::memcpy(samples.data(), state_->bytes.data(), samples.size() * sizeof(std::int16_t));
    return samples;
}

std::vector<std::int16_t> recordMonitor(std::string_view sinkName, int ms) {
    // There are 48 frames per millisecond at 48000 Hz, so 250 ms asks for 12000 frames. The wait
    // allows 10 s beyond the length itself for the recorder to start.
    const std::uint64_t frames = static_cast<std::uint64_t>(ms) * 48;
    MonitorRecording recording(sinkName);
    (void)recording.waitFrames(frames, std::chrono::milliseconds(ms) + std::chrono::seconds(10));
    std::vector<std::int16_t> samples = recording.stop();
    // The recorder may have run past the target before stop() ended it, so the result is cut to
    // exactly ms worth of frames, 2 samples each.
    if (samples.size() > 2 * frames) samples.resize(2 * frames);
    return samples;
}

CardFiller::CardFiller(std::string_view sinkName) {
    // The server takes at most 256 streams per sink. The generators are muted, so that
    // they neither sound on the sink nor wherever the server moves them should it go first.
    // Loaded while the sink is suspended: a running sink replans its latency for every new
    // stream, which takes seconds over 256 of them. It stays suspended until empty().
    sink_ = sinkName;
    // One pacmd run suspends the sink and then loads all 256 generators.
    std::string script = "suspend-sink " + sink_ + " 1\n";
    for (int i = 0; i < 256; ++i) script += "load-module module-sine sink=" + sink_ + "\n";
    runTool({"pacmd"}, script);
    // "index<TAB>sink<TAB>client<TAB>driver<TAB>...": the generators' driver is the module.
    const std::string index = sinkIndex(sinkName);
    std::string mute;
    int streams = 0;
    // Every stream on this sink is counted, but only those driven by the sine module are muted.
    // full needs the sink to be found and to hold at least 256 streams.
    std::istringstream inputs(runTool({"pactl", "list", "short", "sink-inputs"}).out);
    for (std::string line; std::getline(inputs, line);) {
        std::istringstream fields(line);
        std::string input, sink, client, driver;
        fields >> input >> sink >> client >> driver;
        if (sink != index) continue;
        ++streams;
        if (driver == "module-sine.c") mute += "set-sink-input-mute " + input + " 1\n";
    }
    full_ = !index.empty() && streams >= 256;
    runTool({"pacmd"}, mute);
    // "index<TAB>module<TAB>arguments<TAB>...".
    std::istringstream lines(runTool({"pactl", "list", "short", "modules"}).out);
    // A module must match on both its name and its exact argument, sink=NAME followed by a tab, so
    // a sink whose name merely starts with this one's is not taken. stoi reads the index before
    // the first tab.
    const std::string wanted = "module-sine\tsink=" + std::string(sinkName) + "\t";
    for (std::string line; std::getline(lines, line);) {
        const std::size_t tab = line.find('\t');
        if (tab != std::string::npos && line.compare(tab + 1, wanted.size(), wanted) == 0)
            modules_.push_back(std::stoi(line));
    }
}

CardFiller::~CardFiller() { empty(); }

void CardFiller::empty() {
    // empty() clears sink_, so the destructor's call after an explicit empty() does nothing.
    if (sink_.empty()) return;
    std::string script;
    for (const int module : modules_) script += "unload-module " + std::to_string(module) + "\n";
    // Unloading every generator and resuming the sink go in one script.
    runTool({"pacmd"}, script + "suspend-sink " + sink_ + " 0\n");
    sink_.clear();
    modules_.clear();
    full_ = false;
}

TestCard::TestCard(std::string_view description) : description_(description) {
    // The pid and a process-wide counter give each card its own sink name, e.g. zarn_test_4242_0
    // and then zarn_test_4242_1, so neither other test processes nor other cards here share it.
    static std::atomic<int> serial{0};
    sink_ = "zarn_test_" + std::to_string(::getpid()) + "_" + std::to_string(serial++);
    plugIn();
}

TestCard::~TestCard() {
    if (present()) unload();
}

bool TestCard::plugIn() {
    // A card loads at most one module: plugging in again while present does nothing.
    if (present()) return true;
    // No quote characters in descriptions: the server splits its module arguments on them.
    const ToolResult r = runTool({"pactl", "load-module", "module-null-sink", "sink_name=" + sink_,
                                  "sink_properties=\"device.description='" + description_ + "'\""});
    if (r.status != 0) return false;
    // pactl prints the new module's index, which stoi reads.
    module_ = std::stoi(r.out);
    return true;
}

bool TestCard::unplug() {
    if (!present()) return false;
    const std::string script = "suspend-sink " + sink_ + " 1\nunload-module " +
                               std::to_string(module_) + "\n";
    const bool ok = runTool({"pacmd"}, script).status == 0;
    // module_ is reset even when the command fails, so the card counts as absent afterwards and
    // the destructor does not unload it again.
    module_ = -1;
    return ok;
}

bool TestCard::unload() {
    if (!present()) return false;
    const bool ok = runTool({"pactl", "unload-module", std::to_string(module_)}).status == 0;
    // As in unplug(), the card counts as absent afterwards whether or not the unload succeeded.
    module_ = -1;
    return ok;
}

bool TestCard::makeDefault() { return setDefaultSink(sink_); }

}  // namespace zarn::test
