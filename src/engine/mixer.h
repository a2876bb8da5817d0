#pragma once
// The four-slot voice mixer that an engine's audio thread runs once per block. The control
// thread claims a slot, fills it while the audio thread ignores it, and hands it over
// through a single-producer single-consumer command ring that also carries stops,
// and fade-outs; master-gain changes are coalesced into one value the audio thread picks up
// at every block. render takes no lock and allocates nothing.
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include "audio/frame_clock.h"
#include "dsp/sinc_table.h"
#include "dsp/smoothed_param.h"
#include "host/stream_ring.h"

namespace zarn::engine {

class Chain;

// What a slot plays: interleaved 16-bit PCM in memory, or a voice stream's ring. The mixer
// owns neither; the engine keeps them alive until the slot is drained or the mixer reset.
struct TrackBuffer {
    const std::int16_t* pcm = nullptr;         // null when the slot plays a stream
    std::uint64_t frames = 0;                  // the source's length in frames
    std::uint32_t channels = 0;                // the source's channel count
    const host::StreamRing* stream = nullptr;  // null for PCM
};

// An equal-power fade: the sine quarter in, or the cosine quarter out. length 0: no fade.
struct FadePlan {
    std::uint64_t start = 0;   // mixer frame where the fade begins
    std::uint64_t length = 0;  // frames
    std::uint8_t fadeIn = 1;   // 1 fades in, 0 fades out
};

enum class SlotState : std::uint32_t { Free = 0, Claimed = 1, Live = 2, Finished = 3 };

// One entry of the command ring.
struct MixerCommand {
    // MasterGain is no longer queued (see Mixer::pushMasterGain); taken, it is dropped.
    enum Kind : std::uint8_t {
        Commit = 0, Stop = 1, MasterGain = 3, FadeOut = 4, Cancel = 5, Revive = 6, CommitFollowing = 7,
        Retract = 8, RoomOpen = 9, RoomClose = 10
    };
    std::uint8_t kind = Commit;
    std::uint8_t slot = 0;
    std::uint32_t generation = 0;  // 0 matches any generation
    std::uint64_t frame = 0;
    std::uint64_t length = 0;
    float gain = 0;
};

class Mixer {
public:
    static constexpr int kSlots = 4;
    static constexpr std::uint64_t kCommandCapacity = 64;
    static constexpr std::uint32_t kPendingFades = 4;  // fade-outs waiting for their frame, per slot

    struct Slot {
        // Free -> Claimed (control, CAS), Claimed -> Live (audio, CAS on Commit),
        // Live -> Finished (audio, release store after finish and publishedPosition),
        // Finished -> Free (control, CAS in drainFinished); reset stores Free.
        std::atomic<SlotState> state{SlotState::Free};
        audio::VoiceFinish finish = audio::VoiceFinish::None;
        TrackBuffer buffer;
        audio::Voice voice;          // its sourceEnd is not used; its stop: see askedStop
        // The stop a Stop command (or a cancel before the voice began) asked for. The voice
        // stops at the earliest of it and the ends of its fade-outs, running and scheduled, so
        // a fade-out taken back gives back the stop it brought. Audio thread only.
        std::optional<std::uint64_t> askedStop;
        FadePlan fade;
        double rate = 1.0;
        double gain = 1.0;           // linear; set only while Claimed, so it never glides
        double position = 0;         // source frame of the next frame to render
        bool positionSet = false;
        bool varispeed = false;
        float fadeCarry = 1.0f;      // level carried from an interrupted fade into a fade-out
        // Fade-outs asked for frames not yet reached, by start; each takes over at its own
        // start from the level the voice has there. Audio thread only.
        std::array<FadePlan, kPendingFades> pendingFades{};
        std::uint32_t pendingCount = 0;
        std::uint64_t glideStart = 0;
        std::uint64_t glideEnd = 0;  // 0: no glide
        // Audio stores after each block, control loads; relaxed.
        std::atomic<double> publishedPosition{0};
        // Control writes at each claim; audio loads to match command tags; relaxed.
        std::atomic<std::uint32_t> generation{0};
    };

