#include "codec/decode.h"

#include <fdk-aac/aacdecoder_lib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "codec/mp4_demux.h"
#include "codec/wav.h"
#include "dsp/large_pages.h"
#include "dsp/resample.h"

namespace zarn::codec {

namespace detail {

void FdkCloser::operator()(AAC_DECODER_INSTANCE* handle) const noexcept {
    if (handle != nullptr) aacDecoder_Close(handle);
}

FdkDecoder openFdkRaw(std::span<const std::uint8_t> asc, std::uint32_t channels,
                      std::string& error) {
    FdkDecoder decoder(aacDecoder_Open(TT_MP4_RAW, 1));
    if (!decoder) {
        error = "fdk-aac would not open";
        return {};
    }
    // The library takes a non-const pointer, so it gets a private copy of the config.
    std::vector<UCHAR> config(asc.begin(), asc.end());
    UCHAR* buffers[1] = {config.data()};
    const UINT lengths[1] = {static_cast<UINT>(config.size())};
    const AAC_DECODER_ERROR code = aacDecoder_ConfigRaw(decoder.get(), buffers, lengths);
    if (code != AAC_DEC_OK) {
        error = std::string("AudioSpecificConfig rejected: ") + fdkErrorText(code);
        return {};
    }
    // Min = max pins the output layout: mono is duplicated, surplus channels are mixed down.
    const INT wanted = static_cast<INT>(channels);
    (void)aacDecoder_SetParam(decoder.get(), AAC_PCM_MIN_OUTPUT_CHANNELS, wanted);
    (void)aacDecoder_SetParam(decoder.get(), AAC_PCM_MAX_OUTPUT_CHANNELS, wanted);
    return decoder;
}

const char* fdkErrorText(int code) noexcept {
    switch (code) {
        case 0x0000: return "ok";
        case 0x0002: return "out of memory";
        case 0x1001: return "transport sync error";
        case 0x1002: return "not enough bits";
        case 0x2001: return "invalid handle";
        case 0x2002: return "unsupported audio object type";
        case 0x2003: return "unsupported format";
        case 0x2007: return "unsupported channel configuration";
        case 0x2008: return "unsupported sample rate";
        default: return "decoder error";
    }
}

DecodeError decodeErrorOf(Mp4DemuxError error) noexcept {
    switch (error) {
        case Mp4DemuxError::NoAudioTrack: return DecodeError::NoAudioStream;
        case Mp4DemuxError::NotAac: return DecodeError::NoDecoder;
        default: return DecodeError::OpenFailed;
    }
}

bool unitInside(const Mp4Sample& unit, std::size_t fileSize) noexcept {
    return unit.offset <= fileSize && unit.size <= fileSize - unit.offset;
}

int fillUnit(AAC_DECODER_INSTANCE* decoder, std::span<const std::uint8_t> file, const Mp4Sample& unit) {
    // fdk-aac takes a non-const input pointer but only reads through it.
    UCHAR* input = const_cast<UCHAR*>(file.data() + unit.offset);
    const UINT size = unit.size;
    UINT valid = size;
    return aacDecoder_Fill(decoder, &input, &size, &valid);
}

}  // namespace detail

std::string_view decodeErrorText(DecodeError error) noexcept {
    switch (error) {
        case DecodeError::Ok: return "decoded";
        case DecodeError::OpenFailed:
            return "the file could not be opened -- not a container we recognise, or truncated";
        case DecodeError::NoAudioStream: return "the file has no audio stream";
        case DecodeError::NoDecoder: return "no decoder for this codec on this system";
        case DecodeError::BitstreamFailed: return "the bitstream failed part-way through";
        case DecodeError::ResampleFailed: return "resampling to the device rate failed";
        case DecodeError::NoAudio: return "decoded successfully but produced no audio";
    }
    return "unknown decode error";
}

namespace {

DecodeResult failure(DecodeError error, std::string detail) {
    DecodeResult result;
    result.error = error;
    result.detail = std::move(detail);
    return result;
}

DecodeResult tooLong(std::uint64_t maxSamples) {
    return failure(DecodeError::BitstreamFailed, "the decoded song would take more than " +
                                                     std::to_string(maxSamples * sizeof(std::int16_t)) +
                                                     " bytes, the most one song may take");
}

// Whether `frames` frames of `channels` samples stay within the budget.
bool withinBudget(std::uint64_t frames, std::uint64_t channels, std::uint64_t maxSamples) noexcept {
    return channels == 0 || frames <= maxSamples / channels;
}

void finish(DecodeResult& result, std::vector<std::int16_t> pcm, std::uint32_t rate,
            std::uint32_t channels, std::uint32_t sourceRate, std::uint32_t primingFrames) {
    result.pcm = std::move(pcm);
    result.rate = rate;
    result.channels = channels;
    result.frames = channels == 0 ? 0 : result.pcm.size() / channels;
    result.seconds = rate == 0 ? 0.0 : static_cast<double>(result.frames) / rate;
    result.sourceRate = sourceRate;
    result.primingFrames = primingFrames;
}

// Maps S source channels onto N: a mono target averages (truncating toward zero), a wider
// target copies source channel min(i, S - 1), duplicating mono and dropping surplus ones.
std::vector<std::int16_t> remapChannels(const std::vector<std::int16_t>& in, std::uint32_t from,
                                        std::uint32_t to) {
    const std::size_t frames = in.size() / from;
    std::vector<std::int16_t> out(frames * to);
    for (std::size_t f = 0; f < frames; ++f) {
        const std::int16_t* src = in.data() + f * from;
        std::int16_t* dst = out.data() + f * to;
        if (to == 1) {
            std::int32_t sum = 0;
            for (std::uint32_t c = 0; c < from; ++c) sum += src[c];
            dst[0] = static_cast<std::int16_t>(sum / static_cast<std::int32_t>(from));
        } else {
            for (std::uint32_t c = 0; c < to; ++c) dst[c] = src[std::min(c, from - 1)];
        }
    }
    return out;
}

DecodeResult decodeWav(std::span<const std::uint8_t> bytes, const DecodeOptions& options,
                       std::uint64_t maxSamples) {
    WavData wav = readWav(bytes);
    if (wav.error != WavError::Ok) {
        return failure(wav.error == WavError::UnsupportedFormat ? DecodeError::NoDecoder
                                                                : DecodeError::OpenFailed,
                       wavErrorText(wav.error));
    }
    const std::uint32_t channels = options.channels == 0 ? 2 : options.channels;
    const std::uint32_t rate = options.rate == 0 ? wav.sampleRate : options.rate;
    if (!withinBudget(wav.frames, channels, maxSamples) ||
        !withinBudget(dsp::resampledFrameCount(wav.frames, wav.sampleRate, rate), channels, maxSamples)) {
        return tooLong(maxSamples);
    }
    const std::uint32_t fileChannels = wav.channels;
    std::vector<std::int16_t> pcm = std::move(wav.samples);
    if (fileChannels != channels) pcm = remapChannels(pcm, fileChannels, channels);
    if (rate != wav.sampleRate) pcm = dsp::resampleInterleaved(pcm, channels, wav.sampleRate, rate);
    DecodeResult result;
    finish(result, std::move(pcm), rate, channels, wav.sampleRate, 0);
    return result;
}

// What the last decoded access unit reported.
struct StreamFacts {
    std::uint32_t sampleRate = 0;
    std::uint32_t channels = 0;
    std::uint64_t frameSize = 0;
    std::uint64_t outputDelay = 0;
};

// Drops the first `head` and the last `tail` samples with one move.
void trimSamples(std::vector<std::int16_t>& pcm, std::size_t head, std::size_t tail) {
    if (head > 0) pcm.erase(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(head));
    pcm.resize(pcm.size() - tail);
}

DecodeResult decodeMp4(std::span<const std::uint8_t> bytes, const DecodeOptions& options,
                       std::uint64_t maxSamples) {
    const Mp4DemuxResult demux = readMp4AudioTrack(bytes);
    if (demux.error != Mp4DemuxError::Ok) {
        return failure(detail::decodeErrorOf(demux.error), mp4DemuxErrorText(demux.error));
    }
    const std::uint32_t wanted = options.channels == 0 ? 2 : options.channels;
    std::string openError;
    const detail::FdkDecoder decoder = detail::openFdkRaw(demux.asc, wanted, openError);
    if (!decoder) return failure(DecodeError::NoDecoder, std::move(openError));

    const std::uint64_t units = demux.samples.size();
    std::vector<std::int16_t> out;
    // One reservation: 1024 frames per unit plus the four flush decodes that drain the
    // delay, so the output never moves. Never a huge one on the word of a table alone: a
    // lying table of tiny units must not reserve gigabytes up front.
    const std::uint64_t reserveCap = static_cast<std::uint64_t>(bytes.size()) * 64;
    out.reserve(static_cast<std::size_t>(std::min({(units + 4) * 1024 * wanted, reserveCap, maxSamples})));
    dsp::adviseLargePages(out.data(), out.capacity() * sizeof(std::int16_t));
    std::vector<INT_PCM> scratch(detail::kFdkScratchSamples, 0);
    const INT scratchSize = static_cast<INT>(scratch.size());

    StreamFacts facts;
    for (const Mp4Sample& unit : demux.samples) {
        if (!detail::unitInside(unit, bytes.size())) {
            return failure(DecodeError::BitstreamFailed, "a frame offset ran past the end of the file");
        }
        const int fill = detail::fillUnit(decoder.get(), bytes, unit);
        if (fill != AAC_DEC_OK) {
            return failure(DecodeError::BitstreamFailed,
                           std::string("fill failed: ") + detail::fdkErrorText(fill));
        }
        const AAC_DECODER_ERROR code = aacDecoder_DecodeFrame(decoder.get(), scratch.data(), scratchSize, 0);
        if (code == AAC_DEC_NOT_ENOUGH_BITS) continue;
        if (code != AAC_DEC_OK) {
            return failure(DecodeError::BitstreamFailed,
                           std::string("decode failed: ") + detail::fdkErrorText(code));
        }
        const CStreamInfo* info = aacDecoder_GetStreamInfo(decoder.get());
        if (info == nullptr || info->frameSize <= 0 || info->numChannels <= 0) {
            return failure(DecodeError::BitstreamFailed, "the decoder reported no stream info");
        }
        const std::uint64_t count =
            static_cast<std::uint64_t>(info->frameSize) * static_cast<std::uint64_t>(info->numChannels);
        if (count > detail::kFdkScratchSamples) {
            return failure(DecodeError::BitstreamFailed, "a decoded frame exceeded the output buffer");
        }
        if (count > maxSamples - out.size()) return tooLong(maxSamples);
        facts.sampleRate = info->sampleRate > 0 ? static_cast<std::uint32_t>(info->sampleRate) : 0;
        facts.channels = static_cast<std::uint32_t>(info->numChannels);
        facts.frameSize = static_cast<std::uint64_t>(info->frameSize);
        facts.outputDelay = info->outputDelay;
        out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(count));
    }
    if (out.empty() || facts.sampleRate == 0 || facts.channels == 0) {
        return failure(DecodeError::NoAudio, "the file decoded to nothing");
    }
    const std::uint64_t channels = facts.channels;

