#include "codec/aac_stream.h"

#include <fdk-aac/aacdecoder_lib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "dsp/resample.h"

namespace zarn::codec {

namespace {

constexpr std::uint64_t kChunkFrames = 4096;        // engine frames resampled per step
constexpr std::uint64_t kTrimFrames = 65536;        // decoded frames kept behind before a trim
constexpr std::uint64_t kPreRollUnits = 4;          // access units decoded ahead of a far start
constexpr int kProbeUnits = 8;                      // access units tried before giving up
constexpr int kMaxFlushes = 4;                      // flush decodes that drain the output delay
constexpr std::uint64_t kAheadBlockFrames = 8192;   // decoded frames per block handed over
constexpr std::size_t kAheadBlocks = 4;             // blocks a decoding thread may run ahead

// First input frame a span names, limited to the source: 0 .. frames - 1.
std::uint64_t clampToSource(std::int64_t frame, std::uint64_t sourceFrames) {
    if (frame <= 0 || sourceFrames == 0) return 0;
    return std::min(static_cast<std::uint64_t>(frame), sourceFrames - 1);
}

// The decoding half of a reader: access units, in order from `firstUnit`, into song frames
// at the source rate, appended from song frame `firstFrame` on.
class UnitDecoder {
public:
    UnitDecoder(const AacStream& facts, std::uint64_t firstUnit, std::uint64_t firstFrame);

    // False, with error(), when the decoder will not open.
    bool open();
    // Decodes the next access unit, or drains the decoder's delay once all are in, and
    // appends the song frames it yields to `frames`. False, with error(), on failure.
    bool decodeInto(std::vector<std::int16_t>& frames);
    bool ended() const { return endOfStream; }
    std::uint64_t nextFrame() const { return nextSongFrame; }  // song frame appended next
    std::uint64_t firstUnit() const { return unit0; }
    const std::string& error() const { return errorText; }

private:
    bool takeOutput(std::vector<std::int16_t>& frames);
    bool fail(std::string text);
    // Decoder-output frames the whole song yields: its output delay plus one frame size per unit.
    std::uint64_t outputEnd() const {
        return facts.outputDelay + static_cast<std::uint64_t>(facts.frameSize) * facts.accessUnits;
    }

    const AacStream& facts;
    const std::uint64_t unit0;
    const std::uint64_t firstKeptFrame;
    detail::FdkDecoder decoder;
    std::vector<INT_PCM> scratch;
    std::uint64_t nextUnit = 0;
    std::uint64_t decodedUpTo = 0;   // decoder-output frame index of the next frame it gives
    std::uint64_t nextSongFrame = 0;
    std::int32_t flushCount = 0;
    bool endOfStream = false;
    std::string errorText;
};

UnitDecoder::UnitDecoder(const AacStream& stream, std::uint64_t firstUnit, std::uint64_t firstFrame)
    : facts(stream), unit0(firstUnit), firstKeptFrame(firstFrame), scratch(detail::kFdkScratchSamples, 0),
      nextUnit(firstUnit), decodedUpTo(static_cast<std::uint64_t>(stream.frameSize) * firstUnit),
      nextSongFrame(firstFrame) {}

bool UnitDecoder::open() {
    decoder = detail::openFdkRaw(facts.asc, facts.channels, errorText);
    return static_cast<bool>(decoder);
}

bool UnitDecoder::fail(std::string text) {
    errorText = std::move(text);
    return false;
}

bool UnitDecoder::decodeInto(std::vector<std::int16_t>& frames) {
    const INT scratchSize = static_cast<INT>(scratch.size());
    if (nextUnit < facts.accessUnits) {
        const Mp4Sample& unit = facts.samples[nextUnit++];
        if (!detail::unitInside(unit, facts.bytes.size())) {
            return fail("a frame offset ran past the end of the file");
        }
        const int fill = detail::fillUnit(decoder.get(), facts.bytes, unit);
        if (fill != AAC_DEC_OK) return fail(std::string("fill failed: ") + detail::fdkErrorText(fill));
        const AAC_DECODER_ERROR code = aacDecoder_DecodeFrame(decoder.get(), scratch.data(), scratchSize, 0);
        if (code == AAC_DEC_OK) return takeOutput(frames);
        if (code == AAC_DEC_NOT_ENOUGH_BITS) return true;
        return fail(std::string("decode failed: ") + detail::fdkErrorText(code));
    }
    if (flushCount < kMaxFlushes && decodedUpTo < outputEnd()) {
        ++flushCount;
        const AAC_DECODER_ERROR code =
            aacDecoder_DecodeFrame(decoder.get(), scratch.data(), scratchSize, AACDEC_FLUSH);
        if (code == AAC_DEC_OK) return takeOutput(frames);
    }
    endOfStream = true;
    return true;
}

bool UnitDecoder::takeOutput(std::vector<std::int16_t>& frames) {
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
    // the output end and the song's end and not before the first frame asked for.
    const std::uint64_t a0 = decodedUpTo;
    const std::uint64_t firstKept = std::max(a0, lead + firstKeptFrame);
    const std::uint64_t endKept = std::min({a0 + frameSize, outputEnd(), lead + facts.decodedFrames});
    if (firstKept < endKept) {
        if (firstKept - lead != nextSongFrame) return fail("the decoded audio is not contiguous");
        const INT_PCM* from = scratch.data() + (firstKept - a0) * channels;
        frames.insert(frames.end(), from, from + (endKept - firstKept) * channels);
        nextSongFrame += endKept - firstKept;
    }
    decodedUpTo += frameSize;
    return true;
}

// The converting half of a reader: song frames at the source rate, taken in order from a
// feed, into engine frames from a start frame on. A feed has decodeInto(frames), ended()
// and error() as UnitDecoder has; every failure of either half is kept here.
class EngineSide {
public:
    EngineSide(const AacStream& facts, std::uint64_t startFrame);

