// Frame decoding throughput: large song-sized payloads and streams of small command frames.
#include <benchmark/benchmark.h>

#include <vector>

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

}  // namespace

BENCHMARK(BM_FrameReaderLargePayloads)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameReaderSmallFrames)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
