// ctest-labels: threaded
// A randomised session: one engine on a network stream run far ahead of real time, driven by
// long seeded sequences of valid commands (plays, crossfades with and without a delay,
// seeks, pauses, resumes, stops, clips and clip stops, volume floods, room attenuation,
// version swaps). Every song is a tone of its own frequency, so the stream tells which songs
// sound and how loud. A model of what the commands allow is kept beside the engine, and
// after every step the test checks that:
//   - no song (nor the clip) sounds where no command lets it: a voice that was replaced,
//     cancelled before its start, faded or stopped is silent once its fade is over;
//   - the song the commands left playing sounds at its level times the master gain (volume
//     times the room's attenuation, which never raises it), and the clip at full level;
//   - status says what sounds: playing or not, which song, its position;
//   - every start lands two periods after the command, and a start asked for later counts
//     from the command, however long the voice took to prepare (a compressed song's
//     decoder here takes 20 ms to start, while the stream plays on);
//   - every mixer slot in use belongs to a voice that still sounds or waits for its start,
//     and the resident bytes hold no ring of a voice that is gone;
//   - "busy" comes only while four voices really sound.
// A failure names the seed, the invariant and the commands that led to it; one seed is run
// alone with ZARN_RANDOMISED_SEED=n (and ZARN_RANDOMISED_STEPS=n for a longer session).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "audio/frame_clock.h"
#include "support/engine_rig.h"
#include "support/run_ahead_stream.h"

namespace zarn::host {
namespace {

using test::RunAheadStream;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kPeriod = RunAheadStream::kPeriod;
constexpr std::uint64_t kMargin = 2 * kPeriod;  // a start "now" is two periods ahead
constexpr std::uint64_t kShortFade = 256;
constexpr std::uint64_t kWindow = 2400;  // 50 ms: every tone below is a whole number of cycles
constexpr std::uint64_t kSlack = 512;    // fades and stops land on block starts
constexpr std::uint64_t kGlide = 4800;   // the master gain has settled 100 ms after a change
constexpr double kToneDb = -18;          // every song and clip peaks here (quiet enough that
                                         // four at once stay below the limiter's knee)
constexpr double kGhostBelowDb = 20;     // a tone this far under its full level is not heard
constexpr double kLevelToleranceDb = 1.0;

struct Source {
    std::string isrc;
    double hz;
    double seconds;
    bool compressed = false;
    int version = -1;  // the other version of the same song (swap target), -1 none
};

// Frequencies 600 Hz apart (30 bins of a 50 ms window), so a tone cut off mid-window
// leaks less than -40 dB into its neighbours.
const std::vector<Source>& sources() {
    static const std::vector<Source> s = {
        {"A", 300, 40, false, 1},  {"A2", 900, 40, false, 0}, {"B", 1500, 30},
        {"C", 2100, 50, false, 4}, {"C2", 2700, 50, false, 3}, {"D", 3300, 25},
        {"E", 3900, 20, true},     {"clip", 4500, 0},
    };
    return s;
}
const int kClipSource = 7;
const int kSongs = 7;

// One window of a tone whose period divides the window: songs repeat it, so they are cheap
// to make and a compressed song's reader is cheap to run.
using ToneTable = std::shared_ptr<const std::vector<std::int16_t>>;  // interleaved stereo

ToneTable toneTable(double hz) {
    auto table = std::make_shared<std::vector<std::int16_t>>(2 * kWindow);
    const double amplitude = std::pow(10.0, kToneDb / 20.0);
    for (std::uint64_t f = 0; f < kWindow; ++f)
        (*table)[2 * f] = (*table)[2 * f + 1] = static_cast<std::int16_t>(
            std::lround(32767.0 * amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(f) / kRate)));
    return table;
}

// A compressed song's reader over the repeating tone. Its first read takes 20 ms, as a
// decoder's start does on a busy machine, so the stream plays on while a voice is prepared.
class ToneSource final : public FrameSource {
public:
    ToneSource(ToneTable table, std::uint64_t start, std::uint64_t end)
        : table_(std::move(table)), pos_(start), end_(end) {}
    std::size_t read(std::int16_t* out, std::size_t frames) override {
        if (!started_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        started_ = true;
        std::size_t n = 0;
        while (n < frames && pos_ < end_) {
            const std::uint64_t at = pos_ % kWindow;
            const std::uint64_t run = std::min<std::uint64_t>({frames - n, end_ - pos_, kWindow - at});
            std::copy_n(table_->data() + 2 * at, 2 * run, out + 2 * n);
            n += run;
            pos_ += run;
        }
        return n;
    }
    [[nodiscard]] bool failed() const override { return false; }

private:
    ToneTable table_;
    std::uint64_t pos_, end_;
    bool started_ = false;
};

std::shared_ptr<const Track> toneSong(const std::string& isrc, double hz, double seconds, bool compressed) {
    const ToneTable table = toneTable(hz);
    auto t = std::make_shared<Track>();
    t->isrc = isrc;
    t->sampleRate = t->sourceRate = kRate;
    t->channels = 2;
    t->frames = audio::framesFromSeconds(seconds, kRate);
    t->seconds = audio::secondsFromFrames(t->frames, kRate);
    t->lufs = -std::numeric_limits<double>::infinity();  // plays at 0 dB
    if (compressed) {
        const std::uint64_t end = t->frames;
        t->source = [table, end](std::uint64_t start, bool) { return std::make_unique<ToneSource>(table, start, end); };
        t->residentBytes = 1024;
    } else {
        t->pcm.resize(2 * t->frames);
        for (std::uint64_t f = 0; f < t->frames; f += kWindow)
            std::copy_n(table->data(), 2 * std::min(kWindow, t->frames - f), t->pcm.data() + 2 * f);
        t->residentBytes = t->pcm.size() * 2;
    }
    return t;
}

// The answer of an operation that answers nothing, or Ok and Busy (an output that has
// stalled); pause() reports its answer through a pointer.
template <typename F>
PlayError answerOf(F&& f) {
    if constexpr (std::is_void_v<decltype(f())>) {
        f();
        return PlayError::Ok;
    } else {
        return f();
    }
}
template <typename E>
double pauseOf(E& engine, PlayError& answer) {
    if constexpr (requires { engine.pause(&answer); }) {
        return engine.pause(&answer);
    } else {
        answer = PlayError::Ok;
        return engine.pause();
    }
}

double dbOf(double gain) { return gain > 0 ? 20 * std::log10(gain) : -std::numeric_limits<double>::infinity(); }

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// One voice as the commands allow it to sound, in mixer frames.
struct ModelVoice {
    int src = 0;
    std::uint64_t voiceId = 0;
    std::uint64_t start = 0;        // its start frame: it has begun once more frames are rendered
    std::uint64_t fullFrom = 0;     // at full level from here (after its fade-in)
    std::uint64_t fadeAt = kNever;  // at full level until here (a fade or cut may begin)
    std::uint64_t offFrom = kNever; // silent from here: the end of its fade, stop or song
    std::uint64_t naturalEnd = kNever;  // where its song (or clip) runs out
    std::uint64_t latestEnd = 0;    // where it has run out at the latest, when its start is not known exactly
    std::uint64_t srcStart = 0;     // source frame at `start`
    double startSec = 0;            // the position it starts at, as the engine keeps it
    bool cancelled = false;         // replaced before its start: it never sounds
};

class Session {
public:
    Session(std::uint64_t seed, int steps) : steps_(steps), rng_(seed) {}

