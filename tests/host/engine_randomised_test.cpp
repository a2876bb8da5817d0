// ctest-labels: threaded
// A randomised session: one engine on a network stream run far ahead of real time, driven by
// long seeded sequences of valid commands (plays, crossfades with and without a delay, chains
// of them, seeks, pauses, resumes, stops, clips and clip stops, volume floods, room
// attenuation, version swaps, and starts, clips and swaps that meet a crossfade under way, a
// pending crossfade or swap, three versions waiting, a song fading down for a clip or one
// "clipStop" has just given back). Every song is a tone of its own frequency, so the stream
// tells which songs sound and how loud.
//
// Beside the engine runs a model of what the protocol's rules let sound. It knows only the
// commands it sent and the frames it granted: it never reads the engine's own record of its
// voices. Where only the frames a command took tell when it acted (a start known within
// them) the model keeps both bounds, and where the protocol names a choice (status while
// the last of several switches may not come) it takes the named one among those the rules
// allow. The rules it follows:
//   - a start ("play", "crossfade", "seek", a clip's take-over) acts on every voice but the
//     new one, at the command ("play", "seek", a clip) or at its start frame ("crossfade"):
//     one that has begun fades out as the command says from its present level, unless a fade
//     already under way ends it sooner; one not begun by then never sounds, and an ending its
//     own start set that would begin later goes with it. "fadeOut" takes the song that sounds
//     out over its length: its voice once begun, else the song voice begun last that still
//     sounds, fading or not; every other voice over 256 frames;
//   - a start frees what it cancels before it looks for a voice; one that finds four voices
//     sounding or waiting cuts every voice but the song (a version waiting for its switch
//     gives way to a later swap or crossfade instead);
//   - a swap switches the same voice to the other version at the same position, carrying its
//     gain and level on; a switch that cannot come within the song is refused;
//   - a clip takes the song over at the position that sounds and plays alone once the song
//     has faded out; exactly one song comes back there (a pending crossfade's new song from
//     its offset, the last swap's version), decided at once: "clipStop" revives the voice that
//     sounded for the song while it still fades, and a swap still to come at the take-over
//     then switches that voice to the last swap's version at the later of its planned frame
//     and two periods after "clipStop" (the versions between never sound); else the song
//     starts anew, as after a clip that played out, at its version's own normalising gain; a
//     command after a clip's end finds the song back, but a clip right after a clip that
//     played out finds it still held while its comeback has not begun: it begins two periods
//     later and the song comes back after it;
//   - status names the song the commands left, at the position that sounds; "ended" comes
//     only for the song as it plays, never for one a "play", "crossfade" or "seek" replaced
//     while it still sounded (also when it plays out while the new voice is prepared).
// After every step it checks, on 50 ms windows of every tone, that nothing sounds louder than
// the voices the rules allow (so nothing sounds where no rule lets it), that a voice the
// rules leave alone at a known level sounds at it, and, on 10 ms windows, that no tone rises
// faster than a start or fade allows (a step or click); and it checks status, pause's
// position, the events, the mixer slots in use and the resident bytes.
//
// A seed sounds the same on every run and machine: the stream renders only the periods the
// session grants, a call answering Retry is tried again after one period, and a compressed
// song's decoder start lasts a number of periods drawn from the seed (within the start margin
// or well past it), not a time. A failure names the seed, the invariant and the commands that
// led to it; one seed is run alone with ZARN_RANDOMISED_SEED=n, a range with
// ZARN_RANDOMISED_SEEDS=a-b (and ZARN_RANDOMISED_STEPS=n for longer sessions);
// ZARN_RANDOMISED_TIMINGS=k (k > 0) draws other decoder starts for the same seeds;
// ZARN_RANDOMISED_DIGEST=1 prints each seed's digest of its commands, events and stream;
// ZARN_RANDOMISED_PCM=path keeps a lone seed's stream (raw 16-bit stereo, 48 kHz). A
// table of short directed sessions runs the same model over command sequences that once
// sounded wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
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
constexpr std::uint64_t kWindow = 2400;     // 50 ms: every tone below is a whole number of cycles
constexpr std::uint64_t kStepWindow = 480;  // 10 ms: so is it here (all tones are 300 Hz apart)
constexpr std::uint64_t kSlack = 512;       // fades and stops land on block starts
constexpr std::uint64_t kGlide = 4800;      // the master gain has settled 100 ms after a change
constexpr double kToneDb = -18;             // every song and clip peaks here at 0 dB gain (quiet
                                            // enough that four at once stay below the limiter's knee)
constexpr double kGhostBelowDb = 20;        // a 10 ms step this far under a full tone is a neighbour's
                                            // switch leaking into its bin, not heard
constexpr double kSilentBelowDb = 60;       // a tone no voice plays may show this far under its full
                                            // level at the master gain, while its neighbours play on
                                            // steadily (whole cycles in every window: no leakage)
constexpr double kLeakBelowDb = 20;         // a neighbour that starts, stops or switches within a
                                            // window leaks this far under its own level
constexpr double kFadeLeakBelowDb = 35;     // one fading, however slowly, this far (its gain moves in
                                            // steps of a block, whose sidebands fall on the other tones)
constexpr double kJudgedBelowDb = 30;       // a tone the commands leave at least this close to its
                                            // full level (at the master gain) must sound
constexpr double kLevelToleranceDb = 1.0;
constexpr double kTargetLufs = -16;
constexpr double kNoLufs = -std::numeric_limits<double>::infinity();
constexpr double kPositionTolerance = 0.003;  // s
const double kHalfPi = std::numbers::pi / 2;

double linOf(double db) { return std::pow(10.0, db / 20.0); }
const double kToneLin = linOf(kToneDb);

struct Source {
    std::string isrc;
    double hz;
    double seconds;
    bool compressed = false;
    int version = -1;       // the other version of the same song (swap target), -1 none
    double lufs = kNoLufs;  // -inf: plays at 0 dB
};

// Frequencies 600 Hz apart (30 bins of a 50 ms window, 6 of a 10 ms one), so a tone cut off
// mid-window leaks little into its neighbours. The second versions are mastered at other
// loudnesses: played on their own they sound 3 dB quieter (A2) or louder (C2), swapped in
// they carry the first version's gain.
const std::vector<Source>& sources() {
    static const std::vector<Source> s = {
        {"A", 300, 40, false, 1},  {"A2", 900, 40, false, 0, -13}, {"B", 1500, 30},
        {"C", 2100, 50, false, 4}, {"C2", 2700, 50, false, 3, -19}, {"D", 3300, 25},
        {"E", 3900, 20, true},     {"clip", 4500, 0},
    };
    return s;
}
const int kClipSource = 7;
const int kSongs = 7;
const Source& sourceOf(int src) { return sources()[static_cast<std::size_t>(src)]; }

// The normalising gain a song starts at, linear.
double normalisedGain(int src) {
    const double lufs = sourceOf(src).lufs;
    return std::isfinite(lufs) ? linOf(std::clamp(kTargetLufs - lufs, -12.0, 12.0)) : 1.0;
}

// One window of a tone whose period divides the window: songs repeat it, so they are cheap
// to make and a compressed song's reader is cheap to run.
using ToneTable = std::shared_ptr<const std::vector<std::int16_t>>;  // interleaved stereo

ToneTable toneTable(double hz) {
    auto table = std::make_shared<std::vector<std::int16_t>>(2 * kWindow);
    for (std::uint64_t f = 0; f < kWindow; ++f)
        (*table)[2 * f] = (*table)[2 * f + 1] = static_cast<std::int16_t>(
            std::lround(32767.0 * kToneLin * std::sin(2 * std::numbers::pi * hz * static_cast<double>(f) / kRate)));
    return table;
}

// What the stream plays while a decoder starts: called on the thread that prepares the voice,
// inside the engine call, it renders the periods the session chooses.
using DecoderStart = std::function<void()>;

