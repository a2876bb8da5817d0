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
        const bool unreadable = wav.error == WavError::UnsupportedFormat || wav.error == WavError::UnsupportedRate;
        return failure(unreadable ? DecodeError::NoDecoder : DecodeError::OpenFailed, wavErrorDetail(wav));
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

// The song's decoded frames, while they wait for the conversion, are held in blocks of this
// many: block k holds song frames k * kBlockFrames .. (k + 1) * kBlockFrames - 1.
constexpr std::uint64_t kBlockFrames = 32768;
// Blocks the conversion may fall behind by before the decoder waits for it (3 MB of stereo).
constexpr std::uint64_t kMaxHeldBlocks = 24;
// Output frames converted at a time from a joined copy where their taps straddle two blocks.
constexpr std::uint64_t kStraddleFrames = 64;

// Converts output frames [first, end) of a song of `sourceFrames` frames held in blocks;
// `block(k)` gives block k's first sample, or null when that block is gone. `gather` holds
// the joined input of frames that read across a border. False on any failure, or when a
// frame needs a block that is gone.
template <typename BlockAt>
bool convertFromBlocks(const BlockAt& block, std::uint64_t sourceFrames, std::uint32_t channels,
                       std::uint32_t from, std::uint32_t to, std::uint64_t first, std::uint64_t end,
                       std::int16_t* out, std::vector<std::int16_t>& gather) {
    if (sourceFrames == 0) return false;
    const auto lastFrame = static_cast<std::int64_t>(sourceFrames - 1);
    auto clamped = [&](std::int64_t frame) {
        return static_cast<std::uint64_t>(std::clamp<std::int64_t>(frame, 0, lastFrame));
    };
    const std::size_t blockSamples = static_cast<std::size_t>(kBlockFrames) * channels;
    for (std::uint64_t a = first; a < end;) {
        const std::uint64_t k = clamped(dsp::resampleInputSpan(a, 1, from, to).first) / kBlockFrames;
        const std::uint64_t blockEnd = (k + 1) * kBlockFrames;
        std::uint64_t b = blockEnd >= sourceFrames ? end : std::min(end, framesReadingBelow(blockEnd, from, to));
        if (b > a) {
            const std::int16_t* samples = block(k);
            if (samples == nullptr ||
                !dsp::resampleRange({samples, blockSamples}, k * kBlockFrames, sourceFrames, channels, from, to, a,
                                    b - a, out + a * channels)) {
                return false;
            }
        } else {
            b = std::min(end, a + kStraddleFrames);
            const auto [spanLo, spanHi] = dsp::resampleInputSpan(a, b - a, from, to);
            const std::uint64_t lo = clamped(spanLo), hi = clamped(spanHi);
            gather.resize(static_cast<std::size_t>(hi - lo + 1) * channels);
            for (std::uint64_t f = lo; f <= hi;) {
                const std::int16_t* samples = block(f / kBlockFrames);
                if (samples == nullptr) return false;
                const std::uint64_t n = std::min(hi + 1, (f / kBlockFrames + 1) * kBlockFrames) - f;
                std::copy_n(samples + (f % kBlockFrames) * channels, n * channels, gather.data() + (f - lo) * channels);
                f += n;
            }
            if (!dsp::resampleRange(gather, lo, sourceFrames, channels, from, to, a, b - a, out + a * channels)) {
                return false;
            }
        }
        a = b;
    }
    return true;
}

// Converts a song's finished frames to the output rate on a thread of its own while the
// decoder is still decoding. The decoder hands its output over in blocks, dropping first the
// frames the delay and priming trims will drop, as the first decoded unit and the edit list
// promise; a block is recycled once the conversion has passed it, so the song's source is
// never whole in memory, and the decoder waits when the conversion falls far behind.
// `finish` checks the promises against what the whole decode ended with and converts the
// frames whose input reaches the song's final end; the result is then the whole-song
// conversion's, bit for bit. Any doubt discards the work: the caller decodes again.
class ConvertBeside {
public:
    ConvertBeside() = default;
    ConvertBeside(const ConvertBeside&) = delete;
    ConvertBeside& operator=(const ConvertBeside&) = delete;
    ~ConvertBeside() { stop(); }

