#include "host/load_track.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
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
// Frames per read of the measuring pass.
constexpr std::size_t kMeasureFrames = 16384;
// An ordinary start within this much of the song's top is decoded from the first access
// unit; a later one pre-rolls 4 units with a fresh decoder.
constexpr double kStartToleranceSec = 20.0;
// An exact start pre-rolls this long with a fresh decoder in place of decoding from the top,
// which would cost about 3 ms per second of song position: long enough for the decoder's
// delay and its output limiter to settle, so the samples are those of a decode from the top
// wherever the song is waveform-coded (substituted noise is drawn anew, at the same level).
constexpr double kExactPreRollSec = 1.0;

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

// Decoded PCM in one buffer is all the pass holds. The reader decodes on a thread of its own
// while this one converts and measures; neither changes a frame the meter sees.
bool detail::measureCompressed(const codec::AacStream& stream, Track& track, std::string& reason) {
    dsp::LoudnessMeter meter(static_cast<double>(stream.engineRate), stream.channels, kSilenceOpts);
    const std::unique_ptr<codec::AacReader> reader = codec::detail::decodingAheadReader(stream);
    std::uint64_t total = 0;
    if (stream.channels != 0) {
        std::vector<std::int16_t> buffer(static_cast<std::size_t>(stream.channels) * kMeasureFrames);
        for (std::size_t got; (got = reader->read(buffer.data(), kMeasureFrames)) != 0; total += got) {
            meter.push(buffer.data(), got);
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
        return std::make_unique<AacFrameSource>(exact ? stream->reader(startFrame, 0.0, kExactPreRollSec)
                                                      : stream->reader(startFrame, kStartToleranceSec));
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