// A compressed song's reader over the repeating tone. Its first read lasts as long as the
// session says, as a decoder's start does on a busy machine, so the stream plays on while a
// voice is prepared: how long in rendered periods, not in time, so a seed sounds the same
// on any machine.
class ToneSource final : public FrameSource {
public:
    ToneSource(ToneTable table, std::uint64_t start, std::uint64_t end, DecoderStart starting)
        : table_(std::move(table)), pos_(start), end_(end), starting_(std::move(starting)) {}
    std::size_t read(std::int16_t* out, std::size_t frames) override {
        if (!started_ && starting_) starting_();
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
    DecoderStart starting_;
    bool started_ = false;
};

std::shared_ptr<const Track> toneSong(const std::string& isrc, double hz, double seconds, bool compressed,
                                      double lufs, DecoderStart starting = {}) {
    const ToneTable table = toneTable(hz);
    auto t = std::make_shared<Track>();
    t->isrc = isrc;
    t->sampleRate = t->sourceRate = kRate;
    t->channels = 2;
    t->frames = audio::framesFromSeconds(seconds, kRate);
    t->seconds = audio::secondsFromFrames(t->frames, kRate);
    t->lufs = lufs;
    if (compressed) {
        const std::uint64_t end = t->frames;
        t->source = [table, end, starting](std::uint64_t start, bool) {
            return std::make_unique<ToneSource>(table, start, end, starting);
        };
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

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
    char text[768];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::uint64_t sat(std::uint64_t a, std::uint64_t b) { return audio::addSaturated(a, b); }

// FNV-1a over bytes, chained from `h`.
constexpr std::uint64_t kHashBasis = 0xcbf29ce484222325ULL;
std::uint64_t hashBytes(std::uint64_t h, const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
    return h;
}
std::uint64_t hash(std::uint64_t h, const std::string& text) { return hashBytes(h, text.data(), text.size() + 1); }
std::uint64_t hash(std::uint64_t h, const std::vector<std::int16_t>& pcm) {
    return hashBytes(h, pcm.data(), pcm.size() * sizeof(std::int16_t));
}
double dbOf(double lin) { return lin > 0 ? 20 * std::log10(lin) : -std::numeric_limits<double>::infinity(); }

// ---- The model's voices ------------------------------------------------------------------------

// Frames known within a span (a command acts somewhere between the frames rendered before and
// after it was taken).
struct Span {
    std::uint64_t lo = 0, hi = 0;
};

// Something that changes a voice's level from a frame in [lo, hi].
struct Event {
    enum class Kind { Out, Revive, Cut } kind = Kind::Out;
    std::uint64_t lo = 0, hi = 0;
    std::uint64_t lenLo = 0, lenHi = 0;  // the fade's length, known within a span
    int cause = -1;                      // the voice whose start this belongs to
    bool maybe = false;                  // the rules allow that it never happens
    bool scheduled = false;              // acts at a crossfade's start frame, not as its command is taken
};

// From frame `lo`..`hi` on the voice plays `src` (a swap's switch), labelled `vid`.
struct Segment {
    std::uint64_t lo = 0, hi = 0;
    int src = 0;
    std::uint64_t vid = 0;
    bool maybe = false;  // the switch may never come (a start's rule met it within the frames it may act in)
};

// A level curve from `from` on, relative to the voice's gain.
struct Piece {
    // A revival from level p: at the fastest it goes on along a fade-in from where that is at
    // p; at the slowest it holds p until a whole fade-in from silence passes it.
    enum class Curve { Flat, In, Out, ReviveFast, ReviveSlow } curve = Curve::Flat;
    std::uint64_t from = 0, len = 0;
    double p = 1;  // level where the curve starts (Flat: the level)

    double at(std::uint64_t t) const {
        const double x = len == 0 ? 1.0 : std::min(1.0, static_cast<double>(t - from) / static_cast<double>(len));
        switch (curve) {
            case Curve::Flat: return p;
            case Curve::In: return std::sin(kHalfPi * x);
            case Curve::Out: return p * std::cos(kHalfPi * x);
            case Curve::ReviveFast: return std::sin(std::min(kHalfPi, std::asin(std::min(1.0, p)) + kHalfPi * x));
            case Curve::ReviveSlow: return std::max(p, std::sin(kHalfPi * x));
        }
        return 0;
    }
};

// A voice's level over time in one bound: the highest level the rules allow, or the lowest.
struct Profile {
    std::uint64_t start = kNever, end = 0;  // sounds in [start, end)
    std::uint64_t fadeEnd = kNever;         // where the fade or cut it is on ends, were the song longer
    std::vector<Piece> pieces;
    std::shared_ptr<const Profile> other;  // the bound is the higher (upper) or lower of this and `other`
    bool upper = false;
    double at(std::uint64_t t) const {
        if (t < start || t >= end || pieces.empty()) return 0;
        std::size_t i = pieces.size();
        while (i > 1 && pieces[i - 1].from > t) --i;
        const double level = std::max(0.0, pieces[i - 1].at(t));
        if (!other) return level;
        return upper ? std::max(level, other->at(t)) : std::min(level, other->at(t));
    }
    double extreme(std::uint64_t a, std::uint64_t b, bool highest) const {
        double best = highest ? 0.0 : std::numeric_limits<double>::infinity();
        for (std::uint64_t t = a;; t += 64) {
            const std::uint64_t u = std::min(t, b);
            const double g = at(u);
            best = highest ? std::max(best, g) : std::min(best, g);
            if (u == b) break;
        }
        return best;
    }
};

struct ModelVoice {
    std::vector<Segment> segs;  // segs[0]: the start
    std::uint64_t fadeInLo = 0, fadeInHi = 0;
    double gainLo = 1, gainHi = 1;  // linear, on top of the tone's level
    std::uint64_t remaining = 0;  // source frames from its start position to its end
    double startSec = 0;
    double startTol = 0;        // s: the start position known within this
    bool clip = false;
    bool maybe = false;  // the rules allow that it never sounds
    std::vector<Event> events;
    std::vector<std::uint64_t> droppedSwitches;  // versions that never came: their slots may wait till then
    std::uint64_t replacedAt = kNever;  // the frame a start that replaced it as the song was taken

    std::uint64_t startLo() const { return segs.front().lo; }
    std::uint64_t startHi() const { return segs.front().hi; }

    // The level bound, rebuilt when the events changed.
    const Profile& bound(bool upper) const {
        if (dirty_) {
            upper_ = combined(true);
            lower_ = combined(false);
            dirty_ = false;
        }
        return upper ? upper_ : lower_;
    }
    void changed() { dirty_ = true; }

private:
    // A fade known only within a span is lowest soonest and highest latest, unless it takes
    // the place of a steeper one under way: then the other way round. A fade the rules allow
    // but do not require (a crossfade's, whose start a later command may cancel) lowers the
    // level where it comes, unless it takes the place of a steeper one under way (a fade that
    // ends sooner replaces one that ends later, from the level it finds): then it holds the
    // level up for a while. Each bound is the extreme of all of these.
    Profile combined(bool upper) const {
        const bool anyMaybe = std::any_of(events.begin(), events.end(),
                                          [](const Event& e) { return e.maybe && e.kind == Event::Kind::Out; });
        std::shared_ptr<const Profile> rest;
        for (int variant = anyMaybe ? 3 : 1; variant >= 1; --variant) {
            auto p = std::make_shared<Profile>(build(upper, (variant & 1) != 0, (variant & 2) != 0));
            p->other = std::move(rest);
            p->upper = upper;
            rest = std::move(p);
        }
        Profile top = build(upper);
        for (const Profile* p = rest.get(); p != nullptr; p = p->other.get()) {
            top.start = upper ? std::min(top.start, p->start) : std::max(top.start, p->start);
            top.end = upper ? std::max(top.end, p->end) : std::min(top.end, p->end);
        }
        top.other = std::move(rest);
        top.upper = upper;
        return top;
    }

    // `flipMaybe`: a fade that may not come is taken into the upper bound, left out of the lower.
    Profile build(bool upper, bool swapFades = false, bool flipMaybe = false) const {
        Profile pr;
        if (maybe && !upper) return pr;
        pr.start = upper ? startLo() : startHi();
        // A start position known only within startTol (a resume after a pause whose position
        // the commands leave open) moves the song's end by as much either way.
        const auto tol = static_cast<std::uint64_t>(std::ceil(startTol * kRate));
        const std::uint64_t natural =
            upper ? sat(sat(startHi(), remaining), tol) : sat(startLo(), remaining - std::min(remaining, tol));
        pr.end = natural;
        std::uint64_t fadeEnd = kNever;  // where a fade-out or cut under way ends it
        const std::uint64_t fadeIn = upper ? fadeInLo : fadeInHi;
        pr.pieces.push_back(fadeIn > 0 ? Piece{Piece::Curve::In, pr.start, fadeIn, 0}
                                       : Piece{Piece::Curve::Flat, pr.start, 0, 1});
        std::vector<std::pair<std::uint64_t, const Event*>> order;
        for (const Event& e : events) {
            // What may not happen is left out of the bound it would lower or raise.
            const bool raises = e.kind == Event::Kind::Revive;
            if (e.maybe && (upper != raises) != (flipMaybe && e.kind == Event::Kind::Out)) continue;
            if (upper && e.kind == Event::Kind::Cut) continue;
            const bool out = e.kind == Event::Kind::Out;
            const bool late = upper ? !(e.kind == Event::Kind::Revive || (swapFades && out))
                                    : e.kind == Event::Kind::Revive || (swapFades && out);
            std::uint64_t f = late ? e.hi : e.lo;
            // Commands act in the order they were taken: where an earlier one's span meets this
            // one's, this one does not come first (a revival and a fade taken in one frame). A
            // crossfade's rule acts at its start frame, later than it was taken: a command taken
            // after it acts at its own taking, before that frame too (and then cancels the
            // crossfade not yet begun, as "play" does one with "startIn").
            for (const auto& [g, prev] : order)
                if (prev->kind != Event::Kind::Cut && e.kind != Event::Kind::Cut && !prev->scheduled &&
                    prev->lo <= e.hi && g > f)
                    f = std::min(g, e.hi);
            order.emplace_back(f, &e);
        }
        std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [f, e] : order) {
            if (f >= pr.end) continue;
            // Replaced before its start (one that starts at that very frame may count as begun).
            if (e->kind != Event::Kind::Revive && (f < pr.start || (!upper && f == pr.start))) {
                pr.end = pr.start;
                pr.pieces.clear();
                return pr;
            }
            if (e->kind == Event::Kind::Cut) {
                pr.end = fadeEnd = f;
                continue;
            }
            const double p = pr.at(f);
            if (e->kind == Event::Kind::Out) {
                // A fade already under way that ends sooner goes on; the song's own end cuts
                // a fade short.
                const std::uint64_t len = upper ? e->lenHi : e->lenLo;
                if (sat(f, len) >= fadeEnd) continue;
                pr.pieces.push_back({Piece::Curve::Out, f, len, p});
                fadeEnd = f + len;
                pr.end = std::min(natural, fadeEnd);
            } else if (f > pr.start) {
                const std::uint64_t len = upper ? e->lenLo : e->lenHi;
                pr.pieces.push_back({upper ? Piece::Curve::ReviveFast : Piece::Curve::ReviveSlow, f, len, p});
                pr.end = natural;
                fadeEnd = kNever;
            }
        }
        pr.fadeEnd = fadeEnd;
        return pr;
    }

    mutable bool dirty_ = true;
    mutable Profile upper_, lower_;
};

struct Alt {  // one song the rules allow status to name
    int src = 0;
    std::uint64_t vid = 0;
};

struct MasterChange {
    std::uint64_t lo, hi;  // taken in [lo, hi]; settled by hi + kGlide
    double lin;
};

// ---- The session ---------------------------------------------------------------------------------

class Session {
public:
    // The decoder starts draw from a generator of their own, so the commands a seed sends do
    // not depend on how many voices it prepared; `timings` picks another draw of them for the
    // same seed.
    Session(std::uint64_t seed, int steps, std::uint64_t timings = 0)
        : steps_(steps), rng_(seed), decoderRng_((seed ^ 0x5eedd0c0deULL) + timings * 0x9e3779b97f4a7c15ULL) {}

    // Runs a random session; returns the first failure, or an empty text.
    std::string run() {
        setUp();
        for (int step = 0; step < steps_ && live(); ++step) oneStep();
        if (failure_.empty()) checkWindows();
        return failure_;
    }

    // Runs a directed session through the same model.
    std::string run(const std::function<void(Session&)>& script) {
        setUp();
        if (live()) script(*this);
        if (failure_.empty()) checkWindows();
        return failure_;
    }

    std::string log() const {
        std::string out;
        for (const std::string& line : log_) out += "  " + line + "\n";
        return out;
    }
    bool stoppedEarly() const { return stopped_; }
    const std::string& stopReason() const { return stopReason_; }

    // A hash of everything the session sent and heard: the commands with their answers and
    // frames, the events, and the whole stream. Two runs of one seed give the same.
    std::uint64_t digest() const { return hash(trace_, rig_.chunks().pcm()); }

    void writeStream(const char* path) const {
        const std::vector<std::int16_t> pcm = rig_.chunks().pcm();
        if (std::FILE* f = std::fopen(path, "wb")) {
            std::fwrite(pcm.data(), sizeof(std::int16_t), pcm.size(), f);
            std::fclose(f);
        }
    }

    // From now on every decoder start lasts `periods` (a directed session's choice).
    void decoderStartsOver(int periods) { fixedDecoderStart_ = periods; }

    // ---- Commands, each with what it lets sound ----------------------------------------------

    void play(int src, double offset, double fadeOutSec) {
        if (!live()) return;
        const Source& s = sourceOf(src);
        const std::uint64_t vid = ++voiceIds_;
        const std::uint64_t t0 = now();
        if (!settleClip(t0)) return;
        const PlayError r = rig_.call([&] { return rig_->play(s.isrc, offset, vid, fadeOutSec); });
        const std::uint64_t t1 = now();
        called(t1);
        note(fmt("@%" PRIu64 " play %s offset %.3f fadeOut %.3f voice %" PRIu64 " -> %s%s", t0, s.isrc.c_str(), offset,
                 fadeOutSec, vid, playErrorCode(r), taken(t0, t1).c_str()));
        // The rule acts at the frame the command is taken, somewhere in those it took; fades and
        // stops landing on block starts is the windows' slack (kSlack), not the rule's.
        const Span rule{t0, t1};
        cutGuess(t0, t1, rule.hi, false);
        if (!accepted(r, t0)) return;
        const Span start{t0 + kMargin, t1 + kMargin};
        const std::uint64_t fadeOut = std::isfinite(fadeOutSec) && fadeOutSec > 0
                                          ? std::max(kShortFade, audio::framesFromSeconds(std::min(fadeOutSec, 5.0), kRate))
                                          : kShortFade;
        // "fadeOut" takes the song that sounds out over its length, every other voice over 256
        // frames. The song that sounds is judged once the starts this one cancels have taken
        // their endings back.
        endClip(t0, t1);
        startRule(rule, [&](int i, const std::vector<int>& song, bool sure) -> Span {
            if (fadeOut == kShortFade || std::find(song.begin(), song.end(), i) == song.end())
                return {kShortFade, kShortFade};
            return sure ? Span{fadeOut, fadeOut} : Span{kShortFade, fadeOut};
        }, static_cast<int>(voices_.size()), t0);
        replaced(t0);
        addLead(src, vid, start, 0, 0, offset, fixedGain(src));
    }

    void crossfade(int src, double seconds, double startIn, double offset) {
        if (!live()) return;
        const Source& s = sourceOf(src);
        CrossfadeArgs a;
        a.isrc = s.isrc;
        a.voice = ++voiceIds_;
        a.seconds = seconds;
        a.startIn = startIn;
        a.offset = offset;
        const std::uint64_t t0 = now();
        if (!settleClip(t0)) return;
        a.takenFrame = t0;  // as the host passes it: a retried start counts from the command
        const PlayError r = rig_.call([&] { return rig_->crossfade(a); });
        const std::uint64_t t1 = now();
        called(t1);
        note(fmt("@%" PRIu64 " crossfade %s seconds %.3f startIn %.4g offset %.3f voice %" PRIu64 " -> %s%s", t0,
                 s.isrc.c_str(), seconds, startIn, offset, a.voice, playErrorCode(r), taken(t0, t1).c_str()));
        if (!(seconds > 0)) {  // a plain "play" from 0 with a 256-frame fade, its rule at the command
            cutGuess(t0, t1, t1, false);
            if (!accepted(r, t0)) return;
            endClip(t0, t1);
            startRule({t0, t1}, every({kShortFade, kShortFade}), static_cast<int>(voices_.size()), t0);
            replaced(t0);
            addLead(src, a.voice, {t0 + kMargin, t1 + kMargin}, 0, 0, 0, fixedGain(src));
            return;
        }
        // A delayed start counts from the command, however long the voice took to prepare; the
        // rule of the start acts at its start frame, also without a delay.
        const std::uint64_t delay = audio::framesFromSeconds(startIn, kRate);
        const std::uint64_t fade = audio::framesFromSeconds(seconds, kRate);
        const std::uint64_t lo = sat(sat(t0, kMargin), delay);
        const Span start{lo, std::max(lo, t1 + kMargin)};
        cutGuess(t0, t1, start.hi, true);
        if (!accepted(r, t0)) return;
        endClip(t0, t1);
        startRule(start, every({fade, fade}), static_cast<int>(voices_.size()), t0, true);
        replaced(t0);
        addLead(src, a.voice, start, fade, fade, offset, fixedGain(src));
    }

    void seek(double pos) {
        if (!live() || !settleClip(now())) return;
        const std::uint64_t vid = ++voiceIds_;
        const bool starts = playing_;
        int src = -1;
        if (starts) {
            const Alt* alt = resolveSong();
            if (alt == nullptr) return;
            src = alt->src;
        }
        const std::uint64_t t0 = now();
        const PlayError r = rig_.call([&] { return rig_->seek(pos, vid); });
        const std::uint64_t t1 = now();
        called(t1);
        note(fmt("@%" PRIu64 " seek %.3f voice %" PRIu64 " -> %s", t0, pos, vid, playErrorCode(r)));
        if (!starts) {
            if (r != PlayError::Ok) return fail("seek with nothing playing answered " + std::string(playErrorCode(r)));
            if (clip_ >= 0) clipMayEnd(t0, t1);  // over silence: no rule says whether it ends
            if (!songAlts_.empty()) {
                heldPos_ = std::clamp(pos, 0.0, sourceOf(songAlts_.front().src).seconds);
                heldTol_ = 0;
            }
            return;
        }
        const double clamped = std::clamp(pos, 0.0, sourceOf(src).seconds);
        if (r == PlayError::NotLoaded && clamped > sourceOf(src).seconds - 0.01) return;  // nothing left to start
        cutGuess(t0, t1, t1, false);
        if (!accepted(r, t0)) return;
        endClip(t0, t1);
        const Span start{t0 + kMargin, t1 + kMargin};
        startRule({t0, t1}, every({kShortFade, kShortFade}), static_cast<int>(voices_.size()), t0);
        replaced(t0);
        addLead(src, vid, start, 0, 0, clamped, fixedGain(src));
    }

    void pause() {
        if (!live() || !settleClip(now())) return;
        const std::uint64_t t0 = now();
        PlayError r = PlayError::Ok;
        double pos = 0;
        r = rig_.call([&] {
            pos = pauseOf(*rig_.operator->(), r);
            return r;
        });
        const std::uint64_t t1 = now();
        called(t1);
        note(fmt("@%" PRIu64 " pause -> %.4f %s", t0, pos, playErrorCode(r)));
        if (!accepted(r, t0)) return;
        const auto [lo, hi] = songPosition(t0);
        if (pos < lo - kPositionTolerance || pos > hi + kPositionTolerance)
            return fail(fmt("pause answered position %.4f s where the song stands at %.4f..%.4f s", pos, lo, hi));
        if (!playing_) {
            // Over silence a clip may go on or end: no rule says.
            if (clip_ >= 0) clipMayEnd(t0, t1);
            return;
        }
        songAlts_ = songNow(t0);
        endClip(t0, t1);
        startRule({t0, t1}, every({kShortFade, kShortFade}), -1, t0);
        lead_ = -1;
        playing_ = false;
        heldPos_ = (lo + hi) / 2;
        heldTol_ = (hi - lo) / 2;
    }

    void resume() {
        if (!live() || !settleClip(now())) return;
        const std::uint64_t vid = ++voiceIds_;
        const bool starts = !playing_ && !songAlts_.empty();
        int src = -1;
        if (starts) {
            const Alt* alt = resolveSong();
            if (alt == nullptr) return;
            src = alt->src;
        }
        const std::uint64_t t0 = now();
        const PlayError r = rig_.call([&] { return rig_->resume(vid); });
        const std::uint64_t t1 = now();
        called(t1);
        note(fmt("@%" PRIu64 " resume voice %" PRIu64 " -> %s", t0, vid, playErrorCode(r)));
        if (!starts) {
            if (r != PlayError::Ok) fail("resume with nothing to start answered " + std::string(playErrorCode(r)));
            return;
        }
        if (r == PlayError::NotLoaded && heldPos_ > sourceOf(src).seconds - 0.01) return;
        cutGuess(t0, t1, kNever, false);
        if (!accepted(r, t0)) return;
        // A resume leaves a clip playing over silence alone: the song starts under it.
        addLead(src, vid, {t0 + kMargin, t1 + kMargin}, 0, 0, heldPos_, fixedGain(src), heldTol_);
    }

    void stop() {
        if (!live() || !settleClip(now())) return;
        const std::uint64_t t0 = now();
        const PlayError r = rig_.call([&] { return answerOf([&] { return rig_->stop(); }); });
        const std::uint64_t t1 = now();
        called(t1);
        note(fmt("@%" PRIu64 " stop -> %s", t0, playErrorCode(r)));
        if (!accepted(r, t0)) return;
        if (playing_) songAlts_ = songNow(t0);
        endClip(t0, t1);
        startRule({t0, t1}, every({kShortFade, kShortFade}), -1, t0);
        lead_ = -1;
        playing_ = false;
        heldPos_ = heldTol_ = 0;
    }

    void clip(int which, double fadeSec) {
        if (!live() || !settleClip(now(), true)) return;
        const auto& track = clips_[static_cast<std::size_t>(which)];
        const std::uint64_t id = ++clipIds_;
        const std::uint64_t t0 = now();
        // A song that has played out is collected first: the clip then plays over silence.
        if (playing_ && !clipHolds_ && lead_ >= 0 && sat(voice(lead_).bound(true).end, kPeriod) <= t0) playedOut();
        // A clip right after a clip that played out finds the song still held by it while its
        // comeback has not begun (a poll gave it back two periods ahead): it begins two periods
        // later, and the song comes back after it where the first clip took it over. A song
        // whose comeback has begun is taken over as any playing song.
        const bool holdsOn = playing_ && !clipHolds_ && lead_ >= 0 && lead_ == comeback_ && voice(lead_).startLo() > t0;
        if (playing_ && !clipHolds_ && lead_ >= 0 && lead_ == comeback_ && !holdsOn && voice(lead_).startHi() >= t0)
            return stopEarly("a clip as the song comes back after a clip");
        const PlayError r = rig_.call([&] { return rig_->playClip(track, id, fadeSec); });
        const std::uint64_t t1 = now();
        called(t1);
        note(fmt("@%" PRIu64 " clip %" PRIu64 " (%.1f s) fadeSec %.3f -> %s", t0, id, track->seconds, fadeSec,
                 playErrorCode(r)));
        if (holdsOn && voice(lead_).startLo() <= t1) return stopEarly("a clip that took frames as the song comes back");
        if (holdsOn && r == PlayError::Ok) {
            // The comeback never sounds; the song is held as before, to come back as the
            // version the commands left it.
            const Segment back = voice(lead_).segs.back();
            fadeOne(lead_, {t0, t1}, {kShortFade, kShortFade}, -1);
            songAlts_ = {{back.src, back.vid}};
            holdSong();
        }
        const bool takesOver = playing_ && !clipHolds_;
        if (takesOver && lead_ >= 0 && voice(lead_).bound(false).end <= sat(t1, kPeriod))
            return stopEarly("a clip as the song plays out");
        cutGuess(t0, t1, takesOver ? t1 : kNever, false);
        if (!accepted(r, t0)) return;
        const double f = std::clamp(std::isfinite(fadeSec) ? fadeSec : 0.8, 0.0, 5.0);
        const std::uint64_t fade = std::max(kShortFade, audio::framesFromSeconds(f, kRate));
        const int index = static_cast<int>(voices_.size());
        // A second clip replaces the first at once.
        if (clip_ >= 0) {
            fadeOne(clip_, {t0, t1}, {kShortFade, kShortFade}, -1);
            clipEndedDue_.push_back(clipId_);
        }
        clip_ = -1;
        clipMayEnd_ = false;
        Span start{t0 + kMargin, t1 + kMargin};
        if (clipHolds_) {
            // The song is already out, or on its way out: it goes on as it was, the new clip
            // begins once what is left of its fade has passed (at once when nothing of it
            // sounds any more), and the song comes back after it over the new clip's fade.
            // (The fade's end, even where the song runs out sooner: that is the end its voice
            // is known by until it has played out.)
            std::uint64_t outLo = 0, outHi = 0;
            for (const ModelVoice& v : voices_) {
                const Profile& up = v.bound(true);
                const Profile& low = v.bound(false);
                if (v.clip || up.end <= up.start || up.end <= t0) continue;
                outHi = std::max(outHi, up.fadeEnd == kNever ? up.end : up.fadeEnd);
                if (low.end > t1) outLo = std::max(outLo, low.fadeEnd == kNever ? low.end : low.fadeEnd);
            }
            start = {std::max(t0, outLo) + kMargin, std::max(t1, outHi) + kMargin};
            comebackFade_ = fade;
        } else if (playing_) {
            // What sounds fades out from the command, then the clip plays alone; the song comes
            // back where it was taken over (a crossfade not yet begun: its new song, from its
            // offset). The voice that sounds for the song is the song's own, once begun.
            // Whether a song started just before has begun by then, the frames the commands took
            // may not tell: it then is held or cancelled, which matters only to a clipStop while
            // it would still fade.
            heldMaybe_ = lead_ >= 0 && voice(lead_).startLo() < t1 && voice(lead_).startHi() >= t0;
            songAlts_ = songNow(t0);
            const double lo = songPosition(t0).first, hi = songPosition(t1).second;
            heldPos_ = (lo + hi) / 2;
            heldTol_ = (hi - lo) / 2;
            heldVoice_ = lead_ >= 0 && (heldMaybe_ || voice(lead_).startHi() < t0) ? lead_ : -1;
            // A swap still to come is kept for "clipStop" to turn back up (the last one's
            // version, at the last one's frame); the take-over cancels it meanwhile.
            keptSwitch_.clear();
            if (heldVoice_ >= 0 && voice(lead_).segs.size() > 1 && voice(lead_).segs.back().hi >= t0)
                keptSwitch_.push_back(voice(lead_).segs.back());
            startRule({t0, t1}, every({fade, fade}), -1, t0);
            takeOverFrom_ = t1;
            takeOverEnd_ = {t0 + fade, t1 + fade};
            start = {t0 + fade + kMargin, t1 + fade + kMargin};
            clipHolds_ = true;
            comebackFade_ = fade;
            lead_ = -1;
        }
        ModelVoice v;
        v.segs.push_back({start.lo, start.hi, kClipSource, 0});
        v.remaining = track->frames;
        v.clip = true;
        voices_.push_back(v);
        clip_ = index;
        clipId_ = id;
    }

    void clipStop() {
        if (!live() || !settleClip(now())) return;
        const std::uint64_t t0 = now();
        const PlayError r = rig_.call([&] { return answerOf([&] { return rig_->stopClip(); }); });
        const std::uint64_t t1 = now();
        called(t1);
        note(fmt("@%" PRIu64 " clipStop -> %s", t0, playErrorCode(r)));
        if (!accepted(r, t0)) return;
        if (clip_ < 0) return;
        // The clip's voice goes at once, started or not.
        fadeOne(clip_, {t0, t1}, {kShortFade, kShortFade}, -1);
        clipEndedDue_.push_back(clipId_);
        clip_ = -1;
        clipMayEnd_ = false;
        if (!clipHolds_) return;
        clipHolds_ = false;
        // What comes back is decided at once: the voice that sounded for the song (after swaps
        // or over one pending, the version that sounded) fades back in from its present level;
        // once that voice is gone, or never began, the song starts anew from the take-over
        // position, as after a clip that played out. Never both.
        const int held = heldVoice_;
        heldVoice_ = -1;
        if (held >= 0) {
            ModelVoice& v = voice(held);
            if (heldMaybe_ && v.bound(true).end + kSlack > t0) {
                stopEarly("clipStop over a song that may not have begun when the clip took it over");
                return;
            }
            // A fade that ends within two periods counts as gone: the song starts anew.
            if (v.bound(false).end > t1 + kMargin + kSlack) {
                // Not before the take-over it reverses.
                v.events.push_back({Event::Kind::Revive, std::max(t0, takeOverFrom_), std::max(t1, takeOverFrom_),
                                    comebackFade_, comebackFade_, -1, false});
                // Over swaps still to come, the version that sounds turns back up and the last
                // swap is kept (the versions between never sound): it switches at its planned
                // frame when that is still ahead, else at once, two periods after "clipStop".
                // "At once" is the soonest the switch can come, so a planned frame within those
                // two periods is met two periods after "clipStop" too: the later of the two.
                // Status names the new version under its voice.
                if (!keptSwitch_.empty()) {
                    const Segment& planned = keptSwitch_.front();
                    const std::uint64_t lo = std::max(planned.lo, t0 + kMargin);
                    const std::uint64_t hi = std::max(planned.hi, t1 + kMargin);
                    if (v.segs.size() > 1 && v.segs.back().vid == planned.vid) {
                        // It may have switched just before the take-over: then it sounds already.
                        v.segs.back().hi = hi;
                        v.segs.back().maybe = planned.maybe;
                    } else {
                        v.segs.push_back({lo, hi, planned.src, planned.vid, planned.maybe});
                    }
                }
                v.changed();
                lead_ = held;
                return;
            }
            if (v.bound(true).end + kSlack > t0 + kMargin) {
                // Whether the fade-out ends within two periods of the command is a matter of a block.
                stopEarly("the song's fade-out ends as clipStop is taken");
                return;
            }
        }
        const Alt* alt = resolveSong();
        if (alt == nullptr) return;
        cutGuess(t0, t1, kNever, false);  // the song's new voice is a start like any other
        addLead(alt->src, alt->vid, {t0 + kMargin, t1 + kMargin}, comebackFade_, comebackFade_, heldPos_,
                fixedGain(alt->src), heldTol_);
        // It comes back "as after a clip that played out": a clip before it begins finds the
        // song still held, as one right after a clip that played out does.
        comeback_ = lead_;
    }

    void volume(int requests) {
        if (!live()) return;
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

    void room(double attenuationDb) {
        if (!live()) return;
        RoomSettings settings;
        settings.attenuationDb = attenuationDb;
        const std::uint64_t t0 = now();
        rig_.call([&] { rig_->setRoom(settings); });
        const std::uint64_t t1 = now();
        note(fmt("@%" PRIu64 " room attenuationDb %.2f", t0, settings.attenuationDb));
        attenuationDb_ = settings.attenuationDb;
        masterChanged(t0, t1);
    }

    // Swaps the song to its other version (or the song's own, when it has none).
    void swap(double leadSec) {
        if (!live() || !settleClip(now())) return;
        int target = kSongs - 1;  // a song without versions: any long-enough song will do
        std::vector<Alt> alts = playing_ ? songNow(now()) : songAlts_;
        if (!alts.empty()) {
            const int cur = alts.back().src;
            target = sourceOf(cur).version >= 0 ? sourceOf(cur).version : cur;
        }
        const Source& s = sourceOf(target);
        const std::uint64_t vid = ++voiceIds_;
        const std::uint64_t t0 = now();
        // "clipStop" gives the song back at once: a swap right after it is taken.
        const bool swappable = playing_ && lead_ >= 0 && clip_ < 0 && !clipHolds_;
        const PlayError r = rig_.call([&] { return rig_->swap(s.isrc, vid, leadSec, t0); });
        const std::uint64_t t1 = now();
        called(t1);
        note(fmt("@%" PRIu64 " swap to %s lead %.4g voice %" PRIu64 " -> %s%s", t0, s.isrc.c_str(), leadSec, vid,
                 playErrorCode(r), taken(t0, t1).c_str()));
        if (!swappable) {
            if (r != PlayError::NotSwappable)
                fail(std::string("swap with no song of its own playing answered ") + playErrorCode(r));
            return;
        }
        // The switch: "lead" after the command (plus the two periods), and not before the
        // song's own start; the same position in the other version.
        ModelVoice& v = voice(lead_);
        const double d = std::isfinite(leadSec) ? std::max(0.0, leadSec) : 0.05;
        const std::uint64_t wLo = sat(sat(t0, kMargin), audio::framesFromSeconds(d, kRate));
        const Span at{std::max(wLo, v.startLo()), std::max({wLo, t1 + kMargin, v.startHi()})};
        const double tol = v.startTol * kRate;  // frames: a start position known within a tolerance
        const std::uint64_t srcStart = audio::framesFromSeconds(v.startSec, kRate);
        const std::uint64_t posHi =
            sat(sat(srcStart, at.hi - std::min(at.hi, v.startLo())), static_cast<std::uint64_t>(std::ceil(tol)));
        const std::uint64_t posLo0 = sat(srcStart, at.lo - std::min(at.lo, v.startHi()));
        const std::uint64_t posLo = posLo0 - std::min(posLo0, static_cast<std::uint64_t>(std::ceil(tol)));
        const std::uint64_t endOf = std::min(tracks_[static_cast<std::size_t>(target)]->frames,
                                             tracks_[static_cast<std::size_t>(v.segs.back().src)]->frames);
        const bool mustRefuse = posLo >= endOf || sat(v.startLo(), v.remaining) <= at.lo;
        const bool mayRefuse = posHi >= endOf || sat(v.startHi(), v.remaining) <= at.hi;
        if (r == PlayError::NotSwappable) {
            if (!mayRefuse)
                fail(fmt("swap refused: its switch at frame %" PRIu64 "..%" PRIu64 " lies at song frame %" PRIu64
                         " of %" PRIu64,
                         at.lo, at.hi, posHi, endOf));
            return;
        }
        // Versions waiting for a later switch never come; with three still waiting (every
        // voice in use) the last of them gives way to this one, which takes over from the
        // version before it at its own switch. Otherwise a swap that finds every voice in use
        // makes room as a start does.
        while (v.segs.size() > 1 && v.segs.back().lo >= at.lo) dropSwitch(v);
        // (Whether one switched while the command was taken is known only within its frames.)
        int surely = 0, maybe = 0;
        for (std::size_t k = 1; k < v.segs.size(); ++k) {
            surely += v.segs[k].lo > t1 ? 1 : 0;
            maybe += v.segs[k].lo > t0 ? 1 : 0;
        }
        if (surely >= engine::Mixer::kSlots - 1) {
            dropSwitch(v);
        } else {
            if (maybe >= engine::Mixer::kSlots - 1) v.segs.back().maybe = true;
            cutGuess(t0, t1, kNever, false);
        }
        if (!accepted(r, t0)) return;
        if (mustRefuse)
            return fail(fmt("swap answered ok for a switch at frame %" PRIu64 " (song frame %" PRIu64
                            ") that cannot come within the song (%" PRIu64 " frames)",
                            at.lo, posLo, endOf));
        ModelVoice& w = voice(lead_);
        // A switch before a start not yet begun replaces the version that start brings.
        if (at.hi <= w.startLo()) {
            w.segs.front().src = target;
            w.segs.front().vid = vid;
        } else {
            w.segs.push_back({at.lo, at.hi, target, vid});
        }
        w.changed();
    }

    // Renders `seconds` more (at least a period), then polls and checks.
    void advance(double seconds) {
        if (!live()) return;
        const std::uint64_t periods = std::max<std::uint64_t>(1, audio::framesFromSeconds(seconds, kRate) / kPeriod);
        if (!rig_.run(periods)) return fail("the stream stopped rendering");
        checkWindows();
        if (failure_.empty()) pollAndCheck();
    }

    // The song as the commands left it; -1 none.
    int songSrc() {
        const std::vector<Alt> alts = playing_ ? songNow(now()) : songAlts_;
        return alts.empty() ? -1 : alts.back().src;
    }

private:
    // ---- Set-up and randomness --------------------------------------------------------------------

    void setUp() {
        for (int i = 0; i < kSongs; ++i) {
            const Source& s = sourceOf(i);
            tracks_.push_back(toneSong(s.isrc, s.hz, s.seconds, s.compressed, s.lufs, [this] { decoderStart(); }));
        }
        for (const double seconds : {1.5, 3.2}) clips_.push_back(toneSong("clip", 4500, seconds, false, kNoLufs));
        (void)rig_->setCacheMax(static_cast<std::uint64_t>(kSongs));
        for (const auto& t : tracks_) (void)rig_->addTrack(t);
        if (!rig_.open()) fail("the stream did not open");
        master_.push_back({0, 0, 1.0});
    }

    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }

    // A compressed song's decoder starts (inside an engine call, on this thread): the stream
    // plays on meanwhile for a number of periods the seed chooses. Often within the start
    // margin of two periods, as often well past it (a busy machine), now and then longer
    // than a delayed start's wait.
    void decoderStart() {
        std::uint64_t periods = 0;
        if (fixedDecoderStart_ >= 0) {
            periods = static_cast<std::uint64_t>(fixedDecoderStart_);
        } else {
            const auto draw = [&](int lo, int hi) {
                return static_cast<std::uint64_t>(std::uniform_int_distribution<int>(lo, hi)(decoderRng_));
            };
            const int kind = std::uniform_int_distribution<int>(0, 19)(decoderRng_);
            periods = kind < 6 ? draw(0, 2) : kind < 15 ? draw(3, 20) : draw(21, 80);
        }
        decoderStarts_ += fmt(" %" PRIu64, periods);
        if (!rig_.run(periods)) fail("the stream stopped rendering");
    }
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(double p) { return uniform(0, 1) < p; }
    bool live() const { return failure_.empty() && !stopped_; }

    // ---- Random steps -----------------------------------------------------------------------------

    void oneStep() {
        const int commands = chance(0.25) ? 2 + pick(2) : 1;
        for (int i = 0; i < commands && live(); ++i) command();
        // One draw per statement: argument order differs between compilers, seeds must not.
        const double seconds = chance(0.5) ? uniform(0.01, 0.25) : chance(0.76) ? uniform(0.25, 1) : uniform(1.5, 4.5);
        advance(seconds);
    }

    void command() {
        static const int weights[] = {12, 14, 8, 6, 8, 4, 8, 6, 5, 4, 3, 8, 14};
        int total = 0;
        for (const int w : weights) total += w;
        int r = pick(total), kind = 0;
        while (r >= weights[kind]) r -= weights[kind++];
        switch (kind) {
            case 0: return randomPlay();
            case 1: return randomCrossfade();
            case 2: return randomSeek();
            case 3: return pause();
            case 4: return resume();
            case 5: return stop();
            case 6: return randomClip();
            case 7: return clipStop();
            case 8: return volume(60 + pick(70));
            case 9: return volume(1);
            case 10: {
                const double db = chance(0.5) ? uniform(-12, 0) : uniform(0, 12);
                return room(db);
            }
            case 11: return randomSwap();
            default: return scene();
        }
    }

    void randomPlay() {
        const int src = pick(kSongs);
        const double offsetShare = chance(0.5) ? 0.0 : uniform(0, 0.9);
        const double fadeOut = randomFade();
        play(src, offsetShare * sourceOf(src).seconds, fadeOut);
    }
    double randomFade() {
        if (chance(0.4)) return 0;
        if (chance(0.3)) return uniform(0.001, 0.5);
        return uniform(0.5, 6);
    }
    void randomCrossfade(double secondsLo = 0.2, double secondsHi = 6) {
        const int src = pick(kSongs);
        const double seconds = chance(0.1) ? 0 : uniform(secondsLo, secondsHi);
        const double startIn = chance(0.5) ? 0 : chance(0.5) ? uniform(0.05, 1.5) : uniform(1.5, 8);
        const double offset = chance(0.5) ? 0 : uniform(0, 0.8) * sourceOf(src).seconds;
        crossfade(src, seconds, startIn, offset);
    }
    void randomSeek() {
        const int src = songSrc();
        const double pos = src >= 0 ? uniform(0, sourceOf(src).seconds * 1.05) : uniform(0, 10);
        seek(pos);
    }
    void randomClip() {
        const int which = pick(2);
        const double fadeSec = chance(0.2)   ? std::numeric_limits<double>::quiet_NaN()
                               : chance(0.1) ? 0.0
                               : chance(0.1) ? 7.0
                                             : uniform(0.05, 5);
        clip(which, fadeSec);
    }
    double randomLead() {
        if (chance(0.2)) return std::numeric_limits<double>::quiet_NaN();
        if (chance(0.2)) return 0.0;
        return uniform(0.01, 2);
    }
    void randomSwap() {
        if (songSrc() < 0 || sourceOf(songSrc()).version < 0) return randomPlay();
        swap(randomLead());
    }
    void randomStart() {
        const int kind = pick(3);
        if (kind == 0) return randomPlay();
        if (kind == 1) return randomCrossfade(0.2, 2);
        randomSeek();
    }
    // A song with another version playing (started now when there is none).
    void versionedSong() {
        if (playing_ && songSrc() >= 0 && sourceOf(songSrc()).version >= 0 && !clipHolds_ && clip_ < 0) return;
        const int src = chance(0.5) ? 0 : 3;
        const double offset = chance(0.5) ? 0 : uniform(0, 20);
        play(src, offset, 0);
        advance(uniform(0.05, 0.5));
    }

    // The meetings where the sound once differed from the rules, with random times.
    void scene() {
        switch (pick(10)) {
            case 0: {  // a start while a crossfade is under way
                const double seconds = uniform(2, 8);
                crossfade(pick(kSongs), seconds, 0, 0);
                advance(uniform(0.3, seconds * 0.8));
                return randomStart();
            }
            case 1: {  // a chain of crossfades, perhaps a clip over it
                crossfade(pick(kSongs), uniform(3, 10), 0, 0);
                advance(uniform(0.3, 2));
                crossfade(pick(kSongs), uniform(0.5, 3), uniform(0.5, 5), 0);
                if (chance(0.5)) return;
                advance(uniform(0.05, 1));
                return randomClip();
            }
            case 2: {  // a swap over a pending crossfade, perhaps a later crossfade
                const int src = chance(0.5) ? 0 : 3;
                crossfade(src, uniform(0.3, 3), uniform(0.5, 3), chance(0.5) ? 0 : uniform(0, 20));
                swap(uniform(0, 4));
                if (chance(0.5)) crossfade(pick(kSongs), uniform(0.3, 3), uniform(3, 8), 0);
                return;
            }
            case 3: {  // a swap over a pending swap, perhaps a start over both
                versionedSong();
                swap(uniform(0.5, 3));
                swap(uniform(0.5, 5));
                if (chance(0.5)) return;
                advance(uniform(0.1, 1.5));
                return randomStart();
            }
            case 4: {  // a start while a clip fades the song down
                const double fade = uniform(1, 5);
                clip(pick(2), fade);
                advance(uniform(0.1, fade));
                return randomStart();
            }
            case 5: {  // a clip or pause over a pending swap
                versionedSong();
                swap(uniform(1, 4));
                advance(uniform(0.1, 1));
                if (chance(0.5)) return randomClip();
                return pause();
            }
            case 6: {  // a swap right after clipStop
                versionedSong();
                const double fade = uniform(1, 5);
                clip(pick(2), fade);
                advance(uniform(0.1, fade * 0.9));
                clipStop();
                if (chance(0.5)) advance(uniform(0.01, 0.1));
                return swap(uniform(0, 0.5));
            }
            case 8: {  // clipStop while the song fades down over swaps, then at once a start, a swap or a clip
                versionedSong();
                swap(uniform(0.3, 3));
                if (chance(0.5)) swap(uniform(0.3, 3));
                advance(uniform(0.05, 2));
                const double fade = uniform(1, 5);
                clip(pick(2), fade);
                advance(uniform(0.1, fade * 0.9));
                clipStop();
                const int next = pick(3);
                if (next == 0) return randomStart();
                if (next == 1) return swap(uniform(0, 1));
                return randomClip();
            }
            case 9: {  // three versions waiting for their switches, then a start, a clip or a fourth swap
                versionedSong();
                swap(uniform(1, 2));
                swap(uniform(2, 3));
                swap(uniform(3, 4));
                const int next = pick(4);
                if (next == 0) return randomStart();
                if (next == 1) return randomClip();
                if (next == 2) return randomCrossfade(0.2, 3);
                return swap(uniform(0, 6));
            }
            default: {  // starts and switches that cannot come within the song
                if (chance(0.5)) {
                    crossfade(pick(kSongs), uniform(0.2, 3), 1e308, 0);
                    advance(uniform(0.1, 1));
                    return randomStart();
                }
                versionedSong();
                return swap(chance(0.5) ? 1e308 : uniform(60, 1e6));
            }
        }
    }

    // ---- The model's operations -------------------------------------------------------------------

    ModelVoice& voice(int i) { return voices_[static_cast<std::size_t>(i)]; }
    // A command the stream played on through (a slot wait, a decoder's start).
    static std::string taken(std::uint64_t t0, std::uint64_t t1) {
        return t1 == t0 ? std::string() : fmt(" (taken until @%" PRIu64 ")", t1);
    }
    std::uint64_t now() const { return rig_.framesRendered(); }

    // A command that took frames (a slot wait, a decoder's start): a song a clip's end gave
    // back at the command may start as late as two periods after it.
    void called(std::uint64_t t1) {
        if (settledComeback_ >= 0) {
            ModelVoice& v = voice(settledComeback_);
            v.segs.front().hi = std::max(v.segs.front().hi, t1 + kMargin);
            v.changed();
        }
        settledComeback_ = -1;
    }

    // A clip that has played out gives the song back at once: a command taken after its end
    // (before the poll that reports "clipEnded") finds the song as it will sound. False when
    // the model cannot tell whether the clip has ended as the command is taken.
    // `holdOn`: the command is a clip, which finds the song still held (see clip()).
    bool settleClip(std::uint64_t t0, bool holdOn = false) {
        settledComeback_ = -1;
        if (clip_ < 0 || clipMayEnd_) return true;
        const ModelVoice& c = voice(clip_);
        if (c.bound(false).end > t0) return true;
        if (sat(c.bound(true).end, kPeriod) > t0) {
            stopEarly("a command as the clip ends");
            return false;
        }
        const std::uint64_t ended = c.bound(false).end;
        clipEndedDue_.push_back(clipId_);
        clip_ = -1;
        heldVoice_ = -1;
        if (!clipHolds_ || holdOn) return true;
        clipHolds_ = false;
        const Alt* alt = resolveSong();
        if (alt == nullptr) return false;
        const Alt back = *alt;
        addLead(back.src, back.vid, {ended, t0 + kMargin}, comebackFade_, comebackFade_, heldPos_,
                fixedGain(back.src), heldTol_);
        settledComeback_ = comeback_ = lead_;
        return true;
    }

    // The song goes on held by a clip, with nothing to turn back up: it comes back as a new voice.
    void holdSong() {
        lead_ = -1;
        clipHolds_ = true;
        heldVoice_ = -1;
        keptSwitch_.clear();
    }

    // The song's voice has played out: nothing plays, the song is held at its end.
    void playedOut() {
        const ModelVoice& v = voice(lead_);
        songAlts_ = {{v.segs.back().src, v.segs.back().vid}};
        heldPos_ = sourceOf(v.segs.back().src).seconds;
        heldTol_ = 0;
        playing_ = false;
        lead_ = -1;
    }

    // A switch that never comes: its version's slot may be held until its frame.
    static void dropSwitch(ModelVoice& v) {
        v.droppedSwitches.push_back(v.segs.back().hi);
        v.segs.pop_back();
    }

    // Fades voice i out from a frame in `at` over `len`; one not begun by then never sounds,
    // nor do the switches it has pending after then (one that may come in `at`, or at its last
    // frame, may or may not: which of the two a block takes first is the mixer's).
    // `scheduled`: the rule of a crossfade, acting at its start frame.
    void fadeOne(int i, Span at, Span len, int cause, bool scheduled = false) {
        ModelVoice& v = voice(i);
        if (v.bound(true).end <= at.lo) return;
        v.events.push_back({Event::Kind::Out, at.lo, at.hi, len.lo, len.hi, cause, false, scheduled});
        while (v.segs.size() > 1 && v.segs.back().lo > at.hi) dropSwitch(v);
        for (std::size_t k = 1; k < v.segs.size(); ++k)
            if (v.segs[k].hi >= at.lo) v.segs[k].maybe = true;
        v.changed();
    }

    // Voice i may have been replaced before its start by a rule acting in `at`: the endings
    // its own start set that would begin after that frame go with it (for certain when both
    // come after it); those under way by then stay, as the sooner ending they are.
    void cancelled(int i, Span at) {
        const bool surely = voice(i).startLo() > at.hi;
        for (ModelVoice& v : voices_) {
            bool touched = false;
            for (auto e = v.events.begin(); e != v.events.end();) {
                if (e->cause != i || e->hi <= at.lo) {
                    ++e;
                    continue;
                }
                touched = true;
                if (surely && e->lo > at.hi) {
                    e = v.events.erase(e);
                } else {
                    e->maybe = true;
                    ++e;
                }
            }
            if (touched) v.changed();
        }
    }

    // The voices that may be the song that sounds when a rule acts in `at`: the song's voice
    // once begun, else the song voice begun last that still sounds, fading or not. `sure`
    // when only the first may be it.
    std::vector<int> songSounding(Span at, bool& sure) {
        std::vector<int> order;
        for (int i = 0; i < static_cast<int>(voices_.size()); ++i) {
            const ModelVoice& v = voice(i);
            if (!v.clip && v.startLo() <= at.hi && v.bound(true).end > at.lo) order.push_back(i);
        }
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return voice(a).startLo() > voice(b).startLo(); });
        std::vector<int> song;
        sure = false;
        for (const int i : order) {
            song.push_back(i);
            const ModelVoice& v = voice(i);
            if (v.startHi() < at.lo && v.bound(false).end > at.hi) {
                sure = song.size() == 1;
                break;
            }
        }
        return song;
    }

