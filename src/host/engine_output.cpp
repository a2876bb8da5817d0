// Output switching, card fallback and return, losing the output, and the periodic poll
// that hands everything the engine found to the control process.
#include <chrono>
#include <string_view>
#include <utility>

#include "host/engine.h"
#include "host/stream_output.h"

namespace zarn::host {
namespace {

// Return attempts to the wanted card are due once this much has passed since the last.
constexpr auto kReturnPeriod = std::chrono::seconds(3);
// An output with nothing to play is closed once it has been idle for longer than this.
constexpr auto kIdleLimit = std::chrono::seconds(15);

std::string waitingFor(const std::string& name) { return "waiting for " + name; }

// The reason a loss reports after failed opens: the last open's sentence, or, when no open
// said why, the card the engine is waiting for.
std::string lossReason(const std::string& error, const std::string& wanted) {
    return error.empty() ? waitingFor(wanted) : error;
}

}  // namespace

void Engine::hardReset() {
    output_->close();
    mixer_.reset();
    // The chain forgets the old song too: its filters and the limiter's resampling line
    // would otherwise play their last few frames of it into the next open, ending in a
    // step, and its meters would go on reporting its level.
    chain_.reset();
    if (clip_.clipId != 0) pendingClipEnds_.push_back(clip_.clipId);
    clip_ = ClipRecord{};
    heldSong_ = HeldSong{};
    for (unsigned s = 0; s < engine::Mixer::kSlots; ++s) {
        releaseSlotRefs(s);
    }
    voices_.fill(SlotRecord{});
    made_.pending = false;
    if (playing_) {
        playing_ = false;
        held_ = true;
    }
}

void Engine::loseOutput(const std::string& reason) {
    // Silence the output first, then collect what finished before the mixer is reset: a
    // lead that has just played out is reported Ended (and is no longer playing), not Lost.
    output_->close();
    reclaim(nullptr);
    const double pos = positionNow();
    const bool wasPlaying = playing_;
    const std::uint64_t voiceId = songVoice_;
    std::string isrc = leadTrack_ ? leadTrack_->isrc : std::string();
    hardReset();
    onFallback_ = false;
    if (!wasPlaying) return;
    heldPos_ = pos;
    events_.push_back(EngineEvent{EngineEvent::Kind::Lost, voiceId, std::move(isrc), reason});
}

OutputResult Engine::setOutput(const std::string& name) {
    if (name == wantedName_) {
        if (onFallback_) retryNow_ = true;
        return {true, "unchanged", {}};
    }
    if (std::string_view(name).starts_with("stream:") && !StreamOutput::isStreamName(name))
        return {false, "sink_unavailable", {}};
    if (std::string_view(name).starts_with("vemo:") && !isVemoName(name))
        return {false, "sink_unavailable", {}};

    const bool present = name.empty() || output_->hasDevice(name);
    wantedName_ = name;
    OutputResult result{true, present ? "ok" : "waiting", {}};
    if (!output_->isOpen()) {
        onFallback_ = false;
        return result;
    }

    // One error text through every open below, so that a loss names the last failure.
    output_->close();
    std::string error;
    if (present) {
        if (openOn(name, error)) {
            onFallback_ = false;
            return result;
        }
        result = {false, "open_failed", error};
    }
    if (!name.empty() && mayFallBack() && openOn("", error)) {
        onFallback_ = true;
        fallbackSince_ = EngineTime{};
        raiseDevice(EngineEvent::Kind::Fallback, name);
        return result;
    }
    loseOutput(present ? error : waitingFor(name));
    return result;
}

std::vector<EngineEvent> Engine::poll(EngineTime now) {
    std::vector<EngineEvent> result;
    collectPendingEnds(result);
    reclaim(&result);
    (void)settleClip(&result);  // a song due back that must wait for a slot or ring room: a later poll
    takeCardEvent(now);
    returnToWanted(now);
    for (EngineEvent& event : events_) result.push_back(std::move(event));
    events_.clear();
    for (std::string& note : notes_)
        result.push_back(EngineEvent{EngineEvent::Kind::Note, 0, {}, std::move(note)});
    notes_.clear();
    closeWhenIdle(now);
    return result;
}

void Engine::collectPendingEnds(std::vector<EngineEvent>& result) {
    for (auto& [voiceId, isrc] : pendingEnded_)
        result.push_back(EngineEvent{EngineEvent::Kind::Ended, voiceId, std::move(isrc), {}});
    pendingEnded_.clear();
    for (const std::uint64_t clipId : pendingClipEnds_)
        result.push_back(EngineEvent{EngineEvent::Kind::ClipEnded, clipId, {}, {}});
    pendingClipEnds_.clear();
}

void Engine::takeCardEvent(EngineTime now) {
    if (!output_->isOpen()) return;
    // Only a card that stopped on its own needs anything; "rerouted" means the system has
    // already moved the stream to another card, where it simply plays on.
    if (output_->takeEvent() != "stopped") return;
    const bool wasOnFallback = onFallback_;
    output_->close();
    std::string error;
    if (openOn(wantedName_, error)) {
        // The voices and the frame clock carry on where they were. A reopen that lands on the
        // wanted card while it stood in for it ends the fallback, and the parent hears so.
        // Back on the card it played on, the engine only logs it: the parent heard of no
        // departure, and the song never stopped playing (a card reloaded at once is noticed
        // only by the stall rule, seconds later, so the gap can be long).
        onFallback_ = false;
        if (wasOnFallback && !wantedName_.empty()) {
            raiseDevice(EngineEvent::Kind::Restored, wantedName_);
        } else {
            notes_.push_back("card \"" + (wantedName_.empty() ? std::string("(default)") : wantedName_) +
                             "\" stopped on its own -- reopened");
        }
        return;
    }
    if (!wantedName_.empty() && mayFallBack() && openOn("", error)) {
        onFallback_ = true;
        fallbackSince_ = now;
        raiseDevice(EngineEvent::Kind::Fallback, wantedName_);
        return;
    }
    loseOutput(lossReason(error, wantedName_));
}

void Engine::returnToWanted(EngineTime now) {
    if (!onFallback_ || !output_->isOpen() || wantedName_.empty()) {
        retryNow_ = false;
        return;
    }
    if (fallbackSince_ == EngineTime{}) fallbackSince_ = now;
    // Asked at every poll on the default card: once another engine objects, the engine
    // leaves the default card at once, without waiting for the next attempt.
    const bool allowed = mayFallBack();
    if (allowed && !retryNow_ && now - fallbackSince_ < kReturnPeriod) return;
    retryNow_ = false;
    fallbackSince_ = now;

    if (!output_->hasDevice(wantedName_)) {
        if (!allowed) loseOutput(waitingFor(wantedName_));
        return;
    }
    // The default card plays on while the wanted one is tried, and stops only once that has
    // opened: a card that refuses costs the default card nothing.
    std::string error;
    if (openOn(wantedName_, error, true)) {
        onFallback_ = false;
        raiseDevice(EngineEvent::Kind::Restored, wantedName_);
        return;
    }
    if (output_->isOpen()) {
        if (!allowed) loseOutput(error);
        return;
    }
    // The default card went too: back on it with no event, or lost with the sentence of the
    // last failed open (the default card's when it failed too).
    if (allowed && openOn("", error)) return;
    loseOutput(error);
}

void Engine::closeWhenIdle(EngineTime now) {
    bool active = playing_;
    for (const SharedTrack& track : slotTrack_) active = active || track != nullptr;
    if (active) {
        lastActive_ = now;
        return;
    }
    if (output_->isOpen() && now - lastActive_ > kIdleLimit) {
        output_->close();
        onFallback_ = false;
    }
}

}  // namespace zarn::host
