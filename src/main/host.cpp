#include "main/host.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <thread>
#include <utility>

#include "host/device_output.h"
#include "main/args.h"
#include "main/log.h"
#include "main/version.h"

namespace zarn {

namespace {

using nlohmann::json;
constexpr auto kPollInterval = std::chrono::milliseconds(20);
// A parked operation is tried again this often, for this long, before it is answered "busy".
constexpr auto kRetryPause = std::chrono::milliseconds(5);
constexpr auto kRetryFor = std::chrono::milliseconds(200);
constexpr std::size_t kReadBytes = 65536;
constexpr std::size_t kMaxEngineNameBytes = 128;
// Copying and serialising a JSON value recurse once per level of nesting, so a header
// nested a hundred thousand deep would overflow the stack; real requests nest a few levels.
constexpr int kMaxHeaderDepth = 512;
// True when arrays and objects in `text` nest deeper than kMaxHeaderDepth (the outermost
// counts as 1). Brackets inside strings are text; the parser judges everything else.
bool nestsTooDeep(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;   // the escaped character cannot end the string
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxHeaderDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// The op of a request header as the control thread will read it: "" when the header is
// no JSON object or nests too deep.
std::string requestOp(const std::string& header) {
    try {
        if (nestsTooDeep(header)) return {};
        const json parsed = json::parse(header, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
        return parsed.is_object() ? str(parsed, "op") : std::string();
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

void readAhead(InFrame& in, MessageQueue& queue) {
    const std::string& header = in.frame.header;
    std::vector<std::uint8_t>& payload = in.frame.payload;
    if (payload.empty() && header.find("quit") == std::string::npos && header.find('\\') == std::string::npos)
        return;
    const std::string op = requestOp(header);
    if (op == "quit") {
        queue.closing.store(true);
    } else if (op == "clip" && clipPayloadFits(payload.size())) {
        try {
            in.clip = makeClipTrack(payload);
            std::vector<std::uint8_t>().swap(payload);
        } catch (const std::bad_alloc&) {
            // Memory for the samples is short: answered like a payload that could not be
            // kept, and the payload goes now rather than being copied on the run loop.
            in.frame.droppedPayloadBytes = payload.size();
            std::vector<std::uint8_t>().swap(payload);
        }
    }
}

namespace {

// The input reader: frames from `fd` into the queue until end of input, a failed read or
// an out-of-step prefix, then exactly one InputClosed. It owns a reference to the queue
// and touches nothing else, so it is safe to leave it blocked in read() at exit.
void readInput(std::shared_ptr<MessageQueue> queue, int fd) {
    std::vector<std::uint8_t> buffer(kReadBytes, 0);
    host::FrameReader reader;
    const auto close = [&queue](std::string reason) {
        queue->closing.store(true);
        queue->push(InputClosed{std::move(reason)});
    };
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got == 0) {
            close("stdin closed");
            return;
        }
        if (got < 0) {
            close("stdin read failed");
            return;
        }
        reader.feed(buffer.data(), static_cast<std::size_t>(got));
        while (auto frame = reader.next()) {
            InFrame in{std::move(*frame), nullptr};
            readAhead(in, *queue);
            queue->push(std::move(in));
        }
        if (reader.broken()) {
            close(reader.error());
            return;
        }
    }
}

// loadTrack reports decoding failures as values, but a song decoded whole can still run
// out of memory; nothing above a loader thread would catch that, so it becomes the load's
// failure and the process keeps serving.
host::LoadResult loadGuarded(const LoadJob& job) {
    try {
        return host::loadTrack(job.isrc, job.bytes, job.options);
    } catch (const std::exception& e) {
        return {nullptr, "decode_failed", e.what()};
    } catch (...) {
        return {nullptr, "decode_failed", "unknown exception"};
    }
}

json helloBody(bool nullOutput, bool songsCompressed) {
    return json{{"protocol", kProtocolVersion}, {"version", kAppVersion}, {"rate", kRate},
                {"decoder", kDecoderName},      {"nullOutput", nullOutput},
                {"streams", true},              {"clips", true},
                {"swap", true},                 {"fadeOut", true},
                {"vemo", false},                {"songsCompressed", songsCompressed}};
}

}  // namespace

void MessageQueue::push(Message message) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back(std::move(message));
    }
    cv.notify_one();
}

Host::Host(HostConfig config)
    : nullOutput(config.nullOutput),
      capturePath(std::move(config.capturePath)),
      inputFd(config.inputFd),
      queue(std::make_shared<MessageQueue>()),
      writer(std::make_unique<ProtocolWriter>(quit, queue->closing)),
      cardOutput(std::move(config.cardOutput)) {}

Host::~Host() {
    // run() normally joined them; this covers a Host destroyed without run() finishing.
    shutdown();
}

void Host::push(Message message) { queue->push(std::move(message)); }

void Host::startFeeder() {
    // 6 s decoded ahead of every playing voice, topped up once the lead falls under 4 s.
    if (songsCompressed) feeder = std::make_unique<host::StreamFeeder>(288000, 192000);
}

void Host::run() {
    std::thread(readInput, queue, inputFd).detach();
    for (int i = 0; i < 2; ++i) loaders.emplace_back([this] { loaderMain(); });

    auto nextPoll = std::chrono::steady_clock::now();
    while (!quit.load()) {
        std::deque<Message> batch;
        {
            std::unique_lock<std::mutex> lock(queue->mutex);
            queue->cv.wait_until(lock, nextRetry(nextPoll), [&] { return !queue->messages.empty(); });
            batch.swap(queue->messages);
        }
        for (Message& message : batch) {
            if (quit.load()) break;   // the rest of the batch is dropped unhandled
            handle(message);
        }
        if (!parked.empty() && !quit.load()) serviceParked(std::chrono::steady_clock::now());
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextPoll) {
            pollEngines(now);
            nextPoll = now + kPollInterval;
        }
    }
    shutdown();
}

void Host::shutdown() {
    {
        std::lock_guard<std::mutex> lock(loadMutex);
        loadStop = true;
    }
    loadCv.notify_all();
    for (std::thread& t : loaders) {
        if (t.joinable()) t.join();
    }
    loaders.clear();
    engines.clear();
    // The replies and events queued before the end go out while the parent reads; stream
    // audio not yet written does not.
    writer->finish();
}

void Host::loaderMain() {
    for (;;) {
        LoadJob job;
        {
            std::unique_lock<std::mutex> lock(loadMutex);
            for (;;) {
                if (loadStop) return;   // tested first: queued jobs are never started
                if (!loadJobs.empty()) break;
                loadCv.wait(lock);
            }
            job = std::move(loadJobs.front());
            loadJobs.pop_front();
        }
        push(runLoad(job));
    }
}

Loaded Host::runLoad(LoadJob& job) {
    const auto t0 = Clock::now();
    host::LoadResult result = loadGuarded(job);
    const auto t1 = Clock::now();
    if (result.track) {
        const host::Track& t = *result.track;
        logf("loaded %s in %lld ms (%.1f s; %s, %.1f MB)", job.isrc.c_str(),
             static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count()),
             t.seconds, t.source ? "kept compressed" : "decoded whole",
             static_cast<double>(t.residentBytes) / 1048576.0);
    } else {
        logf("decode of %s failed: %s %s", job.isrc.c_str(), result.error.c_str(), result.detail.c_str());
    }
    // The file can be as large as the payload limit; only the result travels on.
    std::vector<std::uint8_t>().swap(job.bytes);
    return Loaded{std::move(job.id), std::move(job.engine), std::move(job.isrc), std::move(result)};
}