    using Length = std::function<Span(int, const std::vector<int>&, bool)>;
    static Length every(Span len) {
        return [len](int, const std::vector<int>&, bool) { return len; };
    }

    // The rule of a start, acting from a frame in `at` on every voice there is (the clip's own
    // end when a start ends it is endClip's): the starts it cancels first take back the
    // endings they set, then each voice fades as `length` says, unless it ends sooner.
    void startRule(Span at, const Length& length, int cause, std::uint64_t t0, bool scheduled = false) {
        std::vector<int> live;
        for (int i = 0; i < static_cast<int>(voices_.size()); ++i)
            if (!voice(i).clip && voice(i).bound(true).end > t0) live.push_back(i);
        for (const int i : live)
            if (voice(i).startHi() >= at.lo) cancelled(i, at);
        bool sure = false;
        const std::vector<int> song = songSounding(at, sure);
        for (const int i : live) fadeOne(i, at, length(i, song, sure), cause, scheduled);
    }

    // A start ends a clip without bringing the song back; its voice ends at once, over 256
    // frames.
    void endClip(std::uint64_t t0, std::uint64_t t1) {
        if (clip_ >= 0) {
            fadeOne(clip_, {t0, t1}, {kShortFade, kShortFade}, -1);
            clipEndedDue_.push_back(clipId_);
        }
        clip_ = -1;
        clipHolds_ = false;
        clipMayEnd_ = false;
        heldVoice_ = -1;
    }

