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

constexpr std::uint32_t kDefaultPeriodFrames = 480;
constexpr std::uint64_t kShortFadeFrames = 256;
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

std::uint64_t Engine::startFrameFromNow(double delaySec) const {
    const std::uint32_t reported = output_->periodFrames();
    const std::uint32_t period = reported == 0 ? kDefaultPeriodFrames : reported;
    const double delay = std::isfinite(delaySec) && delaySec > 0 ? delaySec : 0.0;
    return audio::addSaturated(audio::addSaturated(mixer_.framesRendered(), audio::safetyFrames(period)),
                               audio::framesFromSeconds(delay, sampleRate_));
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
    // Make room: everything but the lead is cut at once, without a fade.
    for (int s = 0; s < engine::Mixer::kSlots; ++s)
        if (slotTrack_[static_cast<std::size_t>(s)] && s != lead_.slot) (void)mixer_.stopAt(s, 0);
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
        if (slot == outgoingSlot_) outgoingSlot_ = -1;
        if (slot == swappedSlot_) swappedSlot_ = -1;
        if (slot == clip_.song.slot) clip_.song.slot = -1;
        if (slot == revived_.song.slot) {
            // Stopped while still leading: the fade-out ended before the revival reached the
            // mixer, so the song comes back as it does after a clip.
            if (slot == lead_.slot && reason == audio::VoiceFinish::StopReached && clip_.slot < 0 && !clip_.heldLead) {
                clip_ = revived_;
                clip_.clipId = 0;
                clip_.song = Voice{};
                clip_.finished = true;
            }
            revived_ = Clip{};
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
        slotVoiceId_[static_cast<std::size_t>(slot)] = 0;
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

void Engine::releaseVoice(Voice& voice, std::uint64_t fadeFrames) {
    // Start frame 0: the mixer begins the fade with the next block it renders.
    if (voice.slot >= 0 && sounding(voice.slot)) (void)mixer_.fadeOutAt(voice.slot, 0, fadeFrames);
    voice.slot = -1;
}

std::int32_t Engine::fadeOutAudible(const Audible& before, std::uint64_t from, std::uint64_t frames) {
    const Voice& lead = before.lead;
    if (lead.slot < 0 || !sounding(lead.slot)) return -1;
    if (lead.startFrame >= mixer_.framesRendered()) {
        // Not begun: it never sounds. Should it begin before the mixer takes the cancel, it
        // fades out over the same frames from the level it has. What sounds instead is the
        // version a pending swap was to stop at that start (the cancel drops the stop, so it
        // sounds until its own fade ends) and the song a pending crossfade was to fade out.
        (void)mixer_.cancelAt(lead.slot, 0, frames);
        std::int32_t fading = -1;
        for (const std::int32_t slot : {before.swapped, before.outgoing}) {
            if (slot < 0 || slot == lead.slot || !sounding(slot)) continue;
            (void)mixer_.cancelAt(slot, from, frames);
            if (fading < 0) fading = slot;
        }
        return fading;
    }
    (void)mixer_.fadeOutAt(lead.slot, from, frames);
    return lead.slot;
}

void Engine::cutOtherVoices() {
    reclaim(nullptr);
    for (int s = 0; s < engine::Mixer::kSlots; ++s) {
        if (s == lead_.slot || s == clip_.slot) continue;
        // What sounds in place of a lead not yet begun is faded by the start itself.
        if (s == swappedSlot_ || (s == outgoingSlot_ && lead_.startFrame >= mixer_.framesRendered())) continue;
        if (slotTrack_[static_cast<std::size_t>(s)] && sounding(s)) (void)mixer_.fadeOutAt(s, 0, kShortFadeFrames);
    }
}

void Engine::silenceAll() {
    reclaim(nullptr);
    for (int s = 0; s < engine::Mixer::kSlots; ++s)
        if (slotTrack_[static_cast<std::size_t>(s)] && sounding(s)) (void)mixer_.fadeOutAt(s, 0, kShortFadeFrames);
    lead_.slot = -1;
    outgoingSlot_ = -1;
    swappedSlot_ = -1;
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
    slotVoiceId_[index] = plan.voiceId;
    if (!mixer_.commit(slot)) {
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
    const bool rated = std::isfinite(plan.rate) && plan.rate > 0 && plan.rate != 1.0;
    const bool glides = rated && plan.glideEnd > plan.glideStart;
    lead_ = Voice{slot,
                  plan.voiceId,
                  plan.startFrame,
                  startSec,
                  rated ? plan.rate : 1.0,
                  glides ? plan.glideStart : 0,
                  glides ? plan.glideEnd : 0};
    outgoingSlot_ = -1;
    swappedSlot_ = -1;
    revived_ = Clip{};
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
    slotVoiceId_[index] = 0;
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
