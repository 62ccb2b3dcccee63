#pragma once

// One-dimensional byte medians of 3, 5, 7 or 9 taps: out[x] is the median of
// sources[0][x] .. sources[taps - 1][x]. The horizontal stage points the sources at
// successive bytes of a padded line, the vertical stage at the lines of its ring. Both
// routines run the same min/max networks, the SSE one on 16 bytes at a time, so they
// give the same bytes.

#include <cstdint>

namespace QX {

// Taps the routines take: 3, 5, 7 or 9.
constexpr bool IsMedianTaps(int taps) { return taps == 3 || taps == 5 || taps == 7 || taps == 9; }

void MedianBytesScalar(const std::uint8_t* const* sources, int taps, std::uint8_t* out, int n) noexcept;
// Groups of 16 from x = 0 and one last group ending at n; lines of fewer than 16 bytes
// take the scalar routine. Needs SSE2.
void MedianBytesSSE(const std::uint8_t* const* sources, int taps, std::uint8_t* out, int n) noexcept;

}  // namespace QX