    // A song starts at its version's normalising gain, also when it comes back as a new voice
    // after a swap (a voice revived in place keeps its own).
    static std::pair<double, double> fixedGain(int src) { return {normalisedGain(src), normalisedGain(src)}; }

    void clipMayEnd(std::uint64_t t0, std::uint64_t t1) {
        clipMayEnd_ = true;
        voice(clip_).events.push_back({Event::Kind::Out, t0, t1, kShortFade, kShortFade, -1, true});
        voice(clip_).changed();
    }

    // A "play", "crossfade" or "seek" taken at frame t0 replaces the song's voice: no "ended"
    // may come for it unless it had played out by then, also when it plays out while the new
    // voice is prepared.
    void replaced(std::uint64_t t0) {
        if (lead_ >= 0) voice(lead_).replacedAt = t0;
    }

    // The new song's voice, started at a frame in `start`.
    void addLead(int src, std::uint64_t vid, Span start, std::uint64_t fadeInLo, std::uint64_t fadeInHi,
                 double positionSec, std::pair<double, double> gain, double tolerance = 0) {
        const auto& t = tracks_[static_cast<std::size_t>(src)];
        const double pos = std::clamp(positionSec, 0.0, t->seconds);
        ModelVoice v;
        v.segs.push_back({start.lo, start.hi, src, vid});
        v.fadeInLo = fadeInLo;
        v.fadeInHi = fadeInHi;
        v.gainLo = gain.first;
        v.gainHi = gain.second;
        v.startSec = pos;
        v.startTol = tolerance;
        v.remaining = t->frames - std::min(audio::framesFromSeconds(pos, kRate), t->frames);
        voices_.push_back(v);
        lead_ = static_cast<int>(voices_.size()) - 1;
        comeback_ = -1;
        playing_ = true;
        songAlts_.clear();
    }

