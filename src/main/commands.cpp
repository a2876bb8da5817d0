// The engine operations of the command table: loading and playback, sound settings, the
// output and the network stream. Each reads its keys, makes one engine call and answers.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "main/args.h"
#include "main/host.h"
#include "main/log.h"
#include "main/version.h"

namespace zarn {

namespace {

using nlohmann::json;

constexpr std::size_t kMaxIsrcBytes = 64;
constexpr std::size_t kClipFrameBytes = 4;                 // 16-bit stereo
constexpr std::size_t kMaxClipBytes = 900ull * 48000 * 4;  // 900 s

// A group of values is set whole: a key left out takes its default.
host::RoomSettings readRoom(const json& header) {
    host::RoomSettings room;
    const auto eqIt = header.find("eq");
    const json eq = eqIt != header.end() && eqIt->is_object() ? *eqIt : json::object();
    room.lo = num(eq, "lo", 0.5);
    room.mi = num(eq, "mi", 0.5);
    room.hi = num(eq, "hi", 0.5);
    room.pan = num(eq, "pan", 0.5);
    room.attenuationDb = num(header, "attenuationDb", 0);
    room.context = str(header, "context");
    room.targetLufs = num(header, "targetLufs", -16);
    return room;
}

// Band gains in order; an element that is not a number counts as 0 dB.
std::vector<double> readGains(const json& header) {
    std::vector<double> gains;
    const auto it = header.find("gains");
    if (it == header.end() || !it->is_array()) return gains;
    for (const json& v : *it) gains.push_back(v.is_number() ? v.get<double>() : 0.0);
    return gains;
}

// The loudness the parent already knows: both keys present, "tailSec" a number and "lufs"
// a number or null; taken as they are.
void readLoudness(const json& header, host::LoadOptions& options) {
    const auto lufs = header.find("lufs");
    const auto tail = header.find("tailSec");
    if (lufs == header.end() || tail == header.end() || !tail->is_number()) return;
    if (!lufs->is_number() && !lufs->is_null()) return;
    options.haveLoudness = true;
    options.lufs = lufs->is_null() ? -std::numeric_limits<double>::infinity() : lufs->get<double>();
    options.tailSec = tail->get<double>();
}

std::uint64_t cacheLimit(double n) {
    return static_cast<std::uint64_t>(n < 1 ? 1.0 : std::min(n, 16.0));
}

}  // namespace

Host::Outcome Host::engineOp(Request& request, const std::string& name, EngineEntry& entry, bool mayPark) {
    const json& id = request.id;
    const std::string& op = request.op;
    const json& header = request.header;
    std::vector<std::uint8_t>& payload = request.payload;
    host::Engine& engine = *entry.engine;
    // An operation that cannot run yet answers Retry having changed nothing; it is tried
    // again from the run loop rather than waited for here, holding every engine.
    Outcome outcome = Outcome::Answered;
    const auto transport = [&](host::PlayError result, json extra = json::object()) {
        outcome = answerTransport(id, name, entry, result, std::move(extra), mayPark);
    };
    if (op == "load") {
        load(id, name, header, payload);
    } else if (op == "has") {
        reply(id, json{{"loaded", engine.hasTrack(str(header, "isrc"))}});
    } else if (op == "cacheMax") {
        reply(id, json{{"evicted", engine.setCacheMax(cacheLimit(num(header, "n", 2)))}});
    } else if (op == "play") {
        const std::string isrc = str(header, "isrc");
        const double offset = num(header, "offset", 0);
        const std::uint64_t voice = u64(header, "voice");
        transport(engine.play(isrc, offset, voice, num(header, "fadeOut", 0)));
    } else if (op == "swap") {
        const std::string isrc = str(header, "isrc");
        const std::uint64_t voice = u64(header, "voice");
        transport(engine.swap(isrc, voice, num(header, "lead", 0.05), request.takenFrame));
    } else if (op == "crossfade") {
        host::CrossfadeArgs args;
        args.isrc = str(header, "isrc");
        args.voice = u64(header, "voice");
        args.seconds = num(header, "seconds", 0);
        args.startIn = num(header, "startIn", 0);
        args.offset = num(header, "offset", 0);
        args.rate = num(header, "rate", 1);
        args.glideStartAfter = num(header, "glideStartAfter", 0);
        args.glideEndAfter = num(header, "glideEndAfter", 0);
        args.takenFrame = request.takenFrame;
        transport(engine.crossfade(args));
    } else if (op == "pause") {
        host::PlayError result = host::PlayError::Ok;
        const double position = engine.pause(&result);
        transport(result, json{{"position", position}});
    } else if (op == "resume") {
        transport(engine.resume(u64(header, "voice")));
    } else if (op == "seek") {
        const double seconds = num(header, "seconds", 0);
        transport(engine.seek(seconds, u64(header, "voice")));
    } else if (op == "stop") {
        transport(engine.stop());
    } else if (op == "unload") {
        transport(engine.unload());
    } else if (op == "status") {
        json status = statusJson(engine.status());
        reply(id, json{{"status", std::move(status)}, {"residentBytes", engine.residentBytes()}});
    } else if (op == "clip") {
        outcome = clip(id, name, entry, header, request.clip, mayPark);
    } else if (op == "clipStop") {
        // Refused only when the output has stalled and the clip's fade cannot be queued; tried
        // again meanwhile while the song it gives back waits for a voice. Its last try is
        // answered ok once it has ended the clip: the song then comes back when a voice is free.
        const host::PlayError result = engine.stopClip(!mayWaitOn(entry, mayPark));
        outcome = settle(entry, result, mayPark, [&] {
            if (result != host::PlayError::Ok) {
                fail(id, host::playErrorCode(result), "");
            } else {
                reply(id, json::object());
            }
        });
    } else if (op == "volume") {
        engine.setVolume(num(header, "v", 1));
        reply(id, json::object());
    } else if (op == "room") {
        engine.setRoom(readRoom(header));
        reply(id, json::object());
    } else if (op == "userEq") {
        std::vector<double> gains = readGains(header);
        engine.setUserEq(gains, num(header, "preamp", 0));
        reply(id, json::object());
    } else if (op == "output") {
        output(id, name, entry, header);
    } else if (op == "streamPace") {
        entry.stream->setPace(num(header, "factor", 1));
        reply(id, json{{"pace", entry.stream->pace()}});
    } else if (op == "streamBurst") {
        entry.stream->burst(num(header, "seconds", 0));
        reply(id, json::object());
    } else {
        fail(id, "unknown_op", op);
    }
    return outcome;
}

void Host::load(const json& id, const std::string& name, const json& header, std::vector<std::uint8_t>& payload) {
    std::string isrc = str(header, "isrc");
    if (isrc.empty() || isrc.size() > kMaxIsrcBytes) {
        fail(id, "bad_isrc", "");
        return;
    }
    if (payload.empty()) {
        fail(id, "no_bytes", "");
        return;
    }
    LoadJob job;
    job.id = id;
    job.engine = name;
    job.isrc = std::move(isrc);
    job.bytes = std::move(payload);   // the frame keeps no copy of the song
    job.options.rate = kRate;
    job.options.channels = 2;
    job.options.keepCompressed = songsCompressed;
    readLoudness(header, job.options);
    {
        std::lock_guard<std::mutex> lock(loadMutex);
        loadJobs.push_back(std::move(job));
    }
    loadCv.notify_one();
}

bool clipPayloadFits(std::size_t bytes) noexcept {
    return bytes != 0 && bytes % kClipFrameBytes == 0 && bytes <= kMaxClipBytes;
}

std::shared_ptr<host::Track> makeClipTrack(std::span<const std::uint8_t> payload) {
    auto track = std::make_shared<host::Track>();
    track->isrc = "clip";
    track->pcm.resize(payload.size() / 2);
    // Little-endian 16-bit on the wire and in memory on every platform this builds for.
    std::memcpy(track->pcm.data(), payload.data(), payload.size());
    track->sampleRate = kRate;
    track->channels = 2;
    track->frames = payload.size() / kClipFrameBytes;
    track->seconds = static_cast<double>(track->frames) / kRate;
    track->sourceRate = kRate;
    track->primingFrames = 0;
    track->lufs = -std::numeric_limits<double>::infinity();
    track->tailSec = 0;
    track->residentBytes = 0;
    return track;
}

Host::Outcome Host::clip(const json& id, const std::string& name, EngineEntry& entry, const json& header,
                         std::shared_ptr<host::Track> ready, bool mayPark) {
    // The input reader made the samples of every clip whose payload fits (readAhead): a
    // clip of up to 172.8 MB is never copied on the run loop. Without them there is no clip.
    // `ready` is shared with the request, so a clip parked for a retry keeps its samples.
    std::shared_ptr<host::Track> track = std::move(ready);
    if (!track) {
        fail(id, "bad_clip", "");
        return Outcome::Answered;
    }
    const double seconds = track->seconds;
    const std::uint64_t clipId = u64(header, "clipId");
    const double fadeSec = num(header, "fadeSec", 0.8);
    return answerTransport(id, name, entry, entry.engine->playClip(std::move(track), clipId, fadeSec),
                           json{{"duration", seconds}}, mayPark);
}

bool Host::mayWaitOn(EngineEntry& entry, bool mayPark) {
    if (entry.refusing && entry.engine->mixer().framesRendered() != entry.refusedAtFrame) entry.refusing = false;
    return mayPark && !entry.refusing;
}

Host::Outcome Host::settle(EngineEntry& entry, host::PlayError result, bool mayPark,
                           const std::function<void()>& answer) {
    if (result == host::PlayError::Retry) {
        if (mayWaitOn(entry, mayPark)) return Outcome::Parked;   // no reply now: the run loop tries again
        // Given up on: the room a start made for its voice is taken back, so "busy" leaves
        // the sound as it was. Should the output have taken it meanwhile (it renders again),
        // a voice comes free within a block: the start is tried again rather than refused.
        if (!entry.engine->withdrawRoom()) return Outcome::Parked;
        // Its wait has run out, or an earlier one's has and nothing has rendered since: the
        // output has stalled. What comes for this engine meanwhile is answered "busy" at
        // once, so a backlog drains in one pass rather than one wait per request.
        if (!entry.refusing) {
            entry.refusing = true;
            entry.refusedAtFrame = entry.engine->mixer().framesRendered();
        }
    }
    answer();
    return Outcome::Answered;
}

Host::Outcome Host::answerTransport(const json& id, const std::string& name, EngineEntry& entry,
                                    host::PlayError result, json extra, bool mayPark) {
    return settle(entry, result, mayPark, [&] { transportReply(id, name, entry, result, std::move(extra)); });
}

void Host::output(const json& id, const std::string& name, EngineEntry& entry, const json& header) {
    const std::string wanted = str(header, "name");
    const host::OutputResult result = entry.engine->setOutput(wanted);
    if (result.reason != "unchanged") {
        logf("engine %s card \"%s\": %s%s%s", name.c_str(), wanted.empty() ? "(default)" : wanted.c_str(),
             result.reason.c_str(), result.detail.empty() ? "" : " -- ", result.detail.c_str());
    }
    json body{{"ok", result.ok}, {"reason", result.reason}};
    if (!result.ok) body["error"] = result.reason;
    if (!result.detail.empty()) body["detail"] = result.detail;
    reply(id, std::move(body));
}

}  // namespace zarn
