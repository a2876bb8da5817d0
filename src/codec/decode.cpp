#include "codec/decode.h"

#include <fdk-aac/aacdecoder_lib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// Output frames 0 .. n - 1 of a conversion whose input frames all lie below `limit`
// (input frames 0 .. limit - 1 are known): n for the largest such n.
std::uint64_t framesReadingBelow(std::uint64_t limit, std::uint32_t from, std::uint32_t to) noexcept {
    auto highest = [&](std::uint64_t frame) { return dsp::resampleInputSpan(frame, 1, from, to).second; };
    const auto below = static_cast<std::int64_t>(limit);
    const std::int64_t reach = highest(0);  // how far past its position a frame reads
    if (reach >= below) return 0;
    const double ratio = static_cast<double>(from) / static_cast<double>(to);
    auto n = static_cast<std::uint64_t>(static_cast<double>(below - reach) / ratio);  // about right
    while (n > 0 && highest(n - 1) >= below) --n;
    while (highest(n) < below) ++n;
    return n;
}

// Converts output frames [first, end) from a whole source, half on a thread of its own and
// half here; all of it here when the thread cannot start. False on any failure.
bool convertSplit(std::span<const std::int16_t> source, std::uint64_t sourceFrames, std::uint32_t channels,
                  std::uint32_t from, std::uint32_t to, std::uint64_t first, std::uint64_t end,
                  std::int16_t* out) noexcept {
    auto convert = [&](std::uint64_t a, std::uint64_t b) noexcept {
        try {
            return dsp::resampleRange(source, 0, sourceFrames, channels, from, to, a, b - a, out + a * channels);
        } catch (...) {
            return false;
        }
    };
    const std::uint64_t middle = first + (end - first) / 2;
    bool helperOk = true;
    std::thread helper;
    if (middle > first) {
        try {
            helper = std::thread([&] { helperOk = convert(first, middle); });
        } catch (...) {
            helperOk = convert(first, middle);  // no thread: this one does it
        }
    }
    const bool ok = convert(middle, end);
    if (helper.joinable()) helper.join();
    return ok && helperOk;
}

// Converts a song's finished frames to the output rate on a thread of its own while the
// decoder is still decoding. It reads the decoded samples from frame `headFrames` on (the
// frames the delay and priming trims will drop come first), assuming the trims, channel
// count and rate that the first decoded unit promises. `finish` checks those against what
// the whole decode ended with and keeps only output frames whose input lies wholly inside
// the song's final length, converting the rest; the result is then the whole-song
// conversion's, bit for bit. Any doubt discards the work.
class ConvertBeside {
public:
    ConvertBeside() = default;
    ConvertBeside(const ConvertBeside&) = delete;
    ConvertBeside& operator=(const ConvertBeside&) = delete;
    ~ConvertBeside() { stop(); }

    // `decoded` must stay in place until stop(): the decoder appends behind what it
    // published but never moves what it published. Nothing starts when no thread can.
    void start(const std::int16_t* decoded, std::uint64_t headFrames, std::uint32_t channels,
               std::uint32_t from, std::uint32_t to, std::uint64_t maxOutFrames) {
        decoded_ = decoded;
        headFrames_ = headFrames;
        channels_ = channels;
        from_ = from;
        to_ = to;
        maxOutFrames_ = maxOutFrames;
        try {
            worker_ = std::thread([this] { run(); });
        } catch (...) {
            // The decode converts everything once it is done.
        }
    }

    [[nodiscard]] bool running() const noexcept { return worker_.joinable(); }

    // The decoder has finished `decodedSamples` samples of its output (counted in this
    // conversion's channels: a unit of another layout cannot make it read past them).
    void publish(std::uint64_t decodedSamples) {
        if (!running()) return;
        const std::uint64_t decodedFrames = decodedSamples / channels_;
        const std::uint64_t ready = decodedFrames > headFrames_ ? decodedFrames - headFrames_ : 0;
        bool wake = false;
        {
            const std::lock_guard<std::mutex> lock(mu_);
            ready_ = ready;
            wake = waiting_;
        }
        if (wake) cv_.notify_one();
    }