void Host::runQueuedLoads() {
    for (;;) {
        LoadJob job;
        {
            std::lock_guard<std::mutex> lock(loadMutex);
            if (loadJobs.empty()) return;
            job = std::move(loadJobs.front());
            loadJobs.pop_front();
        }
        Loaded loaded = runLoad(job);
        handleLoaded(loaded);
    }
}

void Host::handle(Message& message) {
    if (auto* in = std::get_if<InFrame>(&message)) {
        handleFrame(in->frame, std::move(in->clip));
    } else if (auto* loaded = std::get_if<Loaded>(&message)) {
        handleLoaded(*loaded);
    } else {
        handleInputClosed(std::get<InputClosed>(message));
    }
}

void Host::handleFrame(host::Frame& frame, std::shared_ptr<host::Track> clip) {
    if (nestsTooDeep(frame.header)) {
        logf("unparseable header: nested deeper than %d levels", kMaxHeaderDepth);
        return;
    }
    json header;
    try {
        header = json::parse(frame.header, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const json::exception& e) {
        logf("unparseable header: %s", e.what());
        return;
    }
    if (!header.is_object()) return;
    const auto idIt = header.find("id");
    const json id = idIt == header.end() ? json(nullptr) : *idIt;
    std::string op = str(header, "op");
    handleRequest(Request{id, std::move(op), std::move(header), std::move(frame.payload), std::move(clip),
                          frame.droppedPayloadBytes});
}

void Host::handleRequest(Request request) {
    const std::string& op = request.op;
    const bool processWide = op == "hello" || op == "devices" || op == "vemoCards" || op == "quit";
    const std::string name = processWide ? std::string() : str(request.header, "engine");
    if (!processWide) {
        if (const EngineEntry* entry = find(name)) request.takenFrame = entry->engine->mixer().framesRendered();
        const auto it = parked.find(name);
        if (it != parked.end()) {
            it->second.requests.push_back(std::move(request));
            return;
        }
    }
    if (attempt(request, true) == Outcome::Parked) park(name, std::move(request), Clock::now());
}

Host::Outcome Host::attempt(Request& request, bool mayPark) {
    if (request.droppedPayloadBytes != 0) {   // answered in its turn, like any request
        logf("op %s: no memory for its %zu-byte payload -- refused", request.op.c_str(), request.droppedPayloadBytes);
        fail(request.id, "no_memory",
             "no memory for a payload of " + std::to_string(request.droppedPayloadBytes) + " bytes");
        return Outcome::Answered;
    }
    try {
        return dispatch(request, mayPark);
    } catch (const std::exception& e) {
        logf("op %s threw: %s", request.op.c_str(), e.what());
        fail(request.id, "exception", e.what());
    }
    return Outcome::Answered;
}

void Host::park(const std::string& name, Request request, Clock::time_point now) {
    Parked& p = parked[name];
    p.giveUpAt = now + kRetryFor;
    p.nextTry = now + kRetryPause;
    const EngineEntry* entry = find(name);
    p.forSlot = entry != nullptr && entry->engine->commandRoomFree();
    p.requests.push_front(std::move(request));
}

void Host::serviceParked(Clock::time_point now) {
    for (auto it = parked.begin(); it != parked.end();) {
        if (quit.load()) return;
        Parked& p = it->second;
        if (now < p.nextTry) {
            ++it;
            continue;
        }
        // A retry only when it can succeed: the ring has room and, for a start that found no
        // slot, a slot is free; or when the last one is due. (The engine is still there:
        // every request to it, a "dispose" too, queues behind.)
        EngineEntry* entry = find(it->first);
        const bool lastTry = now >= p.giveUpAt;
        const bool ready = entry == nullptr || (entry->engine->commandRoomFree() &&
                                                (!p.forSlot || entry->engine->slotFree()));
        if (!lastTry && !ready) {
            p.nextTry = now + kRetryPause;
            ++it;
            continue;
        }
        if (attempt(p.requests.front(), !lastTry) == Outcome::Parked) {
            p.nextTry = now + kRetryPause;
            p.forSlot = entry != nullptr && entry->engine->commandRoomFree();
            ++it;
            continue;
        }
        p.requests.pop_front();
        // What queued behind it runs in order, until one of those has to wait in turn (none
        // does while the engine refuses: they are answered at once).
        while (!p.requests.empty() && !quit.load()) {
            if (attempt(p.requests.front(), true) == Outcome::Parked) {
                Request again = std::move(p.requests.front());
                p.requests.pop_front();
                park(it->first, std::move(again), Clock::now());
                break;
            }
            p.requests.pop_front();
        }
        if (p.requests.empty()) {
            it = parked.erase(it);
        } else {
            ++it;
        }
    }
}

Host::Clock::time_point Host::nextRetry(Clock::time_point limit) const {
    for (const auto& [name, p] : parked) limit = std::min(limit, p.nextTry);
    return limit;
}

void Host::handleInputClosed(const InputClosed& closed) {
    logf("%s -- exiting", closed.reason.c_str());
    quit.exchange(true);
}

void Host::handleLoaded(Loaded& loaded) {
    EngineEntry* entry = find(loaded.engine);
    if (entry == nullptr) {
        fail(loaded.id, "disposed", "");   // the engine went while the song decoded
        return;
    }
    host::LoadResult& result = loaded.result;
    if (!result.track) {
        fail(loaded.id, result.error.empty() ? std::string("decode_failed") : result.error, result.detail);
        return;
    }
    const host::Track& track = *result.track;
    json body{{"isrc", track.isrc},
              {"duration", track.seconds},
              {"lufs", std::isfinite(track.lufs) ? json(track.lufs) : json(nullptr)},
              {"tailSec", track.tailSec}};
    body["evicted"] = entry->engine->addTrack(std::move(result.track));
    reply(loaded.id, std::move(body));
}

void Host::send(const json& header, std::span<const std::uint8_t> payload) {
    const std::string text = header.dump(-1, ' ', false, json::error_handler_t::replace);
    writer->send(host::encodeFrame(text, payload));
}

void Host::reply(const json& id, json body) {
    body["id"] = id;
    if (!body.contains("ok")) body["ok"] = true;
    send(body);
}

void Host::fail(const json& id, std::string_view code, std::string_view detail) {
    json body{{"ok", false}, {"error", code}};
    if (!detail.empty()) body["detail"] = detail;
    reply(id, std::move(body));
}

Host::EngineEntry* Host::find(const std::string& name) {
    const auto it = engines.find(name);
    return it == engines.end() ? nullptr : &it->second;
}

Host::Outcome Host::dispatch(Request& request, bool mayPark) {
    const json& id = request.id;
    const std::string& op = request.op;
    const json& header = request.header;
    if (op == "hello") {
        // Its fields are fixed once the process runs; build the object once.
        if (helloReply.is_null()) helloReply = helloBody(nullOutput, songsCompressed);
        reply(id, helloReply);
        return Outcome::Answered;
    }
    if (op == "devices") {
        json list = json::array();
        if (nullOutput) {
            list.push_back({{"name", "Null Output A"}, {"isDefault", false}});
            list.push_back({{"name", "Null Output B"}, {"isDefault", false}});
        } else {
            for (const host::DeviceEntry& device : host::listDevices())
                list.push_back({{"name", device.name}, {"isDefault", device.isDefault}});
        }
        reply(id, json{{"devices", std::move(list)}});
        return Outcome::Answered;
    }
    if (op == "vemoCards") {
        reply(id, json{{"running", false}, {"cards", json::array()}, {"managed", json::array()},
                       {"disabled", true}});
        return Outcome::Answered;
    }
    if (op == "quit") {
        reply(id, json::object());
        quit.exchange(true);
        return Outcome::Answered;
    }

    const std::string name = str(header, "engine");
    if (name.empty() || name.size() > kMaxEngineNameBytes) {
        fail(id, "bad_engine", "");
        return Outcome::Answered;
    }
    if (op == "create") {
        create(id, name);
        return Outcome::Answered;
    }
    if (op == "dispose") {
        // The engine closes its output first: a running stream's last "pcm" chunk goes out
        // before this reply.
        engines.erase(name);
        reply(id, json::object());
        return Outcome::Answered;
    }
    EngineEntry* entry = find(name);
    if (entry == nullptr) {
        fail(id, "no_engine", "");
        return Outcome::Answered;
    }
    if (header.contains("seq")) entry->seq = std::max(entry->seq, u64(header, "seq"));
    return engineOp(request, name, *entry, mayPark);
}

}  // namespace zarn
