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
constexpr std::uint64_t kShortFadeFrames = 256;  // shortest take-over; a replaced clip's fade
constexpr std::uint32_t kDefaultPeriodFrames = 480;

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
    const Audible before = audible();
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
        next.song = old.song;
        next.songFadeEnd = old.songFadeEnd;
        wait = old.songFadeEnd > now ? old.songFadeEnd - now : 0;
    } else if (takeOver) {
        next.heldLeadPos = positionNow();
        next.heldLead = true;
        next.heldLeadVoice = lead_.voiceId;
        if (lead_.slot >= 0 && lead_.startFrame < now) next.song = lead_;
        wait = next.resumeFadeFrames;
        next.songFadeEnd = now + wait;
    }

    // The clip begins as the song's fade-out ends: no overlap, then full level.
    std::uint32_t period = output_->periodFrames();
    if (period == 0) period = kDefaultPeriodFrames;
    const std::uint64_t start = now + wait + audio::safetyFrames(period);
    mixer_.setBuffer(slot, engine::TrackBuffer{clipTrack->pcm.data(), clipTrack->frames, clipTrack->channels, nullptr});
    audio::Voice schedule;
    schedule.startFrame = start;
    mixer_.setSchedule(slot, schedule);
    mixer_.setGainDb(slot, 0);
    const auto s = static_cast<std::size_t>(slot);
    slotTrack_[s] = std::move(clipTrack);
    slotVoiceId_[s] = 0;
    if (!mixer_.commit(slot)) {
        returnSlot(slot);
        return PlayError::Busy;
    }

    if (sounding(old.slot)) (void)mixer_.cancelAt(old.slot, 0, kShortFadeFrames);
    if (old.clipId != 0) pendingClipEnds_.push_back(old.clipId);
    if (takeOver) {
        // Whatever sounds fades out before the clip begins: the lead, or the song a pending
        // crossfade was to replace (the crossfade's new song then never sounds), and the
        // outgoing song of a crossfade under way with the lead.
        const std::int32_t fading = fadeOutAudible(before, 0, next.resumeFadeFrames);
        if (before.outgoing != fading && sounding(before.outgoing))
            (void)mixer_.cancelAt(before.outgoing, 0, next.resumeFadeFrames);
        lead_.slot = -1;
        outgoingSlot_ = -1;
        swappedSlot_ = -1;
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
    if (sounding(clip_.slot)) (void)mixer_.cancelAt(clip_.slot, 0, kShortFadeFrames);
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
    const Voice song = clip_.song;
    if (!playing_ || !leadTrack_ || song.slot < 0 || mixer_.state(song.slot) != engine::SlotState::Live) return false;
    if (!mixer_.revive(song.slot, clip_.resumeFadeFrames)) return false;
    lead_ = song;
    outgoingSlot_ = -1;
    swappedSlot_ = -1;
    revived_ = clip_;
    return true;
}

void Engine::finishClip(std::vector<EngineEvent>& events) {
    // Giving the song back needs room in the command ring. While the output has stalled the
    // clip stays finished and a later poll gives the song back, once the output renders
    // again, rather than dropping it.
    if (clip_.heldLead && playing_ && leadTrack_ && !commandRoomFree()) return;
    const Clip done = clip_;
    clip_ = Clip{};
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