    // Ends the thread after the range it is converting; what it converted stays.
    void stop() {
        if (!running()) return;
        {
            const std::lock_guard<std::mutex> lock(mu_);
            stopping_ = true;
        }
        cv_.notify_one();
        worker_.join();
    }

    // The whole conversion of `source` (the trimmed song, `headFrames` after the decoder's
    // first frame), or nothing when the work done beside the decoder cannot be used.
    [[nodiscard]] std::optional<std::vector<std::int16_t>> finish(std::span<const std::int16_t> source,
                                                                  std::uint64_t headFrames,
                                                                  std::uint32_t channels, std::uint32_t from,
                                                                  std::uint32_t to) {
        const bool started = running();
        stop();
        if (!started || failed_ || headFrames != headFrames_ || channels != channels_ || from != from_ ||
            to != to_) {
            return std::nullopt;
        }
        const std::uint64_t frames = source.size() / channels;
        const std::uint64_t outFrames = dsp::resampledFrameCount(frames, from, to);
        if (outFrames == 0 || outFrames > maxOutFrames_ || out_.size() < outFrames * channels) return std::nullopt;
        // Frames that read past the song's final end were converted against frames the tail
        // trims dropped, or without the end's clamping: those are done again.
        const std::uint64_t kept = std::min(converted_, framesReadingBelow(frames, from, to));
        if (!convertSplit(source, frames, channels, from, to, kept, outFrames, out_.data())) return std::nullopt;
        out_.resize(outFrames * channels);
        return std::move(out_);
    }

private:
    // Output frames converted per step, and the least worth waking up for.
    static constexpr std::uint64_t kStepFrames = 16384;
    static constexpr std::uint64_t kMinStepFrames = 4096;

    void run() noexcept {
        try {
            out_.reserve(maxOutFrames_ * channels_);
            dsp::adviseLargePages(out_.data(), out_.capacity() * sizeof(std::int16_t));
            out_.resize(maxOutFrames_ * channels_, 0);
            for (;;) {
                std::uint64_t ready = 0, end = 0;
                {
                    std::unique_lock<std::mutex> lock(mu_);
                    for (;;) {
                        if (stopping_) return;
                        ready = ready_;
                        end = std::min(framesReadingBelow(ready, from_, to_), maxOutFrames_);
                        if (end >= converted_ + kMinStepFrames || (end == maxOutFrames_ && end > converted_)) break;
                        waiting_ = true;
                        cv_.wait(lock);
                        waiting_ = false;
                    }
                }
                end = std::min(end, converted_ + kStepFrames);
                // The frames the decoder published are final and never move while this runs.
                const std::span<const std::int16_t> window(decoded_ + headFrames_ * channels_, ready * channels_);
                if (!dsp::resampleRange(window, 0, ready, channels_, from_, to_, converted_, end - converted_,
                                        out_.data() + converted_ * channels_)) {
                    failed_ = true;
                    return;
                }
                converted_ = end;
            }
        } catch (...) {
            failed_ = true;
        }
    }

    const std::int16_t* decoded_ = nullptr;  // the decoder's first output frame
    std::uint64_t headFrames_ = 0;
    std::uint32_t channels_ = 0, from_ = 0, to_ = 0;
    std::uint64_t maxOutFrames_ = 0;
    std::thread worker_;

    std::mutex mu_;  // guards ready_, stopping_ and waiting_
    std::condition_variable cv_;
    std::uint64_t ready_ = 0;  // frames after the head that the decoder has finished
    bool stopping_ = false;
    bool waiting_ = false;

    // The worker's own while it runs; read only after it was joined.
    std::vector<std::int16_t> out_;
    std::uint64_t converted_ = 0;  // output frames 0 .. converted_ - 1 are done
    bool failed_ = false;
};

