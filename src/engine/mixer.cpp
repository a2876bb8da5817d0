#include "engine/mixer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dsp/gain.h"
#include "engine/chain.h"

namespace zarn::engine {
namespace {

using audio::VoiceFinish;

constexpr double kSmoothSeconds = 0.015;
constexpr std::uint32_t kMasterSubBlock = 32;
constexpr int kVarispeedTaps = 32;
constexpr std::uint64_t kVarispeedBack = 15;  // taps reach frames ip - 15 .. ip + 16
constexpr int kPhases = 1024;
constexpr float kSampleScale = 3.0517578125e-05f;  // 2^-15
// The varispeed path ends a voice by its position, so its schedule end lies far away.
constexpr std::uint64_t kVarispeedReach = std::uint64_t{1} << 62;
constexpr int kFadeSteps = 4096;
// A Retract command's length when it schedules no fade-out of its own.
constexpr std::uint64_t kNoRetractFade = std::numeric_limits<std::uint64_t>::max();
__extension__ typedef unsigned __int128 Wide;  // g++ and clang both have it

// The equal-power fade law sampled at 4096 steps, so fades cost a lookup per frame.
struct FadeLut {
    std::array<float, kFadeSteps + 1> outGain{};
    std::array<float, kFadeSteps + 1> inGain{};
};

const FadeLut& fadeLut() {
    static const FadeLut lut = [] {
        FadeLut l;
        for (int i = 0; i <= kFadeSteps; ++i) {
            const auto [out, in] = dsp::crossfadeGains(static_cast<double>(i) / kFadeSteps);
            l.outGain[static_cast<std::size_t>(i)] = static_cast<float>(out);
            l.inGain[static_cast<std::size_t>(i)] = static_cast<float>(in);
        }
        return l;
    }();
    return lut;
}

float fadeGain(const FadePlan& plan, std::uint64_t t) noexcept {
    if (plan.length == 0) return 1.0f;
    const std::array<float, kFadeSteps + 1>& table = plan.fadeIn ? fadeLut().inGain : fadeLut().outGain;
    if (t <= plan.start) return table[0];
    const std::uint64_t into = t - plan.start;
    if (into >= plan.length) return table[kFadeSteps];
    // The product outgrows 64 bits only for fades longer than 2^52 frames.
    const std::uint64_t idx = into < (std::uint64_t{1} << 52)
                                  ? into * kFadeSteps / plan.length
                                  : static_cast<std::uint64_t>(static_cast<Wide>(into) * kFadeSteps / plan.length);
    return table[static_cast<std::size_t>(idx)];
}

// The rate in force at a mixer frame: the set rate, gliding linearly to 1.0 over
// glideStart .. glideEnd when a glide is set.
double glideRate(const Mixer::Slot& s, std::uint64_t frame) noexcept {
    if (s.glideEnd == 0 || frame < s.glideStart) return s.rate;
    if (frame >= s.glideEnd) return 1.0;
    return s.rate + (1.0 - s.rate) * static_cast<double>(frame - s.glideStart) /
                        static_cast<double>(s.glideEnd - s.glideStart);
}

// The end of a fade-out plan: the frame from which it leaves the voice silent.
std::uint64_t fadeOutEnd(const FadePlan& f) noexcept { return audio::addSaturated(f.start, f.length); }

// The voice stops at the earliest of its asked stop and the ends of its fade-outs, the one
// under way and those scheduled (a fade-out only ever brings the stop earlier than the fades
// before it would; taking one back takes its stop back with it).
void settleStop(Mixer::Slot& s) noexcept {
    std::optional<std::uint64_t> stop = s.askedStop;
    const auto earliest = [&](std::uint64_t frame) { stop = stop ? std::min(*stop, frame) : frame; };
    if (s.fade.length != 0 && s.fade.fadeIn == 0) earliest(fadeOutEnd(s.fade));
    for (std::uint32_t i = 0; i < s.pendingCount; ++i) earliest(fadeOutEnd(s.pendingFades[i]));
    s.voice.stop = stop;
}

// A fade-out takes over from the fades before it only at its start frame, so a voice still
// fading in keeps doing so until then. A later command governs from its own start on: it
// replaces every scheduled fade-out that would start at or after it. With the list full,
// it replaces the last one.
void scheduleFadeOut(Mixer::Slot& s, const FadePlan& fade) noexcept {
    while (s.pendingCount > 0 && s.pendingFades[s.pendingCount - 1].start >= fade.start) --s.pendingCount;
    if (s.pendingCount == Mixer::kPendingFades) --s.pendingCount;
    s.pendingFades[s.pendingCount++] = fade;
}

// Starts every scheduled fade-out due at or before `frame`, in order: each continues from
// the level the fade before it has at its start.
void startDueFades(Mixer::Slot& s, std::uint64_t frame) noexcept {
    std::uint32_t due = 0;
    for (; due < s.pendingCount && s.pendingFades[due].start <= frame; ++due) {
        s.fadeCarry *= fadeGain(s.fade, s.pendingFades[due].start);
        s.fade = s.pendingFades[due];
    }
    if (due == 0) return;
    std::copy(s.pendingFades.begin() + due, s.pendingFades.begin() + s.pendingCount, s.pendingFades.begin());
    s.pendingCount -= due;
}

// How far into a `length`-frame fade-in its level first reaches `level`.
std::uint64_t framesIntoFadeIn(float level, std::uint64_t length) noexcept {
    const std::array<float, kFadeSteps + 1>& in = fadeLut().inGain;
    const auto step = static_cast<std::uint64_t>(std::lower_bound(in.begin(), in.end(), level) - in.begin());
    if (step >= kFadeSteps) return length;
    return static_cast<std::uint64_t>((static_cast<Wide>(step) * length + kFadeSteps - 1) / kFadeSteps);
}

// A voice that has not begun by `start` never sounds: a stop at its start frame finishes it
// at once. One that has fades out from there, whatever was scheduled for it before.
void cancelVoice(Mixer::Slot& s, std::uint64_t start, std::uint64_t length) noexcept {
    if (s.voice.startFrame >= start) {
        s.askedStop = s.voice.startFrame;
        s.voice.stop = s.voice.startFrame;
        return;
    }
    s.pendingCount = 0;
    s.askedStop.reset();
    scheduleFadeOut(s, FadePlan{start, length, 0});
    s.voice.stop = audio::addSaturated(start, length);
}

// Drops the fade-outs scheduled to begin after `frame`, and an asked stop after it; the stop
// follows what is left.
void retractVoice(Mixer::Slot& s, std::uint64_t frame) noexcept {
    while (s.pendingCount > 0 && s.pendingFades[s.pendingCount - 1].start > frame) --s.pendingCount;
    if (s.askedStop && *s.askedStop > frame) s.askedStop.reset();
    settleStop(s);
}

// The voice comes back from the level it has at `now`, along the fade-in curve from the point
// where that curve has this level, so neither the level nor its slope jumps.
void reviveVoice(Mixer::Slot& s, std::uint64_t now, std::uint64_t length) noexcept {
    startDueFades(s, now);
    const float level = fadeGain(s.fade, now) * s.fadeCarry;
    s.pendingCount = 0;
    s.askedStop.reset();
    s.voice.stop.reset();
    const std::uint64_t into = framesIntoFadeIn(level, length);
    if (now >= into) {
        s.fade = FadePlan{now - into, length, 1};
    } else {
        // The clock has not run long enough to place the curve's start before frame 0: a
        // shorter curve from frame 0 through the same level.
        const std::uint64_t step = std::max<std::uint64_t>(into * kFadeSteps / std::max<std::uint64_t>(length, 1), 1);
        s.fade = FadePlan{0, std::max<std::uint64_t>(now * kFadeSteps / step, 1), 1};
    }
    s.fadeCarry = 1.0f;
}

// Source reads by the sample rule. PCM: frames below `frames` are all present.
struct PcmReader {
    const std::int16_t* pcm;
    std::uint32_t channels;
    std::uint64_t silence = 0;  // unused; keeps the readers interchangeable