    // The decoder's output lags its input by outputDelay frames: flush them out at the
    // end, then drop as many from the start, so output frame 0 is the stream's frame 0.
    if (facts.outputDelay > 0) {
        const std::uint64_t target = (units * facts.frameSize + facts.outputDelay) * channels;
        for (int flush = 0; flush < 4 && out.size() < target; ++flush) {
            const AAC_DECODER_ERROR code =
                aacDecoder_DecodeFrame(decoder.get(), scratch.data(), scratchSize, AACDEC_FLUSH);
            if (code != AAC_DEC_OK) break;
            const CStreamInfo* info = aacDecoder_GetStreamInfo(decoder.get());
            if (info == nullptr || info->frameSize <= 0) break;
            const std::uint64_t count = static_cast<std::uint64_t>(info->frameSize) * channels;
            if (count > detail::kFdkScratchSamples) break;
            out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(count));
        }
        const std::uint64_t delaySamples = facts.outputDelay * channels;
        if (delaySamples < out.size()) trimSamples(out, delaySamples, 0);
    }

    // Nominal length: one frame size per access unit.
    const std::uint64_t nominal = units * facts.frameSize * channels;
    if (nominal != 0 && out.size() > nominal) out.resize(nominal);

    std::uint32_t primingFrames = 0;
    if (options.gapless) {
        const std::optional<GaplessInfo> gapless = readMp4Gapless(bytes);
        if (gapless && gapless->timescale == facts.sampleRate) {
            const std::uint64_t priming = gapless->priming;
            const std::uint64_t remainder = gapless->remainder;
            // Each product is compared only when it cannot overflow.
            const std::uint64_t limit = out.size() / channels + 1;
            if (priming < limit && remainder < limit && (priming + remainder) * channels < out.size()) {
                trimSamples(out, priming * channels, remainder * channels);
                primingFrames = static_cast<std::uint32_t>(priming);
            }
        }
    }

