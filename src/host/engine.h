#pragma once
// The playback engine of one named output: a small cache of loaded songs, the lead voice
// and a clip over it, four mixer voices, the output processing chain, and the output it
// opens when an operation first needs one (with fallback to the system default card).
//
// Threads: every operation runs on the control thread, which alone touches the engine.
// The output's own thread enters only through render(), which runs the mixer. Nothing is
// reported from inside an operation: events and notes wait for the next poll().
//
// Units: mixer frames are unsigned 64-bit indices on the mixer's rendered-frame clock at
// the engine rate; song positions are seconds (double); gains are dB unless named linear.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/chain.h"
#include "engine/mixer.h"
#include "host/output.h"
#include "host/stream_feeder.h"
#include "host/track.h"
#include "host/voice_stream.h"

namespace zarn::host {

using EngineClock = std::chrono::steady_clock;
using EngineTime = EngineClock::time_point;  // EngineTime{} means unset

// Result of every transport operation; playErrorCode gives its wire code.
enum class PlayError : std::uint32_t {
    Ok = 0,            // "ok"
    NotLoaded = 1,     // "not_loaded": not cached, an empty clip, or a start past the song's end
    NoOutput = 2,      // "no_output": neither the wanted output nor the default card opened
    Busy = 3,          // "busy": no mixer slot came free, or the output stalled with the command ring full
    NotSwappable = 4,  // "not_swappable"
    // Never put on the wire: nothing was changed, and the same operation may succeed when
    // tried again a little later (no mixer slot was free, or the command ring had no room
    // for the operation). The caller retries it, or answers "busy" when it stops retrying.
    Retry = 5,
};

// "ok", "not_loaded", "no_output", "busy", "not_swappable"; "busy" for Retry (a caller that
// gives up); "unknown" for any other value.
[[nodiscard]] const char* playErrorCode(PlayError error) noexcept;

// The snapshot status() returns.
struct EngineStatus {
    bool playing = false;
    std::string isrc;
    std::uint64_t voice = 0;
    double position = 0;   // seconds
    double duration = 0;   // seconds
    double rate = 1.0;
    bool gliding = false;
    double levelDb = 0;      // peak after the limiter, dBFS; -inf when silent
    double reductionDb = 0;  // limiter reduction, dB, >= 0
    bool outputOpen = false;
};

// One event an engine hands out at poll().
struct EngineEvent {
    enum class Kind : std::uint32_t {
        Ended = 0,      // voice/isrc of the lead whose song played to its end
        Lost = 1,       // voice/isrc of the lead at the loss; detail = reason
        Fallback = 2,   // detail = the wanted name
        Restored = 3,   // detail = the wanted name
        ClipEnded = 4,  // voice = the clip id
        Note = 5,       // detail = a warning for the log
    };
    Kind kind = Kind::Ended;
    std::uint64_t voice = 0;
    std::string isrc;
    std::string detail;
};

// Arguments of crossfade; times in seconds. The host's defaults: 0, and rate 1.0.
struct CrossfadeArgs {
    std::string isrc;
    std::uint64_t voice = 0;
    double seconds = 0;          // fade length
    double startIn = 0;          // delay before the fade starts
    double offset = 0;           // start position in the new song
    double rate = 1.0;           // starting playback rate
    double glideStartAfter = 0;  // after the start, the rate begins gliding to 1.0
    double glideEndAfter = 0;    // after the start, the rate reaches 1.0
    std::uint64_t takenFrame = 0;  // mixer frame at which the command was first taken; 0: now
};

// The room: knobs 0..1 (0.5 neutral), balance 0 left .. 1 right, attenuation folded into
// the master gain, venue context name, loudness target for voices started later.
struct RoomSettings {
    double lo = 0.5;
    double mi = 0.5;
    double hi = 0.5;
    double pan = 0.5;
    double attenuationDb = 0;
    std::string context;
    double targetLufs = -16;
};

// Result of setOutput: ok, a reason ("unchanged", "ok", "waiting", "sink_unavailable",
// "open_failed") and the open's error sentence for "open_failed".
struct OutputResult {
    bool ok = false;
    std::string reason;
    std::string detail;
};

class Engine {
public:
    using SharedTrack = std::shared_ptr<const Track>;
    using FallbackGuard = std::function<bool()>;