    // Runs the session; returns the first failure, or an empty text.
    std::string run() {
        setUp();
        for (int step = 0; step < steps_ && failure_.empty() && !stopped_; ++step) oneStep();
        if (failure_.empty()) checkWindows();
        return failure_;
    }

    std::string log() const {
        std::string out;
        for (const std::string& line : log_) out += "  " + line + "\n";
        return out;
    }
    std::uint64_t framesRendered() const { return rig_.framesRendered(); }

private:
    // ---- Set-up ---------------------------------------------------------------------------

    void setUp() {
        for (int i = 0; i < kSongs; ++i) {
            const Source& s = sources()[static_cast<std::size_t>(i)];
            tracks_.push_back(toneSong(s.isrc, s.hz, s.seconds, s.compressed));
        }
        for (const double seconds : {1.5, 3.2}) clips_.push_back(toneSong("clip", 4500, seconds, false));
        (void)rig_->setCacheMax(static_cast<std::uint64_t>(kSongs));
        for (const auto& t : tracks_) (void)rig_->addTrack(t);
        if (!rig_.open()) fail("the stream did not open");
        master_.push_back({0, 0, 0});
    }

    // ---- Randomness -----------------------------------------------------------------------

    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(double p) { return uniform(0, 1) < p; }

    // ---- Steps ----------------------------------------------------------------------------

    void oneStep() {
        const int commands = chance(0.25) ? 2 + pick(2) : 1;
        for (int i = 0; i < commands && failure_.empty() && !stopped_; ++i) command();
        if (!failure_.empty() || stopped_) return;
        const double seconds = chance(0.5) ? uniform(0.01, 0.25) : chance(0.76) ? uniform(0.25, 1) : uniform(1.5, 4.5);
        const std::uint64_t periods = std::max<std::uint64_t>(1, audio::framesFromSeconds(seconds, kRate) / kPeriod);
        if (!rig_.run(periods)) return fail("the stream stopped rendering");
        pollAndCheck();
        if (failure_.empty()) checkWindows();
    }

    void command() {
        static const int weights[] = {12, 16, 8, 6, 8, 4, 8, 6, 5, 4, 3, 8};
        int total = 0;
        for (const int w : weights) total += w;
        int r = pick(total), kind = 0;
        while (r >= weights[kind]) r -= weights[kind++];
        switch (kind) {
            case 0: return play();
            case 1: return crossfade();
            case 2: return seek();
            case 3: return pause();
            case 4: return resume();
            case 5: return stop();
            case 6: return clip();
            case 7: return clipStop();
            case 8: return volume(60 + pick(70));
            case 9: return volume(1);
            case 10: return room();
            default: return swap();
        }
    }

    // ---- Commands, each with what it allows to sound ---------------------------------------

    void play() {
        // One draw per statement: argument order differs between compilers, seeds must not.
        const int src = pick(kSongs);
        const double offsetShare = chance(0.5) ? 0.0 : uniform(0, 0.9);
        const double fadeOut = randomFade();
        playSong(src, offsetShare, fadeOut, "play");
    }

    double randomFade() {
        if (chance(0.4)) return 0;
        if (chance(0.3)) return uniform(0.001, 0.5);
        return uniform(0.5, 6);
    }

    // offsetShare: the offset as a share of the song's length.
    void playSong(int src, double offsetShare, double fadeOutSec, const char* what) {
        const Source& s = sources()[static_cast<std::size_t>(src)];
        const double offset = offsetShare * s.seconds;
        const std::uint64_t vid = ++voiceIds_;
        const std::uint64_t t0 = now();
        maybeCut(t0);
        const PlayError r = rig_.call([&] { return rig_->play(s.isrc, offset, vid, fadeOutSec); });
        const std::uint64_t t1 = now();
        note(fmt("@%" PRIu64 " %s %s offset %.3f fadeOut %.3f voice %" PRIu64 " -> %s", t0, what, s.isrc.c_str(),
                 offset, fadeOutSec, vid, playErrorCode(r)));
        if (!accepted(r, t0)) return;
        cancelClip(t0, t1);
        std::uint64_t fade = kShortFade;
        if (std::isfinite(fadeOutSec) && fadeOutSec > 0) {
            fade = std::max(kShortFade, audio::framesFromSeconds(std::min(fadeOutSec, 5.0), kRate));
            cutOthers(t0, t1);
        }
        replaceAudible(t0, t1, fade, t0);
        startLead(src, vid, t0 + kMargin, t1 + kMargin, 0, offset);
    }

