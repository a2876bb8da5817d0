/*
 * Converts between seconds and frame counts, places a voice's sounding span inside one audio
 * block, and judges whether a requested start frame leaves enough lead over the playhead.
 * placeVoice and decideStart both work in absolute frame positions. Their sums saturate, so
 * far-future frames clamp instead of wrapping. decideStart takes its margin from safetyFrames,
 * which is two device periods.
 */
#include "audio/frame_clock.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zarn::audio {

namespace {

// 2^64 - 2048: the largest double below 2^64. A value this large no longer converts to
// an unsigned 64-bit integer safely, so it saturates.
constexpr double kSaturateAt = 18446744073709549568.0;

}  // namespace

std::uint64_t framesFromSeconds(double seconds, std::uint32_t rate) noexcept {
    // The test !(seconds > 0) also rejects NaN, so zero, negative, NaN or infinite seconds and a
    // zero rate all give 0 frames.
    if (rate == 0 || !(seconds > 0) || std::isinf(seconds)) return 0;
    // Rounds half up: 1.5 s at 48000 gives 72000, and 0.00001 s (0.48 frames) gives 0.
    const double rounded = std::floor(seconds * static_cast<double>(rate) + 0.5);
    if (rounded >= kSaturateAt) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

double secondsFromFrames(std::uint64_t frames, std::uint32_t rate) noexcept {
    if (rate == 0) return 0;
    return static_cast<double>(frames) / static_cast<double>(rate);
}

std::uint64_t safetyFrames(std::uint32_t periodFrames) noexcept {
    // Widened before doubling so a large period cannot overflow; a period of 256 gives 512.
    return 2 * static_cast<std::uint64_t>(periodFrames);
}

Placement placeVoice(Block block, const Voice& voice) noexcept {
    Placement p;
    if (block.frames == 0) return p;

    // A reversed source range counts as empty.
    const std::uint64_t length =
        voice.sourceEnd >= voice.sourceStart ? voice.sourceEnd - voice.sourceStart : 0;
    const std::uint64_t naturalEnd = addSaturated(voice.startFrame, length);

    std::uint64_t end = naturalEnd;
    VoiceFinish reason = VoiceFinish::SourceEnded;
    if (voice.stop) {
        end = std::min(*voice.stop, naturalEnd);
        // A stop exactly at the natural end counts as StopReached.
        reason = *voice.stop <= naturalEnd ? VoiceFinish::StopReached : VoiceFinish::SourceEnded;
    }
    end = std::max(end, voice.startFrame);

    const std::uint64_t blockEnd = addSaturated(block.start, block.frames);
    // A voice that starts at or after this block's end gets an empty placement with no finish,
    // because it has not begun.
    if (voice.startFrame >= blockEnd) return p;

    const std::uint64_t offset = voice.startFrame > block.start ? voice.startFrame - block.start : 0;
    const std::uint64_t first = block.start + offset;
    // The voice ended before its first frame here, so nothing plays but the finish is still
    // reported.
    if (end <= first) {
        p.finish = reason;
        return p;
    }

    const std::uint64_t remaining = end - first;
    const std::uint64_t room = block.frames - offset;
    std::uint64_t frames = room;
    // finish is set only in the block where the voice ends. For a block 1000+256 and a voice at
    // 1100 lasting 500, offset is 100, frames is 156 and there is no finish yet.
    if (remaining <= room) {
        frames = remaining;
        p.finish = reason;
    }
    p.active = frames > 0;
    p.offset = static_cast<std::uint32_t>(offset);
    p.frames = static_cast<std::uint32_t>(frames);
    p.sourceFrame = voice.sourceStart + (first - voice.startFrame);
    return p;
}

ScheduleDecision decideStart(std::uint64_t now, std::uint64_t target,
                             std::uint32_t periodFrames) noexcept {
    ScheduleDecision d;
    if (target < now) {
        d.verdict = ScheduleVerdict::AlreadyPassed;
        d.missedBy = now - target;
        return d;
    }
    const std::uint64_t margin = safetyFrames(periodFrames);
    const std::uint64_t lead = target - now;
    if (lead < margin) {
        d.verdict = ScheduleVerdict::TooClose;
        // missedBy is the extra lead that was needed: with a period of 256 and a lead of 300 it is
        // 512-300 = 212.
        d.missedBy = margin - lead;
        return d;
    }
    d.startFrame = target;
    return d;
}

std::string_view scheduleVerdictText(ScheduleVerdict verdict) noexcept {
    switch (verdict) {
        case ScheduleVerdict::Scheduled:
            return "scheduled";
        case ScheduleVerdict::TooClose:
            return "too close to now to hit exactly -- the decision arrived inside the device's "
                   "own buffer, so it was refused rather than played late";
        case ScheduleVerdict::AlreadyPassed:
            return "already passed -- the plan was made against a stale playhead";
    }
    // Reached only for a value outside the enum.
    return "unknown schedule verdict";
}

}  // namespace zarn::audio