    // The lead voice as the engine sees it (not the mixer's audio::Voice): a view of the slot
    // record whose role is the lead, or, with no lead voice, slot -1 and the song's voice id.
    struct Voice {
        std::int32_t slot = -1;         // mixer slot, -1 when the lead has none
        std::uint64_t voiceId = 0;      // the parent's id; events carry it
        std::uint64_t startFrame = 0;   // mixer frame at which the voice starts
        double startSec = 0;            // song position at startFrame, seconds
        double rate = 1.0;              // starting playback rate
        std::uint64_t glideStart = 0;   // mixer frame where the rate begins gliding to 1.0
        std::uint64_t glideEnd = 0;     // mixer frame where it reaches 1.0; 0 = no glide
    };

    // The clip playing over (or in place of) the song, and the song it holds: a view of the
    // clip's record and of the song under it.
    struct Clip {
        std::int32_t slot = -1;              // -1: no sounding slot
        std::uint64_t clipId = 0;            // 0: none, never reported
        bool heldLead = false;               // took over a playing song it must give back
        double heldLeadPos = 0;              // the song's position at the take-over, seconds
        std::uint64_t heldLeadVoice = 0;     // the voice id of the song taken over
        std::uint64_t resumeFadeFrames = 0;  // fade taking the song out and bringing it back
        bool finished = false;               // slot finished or start failed: poll finishes it
    };

    // ---- Starting a voice in four steps -------------------------------------------------
    // A start is prepared first and committed afterwards, so the start margin of two output
    // periods is measured from the moment the voice is ready, not from before a compressed
    // song's fill (tens of ms). Every caller that starts a voice follows this order:
    //   (a) prepareVoice: claims a slot and, for a compressed song, builds and pre-fills its
    //       stream. Fails with NotLoaded or Retry having changed nothing audible; the lead
    //       and the voice it replaces still sound.
    //   (b) fix the start frame: startFrameFromNow(delay), read after (a).
    //   (c) commitVoice (a lead) or commitSlot (a clip): schedule, gain, rate, references,
    //       Mixer::commit. A full command ring gives Busy and the slot goes back to Free.
    //   (d) only then let what sounded give way (giveWay, from the new voice's start; for a
    //       swap, Mixer::stopAt at the switch).
    // A caller that gives up between (a) and (c) calls abandonVoice. startVoice with
    // kStartNow does (a) to (c) for a voice that starts now.
    //
    // The ring of a compressed voice starts 64 frames before the prepared position, and the
    // feeder keeps it 1.5 s (6 s on a stream) ahead; the commit may therefore start the voice
    // at a later source frame than prepared (swap derives its source frame from its switch
    // frame), as long as it is not before PreparedVoice::sourceStart. Such a caller raises
    // sourceStart and sets startSec to match (the lead's startSec comes from it).
    //
    // A voice whose commit reaches the audio thread after its start frame: at rate 1 the
    // mixer plays it from the source frame it would have reached (its beginning is lost); at
    // any other rate it starts from its first source frame, late, with its fade and glide
    // kept on the mixer clock. With the order above a late start is rare.
    struct PreparedVoice {
        std::int32_t slot = -1;              // claimed slot, -1 when none
        SharedTrack track;
        std::shared_ptr<VoiceStream> stream;  // compressed songs only
        std::uint64_t sourceStart = 0;       // source frame of the voice's first frame
        double startSec = 0;                 // the clamped position, seconds
    };

    // How a prepared voice is scheduled.
    struct VoicePlan {
        std::uint64_t startFrame = 0;    // mixer frame; see startFrameFromNow
        std::uint64_t voiceId = 0;       // 0 for a clip
        std::uint64_t fadeInFrames = 0;  // 0: no fade-in
        double rate = 1.0;               // not finite, not positive or 1.0: rate 1, no glide
        std::uint64_t glideStart = 0;    // glide set only when glideEnd > glideStart
        std::uint64_t glideEnd = 0;
        double gainDb = std::numeric_limits<double>::quiet_NaN();  // NaN: loudness normalisation
        // A swap's new version: the slot of the version it takes over from, whose fade (a
        // fade-in or revival under way) it carries on at the mixer's commit; -1 for none.
        std::int32_t follow = -1;
    };