    void crossfade() {
        const int src = pick(kSongs);
        const Source& s = sources()[static_cast<std::size_t>(src)];
        CrossfadeArgs a;
        a.isrc = s.isrc;
        a.voice = ++voiceIds_;
        a.seconds = chance(0.1) ? 0 : uniform(0.2, 6);
        a.startIn = chance(0.5) ? 0 : chance(0.5) ? uniform(0.05, 1.5) : uniform(1.5, 8);
        a.offset = chance(0.5) ? 0 : uniform(0, 0.8) * s.seconds;
        if (!(a.seconds > 0)) {
            --voiceIds_;
            return playSong(src, 0, 0, "crossfade(0 s)");
        }
        const std::uint64_t t0 = now();
        maybeCut(t0);
        a.takenFrame = t0;   // as the host passes it: a retried start counts from the command
        const PlayError r = rig_.call([&] { return rig_->crossfade(a); });
        const std::uint64_t t1 = now();
        note(fmt("@%" PRIu64 " crossfade %s seconds %.3f startIn %.3f offset %.3f voice %" PRIu64 " -> %s", t0,
                 s.isrc.c_str(), a.seconds, a.startIn, a.offset, a.voice, playErrorCode(r)));
        if (!accepted(r, t0)) return;
        cancelClip(t0, t1);
        const std::uint64_t delay = audio::framesFromSeconds(a.startIn, kRate);
        const std::uint64_t start = rig_->leadVoice().startFrame;
        const std::uint64_t fade = audio::framesFromSeconds(a.seconds, kRate);
        // The song that sounds now (the lead, or the outgoing song of a crossfade still
        // waiting for its start) fades out over the new song's fade-in; a lead still waiting
        // for its start never sounds.
        int audible = -1;
        if (lead_ >= 0) {
            if (voice(lead_).start >= t1) {
                cancelVoice(lead_, t0, t1, fade);
                if (outgoing_ >= 0 && voice(outgoing_).offFrom > t0) audible = outgoing_;
            } else {
                audible = lead_;
                if (voice(lead_).start >= t0) unsure(outgoing_, t0);
            }
        }
        mayRefade(start, fade, t0);
        if (audible >= 0) fadeVoice(audible, std::min(start, t0 + delay), start, fade, t0);
        lead_ = -1;
        // A delayed start counts from the command, however long the voice took to prepare.
        startLead(src, a.voice, t0 + delay, std::max(t0 + kMargin + delay, t1 + kMargin), fade, a.offset);
        outgoing_ = audible;
    }

    void seek() {
        const double pos =
            leadSrc_ >= 0 ? uniform(0, sources()[static_cast<std::size_t>(leadSrc_)].seconds * 1.05) : uniform(0, 10);
        const std::uint64_t vid = ++voiceIds_;
        const std::uint64_t t0 = now();
        if (playing_) maybeCut(t0);
        const PlayError r = rig_.call([&] { return rig_->seek(pos, vid); });
        const std::uint64_t t1 = now();
        note(fmt("@%" PRIu64 " seek %.3f voice %" PRIu64 " -> %s", t0, pos, vid, playErrorCode(r)));
        if (leadSrc_ < 0) {
            if (r != PlayError::Ok) fail("seek without a song answered " + std::string(playErrorCode(r)));
            return;
        }
        const Source& s = sources()[static_cast<std::size_t>(leadSrc_)];
        const double clamped = std::clamp(pos, 0.0, s.seconds);
        if (s.compressed && r == PlayError::NotLoaded && clamped > s.seconds - 0.01) return;  // nothing to start
        if (!accepted(r, t0)) return;
        adoptHeldSong();
        cancelClip(t0, t1);
        if (!playing_) {
            held_ = true;
            heldPos_ = restartPos_ = clamped;
            return;
        }
        replaceAudible(t0, t1, kShortFade, t0);
        startLead(leadSrc_, vid, t0 + kMargin, t1 + kMargin, 0, clamped);
    }

    void pause() {
        const std::uint64_t t0 = now();
        const double expected = positionAt(t0);
        PlayError r = PlayError::Ok;
        double pos = 0;
        r = rig_.call([&] {
            pos = pauseOf(*rig_.operator->(), r);
            return r;
        });
        const std::uint64_t t1 = now();
        note(fmt("@%" PRIu64 " pause -> %.4f %s", t0, pos, playErrorCode(r)));
        if (!accepted(r, t0)) return;
        if (std::fabs(pos - expected) > 0.003)
            return fail(fmt("pause answered position %.4f s where the song stood at %.4f s", pos, expected));
        if (!playing_) return;
        adoptHeldSong();
        cancelClip(t0, t1);
        silenceAll(t0, t1);
        playing_ = false;
        held_ = true;
        heldPos_ = expected;
    }

    void resume() {
        const std::uint64_t vid = ++voiceIds_;
        const std::uint64_t t0 = now();
        const bool starts = !playing_ && leadSrc_ >= 0;
        if (starts) maybeCut(t0);
        const PlayError r = rig_.call([&] { return rig_->resume(vid); });
        const std::uint64_t t1 = now();
        note(fmt("@%" PRIu64 " resume voice %" PRIu64 " -> %s", t0, vid, playErrorCode(r)));
        if (!starts) {
            if (r != PlayError::Ok) fail("resume with nothing to start answered " + std::string(playErrorCode(r)));
            return;
        }
        const Source& s = sources()[static_cast<std::size_t>(leadSrc_)];
        const double pos = held_ ? heldPos_ : restartPos_;
        if (s.compressed && r == PlayError::NotLoaded && pos > s.seconds - 0.01) return;
        if (!accepted(r, t0)) return;
        // A resume leaves a clip playing over silence alone: the song starts under it.
        startLead(leadSrc_, vid, t0 + kMargin, t1 + kMargin, 0, pos);
    }

    void stop() {
        const std::uint64_t t0 = now();
        const PlayError r = rig_.call([&] { return answerOf([&] { return rig_->stop(); }); });
        const std::uint64_t t1 = now();
        note(fmt("@%" PRIu64 " stop -> %s", t0, playErrorCode(r)));
        if (!accepted(r, t0)) return;
        adoptHeldSong();
        cancelClip(t0, t1);
        silenceAll(t0, t1);
        playing_ = false;
        held_ = false;
        restartPos_ = 0;
    }

