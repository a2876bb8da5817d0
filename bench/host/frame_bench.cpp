// Frame decoding throughput: large payloads, streams of small command frames, and one
// song-sized frame with the heap it needs at its peak and keeps afterwards.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "dsp/bench_memory.h"
#include "host/frame.h"

namespace {

std::vector<std::uint8_t> stream(std::size_t frames, std::size_t payloadBytes) {
    std::vector<std::uint8_t> out;
    const std::vector<std::uint8_t> payload(payloadBytes, 0x5A);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto f = zarn::host::encodeFrame(R"({"op":"play","engine":"main","isrc":"GBAYE0601498","id":12})", payload);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// Bytes arrive in 64 KiB reads, as the input reader gets them.
void decode(benchmark::State& state, std::size_t frames, std::size_t payloadBytes) {
    const auto bytes = stream(frames, payloadBytes);
    for (auto _ : state) {
        zarn::host::FrameReader reader;
        std::size_t got = 0;
        for (std::size_t at = 0; at < bytes.size(); at += 65536) {
            reader.feed(bytes.data() + at, std::min<std::size_t>(65536, bytes.size() - at));
            while (auto f = reader.next()) got += f->payload.size() + 1;
        }
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
}

void BM_FrameReaderLargePayloads(benchmark::State& state) { decode(state, 16, 1 << 20); }
void BM_FrameReaderSmallFrames(benchmark::State& state) { decode(state, 20000, 0); }

// The largest frame the input accepts (a 256 MiB song), in 64 KiB reads; the reads are
// made up on the fly so the input itself costs no memory. peak_MiB: heap above what was
// live before, at its highest; kept_MiB: what the reader still holds once the frame is gone.
void BM_FrameReaderSongFrame(benchmark::State& state) {
    constexpr std::size_t kRead = 65536;
    constexpr std::size_t kPayload = zarn::host::kMaxPayloadBytes;
    const std::string header = R"({"op":"load","engine":"main","isrc":"GBAYE0601498","id":3})";
    const std::size_t total = 8 + header.size() + kPayload;
    std::vector<std::uint8_t> head = zarn::host::encodeFrame(header, {});
    for (std::size_t i = 0; i < 4; ++i) head[4 + i] = static_cast<std::uint8_t>(kPayload >> (8 * i));
    head.resize(kRead, 0x5A);   // the first read carries the start of the payload
    const std::vector<std::uint8_t> body(kRead, 0x5A);
    double peakMiB = 0;
    double keptMiB = 0;
    for (auto _ : state) {
        const std::size_t base = zarn::bench::resetPeak();
        {
            zarn::host::FrameReader reader;
            std::optional<zarn::host::Frame> frame;
            std::size_t fed = 0;
            for (; fed < total && !frame; fed += kRead) {
                const std::size_t n = std::min(kRead, total - fed);
                reader.feed(fed == 0 ? head.data() : body.data(), n);
                frame = reader.next();
            }
            benchmark::DoNotOptimize(frame->payload.data());
            frame.reset();
            keptMiB = static_cast<double>(zarn::bench::g_liveBytes.load() - base) / (1 << 20);
        }
        peakMiB = static_cast<double>(zarn::bench::g_peakBytes.load() - base) / (1 << 20);
    }
    state.counters["peak_MiB"] = peakMiB;
    state.counters["kept_MiB"] = keptMiB;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

}  // namespace

BENCHMARK(BM_FrameReaderLargePayloads)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameReaderSmallFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameReaderSongFrame)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK_MAIN();