    // startVoice's start frame for "two output periods after the voice is ready".
    static constexpr std::uint64_t kStartNow = std::numeric_limits<std::uint64_t>::max();
    // acquireSlot's and prepareVoice's `cancelFrom` for a start that cancels no waiting voice.
    static constexpr std::uint64_t kCancelNothing = std::numeric_limits<std::uint64_t>::max();
    // prepareVoice's `cancelFrom` for a start whose rule acts when it is committed ("play",
    // "seek"): the frames rendered once the voice is ready, so a voice that began while a
    // compressed song's stream was filled counts as begun.
    static constexpr std::uint64_t kCancelNow = std::numeric_limits<std::uint64_t>::max() - 1;

    // Takes ownership of `output` (not open). rate 0 means 48000. Prepares the chain and
    // the mixer and sets the master gain. Allocates.
    Engine(std::unique_ptr<Output> output, std::uint32_t sampleRate);
    // Closes the output before any member goes, so no render runs into a half-gone engine.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Set by the host right after construction and never changed; null when songs are
    // decoded whole. Not owned; the feeder outlives the engine.
    StreamFeeder* feeder = nullptr;

    // Audio thread (the output's): no lock, no allocation. Mixes two channels; any other
    // channel count gets zeros and renders nothing.
    void render(float* out, std::uint32_t frames, std::uint32_t channels) noexcept;

    // ---- Track cache (control thread) ----------------------------------------------------
    // Adds or replaces a song at the newest end; returns the isrcs evicted, oldest first.
    // The lead's song is never evicted; the newcomer may be.
    std::vector<std::string> addTrack(SharedTrack track);
    [[nodiscard]] bool hasTrack(const std::string& isrc) const;
    // The cached song, else the lead's song of that isrc, else null. Never reorders.
    [[nodiscard]] SharedTrack track(const std::string& isrc) const;
    // Limit 0 counts as 1; evicts as addTrack does.
    std::vector<std::string> setCacheMax(std::uint64_t n);
    // Bytes of the cached songs plus the rings of the voices' streams.
    [[nodiscard]] std::uint64_t residentBytes() const;

    // ---- Position and status (control thread; reads the audio thread's published values)
    [[nodiscard]] double positionNow() const;                   // seconds, within the song
    [[nodiscard]] double rateNow(std::uint64_t frame) const;    // lead's rate at a mixer frame
    [[nodiscard]] EngineStatus status() const;

    // ---- Transport (control thread) ------------------------------------------------------
    PlayError play(const std::string& isrc, double offsetSec, std::uint64_t voiceId, double fadeOutSec);
    PlayError crossfade(const CrossfadeArgs& args);
    // takenFrame: the mixer frame at which the command was first taken (0: now); "lead"
    // counts from there.
    PlayError swap(const std::string& isrc, std::uint64_t voiceId, double leadSec, std::uint64_t takenFrame = 0);
    // Every operation that changes what sounds first makes sure the mixer's command ring has
    // room for everything it will queue (secureCommandRoom); when it has not, the operation
    // answers Retry at once having changed nothing (the output has stalled, or commands
    // went in faster than the audio thread takes them). So does a start that finds no free
    // slot. Nothing here ever sleeps.
    // pause returns the position, seconds; `result` (when given) receives Ok or Busy.
    double pause(PlayError* result = nullptr);
    PlayError resume(std::uint64_t voiceId);
    PlayError seek(double positionSec, std::uint64_t voiceId);
    PlayError stop();
    PlayError unload();
    void cancelClip();  // fades the clip out and forgets it; the song is not given back

    // ---- Clips and settings (control thread) ----------------------------------------------
    PlayError playClip(SharedTrack clipTrack, std::uint64_t clipId, double fadeSec);
    // Ok; Retry having changed nothing (the clip plays on) when the song must wait for a voice
    // or the command ring is full. Retry too once it has ended a clip not yet started while the
    // song waits for a voice, so that a retry brings the song back as soon as one is free;
    // `lastTry` (the caller retries no more) then answers Ok, as it has acted (the song comes
    // back at a poll once a voice is free).
    PlayError stopClip(bool lastTry = false);
    void setVolume(double volume);
    void setRoom(const RoomSettings& settings);
    void setUserEq(const std::vector<double>& bands, double preampDb);