    const std::uint32_t rate = options.rate == 0 ? facts.sampleRate : options.rate;
    // The delay flush may have added a few frames past the budget.
    if (out.size() > maxSamples ||
        !withinBudget(dsp::resampledFrameCount(out.size() / channels, facts.sampleRate, rate), channels,
                      maxSamples)) {
        return tooLong(maxSamples);
    }
    if (rate != facts.sampleRate) {
        out = dsp::resampleInterleaved(out, facts.channels, facts.sampleRate, rate);
        if (out.empty()) return failure(DecodeError::ResampleFailed, "the resampler produced nothing");
    }
    DecodeResult result;
    finish(result, std::move(out), rate, facts.channels, facts.sampleRate, primingFrames);
    return result;
}

}  // namespace

DecodeResult decodeAudio(std::span<const std::uint8_t> bytes, const DecodeOptions& options) {
    return detail::decodeAudioWithin(bytes, options, kMaxDecodedSamples);
}

DecodeResult detail::decodeAudioWithin(std::span<const std::uint8_t> bytes, const DecodeOptions& options,
                                       std::uint64_t maxSamples) {
    if (looksLikeWav(bytes)) return decodeWav(bytes, options, maxSamples);
    return decodeMp4(bytes, options, maxSamples);
}

}  // namespace zarn::codec
