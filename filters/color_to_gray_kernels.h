#pragma once

// Pixel routines of the colour-to-gray converter. The SSE routine is the scalar
// routine's twin: it gives the same bytes for every line.

#include <immintrin.h>

#include <cstdint>

namespace QX {

// Luma of a 24-bit pixel (red, green, blue) with the BT.601 weights scaled by 65536;
// they sum to 65530, so white stays 255.
constexpr std::uint8_t Luma8(std::uint8_t red, std::uint8_t green, std::uint8_t blue) noexcept {
  return static_cast<std::uint8_t>((red * 19589u + green * 38470u + blue * 7471u + 32768u) >> 16);
}

// The luma of the four pixels in the first 12 bytes of `v`, as four 32-bit values.
// 38470 does not fit a signed 16-bit weight, so green is weighed 38470 - 65536 and its
// 65536 share added as a shift: (red, green) . (19589, -27066) + (blue, 128) . (7471,
// 256) + green << 16 is the scalar sum, in 32 bits.
__attribute__((target("sse2,sse3,ssse3,sse4.1"))) inline __m128i Luma8x4(__m128i v) noexcept {
  const __m128i redGreen = _mm_setr_epi8(0, -1, 1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1);
  const __m128i blue = _mm_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1);
  const __m128i greenHigh = _mm_setr_epi8(-1, -1, 1, -1, -1, -1, 4, -1, -1, -1, 7, -1, -1, -1, 10, -1);
  const __m128i blueHalf = _mm_set1_epi32(128 << 16);
  const __m128i wRedGreen = _mm_set1_epi32(static_cast<int>((static_cast<std::uint32_t>(-27066) << 16) | 19589u));
  const __m128i wBlueHalf = _mm_set1_epi32((256 << 16) | 7471);
  __m128i sum = _mm_madd_epi16(_mm_shuffle_epi8(v, redGreen), wRedGreen);
  sum = _mm_add_epi32(sum, _mm_madd_epi16(_mm_or_si128(_mm_shuffle_epi8(v, blue), blueHalf), wBlueHalf));
  return _mm_srli_epi32(_mm_add_epi32(sum, _mm_shuffle_epi8(v, greenHigh)), 16);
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