    // ---- Output (control thread) ----------------------------------------------------------
    OutputResult setOutput(const std::string& name);
    // Collects ended voices, clip ends, card events, return attempts, notes and the idle
    // close; returns this poll's events in the order they are to be reported.
    std::vector<EngineEvent> poll(EngineTime now);
    // Replaces any earlier guard; called only on the control thread.
    void setFallbackGuard(FallbackGuard guard);
    // The output is open on anything but a network stream.
    [[nodiscard]] bool onSoundCard() const;
    // The wanted name is a network stream name.
    [[nodiscard]] bool onNetworkStream() const;

    // ---- Read-only views for the host's replies, tests and benchmarks --------------------
    [[nodiscard]] const engine::Mixer& mixer() const noexcept { return mixer_; }
    [[nodiscard]] const engine::Chain& chain() const noexcept { return chain_; }
    [[nodiscard]] Voice leadVoice() const noexcept;
    [[nodiscard]] Clip clipState() const noexcept;
    [[nodiscard]] const std::string& wantedName() const noexcept { return wantedName_; }
    [[nodiscard]] bool isOnFallback() const noexcept { return onFallback_; }
    [[nodiscard]] double volume() const noexcept { return volume_; }
    [[nodiscard]] const RoomSettings& room() const noexcept { return room_; }
    [[nodiscard]] std::uint32_t sampleRate() const noexcept { return sampleRate_; }
    [[nodiscard]] std::uint64_t cacheMax() const noexcept { return cacheMax_; }
    // Cached isrcs, oldest first.
    [[nodiscard]] std::vector<std::string> cachedIsrcs() const;

    // Master gain = volume (0..1, non-finite 0) x the room's attenuation (non-finite or
    // positive: 0 dB, so the gain never exceeds unity): handed to the mixer, smoothed, while
    // the output is open; set outright while it is closed, so the first frame rendered
    // after the next open already has it.
    void applyMaster();
    // Opens the output when it is closed: on the wanted name, else on the default card when
    // the wanted name is not empty and the guard allows (a Fallback event for the next
    // poll). Ok or NoOutput. Called first by every operation that starts something.
    PlayError ensureOutput();

