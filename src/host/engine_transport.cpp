// Transport of an engine's lead song: play, crossfade, version swap, pause, resume, seek,
// stop and unload, and the cancelling of a clip that all but resume and swap begin with.
//
// Every start keeps one order: collect the voices that have finished (so a lead that has
// just played out still reports its end), prepare the new voice (slot claimed, a
// compressed song's stream decoded ahead), fix its start frame, commit it, and only then
// cancel the clip and fade out or stop what it replaces. A start that fails therefore
// leaves the engine as it was: the old song still playing, or held where it was.
#include <algorithm>
#include <cmath>

#include "audio/frame_clock.h"
#include "host/engine.h"

namespace zarn::host {
namespace {

constexpr double kLongestPlayFadeSec = 5.0;
constexpr double kDefaultSwapLeadSec = 0.05;

double finiteOr(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

}  // namespace

PlayError Engine::commitLead(PreparedVoice& voice, VoicePlan plan, std::uint64_t fadeStart) {
    if (voice.slot < 0 || !voice.track) return PlayError::Busy;  // nothing prepared
    const LeadLevel level{fadeStart, plan.fadeInFrames};
    // The fade is set on the claimed slot here, since commitVoice would start it at the
    // voice's own first frame.
    if (level.fadeFrames != 0) mixer_.setFade(voice.slot, engine::FadePlan{level.fadeStart, level.fadeFrames, 1});
    plan.fadeInFrames = 0;
    const std::int32_t slot = voice.slot;
    if (const PlayError e = commitVoice(voice, plan); e != PlayError::Ok) return e;
    voices_[static_cast<std::size_t>(slot)].level = level;
    return PlayError::Ok;
}

PlayError Engine::startLeadNow(SharedTrack track, double positionSec, std::uint64_t voiceId,
                               std::uint64_t fadeInFrames) {
    PreparedVoice next;
    if (const PlayError e = prepareVoice(std::move(track), positionSec, false, next, kCancelNow);
        e != PlayError::Ok) {
        return e;
    }
    VoicePlan plan;
    plan.startFrame = startFrameFromNow(0);
    plan.voiceId = voiceId;
    plan.fadeInFrames = fadeInFrames;
    return commitLead(next, plan, plan.startFrame);
}

void Engine::forgetEndsSince(std::size_t mark) {
    if (mark < pendingEnded_.size()) pendingEnded_.resize(mark);
}

void Engine::enterPlaying(const SharedTrack& song) {
    leadTrack_ = song;
    playing_ = true;
    held_ = false;
    restartPos_ = voices_[static_cast<std::size_t>(leadSlot())].startSec;
    lastActive_ = EngineClock::now();
}

PlayError Engine::play(const std::string& isrc, double offsetSec, std::uint64_t voiceId, double fadeOutSec) {
    const SharedTrack t = track(isrc);
    if (!t) return PlayError::NotLoaded;
    if (const PlayError e = ensureOutput(); e != PlayError::Ok) return e;
    if (const PlayError e = secureCommandRoom(); e != PlayError::Ok) return e;
    reclaim(nullptr);

    std::uint64_t fadeFrames = kShortFadeFrames;
    bool longFade = false;
    if (std::isfinite(fadeOutSec) && fadeOutSec >= 0) {
        const double f = std::min(fadeOutSec, kLongestPlayFadeSec);
        longFade = f > 0;
        if (longFade) fadeFrames = std::max(kShortFadeFrames, audio::framesFromSeconds(f, sampleRate_));
    }
    const std::size_t endsBefore = pendingEnded_.size();
    if (const PlayError e = startLeadNow(t, offsetSec, voiceId, 0); e != PlayError::Ok) return e;
    const std::uint64_t now = mixer_.framesRendered();

    cancelClip();
    // The song that sounds fades over "fadeOut"; with a long fade every other voice gives way
    // over 256 frames.
    giveWay(now, fadeFrames, longFade ? kShortFadeFrames : fadeFrames, leadSlot());
    enterPlaying(t);
    forgetEndsSince(endsBefore);
    return PlayError::Ok;
}

PlayError Engine::crossfade(const CrossfadeArgs& args) {
    const double seconds = finiteOr(args.seconds, 0);
    if (!(seconds > 0)) return play(args.isrc, 0, args.voice, 0);
    const SharedTrack t = track(args.isrc);
    if (!t) return PlayError::NotLoaded;
    if (const PlayError e = ensureOutput(); e != PlayError::Ok) return e;
    if (const PlayError e = secureCommandRoom(); e != PlayError::Ok) return e;
    reclaim(nullptr);
    // A clip that has ended gives the song back first: the crossfade acts on it as it sounds
    // (and then needs room for its own commands still).
    if (const PlayError e = settleClip(nullptr); e != PlayError::Ok) return e;
    if (const PlayError e = secureCommandRoom(); e != PlayError::Ok) return e;
    // The delay counts from the command; the preparation only pushes the start later when it
    // takes longer than the delay leaves it.
    const std::uint64_t asked = askedStartFrame(finiteOr(args.startIn, 0), args.takenFrame);

    const std::size_t endsBefore = pendingEnded_.size();
    PreparedVoice next;
    if (const PlayError e = prepareVoice(t, args.offset, false, next, asked, true); e != PlayError::Ok) return e;

    VoicePlan plan;
    plan.startFrame = std::max(asked, startFrameFromNow(0));
    plan.voiceId = args.voice;
    plan.fadeInFrames = audio::framesFromSeconds(seconds, sampleRate_);
    plan.rate = std::isfinite(args.rate) && args.rate > 0 ? args.rate : 1.0;
    if (plan.rate != 1.0) {
        const double gs = finiteOr(args.glideStartAfter, 0);
        const double ge = finiteOr(args.glideEndAfter, 0);
        if (gs >= 0 && ge > gs) {
            plan.glideStart = audio::addSaturated(plan.startFrame, audio::framesFromSeconds(gs, sampleRate_));
            plan.glideEnd = audio::addSaturated(plan.startFrame, audio::framesFromSeconds(ge, sampleRate_));
        }
    }
    if (const PlayError e = commitLead(next, plan, plan.startFrame); e != PlayError::Ok) return e;

    cancelClip();
    // What sounds at the start fades out over exactly the frames the new song fades in over.
    giveWay(plan.startFrame, plan.fadeInFrames, plan.fadeInFrames, leadSlot());
    enterPlaying(t);
    forgetEndsSince(endsBefore);
    return PlayError::Ok;
}

bool Engine::swappableTo(const Track& next) const {
    const int lead = leadSlot();
    if (!playing_ || !leadTrack_ || lead < 0) return false;
    if (clip_.slot >= 0 || heldSong_.taken) return false;
    // A voice started at another rate stays out, even once its glide has reached 1.0.
    const SlotRecord& r = voices_[static_cast<std::size_t>(lead)];
    if (r.rate != 1.0 || r.glideEnd > r.glideStart) return false;
    if (!sounding(lead)) return false;
    return leadTrack_->sampleRate == next.sampleRate && leadTrack_->channels == next.channels &&
           leadTrack_->sampleRate == sampleRate_;
}

PlayError Engine::swap(const std::string& isrc, std::uint64_t voiceId, double leadSec, std::uint64_t takenFrame) {
    const SharedTrack t = track(isrc);
    if (!t) return PlayError::NotLoaded;
    reclaim(nullptr);
    // A clip that has ended gives the song back first: the swap acts on it as it sounds.
    if (clip_.finished || heldSong_.due) {
        if (const PlayError e = secureCommandRoom(); e != PlayError::Ok) return e;
        if (const PlayError e = settleClip(nullptr); e != PlayError::Ok) return e;
    }
    if (!swappableTo(*t)) return PlayError::NotSwappable;
    if (const PlayError e = secureCommandRoom(); e != PlayError::Ok) return e;

    // The switch falls on the version that sounds for the song at its frame: the lead, or one
    // a pending swap switches from. Versions still to come after it never sound.
    std::uint64_t chainStart = kNoEnd;
    for (const SlotRecord& r : voices_)
        if ((r.role == VoiceRole::Lead || r.role == VoiceRole::Swapped) && !r.cancelled())
            chainStart = std::min(chainStart, r.startFrame);
    const double d = std::max(0.0, finiteOr(leadSec, kDefaultSwapLeadSec));
    std::uint64_t switchFrame = std::max(askedStartFrame(d, takenFrame), chainStart);
    int old = songSlotAt(switchFrame);
    if (old < 0) return PlayError::NotSwappable;
    // A switch too far off to name saturates and lies past either end.
    const auto pastEnd = [&](std::uint64_t src) { return src >= leadTrack_->frames || src >= t->frames; };
    if (pastEnd(sourceAt(old, switchFrame))) return PlayError::NotSwappable;

    // An exact read of the new version decodes from the song's top and may take long, so the
    // switch frame is placed only once the stream is built and filled. Its ring holds every
    // frame from its prepared one on, so a later switch stays sample-aligned. Short of a slot,
    // the versions it cancels (those after the one it switches from) give theirs up first;
    // with three waiting and it after them all, the last of them gives way to it.
    PreparedVoice next;
    if (const PlayError e = prepareVoice(t, audio::secondsFromFrames(sourceAt(old, switchFrame), sampleRate_), true,
                                         next, audio::addSaturated(switchFrame, 1));
        e != PlayError::Ok) {
        return e;
    }
    switchFrame = std::max(switchFrame, startFrameFromNow(0));
    // While the slot was sought, the version may have been collected (it ran out).
    old = songSlotAt(switchFrame);
    if (old < 0 || !sounding(old) || pastEnd(sourceAt(old, switchFrame))) {
        abandonVoice(next);
        return PlayError::NotSwappable;
    }
    if (const PlayError e = commitSwitch(next, old, switchFrame, voiceId); e != PlayError::Ok) return e;
    enterPlaying(t);
    return PlayError::Ok;
}

PlayError Engine::commitSwitch(PreparedVoice& next, int old, std::uint64_t switchFrame, std::uint64_t voiceId) {
    const std::uint64_t src = sourceAt(old, switchFrame);
    const LeadLevel level = voices_[static_cast<std::size_t>(old)].level;
    const bool comeback = voices_[static_cast<std::size_t>(old)].comeback && !begunBy(old, mixer_.framesRendered());
    if (!mixer_.stopAt(old, switchFrame)) {
        abandonVoice(next);
        return PlayError::Busy;
    }
    voices_[static_cast<std::size_t>(old)].role = VoiceRole::Swapped;
    endVoice(old, switchFrame, switchFrame);
    // Versions that were to follow it never sound.
    for (int s = 0; s < engine::Mixer::kSlots; ++s) {
        const SlotRecord& r = voices_[static_cast<std::size_t>(s)];
        if (s == old || (r.role != VoiceRole::Lead && r.role != VoiceRole::Swapped) || r.startFrame < switchFrame ||
            r.cancelled() || !sounding(s))
            continue;
        (void)mixer_.cancelAt(s, switchFrame, kShortFadeFrames);
        cancelVoiceRecord(s);
    }
    next.sourceStart = src;
    next.startSec = audio::secondsFromFrames(src, sampleRate_);

    // The new version carries on at the old one's level: the song's gain, and the fade the
    // old one has when the mixer takes the new one (a fade-in or a revival under way); the
    // recorded fade-in stands in should the old one be gone by then.
    VoicePlan plan;
    plan.startFrame = switchFrame;
    plan.voiceId = voiceId;
    plan.gainDb = songGainDb_;
    plan.fadeInFrames = level.fadeFrames;
    plan.follow = old;
    const int slot = next.slot;
    if (const PlayError e = commitLead(next, plan, level.fadeStart); e != PlayError::Ok) {
        // The old version stops at the switch all the same: hold the song there.
        playing_ = false;
        held_ = true;
        heldPos_ = audio::secondsFromFrames(src, sampleRate_);
        return e;
    }
    voices_[static_cast<std::size_t>(slot)].switchedIn = true;
    // A comeback not begun yet stays one: its new version is the song given back by a clip.
    voices_[static_cast<std::size_t>(slot)].comeback = comeback;
    return PlayError::Ok;
}

double Engine::pause(PlayError* result) {
    const double pos = positionNow();
    if (result != nullptr) *result = PlayError::Ok;
    if (!playing_) return pos;
    if (const PlayError e = secureCommandRoom(); e != PlayError::Ok) {
        if (result != nullptr) *result = e;
        return pos;
    }
    cancelClip();
    silenceAll();
    playing_ = false;
    held_ = true;
    heldPos_ = pos;
    return pos;
}

PlayError Engine::resume(std::uint64_t voiceId) {
    if (playing_ || !leadTrack_) return PlayError::Ok;
    if (const PlayError e = ensureOutput(); e != PlayError::Ok) return e;
    if (const PlayError e = secureCommandRoom(); e != PlayError::Ok) return e;
    const double pos = held_ ? heldPos_ : restartPos_;
    if (const PlayError e = startLeadNow(leadTrack_, pos, voiceId, 0); e != PlayError::Ok) return e;
    enterPlaying(leadTrack_);
    return PlayError::Ok;
}

PlayError Engine::seek(double positionSec, std::uint64_t voiceId) {
    if (!leadTrack_) return PlayError::Ok;
    if (const PlayError e = secureCommandRoom(); e != PlayError::Ok) return e;
    // A lead that has just played out is collected first, and then counts as held at its end.
    reclaim(nullptr);
    const double pos = std::isfinite(positionSec) ? std::clamp(positionSec, 0.0, leadTrack_->seconds) : 0.0;
    if (!playing_) {
        cancelClip();
        held_ = true;
        heldPos_ = pos;
        restartPos_ = pos;
        return PlayError::Ok;
    }
    if (const PlayError e = ensureOutput(); e != PlayError::Ok) {
        cancelClip();
        return e;
    }
    // The song may play out while the new voice is prepared: it is replaced all the same.
    const std::size_t endsBefore = pendingEnded_.size();
    if (const PlayError e = startLeadNow(leadTrack_, pos, voiceId, 0); e != PlayError::Ok) return e;
    const std::uint64_t now = mixer_.framesRendered();
    cancelClip();
    giveWay(now, kShortFadeFrames, kShortFadeFrames, leadSlot());
    enterPlaying(leadTrack_);
    forgetEndsSince(endsBefore);
    return PlayError::Ok;
}

PlayError Engine::stop() {
    if (const PlayError e = secureCommandRoom(); e != PlayError::Ok) return e;
    cancelClip();
    silenceAll();
    playing_ = false;
    held_ = false;
    restartPos_ = 0;
    return PlayError::Ok;
}

PlayError Engine::unload() {
    if (const PlayError e = stop(); e != PlayError::Ok) return e;
    leadTrack_.reset();
    songVoice_ = 0;
    songGainDb_ = 0;
    return PlayError::Ok;
}

void Engine::cancelClip() {
    if (clip_.slot >= 0) {
        // A clip still waiting for the song's fade to end never sounds.
        cancelClipVoice(clip_.slot);
    } else if (!heldSong_.taken && !clip_.finished && clip_.clipId == 0) {
        return;
    }
    if (clip_.clipId != 0) pendingClipEnds_.push_back(clip_.clipId);
    clip_ = ClipRecord{};
    heldSong_ = HeldSong{};  // not given back: the caller decides what plays
}

}  // namespace zarn::host
