#include "host/load_track.h"

#include <array>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "codec/aac_stream.h"
#include "codec/decode.h"
#include "codec/wav.h"
#include "dsp/loudness.h"

namespace zarn::host {
namespace {

constexpr double kMinusInf = -std::numeric_limits<double>::infinity();
// Silence below -60 dBFS, scanned at most 20 s back, reported from 0.2 s on.
constexpr dsp::TrailingSilenceOpts kSilenceOpts{-60.0, 20.0, 0.2};
// Frames per read of the measuring pass, and the buffers of that size it hands over.
constexpr std::size_t kMeasureFrames = 16384;
constexpr std::size_t kHandOverBuffers = 4;
// Start tolerance of an ordinary start; a larger one forces decoding from the first unit.
constexpr double kStartToleranceSec = 20.0;
constexpr double kExactToleranceSec = 1e12;

// The frame source of a song kept compressed: one reader, or none (then it reads nothing
// and counts as failed).
class AacFrameSource final : public FrameSource {
public:
    explicit AacFrameSource(std::unique_ptr<codec::AacReader> reader) : reader_(std::move(reader)) {}

    std::size_t read(std::int16_t* out, std::size_t frames) override {
        return reader_ ? reader_->read(out, frames) : 0;
    }
    [[nodiscard]] bool failed() const override { return reader_ ? reader_->failed() : true; }

private:
    std::unique_ptr<codec::AacReader> reader_;
};

LoadResult failure(std::string error, std::string detail) {
    LoadResult result;
    result.error = std::move(error);
    result.detail = std::move(detail);
    return result;
}

LoadResult success(std::shared_ptr<const Track> track) {
    LoadResult result;
    result.track = std::move(track);
    return result;
}

bool suppliedLoudness(const LoadOptions& options) {
    return options.haveLoudness && std::isfinite(options.tailSec);
}

// A measured silence is never negative; anything odd reads as none.
double measuredSilence(double seconds) { return std::isfinite(seconds) && seconds >= 0 ? seconds : 0.0; }

// Loudness and trailing silence of what a meter was shown.
std::pair<double, double> measured(const dsp::LoudnessMeter& meter) {
    return {meter.integratedLufs(), measuredSilence(meter.trailingSilenceSec())};
}

}  // namespace

namespace {

// Reads a reader to its end on a thread of its own, into a few buffers that the measuring
// thread takes in order: the decoding and the measuring overlap, and the meter sees the
// same frames in the same order as when one thread does both.
class ReadAhead {
public:
    ReadAhead(codec::AacReader& reader, std::uint32_t channels)
        : reader_(reader), samples_(static_cast<std::size_t>(channels) * kMeasureFrames),
          pool_(kHandOverBuffers * samples_) {}
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead() { cancel(); }

    // False when the thread cannot start; nothing was read then.
    bool start() {
        try {
            worker_ = std::thread([this] { run(); });
            return true;
        } catch (...) {
            return false;
        }
    }

    // The next read's frames (0 at the end) and where they are; valid until release().
    std::size_t next(const std::int16_t*& frames) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return filled_ > taken_; });
        const std::size_t slot = taken_ % kHandOverBuffers;
        frames = pool_.data() + slot * samples_;
        return counts_[slot];
    }

    void release() {
        {
            const std::lock_guard<std::mutex> lock(mu_);
            ++taken_;
        }
        cv_.notify_all();
    }

    // A buffer to read into when no thread runs.
    [[nodiscard]] std::int16_t* spare() noexcept { return pool_.data(); }

    // Whatever the reading thread threw, thrown again here once it has stopped.
    void rethrow() {
        cancel();
        if (thrown_) std::rethrow_exception(thrown_);
    }

    // Stops the reading thread and waits for it; the reader is the caller's again.
    void cancel() {
        if (!worker_.joinable()) return;
        {
            const std::lock_guard<std::mutex> lock(mu_);
            cancelled_ = true;
        }
        cv_.notify_all();
        worker_.join();
    }

