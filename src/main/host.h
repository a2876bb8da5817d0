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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/engine.h"
#include "host/frame.h"
#include "host/load_track.h"
#include "host/output.h"
#include "host/stream_feeder.h"
#include "host/stream_output.h"
#include "host/track.h"
#include "main/protocol_writer.h"

namespace zarn {

// Messages for the control thread.
struct InFrame {
    host::Frame frame;
    // A "clip" request's samples, made by the input reader from the payload (which it then
    // emptied), so the control thread does not copy a clip of up to 172.8 MB; null for
    // every other frame, and when the payload is no valid clip or memory was short.
    std::shared_ptr<host::Track> clip;
};
struct Loaded {
    nlohmann::json id;
    std::string engine;
    std::string isrc;
    host::LoadResult result;   // the track, or the failure's code and sentence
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
    // Set by the input reader, never cleared, as soon as it has read a "quit" request or
    // reached the end of input: the parent wants the process to end. A send held up by a
    // parent that no longer reads then gives up instead of waiting for ever.
    std::atomic<bool> closing{false};
    void push(Message message);
};

// What the input reader does with a frame before queueing it: it notes a "quit" at once (so
// a send held up by a parent that no longer reads can give up), and makes a "clip" request's
// samples from a payload that fits, which it then empties, so the control thread never
// copies a clip; when memory for the samples is short it drops the payload and the request
// is answered "no_memory" as for a payload that could not be kept. Only headers that can
// name one of the two are parsed (an op spelt with escapes has a backslash).
void readAhead(InFrame& in, MessageQueue& queue);

// One queued "load" request, taken by a loader thread.
struct LoadJob {
    nlohmann::json id;
    std::string engine;
    std::string isrc;
    std::vector<std::uint8_t> bytes;   // the song file; released before the result is queued
    host::LoadOptions options;         // kRate, 2 channels, measured, kept compressed
};

// A "clip" payload's size is valid: at least one frame, whole 16-bit stereo frames, at
// most 900 s at kRate.
[[nodiscard]] bool clipPayloadFits(std::size_t bytes) noexcept;
// The clip's track, its samples copied from a payload that fits. May throw std::bad_alloc.
[[nodiscard]] std::shared_ptr<host::Track> makeClipTrack(std::span<const std::uint8_t> payload);

// Capture file of the simulated card of engine `name`: "<dir>/<name>-<pid>.wav", every byte
// of the name that is not an ASCII letter or digit replaced by "_".
[[nodiscard]] std::string captureFilePath(const std::string& dir, const std::string& name, long pid);

// The status object of a transport reply, "status" and "pos": ten members, the two levels
// null when not finite.
[[nodiscard]] nlohmann::json statusJson(const host::EngineStatus& status);

struct HostConfig {
    bool nullOutput = false;
    std::string capturePath;   // capture directory of simulated cards, "" for none
    int inputFd = 0;           // where frames arrive
    // The card output of a new engine (by engine name) in place of a sound card or a
    // simulated one: for tests that need an output rendering at their own pace. Null: as
    // nullOutput says.
    std::function<std::unique_ptr<host::Output>(const std::string& engine)> cardOutput;
};

class Host {
public:
    using Clock = std::chrono::steady_clock;

    // The control thread's record of one engine. Destroying it destroys the engine, which
    // closes its output first.
    struct EngineEntry {
        std::unique_ptr<host::Engine> engine;
        Clock::time_point lastPosAt{};     // when the last "pos" went out
        bool lastPlaying = false;          // playing flag, isrc and voice of the last "pos"
        std::string lastIsrc;
        std::uint64_t lastVoice = 0;
        bool posSent = false;              // a "pos" has gone out for this engine
        std::uint64_t seq = 0;             // highest "seq" received, never lowered
        host::StreamOutput* stream = nullptr;   // owned by the engine's routing output
        // A request to this engine was answered "busy" once its whole wait had run out, when
        // its output had rendered `refusedAtFrame` frames: until the output renders again,
        // any request that would wait is answered "busy" at once.
        bool refusing = false;
        std::uint64_t refusedAtFrame = 0;
    };

