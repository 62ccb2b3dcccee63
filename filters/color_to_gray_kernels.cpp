#include "filters/color_to_gray_kernels.h"

#include <immintrin.h>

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
  // Bytes 0, 3, 6, 9 (red), 1, 4, 7, 10 (green), 2, 5, 8, 11 (blue) into 32-bit lanes.
  const __m128i red = _mm_setr_epi8(0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1);
  const __m128i green = _mm_setr_epi8(1, -1, -1, -1, 4, -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1);
  const __m128i blue = _mm_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1);
  const __m128i wr = _mm_set1_epi32(19589);
  const __m128i wg = _mm_set1_epi32(38470);
  const __m128i wb = _mm_set1_epi32(7471);
  const __m128i half = _mm_set1_epi32(32768);
  const int groups = (n - 16) / 4 + 1;
  for (int g = 0; g < groups; ++g) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12 * g));
    __m128i sum = _mm_mullo_epi32(_mm_shuffle_epi8(v, red), wr);
    sum = _mm_add_epi32(sum, _mm_mullo_epi32(_mm_shuffle_epi8(v, green), wg));
    sum = _mm_add_epi32(sum, _mm_mullo_epi32(_mm_shuffle_epi8(v, blue), wb));
    sum = _mm_srli_epi32(_mm_add_epi32(sum, half), 16);
    const __m128i words = _mm_packs_epi32(sum, sum);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * g), _mm_packus_epi16(words, words));
  }
  const int done = 4 * groups;
  ColorToGraySimple(in + 3 * done, out + done, n - done);
}

void ColorToGraySimple16(const std::uint8_t* in, std::uint8_t* out, int n) noexcept {
  for (int i = 0; i < n; ++i) {
    std::uint16_t rgb[3];
    std::memcpy(rgb, in + 6 * i, sizeof rgb);
    const std::uint16_t gray =
        static_cast<std::uint16_t>((rgb[0] * 1224u + rgb[1] * 2404u + rgb[2] * 467u + 2048u) >> 12);
    std::memcpy(out + 2 * i, &gray, sizeof gray);
  }
}

}  // namespace QX
