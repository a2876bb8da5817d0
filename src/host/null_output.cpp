/*
 * Simulates a sound card. Open starts a thread that renders stereo float periods at the open's
 * rate. When a capture path is set, the thread converts each period to little-endian 16-bit PCM
 * and appends it to one WAV file that stays open across opens. The file starts with 44 zero bytes.
 * finishWav writes the real header over them, using the frame count the thread accumulated and the
 * rate of the open that created the file. stop must come before finishWav, because while the
 * thread runs it alone touches the file.
 */
#include "host/null_output.h"

#include <array>
#include <bit>
#include <cstring>
#include <utility>
#include <vector>

#include "host/pcm16.h"

namespace zarn::host {
namespace {

constexpr std::uint32_t kFallbackRate = 48000;
constexpr std::size_t kWavHeaderBytes = 44;

void putU16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}

void putU32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// PCM, stereo, 16 bits; the sizes wrap modulo 2^32 like the fields that hold them.
std::array<std::uint8_t, kWavHeaderBytes> wavHeader(std::uint64_t frames, std::uint32_t rate) {
    std::array<std::uint8_t, kWavHeaderBytes> h{};
    // Each stereo 16-bit frame takes 4 bytes: 480 frames give 1920 data bytes and a RIFF size of
    // 1956, which is the data plus the 36 header bytes after the RIFF size field.
    const auto dataBytes = static_cast<std::uint32_t>(frames * 4);
    std::memcpy(&h[0], "RIFF", 4);
    putU32(&h[4], dataBytes + 36);
    std::memcpy(&h[8], "WAVE", 4);
    std::memcpy(&h[12], "fmt ", 4);
    putU32(&h[16], 16);
    putU16(&h[20], 1);
    putU16(&h[22], 2);
    putU32(&h[24], rate);
    // Byte rate and block align follow from 2 channels of 2 bytes each: at 48000 Hz that is 192000
    // bytes per second.
    putU32(&h[28], rate * 4);
    putU16(&h[32], 4);
    putU16(&h[34], 16);
    std::memcpy(&h[36], "data", 4);
    putU32(&h[40], dataBytes);
    return h;
}

// The file holds little-endian samples whatever the machine's byte order.
void toLittleEndian(std::int16_t* samples, std::size_t count) {
    // Decided at compile time, so on little-endian machines the call does nothing.
    if constexpr (std::endian::native == std::endian::big) {
        for (std::size_t i = 0; i < count; ++i) {
            const auto u = static_cast<std::uint16_t>(samples[i]);
            samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>((u >> 8) | (u << 8)));
        }
    } else {
        (void)samples;
        (void)count;
    }
}

}  // namespace

NullOutput::NullOutput(std::string capturePath, std::uint32_t periodFrames, PacingClock* clock)
    : capturePath_(std::move(capturePath)),
      periodFrames_(periodFrames == 0 ? kDefaultPeriodFrames : periodFrames),
      clock_(clock != nullptr ? clock : &systemPacingClock()) {}

NullOutput::~NullOutput() {
    stop();
    finishWav();
}

void NullOutput::stop() {
    // The exchange reads the old flag and clears it in one step, so only a stop that ended a
    // running thread flushes. The join comes first because the thread writes capture_ until it
    // exits.
    const bool wasRunning = running_.exchange(false);
    if (worker_.joinable()) worker_.join();
    if (wasRunning && capture_.is_open()) capture_.flush();
}

bool NullOutput::open(const std::string& name, std::uint32_t rate, RenderCallback render,
                      std::string& error) {
    stop();
    if (!name.empty() && name != kCardA && name != kCardB) {
        error = "no playback device named \"" + name + "\"";
        return false;
    }
    if (rate == 0) rate = kFallbackRate;
    // The file is created only by an open that finds it closed, so later opens append after what
    // earlier opens wrote.
    if (!capturePath_.empty() && !capture_.is_open()) {
        capture_.open(capturePath_, std::ios::binary | std::ios::out | std::ios::trunc);
        if (capture_.is_open()) {
            const std::array<char, kWavHeaderBytes> zeros{};
            capture_.write(zeros.data(), zeros.size());
            // The header keeps the rate of the creating open, even if later opens run at another
            // rate.
            captureRate_ = rate;
        } else {
            capture_.clear();  // the next open tries again
        }
    }
    // The flag is set before the thread exists so that its first loop check sees true. If creating
    // the thread throws, the flag is cleared so isOpen reports closed.
    running_.exchange(true);
    try {
        worker_ = std::thread(&NullOutput::run, this, rate, std::move(render));
    } catch (...) {
        running_.exchange(false);
        throw;
    }
    return true;
}

void NullOutput::close() { stop(); }

bool NullOutput::isOpen() const { return running_.load(); }

std::uint32_t NullOutput::periodFrames() const { return periodFrames_; }

bool NullOutput::hasDevice(const std::string& name) { return name == kCardA || name == kCardB; }

std::string NullOutput::takeEvent() { return {}; }

void NullOutput::finishWav() {
    if (!capture_.is_open()) return;
    const auto header = wavHeader(framesWritten_, captureRate_);
    // A failed sample write must not also cost the header of what did reach the file.
    capture_.clear();
    capture_.seekp(0);
    capture_.write(reinterpret_cast<const char*>(header.data()), header.size());
    capture_.close();
}

// Pacing thread. Absolute deadlines: period k starts no earlier than the first render plus
// k periods, and a thread that fell behind renders without sleeping until it is on
// schedule again, so no period is ever skipped.
void NullOutput::run(std::uint32_t rate, RenderCallback render) {
    const std::size_t samples = std::size_t{periodFrames_} * 2;
    std::vector<float> buffer(samples);
    std::vector<std::int16_t> pcm(samples);
    std::int64_t deadline = clock_->nowNs();
    // Truncated to whole nanoseconds: 480 frames at 48000 Hz give exactly 10000000 ns, while at
    // 44100 Hz they give 10884353 ns, dropping under 1 ns per period.
    const auto periodNs = static_cast<std::int64_t>(static_cast<double>(periodFrames_) / rate * 1e9);
    while (running_.load()) {
        if (render) render(buffer.data(), periodFrames_, 2);  // else the buffer stays silent
        if (capture_.is_open()) {
            floatsToPcm16(buffer.data(), pcm.data(), samples);
            toLittleEndian(pcm.data(), samples);
            capture_.write(reinterpret_cast<const char*>(pcm.data()),
                           static_cast<std::streamsize>(samples * sizeof(std::int16_t)));
            framesWritten_ += periodFrames_;
        }
        deadline += periodNs;
        // When a render or write overran its period, wait is zero or negative, so the loop renders
        // again at once until it is back on schedule.
        const std::int64_t wait = deadline - clock_->nowNs();
        if (wait > 0) clock_->sleepNs(wait);
    }
}

}  // namespace zarn::host