    explicit Host(HostConfig config);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Start-up choices made before run().
    void setSongsCompressed(bool on) { songsCompressed = on; }
    // Starts the process's stream feeder unless songs are decoded whole.
    void startFeeder();

    // Control thread: runs the run loop until the quit flag is set, then shuts down the
    // loaders and the engines. Returns when that is done.
    void run();

    // Any thread: queue a message for the control thread.
    void push(Message message);

    // Any thread but a stream's: serialise and frame one outgoing frame and queue it for the
    // writer thread (see ProtocolWriter), which writes frames whole and in the order queued.
    // After the quit flag is set nothing is queued; a failed write sets the quit flag, and so
    // does a channel that takes nothing for a while once the parent has asked to end.
    void send(const nlohmann::json& header, std::span<const std::uint8_t> payload = {});

    // Control thread: replies. reply() sets "id" and adds "ok": true unless body has "ok".
    void reply(const nlohmann::json& id, nlohmann::json body);
    void fail(const nlohmann::json& id, std::string_view code, std::string_view detail);

    // Control thread: one received frame: parse the header, dispatch, and answer an
    // escaped exception with "exception". A frame whose payload could not be kept is
    // answered "no_memory". `clip`: the clip the input reader made of the payload, if any.
    void handleFrame(host::Frame& frame, std::shared_ptr<host::Track> clip = nullptr);

    // Control thread, for a Host driven without run() (the request fuzz target): runs the
    // queued "load" jobs here, one after another, and answers each as the run loop would.
    void runQueuedLoads();

    [[nodiscard]] bool quitting() const noexcept { return quit.load(); }

private:
    // One parsed request to be run.
    struct Request {
        nlohmann::json id;
        std::string op;
        nlohmann::json header;
        std::vector<std::uint8_t> payload;
        std::shared_ptr<host::Track> clip;   // a "clip" request's samples, made by the input reader
        std::size_t droppedPayloadBytes = 0;  // its payload could not be kept: answered "no_memory"
        // Its engine's mixer frame count when the request was taken: a start that is retried
        // counts its "startIn" or "lead" from there. 0 when it names no engine.
        std::uint64_t takenFrame = 0;
    };
    // What became of a request that was run.
    enum class Outcome {
        Answered,   // its one reply has gone out
        Parked,     // nothing was answered or changed: it is to be run again a little later
    };
    // An operation that could not run yet (no free mixer slot, or no room in the command ring
    // of an output that has stalled) waits here, retried from the run loop every 5 ms while
    // the other engines are served and polled, until it goes through or 200 ms have passed
    // (then it is answered "busy"); the requests to its engine that arrive meanwhile queue
    // behind it and run in order once it is answered.
    struct Parked {
        std::deque<Request> requests;   // the front one is retried
        Clock::time_point giveUpAt;     // the front one's last try
        Clock::time_point nextTry;
        bool forSlot = false;           // the front one found the ring with room: it needs a slot
    };

    void handle(Message& message);
    // A request to an engine with a parked operation queues behind it; any other runs now.
    void handleRequest(Request request);
    // Runs one request. With `mayPark` false it is answered whatever happens.
    Outcome attempt(Request& request, bool mayPark);
    // The command table; sends exactly one reply (a later one for "load") unless parked.
    Outcome dispatch(Request& request, bool mayPark);
    // Parks `request` (the first for its engine) with its retries from `now` on.
    void park(const std::string& name, Request request, Clock::time_point now);
    // Retries the parked operations that are due and runs what queued behind those answered.
    void serviceParked(Clock::time_point now);
    // The earliest retry due, or `limit` when none comes sooner.
    [[nodiscard]] Clock::time_point nextRetry(Clock::time_point limit) const;
    void handleInputClosed(const InputClosed& closed);
    void handleLoaded(Loaded& loaded);
    void pollEngines(Clock::time_point now);
    void maybeSendPos(const std::string& name, EngineEntry& entry, Clock::time_point now, bool force);
    void transportReply(const nlohmann::json& id, const std::string& name, EngineEntry& entry,
                        host::PlayError result, nlohmann::json extra);
    void loaderMain();
    // One load job, decoded and logged; its file bytes are released.
    Loaded runLoad(LoadJob& job);
    void shutdown();
    EngineEntry* find(const std::string& name);