    void clip() {
        const std::size_t which = static_cast<std::size_t>(pick(2));
        const auto& track = clips_[which];
        const double fadeSec = chance(0.2)   ? std::numeric_limits<double>::quiet_NaN()
                               : chance(0.1) ? 0.0
                               : chance(0.1) ? 7.0
                                             : uniform(0.05, 5);
        const std::uint64_t id = ++clipIds_;
        const std::uint64_t t0 = now();
        maybeCut(t0);
        const PlayError r = rig_.call([&] { return rig_->playClip(track, id, fadeSec); });
        const std::uint64_t t1 = now();
        note(fmt("@%" PRIu64 " clip %" PRIu64 " (%.1f s) fadeSec %.3f -> %s", t0, id, track->seconds, fadeSec,
                 playErrorCode(r)));
        if (!accepted(r, t0)) return;
        const double f = std::clamp(std::isfinite(fadeSec) ? fadeSec : 0.8, 0.0, 5.0);
        const std::uint64_t fade = std::max(kShortFade, audio::framesFromSeconds(f, kRate));
        if (clip_ >= 0) fadeOrCancel(clip_, t0, t1, kShortFade);
        clip_ = -1;
        std::uint64_t waitLo = 0, waitHi = 0;
        if (clipHolds_) {
            // The song is already out, held by the clip being replaced; the new clip starts
            // at once, or once the song's fade-out is over.
            waitHi = clipAfter_ > t1 ? clipAfter_ - t1 : 0;
        } else if (playing_) {
            // What sounds fades out, then the clip plays alone. The song that comes back
            // afterwards is the one that sounded or, when a crossfade was waiting for its
            // start, the one it would have brought in.
            // When nothing sounds yet (a lead waiting for its start, nothing before it), the
            // clip need not wait for a fade.
            returnCandidates_.clear();
            bool audible = true;
            if (lead_ >= 0) {
                returnCandidates_.push_back(voice(lead_).src);
                if (voice(lead_).start >= t0) {
                    audible = outgoing_ >= 0 && voice(outgoing_).offFrom > t0 && !voice(outgoing_).cancelled;
                    if (audible) returnCandidates_.push_back(voice(outgoing_).src);
                }
            }
            returnCandidates_.push_back(leadSrc_);
            replaceAudible(t0, t1, fade, t0);
            clipAfter_ = t1 + fade;
            clipHolds_ = true;
            heldVoiceId_ = leadVoiceId_;
            heldLeadPos_ = rig_->clipState().heldLeadPos;
            waitLo = audible ? fade : 0;
            waitHi = fade;
        }
        clipFade_ = fade;
        clipId_ = id;
        clipStopAt_ = kNever;
        ModelVoice v;
        v.src = kClipSource;
        v.start = t0 + waitLo + kMargin;
        v.fullFrom = t1 + waitHi + kMargin;
        // Where it starts in [start, fullFrom] is the engine's: it sounds at full level from the
        // latest start to one clip length after the earliest, and is over one clip length
        // after the latest.
        v.naturalEnd = v.start + track->frames;
        v.fadeAt = v.naturalEnd;
        v.offFrom = v.fullFrom + track->frames;
        v.latestEnd = v.offFrom;
        voices_.push_back(v);
        clip_ = static_cast<int>(voices_.size()) - 1;
    }

    void clipStop() {
        const std::uint64_t t0 = now();
        const PlayError r = rig_.call([&] { return answerOf([&] { return rig_->stopClip(); }); });
        const std::uint64_t t1 = now();
        note(fmt("@%" PRIu64 " clipStop -> %s", t0, playErrorCode(r)));
        if (!accepted(r, t0)) return;
        if (clip_ < 0) return;
        // The clip's voice goes at once, started or not; the song comes back from here (at
        // the next poll, or at once).
        fadeOrCancel(clip_, t0, t1, kShortFade);
        if (clipStopAt_ == kNever) clipStopAt_ = t0;
        if (clipHolds_ && rig_->leadVoice().slot >= 0) clipOver(t0, t1, true);
    }

    // While a clip holds a song that was to be replaced by a crossfade still waiting for its
    // start, which of the two the engine keeps as its song is its choice: status says.
    void adoptHeldSong() {
        if (!clipHolds_ || returnCandidates_.size() < 2) return;
        const std::string isrc = rig_->status().isrc;
        for (const int c : returnCandidates_)
            if (sources()[static_cast<std::size_t>(c)].isrc == isrc) {
                leadSrc_ = c;
                return;
            }
        fail("status names " + isrc + ", not a song the clip took over");
    }

    void volume(int requests) {
        std::vector<double> values;
        for (int i = 0; i < requests; ++i) values.push_back(uniform(0.05, 1));
        const std::uint64_t t0 = now();
        rig_.call([&] {
            for (const double v : values) rig_->setVolume(v);
        });
        const std::uint64_t t1 = now();
        note(fmt("@%" PRIu64 " volume x%d, last %.3f", t0, requests, values.back()));
        volume_ = values.back();
        masterChanged(t0, t1);
    }

    void room() {
        RoomSettings settings;
        settings.attenuationDb = chance(0.5) ? uniform(-12, 0) : uniform(0, 12);
        const std::uint64_t t0 = now();
        rig_.call([&] { rig_->setRoom(settings); });
        const std::uint64_t t1 = now();
        note(fmt("@%" PRIu64 " room attenuationDb %.2f", t0, settings.attenuationDb));
        attenuationDb_ = settings.attenuationDb;
        masterChanged(t0, t1);
    }