private:
    void run() {
        for (;;) {
            std::size_t slot = 0;
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [&] { return cancelled_ || filled_ - taken_ < kHandOverBuffers; });
                if (cancelled_) return;
                slot = filled_ % kHandOverBuffers;
            }
            // The slot is this thread's until it is counted as filled.
            std::size_t got = 0;
            try {
                got = reader_.read(pool_.data() + slot * samples_, kMeasureFrames);
            } catch (...) {
                thrown_ = std::current_exception();  // ends the pass; rethrown to the caller
            }
            {
                const std::lock_guard<std::mutex> lock(mu_);
                counts_[slot] = got;
                ++filled_;
            }
            cv_.notify_all();
            if (got == 0) return;
        }
    }

    codec::AacReader& reader_;
    const std::size_t samples_;       // per buffer
    std::vector<std::int16_t> pool_;  // kHandOverBuffers buffers of samples_
    std::thread worker_;
    std::mutex mu_;  // guards counts_, filled_, taken_ and cancelled_
    std::condition_variable cv_;
    std::array<std::size_t, kHandOverBuffers> counts_{};
    std::size_t filled_ = 0;  // reads finished
    std::size_t taken_ = 0;   // reads measured
    bool cancelled_ = false;
    std::exception_ptr thrown_;  // written by the reading thread before its last count
};

}  // namespace

// Decoded PCM in a few buffers is all the pass holds.
bool detail::measureCompressed(const codec::AacStream& stream, Track& track, std::string& reason) {
    dsp::LoudnessMeter meter(static_cast<double>(stream.engineRate), stream.channels, kSilenceOpts);
    const std::unique_ptr<codec::AacReader> reader = stream.reader(0, kStartToleranceSec);
    std::uint64_t total = 0;
    if (stream.channels != 0) {
        ReadAhead ahead(*reader, stream.channels);
        if (ahead.start()) {
            for (;;) {
                const std::int16_t* frames = nullptr;
                const std::size_t got = ahead.next(frames);
                if (got == 0) break;
                meter.push(frames, got);
                total += got;
                ahead.release();
            }
            ahead.rethrow();
        } else {
            // No thread: this one reads and measures in turn.
            for (;;) {
                const std::size_t got = reader->read(ahead.spare(), kMeasureFrames);
                if (got == 0) break;
                meter.push(ahead.spare(), got);
                total += got;
            }
        }
    }
    if (reader->failed()) {
        reason = reader->error();
        return false;
    }
    if (total != stream.engineFrames) {
        reason = "the song decoded short";
        return false;
    }
    track.lufs = meter.integratedLufs();
    track.tailSec = measuredSilence(meter.trailingSilenceSec());
    return true;
}

std::string detail::decodeFailureDetail(codec::DecodeError error, const std::string& decoderDetail) {
    std::string text(codec::decodeErrorText(error));
    if (!decoderDetail.empty()) text += ": " + decoderDetail;
    return text;
}

