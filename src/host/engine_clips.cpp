// Clips that interrupt the song (the song fades out, the clip plays at full level, then the
// song fades back in where it stopped, under its old voice id) and the sound settings.
#include <algorithm>
#include <cmath>

#include "audio/frame_clock.h"
#include "dsp/user_eq.h"
#include "host/engine.h"

namespace zarn::host {
namespace {

constexpr double kDefaultClipFadeSec = 0.8;
constexpr double kLongestClipFadeSec = 5.0;

}  // namespace

PlayError Engine::playClip(SharedTrack clipTrack, std::uint64_t clipId, double fadeSec) {
    if (!clipTrack || clipTrack->frames == 0 || clipTrack->pcm.empty()) return PlayError::NotLoaded;
    if (const PlayError e = ensureOutput(); e != PlayError::Ok) return e;
    if (const PlayError e = secureCommandRoom(); e != PlayError::Ok) return e;
    // A lead that has just played out is collected first: its end is reported, and the clip
    // then plays over silence rather than taking over a song that is no longer there.
    reclaim(nullptr);

    // The slot comes first, so a clip that cannot get one leaves the song and the current
    // clip as they were; the start is fixed only once the slot is ours.
    const int slot = acquireSlot();
    if (slot < 0) return PlayError::Retry;

    const Clip old = clip_;
    const double f = std::clamp(std::isfinite(fadeSec) ? fadeSec : kDefaultClipFadeSec, 0.0, kLongestClipFadeSec);
    Clip next;
    next.resumeFadeFrames = std::max(kShortFadeFrames, audio::framesFromSeconds(f, sampleRate_));
    const bool takeOver = !old.heldLead && playing_ && leadTrack_;
    std::uint64_t wait = 0;
    const std::uint64_t now = mixer_.framesRendered();
    if (old.heldLead) {
        // The song is already out, or on its way out, held by the clip being replaced: the new
        // clip waits only for what is left of that fade.
        next.heldLead = true;
        next.heldLeadPos = old.heldLeadPos;
        next.heldLeadVoice = old.heldLeadVoice;
        wait = songFadeLeft(now);
    } else if (takeOver) {
        // The song is taken over where it sounds (a pending swap's old version until its switch).
        next.heldLeadPos = positionNow();
        next.heldLead = true;
        next.heldLeadVoice = lead_.voiceId;
        wait = next.resumeFadeFrames;
    }

    // The clip begins as the song's fade-out ends: no overlap, then full level.
    const std::uint64_t start = now + wait + startMargin();
    mixer_.setBuffer(slot, engine::TrackBuffer{clipTrack->pcm.data(), clipTrack->frames, clipTrack->channels, nullptr});
    audio::Voice schedule;
    schedule.startFrame = start;
    mixer_.setSchedule(slot, schedule);
    mixer_.setGainDb(slot, 0);
    const auto s = static_cast<std::size_t>(slot);
    slotTrack_[s] = std::move(clipTrack);
    voices_[s] = SlotRecord{};
    if (!mixer_.commit(slot)) {
        returnSlot(slot);
        return PlayError::Busy;
    }
    voices_[s].role = VoiceRole::Clip;
    voices_[s].startFrame = std::min(start, kNoEnd - 1);

    cancelClipVoice(old.slot);
    if (old.clipId != 0) pendingClipEnds_.push_back(old.clipId);
    if (takeOver) {
        // Everything that sounds or waits gives way before the clip begins, as before any
        // start; the lead's voice, when it has begun and is the song's own version, stays
        // known as the song held under the clip, to be brought back should the clip stop
        // while it still fades.
        const int held = lead_.slot >= 0 && voices_[static_cast<std::size_t>(lead_.slot)].startFrame < now
                             ? lead_.slot
                             : -1;
        giveWay(now, next.resumeFadeFrames, next.resumeFadeFrames, slot);
        if (held >= 0 && slotTrack_[static_cast<std::size_t>(held)] == leadTrack_ &&
            voices_[static_cast<std::size_t>(held)].end > now)
            voices_[static_cast<std::size_t>(held)].role = VoiceRole::Held;
        lead_.slot = -1;
    }
    clip_ = next;
    clip_.slot = slot;
    clip_.clipId = clipId;
    lastActive_ = EngineClock::now();
    return PlayError::Ok;
}

PlayError Engine::stopClip() {
    // The clip ends at once, started or not; a clip not yet started never sounds.
    if (clip_.slot < 0) return PlayError::Ok;
    if (const PlayError e = secureCommandRoom(); e != PlayError::Ok) return e;
    cancelClipVoice(clip_.slot);
    clip_.slot = -1;
    if (clip_.heldLead && reviveSong()) {
        if (clip_.clipId != 0) pendingClipEnds_.push_back(clip_.clipId);
        clip_ = Clip{};
        return PlayError::Ok;
    }
    // finishClip at the next poll reports the end and gives the song back.
    clip_.finished = true;
    return PlayError::Ok;
}

bool Engine::reviveSong() {
    int held = -1;
    for (int s = 0; s < engine::Mixer::kSlots; ++s)
        if (voices_[static_cast<std::size_t>(s)].role == VoiceRole::Held) held = s;
    if (!playing_ || !leadTrack_ || held < 0 || mixer_.state(held) != engine::SlotState::Live) return false;
    if (slotTrack_[static_cast<std::size_t>(held)] != leadTrack_) return false;
    if (!mixer_.revive(held, clip_.resumeFadeFrames)) return false;
    SlotRecord& r = voices_[static_cast<std::size_t>(held)];
    r.role = VoiceRole::Lead;
    r.end = kNoEnd;
    r.endFrom = kNoEnd;
    r.revived = true;
    r.heldPos = clip_.heldLeadPos;
    r.reviveFrames = clip_.resumeFadeFrames;
    // The lead record still describes the voice the clip took over.
    lead_.slot = held;
    return true;
}

void Engine::finishClip(std::vector<EngineEvent>& events) {
    // Giving the song back needs room in the command ring. While the output has stalled the
    // clip stays finished and a later poll gives the song back, once the output renders
    // again, rather than dropping it.
    if (clip_.heldLead && playing_ && leadTrack_ && !commandRoomFree()) return;
    const Clip done = clip_;
    clip_ = Clip{};
    // The song under the clip has faded out; a new voice brings it back.
    for (SlotRecord& r : voices_)
        if (r.role == VoiceRole::Held) r.role = VoiceRole::Outgoing;
    if (done.clipId != 0) events.push_back(EngineEvent{EngineEvent::Kind::ClipEnded, done.clipId, {}, {}});
    if (!done.heldLead || !playing_ || !leadTrack_) return;
    // The song comes back where the clip took it, fading in over the length it faded out.
    if (secureCommandRoom() == PlayError::Ok &&
        startLeadNow(leadTrack_, done.heldLeadPos, done.heldLeadVoice, done.resumeFadeFrames) == PlayError::Ok) {
        restartPos_ = lead_.startSec;
    } else {
        playing_ = false;
        held_ = true;
        heldPos_ = done.heldLeadPos;
    }
}

void Engine::setVolume(double volume) {
    volume_ = std::isfinite(volume) ? std::clamp(volume, 0.0, 1.0) : 0.0;
    applyMaster();
}

void Engine::setRoom(const RoomSettings& settings) {
    room_ = settings;
    chain_.setRoomEq(room_.lo, room_.mi, room_.hi);
    chain_.setPanNorm(room_.pan);
    chain_.setContext(room_.context);
    applyMaster();
}

void Engine::setUserEq(const std::vector<double>& bands, double preampDb) {
    chain_.setUserEq(dsp::sanitiseUserEq(bands, preampDb));
}

}  // namespace zarn::host