    void swap() {
        if (leadSrc_ < 0 || sources()[static_cast<std::size_t>(leadSrc_)].version < 0) return play();
        const int target = sources()[static_cast<std::size_t>(leadSrc_)].version;
        const Source& s = sources()[static_cast<std::size_t>(target)];
        const double leadSec = chance(0.2) ? std::numeric_limits<double>::quiet_NaN() : chance(0.2) ? 0.0 : uniform(0.01, 2);
        const std::uint64_t vid = ++voiceIds_;
        const std::uint64_t t0 = now();
        const bool swappable = playing_ && lead_ >= 0 && clip_ < 0 && !clipHolds_;
        if (swappable) maybeCut(t0);
        const PlayError r = rig_.call([&] { return rig_->swap(s.isrc, vid, leadSec, t0); });
        const std::uint64_t t1 = now();
        note(fmt("@%" PRIu64 " swap to %s leadSec %.3f voice %" PRIu64 " -> %s", t0, s.isrc.c_str(), leadSec, vid,
                 playErrorCode(r)));
        if (r == PlayError::NotSwappable) return;  // nothing changed
        if (!accepted(r, t0)) return;
        if (!swappable) return fail("swap succeeded with no song playing of its own");
        const Engine::Voice& lv = rig_->leadVoice();
        ModelVoice& old = voice(lead_);
        const std::uint64_t at = lv.startFrame;
        const double d = std::isfinite(leadSec) ? std::max(0.0, leadSec) : 0.05;
        const std::uint64_t latest = std::max(t1 + kMargin + audio::framesFromSeconds(d, kRate), old.start);
        if (at < std::max(t0 + kMargin, old.start) || at > latest)
            return fail(fmt("swap switches at frame %" PRIu64 ", outside [%" PRIu64 ", %" PRIu64 "]", at,
                            std::max(t0 + kMargin, old.start), latest));
        const std::uint64_t expectSrc = old.srcStart + (at - old.start);
        const std::uint64_t gotSrc = audio::framesFromSeconds(lv.startSec, kRate);
        if (gotSrc + 1 < expectSrc || gotSrc > expectSrc + 1)
            return fail(fmt("swap resumes at source frame %" PRIu64 " where the old version stands at %" PRIu64,
                            gotSrc, expectSrc));
        old.fadeAt = std::min(old.fadeAt, at);
        old.offFrom = std::min(old.offFrom, at);
        // Until the switch the old version is the song that sounds; a start before then
        // replaces it (and cancels the new version).
        const int oldIndex = lead_;
        const std::uint64_t oldStart = old.start;  // `old` dangles once voices_ grows
        ModelVoice v;
        v.src = target;
        v.voiceId = vid;
        v.start = at;
        v.fullFrom = std::max(at, old.fullFrom);
        v.srcStart = expectSrc;
        v.startSec = lv.startSec;
        v.naturalEnd = at + (tracks_[static_cast<std::size_t>(target)]->frames - std::min(expectSrc, tracks_[static_cast<std::size_t>(target)]->frames));
        v.offFrom = v.naturalEnd;
        voices_.push_back(v);
        lead_ = static_cast<int>(voices_.size()) - 1;
        // An old version whose switch falls on its own start never sounds: the song it was to
        // replace (a waiting swap's or crossfade's) stays the one that sounds.
        if (at >= t1 && at > oldStart) outgoing_ = oldIndex;
        leadSrc_ = target;
        leadVoiceId_ = vid;
        restartPos_ = lv.startSec;
    }

    // ---- The model's voice operations ------------------------------------------------------

    ModelVoice& voice(int i) { return voices_[static_cast<std::size_t>(i)]; }
    static std::uint64_t lastEnd(const ModelVoice& v) { return std::max(v.naturalEnd, v.latestEnd); }
    std::uint64_t now() const { return rig_.framesRendered(); }

    // A start that found all four slots in use cuts every voice but the lead at once.
    void maybeCut(std::uint64_t t0) {
        int inUse = 0;
        for (const ModelVoice& v : voices_) inUse += !v.cancelled && v.offFrom > t0 ? 1 : 0;
        if (inUse < engine::Mixer::kSlots) return;
        for (int i = 0; i < static_cast<int>(voices_.size()); ++i)
            if (i != lead_) voice(i).fadeAt = std::min(voice(i).fadeAt, t0);
    }

    // Fades voice i out over `length` frames from a frame in [lo, hi] (a fade already under
    // way goes on from its present level).
    void fadeVoice(int i, std::uint64_t lo, std::uint64_t hi, std::uint64_t length, std::uint64_t t0) {
        ModelVoice& v = voice(i);
        if (v.cancelled || v.offFrom <= t0) return;
        if (v.start >= t0) {
            // Not started yet itself (the song a waiting swap or crossfade is to replace,
            // itself waiting for its start): it may be cancelled with the rest, or sound until
            // this fade ends, but never past both its own end and this one.
            v.fadeAt = std::min(v.fadeAt, v.start);
            v.offFrom = std::min(lastEnd(v), std::max(v.offFrom, audio::addSaturated(hi, length)));
            return;
        }
        v.fadeAt = std::min(v.fadeAt, lo);
        v.offFrom = std::min(lastEnd(v), audio::addSaturated(hi, length));
    }

    // The lead started while the command was being taken, so whether the song it replaces
    // goes on with its own fade or goes now is not known: it is no longer held to full level.
    void unsure(int i, std::uint64_t t0) {
        if (i >= 0) voice(i).fadeAt = std::min(voice(i).fadeAt, t0);
    }
    void unsureAll(std::uint64_t t0) {
        for (int i = 0; i < static_cast<int>(voices_.size()); ++i) unsure(i, t0);
    }

    // A song already fading out (the old song of a crossfade under way) is audible too: a
    // start may take it out along its own fade, from the level it has, so it may sound until
    // that fade ends though its first fade would have ended sooner.
    void mayRefade(std::uint64_t hi, std::uint64_t length, std::uint64_t t0) {
        for (ModelVoice& v : voices_) {
            if (v.cancelled || v.src == kClipSource || v.start >= t0 || v.fadeAt > t0 || v.offFrom <= t0) continue;
            v.offFrom = std::max(v.offFrom, std::min(lastEnd(v), audio::addSaturated(hi, length)));
        }
    }

    // A voice replaced before its start never sounds.
    void cancelVoice(int i, std::uint64_t t0, std::uint64_t t1, std::uint64_t length) {
        ModelVoice& v = voice(i);
        if (v.start >= t1) {
            v.cancelled = true;
            v.fadeAt = v.offFrom = v.start;
        } else {
            fadeVoice(i, t0, t1, length, t0);  // it started while the command was taken
        }
    }

    void fadeOrCancel(int i, std::uint64_t t0, std::uint64_t t1, std::uint64_t length) {
        if (voice(i).start >= t1) {
            cancelVoice(i, t0, t1, length);
        } else {
            fadeVoice(i, t0, t1, length, t0);
        }
    }

    // A start replaces what is audible: the lead fades as the command says; a lead still
    // waiting for its start is cancelled and the song it was to replace fades instead.
    void replaceAudible(std::uint64_t lo, std::uint64_t hi, std::uint64_t length, std::uint64_t t0) {
        mayRefade(hi, length, t0);
        if (lead_ >= 0) {
            if (voice(lead_).start >= hi) {
                cancelVoice(lead_, lo, hi, length);
                if (outgoing_ >= 0) fadeVoice(outgoing_, lo, hi, length, t0);
            } else {
                fadeVoice(lead_, lo, hi, length, t0);
                if (voice(lead_).start >= t0) unsure(outgoing_, t0);
            }
        }
        lead_ = -1;
        outgoing_ = -1;
    }

