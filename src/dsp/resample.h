#pragma once
// Sample-rate conversion of interleaved 16-bit audio between two integer rates with the
// shared 192-tap polyphase sinc tables. The whole-song converter and the ranged converter
// share positions, tables, edge handling and rounding, so a range converted alone equals
// the same frames of the whole conversion bit for bit.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "dsp/sinc_table.h"

namespace zarn::dsp {

// Output length of converting `frames` frames from `from` Hz to `to` Hz; 0 when a rate is 0.
[[nodiscard]] std::uint64_t resampledFrameCount(std::uint64_t frames, std::uint32_t from,
                                                std::uint32_t to) noexcept;

// Converts a whole song on one thread per channel: the output is split into that many runs
// of consecutive frames, every run converting all channels; runs beyond the first go to
// threads of their own (to the calling thread when one cannot be started). Returns an empty vector on bad arguments, a
// zero-length result, or any failure while converting. Allocates; blocks until done.
[[nodiscard]] std::vector<std::int16_t> resampleInterleaved(std::span<const std::int16_t> input,
                                                            std::uint32_t channels,
                                                            std::uint32_t from, std::uint32_t to);

// Inclusive range of input frames (lowest, highest) that output frames first .. first +
// count - 1 read, not clipped to the source; (0, -1) when count or a rate is 0.
[[nodiscard]] std::pair<std::int64_t, std::int64_t> resampleInputSpan(std::uint64_t first,
                                                                      std::uint64_t count,
                                                                      std::uint32_t from,
                                                                      std::uint32_t to) noexcept;

// Writes output frames first .. first + count - 1 (interleaved) to `out`, reading input
// frames from `window`, whose first frame is input frame `windowStart` of a source of
// `sourceFrames` frames. False, with nothing written, on bad arguments or when the window
// does not cover the span the range needs (clipped to the source). Calling thread only;
// allocates scratch and may build the rate pair's table on first use.
[[nodiscard]] bool resampleRange(std::span<const std::int16_t> window, std::uint64_t windowStart,
                                 std::uint64_t sourceFrames, std::uint32_t channels,
                                 std::uint32_t from, std::uint32_t to, std::uint64_t first,
                                 std::uint64_t count, std::int16_t* out);

}  // namespace zarn::dsp