    // The song status names: the version the last swap brings (also before its switch, and
    // the one before it while that switch may not come).
    std::vector<Alt> songNow(std::uint64_t) {
        if (clipHolds_ || lead_ < 0) return songAlts_;
        const ModelVoice& v = voice(lead_);
        std::vector<Alt> alts;
        for (std::size_t k = v.segs.size(); k-- > 0;) {
            alts.push_back({v.segs[k].src, v.segs[k].vid});
            if (!v.segs[k].maybe) break;
        }
        std::reverse(alts.begin(), alts.end());
        return alts;
    }

    // Where the song stands at frame t, as status and pause should report it.
    std::pair<double, double> songPosition(std::uint64_t t) {
        if (!playing_ || clipHolds_ || lead_ < 0) return {heldPos_ - heldTol_, heldPos_ + heldTol_};
        const auto of = [&](const ModelVoice& v) -> std::pair<double, double> {
            const double dur = sourceOf(v.segs.back().src).seconds;
            const auto at = [&](std::uint64_t start) {
                return std::min(dur, v.startSec + static_cast<double>(t - std::min(t, start)) / kRate);
            };
            return {at(v.startHi()) - v.startTol, at(v.startLo()) + v.startTol};
        };
        return of(voice(lead_));
    }

    // When the song may be one of several (a pending swap taken over by a clip or a pause),
    // status names which: the model goes on with that one.
    const Alt* resolveSong() {
        std::vector<Alt>& alts = songAlts_;
        if (playing_ && !clipHolds_ && lead_ >= 0) {
            scratch_ = songNow(now());
            if (scratch_.size() == 1) return &scratch_.front();
            const EngineStatus st = rig_->status();
            for (const Alt& a : scratch_)
                if (sourceOf(a.src).isrc == st.isrc) return &(scratch_.front() = a);
            fail("status names " + st.isrc + ", not a version the commands left playing");
            return nullptr;
        }
        if (alts.empty()) {
            fail("no song to start");
            return nullptr;
        }
        if (alts.size() > 1) {
            const EngineStatus st = rig_->status();
            for (const Alt& a : alts)
                if (sourceOf(a.src).isrc == st.isrc && (st.voice == a.vid || !playing_)) {
                    alts = {a};
                    break;
                }
            if (alts.size() > 1) {
                fail("status names " + st.isrc + ", not a song the commands leave to come back");
                return nullptr;
            }
        }
        return &alts.front();
    }

    // The mixer slots voice v may hold at frame t: its own while it sounds or waits (and a
    // period or two after), and one for each version waiting for its switch.
    static int slotsHeld(const ModelVoice& v, std::uint64_t t) {
        if (sat(std::max(v.bound(true).end, v.startHi()), 2 * kPeriod) <= t) return 0;
        int n = 1;
        for (std::size_t i = 1; i < v.segs.size(); ++i) n += sat(v.segs[i].hi, 2 * kPeriod) > t ? 1 : 0;
        for (const std::uint64_t at : v.droppedSwitches) n += sat(at, 2 * kPeriod) > t ? 1 : 0;
        return n;
    }