    template <typename Feed>
    std::size_t read(std::int16_t* out, std::size_t frames, Feed& feed);
    // Whether any frame is left to deliver.
    bool hasWork() const { return facts.decodedFrames != 0 && nextEngineFrame < facts.engineFrames; }
    std::uint64_t firstSourceFrame() const { return srcStart; }
    // The last song frame any read asks the feed for: a feed past it is never asked again.
    std::uint64_t lastNeededFrame() const;
    void fail(std::string text) {
        hasFailed = true;
        errorText = std::move(text);
    }
    bool failed() const { return hasFailed; }
    const std::string& error() const { return errorText; }
    std::uint64_t position() const { return nextEngineFrame; }

private:
    std::uint64_t windowFrames() const { return window.size() / facts.channels; }
    std::uint64_t windowEnd() const { return windowStart + windowFrames(); }
    std::uint64_t firstInputFrame(std::uint64_t engineFrame) const;

    const AacStream& facts;
    std::vector<std::int16_t> window;  // decoded song frames at the source rate, interleaved
    std::uint64_t windowStart = 0;
    std::uint64_t srcStart = 0;
    std::uint64_t nextEngineFrame = 0;
    bool hasFailed = false;
    std::string errorText;
};

EngineSide::EngineSide(const AacStream& stream, std::uint64_t startFrame) : facts(stream) {
    nextEngineFrame = std::min(startFrame, facts.engineFrames);
    if (hasWork()) srcStart = windowStart = firstInputFrame(nextEngineFrame);
}

std::uint64_t EngineSide::firstInputFrame(std::uint64_t engineFrame) const {
    const auto span = dsp::resampleInputSpan(engineFrame, 1, facts.sourceRate, facts.engineRate);
    return clampToSource(span.first, facts.decodedFrames);
}

std::uint64_t EngineSide::lastNeededFrame() const {
    if (facts.engineFrames == 0) return 0;
    const auto span = dsp::resampleInputSpan(facts.engineFrames - 1, 1, facts.sourceRate, facts.engineRate);
    return clampToSource(span.second, facts.decodedFrames);
}

template <typename Feed>
std::size_t EngineSide::read(std::int16_t* out, std::size_t frames, Feed& feed) {
    if (facts.decodedFrames == 0) return 0;  // nothing to decode: at its end from the start
    std::size_t written = 0;
    const std::uint64_t channels = facts.channels;
    while (written < frames) {
        if (nextEngineFrame >= facts.engineFrames || hasFailed) return written;
        const std::uint64_t n = std::min<std::uint64_t>(
            {frames - written, facts.engineFrames - nextEngineFrame, kChunkFrames});
        const auto span = dsp::resampleInputSpan(nextEngineFrame, n, facts.sourceRate, facts.engineRate);
        const std::uint64_t need = clampToSource(span.second, facts.decodedFrames);

        while (need >= windowEnd() && !feed.ended()) {
            if (!feed.decodeInto(window)) {
                fail(feed.error());
                return written;
            }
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

// Access unit a reader starting at song frame `first` decodes from. A start within the
// tolerance decodes from the first unit, so it is sample-exact; a later one decodes 4 units
// ahead with a fresh decoder, enough for its delay to settle, or `preRollSeconds` ahead when
// that is longer: enough for the decoder's output limiter to settle too.
std::uint64_t firstUnitFor(const AacStream& facts, std::uint64_t first, double exactWithinSeconds,
                           double preRollSeconds) {
    // Song frame t is decoder-output frame t + outputDelay + priming, counted from unit 0.
    const std::uint64_t startUnit =
        facts.frameSize == 0 ? 0 : (first + facts.primingFrames + facts.outputDelay) / facts.frameSize;
    const double tolerance = static_cast<double>(facts.sourceRate) * std::max(0.0, exactWithinSeconds);
    const bool withinTolerance = !(tolerance < 9.0e18) || first <= static_cast<std::uint64_t>(std::llround(tolerance));
    std::uint64_t preRoll = kPreRollUnits;
    const double wanted = std::ceil(static_cast<double>(facts.sourceRate) * preRollSeconds /
                                    std::max<double>(facts.frameSize, 1.0));
    if (wanted > static_cast<double>(preRoll)) preRoll = wanted < 1.0e9 ? static_cast<std::uint64_t>(wanted) : 1000000000;
    return (!withinTolerance && startUnit >= preRoll) ? startUnit - preRoll : 0;
}

// Source-rate frames passed from a decoding thread to the converting one through a few
// blocks, in order. The decoding thread stops at the frame the converting side last needs,
// so it decodes exactly the units a reader on one thread would, and the block that ends
// the decoding carries how it ended: to the end, a failure, or an exception.
class HandOver {
public:
    HandOver(UnitDecoder& decoder, std::uint64_t lastFrame, std::uint32_t channels)
        : decoder_(decoder), lastFrame_(lastFrame), blockSamples_(kAheadBlockFrames * channels) {}

    // Decoding thread: fills blocks until the decoding ends or cancel().
    void decode();
    // Converting thread, as the engine side's feed. Frames decoded before a failure are
    // handed over first; the failure (or exception) comes with the next call, as it would
    // from the decoder itself, and stays.
    bool decodeInto(std::vector<std::int16_t>& frames);
    bool ended() const { return sawEnd_; }
    // The decoder's sentence; read only after the failed block was taken, when the decoding
    // thread no longer touches the decoder.
    const std::string& error() const { return decoder_.error(); }
    // Any thread but the decoding one: stops it at its next block.
    void cancel();

private:
    struct Block {
        std::vector<std::int16_t> frames;
        bool last = false;
        bool failed = false;
        std::exception_ptr thrown;
    };

    UnitDecoder& decoder_;  // the decoding thread's while it runs
    const std::uint64_t lastFrame_;
    const std::size_t blockSamples_;
    std::array<Block, kAheadBlocks> blocks_;  // a block is the decoding thread's until counted in filled_
    std::mutex mu_;  // guards filled_, taken_ and cancelled_
    std::condition_variable cv_;
    std::size_t filled_ = 0;
    std::size_t taken_ = 0;
    bool cancelled_ = false;
    // The converting thread's own.
    bool sawEnd_ = false;
    bool sawFailure_ = false;
    std::exception_ptr toThrow_;
};

void HandOver::decode() {
    for (;;) {
        Block* block = nullptr;
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [&] { return cancelled_ || filled_ - taken_ < kAheadBlocks; });
            if (cancelled_) return;
            block = &blocks_[filled_ % kAheadBlocks];
        }
        block->frames.clear();
        try {
            while (block->frames.size() < blockSamples_) {
                if (decoder_.ended() || decoder_.nextFrame() > lastFrame_) {
                    block->last = true;
                    break;
                }
                if (!decoder_.decodeInto(block->frames)) {
                    block->last = block->failed = true;
                    break;
                }
            }
        } catch (...) {
            block->thrown = std::current_exception();
            block->last = true;
        }
        const bool last = block->last;
        {
            const std::lock_guard<std::mutex> lock(mu_);
            ++filled_;
        }
        cv_.notify_all();
        if (last) return;
    }
}

bool HandOver::decodeInto(std::vector<std::int16_t>& frames) {
    if (toThrow_) std::rethrow_exception(toThrow_);  // every later call too: no block will come
    if (sawFailure_) return false;
    Block* block = nullptr;
    {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return filled_ > taken_; });
        block = &blocks_[taken_ % kAheadBlocks];
    }
    frames.insert(frames.end(), block->frames.begin(), block->frames.end());
    if (block->last) {
        toThrow_ = block->thrown;
        sawFailure_ = block->failed;
        sawEnd_ = !toThrow_ && !sawFailure_;
    }
    {
        const std::lock_guard<std::mutex> lock(mu_);
        ++taken_;
    }
    cv_.notify_all();
    return true;
}

void HandOver::cancel() {
    {
        const std::lock_guard<std::mutex> lock(mu_);
        cancelled_ = true;
    }
    cv_.notify_all();
}

// A reader: both halves on the caller's thread, as voice streams and seeks use it, or, once
// decodeAhead() has started it, the decoding half on a thread of its own.
class FdkAacReader final : public AacReader {
public:
    FdkAacReader(std::shared_ptr<const AacStream> owner, std::uint64_t startFrame, double exactWithinSeconds,
                 double preRollSeconds)
        : stream(std::move(owner)), engine(*stream, startFrame),
          decoder(*stream,
                  engine.hasWork()
                      ? firstUnitFor(*stream, engine.firstSourceFrame(), exactWithinSeconds, preRollSeconds)
                      : 0,
                  engine.firstSourceFrame()) {
        if (engine.hasWork() && !decoder.open()) engine.fail(decoder.error());
    }
    FdkAacReader(const FdkAacReader&) = delete;
    FdkAacReader& operator=(const FdkAacReader&) = delete;
    ~FdkAacReader() override {
        if (!ahead) return;
        ahead->handOver.cancel();
        ahead->worker.join();
    }

