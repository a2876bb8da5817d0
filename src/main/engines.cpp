// Engine creation and wiring, and what the engines tell the parent: transport replies,
// events from each poll and the "pos" reports.
#include <unistd.h>

#include <cmath>
#include <utility>

#include "host/device_output.h"
#include "host/null_output.h"
#include "host/routing_output.h"
#include "main/host.h"
#include "main/log.h"
#include "main/version.h"

namespace zarn {

namespace {

using nlohmann::json;

// Reports while playing are at least this far apart.
constexpr auto kPosInterval = std::chrono::nanoseconds(250000000);
// A stream held this long waiting for the parent is past what its pacing catches up on
// (it goes on with the delay), so the hold is logged.
constexpr auto kHoldLogAfter = std::chrono::milliseconds(250);

json nullIfNotFinite(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

bool isAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::string captureFilePath(const std::string& dir, const std::string& name, long pid) {
    std::string file = name;
    for (char& c : file) {
        if (!isAsciiAlnum(static_cast<unsigned char>(c))) c = '_';
    }
    return dir + "/" + file + "-" + std::to_string(pid) + ".wav";
}

json statusJson(const host::EngineStatus& status) {
    return json{{"playing", status.playing},
                {"isrc", status.isrc},
                {"voice", status.voice},
                {"position", status.position},
                {"duration", status.duration},
                {"rate", status.rate},
                {"gliding", status.gliding},
                {"levelDb", nullIfNotFinite(status.levelDb)},
                {"reductionDb", nullIfNotFinite(status.reductionDb)},
                {"outputOpen", status.outputOpen}};
}

// ---- creation ----

void Host::create(const json& id, const std::string& name) {
    if (find(name) != nullptr) {   // an existing engine is left exactly as it is
        reply(id, json::object());
        return;
    }
    EngineEntry entry;
    // The sink asks its output whether it is closing; the output is made after the sink.
    auto output = std::make_shared<const host::StreamOutput*>(nullptr);
    auto stream = std::make_unique<host::StreamOutput>(pcmSink(name, output), 480, 2400);
    *output = stream.get();
    stream->setStopHook([w = writer.get()] { w->wakeStreams(); });
    entry.stream = stream.get();
    std::unique_ptr<host::Output> card = makeOutput(name);
    auto routing = std::make_unique<host::RoutingOutput>(std::move(card), std::move(stream), nullptr);
    entry.engine = std::make_unique<host::Engine>(std::move(routing), kRate);
    entry.engine->feeder = feeder.get();
    entry.engine->setFallbackGuard(fallbackGuard(name));
    engines.emplace(name, std::move(entry));
    logf("engine %s created", name.c_str());
    reply(id, json::object());
}

std::unique_ptr<host::Output> Host::makeOutput(const std::string& name) {
    if (cardOutput) return cardOutput(name);
    if (!nullOutput) return std::make_unique<host::DeviceOutput>();
    if (capturePath.empty()) return std::make_unique<host::NullOutput>("", 480);
    // "Main Bar" and "Main_Bar" map to one file, and so does an engine created again after
    // "dispose". A simulated card truncates its file when it creates it, so a path handed
    // out before in this run gets a number instead: no capture is ever overwritten.
    const std::string plain = captureFilePath(capturePath, name, static_cast<long>(::getpid()));
    std::string path = plain;
    for (unsigned n = 2; capturePathsUsed.count(path) != 0; ++n)
        path = plain.substr(0, plain.size() - 4) + "-" + std::to_string(n) + ".wav";
    if (path != plain)
        logf("engine %s: capture file %s is already in use -- capturing to %s", name.c_str(), plain.c_str(),
             path.c_str());
    capturePathsUsed.insert(path);
    return std::make_unique<host::NullOutput>(path, 480);
}

host::StreamSink Host::pcmSink(std::string name, std::shared_ptr<const host::StreamOutput*> output) {
    // Stream thread: touches only the quit flag, the writer and its own output's open flag.
    // A chunk that finds a second of its stream still unread waits until the parent has read
    // (only this stream's thread waits, so its output stalls while everything else goes on),
    // or until the output is closed; the final chunk of an open never waits. A hold longer
    // than its pacing catches up on (the stream then keeps the delay) is logged, and its end.
    auto backlog = std::make_shared<ProtocolWriter::Stream>();
    return [this, name = std::move(name), output = std::move(output), backlog](const host::StreamChunk& chunk) {
        if (quit.load(std::memory_order_relaxed)) return;
        const char* id = chunk.stream ? chunk.stream : "";
        if (!chunk.last) {
            const std::function<bool()> closing = [&output] { return *output == nullptr || !(*output)->isOpen(); };
            const auto heldAt = Clock::now();
            if (!writer->waitForRoom(*backlog, heldAt + kHoldLogAfter, closing)) {
                logf("engine %s: stream %s has a second of chunks unread -- holding the stream until the parent reads",
                     name.c_str(), id);
                while (!writer->waitForRoom(*backlog, Clock::now() + kHoldLogAfter, closing)) {
                }
                if (!quit.load(std::memory_order_relaxed) && !closing()) {
                    logf("engine %s: stream %s goes on after %.1f s held (n %llu)", name.c_str(), id,
                         std::chrono::duration<double>(Clock::now() - heldAt).count(),
                         static_cast<unsigned long long>(chunk.n));
                }
            }
        }
        const json header{{"ev", "pcm"},       {"engine", name},       {"stream", id},
                          {"n", chunk.n},      {"first", chunk.first}, {"last", chunk.last},
                          {"rate", chunk.rate}, {"channels", 2},       {"frames", chunk.frames}};
        // Samples are little-endian 16-bit in memory on every platform this builds for.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk.pcm);
        const std::span<const std::uint8_t> payload(bytes, bytes == nullptr ? 0 : std::size_t{chunk.frames} * 4);
        const std::string text = header.dump(-1, ' ', false, json::error_handler_t::replace);
        (void)writer->sendChunk(host::encodeFrame(text, payload), backlog, chunk.frames);
    };
}

std::function<bool()> Host::fallbackGuard(std::string name) {
    // Control thread (inside Engine::poll): no two engines come to share the default card
    // through fallback.
    return [this, name = std::move(name)] {
        for (const auto& [other, entry] : engines) {
            if (other != name && entry.engine && entry.engine->onSoundCard()) return false;
        }
        return true;
    };
}

// ---- replies, events and positions ----

void Host::transportReply(const json& id, const std::string& name, EngineEntry& entry, host::PlayError result,
                          json extra) {
    if (result != host::PlayError::Ok) {
        reply(id, json{{"ok", false},
                       {"error", host::playErrorCode(result)},
                       {"status", statusJson(entry.engine->status())}});
        return;
    }
    extra["status"] = statusJson(entry.engine->status());
    reply(id, std::move(extra));
    maybeSendPos(name, entry, Clock::now(), true);
}

void Host::pollEngines(Clock::time_point now) {
    for (auto& [name, entry] : engines) {
        for (const host::EngineEvent& event : entry.engine->poll(now)) {
            json frame{{"engine", name}, {"voice", event.voice}, {"isrc", event.isrc}, {"seq", entry.seq}};
            using Kind = host::EngineEvent::Kind;
            switch (event.kind) {
                case Kind::Ended:
                    frame["ev"] = "ended";
                    break;
                case Kind::Lost:
                    logf("engine %s: no card to play on (%s) -- the page holds the song", name.c_str(),
                         event.detail.c_str());
                    frame.update({{"ev", "device"}, {"kind", "lost"}, {"detail", event.detail}});
                    break;
                case Kind::Fallback:
                    logf("engine %s: card \"%s\" would not open -- on the default for now", name.c_str(),
                         event.detail.c_str());
                    frame.update({{"ev", "device"}, {"kind", "fallback"}, {"detail", event.detail}});
                    break;
                case Kind::Restored:
                    logf("engine %s: back on card \"%s\"", name.c_str(), event.detail.c_str());
                    frame.update({{"ev", "device"}, {"kind", "restored"}, {"detail", event.detail}});
                    break;
                case Kind::ClipEnded:
                    frame.update({{"ev", "clipEnded"}, {"clipId", event.voice}});
                    break;
                case Kind::Note:
                    logf("engine %s: %s", name.c_str(), event.detail.c_str());
                    continue;
            }
            send(frame);
        }
        maybeSendPos(name, entry, now, false);
        if (quit.load()) return;   // a failed write: the engines after this one wait
    }
}

void Host::maybeSendPos(const std::string& name, EngineEntry& entry, Clock::time_point now, bool force) {
    const host::EngineStatus status = entry.engine->status();
    const bool unchanged = entry.posSent && status.playing == entry.lastPlaying && status.isrc == entry.lastIsrc &&
                           status.voice == entry.lastVoice;
    if (!force && unchanged && (!status.playing || now - entry.lastPosAt < kPosInterval)) return;
    entry.lastPosAt = now;
    entry.lastPlaying = status.playing;
    entry.lastIsrc = status.isrc;
    entry.lastVoice = status.voice;
    entry.posSent = true;
    json frame = statusJson(status);
    frame.update({{"ev", "pos"}, {"engine", name}, {"seq", entry.seq}});
    send(frame);
}

}  // namespace zarn