    // Expects `songFrames` song frames of `channels` at `from` Hz after `headFrames` dropped
    // ones, converted to `to` Hz into `outFrames` frames. `observer`, when not null, sees the
    // converted frames in order; it must outlive this. Nothing starts when no thread can.
    void start(std::uint64_t headFrames, std::uint64_t songFrames, std::uint32_t channels, std::uint32_t from,
               std::uint32_t to, std::uint64_t outFrames, const FrameObserver* observer) {
        headFrames_ = headFrames;
        songFrames_ = songFrames;
        channels_ = channels;
        from_ = from;
        to_ = to;
        maxOutFrames_ = outFrames;
        limitOut_ = std::min(framesReadingBelow(songFrames, from, to), outFrames);
        observer_ = observer;
        observing_ = observer != nullptr;
        skip_ = headFrames * channels;
        blockSamples_ = kBlockFrames * channels;
        fill_ = blockSamples_;
        try {
            worker_ = std::thread([this] { run(); });
            started_ = true;
        } catch (...) {
            // The decode keeps its output whole and converts it once it is done.
        }
    }

    // Whether the decoder hands its output to this conversion.
    [[nodiscard]] bool started() const noexcept { return started_; }

    // Decoding thread: the next `count` decoded samples, read as this conversion's channels
    // (a unit of another layout cannot make the conversion read past them). May wait for
    // the conversion.
    void append(const std::int16_t* samples, std::uint64_t count) {
        const std::uint64_t dropped = std::min(skip_, count);
        skip_ -= dropped;
        samples += dropped;
        count -= dropped;
        while (count > 0) {
            if (fill_ == blockSamples_) {
                current_ = nextBlock();
                fill_ = 0;
            }
            const std::uint64_t n = std::min(count, blockSamples_ - fill_);
            std::copy_n(samples, n, current_ + fill_);
            fill_ += n;
            samples += n;
            count -= n;
            written_ += n;
        }
        bool wake = false;
        {
            const std::lock_guard<std::mutex> lock(mu_);
            ready_ = written_ / channels_;
            wake = converterWaiting_;
        }
        if (wake) work_.notify_one();
    }

    // Ends the thread after the range it is converting; what it converted stays.
    void stop() {
        if (!worker_.joinable()) return;
        {
            const std::lock_guard<std::mutex> lock(mu_);
            stopping_ = true;
        }
        work_.notify_one();
        worker_.join();
    }

    // The whole conversion of the song the decode ended with: `songFrames` frames after
    // `headFrames` of the decoder's output. Nothing when the work cannot be used. `observed`
    // tells whether the observer saw all of the result, in order.
    [[nodiscard]] std::optional<std::vector<std::int16_t>> finish(std::uint64_t headFrames, std::uint64_t songFrames,
                                                                  std::uint32_t channels, std::uint32_t from,
                                                                  std::uint32_t to, bool& observed) {
        observed = false;
        stop();
        if (!started_ || failed_ || headFrames != headFrames_ || channels != channels_ || from != from_ ||
            to != to_ || songFrames == 0 || songFrames > written_ / channels_) {
            return std::nullopt;
        }
        const std::uint64_t outFrames = dsp::resampledFrameCount(songFrames, from, to);
        if (outFrames == 0 || outFrames > maxOutFrames_ || out_.capacity() < outFrames * channels) return std::nullopt;
        // Frames that read past the song's final end were converted without the end's
        // clamping: those are done again, with the rest.
        const std::uint64_t kept = std::min(converted_, framesReadingBelow(songFrames, from, to));
        out_.resize(outFrames * channels);
        if (!convertRest(songFrames, kept, outFrames)) return std::nullopt;
        if (kept == converted_) {
            observe(out_.data() + kept * channels, outFrames - kept);
            observed = observing_;
        }
        return std::move(out_);
    }

    // Frees the blocks and the output: the work is not wanted.
    void discard() {
        stop();
        blocks_.clear();
        spare_.clear();
        out_ = std::vector<std::int16_t>();
    }

    // The most decoded source this conversion held at once, in bytes.
    [[nodiscard]] std::uint64_t peakSourceBytes() const noexcept {
        return allocated_ * blockSamples_ * sizeof(std::int16_t);
    }

private:
    // Output frames converted per step, and the least worth waking up for.
    static constexpr std::uint64_t kStepFrames = 32768;
    static constexpr std::uint64_t kMinStepFrames = 16384;

