#pragma once

// Pixel routines of the colour-to-gray converter. The SSE routine is the scalar
// routine's twin: it gives the same bytes for every line.

#include <cstdint>

namespace QX {

// Luma of a 24-bit pixel (red, green, blue) with the BT.601 weights scaled by 65536;
// they sum to 65530, so white stays 255.
constexpr std::uint8_t Luma8(std::uint8_t red, std::uint8_t green, std::uint8_t blue) noexcept {
  return static_cast<std::uint8_t>((red * 19589u + green * 38470u + blue * 7471u + 32768u) >> 16);
}

// `n` pixels of 3 bytes to `n` gray bytes.
void ColorToGraySimple(const std::uint8_t* in, std::uint8_t* out, int n) noexcept;
// The same with SSE4.1, four pixels a step; lines of 15 pixels or fewer, and the last
// 12 to 15 pixels of longer ones, take the scalar routine, so no 16-byte access passes
// either line's end. Needs SSE2, SSE3, SSSE3 and SSE4.1.
void ColorToGraySSE(const std::uint8_t* in, std::uint8_t* out, int n) noexcept;
// `n` pixels of three little-endian 16-bit samples to `n` 16-bit gray samples; the
// weights sum to 4095, so 65535 becomes 65519.
void ColorToGraySimple16(const std::uint8_t* in, std::uint8_t* out, int n) noexcept;

}  // namespace QX
