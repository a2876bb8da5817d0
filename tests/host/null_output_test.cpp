// ctest-labels: threaded
#include "host/null_output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host/pcm16.h"
#include "support/driven_clock.h"

namespace zarn::host {
namespace {

namespace fs = std::filesystem;
using test::DrivenClock;
using test::PeriodScript;

// One millisecond in nanoseconds, the unit that the driven clock advances by and that period start
// times are compared in; a 480-frame period at 48 kHz is 10 * kMs.
constexpr std::int64_t kMs = 1'000'000;

// A fresh directory per test, removed afterwards.
class NullOutputFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep parallel ctest processes and different
        // tests out of each other's files; the removal first clears anything a crashed earlier run
        // left behind.
        dir_ = fs::temp_directory_path() /
               ("zarn-null-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::vector<std::uint8_t> readAll(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Little-endian read. The top byte is widened to 32 bits before the 24-bit shift, because a
    // promoted int shifted that far would overflow for bytes of 0x80 and above.
    static std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
        return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
    }
    static std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
        return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
    }
    // Reinterprets the little-endian 16-bit pattern as a signed sample.
    static std::int16_t s16(const std::vector<std::uint8_t>& b, std::size_t at) {
        return static_cast<std::int16_t>(u16(b, at));
    }

    fs::path dir_;
};

// The ASSERTs return only from this helper, so a caller keeps running after a failed open.
void play(NullOutput& out, PeriodScript& script, std::uint32_t rate, const std::string& name = "") {
    std::string error;
    ASSERT_TRUE(out.open(name, rate, script.callback(), error)) << error;
    ASSERT_TRUE(script.finish(out));
}

