// Engine structure: construction and teardown, the render callback, the master gain, the
// track cache, position and status, and opening the output on first need.
#include "host/engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "dsp/gain.h"
#include "host/stream_output.h"

namespace zarn::host {
namespace {

// The most commands one operation queues: a commit, and a stop or fade for each slot at
// each of its steps (slots cut to make room, other voices faded, the clip, the old lead),
// with room to spare.
constexpr std::uint64_t kCommandsPerOperation = 4 * engine::Mixer::kSlots;

}  // namespace

const char* playErrorCode(PlayError error) noexcept {
    switch (error) {
        case PlayError::Ok: return "ok";
        case PlayError::NotLoaded: return "not_loaded";
        case PlayError::NoOutput: return "no_output";
        case PlayError::Busy: return "busy";
        case PlayError::Retry: return "busy";   // retried no more
        case PlayError::NotSwappable: return "not_swappable";
    }
    return "unknown";
}

Engine::Engine(std::unique_ptr<Output> output, std::uint32_t sampleRate)
    : output_(std::move(output)), sampleRate_(sampleRate == 0 ? 48000 : sampleRate) {
    chain_.prepare(sampleRate_, 2);
    mixer_.prepare(sampleRate_, 2);
    mixer_.setChain(&chain_);
    applyMaster();
    lastActive_ = EngineClock::now();
}

Engine::~Engine() {
    // The render callback points into this engine: stop it before any member goes.
    if (output_) output_->close();
}

void Engine::render(float* out, std::uint32_t frames, std::uint32_t channels) noexcept {
    if (channels == 2) {
        mixer_.render(out, frames, 2);
    } else if (out != nullptr) {
        std::fill(out, out + static_cast<std::size_t>(frames) * channels, 0.0f);
    }
}

void Engine::applyMaster() {
    const double v = std::isfinite(volume_) ? std::clamp(volume_, 0.0, 1.0) : 0.0;
    // An attenuation only ever lowers the level: a positive one would lift the song past
    // the limiter, which sits before the master gain, and clip it.
    const double a = std::isfinite(room_.attenuationDb) ? std::min(room_.attenuationDb, 0.0) : 0.0;
    const double g = v * dsp::dbToGain(a);
    if (output_ && output_->isOpen()) {
        // Coalesced in the mixer: it takes no ring entry, so it cannot be refused.
        (void)mixer_.pushMasterGain(g);
    } else {
        // Nothing renders: set it outright, so the first rendered frame already has it
        // rather than gliding there from the old value.
        mixer_.snapMasterGain(g);
    }
}

// ---- Track cache ---------------------------------------------------------------------------

std::vector<std::string> Engine::addTrack(SharedTrack track) {
    if (!track) return {};
    const auto same = std::find_if(cache_.begin(), cache_.end(),
                                   [&](const auto& entry) { return entry.first == track->isrc; });
    if (same != cache_.end()) cache_.erase(same);  // replaced, not evicted
    cache_.emplace_back(track->isrc, std::move(track));
    return evict();
}

// Oldest first, sparing the lead's song; the newest entry is not protected.
std::vector<std::string> Engine::evict() {
    const std::uint64_t limit = std::max<std::uint64_t>(cacheMax_, 1);
    std::vector<std::string> evicted;
    for (auto it = cache_.begin(); cache_.size() > limit && it != cache_.end();) {
        if (leadTrack_ && it->first == leadTrack_->isrc) {
            ++it;
            continue;
        }
        evicted.push_back(std::move(it->first));
        it = cache_.erase(it);
    }
    return evicted;
}

Engine::SharedTrack Engine::track(const std::string& isrc) const {
    for (const auto& [key, cached] : cache_)
        if (key == isrc) return cached;
    if (leadTrack_ && leadTrack_->isrc == isrc) return leadTrack_;
    return nullptr;
}

bool Engine::hasTrack(const std::string& isrc) const { return track(isrc) != nullptr; }

std::vector<std::string> Engine::setCacheMax(std::uint64_t n) {
    cacheMax_ = std::max<std::uint64_t>(n, 1);
    return evict();
}

std::uint64_t Engine::residentBytes() const {
    std::uint64_t bytes = 0;
    for (const auto& entry : cache_) bytes += entry.second->residentBytes;
    for (const auto& stream : slotStream_) {
        if (!stream) continue;
        const StreamRing& ring = stream->ring();
        bytes += ring.samples.size() * sizeof(std::int16_t);
    }
    return bytes;
}

std::vector<std::string> Engine::cachedIsrcs() const {
    std::vector<std::string> isrcs;
    isrcs.reserve(cache_.size());
    for (const auto& entry : cache_) isrcs.push_back(entry.first);
    return isrcs;
}

// ---- Position and status -------------------------------------------------------------------

double Engine::positionNow() const {
    if (!leadTrack_) return 0;
    const double d = leadTrack_->seconds;
    double v = 0;
    if (playing_) {
        const int lead = leadSlot();
        if (heldSong_.taken) {
            v = heldSong_.pos;
        } else if (lead < 0) {
            v = restartPos_;
        } else {
            // The voice that sounds for the song: the lead, or until a pending swap's switch
            // the version it switches from (the same song position, sample-aligned).
            const std::uint64_t now = mixer_.framesRendered();
            const int slot = songSlotAt(now);
            if (slot >= 0) {
                const SlotRecord& r = voices_[static_cast<std::size_t>(slot)];
                const double p = mixer_.sourcePositionOf(slot);
                if (now > r.startFrame && p > 0) {
                    const double s = p / leadTrack_->sampleRate;
                    return std::isfinite(s) ? std::min(d, s) : 0;
                }
                v = r.startSec;
            } else {
                // Nothing of it has begun (a pending crossfade): where its first voice starts.
                v = voices_[static_cast<std::size_t>(lead)].startSec;
                std::uint64_t first = kNoEnd;
                for (const SlotRecord& r : voices_) {
                    if ((r.role != VoiceRole::Lead && r.role != VoiceRole::Swapped) || r.cancelled() || r.end() <= now)
                        continue;
                    if (r.startFrame < first) {
                        first = r.startFrame;
                        v = r.startSec;
                    }
                }
            }
        }
    } else {
        v = held_ ? heldPos_ : restartPos_;
    }
    if (!std::isfinite(v)) return 0;
    return std::clamp(v, 0.0, std::max(d, 0.0));
}

double Engine::leadRampAt(std::uint64_t frame) const {
    const Voice lead = leadVoice();
    const double r = lead.rate;
    if (r == 1.0 || lead.glideEnd == 0 || frame < lead.glideStart) return r;
    if (frame >= lead.glideEnd) return 1.0;
    return r + (1.0 - r) * static_cast<double>(frame - lead.glideStart) /
                   static_cast<double>(lead.glideEnd - lead.glideStart);
}

double Engine::rateNow(std::uint64_t frame) const { return leadSlot() < 0 ? 1.0 : leadRampAt(frame); }

EngineStatus Engine::status() const {
    EngineStatus s;
    s.playing = playing_;
    if (leadTrack_) {
        s.isrc = leadTrack_->isrc;
        s.duration = leadTrack_->seconds;
    }
    s.voice = songVoice_;
    s.position = positionNow();

    const std::uint64_t now = mixer_.framesRendered();
    if (const Voice lead = leadVoice(); playing_ && lead.slot >= 0) {
        s.rate = leadRampAt(now);
        s.gliding = lead.rate != 1.0 && lead.glideEnd != 0 && now < lead.glideEnd;
    }

    // The meters hold the last block rendered; with the output closed nothing renders, so
    // the level is silence, not what played before the close.
    s.outputOpen = output_->isOpen();
    const double post = s.outputOpen ? chain_.postMeters().peak : 0.0;
    const double pre = chain_.preMeters().peak;
    if (post > 0) {
        s.levelDb = 20.0 * std::log10(post);
        if (pre > 0) s.reductionDb = std::max(0.0, 20.0 * std::log10(pre / post));
    } else {
        s.levelDb = -std::numeric_limits<double>::infinity();
    }
    return s;
}

// ---- Opening the output --------------------------------------------------------------------

bool Engine::openOn(const std::string& name, std::string& error, bool instead) {
    Engine* self = this;
    RenderCallback render = [self](float* out, std::uint32_t frames, std::uint32_t channels) {
        self->render(out, frames, channels);
    };
    const bool opened = instead ? output_->openInstead(name, sampleRate_, std::move(render), error)
                                : output_->open(name, sampleRate_, std::move(render), error);
    if (!opened) return false;
    openName_ = name;
    applyMaster();
    return true;
}

PlayError Engine::ensureOutput() {
    if (output_->isOpen()) return PlayError::Ok;
    std::string error;
    if (openOn(wantedName_, error)) {
        onFallback_ = false;
        return PlayError::Ok;
    }
    if (wantedName_.empty() || !mayFallBack()) return PlayError::NoOutput;
    error.clear();
    if (!openOn("", error)) return PlayError::NoOutput;
    onFallback_ = true;
    fallbackSince_ = EngineTime{};
    raiseDevice(EngineEvent::Kind::Fallback, wantedName_);
    return PlayError::Ok;
}

PlayError Engine::secureCommandRoom() { return commandRoomFree() ? PlayError::Ok : PlayError::Retry; }

bool Engine::commandRoomFree() const noexcept { return mixer_.commandRoom() >= kCommandsPerOperation; }

bool Engine::mayFallBack() const { return fallbackGuard_ ? fallbackGuard_() : true; }

void Engine::raiseDevice(EngineEvent::Kind kind, std::string detail) {
    events_.push_back(EngineEvent{kind, 0, {}, std::move(detail)});
}

void Engine::setFallbackGuard(FallbackGuard guard) { fallbackGuard_ = std::move(guard); }

bool Engine::onSoundCard() const { return output_->isOpen() && !StreamOutput::isStreamName(openName_); }

bool Engine::onNetworkStream() const { return StreamOutput::isStreamName(wantedName_); }

}  // namespace zarn::host
