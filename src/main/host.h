#pragma once
// The control process: the one Host of a run. It owns the engines, answers commands from
// the input reader, runs the loaders, polls the engines every 20 ms and writes every
// outgoing frame. Only the control thread (the one in run()) touches the engines and the
// fields not marked otherwise.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/frame.h"

namespace zarn {

// Descriptor that frames are written to: a duplicate of the standard output the process
// was started with (descriptor 1 then points at standard error).
extern int g_protoFd;

// Messages for the control thread.
struct InFrame {
    host::Frame frame;
};
struct Loaded {
    nlohmann::json id;
    std::string engine;
    std::string isrc;
};
struct InputClosed {
    std::string reason;  // "stdin closed", "stdin read failed" or the frame reader's error
};
using Message = std::variant<InFrame, Loaded, InputClosed>;

// The control thread's message queue. It is shared with the detached input reader, which
// holds its own reference: the reader may still push after the Host is gone (it is never
// joined), and then pushes into a queue that nobody reads but that is still alive.
struct MessageQueue {
    std::mutex mutex;                  // guards messages
    std::condition_variable cv;        // woken once per pushed message
    std::deque<Message> messages;      // oldest first
    void push(Message message);
};

// One queued "load" request, taken by a loader thread.
struct LoadJob {
    nlohmann::json id;
    std::string engine;
    std::string isrc;
    std::vector<std::uint8_t> bytes;
};

struct HostConfig {
    bool nullOutput = false;
    std::string capturePath;   // capture directory of simulated cards, "" for none
    int inputFd = 0;           // where frames arrive
};

class Host {
public:
    struct EngineEntry {
        std::uint64_t seq = 0;   // highest "seq" received, never lowered
    };

    explicit Host(HostConfig config);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Start-up choices made before run().
    void setSongsCompressed(bool on) { songsCompressed = on; }

    // Control thread: runs the run loop until the quit flag is set, then shuts down the
    // loaders and the engines. Returns when that is done.
    void run();

    // Any thread: queue a message for the control thread.
    void push(Message message);

    // Any thread: serialise, frame and write one outgoing frame under the send lock. After
    // the quit flag is set it writes nothing; a failed write sets the quit flag.
    void send(const nlohmann::json& header, std::span<const std::uint8_t> payload = {});

    // Control thread: replies. reply() sets "id" and adds "ok": true unless body has "ok".
    void reply(const nlohmann::json& id, nlohmann::json body);
    void fail(const nlohmann::json& id, std::string_view code, std::string_view detail);

    // Control thread: the command table; sends exactly one reply (a later one for "load").
    void dispatch(const nlohmann::json& id, const std::string& op, const nlohmann::json& header,
                  std::vector<std::uint8_t>& payload);

    // Control thread: one received frame: parse the header, dispatch, and answer an
    // escaped exception with "exception".
    void handleFrame(host::Frame& frame);

    [[nodiscard]] bool quitting() const noexcept { return quit.load(); }

private:
    void handle(Message& message);
    void handleInputClosed(const InputClosed& closed);
    void handleLoaded(Loaded& loaded);
    void pollEngines(std::chrono::steady_clock::time_point now);
    void loaderMain();
    void shutdown();
    EngineEntry* find(const std::string& name);

    // Fields in the order they are destroyed backwards: the feeder last.
    bool nullOutput = false;
    std::string capturePath;
    bool songsCompressed = true;
    int inputFd = 0;
    // Any thread: set once (exchange), never cleared. Relaxed reads are enough for the
    // loop; send() reads it under outMutex.
    std::atomic<bool> quit{false};
    std::mutex outMutex;  // the send lock: keeps every outgoing frame whole
    std::map<std::string, EngineEntry> engines;
    std::shared_ptr<MessageQueue> queue;
    std::mutex loadMutex;                 // guards loadJobs and loadStop
    std::condition_variable loadCv;       // wakes the loader threads
    std::deque<LoadJob> loadJobs;
    bool loadStop = false;
    std::vector<std::thread> loaders;
    nlohmann::json helloReply;            // the "hello" body, built at the first "hello"
};

}  // namespace zarn