    // Decoding thread: a block to fill, once the conversion is near enough.
    std::int16_t* nextBlock() {
        std::unique_lock<std::mutex> lock(mu_);
        while (blocks_.size() - firstHeld_ >= kMaxHeldBlocks && !converterDone_) {
            decoderWaiting_ = true;
            space_.wait(lock);
            decoderWaiting_ = false;
        }
        std::unique_ptr<std::int16_t[]> block;
        if (!spare_.empty()) {
            block = std::move(spare_.back());
            spare_.pop_back();
        } else {
            lock.unlock();
            block = std::make_unique_for_overwrite<std::int16_t[]>(blockSamples_);
            lock.lock();
            ++allocated_;
        }
        blocks_.push_back(std::move(block));
        return blocks_.back().get();
    }

    // Block k's first sample, or null when it is gone or not there yet.
    const std::int16_t* heldBlock(std::uint64_t k) const noexcept {
        return k < blocks_.size() ? blocks_[k].get() : nullptr;
    }

    void observe(const std::int16_t* frames, std::uint64_t count) noexcept {
        if (!observing_ || count == 0) return;
        try {
            (*observer_)(frames, count);
        } catch (...) {
            observing_ = false;  // it has not seen the whole song
        }
    }

    void run() noexcept {
        try {
            convertAlong();
        } catch (...) {
            failed_ = true;
        }
        {
            const std::lock_guard<std::mutex> lock(mu_);
            converterDone_ = true;
        }
        space_.notify_one();
    }

    // Converts what the decoder has finished, step by step, until the song's promised end.
    void convertAlong() {
        // Reserved, never moved; each step grows it over the frames it converts, so the
        // output is first touched where it is written, not all up front.
        out_.reserve(maxOutFrames_ * channels_);
        dsp::adviseLargePages(out_.data(), out_.capacity() * sizeof(std::int16_t));
        std::vector<std::int16_t> gather;
        auto block = [this](std::uint64_t k) {
            const std::lock_guard<std::mutex> lock(mu_);
            return heldBlock(k);
        };
        while (converted_ < limitOut_) {
            std::uint64_t end = 0;
            {
                std::unique_lock<std::mutex> lock(mu_);
                for (;;) {
                    if (stopping_) return;
                    end = std::min(framesReadingBelow(std::min(ready_, songFrames_), from_, to_), limitOut_);
                    if (end >= converted_ + kMinStepFrames || end == limitOut_) break;
                    converterWaiting_ = true;
                    work_.wait(lock);
                    converterWaiting_ = false;
                }
            }
            end = std::min(end, converted_ + kStepFrames);
            out_.resize(end * channels_);
            // The blocks the decoder published are final, and only this thread frees them.
            if (!convertFromBlocks(block, songFrames_, channels_, from_, to_, converted_, end, out_.data(), gather)) {
                failed_ = true;
                return;
            }
            observe(out_.data() + converted_ * channels_, end - converted_);
            converted_ = end;
            release(dsp::resampleInputSpan(converted_, 1, from_, to_).first);
        }
    }

    // Recycles the blocks wholly below input frame `needed`, the first a later frame reads.
    void release(std::int64_t needed) {
        bool wake = false;
        {
            const std::lock_guard<std::mutex> lock(mu_);
            while (firstHeld_ < blocks_.size() &&
                   static_cast<std::int64_t>((firstHeld_ + 1) * kBlockFrames) <= needed) {
                spare_.push_back(std::move(blocks_[firstHeld_]));
                ++firstHeld_;
            }
            wake = decoderWaiting_;
        }
        if (wake) space_.notify_one();
    }

