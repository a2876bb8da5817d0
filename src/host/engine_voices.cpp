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

int Engine::acquireSlot(std::uint64_t cancelFrom) {
    reclaim(nullptr);
    int slot = mixer_.acquireSlot();
    if (slot >= 0) {
        made_.pending = false;  // room made before, if any, is used
        return slot;
    }
    const std::uint64_t now = mixer_.framesRendered();
    // A voice that has ended, or never is to sound, leaves its slot at the mixer's next
    // block: the caller answers Retry and gets that slot, and nothing that sounds is cut.
    for (int s = 0; s < engine::Mixer::kSlots; ++s) {
        const SlotRecord& r = voices_[static_cast<std::size_t>(s)];
        if (r.role != VoiceRole::None && sounding(s) && (r.end() <= now || r.cancelled())) return -1;
    }
    // What follows goes to the mixer as one group, so that a start given up on (its output
    // stalled: nothing renders, no slot comes free) takes it all back. Only one group at a
    // time: while the last one is still unread, this try makes no room.
    if (!mixer_.openRoom(2 * engine::Mixer::kSlots)) return -1;
    made_.pending = true;
    made_.slots = (1u << engine::Mixer::kSlots) - 1;
    made_.before = voices_;
    made_.restartPos = restartPos_;
    const int leadBefore = leadSlot();
    const double posBefore = positionNow();
    // Make room, cancelling before cutting. First every voice the start asking cancels by the
    // one rule anyway (not begun by `cancelFrom`: versions waiting for their switch, a crossfade
    // waiting) gives up its slot; it leaves at the mixer's next block, and nothing else is cut.
    bool cancelled = false;
    for (int s = 0; s < engine::Mixer::kSlots; ++s) {
        const SlotRecord& r = voices_[static_cast<std::size_t>(s)];
        if (!slotTrack_[static_cast<std::size_t>(s)] || r.role == VoiceRole::None || r.role == VoiceRole::Clip)
            continue;
        if (begunBy(s, cancelFrom) || r.cancelled() || !sounding(s)) continue;
        (void)mixer_.cancelAt(s, cancelFrom, kShortFadeFrames);
        cancelVoiceRecord(s);
        cancelled = true;
    }
    // Else every voice but the song (its lead, the versions a pending swap switches through,
    // its voice fading under a clip, and that clip: cut, it would end as if it had played out
    // and give the song back) is cut at once, without a fade.
    bool cut = false;
    for (int s = 0; s < engine::Mixer::kSlots && !cancelled; ++s) {
        const SlotRecord& r = voices_[static_cast<std::size_t>(s)];
        if (!slotTrack_[static_cast<std::size_t>(s)] || r.role == VoiceRole::Lead || r.role == VoiceRole::Swapped ||
            r.role == VoiceRole::Held || (s == clip_.slot && heldSong_.taken))
            continue;
        (void)mixer_.stopAt(s, 0);
        endVoice(s, now, now);
        cut = true;
    }
    // Else the four voices are the song and the versions waiting for their switch, and the
    // start comes after all of them (a swap, a crossfade later still): the last of those
    // versions gives way to it and never sounds.
    if (!cancelled && !cut) {
        int last = -1;
        for (int s = 0; s < engine::Mixer::kSlots; ++s) {
            const SlotRecord& r = voices_[static_cast<std::size_t>(s)];
            if (!r.switchedIn || r.cancelled() || r.startFrame <= now) continue;
            if (last < 0 || r.startFrame > voices_[static_cast<std::size_t>(last)].startFrame) last = s;
        }
        if (last >= 0) {
            (void)mixer_.cancelAt(last, voices_[static_cast<std::size_t>(last)].startFrame, kShortFadeFrames);
            cancelVoiceRecord(last);
        }
    }
    // The version a cancelled lead was to switch from plays on as the song's lead (what the
    // start then does to it, it does to the lead); the song keeps the name and voice id its
    // commands gave it, as when the start's own rule cancels those versions.
    if (leadBefore >= 0 && leadSlot() < 0) {
        int last = -1;
        for (int s = 0; s < engine::Mixer::kSlots; ++s) {
            const SlotRecord& r = voices_[static_cast<std::size_t>(s)];
            if (r.role == VoiceRole::Swapped && !r.cancelled() &&
                (last < 0 || r.startFrame > voices_[static_cast<std::size_t>(last)].startFrame))
                last = s;
        }
        if (last >= 0) {
            SlotRecord& r = voices_[static_cast<std::size_t>(last)];
            (void)mixer_.retractAfter(last, r.endFrom() - 1);  // its switch goes
            const SlotRecord& cancelledLead = voices_[static_cast<std::size_t>(leadBefore)];
            r.role = VoiceRole::Lead;
            r.voiceId = songVoice_;
            r.endingCount = 0;
            r.switchFor = cancelledLead.switchedIn ? cancelledLead.startFrame : 0;
        }
    }
    // With none of its voices left (a crossfade waiting, and the versions its swaps switch
    // to), the song stands where it stood: there, should the start be tried again.
    if (leadBefore >= 0 && leadSlot() < 0) restartPos_ = posBefore;
    (void)mixer_.closeRoom();  // openRoom made sure of room for it
    // No sleeping here: the caller answers Retry and the operation is tried again later.
    reclaim(nullptr);
    slot = mixer_.acquireSlot();
    if (slot >= 0) made_.pending = false;
    return slot;
}