    // Builds the 32-tap varispeed table and the fade tables; may allocate.
    Mixer();
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    // Set-up, control thread, before any render. rate 0 becomes 48000, channels 0 becomes 2.
    void prepare(std::uint32_t rate, std::uint32_t channels);
    // The chain to run over every block after mixing (not owned); null for none.
    void setChain(Chain* chain) noexcept { chain_ = chain; }

    // Control thread. Claims the first free slot (0..3) with every field reset and a new
    // generation; -1 when all are in use. Never waits.
    [[nodiscard]] int acquireSlot() noexcept;
    // Control thread, only while the slot is Claimed; out-of-range slots are ignored.
    void setBuffer(int slot, const TrackBuffer& buffer) noexcept;
    void setSchedule(int slot, const audio::Voice& voice) noexcept;
    void setFade(int slot, const FadePlan& fade) noexcept;
    void setGainDb(int slot, double dB) noexcept;            // non-finite dB: silence
    void setRate(int slot, double rate) noexcept;            // finite and > 0 only; != 1 -> varispeed
    void setGlide(int slot, std::uint64_t startFrame, std::uint64_t endFrame) noexcept;

    // Control thread; each queues a command and returns false when the ring is full.
    [[nodiscard]] bool commit(int slot) noexcept;
    // commit, and the voice takes over the fade (and the level carried into it) that the voice
    // of `from` has when the command is taken, so one version taking over from another goes
    // on at its level, a fade-in or revival under way included. When `from` is no longer the
    // voice it was at this call (finished, or claimed again), the slot keeps its own fade.
    [[nodiscard]] bool commitFollowing(int slot, int from) noexcept;
    [[nodiscard]] bool stopAt(int slot, std::uint64_t frame) noexcept;
    [[nodiscard]] bool fadeOutAt(int slot, std::uint64_t frame, std::uint64_t length) noexcept;
    // From `frame` on (the next block when that is already rendered) the voice fades out over
    // `length` frames from the level it has there and ends at the fade's end, in place of
    // every fade-out and stop set before. A voice that has not begun by then never sounds.
    [[nodiscard]] bool cancelAt(int slot, std::uint64_t frame, std::uint64_t length) noexcept;
    // From the next block the voice fades back in from the level it has, along the rest of a
    // `length`-frame fade-in; its fade-outs and its stop are dropped.
    [[nodiscard]] bool revive(int slot, std::uint64_t length) noexcept;
    // Takes back every fade-out scheduled to begin after `frame`, and a Stop command's stop
    // after it (what a cancelled start had set): the voice goes on with the fade it has and
    // the fade-outs scheduled until then, and stops where they (or an earlier stop) end it.
    // Fades already begun stay.
    [[nodiscard]] bool retractAfter(int slot, std::uint64_t frame) noexcept;
    // retractAfter, then fadeOutAt(slot, frame, length), as one command.
    [[nodiscard]] bool retractAndFadeOutAt(int slot, std::uint64_t frame, std::uint64_t length) noexcept;
    // A group of commands the audio thread takes whole or not at all: openRoom, the commands,
    // closeRoom. Until a block takes the group, withdrawRoom can take it back, and then none of
    // its commands acts. One group at a time: openRoom is false (nothing queued) while the last
    // group is still unread, or when the ring has no room for `commands` more and both marks.
    [[nodiscard]] bool openRoom(std::uint64_t commands) noexcept;
    [[nodiscard]] bool closeRoom() noexcept;
    // True when the last group will never act (taken back now or before, or dropped by reset);
    // false when the audio thread has taken it.
    [[nodiscard]] bool withdrawRoom() noexcept;
    // Free entries of the command ring: the queuing calls above succeed this many times
    // before the audio thread takes anything. Control thread.
    [[nodiscard]] std::uint64_t commandRoom() const noexcept;
    // The master gain's new target (as a 32-bit float), picked up by the next block and
    // glided to over 15 ms. Only the newest value matters, so it takes no ring entry and a
    // full ring cannot lose it. False (nothing changed) for a negative or non-finite gain;
    // -0.0 counts as 0.
    [[nodiscard]] bool pushMasterGain(double gain) noexcept;
    // Sets the master gain's target directly: only while nothing renders.
    void setMasterGainDb(double dB) noexcept;
    // Sets the master gain outright, with no glide from the old value: only while nothing
    // renders, so the first rendered frame already has it. Non-finite or negative: ignored.
    void snapMasterGain(double gain) noexcept;
    // Control thread. Hands a Claimed slot whose commit was never queued back as Free;
    // false (nothing changed) when the slot is not Claimed.
    bool releaseClaim(int slot) noexcept;

