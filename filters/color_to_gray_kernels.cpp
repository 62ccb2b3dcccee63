/*
 * Reduces interleaved three-channel lines to one gray sample per pixel. The 8-bit SSE path hands
 * short lines and the tail of longer ones to the scalar loop, and the 16-bit loop stands alone; no
 * state outlives a call.
 */
#include "filters/color_to_gray_kernels.h"

#include <cstring>

namespace QX {

void ColorToGraySimple(const std::uint8_t* in, std::uint8_t* out, int n) noexcept {
  for (int i = 0; i < n; ++i, in += 3) {
    out[i] = Luma8(in[0], in[1], in[2]);
  }
}

__attribute__((target("sse2,sse3,ssse3,sse4.1"))) void ColorToGraySSE(const std::uint8_t* in, std::uint8_t* out,
                                                                      int n) noexcept {
  if (n <= 15) {
    ColorToGraySimple(in, out, n);
    return;
  }
  // The single-group store below writes 16 bytes for 4 pixels, so a group may start only where 4 x
  // g + 16 <= n. With n = 19 that allows one group and leaves 15 pixels.
  const int groups = (n - 16) / 4 + 1;
  int g = 0;
  // Four groups at a time share one store of 16 gray bytes.
  for (; g + 4 <= groups; g += 4) {
    const std::uint8_t* p = in + 12 * g;
    const __m128i a = Luma8x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const __m128i b = Luma8x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)));
    const __m128i c = Luma8x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 24)));
    const __m128i d = Luma8x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 36)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * g),
                     _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d)));
  }
  for (; g < groups; ++g) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12 * g));
    const __m128i sum = Luma8x4(v);
    const __m128i words = _mm_packs_epi32(sum, sum);
    // Only the first 4 bytes count; the 12 repeated ones are overwritten by the next group or the
    // scalar tail.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * g), _mm_packus_epi16(words, words));
  }
  const int done = 4 * groups;
  ColorToGraySimple(in + 3 * done, out + done, n - done);
}

void ColorToGraySimple16(const std::uint8_t* in, std::uint8_t* out, int n) noexcept {
  for (int i = 0; i < n; ++i) {
    std::uint16_t rgb[3];
    // memcpy allows byte buffers that are not aligned for 16-bit access.
    std::memcpy(rgb, in + 6 * i, sizeof rgb);
    const std::uint16_t gray =
        static_cast<std::uint16_t>((rgb[0] * 1224u + rgb[1] * 2404u + rgb[2] * 467u + 2048u) >> 12);
    std::memcpy(out + 2 * i, &gray, sizeof gray);
  }
}

}  // namespace QX