    // A start that finds all four voices in use cuts every voice but the song at once (a clip
    // too). What the start cancels by the one rule gives up its voice first: voices that have
    // not begun by `freedAfter` (not a clip) and versions waiting for a switch after it. With
    // `waitingGiveWay` (a crossfade after their switches), when the four are the song and three
    // versions waiting, the last of them gives way instead of a cut. So
    // the cut is a guess only where four voices may really sound or wait; the model cannot
    // tell which slot came free first, so each voice but the song may have been cut.
    void cutGuess(std::uint64_t t0, std::uint64_t t1, std::uint64_t freedAfter, bool waitingGiveWay) {
        int holders = 0, waiting = 0;
        for (const ModelVoice& v : voices_) {
            // A clip the start ends is cut with the rest, not let go of first; a voice that never
            // sounds leaves its slot without a cut.
            const Profile& up = v.bound(true);
            if (up.end <= t0 || up.end <= up.start || (!v.clip && v.startLo() > freedAfter)) continue;
            ++holders;
            for (std::size_t k = 1; k < v.segs.size(); ++k) {
                if (v.segs[k].hi <= t0 || v.segs[k].lo > freedAfter) continue;
                ++holders;
                waiting += v.segs[k].maybe ? 0 : 1;  // one that may have given way already may not wait
            }
        }
        if (holders < engine::Mixer::kSlots) return;
        if (waitingGiveWay && waiting >= engine::Mixer::kSlots - 1) {
            // The last waiting version may give way to it.
            ModelVoice& v = voice(lead_);
            for (std::size_t k = v.segs.size(); k-- > 1;)
                if (v.segs[k].hi > t0 && v.segs[k].lo <= freedAfter) {
                    v.segs[k].maybe = true;
                    break;
                }
            v.changed();
            return;
        }
        // A clip that holds the song is spared: cut, it would give the song back.
        if (clip_ >= 0 && !clipHolds_) clipMayEnd_ = true;
        for (int i = 0; i < static_cast<int>(voices_.size()); ++i) {
            if (i == lead_ || voice(i).bound(true).end <= t0 || (i == clip_ && clipHolds_)) continue;
            voice(i).events.push_back({Event::Kind::Cut, t0, t1 + kPeriod, 0, 0, -1, true});
            voice(i).changed();
        }
    }

    // A command's answer: ok goes on; busy (or still Retry after 200 tries) is allowed only
    // while four voices may really sound (the session then ends, the model cannot follow which
    // voices were cut).
    bool accepted(PlayError r, std::uint64_t t0) {
        if (r == PlayError::Ok) return true;
        if (r == PlayError::Busy || r == PlayError::Retry) {
            int sounding = 0;
            for (const ModelVoice& v : voices_) sounding += v.bound(true).end > t0 && v.startLo() < t0 ? 1 : 0;
            if (sounding < engine::Mixer::kSlots)
                fail(fmt("answered busy while at most %d voice(s) sound", sounding));
            else
                stopEarly("busy with four voices sounding");
            return false;
        }
        fail(std::string("answered ") + playErrorCode(r));
        return false;
    }

    // ---- Polls, status, events and slots ----------------------------------------------------------

    void pollAndCheck() {
        const std::uint64_t t0 = now();
        const auto events = rig_.call([&] { return rig_->poll(EngineTime(std::chrono::seconds(1))); });
        const std::uint64_t t1 = now();
        if (!decoderStarts_.empty()) note(fmt("@%" PRIu64 " poll%s", t0, taken(t0, t1).c_str()));
        for (const EngineEvent& e : events)
            trace_ = hash(trace_, fmt("event %d %" PRIu64 " %s", static_cast<int>(e.kind), e.voice, e.isrc.c_str()));
        const auto has = [&](EngineEvent::Kind kind, std::uint64_t id) {
            return std::any_of(events.begin(), events.end(),
                               [&](const EngineEvent& e) { return e.kind == kind && e.voice == id; });
        };

        // "ended" comes only for the song as it plays, never for one a start replaced while it
        // still sounded, also when it plays out while the new voice is prepared. (The engine
        // learns of an end a period after it.)
        for (const EngineEvent& e : events) {
            if (e.kind != EngineEvent::Kind::Ended) continue;
            bool allowed = false, known = false;
            for (int i = 0; i < static_cast<int>(voices_.size()) && !allowed; ++i) {
                const ModelVoice& v = voice(i);
                if (v.clip || std::none_of(v.segs.begin(), v.segs.end(), [&](const Segment& s) { return s.vid == e.voice; }))
                    continue;
                known = true;
                const auto tol = static_cast<std::uint64_t>(std::ceil(v.startTol * kRate));
                const std::uint64_t playsOut = sat(v.startLo(), v.remaining - std::min(v.remaining, tol));
                allowed = i == lead_ || v.replacedAt == kNever || playsOut <= sat(v.replacedAt, kPeriod);
            }
            if (known && !allowed)
                return fail(fmt("ended came for voice %" PRIu64 ", which a start replaced while it still sounded", e.voice));
        }

        // Clips ended by a command report it at this poll.
        for (const std::uint64_t id : clipEndedDue_)
            if (!has(EngineEvent::Kind::ClipEnded, id))
                return fail(fmt("clip %" PRIu64 " was ended by a command and no clipEnded came", id));
        clipEndedDue_.clear();

        // The song's lead ran out.
        if (playing_ && !clipHolds_ && lead_ >= 0) {
            const ModelVoice& v = voice(lead_);
            const std::uint64_t latest = v.bound(true).end;
            // The engine learns of the end once it has rendered past it.
            const bool surely = sat(latest, kPeriod) <= t0, maybe = v.bound(false).end <= t1;
            bool ended = false;
            for (const Segment& s : v.segs) ended = ended || has(EngineEvent::Kind::Ended, s.vid);
            if (ended && !maybe) return fail("ended came for a song that has not played out");
            if (!ended && surely && rig_->status().playing)
                return fail(fmt("the song played out by frame %" PRIu64 " and still plays", v.bound(true).end));
            if (ended || surely) playedOut();
        }

        // The clip: once its voice is over, the engine reports it and gives the song back.
        if (clip_ >= 0) {
            const ModelVoice& v = voice(clip_);
            const bool surely = v.bound(true).end <= t0, maybe = v.bound(false).end <= t1 || clipMayEnd_;
            const bool got = has(EngineEvent::Kind::ClipEnded, clipId_);
            if (got && !maybe) return fail(fmt("clipEnded came for clip %" PRIu64 " before it could end", clipId_));
            if (!got && surely)
                return fail(fmt("clip %" PRIu64 " is over (by frame %" PRIu64 ") and no clipEnded came", clipId_,
                                v.bound(true).end));
            if (got) {
                clip_ = -1;
                clipMayEnd_ = false;
                heldVoice_ = -1;
                if (clipHolds_) {
                    // The song comes back as a new voice, under its old label, at its
                    // version's own gain.
                    clipHolds_ = false;
                    const Alt* alt = resolveSong();
                    if (alt == nullptr) return;
                    const Alt back = *alt;
                    addLead(back.src, back.vid, {t0 + kMargin, t1 + kMargin}, comebackFade_, comebackFade_, heldPos_,
                            fixedGain(back.src), heldTol_);
                    comeback_ = lead_;
                }
            }
        }

        checkStatus(t1);
        if (failure_.empty()) checkSlots(t1);
    }

    void checkStatus(std::uint64_t t) {
        const EngineStatus st = rig_->status();
        if (st.playing != playing_)
            return fail(fmt("status says playing %s where the commands leave it %s", st.playing ? "true" : "false",
                            playing_ ? "playing" : "not playing"));
        const std::vector<Alt> alts = playing_ ? songNow(t) : songAlts_;
        if (!alts.empty()) {
            bool named = false;
            for (const Alt& a : alts) named = named || (sourceOf(a.src).isrc == st.isrc && (!playing_ || st.voice == a.vid));
            if (!named) {
                std::string allowed;
                for (const Alt& a : alts) allowed += fmt(" %s/%" PRIu64, sourceOf(a.src).isrc.c_str(), a.vid);
                return fail(fmt("status names %s voice %" PRIu64 ", the commands leave%s", st.isrc.c_str(), st.voice,
                                allowed.c_str()));
            }
            if (!playing_ && songAlts_.size() > 1) (void)resolveSong();
        }
        const auto [lo, hi] = songPosition(t);
        if (st.position < lo - kPositionTolerance || st.position > hi + kPositionTolerance)
            return fail(fmt("status says position %.4f s where the song that sounds stands at %.4f..%.4f s",
                            st.position, lo, hi));
    }

