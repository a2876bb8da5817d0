// ctest-labels: soundcard threaded
// Device listing through the real binary against the private sound server's named cards.
#include <gtest/gtest.h>

#include "support/child_process.h"

namespace zarn {
namespace {

using nlohmann::json;
using test::ChildProcess;

TEST(ProcessDevices, ListDevicesMarksTheDefault) {
    ChildProcess child({"--null-output", "--list-devices", "--version"});
    EXPECT_EQ(child.readAllRaw(), "* Desk Speakers\n  Caf\xC3\xA9 Speakers (USB)\n  Studio Monitors\n");
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.stderrText(), "");
}

TEST(ProcessDevices, DevicesCommandListsTheCards) {
    ChildProcess child;
    child.send(json{{"op", "devices"}, {"id", 1}});
    EXPECT_EQ(child.readJson(), json::parse(R"J({"id":1,"ok":true,"devices":[
        {"name":"Desk Speakers","isDefault":true},
        {"name":"Café Speakers (USB)","isDefault":false},
        {"name":"Studio Monitors","isDefault":false}]})J"));
}

}  // namespace
}  // namespace zarn
