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

    // The song is already out, or on its way out, held by a clip being replaced (or one that
    // has just ended, its song not yet given back, or given back as a voice that has not begun:
    // still silent, as before the poll that gave it back): the new clip holds it on.
    // A swap over such a comeback leaves it one until its first version begins.
    const int comeback = leadSlot();
    bool comingBack = !heldSong_.taken && playing_ && leadTrack_ && comeback >= 0 &&
                      voices_[static_cast<std::size_t>(comeback)].comeback;
    for (int s = 0; s < engine::Mixer::kSlots && comingBack; ++s) {
        const SlotRecord& r = voices_[static_cast<std::size_t>(s)];
        if ((r.role == VoiceRole::Lead || r.role == VoiceRole::Swapped) && !r.cancelled() &&
            begunBy(s, mixer_.framesRendered()))
            comingBack = false;
    }
    const bool songHeld = heldSong_.taken || comingBack;
    const bool takeOver = !songHeld && playing_ && leadTrack_;
    // The slot comes first, so a clip that cannot get one leaves the song and the current
    // clip as they were; the start is fixed only once the slot is ours. A take-over cancels
    // the song's versions still waiting, so they give up their slots should none be free.
    const int slot = acquireSlot(takeOver || comingBack ? mixer_.framesRendered() : kCancelNothing);
    if (slot < 0) return PlayError::Retry;

    const ClipRecord old = clip_;
    const double f = std::clamp(std::isfinite(fadeSec) ? fadeSec : kDefaultClipFadeSec, 0.0, kLongestClipFadeSec);
    const std::uint64_t fadeFrames = std::max(kShortFadeFrames, audio::framesFromSeconds(f, sampleRate_));
    const std::uint64_t now = mixer_.framesRendered();
    // The clip waits for what is left of the held song's fade, or for the whole fade of a song
    // it takes over now.
    const std::uint64_t wait = songHeld ? songFadeLeft(now) : takeOver ? fadeFrames : 0;
    // The song is taken over where it sounds (a pending swap's old version until its switch).
    const double heldPos = takeOver || comingBack ? positionNow() : heldSong_.pos;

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
        // start. The voice that sounds for the song now (whichever version) stays known as the
        // song held under the clip, to be brought back should the clip stop while it still
        // fades.
        int held = songSlotAt(now);
        if (held >= 0 && !begunBy(held, now)) held = -1;
        // A swap whose switch is still to come: the song comes back as its version.
        const int lead = leadSlot();
        // Should making room for the clip have cancelled that version, the one standing in for
        // it still knows its switch.
        std::uint64_t switchFrame = 0;
        if (lead >= 0) {
            const SlotRecord& r = voices_[static_cast<std::size_t>(lead)];
            if (lead != held && r.switchedIn && !begunBy(lead, now)) switchFrame = r.startFrame;
            else if (lead == held && r.switchFor != 0 && r.voiceId != r.ownVoiceId) switchFrame = r.switchFor;
        }
        giveWay(now, fadeFrames, fadeFrames, slot);
        if (held >= 0 && voices_[static_cast<std::size_t>(held)].end() > now)
            voices_[static_cast<std::size_t>(held)].role = VoiceRole::Held;
        heldSong_ = HeldSong{};
        heldSong_.taken = true;
        heldSong_.pos = heldPos;
        heldSong_.switchFrame = switchFrame;
    }
    if (comingBack) {
        // Its comeback (and every version a swap switches it to) never sounds; it comes back
        // after this clip instead.
        for (int v = 0; v < engine::Mixer::kSlots; ++v) {
            const SlotRecord& r = voices_[static_cast<std::size_t>(v)];
            if ((r.role != VoiceRole::Lead && r.role != VoiceRole::Swapped) || r.cancelled() || !sounding(v)) continue;
            (void)mixer_.cancelAt(v, now, kShortFadeFrames);
            cancelVoiceRecord(v);
        }
        heldSong_ = HeldSong{};
        heldSong_.taken = true;
        heldSong_.pos = heldPos;
    }
    heldSong_.due = false;  // a song held by the clip before comes back after this one
    clip_ = ClipRecord{slot, clipId, fadeFrames, false};
    lastActive_ = EngineClock::now();
    return PlayError::Ok;
}