    // Every slot in use holds a voice that sounds or waits; the resident bytes hold no ring
    // of a voice that is gone.
    void checkSlots(std::uint64_t t) {
        int inUse = 0;
        for (int s = 0; s < engine::Mixer::kSlots; ++s)
            inUse += rig_->mixer().state(s) != engine::SlotState::Free ? 1 : 0;
        int explained = 0;
        std::uint64_t rings = 0;
        for (const ModelVoice& v : voices_) {
            if (slotsHeld(v, t) == 0) continue;
            explained += slotsHeld(v, t);
            for (const Segment& s : v.segs)
                if (s.src < kSongs && sourceOf(s.src).compressed)
                    rings += 2 * (tracks_[static_cast<std::size_t>(s.src)]->frames + 64) * 4;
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

    // ---- What the stream played -------------------------------------------------------------------

    void masterChanged(std::uint64_t t0, std::uint64_t t1) {
        master_.push_back({t0, t1, volume_ * std::min(1.0, linOf(attenuationDb_))});
    }

    // The master gain's range over mixer frames [w0, w1).
    std::pair<double, double> masterRange(std::uint64_t w0, std::uint64_t w1) const {
        double lo = std::numeric_limits<double>::infinity(), hi = 0;
        if (w0 < kGlide) lo = 0;  // the first glide from silence
        for (std::size_t i = 0; i < master_.size(); ++i) {
            const MasterChange& m = master_[i];
            if (m.lo >= w1) break;
            const std::uint64_t until = i + 1 < master_.size() ? master_[i + 1].hi + kGlide : kNever;
            if (until <= w0) continue;
            lo = std::min(lo, m.lin);
            hi = std::max(hi, m.lin);
        }
        return {lo, hi};
    }

    // What voice v may add to tone `src` over frames [a, b]: its highest level, and its lowest
    // when it surely plays that tone alone there (else 0).
    std::pair<double, double> contribution(const ModelVoice& v, int src, std::uint64_t a, std::uint64_t b) const {
        if (v.bound(true).end <= a || v.startLo() > b) return {0, 0};
        bool plays = false;
        int segments = 0;
        for (std::size_t i = 0; i < v.segs.size(); ++i) {
            // A version plays until the next switch that surely comes.
            std::uint64_t until = kNever;
            for (std::size_t k = i + 1; k < v.segs.size() && until == kNever; ++k)
                if (!v.segs[k].maybe) until = v.segs[k].hi;
            if (v.segs[i].lo > b || until <= a) continue;
            ++segments;
            plays = plays || v.segs[i].src == src;
        }
        if (!plays) return {0, 0};
        const double hi = v.bound(true).extreme(a, b, true) * v.gainHi * kToneLin;
        const double lo = segments == 1 ? v.bound(false).extreme(a, b, false) * v.gainLo * kToneLin : 0;
        return {hi, lo};
    }

    // Bounds of tone `src` over mixer frames [w0, w1): the most it may sound, the least it must.
    std::pair<double, double> toneBounds(int src, std::uint64_t w0, std::uint64_t w1) const {
        const std::uint64_t a = w0 > kSlack ? w0 - kSlack : 0, b = w1 + kSlack;
        double sum = 0, best = 0, bestHi = 0;
        for (const ModelVoice& v : voices_) {
            const auto [hi, lo] = contribution(v, src, a, b);
            sum += hi;
            if (lo > best) {
                best = lo;
                bestHi = hi;
            }
        }
        // Voices of one tone add with any phase: the least is what the surest one keeps over
        // the most the others may take away.
        return {sum, std::max(0.0, best - (sum - bestHi))};
    }

    void checkWindows() {
        // From one 10 ms window before, for the first step of the new windows.
        const std::uint64_t base = checked_ >= kStepWindow ? checked_ - kStepWindow : 0;
        const std::vector<std::int16_t> pcm = rig_.chunks().pcmFrom(base);
        const std::uint32_t latency = rig_->chain().latency;
        for (; checked_ + kWindow <= base + pcm.size() / 2 && failure_.empty(); checked_ += kWindow) {
            if (checked_ < latency + kStepWindow + kGlide) continue;
            checkWindow(pcm, checked_ - base, checked_ - latency);
            for (std::uint64_t k = 0; k < kWindow && failure_.empty(); k += kStepWindow)
                checkStep(pcm, checked_ - base + k, checked_ - latency + k);
        }
    }

    // pcm frames [at, at + kWindow) hold mixer frames [w0, w0 + kWindow).
    void checkWindow(const std::vector<std::int16_t>& pcm, std::uint64_t at, std::uint64_t w0) {
        const std::uint64_t w1 = w0 + kWindow;
        const auto [masterLo, masterHi] = masterRange(w0, w1);
        for (int src = 0; src <= kClipSource && failure_.empty(); ++src) {
            const Source& s = sourceOf(src);
            const double level = linOf(test::toneDbfs(pcm, 2, 0, kRate, s.hz, {at, kWindow}));
            const auto [most, least] = toneBounds(src, w0, w1);
            // What the neighbours leak into this tone's bin adds to it with any phase.
            const double leak = leakInto(src, w0, w1, masterLo != masterHi) * masterHi;
            const double floor = std::max({linOf(-90), kToneLin * masterHi * linOf(-kSilentBelowDb), leak});
            const double allowed = std::max(floor, most * masterHi * linOf(kLevelToleranceDb));
            if (level > allowed)
                return fail(fmt("mixer frames [%" PRIu64 ", %" PRIu64 "): %s sounds at %.1f dBFS, the commands let it "
                                "sound at %.1f at most (leaks and noise up to %.1f)",
                                w0, w1, s.isrc.c_str(), dbOf(level), dbOf(most * masterHi), dbOf(floor)) +
                            history(pcm, at, w0, src));
            const double must = least * masterLo - leak;
            if (least > kToneLin * linOf(-kJudgedBelowDb) && level < must * linOf(-kLevelToleranceDb))
                return fail(fmt("mixer frames [%" PRIu64 ", %" PRIu64 "): %s sounds at %.1f dBFS, the commands leave "
                                "it at %.1f at least",
                                w0, w1, s.isrc.c_str(), dbOf(level), dbOf(must)) +
                            history(pcm, at, w0, src));
        }
    }

    // What another tone may leak into tone `src` over mixer frames [w0, w1): a tone cut off,
    // begun or switched inside the window spreads over the spectrum (these windows are
    // rectangular), about kLeakBelowDb under its level, and so does every tone while the
    // master gain glides; a fading one leaks less.
    double leakInto(int src, std::uint64_t w0, std::uint64_t w1, bool gliding) const {
        const std::uint64_t a = w0 > kSlack ? w0 - kSlack : 0, b = w1 + kSlack;
        const auto inside = [&](std::uint64_t f) { return f >= a && f <= b; };
        const auto meets = [&](std::uint64_t lo, std::uint64_t hi) { return lo <= b && hi >= a; };
        double most = 0;
        for (const ModelVoice& v : voices_) {
            const Profile& up = v.bound(true);
            if (up.end <= a || v.startLo() > b) continue;
            if (v.segs.size() == 1 && v.segs.front().src == src) continue;  // its own tone is bounded already
            // A voice plays out (a song or clip ends) its length after its start, which the
            // model knows only within a span (the frames a command took, a start position's
            // tolerance): it may end at any frame of the span its length later, not only where
            // the bounds put it (a clip that played out there, 0.5 s after the lower bound's end
            // and before the upper's, put its neighbours' bins 57 dB under its level).
            const auto tol = static_cast<std::uint64_t>(std::ceil(v.startTol * kRate));
            const std::uint64_t playedOutLo = sat(v.startLo(), v.remaining);
            bool edge = gliding || inside(v.startLo()) || inside(v.startHi()) || inside(up.end) ||
                        inside(v.bound(false).end) ||
                        (playedOutLo < up.end &&
                         meets(playedOutLo - std::min(playedOutLo, tol), sat(sat(v.startHi(), v.remaining), tol)));
            for (std::size_t k = 1; k < v.segs.size() && !edge; ++k) edge = v.segs[k].lo <= b && v.segs[k].hi >= a;
            for (const Event& e : v.events) edge = edge || (e.kind == Event::Kind::Cut && e.lo <= b && e.hi >= a);
            double below = edge ? kLeakBelowDb : std::numeric_limits<double>::infinity();
            // A fade comes at the frame its rule acts: "play", "seek" and a clip at the moment
            // the command is taken, which the model knows only within the frames the command
            // took (a decoder's start, a wait for a voice). The bounds put it at the ends of
            // that span, yet it may come at any frame of it, and leaks as a fade wherever it
            // falls: a song so faded over 256 frames 0.75 s into the 0.96 s a play took put its
            // neighbours' bins 51 dB under its level. So does a fade the rules allow but do not
            // require (a clip over silence that a "pause" or "seek" may end), which is in
            // neither bound's pieces: a clip so ended put its neighbours' bins 58 dB under.
            for (const Event& e : v.events)
                if (e.kind != Event::Kind::Cut && e.lo <= b && sat(e.hi, e.lenHi) >= a)
                    below = std::min(below, kFadeLeakBelowDb);
            for (const bool upper : {true, false})
                for (const Piece& p : v.bound(upper).pieces)
                    if (p.curve != Piece::Curve::Flat && p.from <= b && sat(p.from, p.len) >= a)
                        below = std::min(below, kFadeLeakBelowDb);
            if (std::isfinite(below)) most = std::max(most, up.extreme(a, b, true) * v.gainHi * kToneLin * linOf(-below));
        }
        return most;
    }

    // The tone's level and bounds over the windows before a failing one, for the report.
    std::string history(const std::vector<std::int16_t>& pcm, std::uint64_t at, std::uint64_t w0, int src) const {
        std::string out = "\nits level (dBFS) and bounds before (master gain included):";
        for (std::uint64_t k = std::min<std::uint64_t>(at / kWindow, 6); k > 0; --k) {
            const std::uint64_t a = at - k * kWindow, w = w0 - k * kWindow;
            const auto [masterLo, masterHi] = masterRange(w, w + kWindow);
            const auto [most, least] = toneBounds(src, w, w + kWindow);
            out += fmt("\n  [%" PRIu64 ", +2400): %.1f in %.1f..%.1f", w,
                       test::toneDbfs(pcm, 2, 0, kRate, sourceOf(src).hz, {a, kWindow}), dbOf(least * masterLo),
                       dbOf(most * masterHi));
        }
        return out;
    }

    // No tone rises from one 10 ms window to the next more than a start or a fade-in allows:
    // pcm frames [at, at + 2 windows) hold mixer frames from w (the first window's).
    void checkStep(const std::vector<std::int16_t>& pcm, std::uint64_t at, std::uint64_t w) {
        if (at < kStepWindow) return;
        at -= kStepWindow;
        w -= kStepWindow;
        const auto [masterLo, masterHi] = masterRange(w > kGlide ? w - kGlide : 0, w + 2 * kStepWindow);
        if (masterHi - masterLo > 1e-9) return;  // the master gain glides
        for (int src = 0; src <= kClipSource; ++src) {
            const Source& s = sourceOf(src);
            const double before = linOf(test::toneDbfs(pcm, 2, 0, kRate, s.hz, {at, kStepWindow}));
            const double after = linOf(test::toneDbfs(pcm, 2, 0, kRate, s.hz, {at + kStepWindow, kStepWindow}));
            // Voices of one tone add with any phase: one that falls silent may unmask another,
            // so where more than one plays the tone a fall counts as much as a rise.
            double rise = 0, fall = 0, most = 0;
            int playing = 0;
            const std::uint64_t a = w > kSlack ? w - kSlack : 0;
            for (const ModelVoice& v : voices_) {
                const auto [hi, loAfter] = contribution(v, src, w + kStepWindow, w + 2 * kStepWindow + kSlack);
                const auto [hiBefore, lo] = contribution(v, src, a, w + kStepWindow);
                rise += std::max(0.0, hi - lo);
                fall += std::max(0.0, hiBefore - loAfter);
                most += hi;
                playing += hi > 0 || hiBefore > 0 ? 1 : 0;
            }
            if (playing > 1) rise += fall;
            // A tone no voice plays is the 50 ms windows' to judge: in 10 ms a neighbour's
            // switch leaks into it.
            if (most == 0) continue;
            // A step below -20 dB of a full tone is a neighbour's transient leaking in, not heard.
            const double allowed =
                (before + rise * masterHi) * linOf(kLevelToleranceDb) + linOf(-kGhostBelowDb) * kToneLin * masterHi;
            if (after > allowed)
                return fail(fmt("mixer frames [%" PRIu64 ", %" PRIu64 "): %s steps up from %.1f to %.1f dBFS within "
                                "10 ms, where the commands let it rise to %.1f at most",
                                w, w + 2 * kStepWindow, s.isrc.c_str(), dbOf(before), dbOf(after), dbOf(allowed)));
        }
    }

    // ---- Bookkeeping ------------------------------------------------------------------------------

    void stopEarly(const std::string& why) {
        stopped_ = true;
        stopReason_ = fmt("at frame %" PRIu64 ": ", now()) + why;
    }

    void note(std::string line) {
        if (!decoderStarts_.empty()) line += " [decoder start, periods:" + std::exchange(decoderStarts_, {}) + "]";
        trace_ = hash(trace_, line);
        log_.push_back(std::move(line));
        if (log_.size() > 40) log_.pop_front();
    }
    void fail(const std::string& what) {
        if (!failure_.empty()) return;
        failure_ = fmt("at frame %" PRIu64 ": ", now()) + what + "\nvoices the commands allow (mixer frames):";
        for (const ModelVoice& v : voices_) {
            const Profile& up = v.bound(true);
            const Profile& low = v.bound(false);
            if (sat(up.end, 10 * kRate) < now() && up.end > 0) continue;
            std::string versions;
            for (const Segment& s : v.segs)
                versions += fmt(" %s/%" PRIu64 "@%" PRIu64 "..%" PRIu64, sourceOf(s.src).isrc.c_str(), s.vid, s.lo, s.hi);
            failure_ += fmt("\n  %s: sounds at most %" PRIu64 "..%s, surely %" PRIu64 "..%" PRIu64 ", from %.3f s",
                            versions.c_str(), up.start, up.end == kNever ? "never" : std::to_string(up.end).c_str(),
                            low.start, low.end, v.startSec);
            for (const Event& e : v.events)
                failure_ += fmt("\n      %s at %" PRIu64 "..%" PRIu64 " over %" PRIu64 "..%" PRIu64 "%s",
                                e.kind == Event::Kind::Out ? "fade out" : e.kind == Event::Kind::Revive ? "revive" : "cut",
                                e.lo, e.hi, e.lenLo, e.lenHi, e.maybe ? " (maybe)" : "");
        }
    }

    const int steps_;
    std::mt19937_64 rng_;
    std::mt19937_64 decoderRng_;
    int fixedDecoderStart_ = -1;  // periods every decoder start lasts; -1: the seed chooses
    std::string decoderStarts_;   // those of the call under way, for its line in the log
    std::uint64_t trace_ = kHashBasis;
    RunAheadStream rig_;
    std::vector<std::shared_ptr<const Track>> tracks_;
    std::vector<std::shared_ptr<const Track>> clips_;
    std::deque<std::string> log_;
    std::string failure_;
    bool stopped_ = false;
    std::string stopReason_;

    std::vector<ModelVoice> voices_;
    int lead_ = -1;           // the song's voice (possibly not begun), -1 while none leads
    bool playing_ = false;
    std::vector<Alt> songAlts_;  // the song while no voice leads (paused, stopped, held by a clip)
    std::vector<Alt> scratch_;
    double heldPos_ = 0, heldTol_ = 0;  // where it stands meanwhile, s
    int clip_ = -1;
    std::uint64_t clipId_ = 0, clipIds_ = 0;
    bool clipHolds_ = false;    // the clip took the song over and gives it back
    bool clipMayEnd_ = false;   // no rule says whether the clip ends now
    int heldVoice_ = -1;        // the song's voice fading down under the clip
    bool heldMaybe_ = false;    // that voice may not have begun when the clip took it over
    Span takeOverEnd_{};        // when that fade ends
    std::uint64_t takeOverFrom_ = 0;  // the latest frame it begins
    std::uint64_t comebackFade_ = 0;  // the song's fade back in after the clip
    std::vector<Segment> keptSwitch_;  // the last switch still to come at the take-over (none: empty)
    int comeback_ = -1;         // the song's voice a clip that played out gave back
    std::vector<std::uint64_t> clipEndedDue_;
    int settledComeback_ = -1;  // the song a clip's end gave back at the command being taken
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

// The seeds to run: ZARN_RANDOMISED_SEED=n alone, ZARN_RANDOMISED_SEEDS=a-b a range, else
// 1..kSeeds.
std::vector<std::uint64_t> seedsToRun() {
    std::uint64_t first = 1, last = kSeeds;
    if (const std::uint64_t only = envNumber("ZARN_RANDOMISED_SEED", 0); only != 0) {
        first = last = only;
    } else if (const char* range = std::getenv("ZARN_RANDOMISED_SEEDS"); range != nullptr && *range != '\0') {
        char* rest = nullptr;
        first = std::strtoull(range, &rest, 10);
        last = *rest == '-' ? std::strtoull(rest + 1, nullptr, 10) : first;
    }
    std::vector<std::uint64_t> seeds;
    for (std::uint64_t s = std::max<std::uint64_t>(first, 1); s <= last; ++s) seeds.push_back(s);
    return seeds;
}

TEST(EngineRandomised, WhatSoundsIsWhatTheCommandsAndStatusSay) {
    const int steps = static_cast<int>(envNumber("ZARN_RANDOMISED_STEPS", 40));
    const bool digests = envNumber("ZARN_RANDOMISED_DIGEST", 0) != 0;
    const std::uint64_t timings = envNumber("ZARN_RANDOMISED_TIMINGS", 0);
    const std::vector<std::uint64_t> seeds = seedsToRun();
    const bool only = seeds.size() == 1;
    int early = 0;
    for (const std::uint64_t seed : seeds) {
        Session session(seed, steps, timings);
        const std::string failure = session.run();
        // The digest tells two runs of a seed apart: equal digests, the same session.
        if (digests) std::printf("seed %" PRIu64 " steps %d digest %016" PRIx64 "\n", seed, steps, session.digest());
        if (!failure.empty())
            ADD_FAILURE() << "seed " << seed << " (ZARN_RANDOMISED_SEED=" << seed << " ZARN_RANDOMISED_STEPS=" << steps
                          << (timings != 0 ? " ZARN_RANDOMISED_TIMINGS=" + std::to_string(timings) : std::string())
                          << ", digest " << fmt("%016" PRIx64, session.digest()) << "), " << failure
                          << "\nlast commands:\n"
                          << session.log();
        // ZARN_RANDOMISED_PCM=path keeps a lone seed's stream, raw 16-bit stereo at 48 kHz.
        if (const char* path = std::getenv("ZARN_RANDOMISED_PCM"); only && path != nullptr && *path != '\0')
            session.writeStream(path);
        if (session.stoppedEarly()) {
            ++early;
            std::printf("seed %" PRIu64 " ended early %s\n", seed, session.stopReason().c_str());
            if (only) std::printf("last commands:\n%s", session.log().c_str());
        }
    }
    // A session ends early where the model cannot follow (busy, a clip cut to make room); the
    // count tells how much of the mix was judged.
    std::printf("%zu seed(s) of %d steps, %d ended early\n", seeds.size(), steps, early);
}

// Short sessions through the same model, each a meeting of commands that once sounded other
// than the rules say.
struct Directed {
    const char* name;
    std::function<void(Session&)> script;
};

const int A = 0, A2 = 1, B = 2, C = 3, C2 = 4, D = 5, E = 6;

const std::vector<Directed>& directed() {
    static const std::vector<Directed> cases = {
        {"a crossfade while a crossfade is under way",
         [](Session& s) {
             s.play(A, 0, 0), s.advance(1), s.crossfade(B, 8, 0, 0), s.advance(3), s.crossfade(D, 1, 0, 0), s.advance(4);
         }},
        {"a play while a crossfade is under way",
         [](Session& s) { s.play(A, 0, 0), s.advance(1), s.crossfade(B, 8, 0, 0), s.advance(3), s.play(D, 0, 0), s.advance(4); }},
        {"a seek while a crossfade is under way",
         [](Session& s) { s.play(A, 0, 0), s.advance(1), s.crossfade(B, 8, 0, 0), s.advance(3), s.seek(2), s.advance(4); }},
        {"a clip over a crossfade under way and one waiting",
         [](Session& s) {
             s.play(A, 0, 0), s.advance(1), s.crossfade(B, 10, 0, 0), s.advance(1), s.crossfade(D, 2, 5, 3);
             s.advance(0.5), s.clip(0, 0.8), s.advance(6);
         }},
        {"a play while a clip fades the song down",
         [](Session& s) { s.play(A, 0, 0), s.advance(1), s.clip(1, 5), s.advance(1), s.play(B, 0, 0), s.advance(2); }},
        {"a play over two pending swaps",
         [](Session& s) { s.play(A, 0, 0), s.advance(1), s.swap(3), s.swap(5), s.play(B, 0, 0), s.advance(6); }},
        {"a swap of a pending crossfade, then a later crossfade",
         [](Session& s) {
             s.play(A, 0, 0), s.advance(1), s.crossfade(C, 2, 3, 0), s.swap(4), s.crossfade(D, 2, 8, 0), s.advance(11);
         }},
        {"a swap right after clipStop",
         [](Session& s) {
             s.play(A, 0, 0), s.advance(1), s.clip(1, 5), s.advance(2), s.clipStop(), s.advance(0.05), s.swap(0.05);
             s.advance(3);
         }},
        {"a swap that cannot come within the song, from an offset",
         [](Session& s) { s.play(A, 10, 0), s.advance(1), s.swap(1e308), s.advance(2); }},
        {"a clip over a pending swap",
         [](Session& s) { s.play(A, 0, 0), s.advance(2), s.swap(3), s.advance(0.5), s.clip(0, 0.8), s.advance(5); }},
        {"a pause over a pending swap",
         [](Session& s) { s.play(C, 0, 0), s.advance(2), s.swap(3), s.advance(0.5), s.pause(), s.advance(0.5), s.resume(), s.advance(4); }},
        {"a clip over a crossfade under way, with one waiting to start within the clip's fade",
         [](Session& s) {
             s.play(A, 0, 0), s.advance(1), s.crossfade(B, 9.61, 0, 0), s.advance(1.55), s.crossfade(D, 2.47, 2.297, 0);
             s.advance(0.59), s.clip(1, 7), s.advance(4);
         }},
        {"a swap of a crossfade waiting, then another crossfade waiting",
         [](Session& s) {
             s.play(A, 0, 0), s.advance(1), s.pause(), s.crossfade(A, 2.419, 1.826, 13.616), s.swap(3.972);
             s.crossfade(C2, 2.611, 6.755, 0), s.advance(0.1), s.advance(8);
         }},
        {"a swap that switches sooner than two swaps waiting",
         [](Session& s) {
             s.play(A, 17.282, 0), s.advance(0.42), s.swap(1.714), s.swap(3.617), s.advance(0.04), s.swap(0.05);
             s.advance(5);
         }},
        {"swaps of a crossfade waiting behind a swapped one",
         [](Session& s) {
             s.play(B, 0, 0), s.advance(1), s.crossfade(C, 1.8, 1.0, 0), s.swap(0.28), s.crossfade(A2, 0.72, 6.5, 0);
             s.advance(0.64), s.swap(0.78), s.swap(1.757), s.advance(3);
         }},
        {"a clip over a crossfade waiting to start",
         [](Session& s) {
             s.play(D, 0, 0), s.advance(1), s.crossfade(C, 1.1, 1.35, 17.6), s.advance(0.03), s.clip(0, 3.6);
             s.advance(4);
         }},
        {"a delayed start that waits for a free voice",
         [](Session& s) {
             s.play(A, 0, 0), s.advance(1), s.crossfade(B, 8, 0, 0), s.advance(1), s.crossfade(C, 8, 0, 0), s.advance(1);
             s.crossfade(D, 8, 0, 0), s.advance(1), s.crossfade(A2, 0.2, 2, 0), s.advance(0.5), s.advance(2.5);
         }},
        {"a crossfade that cannot start within the session, then a play",
         [](Session& s) { s.play(A, 0, 0), s.advance(1), s.crossfade(B, 1, 1e308, 0), s.advance(1), s.play(D, 0, 0), s.advance(1); }},
        {"clipStop while the song fades down over a pending swap",
         [](Session& s) {
             s.play(A, 0, 0), s.advance(1), s.swap(2), s.advance(0.5), s.clip(0, 2), s.advance(0.5), s.clipStop();
             s.advance(3);
         }},
        {"clipStop while the song fades down after swaps there and back",
         [](Session& s) {
             s.play(A, 9, 0), s.advance(1), s.swap(0.96), s.swap(2.43), s.advance(3), s.clip(1, 3.2), s.advance(2.1);
             s.clipStop(), s.advance(4);
         }},
        {"clipStop while the song fades down after one swap, the swap back cancelled",
         [](Session& s) {
             s.play(A, 9, 0), s.advance(1), s.swap(0.96), s.swap(2.43), s.advance(1.5), s.clip(1, 3.2), s.advance(2.1);
             s.clipStop(), s.advance(4);
         }},
        {"a clip right after a clip that played out, a poll between",
         [](Session& s) { s.play(A, 0, 0), s.advance(1), s.clip(0, 0.3), s.advance(1.9), s.clip(1, 0.5), s.advance(4.5); }},
        {"a delayed crossfade right after clipStop",
         [](Session& s) {
             s.play(A, 0, 0), s.advance(1), s.clip(0, 0.5), s.advance(1), s.clipStop(), s.crossfade(C, 1, 2.5, 0);
             s.advance(5);
         }},
        {"a swap at once after clipStop",
         [](Session& s) {
             s.play(A, 0, 0), s.advance(1), s.clip(1, 0.3), s.advance(1.5), s.clipStop(), s.swap(0.05), s.advance(2);
         }},
        {"a crossfade that cancels a waiting one leaves the fade under way",
         [](Session& s) {
             s.play(A, 0, 0), s.advance(1), s.crossfade(B, 3, 0, 0), s.advance(0.5), s.crossfade(C, 1.6, 0.6, 0);
             s.advance(0.2), s.crossfade(D, 4.3, 0, 0), s.advance(6);
         }},
        {"a clip over three waiting swaps",
         [](Session& s) {
             s.play(A, 0, 0), s.advance(1), s.swap(3), s.swap(4), s.swap(5), s.clip(0, 0.8), s.advance(4);
         }},
        {"a play over three waiting swaps",
         [](Session& s) { s.play(A, 0, 0), s.advance(1), s.swap(3), s.swap(4), s.swap(5), s.play(B, 0, 0), s.advance(3); }},
        {"a crossfade over three waiting swaps",
         [](Session& s) {
             s.play(A, 0, 0), s.advance(1), s.swap(3), s.swap(4), s.swap(5), s.crossfade(B, 2, 0, 0), s.advance(3);
         }},
        {"a slow crossfade start over three waiting swaps, the song begun in the frame it asked for",
         [](Session& s) {
             s.play(C, 40, 0), s.swap(1.1), s.swap(2.2), s.swap(3.2), s.crossfade(E, 2.4, 0, 0), s.advance(4);
         }},
        {"a start ends a voice on a longer fade sooner",
         [](Session& s) { s.play(A, 0, 0), s.advance(1), s.play(B, 0, 2), s.advance(0.3), s.play(D, 0, 0), s.advance(3); }},
        {"a fourth swap while three wait",
         [](Session& s) {
             s.play(A, 0, 0), s.advance(1), s.swap(3), s.swap(4), s.swap(5), s.swap(6), s.advance(8);
         }},
        {"clipStop over three waiting swaps turns the version that sounds back up, then switches to the last one's",
         [](Session& s) {
             s.play(A, 0, 0), s.advance(1), s.swap(3), s.swap(4), s.swap(5), s.clip(0, 3), s.advance(0.5);
             s.clipStop(), s.advance(3), s.advance(3);
         }},
        {"a clip right after clipStop over a kept swap, its switch passed or still ahead",
         [](Session& s) {
             s.play(A, 0, 0), s.advance(1), s.swap(0.5), s.advance(0.3), s.clip(0, 2), s.advance(1), s.clipStop();
             s.clip(1, 0.5), s.advance(5);
             s.swap(3), s.advance(0.3), s.clip(0, 2), s.advance(1), s.clipStop(), s.clip(1, 0.5), s.advance(5);
         }},
        {"a seek right after clipStop over a kept swap starts the new version",
         [](Session& s) {
             s.play(A, 0, 0), s.advance(1), s.swap(3), s.advance(0.3), s.clip(0, 2), s.advance(0.5), s.clipStop();
             s.seek(5), s.advance(2);
         }},
        {"a swap, then a clip, right after clipStop started the song anew",
         [](Session& s) {
             s.play(A, 0, 0), s.advance(1), s.clip(0, 0.5), s.advance(1), s.clipStop(), s.swap(0.3), s.clip(1, 2);
             s.advance(4);
         }},
        {"clipStop starts the song anew while voices given way by the clip still fade",
         [](Session& s) {
             s.play(A, 0, 0), s.advance(1), s.play(B, 0, 5), s.advance(1), s.crossfade(D, 6, 0, 0), s.advance(1);
             s.crossfade(C, 1, 2.7, 0), s.advance(0.5), s.clip(0, 2.9), s.advance(0.25), s.clipStop(), s.advance(4);
         }},
        {"a play at the very frame of a swap's switch, a voice still fading",
         [](Session& s) {
             s.play(A, 0, 0), s.advance(1), s.play(C, 0, 3), s.advance(0.5), s.swap(0), s.advance(0.02);
             s.play(D, 0, 2), s.advance(3);
         }},
        {"a play over three waiting swaps whose decoder start outlasts the start of the seek before it",
         [](Session& s) {
             s.play(A, 0, 0), s.advance(1), s.seek(10.7), s.swap(1.9), s.swap(2.3), s.swap(3.1);
             s.decoderStartsOver(75), s.play(E, 0, 0), s.advance(2);
         }},
        {"a play and a seek whose decoder starts outlast the song they replace (no ended for it)",
         [](Session& s) {
             s.play(D, 24.9, 0), s.advance(0.05), s.decoderStartsOver(30), s.play(E, 0, 0), s.advance(1);
             s.decoderStartsOver(0), s.play(E, 19.93, 0), s.advance(0.05), s.decoderStartsOver(30), s.seek(3);
             s.advance(1);
         }},
    };
    return cases;
}

TEST(EngineRandomised, DirectedMeetingsFollowTheSameRules) {
    for (const Directed& d : directed()) {
        Session session(1, 0);
        // A decoder's start lasts 15 periods unless the case says otherwise: well past the
        // start margin, as on a busy machine.
        session.decoderStartsOver(15);
        const std::string failure = session.run(d.script);
        if (!failure.empty())
            ADD_FAILURE() << d.name << ": " << failure << "\nlast commands:\n" << session.log();
    }
}

}  // namespace
}  // namespace zarn::host
