// Engine voices: start frames, claiming and collecting mixer slots, fading voices out, and
// scheduling a song or clip on a slot in the order prepare, fix the start, commit.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <thread>

#include "audio/frame_clock.h"
#include "dsp/loudness.h"
#include "host/engine.h"
#include "host/stream_output.h"

namespace zarn::host {
namespace {

// The ring and its reader start this far before the voice's first frame, so the varispeed
// taps behind the first frame and an inexact reader's run-in land on real audio.
constexpr std::uint64_t kReaderPreRoll = 64;
constexpr std::uint64_t kFeederRingFrames = 524288;
constexpr double kAheadOnStreamSec = 6.0;
constexpr double kAheadSec = 1.5;
constexpr double kMaxBoostDb = 12;
constexpr double kMaxCutDb = 12;
constexpr double kDefaultTargetLufs = -16;
constexpr std::size_t kMaxNoteBytes = 199;

}  // namespace

std::uint64_t Engine::startMargin() const {
    const std::uint32_t reported = output_->periodFrames();
    return audio::safetyFrames(reported == 0 ? kDefaultPeriodFrames : reported);
}

std::uint64_t Engine::startFrameFromNow(double delaySec) const { return askedStartFrame(delaySec, 0); }

std::uint64_t Engine::askedStartFrame(double delaySec, std::uint64_t takenFrame) const {
    const double delay = std::isfinite(delaySec) && delaySec > 0 ? delaySec : 0.0;
    const std::uint64_t taken = takenFrame != 0 ? takenFrame : mixer_.framesRendered();
    return audio::addSaturated(audio::addSaturated(taken, startMargin()), audio::framesFromSeconds(delay, sampleRate_));
}

bool Engine::sounding(int slot) const {
    const engine::SlotState s = mixer_.state(slot);
    return s == engine::SlotState::Claimed || s == engine::SlotState::Live;
}

double Engine::normalisedGainDb(const Track& track) const {
    const double target = std::isfinite(room_.targetLufs) ? room_.targetLufs : kDefaultTargetLufs;
    return dsp::normaliserGainDb(track.lufs, target, kMaxBoostDb, kMaxCutDb);
}

int Engine::acquireSlot() {
    reclaim(nullptr);
    int slot = mixer_.acquireSlot();
    if (slot >= 0) return slot;
    const std::uint64_t now = mixer_.framesRendered();
    // A voice that has ended, or never is to sound, leaves its slot at the mixer's next
    // block: the caller answers Retry and gets that slot, and nothing that sounds is cut.
    for (int s = 0; s < engine::Mixer::kSlots; ++s) {
        const SlotRecord& r = voices_[static_cast<std::size_t>(s)];
        if (r.role != VoiceRole::None && sounding(s) && (r.end <= now || r.end <= r.startFrame)) return -1;
    }
    // Make room: everything but the song is cut at once, without a fade. The song is its
    // lead and the versions a pending swap switches through, begun or not.
    for (int s = 0; s < engine::Mixer::kSlots; ++s) {
        const SlotRecord& r = voices_[static_cast<std::size_t>(s)];
        if (!slotTrack_[static_cast<std::size_t>(s)] || s == lead_.slot) continue;
        if (r.role == VoiceRole::Swapped && r.end > now && r.end > r.startFrame) continue;
        (void)mixer_.stopAt(s, 0);
        SlotRecord& cut = voices_[static_cast<std::size_t>(s)];
        cut.end = cut.endFrom = std::min(cut.end, now);
    }
    // No sleeping here: the caller answers Retry and the operation is tried again later.
    reclaim(nullptr);
    slot = mixer_.acquireSlot();
    return slot;
}

bool Engine::slotFree() {
    reclaim(nullptr);
    for (int s = 0; s < engine::Mixer::kSlots; ++s)
        if (mixer_.state(s) == engine::SlotState::Free) return true;
    return false;
}

void Engine::reclaim(std::vector<EngineEvent>* events) {
    std::array<int, engine::Mixer::kSlots> slots{};
    std::array<audio::VoiceFinish, engine::Mixer::kSlots> reasons{};
    const int n = mixer_.drainFinished(slots.data(), reasons.data(), engine::Mixer::kSlots);
    for (int i = 0; i < n; ++i) {
        const int slot = slots[static_cast<std::size_t>(i)];
        const audio::VoiceFinish reason = reasons[static_cast<std::size_t>(i)];
        const SlotRecord record = voices_[static_cast<std::size_t>(slot)];
        voices_[static_cast<std::size_t>(slot)] = SlotRecord{};
        if (record.revived && slot == lead_.slot && reason == audio::VoiceFinish::StopReached && clip_.slot < 0 &&
            !clip_.heldLead) {
            // Stopped while still leading: the fade-out ended before the revival reached the
            // mixer, so the song comes back as it does after a clip.
            clip_ = Clip{};
            clip_.heldLead = true;
            clip_.heldLeadPos = record.heldPos;
            clip_.heldLeadVoice = record.voiceId;
            clip_.resumeFadeFrames = record.reviveFrames;
            clip_.finished = true;
        }
        if (slot == clip_.slot) {
            clip_.slot = -1;
            clip_.finished = true;
        }
        if (slot == lead_.slot) {
            if (reason == audio::VoiceFinish::SourceEnded) {
                playing_ = false;
                held_ = true;
                heldPos_ = leadTrack_ ? leadTrack_->seconds : 0;
                std::string isrc = leadTrack_ ? leadTrack_->isrc : std::string();
                if (events != nullptr) {
                    events->push_back(EngineEvent{EngineEvent::Kind::Ended, lead_.voiceId, std::move(isrc), {}});
                } else {
                    pendingEnded_.emplace_back(lead_.voiceId, std::move(isrc));
                }
            }
            lead_.slot = -1;
        }
        releaseSlotRefs(static_cast<unsigned>(slot));
    }
}

void Engine::releaseSlotRefs(unsigned slot) {
    if (slot >= static_cast<unsigned>(engine::Mixer::kSlots)) return;
    if (const std::shared_ptr<VoiceStream>& stream = slotStream_[slot]) {
        const StreamRing& ring = stream->ring();
        const std::uint64_t channels = std::max<std::uint64_t>(ring.channels, 1);
        const std::uint64_t silence = ring.silenceSamples.load(std::memory_order_relaxed);
        const bool decoderFailed = stream->sourceEnded();
        if (silence >= channels || decoderFailed) {
            const SharedTrack& t = slotTrack_[slot];
            char text[512];
            std::snprintf(text, sizeof text, "voice of %s read %" PRIu64 " frame(s) of silence%s",
                          t ? t->isrc.c_str() : "?", silence / channels,
                          decoderFailed ? " (the decoder failed)" : " (the decoder fell behind)");
            std::string note(text);
            if (note.size() > kMaxNoteBytes) note.resize(kMaxNoteBytes);
            notes_.push_back(std::move(note));
        }
    }
    slotStream_[slot].reset();
    slotTrack_[slot].reset();
}

int Engine::songSlotAt(std::uint64_t at) const {
    int best = -1;
    for (int s = 0; s < engine::Mixer::kSlots; ++s) {
        const SlotRecord& r = voices_[static_cast<std::size_t>(s)];
        if (r.role != VoiceRole::Lead && r.role != VoiceRole::Swapped) continue;
        if (r.startFrame > at || r.end <= at || r.end <= r.startFrame) continue;
        if (best < 0 || r.startFrame > voices_[static_cast<std::size_t>(best)].startFrame) best = s;
    }
    return best;
}

int Engine::songSoundingAt(std::uint64_t at) const {
    int song = songSlotAt(at);
    if (song >= 0) return song;
    for (int s = 0; s < engine::Mixer::kSlots; ++s) {
        const SlotRecord& r = voices_[static_cast<std::size_t>(s)];
        if ((r.role != VoiceRole::Outgoing && r.role != VoiceRole::Held) || r.startFrame >= at || r.end <= at) continue;
        if (song < 0 || r.startFrame > voices_[static_cast<std::size_t>(song)].startFrame) song = s;
    }
    return song;
}

void Engine::giveWay(std::uint64_t from, std::uint64_t songFrames, std::uint64_t frames, int except) {
    // What sounds for the song now: its voice, else (a crossfade pending, a clip fading the
    // song down) the song voice begun last that still sounds.
    const int song = songSoundingAt(mixer_.framesRendered());
    for (int s = 0; s < engine::Mixer::kSlots; ++s) {
        SlotRecord& r = voices_[static_cast<std::size_t>(s)];
        if (s == except || r.role == VoiceRole::None || r.role == VoiceRole::Clip || !sounding(s)) continue;
        if (r.end <= r.startFrame) continue;  // already never to sound
        const std::uint64_t length = s == song ? songFrames : frames;
        const std::uint64_t end = audio::addSaturated(from, length);
        const bool switching = r.role == VoiceRole::Swapped;
        r.role = VoiceRole::Outgoing;
        if (r.startFrame >= from) {
            // Not begun by then: it never sounds (should the mixer take this after it began,
            // it fades out from the level it has).
            (void)mixer_.cancelAt(s, from, length);
            r.end = r.endFrom = r.startFrame;
        } else if (switching ? r.endFrom >= from : r.endFrom > from) {
            // Whatever was to end it after `from` came from a start this one cancels (or its
            // switch, at `from` too, to a version cancelled): dropped, and the voice fades out
            // from `from`. A fade set at `from` itself came from a command at that frame.
            (void)mixer_.cancelAt(s, from, length);
            r.endFrom = from;
            r.end = end;
        } else if (r.end > end) {
            // A fade under way that ends later: this one takes over from the level it has at
            // `from`; the mixer keeps an earlier stop and the fades begun before `from`.
            (void)mixer_.fadeOutAt(s, from, length);
            r.endFrom = from;
            r.end = end;
        }
        // Otherwise it ends sooner of its own accord, by a fade begun before `from`.
    }
}

std::uint64_t Engine::songFadeLeft(std::uint64_t now) const {
    std::uint64_t left = 0;
    for (int s = 0; s < engine::Mixer::kSlots; ++s) {
        const SlotRecord& r = voices_[static_cast<std::size_t>(s)];
        if (r.role == VoiceRole::None || r.role == VoiceRole::Clip || !sounding(s)) continue;
        if (r.end == kNoEnd || r.end <= now || r.end <= r.startFrame) continue;
        left = std::max(left, r.end - now);
    }
    return left;
}

void Engine::silenceAll() {
    reclaim(nullptr);
    giveWay(mixer_.framesRendered(), kShortFadeFrames, kShortFadeFrames, -1);
    lead_.slot = -1;
}

void Engine::cancelClipVoice(int slot) {
    if (slot < 0 || !sounding(slot)) return;
    (void)mixer_.cancelAt(slot, 0, kShortFadeFrames);
    SlotRecord& r = voices_[static_cast<std::size_t>(slot)];
    const std::uint64_t now = mixer_.framesRendered();
    const std::uint64_t end = r.startFrame >= now ? r.startFrame : audio::addSaturated(now, kShortFadeFrames);
    if (end < r.end) {
        r.end = end;
        r.endFrom = std::max(now, r.startFrame);
    }
}

// ---- Starting a voice ----------------------------------------------------------------------

PlayError Engine::prepareVoice(SharedTrack track, double positionSec, bool exact, PreparedVoice& voice) {
    voice = PreparedVoice{};
    // A song with neither samples nor a source would sit in its slot forever: the mixer
    // skips a slot without a buffer, so it never finishes.
    if (!track || (track->pcm.empty() && !track->source) || track->frames == 0) return PlayError::NotLoaded;
    const double pos = std::isfinite(positionSec) ? std::clamp(positionSec, 0.0, std::max(track->seconds, 0.0)) : 0.0;
    const std::uint64_t srcStart = audio::framesFromSeconds(pos, track->sampleRate);

    std::shared_ptr<VoiceStream> stream;
    if (track->pcm.empty()) {
        const std::uint64_t readerStart = srcStart >= kReaderPreRoll ? srcStart - kReaderPreRoll : 0;
        const std::uint64_t wholeRest =
            track->frames > readerStart ? track->frames - readerStart + kReaderPreRoll : kReaderPreRoll + 1;
        const std::uint64_t capacity = feeder != nullptr ? kFeederRingFrames : wholeRest;
        stream = std::make_shared<VoiceStream>(track->source(readerStart, exact), track->channels, readerStart,
                                               srcStart, track->frames, capacity);
        std::uint64_t ahead = capacity;
        if (feeder != nullptr)
            ahead = audio::framesFromSeconds(onNetworkStream() ? kAheadOnStreamSec : kAheadSec, track->sampleRate);
        stream->fill(ahead);
        // Short reads are padded with zeros, so this is a start at the very end of a song
        // whose last frames cannot be decoded.
        if (stream->sourceEnded() && stream->ring().written.load(std::memory_order_acquire) <= srcStart)
            return PlayError::NotLoaded;
    }

    const int slot = acquireSlot();
    if (slot < 0) return PlayError::Retry;
    engine::TrackBuffer buffer;
    buffer.pcm = stream ? nullptr : track->pcm.data();
    buffer.frames = track->frames;
    buffer.channels = track->channels;
    buffer.stream = stream ? &stream->ring() : nullptr;
    mixer_.setBuffer(slot, buffer);

    voice.slot = slot;
    voice.track = std::move(track);
    voice.stream = std::move(stream);
    voice.sourceStart = srcStart;
    voice.startSec = pos;
    return PlayError::Ok;
}

PlayError Engine::commitSlot(PreparedVoice& voice, const VoicePlan& plan) {
    PreparedVoice v = std::move(voice);
    voice = PreparedVoice{};
    if (v.slot < 0 || !v.track) return PlayError::Busy;
    const int slot = v.slot;
    const auto index = static_cast<std::size_t>(slot);

    audio::Voice schedule;
    schedule.startFrame = plan.startFrame;
    schedule.sourceStart = v.sourceStart;
    mixer_.setSchedule(slot, schedule);
    if (plan.fadeInFrames != 0) mixer_.setFade(slot, engine::FadePlan{plan.startFrame, plan.fadeInFrames, 1});
    mixer_.setGainDb(slot, std::isfinite(plan.gainDb) ? plan.gainDb : normalisedGainDb(*v.track));
    if (std::isfinite(plan.rate) && plan.rate > 0 && plan.rate != 1.0) {
        mixer_.setRate(slot, plan.rate);
        if (plan.glideEnd > plan.glideStart) mixer_.setGlide(slot, plan.glideStart, plan.glideEnd);
    }

    slotTrack_[index] = v.track;
    slotStream_[index] = v.stream;
    voices_[index] = SlotRecord{};
    const bool queued = plan.follow >= 0 ? mixer_.commitFollowing(slot, plan.follow) : mixer_.commit(slot);
    if (!queued) {
        // Nothing was queued for the slot, so it can go straight back to Free.
        returnSlot(slot);
        return PlayError::Busy;
    }
    if (v.stream && feeder != nullptr) feeder->add(v.stream);
    return PlayError::Ok;
}

PlayError Engine::commitVoice(PreparedVoice& voice, const VoicePlan& plan) {
    const std::int32_t slot = voice.slot;
    const double startSec = voice.startSec;
    const PlayError result = commitSlot(voice, plan);
    if (result != PlayError::Ok) return result;
    // The lead it replaces is from now on a song on its way out (the caller lets it give way).
    if (lead_.slot >= 0 && lead_.slot != slot && voices_[static_cast<std::size_t>(lead_.slot)].role == VoiceRole::Lead)
        voices_[static_cast<std::size_t>(lead_.slot)].role = VoiceRole::Outgoing;
    SlotRecord& record = voices_[static_cast<std::size_t>(slot)];
    record.role = VoiceRole::Lead;
    record.voiceId = plan.voiceId;
    record.startFrame = std::min(plan.startFrame, kNoEnd - 1);  // kNoEnd stays free to mean no end
    record.end = kNoEnd;
    record.endFrom = kNoEnd;
    record.startSec = startSec;
    const bool rated = std::isfinite(plan.rate) && plan.rate > 0 && plan.rate != 1.0;
    const bool glides = rated && plan.glideEnd > plan.glideStart;
    lead_ = Voice{slot,
                  plan.voiceId,
                  plan.startFrame,
                  startSec,
                  rated ? plan.rate : 1.0,
                  glides ? plan.glideStart : 0,
                  glides ? plan.glideEnd : 0};
    return PlayError::Ok;
}

void Engine::abandonVoice(PreparedVoice& voice) {
    if (voice.slot >= 0) returnSlot(voice.slot);
    voice = PreparedVoice{};
}

void Engine::returnSlot(int slot) {
    if (slot < 0 || slot >= engine::Mixer::kSlots) return;
    (void)mixer_.releaseClaim(slot);
    const auto index = static_cast<std::size_t>(slot);
    slotStream_[index].reset();
    slotTrack_[index].reset();
    voices_[index] = SlotRecord{};
}

PlayError Engine::startVoice(SharedTrack track, std::uint64_t startFrame, double positionSec,
                             std::uint64_t voiceId, std::uint64_t fadeInFrames, double rate,
                             std::uint64_t glideStart, std::uint64_t glideEnd, double gainDb, bool exact) {
    PreparedVoice voice;
    if (const PlayError e = prepareVoice(std::move(track), positionSec, exact, voice); e != PlayError::Ok) return e;
    VoicePlan plan;
    plan.startFrame = startFrame == kStartNow ? startFrameFromNow(0) : startFrame;
    plan.voiceId = voiceId;
    plan.fadeInFrames = fadeInFrames;
    plan.rate = rate;
    plan.glideStart = glideStart;
    plan.glideEnd = glideEnd;
    plan.gainDb = gainDb;
    return commitVoice(voice, plan);
}

}  // namespace zarn::host