    // play with a fade: every other voice (not the song being replaced, not the clip) goes
    // over 256 frames.
    void cutOthers(std::uint64_t t0, std::uint64_t t1) {
        int spared = lead_;
        if (lead_ >= 0 && voice(lead_).start >= t0) spared = outgoing_;
        if (lead_ >= 0 && voice(lead_).start >= t0 && voice(lead_).start < t1) return unsureAll(t0);
        for (int i = 0; i < static_cast<int>(voices_.size()); ++i)
            if (i != lead_ && i != spared && i != clip_) fadeOrCancel(i, t0, t1, kShortFade);
    }

    void silenceAll(std::uint64_t t0, std::uint64_t t1) {
        for (int i = 0; i < static_cast<int>(voices_.size()); ++i) fadeOrCancel(i, t0, t1, kShortFade);
        lead_ = outgoing_ = clip_ = -1;
    }

    void cancelClip(std::uint64_t t0, std::uint64_t t1) {
        if (clip_ >= 0) fadeOrCancel(clip_, t0, t1, kShortFade);
        clip_ = -1;
        clipHolds_ = false;
        clipStopAt_ = kNever;
    }

    // The engine's new lead (start frame in [lo, hi]) becomes the model's.
    void startLead(int src, std::uint64_t vid, std::uint64_t lo, std::uint64_t hi, std::uint64_t fadeIn,
                   double positionSec) {
        const Engine::Voice& lv = rig_->leadVoice();
        const auto& t = tracks_[static_cast<std::size_t>(src)];
        if (lv.voiceId != vid) return fail(fmt("the lead is voice %" PRIu64 ", not the new %" PRIu64, lv.voiceId, vid));
        if (lv.startFrame < lo || lv.startFrame > hi)
            return fail(fmt("voice %" PRIu64 " starts at frame %" PRIu64 ", outside [%" PRIu64 ", %" PRIu64 "]", vid,
                            lv.startFrame, lo, hi));
        const double pos = std::clamp(positionSec, 0.0, t->seconds);
        if (std::fabs(lv.startSec - pos) > 1e-6)
            return fail(fmt("voice %" PRIu64 " starts at %.6f s, not %.6f s", vid, lv.startSec, pos));
        ModelVoice v;
        v.src = src;
        v.voiceId = vid;
        v.start = lv.startFrame;
        v.fullFrom = v.start + fadeIn;
        v.srcStart = std::min(audio::framesFromSeconds(pos, kRate), t->frames);
        v.startSec = lv.startSec;
        v.naturalEnd = v.start + (t->frames - v.srcStart);
        v.offFrom = v.naturalEnd;
        voices_.push_back(v);
        lead_ = static_cast<int>(voices_.size()) - 1;
        outgoing_ = -1;
        leadSrc_ = src;
        leadVoiceId_ = vid;
        playing_ = true;
        held_ = false;
        restartPos_ = lv.startSec;
    }

    void masterChanged(std::uint64_t t0, std::uint64_t t1) {
        master_.push_back({t0, t1, dbOf(volume_ * std::min(1.0, std::pow(10.0, attenuationDb_ / 20.0)))});
    }

    // The song's position as status should report it at frame t.
    double positionAt(std::uint64_t t) {
        if (!playing_) return held_ ? heldPos_ : restartPos_;
        if (clipHolds_) return heldLeadPos_;
        if (lead_ < 0) return restartPos_;
        const ModelVoice& v = voice(lead_);
        const auto& tr = tracks_[static_cast<std::size_t>(v.src)];
        if (t <= v.start) return v.startSec;
        return std::min(tr->seconds, static_cast<double>(v.srcStart + (t - v.start)) / kRate);
    }

    // A command's answer: ok goes on; busy (or still Retry after 200 ms of retries) is
    // allowed only while four voices really sound (the session then ends, the model cannot
    // follow which voices were cut).
    bool accepted(PlayError r, std::uint64_t t0) {
        if (r == PlayError::Ok) return true;
        if (r == PlayError::Busy || r == PlayError::Retry) {
            int sounding = 0;
            for (const ModelVoice& v : voices_) sounding += !v.cancelled && v.start < t0 && v.offFrom > t0 ? 1 : 0;
            if (sounding < engine::Mixer::kSlots)
                fail(fmt("answered busy while %d voice(s) sound", sounding));
            else
                stopped_ = true;
            return false;
        }
        fail(std::string("answered ") + playErrorCode(r));
        return false;
    }

    // ---- Polls, status and slots -----------------------------------------------------------

    void pollAndCheck() {
        const std::uint64_t t0 = now();
        const auto events = rig_.call([&] { return rig_->poll(EngineTime(std::chrono::seconds(1))); });
        const std::uint64_t t1 = now();
        const auto has = [&](EngineEvent::Kind kind, std::uint64_t id) {
            return std::any_of(events.begin(), events.end(),
                               [&](const EngineEvent& e) { return e.kind == kind && e.voice == id; });
        };

        // The lead's song ran out.
        if (lead_ >= 0 && voice(lead_).naturalEnd <= t0) {
            if (!has(EngineEvent::Kind::Ended, leadVoiceId_) && rig_->status().playing)
                return fail(fmt("voice %" PRIu64 " played its song out at frame %" PRIu64 " and still plays",
                                leadVoiceId_, voice(lead_).naturalEnd));
            playing_ = false;
            held_ = true;
            heldPos_ = tracks_[static_cast<std::size_t>(leadSrc_)]->seconds;
            lead_ = outgoing_ = -1;
        }

        // The clip: once its voice is over the engine lets it go, reports it and gives the
        // song back.
        if (clip_ >= 0 || clipHolds_) {
            const Engine::Clip& c = rig_->clipState();
            const bool engineDone = c.slot < 0 && c.clipId == 0 && !c.finished && !c.heldLead;
            const bool over = clip_ < 0 || voice(clip_).offFrom + kPeriod <= t0;
            if (engineDone) {
                clipOver(t0, t1, has(EngineEvent::Kind::ClipEnded, clipId_));
            } else if (over) {
                return fail(fmt("clip %" PRIu64 " is over (silent from frame %" PRIu64
                                ") and the engine still holds it: the song does not come back",
                                clipId_, clip_ >= 0 ? voice(clip_).offFrom : 0));
            }
            if (!failure_.empty()) return;
        }

        checkStatus(t1);
        if (failure_.empty()) checkSlots(t1);
    }

