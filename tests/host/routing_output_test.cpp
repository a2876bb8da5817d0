// ctest-labels: threaded
#include "host/routing_output.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/null_output.h"

namespace zarn::host {
namespace {

// A card output with one present card, "Desk", an event the test can raise, and a log of
// the calls it received (shared so that it outlives the output).
class FakeCard final : public Output {
public:
    FakeCard(std::string tag, std::shared_ptr<std::vector<std::string>> log)
        : tag_(std::move(tag)), log_(std::move(log)) {}
    ~FakeCard() override { log_->push_back(tag_ + " destroyed"); }

    // Logs each call and marks itself closed before checking the name, so a refused open leaves it
    // closed; it accepts the empty name, "Desk" and the VEMO name, and for any other name sets the
    // error sentence the routing tests compare against.
    bool open(const std::string& name, std::uint32_t, RenderCallback render, std::string& error) override {
        log_->push_back(tag_ + " open " + name);
        open_ = false;
        if (!name.empty() && name != "Desk" && name != "vemo:0123abcd") {
            error = "no playback device named \"" + name + "\"";
            return false;
        }
        render_ = std::move(render);
        open_ = true;
        return true;
    }
    // Logs only the close of an open card, so closing a card that is already closed leaves no
    // entry in the expected logs.
    void close() override {
        if (open_) log_->push_back(tag_ + " close");
        open_ = false;
    }
    bool isOpen() const override { return open_; }
    // 512 frames while open and 0 when closed, so the tests can tell from the routing output's
    // period whether it is reporting the card.
    std::uint32_t periodFrames() const override { return open_ ? 512 : 0; }
    bool hasDevice(const std::string& name) override { return name == "Desk" || name == "vemo:0123abcd"; }
    // Hands over the pending event once and clears it, so a second take yields the empty string.
    std::string takeEvent() override { return std::exchange(event, ""); }

    std::string event;
    RenderCallback render_;

private:
    std::string tag_;
    std::shared_ptr<std::vector<std::string>> log_;
    bool open_ = false;
};

// A render callback that writes a zero for every channel of every frame; the tests only check that
// a callback is passed on.
void silence(float* out, std::uint32_t frames, std::uint32_t channels) {
    std::fill(out, out + std::size_t{frames} * channels, 0.0f);
}

// Builds a routing output from a fake card, a real stream output and, on request, a fake router,
// keeping raw pointers to each part that stay valid while routing owns them; finals counts the
// final chunks the stream hands to its sink.
struct Rig {
    explicit Rig(bool withRouter = false) {
        auto card = std::make_unique<FakeCard>("card", log);
        auto streamOut = std::make_unique<StreamOutput>([this](const StreamChunk& c) {
            if (c.last) ++finals;  // only on the stream thread, read after close
        });
        std::unique_ptr<Output> routerOut;
        if (withRouter) {
            auto r = std::make_unique<FakeCard>("router", log);
            router = r.get();
            routerOut = std::move(r);
        }
        device = card.get();
        stream = streamOut.get();
        // The arguments are card, stream, router, in that order; without a router the third is
        // null.
        routing = std::make_unique<RoutingOutput>(std::move(card), std::move(streamOut), std::move(routerOut));
    }
    bool open(const std::string& name) { return routing->open(name, 48000, silence, error); }