    // ---- Voices (control thread) -----------------------------------------------------------
    // Claims a mixer slot; when none is free and none is about to come free (a voice that has
    // ended, or never is to sound), makes room and tries once more. Every voice the start
    // asking cancels by the one rule anyway (not begun by `cancelFrom`) is cancelled first;
    // when there is none, every voice but the song (its lead, the versions a pending swap
    // switches through, its voice fading under a clip and the clip holding it) is cut at once;
    // when all four are the
    // song, the last version waiting for its switch gives way. -1 when none is free: the
    // caller answers Retry, and the operation is tried again once the mixer has rendered those
    // ends (see slotFree).
    // The room made is one group for the mixer: until the output renders again it can be
    // taken back (withdrawRoom).
    int acquireSlot(std::uint64_t cancelFrom = kCancelNothing);
    // For a start given up on after Retry (answered "busy"): takes back the room its
    // acquireSlot made (the voices cancelled or cut go on as they were) when the mixer has not
    // taken it yet. True when nothing of it acts; false when the mixer has taken it, so a
    // voice comes free at the end of the block it renders and a try then gets it.
    bool withdrawRoom();
    // Collects finished voices; true when a slot is free now (a retried start would get one).
    bool slotFree();
    // The command ring has room for a whole operation now (a retried one would get past
    // secureCommandRoom).
    [[nodiscard]] bool commandRoomFree() const noexcept;
    // Collects finished slots: a lead that played out ends the transport (Held at the
    // song's length) with an Ended event appended to `events`, or to the pending list when
    // null; each slot's references are dropped (with an underrun note when it read silence).
    void reclaim(std::vector<EngineEvent>* events);
    // Frames rendered + 2 output periods (480-frame periods when the output reports none) +
    // the delay (0 when not positive or not finite), saturating.
    [[nodiscard]] std::uint64_t startFrameFromNow(double delaySec) const;
    // The start a command asks for: the frame it was taken at (0: now, the frames rendered)
    // + 2 output periods + the delay, saturating.
    [[nodiscard]] std::uint64_t askedStartFrame(double delaySec, std::uint64_t takenFrame) const;
    // Step (a): clamps the position to the song (0 when not finite), builds and fills a
    // compressed song's stream (the reader `exact` when the first frame must be
    // sample-exact), then claims a slot (acquireSlot with `cancelFrom`) and sets its buffer.
    // NotLoaded: a compressed song that cannot deliver its start (no slot taken); Retry: no
    // slot free.
    // `cancelAtStart`: `cancelFrom` is the start asked for, and the start itself (two periods
    // after the voice is ready, when that is later) is where the rule acts.
    PlayError prepareVoice(SharedTrack track, double positionSec, bool exact, PreparedVoice& voice,
                           std::uint64_t cancelFrom = kCancelNothing, bool cancelAtStart = false);
    // Step (c) for any voice: schedule, fade-in, gain, rate and glide, the slot's
    // references, the feeder, Mixer::commit. Busy when the ring is full: the slot goes back
    // to Free with its references dropped. `voice` is emptied either way. The lead is not
    // touched.
    PlayError commitSlot(PreparedVoice& voice, const VoicePlan& plan);
    // commitSlot, then the voice becomes the lead (on success only): its slot record takes the
    // lead's role (the lead it replaces becomes a song on its way out), its voice id becomes
    // the song's, and its gain the song's gain.
    PlayError commitVoice(PreparedVoice& voice, VoicePlan plan);
    // Gives a prepared, uncommitted voice's slot back (Free) and drops its references.
    void abandonVoice(PreparedVoice& voice);
    // A claimed slot whose commit was never queued back to Free, its references dropped
    // without an underrun note. For clip starts that claim with acquireSlot directly.
    void returnSlot(int slot);
    // prepareVoice + commitVoice in one; startFrame kStartNow means startFrameFromNow(0)
    // read after the preparation. Leaves the voice it replaces alone: the caller fades it
    // out afterwards (a copy of lead taken before the call).
    PlayError startVoice(SharedTrack track, std::uint64_t startFrame, double positionSec,
                         std::uint64_t voiceId, std::uint64_t fadeInFrames, double rate,
                         std::uint64_t glideStart, std::uint64_t glideEnd, double gainDb, bool exact);

private:
    static constexpr std::uint64_t kShortFadeFrames = 256;     // a plain start's fade; shortest clip fade
    static constexpr std::uint32_t kDefaultPeriodFrames = 480;  // when the output reports no period
    static constexpr std::uint64_t kNoEnd = std::numeric_limits<std::uint64_t>::max();

    // ---- What each mixer slot's voice is for -------------------------------------------------
    // The fade-in a lead voice started with (absolute start frame and length; length 0 for
    // none). The mixer hands a fade on itself when a swap's new version takes over; this one
    // stands in only when the old version has gone by the time the mixer takes the new one.
    // (The gain is the song's, songGainDb_.)
    struct LeadLevel {
        std::uint64_t fadeStart = 0;
        std::uint64_t fadeFrames = 0;
    };
    enum class VoiceRole : std::uint8_t {
        None,      // free, or claimed and not yet committed
        Lead,      // the song's lead: at most one slot has this role, and it is the lead
        Outgoing,  // a song fading out or cancelled, given way to a start
        Swapped,   // a version that stops at a swap's switch, where the next version begins
        Clip,      // a clip
        Held,      // the song's voice fading out under a clip, brought back should the clip stop early
    };
    // One way a voice ends: from mixer frame `from` (a fade-out's start, or a stop) it is
    // silent at `end`.
    struct Ending {
        std::uint64_t from = 0;
        std::uint64_t end = 0;
    };
    static constexpr std::size_t kEndings = 8;
    // One record per mixer slot; every operation reads and changes these, and reclaim clears a
    // slot's record when the mixer frees it.
    struct SlotRecord {
        VoiceRole role = VoiceRole::None;
        std::uint64_t voiceId = 0;     // the parent's id (0 for a clip)
        // The id it was started under; voiceId differs only while a version that a cancelled
        // swap was to switch from stands in for the song under the swap's id.
        std::uint64_t ownVoiceId = 0;
        std::uint64_t startFrame = 0;  // mixer frame of its first frame
        double startSec = 0;           // song position at startFrame
        double rate = 1.0;             // starting rate; 1.0 with no glide for all but crossfades
        std::uint64_t glideStart = 0;  // mixer frame where the rate begins gliding to 1.0
        std::uint64_t glideEnd = 0;    // where it reaches 1.0; 0: no glide
        LeadLevel level;               // how it started (songs)
        bool switchedIn = false;       // a version a swap switches to (begun or still waiting)
        bool comeback = false;         // the song started anew where a clip had taken it over
        // A version standing in for the song's lead that making room cancelled: the frame that
        // lead was to switch in at (0: none), so that a clip taking the song over still knows
        // the switch to come.
        std::uint64_t switchFor = 0;
        // The endings set for it, oldest first: each later one begins no sooner and ends sooner
        // (a start sets one only when it ends the voice sooner). The last is in force. A start
        // that is cancelled takes back the endings it set (those beginning after the frame the
        // cancelling start acts at), and the one before is in force again, as in the mixer.
        std::array<Ending, kEndings> endings{};
        std::uint32_t endingCount = 0;