bool Engine::withdrawRoom() {
    if (!made_.pending) return true;
    if (!mixer_.withdrawRoom()) return false;  // taken: a voice comes free as its block ends
    made_.pending = false;
    for (int s = 0; s < engine::Mixer::kSlots; ++s)
        if ((made_.slots >> s & 1u) != 0) voices_[static_cast<std::size_t>(s)] = made_.before[static_cast<std::size_t>(s)];
    restartPos_ = made_.restartPos;
    return true;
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
        made_.slots &= ~(1u << slot);
        if (record.role == VoiceRole::Lead && reason == audio::VoiceFinish::StopReached && heldSong_.revived) {
            // Nothing stops a lead but a fade-out that clipStop's revival came too late for:
            // the song comes back as it does after a clip.
            heldSong_.revived = false;
            heldSong_.taken = true;
            heldSong_.due = true;
        }
        if (slot == clip_.slot) {
            clip_.slot = -1;
            clip_.finished = true;
        }
        if (record.role == VoiceRole::Lead && reason == audio::VoiceFinish::SourceEnded) {
            playing_ = false;
            held_ = true;
            heldPos_ = leadTrack_ ? leadTrack_->seconds : 0;
            std::string isrc = leadTrack_ ? leadTrack_->isrc : std::string();
            if (events != nullptr) {
                events->push_back(EngineEvent{EngineEvent::Kind::Ended, record.voiceId, std::move(isrc), {}});
            } else {
                pendingEnded_.emplace_back(record.voiceId, std::move(isrc));
            }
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

int Engine::leadSlot() const {
    for (int s = 0; s < engine::Mixer::kSlots; ++s)
        if (voices_[static_cast<std::size_t>(s)].role == VoiceRole::Lead) return s;
    return -1;
}

Engine::Voice Engine::leadVoice() const noexcept {
    const int slot = leadSlot();
    if (slot < 0) return Voice{-1, songVoice_, 0, 0, 1.0, 0, 0};
    const SlotRecord& r = voices_[static_cast<std::size_t>(slot)];
    return Voice{slot, r.voiceId, r.startFrame, r.startSec, r.rate, r.glideStart, r.glideEnd};
}

void Engine::endVoice(int slot, std::uint64_t from, std::uint64_t end) {
    SlotRecord& r = voices_[static_cast<std::size_t>(slot)];
    if (end >= r.end()) return;
    // An ending begun by now is out of reach of every later start once a later one has begun
    // too: only the last of those can come back.
    const std::uint64_t now = mixer_.framesRendered();
    std::uint32_t begun = 0;
    while (begun + 1 < r.endingCount && r.endings[begun + 1].from <= now) ++begun;
    if (begun != 0) {
        std::copy(r.endings.begin() + begun, r.endings.begin() + r.endingCount, r.endings.begin());
        r.endingCount -= begun;
    }
    if (r.endingCount == kEndings) {
        // Full of endings still to begin: the latest of them gives way to this sooner one.
        --r.endingCount;
    }
    r.endings[r.endingCount++] = Ending{from, end};
}

void Engine::cancelVoiceRecord(int slot) {
    SlotRecord& r = voices_[static_cast<std::size_t>(slot)];
    r.role = VoiceRole::Outgoing;
    r.endings[0] = Ending{r.startFrame, r.startFrame};
    r.endingCount = 1;
}

bool Engine::takeBackEndings(int slot, std::uint64_t from) {
    SlotRecord& r = voices_[static_cast<std::size_t>(slot)];
    const std::uint32_t before = r.endingCount;
    while (r.endingCount > 0 && r.endings[r.endingCount - 1].from > from) --r.endingCount;
    return r.endingCount != before;
}

std::uint64_t Engine::sourceAt(int slot, std::uint64_t frame) const {
    const SlotRecord& r = voices_[static_cast<std::size_t>(slot)];
    return audio::addSaturated(frame - std::min(frame, r.startFrame), audio::framesFromSeconds(r.startSec, sampleRate_));
}

bool Engine::begunBy(int slot, std::uint64_t from) const {
    const SlotRecord& r = voices_[static_cast<std::size_t>(slot)];
    return r.startFrame < from || (r.switchedIn && r.startFrame == from && from <= mixer_.framesRendered());
}

int Engine::songSlotAt(std::uint64_t at) const {
    int best = -1;
    for (int s = 0; s < engine::Mixer::kSlots; ++s) {
        const SlotRecord& r = voices_[static_cast<std::size_t>(s)];
        if (r.role != VoiceRole::Lead && r.role != VoiceRole::Swapped) continue;
        if (r.startFrame > at || r.end() <= at || r.cancelled()) continue;
        if (best < 0 || r.startFrame > voices_[static_cast<std::size_t>(best)].startFrame) best = s;
    }
    return best;
}

int Engine::songSoundingAt(std::uint64_t at) const {
    int song = songSlotAt(at);
    if (song >= 0) return song;
    for (int s = 0; s < engine::Mixer::kSlots; ++s) {
        const SlotRecord& r = voices_[static_cast<std::size_t>(s)];
        if ((r.role != VoiceRole::Outgoing && r.role != VoiceRole::Held) || r.end() <= at) continue;
        if (!begunBy(s, at)) continue;
        if (song < 0 || r.startFrame > voices_[static_cast<std::size_t>(song)].startFrame) song = s;
    }
    return song;
}

void Engine::giveWay(std::uint64_t from, std::uint64_t songFrames, std::uint64_t frames, int except) {
    // What sounds for the song now: its voice, else (a crossfade pending, a clip fading the
    // song down) the song voice begun last that still sounds.
    const std::uint64_t now = mixer_.framesRendered();
    const int song = songSoundingAt(now);
    for (int s = 0; s < engine::Mixer::kSlots; ++s) {
        SlotRecord& r = voices_[static_cast<std::size_t>(s)];
        if (s == except || r.role == VoiceRole::None || r.role == VoiceRole::Clip || !sounding(s)) continue;
        if (r.cancelled()) continue;  // already never to sound
        const std::uint64_t length = s == song ? songFrames : frames;
        const std::uint64_t end = audio::addSaturated(from, length);
        const bool switching = r.role == VoiceRole::Swapped;
        const bool begun = begunBy(s, from);
        r.role = VoiceRole::Outgoing;
        if (!begun) {
            // Not begun by then: it never sounds (should the mixer take this after it began,
            // it fades out from the level it has).
            (void)mixer_.cancelAt(s, from, length);
            cancelVoiceRecord(s);
        } else if (switching && r.endFrom() >= from) {
            // Its switch, at `from` or later, is to a version this start cancels: the voice
            // fades out from `from` instead of stopping there. One switched in at `from` itself
            // has begun (begunBy), but the mixer cancels a voice whose first frame is the
            // cancel's: its switch is taken back and its fade set instead.
            (void)(r.startFrame < from ? mixer_.cancelAt(s, from, length) : mixer_.retractAndFadeOutAt(s, from, length));
            r.endings[0] = Ending{from, end};
            r.endingCount = 1;
        } else {
            // The endings that would only begin after `from` came from starts this one cancels
            // (a fade set at `from` itself came from a command at that frame, and stays): they
            // go with them, and the ending under way before is in force again. Then this
            // start's fade, from the level the voice has at `from`, unless that ending ends it
            // sooner of its own accord.
            const bool tookBack = takeBackEndings(s, from);
            if (end < r.end()) {
                (void)(tookBack ? mixer_.retractAndFadeOutAt(s, from, length) : mixer_.fadeOutAt(s, from, length));
                endVoice(s, from, end);
            } else if (tookBack) {
                (void)mixer_.retractAfter(s, from);
            }
        }
    }
}

std::uint64_t Engine::songFadeLeft(std::uint64_t now) const {
    std::uint64_t left = 0;
    for (int s = 0; s < engine::Mixer::kSlots; ++s) {
        const SlotRecord& r = voices_[static_cast<std::size_t>(s)];
        if (r.role == VoiceRole::None || r.role == VoiceRole::Clip || !sounding(s)) continue;
        if (r.end() == kNoEnd || r.end() <= now || r.cancelled()) continue;
        if (r.comeback && !begunBy(s, now)) continue;  // a comeback the clip holds on never sounds
        left = std::max(left, r.end() - now);
    }
    return left;
}

void Engine::silenceAll() {
    reclaim(nullptr);
    giveWay(mixer_.framesRendered(), kShortFadeFrames, kShortFadeFrames, -1);
}

void Engine::cancelClipVoice(int slot) {
    if (slot < 0 || !sounding(slot)) return;
    (void)mixer_.cancelAt(slot, 0, kShortFadeFrames);
    const std::uint64_t now = mixer_.framesRendered();
    if (!begunBy(slot, now)) {
        cancelVoiceRecord(slot);
        voices_[static_cast<std::size_t>(slot)].role = VoiceRole::Clip;
    } else {
        endVoice(slot, now, audio::addSaturated(now, kShortFadeFrames));
    }
}

// ---- Starting a voice ----------------------------------------------------------------------

PlayError Engine::prepareVoice(SharedTrack track, double positionSec, bool exact, PreparedVoice& voice,
                               std::uint64_t cancelFrom, bool cancelAtStart) {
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

    // A crossfade's rule acts where its song starts; a fill that took longer than the start
    // margin has pushed that start later, and a voice begun by then is faded, not cancelled.
    if (cancelAtStart) cancelFrom = std::max(cancelFrom, startFrameFromNow(0));
    // A play's or seek's rule acts as it is committed, that is now, after the fill.
    if (cancelFrom == kCancelNow) cancelFrom = mixer_.framesRendered();
    const int slot = acquireSlot(cancelFrom);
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

PlayError Engine::commitVoice(PreparedVoice& voice, VoicePlan plan) {
    const std::int32_t slot = voice.slot;
    const double startSec = voice.startSec;
    if (!std::isfinite(plan.gainDb) && voice.track) plan.gainDb = normalisedGainDb(*voice.track);
    const PlayError result = commitSlot(voice, plan);
    if (result != PlayError::Ok) return result;
    // The lead it replaces is from now on a song on its way out (the caller lets it give way).
    for (SlotRecord& r : voices_)
        if (r.role == VoiceRole::Lead) r.role = VoiceRole::Outgoing;
    SlotRecord& record = voices_[static_cast<std::size_t>(slot)];
    const bool rated = std::isfinite(plan.rate) && plan.rate > 0 && plan.rate != 1.0;
    const bool glides = rated && plan.glideEnd > plan.glideStart;
    record.role = VoiceRole::Lead;
    record.voiceId = plan.voiceId;
    record.ownVoiceId = plan.voiceId;
    record.startFrame = std::min(plan.startFrame, kNoEnd - 1);  // kNoEnd stays free to mean no end
    record.startSec = startSec;
    record.rate = rated ? plan.rate : 1.0;
    record.glideStart = glides ? plan.glideStart : 0;
    record.glideEnd = glides ? plan.glideEnd : 0;
    songVoice_ = plan.voiceId;
    songGainDb_ = plan.gainDb;
    heldSong_.revived = false;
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