    // Engine creation and its two callbacks into the control process.
    void create(const nlohmann::json& id, const std::string& name);
    std::unique_ptr<host::Output> makeOutput(const std::string& name);
    // `output`: the engine's stream output, set once it is made (before it first opens).
    host::StreamSink pcmSink(std::string name, std::shared_ptr<const host::StreamOutput*> output);
    std::function<bool()> fallbackGuard(std::string name);

    // The engine operations (an unknown `op` is answered "unknown_op").
    Outcome engineOp(Request& request, const std::string& name, EngineEntry& entry, bool mayPark);
    void load(const nlohmann::json& id, const std::string& name, const nlohmann::json& header,
              std::vector<std::uint8_t>& payload);
    // "clip" with the samples the input reader made (`ready`); "bad_clip" without them.
    Outcome clip(const nlohmann::json& id, const std::string& name, EngineEntry& entry, const nlohmann::json& header,
                 std::shared_ptr<host::Track> ready, bool mayPark);
    // Whether an operation of this engine that has to be tried again may wait for that: the
    // run loop allows it (`mayPark`) and the engine is not refusing.
    bool mayWaitOn(EngineEntry& entry, bool mayPark);
    // Parked for a Retry when `mayPark`; else `answer` replies (a Retry as "busy", which
    // makes the engine refuse until its output renders again).
    Outcome settle(EngineEntry& entry, host::PlayError result, bool mayPark, const std::function<void()>& answer);
    // settle with transportReply as the answer.
    Outcome answerTransport(const nlohmann::json& id, const std::string& name, EngineEntry& entry,
                            host::PlayError result, nlohmann::json extra, bool mayPark);
    void output(const nlohmann::json& id, const std::string& name, EngineEntry& entry,
                const nlohmann::json& header);

    // Fields in the order they are destroyed backwards: the feeder last.
    bool nullOutput = false;
    std::string capturePath;
    bool songsCompressed = true;
    int inputFd = 0;
    // Capture files handed out in this run: no two engines, live or one after the other,
    // ever write the same file.
    std::set<std::string> capturePathsUsed;
    // Declared before the engines so that it is stopped after them: their voice streams go
    // first, and the feeder holds only weak references to them.
    std::unique_ptr<host::StreamFeeder> feeder;
    // Any thread: set once (exchange), never cleared. Relaxed reads are enough for the
    // loop; the writer reads it under its send lock.
    std::atomic<bool> quit{false};
    std::map<std::string, EngineEntry> engines;
    std::shared_ptr<MessageQueue> queue;
    // The only writer of the protocol channel; made after the queue (it reads its closing
    // flag) and finished by shutdown(), after the engines, whose streams send to it.
    std::unique_ptr<ProtocolWriter> writer;
    std::mutex loadMutex;                 // guards loadJobs and loadStop
    std::condition_variable loadCv;       // wakes the loader threads
    std::deque<LoadJob> loadJobs;
    bool loadStop = false;
    std::vector<std::thread> loaders;
    nlohmann::json helloReply;            // the "hello" body, built at the first "hello"
    std::function<std::unique_ptr<host::Output>(const std::string&)> cardOutput;
    // Engines (by name) with an operation parked and the requests queued behind it.
    std::map<std::string, Parked> parked;
};

}  // namespace zarn