    void clipOver(std::uint64_t t0, std::uint64_t t1, bool reported) {
        if (!reported)
            return fail(fmt("clip %" PRIu64 " ended without a clipEnded event", clipId_));
        if (clip_ >= 0) {
            // Gone early (stopped, or cut to make room): silent from here on.
            ModelVoice& v = voice(clip_);
            v.fadeAt = std::min(v.fadeAt, t0);
            v.offFrom = std::min(v.offFrom, t1 + kPeriod);
        }
        clip_ = -1;
        const bool gaveBack = clipHolds_ && playing_;
        clipHolds_ = false;
        if (!gaveBack) return;
        const EngineStatus st = rig_->status();
        if (!st.playing) return fail("the song did not come back after the clip");
        int src = -1;
        for (const int c : returnCandidates_)
            if (sources()[static_cast<std::size_t>(c)].isrc == st.isrc) src = c;
        if (src < 0) return fail("after the clip " + st.isrc + " came back, not the song the clip took over");
        const std::uint64_t from = clipStopAt_ == kNever ? t0 : clipStopAt_;
        const Engine::Voice& lv = rig_->leadVoice();
        if (lv.voiceId != heldVoiceId_)
            return fail(fmt("the song came back as voice %" PRIu64 ", not its own %" PRIu64, lv.voiceId, heldVoiceId_));
        if (lv.startFrame < from) {
            // The voice that was fading out turned back: it is the lead again and has faded
            // in once the clip's fade has passed.
            for (int i = 0; i < static_cast<int>(voices_.size()); ++i) {
                ModelVoice& v = voice(i);
                if (v.cancelled || v.src != src || v.start != lv.startFrame || v.offFrom <= from) continue;
                v.offFrom = v.naturalEnd;
                v.fadeAt = kNever;
                v.fullFrom = std::max(v.fullFrom, t1 + kMargin + clipFade_);
                lead_ = i;
                outgoing_ = -1;
                leadSrc_ = src;
                leadVoiceId_ = heldVoiceId_;
                clipStopAt_ = kNever;
                return;
            }
            return fail(fmt("the song came back on a voice that started at frame %" PRIu64
                            ", not one that was still fading out",
                            lv.startFrame));
        }
        if (lv.startFrame < from + kMargin || lv.startFrame > t1 + kMargin)
            return fail(fmt("the song came back at frame %" PRIu64 ", outside [%" PRIu64 ", %" PRIu64 "]",
                            lv.startFrame, from + kMargin, t1 + kMargin));
        startLead(src, heldVoiceId_, lv.startFrame, lv.startFrame, clipFade_, lv.startSec);
        clipStopAt_ = kNever;
    }

    void checkStatus(std::uint64_t t) {
        const EngineStatus st = rig_->status();
        if (st.playing != playing_)
            return fail(fmt("status says playing %s where the commands leave it %s", st.playing ? "true" : "false",
                            playing_ ? "playing" : "stopped"));
        if (clipHolds_) return;  // which song comes back is the engine's choice
        if (leadSrc_ >= 0 && st.isrc != sources()[static_cast<std::size_t>(leadSrc_)].isrc)
            return fail("status names " + st.isrc + ", the commands " + sources()[static_cast<std::size_t>(leadSrc_)].isrc);
        if (playing_ && st.voice != leadVoiceId_)
            return fail(fmt("status names voice %" PRIu64 ", the commands %" PRIu64, st.voice, leadVoiceId_));
        const double expected = positionAt(t);
        if (std::fabs(st.position - expected) > 0.003)
            return fail(fmt("status says position %.4f s, the song stands at %.4f s", st.position, expected));
    }

    // Every slot in use holds a voice that sounds or waits for its start; the resident bytes
    // hold no ring of a voice that is gone.
    void checkSlots(std::uint64_t t) {
        int inUse = 0;
        for (int s = 0; s < engine::Mixer::kSlots; ++s)
            inUse += rig_->mixer().state(s) != engine::SlotState::Free ? 1 : 0;
        int explained = 0;
        std::uint64_t rings = 0;
        for (const ModelVoice& v : voices_) {
            if (v.cancelled || v.offFrom + kPeriod <= t) continue;
            ++explained;
            if (v.src < kSongs && sources()[static_cast<std::size_t>(v.src)].compressed)
                rings += 2 * (tracks_[static_cast<std::size_t>(v.src)]->frames + 64) * 4;
        }
        if (inUse > explained)
            return fail(fmt("%d mixer slot(s) in use where the commands leave %d voice(s) sounding or waiting", inUse,
                            explained));
        std::uint64_t cached = 0;
        for (const auto& tr : tracks_) cached += tr->residentBytes;
        if (rig_->residentBytes() > cached + rings)
            return fail(fmt("%" PRIu64 " bytes resident where the songs and live voices need at most %" PRIu64,
                            rig_->residentBytes(), cached + rings));
    }

    // ---- What the stream played ------------------------------------------------------------

    struct MasterChange {
        std::uint64_t lo, hi;  // taken in [lo, hi]; settled by hi + kGlide
        double db;
    };

    void checkWindows() {
        const std::vector<std::int16_t> pcm = rig_.chunks().pcmFrom(checked_);
        const std::uint64_t base = checked_;
        const std::uint32_t latency = rig_->chain().latency;
        for (; checked_ + kWindow <= base + pcm.size() / 2 && failure_.empty(); checked_ += kWindow) {
            if (checked_ < latency) continue;
            checkWindow(pcm, checked_ - base, checked_ - latency);
        }
    }

