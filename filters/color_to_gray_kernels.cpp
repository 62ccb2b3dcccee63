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
  // 38470 does not fit a signed 16-bit weight, so green is weighed 38470 - 65536 and
  // its 65536 share added as a shift: per pixel, (red, green) . (19589, -27066) +
  // (blue, 128) . (7471, 256) + green << 16, the same sum in 32 bits as the scalar one.
  const __m128i redGreen = _mm_setr_epi8(0, -1, 1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1);
  const __m128i blue = _mm_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1);
  const __m128i greenHigh = _mm_setr_epi8(-1, -1, 1, -1, -1, -1, 4, -1, -1, -1, 7, -1, -1, -1, 10, -1);
  const __m128i blueHalf = _mm_set1_epi32(128 << 16);
  const __m128i wRedGreen = _mm_set1_epi32((-27066 << 16) | 19589);
  const __m128i wBlueHalf = _mm_set1_epi32((256 << 16) | 7471);
  const int groups = (n - 16) / 4 + 1;
  for (int g = 0; g < groups; ++g) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12 * g));
    __m128i sum = _mm_madd_epi16(_mm_shuffle_epi8(v, redGreen), wRedGreen);
    sum = _mm_add_epi32(sum, _mm_madd_epi16(_mm_or_si128(_mm_shuffle_epi8(v, blue), blueHalf), wBlueHalf));
    sum = _mm_srli_epi32(_mm_add_epi32(sum, _mm_shuffle_epi8(v, greenHigh)), 16);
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