        // The frame it is silent from; kNoEnd while nothing ends it.
        [[nodiscard]] std::uint64_t end() const { return endingCount == 0 ? kNoEnd : endings[endingCount - 1].end; }
        // Where the ending in force begins; kNoEnd while nothing ends it.
        [[nodiscard]] std::uint64_t endFrom() const {
            return endingCount == 0 ? kNoEnd : endings[endingCount - 1].from;
        }
        // Not begun and never to sound.
        [[nodiscard]] bool cancelled() const { return end() <= startFrame; }
    };
    // Whether the voice of `slot` has begun by mixer frame `from`, the one answer to that for
    // every rule that acts there (a start's giving way, a clip's take-over, making room for a
    // start): its first frame lies before `from`; or it is a version switched in at `from`
    // itself once that frame is rendered, since the mixer has stopped the one before there and
    // it alone carries the song on.
    [[nodiscard]] bool begunBy(int slot, std::uint64_t from) const;
    // The slot whose voice sounds for the song at mixer frame `at`: among the lead and the
    // versions stopping at a swap's switch, the one begun last that has not ended by `at`
    // (a pending swap's old version until its switch); -1 when none has begun.
    [[nodiscard]] int songSlotAt(std::uint64_t at) const;
    // What sounds for the song at `at`: songSlotAt, else (a crossfade waiting, a clip fading the
    // song down) the song voice begun last that still sounds; -1 when none.
    [[nodiscard]] int songSoundingAt(std::uint64_t at) const;
    // The one rule of a start (play, crossfade, seek, a clip's take-over; pause and stop with
    // no new voice): every song voice but `except` gives way at mixer frame `from`. One begun
    // by then fades out over `frames` from the level it has there (`songFrames` for the one
    // that sounds for the song now), unless an ending begun before `from` ends it sooner;
    // one not begun by then is cancelled and never sounds. An ending that would only begin
    // after `from` (a fade a start not yet begun set, a switch whose version is cancelled)
    // goes with the start that set it, and the voice fades out from `from` instead. Every
    // voice given way is the song no more. Clips are left alone.
    void giveWay(std::uint64_t from, std::uint64_t songFrames, std::uint64_t frames, int except);
    // The frames left until the last song voice under a clip has faded out; 0 when none.
    [[nodiscard]] std::uint64_t songFadeLeft(std::uint64_t now) const;
    // The slot whose record has the lead's role; -1 when none.
    [[nodiscard]] int leadSlot() const;
    // Adds an ending to a slot's record, when it ends the voice sooner than the one in force.
    // Endings begun by now that a later begun one replaced are forgotten first (nothing can
    // bring them back).
    void endVoice(int slot, std::uint64_t from, std::uint64_t end);
    // The record's voice never sounds: cancelled before it began.
    void cancelVoiceRecord(int slot);
    // Takes back the endings of a slot's record that begin after `from`; true when there was one.
    bool takeBackEndings(int slot, std::uint64_t from);
    // The source frame the voice of `slot` reaches at mixer frame `frame` (rate 1, no earlier
    // than its start); saturating.
    [[nodiscard]] std::uint64_t sourceAt(int slot, std::uint64_t frame) const;
    // The scheduling margin of a start: two output periods.
    [[nodiscard]] std::uint64_t startMargin() const;