// Starts the conversion beside the decoder when the output rate differs from the first
// unit's, assuming the trims the edit list and the decoder's delay name. Nothing starts
// when the song's converted length would pass `maxSamples`.
void startBeside(ConvertBeside& beside, const std::int16_t* decoded, const StreamFacts& first,
                 std::uint64_t units, const GaplessInfo* gapless, std::uint32_t rate,
                 std::uint64_t maxSamples) {
    if (rate == 0 || rate == first.sampleRate || first.sampleRate == 0) return;
    std::uint64_t head = first.outputDelay;
    std::uint64_t frames = units * first.frameSize;
    if (gapless != nullptr && gapless->timescale == first.sampleRate) {
        if (gapless->priming >= frames || gapless->remainder >= frames - gapless->priming) return;
        head += gapless->priming;
        frames -= gapless->priming + gapless->remainder;
    }
    const std::uint64_t outFrames = dsp::resampledFrameCount(frames, first.sampleRate, rate);
    if (outFrames == 0 || !withinBudget(outFrames, first.channels, maxSamples)) return;
    beside.start(decoded, head, first.channels, first.sampleRate, rate, outFrames);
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

    // The edit list names the trims before a unit is decoded; the conversion beside the
    // decoder starts from them once the first unit tells the rate.
    std::optional<GaplessInfo> found;
    if (options.gapless) found = readMp4Gapless(bytes);
    const GaplessInfo* const gapless = found ? &*found : nullptr;
    ConvertBeside beside;
    bool besideTried = false;
    // Appends decoded samples; the conversion stops first when they would move.
    auto append = [&](std::uint64_t count) {
        if (out.size() + count > out.capacity()) beside.stop();
        out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(count));
        beside.publish(out.size());
    };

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
        if (!besideTried) {
            besideTried = true;
            startBeside(beside, out.data(), facts, units, gapless, options.rate,
                        std::min(reserveCap, maxSamples));
        }
        append(count);
    }
    if (out.empty() || facts.sampleRate == 0 || facts.channels == 0) {
        return failure(DecodeError::NoAudio, "the file decoded to nothing");
    }
    const std::uint64_t channels = facts.channels;

    // The decoder's output lags its input by outputDelay frames: flush them out at the
    // end, then drop as many from the start, so output frame 0 is the stream's frame 0.
    // The trims only mark the song's samples [head, head + length) of the decoder's output.
    std::uint64_t head = 0;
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
            append(count);
        }
        const std::uint64_t delaySamples = facts.outputDelay * channels;
        if (delaySamples < out.size()) head = delaySamples;
    }
    std::uint64_t length = out.size() - head;

    // Nominal length: one frame size per access unit.
    const std::uint64_t nominal = units * facts.frameSize * channels;
    if (nominal != 0 && length > nominal) length = nominal;

    std::uint32_t primingFrames = 0;
    if (gapless != nullptr && gapless->timescale == facts.sampleRate) {
        const std::uint64_t priming = gapless->priming;
        const std::uint64_t remainder = gapless->remainder;
        // Each product is compared only when it cannot overflow.
        const std::uint64_t limit = length / channels + 1;
        if (priming < limit && remainder < limit && (priming + remainder) * channels < length) {
            head += priming * channels;
            length -= (priming + remainder) * channels;
            primingFrames = static_cast<std::uint32_t>(priming);
        }
    }

    const std::uint32_t rate = options.rate == 0 ? facts.sampleRate : options.rate;
    // The delay flush may have added a few frames past the budget.
    if (length > maxSamples ||
        !withinBudget(dsp::resampledFrameCount(length / channels, facts.sampleRate, rate), channels,
                      maxSamples)) {
        return tooLong(maxSamples);
    }
    DecodeResult result;
    if (rate == facts.sampleRate) {
        beside.stop();
        trimSamples(out, static_cast<std::size_t>(head), static_cast<std::size_t>(out.size() - head - length));
        finish(result, std::move(out), rate, facts.channels, facts.sampleRate, primingFrames);
        return result;
    }
    const std::span<const std::int16_t> song(out.data() + head, static_cast<std::size_t>(length));
    std::optional<std::vector<std::int16_t>> converted =
        beside.finish(song, head / channels, facts.channels, facts.sampleRate, rate);
    if (!converted) converted = dsp::resampleInterleaved(song, facts.channels, facts.sampleRate, rate);
    if (converted->empty()) return failure(DecodeError::ResampleFailed, "the resampler produced nothing");
    out = std::vector<std::int16_t>();  // the source-rate samples go before the result is handed on
    finish(result, std::move(*converted), rate, facts.channels, facts.sampleRate, primingFrames);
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