    // Control thread. Frees up to max finished slots in slot order, writing their indices
    // and reasons (either pointer may be null); returns how many.
    int drainFinished(int* slots, audio::VoiceFinish* reasons, int max) noexcept;
    [[nodiscard]] SlotState state(int slot) const noexcept;
    [[nodiscard]] std::uint64_t framesRendered() const noexcept {
        return framesRendered_.load(std::memory_order_acquire);
    }
    // Source position reached at the end of the last block that rendered the voice.
    [[nodiscard]] double sourcePositionOf(int slot) const noexcept;
    [[nodiscard]] double rateOf(int slot) const noexcept;

    // Only while no render can run (the output is closed): drops pending commands and a
    // master gain not yet picked up, frees
    // every slot (generations are kept) and restarts the frame clock at 0.
    void reset() noexcept;

    // Audio thread: no lock, no allocation, no system call, no throw. Fills frames x
    // channels interleaved floats with the mixed voices, run through the chain and the
    // master gain, and advances the frame clock by frames.
    void render(float* out, std::uint32_t frames, std::uint32_t channels) noexcept;

private:
    bool push(const MixerCommand& cmd) noexcept;
    // Queues a command for `slot` tagged with its present generation, so a command that
    // outlives the voice it was meant for is dropped; false for a bad slot or a full ring.
    bool pushTagged(std::uint8_t kind, int slot, std::uint64_t frame, std::uint64_t length) noexcept;
    void applyCommands(std::uint64_t blockStart) noexcept;
    void renderSlot(Slot& s, float* out, std::uint32_t frames, std::uint32_t channels,
                    std::uint64_t blockStart) noexcept;
    void resetSlot(Slot& s) noexcept;

    Chain* chain_ = nullptr;
    std::array<Slot, kSlots> slots_;
    // Written by the control thread (release), taken by the audio thread (acquire).
    std::atomic<std::uint64_t> cmdHead_{0};
    // Advanced by the audio thread (release) after reading an entry; control loads (acquire).
    std::atomic<std::uint64_t> cmdTail_{0};
    std::array<MixerCommand, kCommandCapacity> commands_{};
    // The last group's fate, decided once by whichever thread gets there first: the audio
    // thread at its RoomOpen (Pending -> Taken), the control thread in withdrawRoom (Pending
    // -> Withdrawn).
    enum RoomFate : std::uint32_t { kRoomNone = 0, kRoomPending = 1, kRoomTaken = 2, kRoomWithdrawn = 3 };
    std::atomic<std::uint32_t> room_{kRoomNone};
    std::uint64_t roomEnd_ = 0;  // control: the ring index just past the last group's close
    bool skipping_ = false;      // audio: inside a withdrawn group
    dsp::SmoothedParam masterGain_;  // linear; after the chain
    // The master gain's target: the control thread stores, the audio thread loads at each
    // block (both relaxed; one value stored and loaded whole).
    std::atomic<double> masterTarget_{1.0};
    dsp::SincTable varispeedTable_;
    // Audio stores at the end of each render (release, after the block's published
    // positions), control loads (acquire); reset stores 0 while nothing renders.
    std::atomic<std::uint64_t> framesRendered_{0};
    std::uint32_t rate_ = 48000;
    std::uint32_t channels_ = 2;
};

}  // namespace zarn::engine