    float at(std::uint64_t f, std::uint32_t c) const noexcept {
        return static_cast<float>(pcm[f * channels + c]) * kSampleScale;
    }
    // Samples of channel c for frames f .. f + n - 1, spaced `stride` apart, or null.
    const std::int16_t* run(std::uint64_t f, std::uint64_t, std::uint32_t c, std::uint32_t& stride) const noexcept {
        stride = channels;
        return pcm + f * channels + c;
    }
};

// Stream ring: frame f is readable when start <= f < written and f + capacity >= written;
// anything else reads as silence and is counted. `written` is loaded once per block
// (acquire): a later value would only make more frames readable.
struct RingReader {
    const host::StreamRing* ring;
    std::uint64_t lo;       // first readable frame
    std::uint64_t written;  // first frame not yet readable
    std::uint64_t silence = 0;

    explicit RingReader(const host::StreamRing* r) noexcept
        : ring(r), written(r->written.load(std::memory_order_acquire)) {
        const std::uint64_t behind = written > r->capacity ? written - r->capacity : 0;
        lo = std::max(r->start, behind);
    }
    float at(std::uint64_t f, std::uint32_t c) noexcept {
        if (f < lo || f >= written) {
            ++silence;
            return 0.0f;
        }
        const std::uint32_t rc = std::min(c, ring->channels - 1);
        return static_cast<float>(ring->samples[(f & ring->mask) * ring->channels + rc]) * kSampleScale;
    }
    const std::int16_t* run(std::uint64_t f, std::uint64_t n, std::uint32_t c, std::uint32_t& stride) const noexcept {
        const std::uint64_t idx = f & ring->mask;
        if (f < lo || f + n > written || idx + n > ring->capacity) return nullptr;
        stride = ring->channels;
        return ring->samples.data() + idx * ring->channels + std::min(c, ring->channels - 1);
    }
};

template <typename Reader>
void renderPlain(Mixer::Slot& s, Reader& rd, const audio::Placement& p, float* out, std::uint32_t channels,
                 std::uint64_t blockStart) noexcept {
    const std::uint64_t srcFrames = s.buffer.frames;
    const std::uint32_t lastCh = s.buffer.channels - 1;
    const auto gain = static_cast<float>(s.gain);
    for (std::uint32_t j = 0; j < p.frames; ++j) {
        const std::uint64_t t = blockStart + p.offset + j;
        const float g = fadeGain(s.fade, t) * s.fadeCarry * gain;
        const std::uint64_t src = p.sourceFrame + j;
        float* o = out + static_cast<std::size_t>(p.offset + j) * channels;
        for (std::uint32_t k = 0; k < channels; ++k) {
            const float v = src < srcFrames ? rd.at(src, std::min(k, lastCh)) : 0.0f;
            o[k] += v * g;
        }
        s.position = static_cast<double>(src + 1);
    }
}

// Returns true when the source ran out inside the block.
template <typename Reader>
bool renderVarispeed(Mixer::Slot& s, Reader& rd, const audio::Placement& p, float* out,
                     std::uint32_t channels, std::uint64_t blockStart, const dsp::SincTable& table) noexcept {
    const std::uint64_t srcFrames = s.buffer.frames;
    const double srcEnd = static_cast<double>(srcFrames);
    const std::uint32_t lastCh = s.buffer.channels - 1;
    const float* coeffs = table.coeffs.data();
    const std::size_t rowStride = static_cast<std::size_t>(table.taps);
    const auto gain = static_cast<float>(s.gain);
    for (std::uint32_t j = 0; j < p.frames; ++j) {
        if (s.position >= srcEnd) return true;
        const std::uint64_t t = blockStart + p.offset + j;
        const float g = fadeGain(s.fade, t) * s.fadeCarry * gain;
        const auto ip = static_cast<std::uint64_t>(s.position);
        const int phase = std::clamp(static_cast<int>((s.position - static_cast<double>(ip)) * kPhases), 0,
                                     kPhases - 1);
        const float* row = coeffs + static_cast<std::size_t>(phase) * rowStride;
        float* o = out + static_cast<std::size_t>(p.offset + j) * channels;
        const bool interior = ip >= kVarispeedBack && ip + (kVarispeedTaps - kVarispeedBack) <= srcFrames;
        std::uint32_t stride = 0;
        const std::int16_t* base = interior ? rd.run(ip - kVarispeedBack, kVarispeedTaps, 0, stride) : nullptr;
        if (base != nullptr && channels == 2 && lastCh >= 1 && stride >= 2) {
            // Stereo from a stereo source: both channels in one pass over the taps.
            float left = 0.0f, right = 0.0f;
            for (int m = 0; m < kVarispeedTaps; ++m) {
                const std::int16_t* frame = base + static_cast<std::size_t>(m) * stride;
                left += static_cast<float>(frame[0]) * kSampleScale * row[m];
                right += static_cast<float>(frame[1]) * kSampleScale * row[m];
            }
            o[0] += left * g;
            o[1] += right * g;
        } else {
            for (std::uint32_t k = 0; k < channels; ++k) {
                const std::uint32_t c = std::min(k, lastCh);
                float sum = 0.0f;
                const std::int16_t* taps =
                    interior ? rd.run(ip - kVarispeedBack, kVarispeedTaps, c, stride) : nullptr;
                if (taps != nullptr) {
                    for (int m = 0; m < kVarispeedTaps; ++m)
                        sum += static_cast<float>(taps[static_cast<std::size_t>(m) * stride]) * kSampleScale * row[m];
                } else {
                    for (int m = 0; m < kVarispeedTaps; ++m) {
                        const std::uint64_t reach = ip + static_cast<std::uint64_t>(m);
                        const std::uint64_t f =
                            reach < kVarispeedBack ? 0 : std::min(reach - kVarispeedBack, srcFrames - 1);
                        sum += rd.at(f, c) * row[m];
                    }
                }
                o[k] += sum * g;
            }
        }
        s.position += glideRate(s, t);
    }
    return false;
}

}  // namespace

Mixer::Mixer() : varispeedTable_(0.94, kVarispeedTaps) {
    masterGain_.snap(1.0);
    for (Slot& s : slots_) resetSlot(s);
    (void)fadeLut();  // built here so the audio thread never builds it
}

void Mixer::prepare(std::uint32_t rate, std::uint32_t channels) {
    rate_ = rate == 0 ? 48000 : rate;
    channels_ = channels == 0 ? 2 : channels;
    masterGain_.prepare(rate_, kSmoothSeconds);
}

// Every field but the state and the generation back to its initial value.
void Mixer::resetSlot(Slot& s) noexcept {
    s.finish = VoiceFinish::None;
    s.buffer = TrackBuffer{};
    s.voice = audio::Voice{};
    s.fade = FadePlan{};
    s.rate = 1.0;
    s.gain = 1.0;
    s.position = 0;
    s.positionSet = false;
    s.varispeed = false;
    s.fadeCarry = 1.0f;
    s.pendingCount = 0;
    s.askedStop.reset();
    s.glideStart = 0;
    s.glideEnd = 0;
    s.publishedPosition.store(0, std::memory_order_relaxed);
}

int Mixer::acquireSlot() noexcept {
    for (int i = 0; i < kSlots; ++i) {
        Slot& s = slots_[static_cast<std::size_t>(i)];
        SlotState expected = SlotState::Free;
        if (!s.state.compare_exchange_strong(expected, SlotState::Claimed)) continue;
        std::uint32_t gen = s.generation.load(std::memory_order_relaxed) + 1;
        if (gen == 0) gen = 1;
        s.generation.store(gen, std::memory_order_relaxed);
        resetSlot(s);
        return i;
    }
    return -1;
}

namespace {
bool validSlot(int slot) noexcept { return slot >= 0 && slot < Mixer::kSlots; }
}  // namespace

void Mixer::setBuffer(int slot, const TrackBuffer& buffer) noexcept {
    if (validSlot(slot)) slots_[static_cast<std::size_t>(slot)].buffer = buffer;
}

void Mixer::setSchedule(int slot, const audio::Voice& voice) noexcept {
    if (!validSlot(slot)) return;
    Slot& s = slots_[static_cast<std::size_t>(slot)];
    s.voice = voice;
    s.askedStop = voice.stop;
}

void Mixer::setFade(int slot, const FadePlan& fade) noexcept {
    if (validSlot(slot)) slots_[static_cast<std::size_t>(slot)].fade = fade;
}

void Mixer::setGainDb(int slot, double dB) noexcept {
    // A dB so large that its gain overflows is ignored, like any non-finite setting.
    const double gain = dsp::dbToGain(dB);
    if (validSlot(slot) && std::isfinite(gain)) slots_[static_cast<std::size_t>(slot)].gain = gain;
}

void Mixer::setRate(int slot, double rate) noexcept {
    if (!validSlot(slot) || !std::isfinite(rate) || rate <= 0) return;
    Slot& s = slots_[static_cast<std::size_t>(slot)];
    s.rate = rate;
    if (rate != 1.0) s.varispeed = true;
}

void Mixer::setGlide(int slot, std::uint64_t startFrame, std::uint64_t endFrame) noexcept {
    if (!validSlot(slot)) return;
    Slot& s = slots_[static_cast<std::size_t>(slot)];
    if (endFrame > startFrame) {
        s.glideStart = startFrame;
        s.glideEnd = endFrame;
        s.varispeed = true;
    } else {
        s.glideStart = 0;
        s.glideEnd = 0;
    }
}

bool Mixer::push(const MixerCommand& cmd) noexcept {
    const std::uint64_t head = cmdHead_.load(std::memory_order_relaxed);
    if (head - cmdTail_.load(std::memory_order_acquire) >= kCommandCapacity) return false;
    commands_[head % kCommandCapacity] = cmd;
    cmdHead_.store(head + 1, std::memory_order_release);
    return true;
}

bool Mixer::commit(int slot) noexcept {
    if (!validSlot(slot)) return false;
    MixerCommand c;
    c.kind = MixerCommand::Commit;
    c.slot = static_cast<std::uint8_t>(slot);
    return push(c);
}

bool Mixer::commitFollowing(int slot, int from) noexcept {
    if (!validSlot(slot) || !validSlot(from)) return false;
    MixerCommand c;
    c.kind = MixerCommand::CommitFollowing;
    c.slot = static_cast<std::uint8_t>(slot);
    c.frame = static_cast<std::uint64_t>(from);
    c.length = slots_[static_cast<std::size_t>(from)].generation.load(std::memory_order_relaxed);
    return push(c);
}

bool Mixer::pushTagged(std::uint8_t kind, int slot, std::uint64_t frame, std::uint64_t length) noexcept {
    if (!validSlot(slot)) return false;
    MixerCommand c;
    c.kind = kind;
    c.slot = static_cast<std::uint8_t>(slot);
    c.generation = slots_[static_cast<std::size_t>(slot)].generation.load(std::memory_order_relaxed);
    c.frame = frame;
    c.length = length;
    return push(c);
}

bool Mixer::stopAt(int slot, std::uint64_t frame) noexcept {
    return pushTagged(MixerCommand::Stop, slot, frame, 0);
}

bool Mixer::fadeOutAt(int slot, std::uint64_t frame, std::uint64_t length) noexcept {
    return pushTagged(MixerCommand::FadeOut, slot, frame, length);
}

bool Mixer::cancelAt(int slot, std::uint64_t frame, std::uint64_t length) noexcept {
    return pushTagged(MixerCommand::Cancel, slot, frame, length);
}

bool Mixer::retractAfter(int slot, std::uint64_t frame) noexcept {
    return retractAndFadeOutAt(slot, frame, kNoRetractFade);
}

bool Mixer::retractAndFadeOutAt(int slot, std::uint64_t frame, std::uint64_t length) noexcept {
    return pushTagged(MixerCommand::Retract, slot, frame, length);
}

bool Mixer::revive(int slot, std::uint64_t length) noexcept {
    return pushTagged(MixerCommand::Revive, slot, 0, length);
}

bool Mixer::openRoom(std::uint64_t commands) noexcept {
    if (cmdTail_.load(std::memory_order_acquire) < roomEnd_ || commandRoom() < commands + 2) return false;
    room_.store(kRoomPending, std::memory_order_relaxed);
    MixerCommand c;
    c.kind = MixerCommand::RoomOpen;
    return push(c);  // its release publishes the fate stored above
}

bool Mixer::closeRoom() noexcept {
    MixerCommand c;
    c.kind = MixerCommand::RoomClose;
    if (!push(c)) return false;
    roomEnd_ = cmdHead_.load(std::memory_order_relaxed);
    return true;
}

bool Mixer::withdrawRoom() noexcept {
    std::uint32_t expected = kRoomPending;
    if (room_.compare_exchange_strong(expected, kRoomWithdrawn, std::memory_order_acq_rel)) return true;
    return expected != kRoomTaken;
}

std::uint64_t Mixer::commandRoom() const noexcept {
    const std::uint64_t queued = cmdHead_.load(std::memory_order_relaxed) - cmdTail_.load(std::memory_order_acquire);
    return queued >= kCommandCapacity ? 0 : kCommandCapacity - queued;
}

bool Mixer::pushMasterGain(double gain) noexcept {
    if (!std::isfinite(gain) || gain < 0) return false;
    const float target = static_cast<float>(gain == 0 ? 0.0 : gain);  // -0.0 becomes +0
    masterTarget_.store(target, std::memory_order_relaxed);
    return true;
}

void Mixer::setMasterGainDb(double dB) noexcept {
    const double gain = dsp::dbToGain(dB);
    masterGain_.setTarget(gain);
    masterTarget_.store(masterGain_.target, std::memory_order_relaxed);
}

int Mixer::drainFinished(int* slots, audio::VoiceFinish* reasons, int max) noexcept {
    int n = 0;
    for (int i = 0; i < kSlots && n < max; ++i) {
        Slot& s = slots_[static_cast<std::size_t>(i)];
        SlotState expected = SlotState::Finished;
        if (!s.state.compare_exchange_strong(expected, SlotState::Free)) continue;
        if (slots != nullptr) slots[n] = i;
        if (reasons != nullptr) reasons[n] = s.finish;
        s.buffer = TrackBuffer{};
        ++n;
    }
    return n;
}

SlotState Mixer::state(int slot) const noexcept {
    if (!validSlot(slot)) return SlotState::Free;
    return slots_[static_cast<std::size_t>(slot)].state.load(std::memory_order_acquire);
}

double Mixer::sourcePositionOf(int slot) const noexcept {
    if (!validSlot(slot)) return 0;
    return slots_[static_cast<std::size_t>(slot)].publishedPosition.load(std::memory_order_relaxed);
}

double Mixer::rateOf(int slot) const noexcept {
    if (!validSlot(slot)) return 1.0;
    return slots_[static_cast<std::size_t>(slot)].rate;
}

void Mixer::reset() noexcept {
    cmdTail_.store(cmdHead_.load(std::memory_order_acquire), std::memory_order_release);
    room_.store(kRoomNone, std::memory_order_relaxed);
    skipping_ = false;
    // A master gain pushed but not yet picked up by a block is pending like a command.
    masterTarget_.store(masterGain_.target, std::memory_order_relaxed);
    for (Slot& s : slots_) {
        resetSlot(s);
        s.state.store(SlotState::Free, std::memory_order_release);
    }
    framesRendered_.store(0, std::memory_order_relaxed);
}

void Mixer::applyCommands(std::uint64_t blockStart) noexcept {
    const std::uint64_t head = cmdHead_.load(std::memory_order_acquire);
    std::uint64_t tail = cmdTail_.load(std::memory_order_relaxed);
    for (std::uint64_t taken = 0; tail != head && taken < kCommandCapacity; ++taken) {
        const MixerCommand cmd = commands_[tail % kCommandCapacity];
        cmdTail_.store(++tail, std::memory_order_release);
        if (cmd.kind == MixerCommand::RoomOpen) {
            std::uint32_t expected = kRoomPending;
            skipping_ = !room_.compare_exchange_strong(expected, kRoomTaken, std::memory_order_acq_rel) &&
                        expected == kRoomWithdrawn;
            continue;
        }
        if (cmd.kind == MixerCommand::RoomClose) {
            skipping_ = false;
            continue;
        }
        if (skipping_ || cmd.slot >= kSlots) continue;
        Slot& s = slots_[cmd.slot];
        if (cmd.generation != 0 && cmd.generation != s.generation.load(std::memory_order_relaxed)) continue;
        switch (cmd.kind) {
            case MixerCommand::Commit: {
                SlotState expected = SlotState::Claimed;
                s.state.compare_exchange_strong(expected, SlotState::Live);
                break;
            }
            case MixerCommand::CommitFollowing: {
                SlotState expected = SlotState::Claimed;
                if (!s.state.compare_exchange_strong(expected, SlotState::Live)) break;
                Slot& from = slots_[static_cast<std::size_t>(cmd.frame % kSlots)];
                if (from.state.load(std::memory_order_acquire) != SlotState::Live ||
                    from.generation.load(std::memory_order_relaxed) != cmd.length)
                    break;
                startDueFades(from, blockStart);
                s.fade = from.fade;
                s.fadeCarry = from.fadeCarry;
                break;
            }
            case MixerCommand::Stop:
            case MixerCommand::FadeOut:
            case MixerCommand::Cancel:
            case MixerCommand::Revive:
            case MixerCommand::Retract:
                // Only a Live slot is the audio thread's to change: a Claimed one is being
                // written by the control thread, a Finished one may be drained and claimed
                // again at any moment, and neither would sound anyway.
                if (s.state.load(std::memory_order_acquire) != SlotState::Live) break;
                if (cmd.kind == MixerCommand::Stop) {
                    // Replaces the stop outright, also with a later frame.
                    s.askedStop = cmd.frame;
                    s.voice.stop = cmd.frame;
                } else if (cmd.kind == MixerCommand::FadeOut) {
                    scheduleFadeOut(s, FadePlan{std::max(cmd.frame, blockStart), cmd.length, 0});
                    settleStop(s);
                } else if (cmd.kind == MixerCommand::Cancel) {
                    cancelVoice(s, std::max(cmd.frame, blockStart), cmd.length);
                } else if (cmd.kind == MixerCommand::Retract) {
                    retractVoice(s, cmd.frame);
                    if (cmd.length != kNoRetractFade) {
                        scheduleFadeOut(s, FadePlan{std::max(cmd.frame, blockStart), cmd.length, 0});
                        settleStop(s);
                    }
                } else {
                    reviveVoice(s, blockStart, cmd.length);
                }
                break;
            default:
                break;  // unknown kinds are dropped
        }
    }
}

void Mixer::renderSlot(Slot& s, float* out, std::uint32_t frames, std::uint32_t channels,
                       std::uint64_t blockStart) noexcept {
    // A voice stopped at or before its start frame never sounds: it finishes at once instead
    // of holding its slot until that frame comes.
    if (!s.positionSet && s.voice.stop && *s.voice.stop <= s.voice.startFrame) {
        s.finish = VoiceFinish::StopReached;
        s.state.store(SlotState::Finished, std::memory_order_release);
        return;
    }
    audio::Voice v = s.voice;
    v.sourceEnd = s.varispeed ? audio::addSaturated(v.sourceStart, kVarispeedReach) : s.buffer.frames;
    const audio::Placement p = audio::placeVoice(audio::Block{blockStart, frames}, v);
    VoiceFinish finish = p.finish;
    if (p.active) {
        if (!s.positionSet) {
            s.position = static_cast<double>(s.voice.sourceStart);
            s.positionSet = true;
        }
        std::uint64_t silence = 0;
        auto play = [&](auto& reader) {
            // The block in pieces that end where a scheduled fade-out takes over.
            audio::Placement part = p;
            bool ranOut = false;
            for (std::uint32_t done = 0; done < p.frames && !ranOut; done += part.frames) {
                const std::uint64_t at = blockStart + p.offset + done;
                startDueFades(s, at);
                const std::uint64_t untilFade = s.pendingCount != 0 ? s.pendingFades[0].start - at : UINT64_MAX;
                part.offset = p.offset + done;
                part.sourceFrame = p.sourceFrame + done;
                part.frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(p.frames - done, untilFade));
                if (!s.varispeed) {
                    renderPlain(s, reader, part, out, channels, blockStart);
                } else {
                    ranOut = renderVarispeed(s, reader, part, out, channels, blockStart, varispeedTable_);
                }
            }
            if (ranOut) {
                finish = VoiceFinish::SourceEnded;
            } else if (s.varispeed && finish == VoiceFinish::None &&
                       s.position >= static_cast<double>(s.buffer.frames)) {
                finish = VoiceFinish::SourceEnded;
            }
            silence = reader.silence;
        };
        if (s.buffer.pcm != nullptr) {
            PcmReader reader{s.buffer.pcm, s.buffer.channels};
            play(reader);
        } else {
            RingReader reader(s.buffer.stream);
            play(reader);
        }

        s.publishedPosition.store(s.position, std::memory_order_relaxed);
        if (const host::StreamRing* ring = s.buffer.stream; ring != nullptr) {
            if (silence != 0) ring->silenceSamples.fetch_add(silence, std::memory_order_relaxed);
            if (s.position > 0) {
                const auto reached = static_cast<std::uint64_t>(s.position);
                if (reached > ring->readPos.load(std::memory_order_relaxed))
                    ring->readPos.store(reached, std::memory_order_release);
            }
        }
    }
    if (finish != VoiceFinish::None) {
        s.finish = finish;
        s.state.store(SlotState::Finished, std::memory_order_release);
    }
}

