#include "main/host.h"

#include <unistd.h>

#include <exception>
#include <utility>

#include "host/device_output.h"
#include "main/args.h"
#include "main/log.h"
#include "main/version.h"

namespace zarn {

int g_protoFd = 1;

namespace {

using nlohmann::json;
constexpr auto kPollInterval = std::chrono::milliseconds(20);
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

// The input reader: frames from `fd` into the queue until end of input, a failed read or
// an out-of-step prefix, then exactly one InputClosed. It owns a reference to the queue
// and touches nothing else, so it is safe to leave it blocked in read() at exit.
void readInput(std::shared_ptr<MessageQueue> queue, int fd) {
    std::vector<std::uint8_t> buffer(kReadBytes, 0);
    host::FrameReader reader;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got == 0) {
            queue->push(InputClosed{"stdin closed"});
            return;
        }
        if (got < 0) {
            queue->push(InputClosed{"stdin read failed"});
            return;
        }
        reader.feed(buffer.data(), static_cast<std::size_t>(got));
        while (auto frame = reader.next()) queue->push(InFrame{std::move(*frame)});
        if (reader.broken()) {
            queue->push(InputClosed{reader.error()});
            return;
        }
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
      queue(std::make_shared<MessageQueue>()) {}

Host::~Host() {
    // run() normally joined them; this covers a Host destroyed without run() finishing.
    shutdown();
}

void Host::push(Message message) { queue->push(std::move(message)); }

void Host::run() {
    std::thread(readInput, queue, inputFd).detach();
    for (int i = 0; i < 2; ++i) loaders.emplace_back([this] { loaderMain(); });

    auto nextPoll = std::chrono::steady_clock::now();
    while (!quit.load()) {
        std::deque<Message> batch;
        {
            std::unique_lock<std::mutex> lock(queue->mutex);
            queue->cv.wait_until(lock, nextPoll, [&] { return !queue->messages.empty(); });
            batch.swap(queue->messages);
        }
        for (Message& message : batch) {
            if (quit.load()) break;   // the rest of the batch is dropped unhandled
            handle(message);
        }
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
        // Jobs come from the "load" command, which arrives with the engine commands; until
        // then nothing queues one, and a job would only travel back unanswered.
        job.bytes = {};
        push(Loaded{std::move(job.id), std::move(job.engine), std::move(job.isrc)});
    }
}

void Host::handle(Message& message) {
    if (auto* in = std::get_if<InFrame>(&message)) {
        handleFrame(in->frame);
    } else if (auto* loaded = std::get_if<Loaded>(&message)) {
        handleLoaded(*loaded);
    } else {
        handleInputClosed(std::get<InputClosed>(message));
    }
}

void Host::handleFrame(host::Frame& frame) {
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
    const std::string op = str(header, "op");
    try {
        dispatch(id, op, header, frame.payload);
    } catch (const std::exception& e) {
        logf("op %s threw: %s", op.c_str(), e.what());
        fail(id, "exception", e.what());
    }
}

void Host::handleInputClosed(const InputClosed& closed) {
    logf("%s -- exiting", closed.reason.c_str());
    quit.exchange(true);
}

void Host::handleLoaded(Loaded& loaded) {
    if (find(loaded.engine) == nullptr) {
        fail(loaded.id, "disposed", "");
        return;
    }
    fail(loaded.id, "decode_failed", "");
}

void Host::pollEngines(std::chrono::steady_clock::time_point now) {
    (void)now;   // engines report their events and positions here
}

void Host::send(const json& header, std::span<const std::uint8_t> payload) {
    const std::string text = header.dump(-1, ' ', false, json::error_handler_t::replace);
    std::vector<std::uint8_t> bytes = host::encodeFrame(text, payload);
    std::lock_guard<std::mutex> lock(outMutex);
    if (quit.load()) return;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(g_protoFd, bytes.data() + done, bytes.size() - done);
        if (wrote <= 0) {   // no retry, also not after an interrupted call
            logf("stdout closed -- exiting");
            quit.exchange(true);
            return;
        }
        done += static_cast<std::size_t>(wrote);
    }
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

void Host::dispatch(const json& id, const std::string& op, const json& header,
                    std::vector<std::uint8_t>& payload) {
    (void)payload;
    if (op == "hello") {
        // Its fields are fixed once the process runs; build the object once.
        if (helloReply.is_null()) helloReply = helloBody(nullOutput, songsCompressed);
        reply(id, helloReply);
        return;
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
        return;
    }
    if (op == "vemoCards") {
        reply(id, json{{"running", false}, {"cards", json::array()}, {"managed", json::array()},
                       {"disabled", true}});
        return;
    }
    if (op == "quit") {
        reply(id, json::object());
        quit.exchange(true);
        return;
    }

    const std::string name = str(header, "engine");
    if (name.empty() || name.size() > kMaxEngineNameBytes) {
        fail(id, "bad_engine", "");
        return;
    }
    EngineEntry* entry = find(name);
    if (entry == nullptr) {
        fail(id, "no_engine", "");
        return;
    }
    if (header.contains("seq")) entry->seq = std::max(entry->seq, u64(header, "seq"));
    fail(id, "unknown_op", op);
}

}  // namespace zarn
