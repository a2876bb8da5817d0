#pragma once
// Simulated sound card: a thread that calls the render callback at the pace of a card of
// the open's rate and, with a capture path, writes everything it plays to a 16-bit
// stereo WAV file that spans all its opens.
#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "host/output.h"
#include "host/pacing_clock.h"

namespace zarn::host {

class NullOutput final : public Output {
public:
    static constexpr std::uint32_t kDefaultPeriodFrames = 480;
    static constexpr const char* kCardA = "Null Output A";
    static constexpr const char* kCardB = "Null Output B";

    // Empty path: no capture. A period of 0 becomes 480. `clock` must outlive the output;
    // the system clock when null.
    explicit NullOutput(std::string capturePath, std::uint32_t periodFrames = 0,
                        PacingClock* clock = nullptr);
    // Stops the thread, then completes the capture file (finishWav).
    ~NullOutput() override;

    // Accepts "", "Null Output A" and "Null Output B". Creates the capture file at the first
    // open that can; later opens append to it. A rate of 0 is taken as 48000.
    bool open(const std::string& name, std::uint32_t rate, RenderCallback render,
              std::string& error) override;
    void close() override;  // the capture file stays open for the next open
    [[nodiscard]] bool isOpen() const override;
    [[nodiscard]] std::uint32_t periodFrames() const override;
    [[nodiscard]] bool hasDevice(const std::string& name) override;
    [[nodiscard]] std::string takeEvent() override;

private:
    // After the thread has stopped: writes the final 44-byte header over the zeros at the
    // start of the capture file and closes it. Nothing when no file is open; I/O failures
    // are not reported.
    void finishWav();
    void stop();
    void run(std::uint32_t rate, RenderCallback render);

    std::string capturePath_;
    std::uint32_t periodFrames_;
    std::thread worker_;
    std::atomic<bool> running_{false};  // control exchanges; thread loads each period
    // The thread alone writes capture_ and framesWritten_ while it runs; the control thread
    // touches them only before starting it and after joining it.
    std::ofstream capture_;
    std::uint64_t framesWritten_ = 0;
    std::uint32_t captureRate_ = 48000;
    PacingClock* clock_;
};

}  // namespace zarn::host