    // pcm frames [at, at + kWindow) hold mixer frames [w0, w0 + kWindow).
    void checkWindow(const std::vector<std::int16_t>& pcm, std::uint64_t at, std::uint64_t w0) {
        const std::uint64_t w1 = w0 + kWindow;
        // The master gain glides from one value to the next within kGlide of a change.
        double masterMax = -std::numeric_limits<double>::infinity(), masterNow = 0;
        bool settled = true;
        for (std::size_t i = 0; i < master_.size(); ++i) {
            const MasterChange& m = master_[i];
            if (m.lo >= w1) break;
            masterNow = m.db;
            const std::uint64_t until = i + 1 < master_.size() ? master_[i + 1].hi + kGlide : kNever;
            if (until > w0) masterMax = std::max(masterMax, m.db);
            if (i > 0 && m.hi + kGlide > w0) settled = false;
        }
        if (master_.front().hi + kGlide > w0) settled = false;
        for (int src = 0; src <= kClipSource; ++src) {
            const Source& s = sources()[static_cast<std::size_t>(src)];
            const double level = test::toneDbfs(pcm, 2, 0, kRate, s.hz, {at, kWindow});
            int overlapping = 0, full = -1;
            for (int i = 0; i < static_cast<int>(voices_.size()); ++i) {
                const ModelVoice& v = voice(i);
                if (v.src != src || v.cancelled) continue;
                const std::uint64_t from = v.start > kSlack ? v.start - kSlack : 0;
                if (from >= w1 || audio::addSaturated(v.offFrom, kSlack) <= w0) continue;
                ++overlapping;
                if (v.fullFrom + kSlack <= w0 && w1 + kSlack <= std::min(v.fadeAt, v.offFrom)) full = i;
            }
            if (overlapping == 0) {
                const double threshold = std::max(-80.0, kToneDb + masterMax - kGhostBelowDb);
                if (level > threshold)
                    return fail(fmt("mixer frames [%" PRIu64 ", %" PRIu64 "): %s sounds at %.1f dBFS where no command "
                                    "lets it sound (heard above %.1f)",
                                    w0, w1, s.isrc.c_str(), level, threshold));
            } else if (overlapping == 1 && full >= 0 && settled && masterNow > -40) {
                const double expected = kToneDb + masterNow;
                if (std::fabs(level - expected) > kLevelToleranceDb)
                    return fail(fmt("mixer frames [%" PRIu64 ", %" PRIu64 "): %s sounds at %.1f dBFS, the commands "
                                    "leave it at %.1f",
                                    w0, w1, s.isrc.c_str(), level, expected));
            }
        }
    }

    // ---- Bookkeeping -----------------------------------------------------------------------

    void note(std::string line) {
        log_.push_back(std::move(line));
        if (log_.size() > 40) log_.pop_front();
    }
    void fail(const std::string& what) {
        if (!failure_.empty()) return;
        failure_ = fmt("at frame %" PRIu64 ": ", now()) + what + "\nvoices the commands allow (mixer frames):";
        for (const ModelVoice& v : voices_) {
            if (v.offFrom + 10 * kRate < now()) continue;
            failure_ += fmt("\n  %s voice %" PRIu64 ": start %" PRIu64 ", full %" PRIu64 "..%s, silent from %s%s",
                            sources()[static_cast<std::size_t>(v.src)].isrc.c_str(), v.voiceId, v.start, v.fullFrom,
                            v.fadeAt == kNever ? "" : std::to_string(v.fadeAt).c_str(),
                            v.offFrom == kNever ? "never" : std::to_string(v.offFrom).c_str(),
                            v.cancelled ? " (cancelled before its start: never sounds)" : "");
        }
        failure_ += "\nmixer slots:";
        for (int s = 0; s < engine::Mixer::kSlots; ++s)
            failure_ += fmt(" %d", static_cast<int>(rig_->mixer().state(s)));
    }

    const int steps_;
    std::mt19937_64 rng_;
    RunAheadStream rig_;
    std::vector<std::shared_ptr<const Track>> tracks_;
    std::vector<std::shared_ptr<const Track>> clips_;
    std::deque<std::string> log_;
    std::string failure_;
    bool stopped_ = false;

    std::vector<ModelVoice> voices_;
    int lead_ = -1;      // the engine's lead voice (possibly waiting for its start)
    int outgoing_ = -1;  // the song the waiting lead is to replace
    int clip_ = -1;
    bool playing_ = false, held_ = false;
    int leadSrc_ = -1;
    std::uint64_t leadVoiceId_ = 0;
    double heldPos_ = 0, restartPos_ = 0;
    bool clipHolds_ = false;  // the clip took over the song and gives it back
    std::vector<int> returnCandidates_;
    std::uint64_t heldVoiceId_ = 0;
    double heldLeadPos_ = 0;
    std::uint64_t clipAfter_ = 0;  // what the clip took over is silent from here
    std::uint64_t clipFade_ = 0, clipId_ = 0, clipIds_ = 0;
    std::uint64_t clipStopAt_ = kNever;
    std::uint64_t voiceIds_ = 0;
    double volume_ = 1, attenuationDb_ = 0;
    std::vector<MasterChange> master_;
    std::uint64_t checked_ = 0;  // stream frames judged so far
};

// Seeds run by default. The stream renders about 25 s of audio per seed; under
// ThreadSanitizer, which renders several times slower, two seeds look for races well enough.
#if defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kSeeds = 2;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr std::uint64_t kSeeds = 2;
#else
constexpr std::uint64_t kSeeds = 12;
#endif
#else
constexpr std::uint64_t kSeeds = 12;
#endif

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

TEST(EngineRandomised, WhatSoundsIsWhatTheCommandsAndStatusSay) {
    const std::uint64_t only = envNumber("ZARN_RANDOMISED_SEED", 0);
    const int steps = static_cast<int>(envNumber("ZARN_RANDOMISED_STEPS", 40));
    std::vector<std::uint64_t> seeds;
    if (only != 0) {
        seeds.push_back(only);
    } else {
        for (std::uint64_t s = 1; s <= kSeeds; ++s) seeds.push_back(s);
    }
    for (const std::uint64_t seed : seeds) {
        Session session(seed, steps);
        const std::string failure = session.run();
        if (!failure.empty())
            ADD_FAILURE() << "seed " << seed << " (ZARN_RANDOMISED_SEED=" << seed << "), " << failure
                          << "\nlast commands:\n"
                          << session.log();
    }
}

}  // namespace
}  // namespace zarn::host
