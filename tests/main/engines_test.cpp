// The control process's pure pieces of engine wiring: capture file names and the status
// object that transport replies and "pos" reports carry.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "main/host.h"

namespace zarn {
namespace {

using nlohmann::json;

// The path is dir, a slash, then the name with each byte outside A-Z, a-z and 0-9 turned into an
// underscore, then a hyphen, the number and ".wav". A trailing slash on dir is kept, giving "//",
// and "a/../b" becomes "a____b".
TEST(CaptureFilePath, EveryByteThatIsNotAnAsciiLetterOrDigitBecomesAnUnderscore) {
    struct Case { const char* dir; const char* name; const char* path; };
    const Case cases[] = {
        {"/tmp/cap", "Main Bar", "/tmp/cap/Main_Bar-77.wav"},
        {"/tmp/cap", "Main_Bar", "/tmp/cap/Main_Bar-77.wav"},
        {"/tmp/cap", "Caf\xC3\xA9", "/tmp/cap/Caf__-77.wav"},   // two bytes, two underscores
        {"/tmp/cap/", "a/../b", "/tmp/cap//a____b-77.wav"},
        {"d", "Z9z", "d/Z9z-77.wav"},
    };
    for (const Case& c : cases) EXPECT_EQ(captureFilePath(c.dir, c.name, 77), c.path) << c.name;
}

TEST(StatusJson, TenMembersAndLevelsNullWhenNotFinite) {
    host::EngineStatus st;
    st.playing = true;
    st.isrc = "A";
    st.voice = 4;
    st.position = 1.5;
    st.duration = 10;
    st.rate = 1;
    st.levelDb = -std::numeric_limits<double>::infinity();
    st.reductionDb = std::numeric_limits<double>::quiet_NaN();
    st.outputOpen = true;
    const json j = statusJson(st);
    // Non-finite levels become null. Gliding, never set here, reads false, and duration 10 comes
    // back as the double 10.0.
    EXPECT_EQ(j, (json{{"playing", true}, {"isrc", "A"}, {"voice", 4}, {"position", 1.5}, {"duration", 10.0},
                       {"rate", 1.0}, {"gliding", false}, {"levelDb", nullptr}, {"reductionDb", nullptr},
                       {"outputOpen", true}}));
    // The dump is compact with keys in sorted order, and doubles keep their ".0".
    EXPECT_EQ(j.dump(), R"({"duration":10.0,"gliding":false,"isrc":"A","levelDb":null,"outputOpen":true,)"
                        R"("playing":true,"position":1.5,"rate":1.0,"reductionDb":null,"voice":4})");
    // Finite levels pass through unchanged.
    st.levelDb = -12.5;
    st.reductionDb = 0.25;
    EXPECT_EQ(statusJson(st)["levelDb"], -12.5);
    EXPECT_EQ(statusJson(st)["reductionDb"], 0.25);
}

}  // namespace
}  // namespace zarn