PlayError Engine::stopClip(bool lastTry) {
    // No clip playing: one that has ended is settled now, its song given back at once. When an
    // earlier try of this clipStop ended the clip, it has acted: its last try is answered ok
    // even while the song still waits for a voice (it comes back at a poll once one is free).
    if (clip_.slot < 0) {
        const PlayError e = settleClip(nullptr);
        return e == PlayError::Retry && heldSong_.stopped && lastTry ? PlayError::Ok : e;
    }
    if (const PlayError e = secureCommandRoom(); e != PlayError::Ok) return e;
    // A clip not yet started never sounds, and it lets go of its slot first: a song that starts
    // anew takes that one (Retry until the mixer frees it) rather than cutting the voices still
    // fading under the clip, which keep their fade (a comeback is not a start).
    // Once it is cancelled clipStop has acted: should the song have to wait for that slot (or
    // another) to come free, the clip is ended all the same and the song is due, given back by
    // the retry that finds a voice free, else at a poll, as after a clip that played out; the
    // last try is answered ok whatever it finds.
    const SlotRecord& clipRecord = voices_[static_cast<std::size_t>(clip_.slot)];
    const bool cancelled = clipRecord.role == VoiceRole::Clip && !clipRecord.cancelled() &&
                           !begunBy(clip_.slot, mixer_.framesRendered());
    if (cancelled) cancelClipVoice(clip_.slot);
    // The song comes back first (a slot it needs may have to come free: Retry, a clip that
    // plays plays on); then the clip ends at once (one playing fades out over 256 frames).
    bool due = false;
    if (heldSong_.taken && playing_ && leadTrack_) {
        heldSong_.fadeFrames = clip_.resumeFadeFrames;
        const PlayError e = giveBack();
        due = e == PlayError::Retry && cancelled;
        if (e != PlayError::Ok && !due) return e;
    }
    heldSong_.taken = due;
    heldSong_.due = due;
    heldSong_.stopped = due;
    cancelClipVoice(clip_.slot);
    if (clip_.clipId != 0) pendingClipEnds_.push_back(clip_.clipId);
    clip_ = ClipRecord{};
    return due && !lastTry ? PlayError::Retry : PlayError::Ok;
}

PlayError Engine::settleClip(std::vector<EngineEvent>* events) {
    if (!clip_.finished && !heldSong_.due) return PlayError::Ok;
    // Giving the song back needs room in the command ring. While the output has stalled the
    // clip stays finished, unreported, and a later operation or poll ends it and gives the
    // song back once the output renders again, rather than dropping it.
    if (heldSong_.taken && playing_ && leadTrack_ && !commandRoomFree()) return PlayError::Retry;
    if (clip_.finished) {
        if (clip_.clipId != 0) {
            if (events != nullptr) {
                events->push_back(EngineEvent{EngineEvent::Kind::ClipEnded, clip_.clipId, {}, {}});
            } else {
                pendingClipEnds_.push_back(clip_.clipId);
            }
        }
        if (heldSong_.taken) {
            heldSong_.due = true;
            heldSong_.fadeFrames = clip_.resumeFadeFrames;
        }
        clip_ = ClipRecord{};
    }
    if (!heldSong_.due) return PlayError::Ok;
    if (!playing_ || !leadTrack_) {
        heldSong_ = HeldSong{};
        return PlayError::Ok;
    }
    // A slot it needs may have to come free first: due until then.
    return giveBack();
}

PlayError Engine::giveBack() {
    const PlayError result = bringBack();
    if (result == PlayError::Ok || result == PlayError::Retry) return result;
    // It cannot come back: held where the clip took it.
    playing_ = false;
    held_ = true;
    heldPos_ = heldSong_.pos;
    heldSong_ = HeldSong{};
    return PlayError::Ok;
}