    // From now on decodes on a thread of its own while read() converts; does nothing when
    // the thread cannot start or there is nothing to decode. Between reads, on their thread.
    void decodeAhead();

    std::size_t read(std::int16_t* out, std::size_t frames) override {
        return ahead ? engine.read(out, frames, ahead->handOver) : engine.read(out, frames, decoder);
    }
    bool failed() const override { return engine.failed(); }
    const std::string& error() const override { return engine.error(); }
    std::uint64_t position() const override { return engine.position(); }
    std::uint64_t firstAacFrame() const override { return decoder.firstUnit(); }

private:
    struct Ahead {
        Ahead(UnitDecoder& decoder, std::uint64_t lastFrame, std::uint32_t channels)
            : handOver(decoder, lastFrame, channels) {}
        HandOver handOver;
        std::thread worker;  // runs handOver.decode(); joined before the decoder goes
    };

    std::shared_ptr<const AacStream> stream;
    EngineSide engine;
    UnitDecoder decoder;
    std::unique_ptr<Ahead> ahead;  // set while the decoding half has a thread of its own
};

void FdkAacReader::decodeAhead() {
    if (ahead || !engine.hasWork() || engine.failed()) return;
    auto next = std::make_unique<Ahead>(decoder, engine.lastNeededFrame(), stream->channels);
    try {
        next->worker = std::thread([handOver = &next->handOver] { handOver->decode(); });
    } catch (...) {
        return;  // no thread: read() decodes on the caller's thread, as before
    }
    ahead = std::move(next);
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

std::unique_ptr<AacReader> AacStream::reader(std::uint64_t startFrame, double exactWithinSeconds,
                                             double preRollSeconds) const {
    return std::make_unique<FdkAacReader>(shared_from_this(), startFrame, exactWithinSeconds,
                                          std::isfinite(preRollSeconds) ? preRollSeconds : 0.0);
}

std::unique_ptr<AacReader> detail::decodingAheadReader(const AacStream& stream) {
    // From frame 0 every reader decodes from the first unit, whatever its tolerance.
    auto reader = std::make_unique<FdkAacReader>(stream.shared_from_this(), 0, 0.0, 0.0);
    reader->decodeAhead();
    return reader;
}

}  // namespace zarn::codec
