#include "codec/aac_stream.h"

#include <fdk-aac/aacdecoder_lib.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "dsp/resample.h"

namespace zarn::codec {

namespace {

constexpr std::uint64_t kChunkFrames = 4096;        // engine frames resampled per step
constexpr std::uint64_t kTrimFrames = 65536;        // decoded frames kept behind before a trim
constexpr std::uint64_t kPreRollUnits = 4;          // access units decoded ahead of a far start
constexpr int kProbeUnits = 8;                      // access units tried before giving up
constexpr int kMaxFlushes = 4;                      // flush decodes that drain the output delay

// First input frame a span names, limited to the source: 0 .. frames - 1.
std::uint64_t clampToSource(std::int64_t frame, std::uint64_t sourceFrames) {
    if (frame <= 0 || sourceFrames == 0) return 0;
    return std::min(static_cast<std::uint64_t>(frame), sourceFrames - 1);
}

class FdkAacReader final : public AacReader {
public:
    FdkAacReader(std::shared_ptr<const AacStream> stream, std::uint64_t startFrame,
                 double exactWithinSeconds);

    std::size_t read(std::int16_t* out, std::size_t frames) override;
    bool failed() const override { return hasFailed; }
    const std::string& error() const override { return errorText; }
    std::uint64_t position() const override { return nextEngineFrame; }
    std::uint64_t firstAacFrame() const override { return firstUnit; }

private:
    bool decodeStep();
    bool takeOutput();
    bool fail(std::string text);
    std::uint64_t windowFrames() const { return window.size() / facts.channels; }
    std::uint64_t windowEnd() const { return windowStart + windowFrames(); }
    std::uint64_t firstInputFrame(std::uint64_t engineFrame) const;
    // Decoder-output frames the whole song yields: its output delay plus one frame size per unit.
    std::uint64_t outputEnd() const {
        return facts.outputDelay + static_cast<std::uint64_t>(facts.frameSize) * facts.accessUnits;
    }

