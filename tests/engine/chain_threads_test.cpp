// ctest-labels: threaded
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "dsp/user_eq.h"
#include "engine/chain.h"

namespace zarn::engine {
namespace {

// The control thread changes every setting and reads the meters while the audio thread
// processes: the values cross as whole atomics, so the sanitizer sees no race and the
// output stays finite.
TEST(ChainThreads, SettingsAndMetersCrossWhileProcessing) {
    Chain chain;
    chain.prepare(48000, 2);
    std::atomic<bool> done{false};
    std::atomic<bool> finite{true};
    std::thread audio([&] {
        std::vector<float> block(2 * 480);
        for (int round = 0; round < 200; ++round) {
            for (std::size_t i = 0; i < block.size(); ++i) {
                block[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i + round)));
            }
            chain.process(block.data(), 480, 2);
            for (float v : block) {
                if (!std::isfinite(v)) finite = false;
            }
        }
        done = true;
    });
    dsp::UserEq eq = dsp::flatUserEq();
    int step = 0;
    float peak = 0;
    while (!done) {
        const double t = (step % 10) / 10.0;
        chain.setRoomEq(t, 1 - t, t);
        eq.bands[static_cast<std::size_t>(step % 12)] = (step % 25) - 12.0;
        chain.setUserEq(eq);
        chain.setPreampDb(t * 6);
        chain.setContext(step % 2 ? "wellness" : "cafe");
        chain.setPanNorm(t);
        peak = std::max(peak, chain.postMeters().peak);
        (void)chain.preMeters();
        ++step;
        std::this_thread::yield();
    }
    audio.join();
    EXPECT_TRUE(finite);
    EXPECT_GT(peak, 0.0f);
}

}  // namespace
}  // namespace zarn::engine