    std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
    int finals = 0;
    FakeCard* device = nullptr;
    FakeCard* router = nullptr;
    StreamOutput* stream = nullptr;
    std::unique_ptr<RoutingOutput> routing;
    std::string error;
};

TEST(RoutingOutput, RoutesByNameForm) {
    Rig rig;
    EXPECT_EQ(rig.routing->route("stream:main"), rig.stream);
    // Without a router output, a VEMO name routes to nothing.
    EXPECT_EQ(rig.routing->route("vemo:0123abcd"), nullptr);
    // Names that are not well-formed stream or VEMO names, the empty one included, all go to the
    // card.
    for (const char* card : {"", "Desk", "stream:a b", "stream:", "vemo:0123ABCD", "vemo:0123abc"}) {
        EXPECT_EQ(rig.routing->route(card), rig.device) << card;
    }
    Rig routed(true);
    EXPECT_EQ(routed.routing->route("vemo:0123abcd"), routed.router);

    // hasDevice asks the routed output, whatever is active.
    ASSERT_TRUE(rig.open("stream:main"));
    // The stream output accepts any well-formed stream name, not just the one that is open.
    EXPECT_TRUE(rig.routing->hasDevice("stream:other"));
    EXPECT_FALSE(rig.routing->hasDevice("stream:a b"));   // a card name the card lacks
    EXPECT_FALSE(rig.routing->hasDevice("vemo:0123abcd"));  // no router output
    EXPECT_TRUE(rig.routing->hasDevice("Desk"));
    EXPECT_FALSE(rig.routing->hasDevice(""));
    EXPECT_TRUE(routed.routing->hasDevice("vemo:0123abcd"));
}

TEST(RoutingOutput, OpeningOneOutputClosesTheOthers) {
    Rig rig;
    EXPECT_FALSE(rig.routing->isOpen());
    EXPECT_EQ(rig.routing->periodFrames(), 0u);

    ASSERT_TRUE(rig.open("stream:main"));
    EXPECT_TRUE(rig.routing->isOpen());
    // The stream's period: 480 frames, which is 10 ms at 48000 Hz.
    EXPECT_EQ(rig.routing->periodFrames(), 480u);

    ASSERT_TRUE(rig.open(""));  // the default card: the stream stops with its final chunk
    EXPECT_FALSE(rig.stream->isOpen());
    EXPECT_EQ(rig.finals, 1);
    EXPECT_TRUE(rig.device->isOpen());
    EXPECT_EQ(rig.routing->periodFrames(), 512u);
    EXPECT_TRUE(rig.device->render_ != nullptr);  // the callback was passed on

    ASSERT_TRUE(rig.open("stream:next"));
    EXPECT_FALSE(rig.device->isOpen());
    EXPECT_TRUE(rig.stream->isOpen());

    // A card name the card output refuses: its sentence, and nothing left open.
    EXPECT_FALSE(rig.open("stream:a b"));
    EXPECT_EQ(rig.error, "no playback device named \"stream:a b\"");
    EXPECT_FALSE(rig.routing->isOpen());
    EXPECT_FALSE(rig.stream->isOpen());
    EXPECT_EQ(rig.finals, 2);
    // Only card calls are logged: the default-card open, its close when stream:next opened, and
    // the refused open. The malformed stream name went to the card, yet opening it still stopped
    // stream:next, which gives the second final chunk.
    EXPECT_EQ(*rig.log, (std::vector<std::string>{"card open ", "card close", "card open stream:a b"}));
}

TEST(RoutingOutput, RouterCardNameWithoutRouterStopsWhatPlayed) {
    Rig rig;
    ASSERT_TRUE(rig.open("stream:main"));
    // With no router the VEMO name is refused, but the playing stream is stopped anyway and
    // nothing is left active.
    EXPECT_FALSE(rig.open("vemo:0123abcd"));
    EXPECT_EQ(rig.error, "no VEMO on this system");
    EXPECT_FALSE(rig.stream->isOpen());
    EXPECT_EQ(rig.finals, 1);
    EXPECT_FALSE(rig.routing->isOpen());
    EXPECT_EQ(rig.routing->periodFrames(), 0u);
    EXPECT_EQ(rig.routing->takeEvent(), "");

    Rig routed(true);
    ASSERT_TRUE(routed.open("Desk"));
    ASSERT_TRUE(routed.open("vemo:0123abcd"));
    EXPECT_FALSE(routed.device->isOpen());
    EXPECT_TRUE(routed.router->isOpen());
}

TEST(RoutingOutput, EventsComeOnlyFromTheOpenActiveOutput) {
    Rig rig;
    rig.device->event = "stopped";
    EXPECT_EQ(rig.routing->takeEvent(), "");  // nothing active yet
    ASSERT_TRUE(rig.open("Desk"));
    EXPECT_EQ(rig.routing->takeEvent(), "stopped");
    EXPECT_EQ(rig.routing->takeEvent(), "");

    rig.device->event = "rerouted";
    rig.routing->close();
    EXPECT_FALSE(rig.routing->isOpen());
    EXPECT_EQ(rig.routing->takeEvent(), "");
    EXPECT_EQ(rig.device->event, "rerouted");  // left pending in the closed card
    EXPECT_EQ(rig.routing->periodFrames(), 0u);  // the card reports none while closed

    ASSERT_TRUE(rig.open("stream:main"));
    EXPECT_EQ(rig.routing->takeEvent(), "");
    rig.routing->close();
    EXPECT_EQ(rig.routing->periodFrames(), 480u);  // the stream keeps its fixed period
    // Closing the stream handed over its final chunk.
    EXPECT_EQ(rig.finals, 1);
}

TEST(RoutingOutput, DestroysRouterThenStreamThenCard) {
    auto rig = std::make_unique<Rig>(true);
    auto log = rig->log;
    ASSERT_TRUE(rig->open("Desk"));
    // The reset first closes the open card, then destroys the parts in the order router, stream,
    // card; the stream adds no log entry.
    rig->routing.reset();
    EXPECT_EQ(*log, (std::vector<std::string>{"card open Desk", "card close", "router destroyed",
                                              "card destroyed"}));
}

// With a simulated card as the card output, the way an engine is wired under simulation.
TEST(RoutingOutput, SwitchesBetweenSimulatedCardAndStream) {
    RoutingOutput routing(std::make_unique<NullOutput>("", 480), std::make_unique<StreamOutput>(nullptr),
                          nullptr);
    std::string error;
    ASSERT_TRUE(routing.open("Null Output B", 48000, silence, error));
    EXPECT_TRUE(routing.hasDevice("Null Output A"));
    EXPECT_FALSE(routing.hasDevice(""));
    ASSERT_TRUE(routing.open("stream:main", 48000, silence, error));
    // A card name the simulated card refuses still stops the stream that was playing.
    EXPECT_FALSE(routing.open("Null Output C", 48000, silence, error));
    EXPECT_EQ(error, "no playback device named \"Null Output C\"");
    EXPECT_FALSE(routing.isOpen());
    EXPECT_FALSE(routing.streamOutput().isOpen());
    // The simulated card and the stream were both built with a 480-frame period, so this holds
    // whichever of them reports it.
    EXPECT_EQ(routing.periodFrames(), 480u);
}

}  // namespace
}  // namespace zarn::host