    std::shared_ptr<const AacStream> stream;
    const AacStream& facts;   // the stream's own facts, immutable after open
    detail::FdkDecoder decoder;
    std::vector<INT_PCM> scratch;
    std::uint64_t firstUnit = 0;
    std::uint64_t nextUnit = 0;
    std::uint64_t decodedUpTo = 0;   // decoder-output frame index of the next frame it gives
    std::int32_t flushCount = 0;
    bool endOfStream = false;
    std::vector<std::int16_t> window;  // decoded song frames at the source rate, interleaved
    std::uint64_t windowStart = 0;
    std::uint64_t srcStart = 0;
    std::uint64_t nextEngineFrame = 0;
    bool hasFailed = false;
    std::string errorText;
};

FdkAacReader::FdkAacReader(std::shared_ptr<const AacStream> owner, std::uint64_t startFrame,
                           double exactWithinSeconds)
    : stream(std::move(owner)), facts(*stream), scratch(detail::kFdkScratchSamples, 0) {
    nextEngineFrame = std::min(startFrame, facts.engineFrames);
    if (facts.decodedFrames == 0 || startFrame >= facts.engineFrames) {
        endOfStream = true;
        return;
    }
    const std::uint64_t first = firstInputFrame(nextEngineFrame);
    srcStart = windowStart = first;

    // Song frame t is decoder-output frame t + outputDelay + priming, counted from unit 0.
    const std::uint64_t startUnit =
        facts.frameSize == 0 ? 0 : (first + facts.primingFrames + facts.outputDelay) / facts.frameSize;
    // A start within the tolerance decodes from the first unit, so it is sample-exact; a
    // later one decodes 4 units ahead with a fresh decoder, enough for its delay to settle.
    const double tolerance = static_cast<double>(facts.sourceRate) * std::max(0.0, exactWithinSeconds);
    const bool withinTolerance = !(tolerance < 9.0e18) || first <= static_cast<std::uint64_t>(std::llround(tolerance));
    firstUnit = (!withinTolerance && startUnit >= kPreRollUnits) ? startUnit - kPreRollUnits : 0;
    nextUnit = firstUnit;
    decodedUpTo = static_cast<std::uint64_t>(facts.frameSize) * firstUnit;

    decoder = detail::openFdkRaw(facts.asc, facts.channels, errorText);
    if (!decoder) hasFailed = true;
}

std::uint64_t FdkAacReader::firstInputFrame(std::uint64_t engineFrame) const {
    const auto span = dsp::resampleInputSpan(engineFrame, 1, facts.sourceRate, facts.engineRate);
    return clampToSource(span.first, facts.decodedFrames);
}

bool FdkAacReader::fail(std::string text) {
    hasFailed = true;
    errorText = std::move(text);
    return false;
}

std::size_t FdkAacReader::read(std::int16_t* out, std::size_t frames) {
    if (facts.decodedFrames == 0) return 0;  // nothing to decode: at its end from the start
    std::size_t written = 0;
    const std::uint64_t channels = facts.channels;
    while (written < frames) {
        if (nextEngineFrame >= facts.engineFrames || hasFailed) return written;
        const std::uint64_t n = std::min<std::uint64_t>(
            {frames - written, facts.engineFrames - nextEngineFrame, kChunkFrames});
        const auto span = dsp::resampleInputSpan(nextEngineFrame, n, facts.sourceRate, facts.engineRate);
        const std::uint64_t need = clampToSource(span.second, facts.decodedFrames);

        while (need >= windowEnd() && !endOfStream) {
            if (!decodeStep()) return written;
        }
        // A decoder that ran dry leaves the rest of the song silent, so every reader
        // delivers exactly engineFrames frames.
        if (need >= windowEnd()) window.resize((need + 1 - windowStart) * channels, 0);

        if (!dsp::resampleRange(window, windowStart, facts.decodedFrames, facts.channels,
                                facts.sourceRate, facts.engineRate, nextEngineFrame, n,
                                out + written * channels)) {
            fail("the decoded window did not cover the resampler's input");
            return written;
        }
        nextEngineFrame += n;
        written += static_cast<std::size_t>(n);

        if (nextEngineFrame < facts.engineFrames) {
            // Trim lazily so samples move at most once per 65536 decoded frames.
            const std::uint64_t next = firstInputFrame(nextEngineFrame);
            if (next > windowStart + kTrimFrames) {
                const std::uint64_t drop = std::min(windowFrames(), next - windowStart);
                window.erase(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(drop * channels));
                windowStart += drop;
            }
        } else {
            std::vector<std::int16_t>().swap(window);
        }
    }
    return written;
}

bool FdkAacReader::decodeStep() {
    const INT scratchSize = static_cast<INT>(scratch.size());
    if (nextUnit < facts.accessUnits) {
        const Mp4Sample& unit = stream->samples[nextUnit++];
        if (!detail::unitInside(unit, stream->bytes.size())) {
            return fail("a frame offset ran past the end of the file");
        }
        const int fill = detail::fillUnit(decoder.get(), stream->bytes, unit);
        if (fill != AAC_DEC_OK) return fail(std::string("fill failed: ") + detail::fdkErrorText(fill));
        const AAC_DECODER_ERROR code = aacDecoder_DecodeFrame(decoder.get(), scratch.data(), scratchSize, 0);
        if (code == AAC_DEC_OK) return takeOutput();
        if (code == AAC_DEC_NOT_ENOUGH_BITS) return true;
        return fail(std::string("decode failed: ") + detail::fdkErrorText(code));
    }
    if (flushCount < kMaxFlushes && decodedUpTo < outputEnd()) {
        ++flushCount;
        const AAC_DECODER_ERROR code =
            aacDecoder_DecodeFrame(decoder.get(), scratch.data(), scratchSize, AACDEC_FLUSH);
        if (code == AAC_DEC_OK) return takeOutput();
    }
    endOfStream = true;
    return true;
}

bool FdkAacReader::takeOutput() {
    const CStreamInfo* info = aacDecoder_GetStreamInfo(decoder.get());
    if (info == nullptr || info->frameSize <= 0 || info->numChannels <= 0) {
        return fail("the decoder reported no stream info");
    }
    const auto frameSize = static_cast<std::uint64_t>(info->frameSize);
    const auto channels = static_cast<std::uint64_t>(info->numChannels);
    if (channels != facts.channels || frameSize * channels > detail::kFdkScratchSamples) {
        return fail("the decoder changed format mid-song");
    }
    const std::uint64_t lead = facts.outputDelay + facts.primingFrames;  // output frames before song frame 0

    // Decoded frames a = decodedUpTo + i map to song frames t = a - lead. Keep those below
    // the output end and the song's end and not before the reader's first needed frame.
    const std::uint64_t a0 = decodedUpTo;
    const std::uint64_t firstKept = std::max(a0, lead + srcStart);
    const std::uint64_t endKept = std::min({a0 + frameSize, outputEnd(), lead + facts.decodedFrames});
    if (firstKept < endKept) {
        if (firstKept - lead != windowEnd()) return fail("the decoded audio is not contiguous");
        const INT_PCM* from = scratch.data() + (firstKept - a0) * channels;
        window.insert(window.end(), from, from + (endKept - firstKept) * channels);
    }
    decodedUpTo += frameSize;
    return true;
}

}  // namespace

std::shared_ptr<AacStream> AacStream::open(std::vector<std::uint8_t> bytes, std::uint32_t engineRate,
                                           std::uint32_t channels, DecodeError& error,
                                           std::string& detail) {
    error = DecodeError::Ok;
    detail.clear();
    auto fail = [&](DecodeError code, std::string text) -> std::shared_ptr<AacStream> {
        error = code;
        detail = std::move(text);
        return nullptr;
    };
    if (engineRate == 0 || channels == 0) {
        return fail(DecodeError::OpenFailed, "no engine rate or channel count");
    }
    auto stream = std::make_shared<AacStream>();
    stream->bytes = std::move(bytes);

    Mp4DemuxResult demux = readMp4AudioTrack(stream->bytes);
    if (demux.error != Mp4DemuxError::Ok) {
        return fail(detail::decodeErrorOf(demux.error), mp4DemuxErrorText(demux.error));
    }
    stream->timescale = demux.timescale;
    stream->duration = demux.duration;
    stream->asc = std::move(demux.asc);
    stream->mp4aSampleRate = demux.sampleRate;
    stream->mp4aChannels = demux.channelCount;
    stream->samples = std::move(demux.samples);
    if (stream->samples.empty()) return fail(DecodeError::NoAudio, "no AAC frames");

    // Probe: decode the first units until one yields stream facts.
    std::string openError;
    detail::FdkDecoder probe = detail::openFdkRaw(stream->asc, channels, openError);
    if (!probe) return fail(DecodeError::NoDecoder, std::move(openError));
    std::vector<INT_PCM> scratch(detail::kFdkScratchSamples, 0);
    const CStreamInfo* info = nullptr;
    const std::size_t tries = std::min<std::size_t>(kProbeUnits, stream->samples.size());
    for (std::size_t i = 0; i < tries; ++i) {
        const Mp4Sample& unit = stream->samples[i];
        if (!detail::unitInside(unit, stream->bytes.size())) break;
        if (detail::fillUnit(probe.get(), stream->bytes, unit) != AAC_DEC_OK) break;
        const AAC_DECODER_ERROR code =
            aacDecoder_DecodeFrame(probe.get(), scratch.data(), static_cast<INT>(scratch.size()), 0);
        if (code == AAC_DEC_OK) {
            info = aacDecoder_GetStreamInfo(probe.get());
            break;
        }
        if (code != AAC_DEC_NOT_ENOUGH_BITS) break;
    }
    if (info == nullptr || info->sampleRate <= 0 || info->frameSize <= 0 || info->numChannels <= 0) {
        return fail(DecodeError::BitstreamFailed, "the first frame would not decode");
    }
    stream->sourceRate = static_cast<std::uint32_t>(info->sampleRate);
    stream->channels = static_cast<std::uint32_t>(info->numChannels);
    stream->frameSize = static_cast<std::uint32_t>(info->frameSize);
    stream->outputDelay = info->outputDelay;
    stream->accessUnits = stream->samples.size();
    probe.reset();

    // The edit list's priming is always trimmed; its remainder (always 0) would be too.
    const std::uint64_t nominal = static_cast<std::uint64_t>(stream->frameSize) * stream->accessUnits;
    std::uint64_t priming = 0;
    std::uint64_t remainder = 0;
    if (const std::optional<GaplessInfo> gapless = readMp4Gapless(stream->bytes);
        gapless && gapless->timescale == stream->sourceRate && gapless->priming < nominal &&
        gapless->remainder < nominal - gapless->priming) {
        priming = gapless->priming;
        remainder = gapless->remainder;
    }
    stream->primingFrames = priming;
    stream->decodedFrames = nominal - priming - remainder;
    stream->engineRate = engineRate;
    stream->engineFrames = dsp::resampledFrameCount(stream->decodedFrames, stream->sourceRate, engineRate);
    stream->seconds = static_cast<double>(stream->engineFrames) / engineRate;
    if (stream->decodedFrames == 0 || stream->engineFrames == 0) {
        return fail(DecodeError::NoAudio, "the file decoded to nothing");
    }
    return stream;
}

std::uint64_t AacStream::residentBytes() const noexcept {
    return static_cast<std::uint64_t>(bytes.size()) + 16 * static_cast<std::uint64_t>(samples.size());
}

std::unique_ptr<AacReader> AacStream::reader(std::uint64_t startFrame, double exactWithinSeconds) const {
    return std::make_unique<FdkAacReader>(shared_from_this(), startFrame, exactWithinSeconds);
}

}  // namespace zarn::codec