    // Converts output frames [first, end) from the held blocks once the decoder is done,
    // half on a thread of its own and half here; all of it here when the thread cannot start.
    bool convertRest(std::uint64_t songFrames, std::uint64_t first, std::uint64_t end) noexcept {
        auto convert = [&](std::uint64_t a, std::uint64_t b) noexcept {
            try {
                std::vector<std::int16_t> gather;
                return convertFromBlocks([this](std::uint64_t k) { return heldBlock(k); }, songFrames, channels_,
                                         from_, to_, a, b, out_.data(), gather);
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

    std::uint64_t headFrames_ = 0, songFrames_ = 0;
    std::uint32_t channels_ = 0, from_ = 0, to_ = 0;
    std::uint64_t maxOutFrames_ = 0;
    std::uint64_t limitOut_ = 0;  // output frames that read below the promised end
    const FrameObserver* observer_ = nullptr;
    bool started_ = false;
    std::thread worker_;

    // The decoding thread's own.
    std::uint64_t skip_ = 0;          // samples still to drop before the song
    std::uint64_t blockSamples_ = 0;  // samples per block
    std::int16_t* current_ = nullptr;  // the block being filled
    std::uint64_t fill_ = 0;          // samples in it
    std::uint64_t written_ = 0;       // song samples handed over
    std::uint64_t allocated_ = 0;     // blocks ever allocated (held or spare)

    std::mutex mu_;  // guards blocks_, firstHeld_, spare_, ready_ and the flags below
    std::condition_variable work_;   // the converter waits for frames
    std::condition_variable space_;  // the decoder waits for a block
    std::vector<std::unique_ptr<std::int16_t[]>> blocks_;  // null below firstHeld_
    std::uint64_t firstHeld_ = 0;
    std::vector<std::unique_ptr<std::int16_t[]>> spare_;  // passed blocks, for reuse
    std::uint64_t ready_ = 0;  // song frames the decoder has handed over
    bool stopping_ = false;
    bool converterWaiting_ = false;
    bool decoderWaiting_ = false;
    bool converterDone_ = false;

    // The converter's own while it runs; read only after it was joined.
    std::vector<std::int16_t> out_;
    std::uint64_t converted_ = 0;  // output frames 0 .. converted_ - 1 are done
    bool failed_ = false;
    bool observing_ = false;  // the observer has seen every converted frame so far
};

// Starts the conversion beside the decoder when the output rate differs from the first
// unit's, assuming the trims the edit list and the decoder's delay name. Nothing starts
// when the song's converted length would pass `maxSamples`.
void startBeside(ConvertBeside& beside, const StreamFacts& first, std::uint64_t units, const GaplessInfo* gapless,
                 std::uint32_t rate, std::uint64_t maxSamples, const FrameObserver* observer) {
    if (rate == 0 || rate == first.sampleRate || first.sampleRate == 0 || first.channels == 0) return;
    std::uint64_t head = first.outputDelay;
    std::uint64_t frames = units * first.frameSize;
    if (gapless != nullptr && gapless->timescale == first.sampleRate) {
        if (gapless->priming >= frames || gapless->remainder >= frames - gapless->priming) return;
        head += gapless->priming;
        frames -= gapless->priming + gapless->remainder;
    }
    const std::uint64_t outFrames = dsp::resampledFrameCount(frames, first.sampleRate, rate);
    if (outFrames == 0 || !withinBudget(outFrames, first.channels, maxSamples)) return;
    beside.start(head, frames, first.channels, first.sampleRate, rate, outFrames, observer);
}

// Decodes an MP4's AAC track, showing `observer` (may be null) what it converts beside the
// decoder; `mayConvertBeside` false keeps the decoder's output whole and
// converts it afterwards, the road a discarded conversion beside the decoder takes again.
DecodeResult decodeMp4(std::span<const std::uint8_t> bytes, const DecodeOptions& options, std::uint64_t maxSamples,
                       const FrameObserver* observer, detail::DecodeTrace* trace, bool mayConvertBeside = true) {
    const Mp4DemuxResult demux = readMp4AudioTrack(bytes);
    if (demux.error != Mp4DemuxError::Ok) {
        return failure(detail::decodeErrorOf(demux.error), mp4DemuxErrorText(demux.error));
    }
    const std::uint32_t wanted = options.channels == 0 ? 2 : options.channels;
    std::string openError;
    const detail::FdkDecoder decoder = detail::openFdkRaw(demux.asc, wanted, openError);
    if (!decoder) return failure(DecodeError::NoDecoder, std::move(openError));

    const std::uint64_t units = demux.samples.size();
    // Never a huge reservation on the word of a table alone: a lying table of tiny units
    // must not reserve gigabytes up front.
    const std::uint64_t reserveCap = static_cast<std::uint64_t>(bytes.size()) * 64;
    std::vector<INT_PCM> scratch(detail::kFdkScratchSamples, 0);
    const INT scratchSize = static_cast<INT>(scratch.size());

    // The edit list names the trims before a unit is decoded; the conversion beside the
    // decoder starts from them once the first unit tells the rate.
    std::optional<GaplessInfo> found;
    if (options.gapless) found = readMp4Gapless(bytes);
    const GaplessInfo* const gapless = found ? &*found : nullptr;
    ConvertBeside beside;
    bool besideTried = !mayConvertBeside;
    // The decoder's output when it is kept whole: one reservation of 1024 frames per unit
    // plus the four flush decodes that drain the delay, so it never moves.
    std::vector<std::int16_t> out;
    bool reserved = false;
    std::uint64_t decoded = 0;  // samples the decoder delivered
    auto append = [&](std::uint64_t count) {
        if (beside.started()) {
            beside.append(scratch.data(), count);
        } else {
            if (!reserved) {
                reserved = true;
                out.reserve(static_cast<std::size_t>(std::min({(units + 4) * 1024 * wanted, reserveCap, maxSamples})));
                dsp::adviseLargePages(out.data(), out.capacity() * sizeof(std::int16_t));
            }
            out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(count));
        }
        decoded += count;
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
        if (count > maxSamples - decoded) return tooLong(maxSamples);
        facts.sampleRate = info->sampleRate > 0 ? static_cast<std::uint32_t>(info->sampleRate) : 0;
        facts.channels = static_cast<std::uint32_t>(info->numChannels);
        facts.frameSize = static_cast<std::uint64_t>(info->frameSize);
        facts.outputDelay = info->outputDelay;
        if (!besideTried) {
            besideTried = true;
            startBeside(beside, facts, units, gapless, options.rate, std::min(reserveCap, maxSamples), observer);
        }
        append(count);
    }
    if (decoded == 0 || facts.sampleRate == 0 || facts.channels == 0) {
        return failure(DecodeError::NoAudio, "the file decoded to nothing");
    }
    const std::uint64_t channels = facts.channels;

    // The decoder's output lags its input by outputDelay frames: flush them out at the
    // end, then drop as many from the start, so output frame 0 is the stream's frame 0.
    // The trims only mark the song's samples [head, head + length) of the decoder's output.
    std::uint64_t head = 0;
    if (facts.outputDelay > 0) {
        const std::uint64_t target = (units * facts.frameSize + facts.outputDelay) * channels;
        for (int flush = 0; flush < 4 && decoded < target; ++flush) {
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
        if (delaySamples < decoded) head = delaySamples;
    }
    std::uint64_t length = decoded - head;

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
    if (beside.started()) {
        if (trace != nullptr) {
            trace->beside = true;
            trace->peakSourceBytes = beside.peakSourceBytes();
        }
        bool observed = false;
        std::optional<std::vector<std::int16_t>> converted;
        if (rate != facts.sampleRate && length % channels == 0 && (trace == nullptr || !trace->discardBeside)) {
            converted = beside.finish(head / channels, length / channels, facts.channels, facts.sampleRate, rate,
                                      observed);
        }
        if (!converted) {
            // The source went as it was converted: decode the song again and convert it whole.
            beside.discard();
            if (trace != nullptr) trace->redecoded = true;
            return decodeMp4(bytes, options, maxSamples, nullptr, nullptr, false);
        }
        finish(result, std::move(*converted), rate, facts.channels, facts.sampleRate, primingFrames);
        result.observed = observed;
        return result;
    }
    if (rate == facts.sampleRate) {
        trimSamples(out, static_cast<std::size_t>(head), static_cast<std::size_t>(out.size() - head - length));
        finish(result, std::move(out), rate, facts.channels, facts.sampleRate, primingFrames);
        return result;
    }
    const std::span<const std::int16_t> song(out.data() + head, static_cast<std::size_t>(length));
    std::vector<std::int16_t> converted = dsp::resampleInterleaved(song, facts.channels, facts.sampleRate, rate);
    if (converted.empty()) return failure(DecodeError::ResampleFailed, "the resampler produced nothing");
    out = std::vector<std::int16_t>();  // the source-rate samples go before the result is handed on
    finish(result, std::move(converted), rate, facts.channels, facts.sampleRate, primingFrames);
    return result;
}

}  // namespace

DecodeResult decodeAudio(std::span<const std::uint8_t> bytes, const DecodeOptions& options,
                         const FrameObserver& observer) {
    return detail::decodeAudioWithin(bytes, options, kMaxDecodedSamples, observer);
}

DecodeResult detail::decodeAudioWithin(std::span<const std::uint8_t> bytes, const DecodeOptions& options,
                                       std::uint64_t maxSamples, const FrameObserver& observer,
                                       DecodeTrace* trace) {
    if (looksLikeWav(bytes)) return decodeWav(bytes, options, maxSamples);
    return decodeMp4(bytes, options, maxSamples, observer ? &observer : nullptr, trace);
}

}  // namespace zarn::codec
