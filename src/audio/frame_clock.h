#pragma once
// Frame-clock arithmetic: every schedule inside an engine is an unsigned 64-bit index on
// its mixer's count of rendered frames. Everything here is pure: no state, no allocation,
// no lock, so any of it may run on the audio thread.
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace zarn::audio {

// One block being rendered: the frame-clock index of its first frame and its length.
struct Block {
    std::uint64_t start = 0;
    std::uint32_t frames = 0;
};

// The schedule of one mixer voice.
struct Voice {
    std::uint64_t startFrame = 0;            // frame-clock index of the voice's first frame
    std::uint64_t sourceStart = 0;           // source frame played at startFrame
    std::uint64_t sourceEnd = 0;             // source frame after the last one to play
    std::optional<std::uint64_t> stop;       // frame-clock index at which the voice stops
};

// Why a voice ended.
enum class VoiceFinish : std::uint32_t { None = 0, SourceEnded = 1, StopReached = 2 };

// Where a voice sounds inside one block; all zero (inactive, None) by default.
struct Placement {
    bool active = false;
    std::uint32_t offset = 0;                // first block frame the voice fills
    std::uint32_t frames = 0;                // block frames filled from offset on
    std::uint64_t sourceFrame = 0;           // source frame sounding at block frame offset
    VoiceFinish finish = VoiceFinish::None;  // set when the voice ends in or before this block
};

enum class ScheduleVerdict : std::uint32_t { Scheduled = 0, TooClose = 1, AlreadyPassed = 2 };

struct ScheduleDecision {
    ScheduleVerdict verdict = ScheduleVerdict::Scheduled;
    std::uint64_t startFrame = 0;            // the accepted start; 0 unless Scheduled
    std::uint64_t missedBy = 0;              // frames the request missed by; 0 when Scheduled
};

// a + b, staying at the top of the range instead of wrapping to a small index.
[[nodiscard]] constexpr std::uint64_t addSaturated(std::uint64_t a, std::uint64_t b) noexcept {
    const std::uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// seconds x rate rounded half up. 0 for rate 0 and for seconds that are not above 0 or are
// infinite; results at or above 2^64 - 2048 saturate to 2^64 - 1.
[[nodiscard]] std::uint64_t framesFromSeconds(double seconds, std::uint32_t rate) noexcept;

// frames / rate in double; 0 for rate 0.
[[nodiscard]] double secondsFromFrames(std::uint64_t frames, std::uint32_t rate) noexcept;

// The scheduling margin: two output periods, without 32-bit overflow.
[[nodiscard]] std::uint64_t safetyFrames(std::uint32_t periodFrames) noexcept;

// Where `voice` sounds inside `block`, which source frame it plays there and whether it
// ends in it. No finish is reported before the voice's first block.
[[nodiscard]] Placement placeVoice(Block block, const Voice& voice) noexcept;

// Accepts a start at `target` only when it lies at least the scheduling margin after `now`.
[[nodiscard]] ScheduleDecision decideStart(std::uint64_t now, std::uint64_t target,
                                           std::uint32_t periodFrames) noexcept;

// Fixed explanatory text of a verdict; "unknown schedule verdict" past the table.
[[nodiscard]] std::string_view scheduleVerdictText(ScheduleVerdict verdict) noexcept;

}  // namespace zarn::audio
