#pragma once
// Helpers for tests that run against the private sound server that the "pulse-server"
// fixture starts (tests labelled "soundcard"; the PULSE_* variables point at it). The
// fixture's cards, the first of them the default: zarn_desk "Desk Speakers",
// zarn_cafe "Café Speakers (USB)", zarn_studio "Studio Monitors"; all play at real-time pace.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::test {

struct ToolResult {
    int status = -1;                 // exit status; -1 when the program could not run
    std::string out;                 // what it wrote on standard output
};

// Runs a program found in PATH with these arguments (no shell), feeding `input` on its
// standard input; its standard error is discarded.
ToolResult runTool(const std::vector<std::string>& argv, std::string_view input = {});

// Whether the private sound server answers.
bool soundServerUp();

// The identifier the sound-card layer lists for a server sink: the sink name's bytes in hex.
std::string sinkHexId(std::string_view sinkName);

// Streams of ours (keepers not counted) that the server plays on the sink of this name.
int streamsOn(std::string_view sinkName);
// The server's indices of those streams, in its order: a stream that is closed and opened
// again comes back under a new index.
std::vector<std::string> streamIdsOn(std::string_view sinkName);

// Makes this sink the server's default again (tests that change the default restore it).
bool setDefaultSink(std::string_view sinkName);

// Waits until `done` holds, checking every 10 ms; false on timeout.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// What the sink of this name plays, recorded from its monitor: `ms` milliseconds of it by
// the server's clock, however long the recorder takes to start and however late it is
// served on a loaded machine (up to 10 s more). Interleaved 16-bit stereo at 48000 Hz;
// shorter (or empty) only when the recorder failed.
std::vector<std::int16_t> recordMonitor(std::string_view sinkName, int ms);

// A recording of a sink's monitor that runs in the background while the test acts, until
// stop(). Interleaved 16-bit stereo at 48000 Hz.
class MonitorRecording {
public:
    explicit MonitorRecording(std::string_view sinkName);
    ~MonitorRecording();             // stops
    MonitorRecording(const MonitorRecording&) = delete;
    MonitorRecording& operator=(const MonitorRecording&) = delete;

    // Waits until the recording holds at least `frames` frames; false on timeout or when
    // the recorder ended.
    bool waitFrames(std::uint64_t frames, std::chrono::milliseconds timeout);
    // Ends the recorder and returns everything it recorded.
    std::vector<std::int16_t> stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Fills a sink with the server's largest number of streams (silent sine generators of the
// server's own), so that it stays listed but refuses any new stream. The fillers go at
// destruction (declare it after the card it fills, so it goes first) or with empty().
class CardFiller {
public:
    explicit CardFiller(std::string_view sinkName);
    ~CardFiller();
    CardFiller(const CardFiller&) = delete;
    CardFiller& operator=(const CardFiller&) = delete;

    [[nodiscard]] bool full() const { return full_; }  // the sink holds the most streams it takes
    void empty();                    // unloads every filler: the sink takes streams again

private:
    std::string sink_;               // empty once emptied
    std::vector<int> modules_;
    bool full_ = false;
};

// A null sink of a test's own, with a name no other test uses, removed at destruction when
// still present. Without a keeper stream it is not settled: a new stream on it gets a
// couple of periods, then may wait up to 2 s for the sink's next render block.
class TestCard {
public:
    explicit TestCard(std::string_view description);
    ~TestCard();
    TestCard(const TestCard&) = delete;
    TestCard& operator=(const TestCard&) = delete;

    [[nodiscard]] bool present() const { return module_ >= 0; }
    [[nodiscard]] const std::string& sinkName() const { return sink_; }
    [[nodiscard]] const std::string& description() const { return description_; }
    [[nodiscard]] std::string hexId() const { return sinkHexId(sink_); }

    bool plugIn();                   // (re)creates the sink under the same name
    bool unplug();                   // suspend + unload in one go: what an unplugged card does
    bool unload();                   // plain unload: the server ends bound streams silently
    bool makeDefault();

private:
    std::string sink_;
    std::string description_;
    int module_ = -1;
};

}  // namespace zarn::test
