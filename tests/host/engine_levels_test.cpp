// ctest-labels: threaded
// The level that leaves an engine and the level its status reports: a room attenuation
// never amplifies, the balance stays within the limiter's ceiling, and after a lost output
// neither the old song's last frames nor its meter reading come back. Judged on what the
// simulated card plays (the Stage renders only the periods the test lets through) and on
// what a manually rendered output received.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "main/host.h"
#include "support/engine_rig.h"
#include "support/engine_stage.h"

namespace zarn::host {
namespace {

using test::makeSong;
using test::rmsDbfs;
using test::Stage;
using test::toneSignal;
using test::Window;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kCeilingDbfs = -0.5;  // the limiter's

// Samples at full scale (clipped) in a window of interleaved stereo.
std::size_t fullScaleSamples(const std::vector<std::int16_t>& pcm, Window w) {
    std::size_t n = 0;
    for (std::uint64_t f = w.first; f < w.first + w.count && 2 * f + 1 < pcm.size(); ++f)
        for (int k = 0; k < 2; ++k) n += std::abs(static_cast<int>(pcm[2 * f + k])) >= 32767;
    return n;
}

// Largest magnitude of one channel in a window, dBFS.
double channelPeakDbfs(const std::vector<std::int16_t>& pcm, int channel, Window w) {
    int peak = 0;
    for (std::uint64_t f = w.first; f < w.first + w.count && 2 * f + 1 < pcm.size(); ++f)
        peak = std::max(peak, std::abs(static_cast<int>(pcm[2 * f + static_cast<std::uint64_t>(channel)])));
    return peak == 0 ? -kInf : 20 * std::log10(peak / 32768.0);
}

// A song played for a second under `room`; the capture, and the status at the end.
struct Played {
    std::vector<std::int16_t> pcm;
    EngineStatus status;
};
Played playUnder(const RoomSettings& room, double amplitude) {
    Stage st;
    st.open({makeSong("a", 2, toneSignal(1000, amplitude))});  // no loudness: played at 0 dB
    st->setRoom(room);
    EXPECT_EQ(st->play("a", 0, 1, 0), PlayError::Ok);
    st.runSeconds(1);
    Played p;
    p.status = st->status();
    p.pcm = st.capture();
    return p;
}

const Window kSettled{24000, 19200};  // 0.5 s in: every glide is over

// The volume never lifts the master gain above unity, and neither does the attenuation: a
// positive one counts as 0 dB, a negative one attenuates.
TEST(EngineLevels, AttenuationNeverRaisesTheLevel) {
    const double amplitude = 0.7;  // -3.1 dBFS, below the limiter's knee
    const double plain = 20 * std::log10(amplitude / std::sqrt(2.0));
    struct Case { double attenuationDb, gainDb; };
    for (const Case c : {Case{0, 0}, Case{6, 0}, Case{12, 0}, Case{20, 0}, Case{-6, -6}}) {
        SCOPED_TRACE(c.attenuationDb);
        RoomSettings room;
        room.attenuationDb = c.attenuationDb;
        const Played p = playUnder(room, amplitude);
        EXPECT_NEAR(rmsDbfs(p.pcm, 2, kSettled), plain + c.gainDb, 0.05);
        EXPECT_EQ(fullScaleSamples(p.pcm, {0, p.pcm.size() / 2}), 0u);
    }
}

// Full balance folds both channels into one side (+6 dB for equal channels) and still
// stays within the limiter's ceiling; the status reports the level that was played.
TEST(EngineLevels, BalanceFoldsWithinTheCeiling) {
    struct Case { double pan; int loud, silent; };
    for (const Case c : {Case{0.0, 0, 1}, Case{1.0, 1, 0}}) {
        SCOPED_TRACE(c.pan);
        RoomSettings room;
        room.pan = c.pan;
        // Quiet: the fold law itself, L + R on one side, nothing on the other.
        const Played quiet = playUnder(room, 0.2);
        EXPECT_NEAR(channelPeakDbfs(quiet.pcm, c.loud, kSettled), 20 * std::log10(0.4), 0.05);
        EXPECT_LT(channelPeakDbfs(quiet.pcm, c.silent, kSettled), -100);

        // Loud: the fold would reach 1.8 x full scale; the limiter holds it at its ceiling.
        const Played loud = playUnder(room, 0.9);
        EXPECT_EQ(fullScaleSamples(loud.pcm, {0, loud.pcm.size() / 2}), 0u);
        const double peak = channelPeakDbfs(loud.pcm, c.loud, kSettled);
        EXPECT_NEAR(peak, kCeilingDbfs, 0.2);
        EXPECT_NEAR(loud.status.levelDb, peak, 0.1);
        EXPECT_LT(loud.status.levelDb, 0.0);
        EXPECT_GT(loud.status.reductionDb, 5.0);  // 1.8 x full scale in, the ceiling out
    }
}

// An output lost while a loud song plays: the status reads silence (null on the wire) as
// long as nothing renders, and the first block after the next open holds nothing of the
// old song: the chain's filters start again from silence.
TEST(EngineLevels, ALostOutputLeavesNoTraceOfTheOldSong) {
    auto owned = std::make_unique<test::ManualOutput>(480);
    test::ManualOutput* out = owned.get();
    Engine e(std::move(owned), 48000);
    e.addTrack(makeSong("a", 10, toneSignal(1000, 0.9)));
    ASSERT_EQ(e.play("a", 0, 1, 0), PlayError::Ok);
    out->renderPeriods(50);
    ASSERT_GT(e.status().levelDb, -3.0);

    // The default card stops and will not open again: the output is lost.
    out->event = "stopped";
    out->refused = "";
    const std::vector<EngineEvent> events = e.poll(EngineClock::now());
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].kind, EngineEvent::Kind::Lost);
    EngineStatus status = e.status();
    EXPECT_FALSE(status.outputOpen);
    EXPECT_EQ(status.levelDb, -kInf);
    EXPECT_EQ(status.reductionDb, 0.0);
    EXPECT_TRUE(statusJson(status)["levelDb"].is_null());

    out->refused = "\x01";
    ASSERT_EQ(e.resume(2), PlayError::Ok);
    status = e.status();
    EXPECT_TRUE(status.outputOpen);
    EXPECT_EQ(status.levelDb, -kInf);  // open, nothing rendered yet
    const std::size_t reopened = out->rendered.size();
    out->renderPeriods(1);  // the song comes back two periods on: this block is silent
    ASSERT_EQ(out->rendered.size(), reopened + 2 * 480);
    for (std::size_t i = reopened; i < out->rendered.size(); ++i)
        ASSERT_EQ(out->rendered[i], 0.0f) << "frame " << (i - reopened) / 2 << " of the new open";
    EXPECT_EQ(e.status().levelDb, -kInf);
    out->renderPeriods(10);
    EXPECT_GT(e.status().levelDb, -3.0);  // the song is back
}

}  // namespace
}  // namespace zarn::host