TEST(NullOutput, AnswersToItsTwoCardNamesAndTheDefault) {
    // A period of 0 falls back to 480 frames, and the period size still reads 480 after every
    // close below.
    NullOutput out("", 0);
    EXPECT_EQ(out.periodFrames(), 480u);
    EXPECT_EQ(NullOutput("", 256).periodFrames(), 256u);
    const auto silence = [](float* o, std::uint32_t f, std::uint32_t ch) {
        std::fill(o, o + std::size_t{f} * ch, 0.0f);
    };
    struct Case { const char* name; bool opens; bool present; };
    // Names match exactly: a different case, an unknown letter or a trailing space is refused. The
    // empty name opens the default device but is not itself a device name.
    const Case cases[] = {{"", true, false},
                          {"Null Output A", true, true},
                          {"Null Output B", true, true},
                          {"null output a", false, false},
                          {"Null Output Z", false, false},
                          {"Null Output A ", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error = "untouched";
        // Each case opens over a running output, so a refused name must also leave the output
        // closed, and an accepted one must leave the error string as it was.
        ASSERT_TRUE(out.open("Null Output A", 48000, silence, error));  // a running thread first
        EXPECT_EQ(out.open(c.name, 48000, silence, error), c.opens);
        EXPECT_EQ(out.isOpen(), c.opens);
        EXPECT_EQ(error, c.opens ? std::string("untouched")
                                 : "no playback device named \"" + std::string(c.name) + "\"");
        EXPECT_EQ(out.hasDevice(c.name), c.present);
        EXPECT_EQ(out.takeEvent(), "");
        out.close();
        EXPECT_FALSE(out.isOpen());
        EXPECT_EQ(out.periodFrames(), 480u);
    }
}

TEST(NullOutput, FloatTo16BitRule) {
    struct Case { float in; std::int16_t out; };
    // The results fit scaling by 32767, rounding to nearest and clamping to [-32768, 32767], with
    // NaN giving 0. For example, 0.5 gives 16383.5, which becomes 16384; -1.00002 gives about
    // -32767.66, which becomes -32768; but -1.0 gives exactly -32767.
    const Case cases[] = {{1.0f, 32767},   {-1.0f, -32767},     {0.5f, 16384},      {-0.5f, -16384},
                          {2.0f, 32767},   {-2.0f, -32768},     {NAN, 0},           {INFINITY, 32767},
                          {-INFINITY, -32768}, {0.0f, 0},       {-0.0f, 0},         {1e-6f, 0},
                          {0.25f, 8192},   {-0.25f, -8192},     {-1.00002f, -32768}};
    for (const Case& c : cases) EXPECT_EQ(floatToPcm16(c.in), c.out) << c.in;
}

// Period k starts at the first render plus k periods; after a stall every period whose
// deadline has passed renders at once and none is skipped.
TEST(NullOutput, AbsoluteDeadlinesNeverSkipAPeriod) {
    // A stall of 3.5 periods and one of 30 periods. The clock jumps while period 5, due at 50 ms,
    // is rendering.
    for (const std::int64_t stallNs : {35 * kMs, 300 * kMs}) {
        SCOPED_TRACE(stallNs);
        DrivenClock clock;
        NullOutput out("", 480, &clock);
        PeriodScript script(clock, 60);
        script.onPeriod = [&](std::uint32_t index) {
            if (index == 5) clock.advance(stallNs);
        };
        play(out, script, 48000);
        const auto& s = script.starts();
        ASSERT_EQ(s.size(), 60u);
        // For the 35 ms stall, the stall ends at 85 ms. Periods 6 to 8 (due at 60, 70 and 80 ms)
        // all start at 85 ms, and period 9 starts on time at 90 ms.
        const std::int64_t stallEnd = 50 * kMs + stallNs;
        for (std::size_t k = 0; k < s.size(); ++k) {
            const std::int64_t due = static_cast<std::int64_t>(k) * 10 * kMs;
            ASSERT_EQ(s[k] - s[0], k <= 5 ? due : std::max(due, stallEnd)) << "period " << k;
        }
    }
}

TEST_F(NullOutputFiles, CaptureSpansReopensAndGetsItsHeaderAtDestruction) {
    const fs::path path = dir_ / "engine-1.wav";
    DrivenClock clock;
    {
        NullOutput out(path.string(), 480, &clock);
        PeriodScript a(clock, 997);
        play(out, a, 48000, "Null Output A");
        // Until destruction the header is 44 zero bytes.
        const auto mid = readAll(path);
        // 997 periods of 480 frames at 4 bytes per frame (two 16-bit channels), after the
        // placeholder header.
        ASSERT_EQ(mid.size(), 44u + 997u * 480u * 4u);
        EXPECT_EQ(std::vector<std::uint8_t>(mid.begin(), mid.begin() + 44), std::vector<std::uint8_t>(44, 0));

        // The constructor's path is the capture file, and the open's name argument does not
        // redirect it.
        PeriodScript b(clock, 3);  // another rate: appended, under the first open's header
        play(out, b, 44100, "");
    }
    const auto bytes = readAll(path);
    // (997 + 3) periods * 480 frames * 4 bytes is 1,920,000 data bytes. The RIFF size adds 36 for
    // the rest of the header, and the byte rate is 48000 * 4.
    ASSERT_EQ(bytes.size(), 44u + 1920000u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    EXPECT_EQ(u32(bytes, 4), 1920036u);
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32(bytes, 16), 16u);
    EXPECT_EQ(u16(bytes, 20), 1u);
    EXPECT_EQ(u16(bytes, 22), 2u);
    EXPECT_EQ(u32(bytes, 24), 48000u);
    EXPECT_EQ(u32(bytes, 28), 192000u);
    EXPECT_EQ(u16(bytes, 32), 4u);
    EXPECT_EQ(u16(bytes, 34), 16u);
    EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
    EXPECT_EQ(u32(bytes, 40), 1920000u);
    // The samples as played: the first open's ramp, then the second open's from frame 0.
    for (std::uint64_t f = 0; f < 480000; ++f) {
        // The second open's ramp restarts at frame 0 once the first 997 * 480 frames have passed.
        // The right channel carries the ramp negated.
        const std::uint64_t rampFrame = f < 997 * 480 ? f : f - 997 * 480;
        ASSERT_EQ(s16(bytes, 44 + f * 4), test::rampPcm(rampFrame)) << f;
        ASSERT_EQ(s16(bytes, 46 + f * 4), -test::rampPcm(rampFrame)) << f;
    }
}

TEST_F(NullOutputFiles, CaptureIsCreatedByTheFirstOpenThatCan) {
    const fs::path later = dir_ / "not-yet" / "capture.wav";
    DrivenClock clock;
    {
        NullOutput out(later.string(), 480, &clock);
        PeriodScript a(clock, 2);
        // The parent directory does not exist yet, so this open plays without writing anything.
        play(out, a, 48000);  // plays without capture
        EXPECT_FALSE(fs::exists(later));
        fs::create_directories(later.parent_path());
        PeriodScript b(clock, 2);
        play(out, b, 44100);  // creates it, under this open's rate
        EXPECT_TRUE(fs::exists(later));
    }
    const auto bytes = readAll(later);
    // Only the second open's two periods are captured, and the header takes that open's 44.1 kHz
    // rate.
    ASSERT_EQ(bytes.size(), 44u + 2u * 480u * 4u);
    EXPECT_EQ(u32(bytes, 24), 44100u);
    EXPECT_EQ(u32(bytes, 40), 2u * 480u * 4u);

    // No path, or a path that never opened: no file at all.
    const fs::path never = dir_ / "missing" / "x.wav";
    {
        NullOutput none("", 480, &clock);
        // A capture path whose directory is missing is never created, and neither is the
        // directory.
        NullOutput broken(never.string(), 480, &clock);
        PeriodScript c(clock, 2), d(clock, 2);
        play(none, c, 48000);
        play(broken, d, 48000);
    }
    EXPECT_FALSE(fs::exists(never));
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// On the real clock: never ahead of the absolute schedule.
TEST(NullOutput, RealClockNeverRunsAhead) {
    // The render thread increments this count while the test thread reads it.
    std::atomic<std::uint64_t> periods{0};
    NullOutput out("", 480);
    std::string error;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(out.open("", 48000, [&](float* o, std::uint32_t f, std::uint32_t ch) {
        std::fill(o, o + std::size_t{f} * ch, 0.0f);
        periods.fetch_add(1);
    }, error));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::uint64_t seen = periods.load();
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    out.close();
    // Periods are 10 ms on an absolute schedule with the first render at about t0, so at most
    // elapsed/10 + 1 can have started. The lower bound of 5 allows for a slow scheduler.
    EXPECT_LE(seen, static_cast<std::uint64_t>(elapsedMs / 10 + 1));
    EXPECT_GE(seen, 5u);
    const std::uint64_t atClose = periods.load();
    // Three periods' worth of waiting, long enough that a render thread still running would be
    // seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(periods.load(), atClose);  // no render after close returns
}

}  // namespace
}  // namespace zarn::host
