#pragma once

// Pixel routines of the colour-space matrix: three integer dot products per pixel with
// signed 8.8 fixed-point coefficients (row = output channel, column = input channel),
// shifted right by 8 without rounding and clamped to 0..255. The SSE routine is the
// scalar routine's twin and gives the same bytes.

#include <cstdint>

namespace QX {

using CscCoefficients = std::int32_t[3][3];

// `n` pixels of 3 bytes from `in` to `out` (different buffers of n x 3 bytes).
void CscSimple(const CscCoefficients& c, const std::uint8_t* in, std::uint8_t* out, int n) noexcept;
// Four pixels a step with SSE4.1; lines of 5 pixels or fewer, and the last 2 to 5
// pixels of longer ones, take the scalar routine, so no 16-byte access passes either
// line's end. Needs SSE2, SSE3, SSSE3 and SSE4.1.
void CscSSE(const CscCoefficients& c, const std::uint8_t* in, std::uint8_t* out, int n) noexcept;

}  // namespace QX