void Mixer::render(float* out, std::uint32_t frames, std::uint32_t channels) noexcept {
    if (out == nullptr) channels = 0;
    const std::size_t samples = static_cast<std::size_t>(frames) * channels;
    std::fill(out, out + samples, 0.0f);
    const std::uint64_t blockStart = framesRendered_.load(std::memory_order_relaxed);

    applyCommands(blockStart);
    masterGain_.setTarget(masterTarget_.load(std::memory_order_relaxed));

    for (Slot& s : slots_) {
        if (s.state.load(std::memory_order_acquire) != SlotState::Live) continue;
        if ((s.buffer.pcm == nullptr && s.buffer.stream == nullptr) || s.buffer.channels == 0) continue;
        renderSlot(s, out, frames, channels, blockStart);
    }

    if (chain_ != nullptr && samples != 0) chain_->process(out, frames, channels);

    // Master gain after the chain, constant within each sub-block at its end value. A
    // steady unity gain would leave every sample as it is, so that pass is skipped.
    const bool unity = !masterGain_.moving && masterGain_.current == 1.0;
    for (std::uint32_t done = 0; !unity && done < frames; done += kMasterSubBlock) {
        const std::uint32_t n = std::min(kMasterSubBlock, frames - done);
        const auto g = static_cast<float>(masterGain_.advance(n));
        float* o = out + static_cast<std::size_t>(done) * channels;
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) * channels; ++i) o[i] *= g;
    }

    framesRendered_.store(blockStart + frames, std::memory_order_release);
}

void Mixer::snapMasterGain(double gain) noexcept {
    if (!std::isfinite(gain) || gain < 0) return;
    masterGain_.snap(gain == 0 ? 0.0 : gain);
    masterTarget_.store(masterGain_.target, std::memory_order_relaxed);
}

bool Mixer::releaseClaim(int slot) noexcept {
    if (!validSlot(slot)) return false;
    Slot& s = slots_[static_cast<std::size_t>(slot)];
    // The audio thread ignores a Claimed slot and no command for it is queued, so the
    // fields are the control thread's to clear before the slot is seen as Free.
    if (s.state.load(std::memory_order_acquire) != SlotState::Claimed) return false;
    resetSlot(s);
    SlotState expected = SlotState::Claimed;
    return s.state.compare_exchange_strong(expected, SlotState::Free);
}

}  // namespace zarn::engine