    // ---- Structure (engine.cpp) -------------------------------------------------------------
    std::vector<std::string> evict();
    [[nodiscard]] double leadRampAt(std::uint64_t frame) const;

    // ---- Output opening (engine.cpp) ---------------------------------------------------------
    // Opens the output on `name` (reopening it). `instead`: what is open keeps playing
    // until `name` has opened (Output::openInstead); a failure may leave it open.
    bool openOn(const std::string& name, std::string& error, bool instead = false);
    // Makes sure the mixer's command ring has room for every command one operation may
    // queue; the audio thread takes everything queued at each block. Retry at once when it
    // has not: the caller tries again later (from the host's run loop, never sleeping
    // here). Called by an operation before it changes anything, so that none of its stops,
    // fades or commits can then be refused.
    PlayError secureCommandRoom();
    [[nodiscard]] bool mayFallBack() const;
    void raiseDevice(EngineEvent::Kind kind, std::string detail);

    // ---- Voices (engine_voices.cpp) ----------------------------------------------------------
    void releaseSlotRefs(unsigned slot);
    // Every song voice gives way over 256 frames, as before a start now; no lead is left.
    void silenceAll();
    // Cancels a clip's voice (a clip not yet started never sounds), keeping its record's end.
    void cancelClipVoice(int slot);
    [[nodiscard]] bool sounding(int slot) const;
    [[nodiscard]] double normalisedGainDb(const Track& track) const;

    // ---- Clips (engine_clips.cpp) -----------------------------------------------------------
    // A clip that has ended (played out, cut, or failed to start) is reported (to `events`, or
    // at the next poll when null) and the song it held is given back now. Retry (nothing
    // changed but the report) when giving it back has to wait for a slot or ring room; every
    // operation that acts on the song as it sounds, and every poll, settles first.
    PlayError settleClip(std::vector<EngineEvent>* events);
    // The song held by the clip comes back now, fading in over heldSong_.fadeFrames: its voice
    // still fading out under the clip turns back up from the level it has and plays on as the
    // song (the version that sounds, under its own voice id), or, when that voice has gone or
    // is about to, the song starts anew where the clip took it, normalised as any start. Retry
    // (nothing changed) when no slot is free; when it cannot come back at all, the song is held
    // where the clip took it (Ok).
    PlayError giveBack();
    // giveBack's comeback; its failures as startVoice's.
    PlayError bringBack();

    // ---- Transport (engine_transport.cpp) ---------------------------------------------------
    // A VoicePlan gain asking for loudness normalisation.
    static constexpr double kNormalised = std::numeric_limits<double>::quiet_NaN();

    // commitVoice with the fade-in running from `fadeStart` (which may lie before the
    // voice's start) and the lead's level recorded in its slot's record.
    PlayError commitLead(PreparedVoice& voice, VoicePlan plan, std::uint64_t fadeStart);
    // A lead of `track` from `positionSec`, normalised, at rate 1, starting two output
    // periods after it is ready and fading in over `fadeInFrames` from there. Should no slot be
    // free, the voices not begun by now give theirs up (the start cancels them anyway). What
    // sounded before is left alone: the caller lets it give way (giveWay) from the new start.
    PlayError startLeadNow(SharedTrack track, double positionSec, std::uint64_t voiceId,
                           std::uint64_t fadeInFrames);
    // A lead voice of `song` has just started: the transport is Playing from its start.
    void enterPlaying(const SharedTrack& song);
    // A start taken while the song still sounded has replaced it: the ends of its lead that
    // were collected while the new voice was prepared (the pending ends past `mark`, their
    // count when the preparation began) are not reported, as no song a start replaces
    // reports one. A start that fails keeps them: the song did play out, and is held there.
    void forgetEndsSince(std::size_t mark);
    // The swap conditions that do not depend on where the switch falls.
    [[nodiscard]] bool swappableTo(const Track& next) const;
    // A swap's last step: the version of `old` stops at `switchFrame` and the prepared `next`
    // (the new version, under `voiceId`) takes over there, sample-aligned, at the old one's
    // gain and fade; versions that were to follow the old one never sound. Busy (next
    // abandoned) when the stop cannot be queued; a failed commit holds the song at the switch.
    PlayError commitSwitch(PreparedVoice& next, int old, std::uint64_t switchFrame, std::uint64_t voiceId);