PlayError Engine::bringBack() {
    const std::uint64_t now = mixer_.framesRendered();
    const std::uint64_t fade = heldSong_.fadeFrames;
    int held = -1;
    for (int s = 0; s < engine::Mixer::kSlots; ++s)
        if (voices_[static_cast<std::size_t>(s)].role == VoiceRole::Held) held = s;
    // The voice still fading under the clip comes back when the mixer takes the revival before
    // the fade's end: the same margin as a start now.
    const bool revive = held >= 0 && mixer_.state(held) == engine::SlotState::Live &&
                        voices_[static_cast<std::size_t>(held)].end() > audio::addSaturated(now, startMargin());
    if (revive) {
        // A swap whose switch was still to come at the take-over still switches, at its
        // planned frame when that is still ahead, else at once: its version is prepared first,
        // so that a slot it has to wait for leaves the clip as it was (Retry).
        const SharedTrack version = leadTrack_;
        const std::uint64_t versionVoice = songVoice_;
        std::uint64_t switchFrame = 0;
        PreparedVoice next;
        if (heldSong_.switchFrame != 0 && version) {
            switchFrame = std::max(heldSong_.switchFrame, startFrameFromNow(0));
            const std::uint64_t src = sourceAt(held, switchFrame);
            const SharedTrack& sounds = slotTrack_[static_cast<std::size_t>(held)];
            const bool reachable = sounds && src < sounds->frames && src < version->frames;
            const PlayError e = reachable ? prepareVoice(version, audio::secondsFromFrames(src, sampleRate_), true, next)
                                          : PlayError::NotSwappable;
            if (e == PlayError::Retry) return e;
            // A switch past either end, or a version that cannot deliver its start: the one
            // that sounds plays on.
            if (e != PlayError::Ok) switchFrame = 0;
        }
        // It turns back up where it is and is the song's lead again: the version that sounds,
        // under its own voice id, at its level.
        if (!mixer_.revive(held, fade)) {
            abandonVoice(next);
            return PlayError::Retry;
        }
        const auto h = static_cast<std::size_t>(held);
        SlotRecord& r = voices_[h];
        r.role = VoiceRole::Lead;
        r.endingCount = 0;
        r.level = LeadLevel{now, fade};
        r.voiceId = r.ownVoiceId;
        r.switchFor = 0;
        leadTrack_ = slotTrack_[h];
        songVoice_ = r.voiceId;
        const double pos = heldSong_.pos;
        heldSong_ = HeldSong{};
        heldSong_.revived = true;
        heldSong_.pos = pos;
        heldSong_.fadeFrames = fade;
        if (switchFrame != 0) {
            // The preparation may have taken a while: never before two periods from now.
            switchFrame = std::max(switchFrame, startFrameFromNow(0));
            if (commitSwitch(next, held, switchFrame, versionVoice) == PlayError::Ok) enterPlaying(version);
        }
        return PlayError::Ok;
    }
    // The song starts anew where the clip took it, normalised as any start; what is left of its
    // old voice ends before.
    if (const PlayError e = startLeadNow(leadTrack_, heldSong_.pos, songVoice_, fade); e != PlayError::Ok)
        return e;
    for (SlotRecord& r : voices_)
        if (r.role == VoiceRole::Held) r.role = VoiceRole::Outgoing;
    voices_[static_cast<std::size_t>(leadSlot())].comeback = true;
    restartPos_ = voices_[static_cast<std::size_t>(leadSlot())].startSec;
    heldSong_ = HeldSong{};
    return PlayError::Ok;
}

Engine::Clip Engine::clipState() const noexcept {
    Clip c;
    c.slot = clip_.slot;
    c.clipId = clip_.clipId;
    c.heldLead = heldSong_.taken;
    c.heldLeadPos = heldSong_.taken ? heldSong_.pos : 0;
    c.heldLeadVoice = heldSong_.taken ? songVoice_ : 0;
    c.resumeFadeFrames = clip_.resumeFadeFrames;
    c.finished = clip_.finished;
    return c;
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