namespace {

// Keeps the song as an AacStream over a copy of its bytes (the caller's stay untouched).
// Returns false, with `result` untouched, when the compressed form will not open; the
// caller then decodes the song whole.
bool loadCompressed(const std::string& isrc, const std::vector<std::uint8_t>& bytes,
                    const LoadOptions& options, LoadResult& result) {
    codec::DecodeError openError = codec::DecodeError::Ok;
    std::string openDetail;
    std::shared_ptr<const codec::AacStream> stream =
        codec::AacStream::open(bytes, options.rate, options.channels, openError, openDetail);
    if (!stream) return false;  // not reported: the whole decode gets its chance

    auto track = std::make_shared<Track>();
    track->isrc = isrc;
    track->sampleRate = stream->engineRate;
    track->channels = stream->channels;
    track->frames = stream->engineFrames;
    track->seconds = stream->seconds;
    track->sourceRate = stream->sourceRate;
    track->primingFrames = static_cast<std::uint32_t>(stream->primingFrames);

    if (suppliedLoudness(options)) {
        track->lufs = options.lufs;
        track->tailSec = options.tailSec;
    } else if (std::string detail; !detail::measureCompressed(*stream, *track, detail)) {
        // A song that decodes badly now would fail while playing: refuse it, and do not
        // hide the damage behind a whole decode.
        result = failure("decode_failed", std::move(detail));
        return true;
    }

    track->residentBytes = stream->residentBytes();
    track->source = [stream](std::uint64_t startFrame, bool exact) -> std::unique_ptr<FrameSource> {
        return std::make_unique<AacFrameSource>(
            stream->reader(startFrame, exact ? kExactToleranceSec : kStartToleranceSec));
    };
    result = success(std::move(track));
    return true;
}

LoadResult loadDecoded(const std::string& isrc, const std::vector<std::uint8_t>& bytes,
                       const LoadOptions& options) {
    // The loudness is measured on the converted frames as the decode finishes them, when it
    // converts beside the decoder; otherwise from the decoded song afterwards. The meter
    // sees the same frames in the same order either way.
    const std::uint32_t meterChannels = options.channels == 0 ? 2 : options.channels;
    std::optional<dsp::LoudnessMeter> meter;
    codec::FrameObserver observer;
    if (!suppliedLoudness(options) && options.rate != 0) {
        meter.emplace(static_cast<double>(options.rate), meterChannels, kSilenceOpts);
        observer = [&meter](const std::int16_t* frames, std::uint64_t count) {
            meter->push(frames, static_cast<std::size_t>(count));
        };
    }
    codec::DecodeResult decoded =
        codec::decodeAudio(bytes, codec::DecodeOptions{options.rate, options.channels, true}, observer);
    if (decoded.error != codec::DecodeError::Ok) {
        return failure("decode_failed", detail::decodeFailureDetail(decoded.error, decoded.detail));
    }
    if (decoded.frames == 0 || decoded.pcm.empty()) return failure("empty", "decoded to zero frames");

    auto track = std::make_shared<Track>();
    track->isrc = isrc;
    track->pcm = std::move(decoded.pcm);
    track->sampleRate = decoded.rate;
    track->channels = decoded.channels;
    track->frames = decoded.frames;
    track->seconds = decoded.seconds;
    track->sourceRate = decoded.sourceRate;
    track->primingFrames = decoded.primingFrames;
    track->residentBytes = static_cast<std::uint64_t>(track->pcm.size()) * sizeof(std::int16_t);
    if (suppliedLoudness(options)) {
        track->lufs = options.lufs;
        track->tailSec = options.tailSec;
    } else if (meter && decoded.observed && track->sampleRate == options.rate && track->channels == meterChannels) {
        std::tie(track->lufs, track->tailSec) = measured(*meter);
    } else {
        std::tie(track->lufs, track->tailSec) = measurePcm(track->pcm, track->channels, track->sampleRate);
    }
    return success(std::move(track));
}

}  // namespace

LoadResult loadTrack(const std::string& isrc, const std::vector<std::uint8_t>& bytes,
                     const LoadOptions& options) {
    if (bytes.empty()) return failure("empty", "no bytes");
    if (options.keepCompressed && !codec::looksLikeWav(bytes)) {
        LoadResult result;
        if (loadCompressed(isrc, bytes, options, result)) return result;
    }
    return loadDecoded(isrc, bytes, options);
}

std::pair<double, double> measurePcm(const std::vector<std::int16_t>& pcm, std::uint32_t channels,
                                     std::uint32_t rate) {
    if (channels == 0 || rate == 0 || pcm.size() < channels) return {kMinusInf, 0.0};
    // Streamed through the meter: the same blocks, gates and silence as float planes of the
    // song would give, without a copy of it.
    dsp::LoudnessMeter meter(static_cast<double>(rate), channels, kSilenceOpts);
    meter.push(pcm.data(), pcm.size() / channels);
    return measured(meter);
}

}  // namespace zarn::host