    // ---- Output switching and polling (engine_output.cpp) -----------------------------------
    void loseOutput(const std::string& reason);
    void hardReset();
    // The steps of poll, in its order.
    void collectPendingEnds(std::vector<EngineEvent>& result);
    void takeCardEvent(EngineTime now);
    void returnToWanted(EngineTime now);
    void closeWhenIdle(EngineTime now);

    // Fields in their order of construction (destroyed in reverse; the output last).
    std::unique_ptr<Output> output_;
    std::string wantedName_;   // the empty name is the system default card
    std::string openName_;     // name the output was last opened on
    bool onFallback_ = false;  // open on the default card in place of the wanted one
    bool retryNow_ = false;    // try the wanted card at the next poll without waiting
    EngineTime fallbackSince_{};  // last attempt to return to the wanted card; {} unset
    FallbackGuard fallbackGuard_;
    std::vector<EngineEvent> events_;  // device events waiting for the next poll
    std::uint32_t sampleRate_ = 48000;
    engine::Chain chain_;
    engine::Mixer mixer_;
    std::vector<std::pair<std::string, SharedTrack>> cache_;  // oldest first
    std::uint64_t cacheMax_ = 2;
    std::array<SharedTrack, engine::Mixer::kSlots> slotTrack_{};
    std::array<std::shared_ptr<VoiceStream>, engine::Mixer::kSlots> slotStream_{};
    std::vector<std::string> notes_;  // warnings waiting for the next poll
    SharedTrack leadTrack_;  // stays after the song stops, until unload
    std::uint64_t songVoice_ = 0;  // the song's voice id: its lead's, kept while it has none
    // The gain its lead voice plays at, dB: a swap's new version carries it on.
    double songGainDb_ = 0;
    bool playing_ = false;  // also while a clip has taken over from the song
    bool held_ = false;
    double heldPos_ = 0;     // seconds
    double restartPos_ = 0;  // seconds; where the lead started, 0 after stop
    std::vector<std::pair<std::uint64_t, std::string>> pendingEnded_;  // (voice id, isrc)
    std::vector<std::uint64_t> pendingClipEnds_;
    // The clip's own record.
    struct ClipRecord {
        std::int32_t slot = -1;              // -1: no sounding slot
        std::uint64_t clipId = 0;            // 0: none, never reported
        std::uint64_t resumeFadeFrames = 0;  // fade taking the song out and bringing it back
        bool finished = false;               // slot finished or start failed: to be settled
    };
    ClipRecord clip_;
    // The song a clip took over, to be given back. `taken` while a clip holds it (and after
    // the clip ended, until it is given back: `due`). After clipStop turned its voice back up,
    // `revived` keeps the position and fade for the rare case that the voice ended before the
    // mixer took the revival: that lead is then found stopped, and the song is given back anew.
    struct HeldSong {
        bool taken = false;
        bool due = false;
        bool revived = false;
        double pos = 0;                // seconds, where the clip took it over
        std::uint64_t fadeFrames = 0;  // the fade bringing it back
        // A swap's switch still to come at the take-over: the mixer frame it was planned for
        // (0: none). The song comes back as that version (leadTrack_, songVoice_).
        std::uint64_t switchFrame = 0;
        // clipStop ended the clip while the song had to wait for a voice: it has acted, and a
        // clipStop tried again is answered ok.
        bool stopped = false;
    };
    HeldSong heldSong_;
    std::array<SlotRecord, engine::Mixer::kSlots> voices_{};
    // The records as they were before acquireSlot last made room, while that room can still
    // be taken back; `slots` marks those not collected since (bit per slot).
    struct RoomMade {
        bool pending = false;
        std::uint32_t slots = 0;
        std::array<SlotRecord, engine::Mixer::kSlots> before{};
        double restartPos = 0;
    };
    RoomMade made_;
    double volume_ = 1.0;
    RoomSettings room_;
    EngineTime lastActive_{};

};

}  // namespace zarn::host
