/*
 * Multiplies each three-byte pixel by a 3 x 3 integer matrix. The SSE path computes one output
 * channel of four pixels at a time, restores pixel order at the end and leaves the remaining
 * pixels to the scalar loop.
 */
#include "filters/csc_kernels.h"

#include <immintrin.h>

#include <algorithm>

namespace QX {

void CscSimple(const CscCoefficients& c, const std::uint8_t* in, std::uint8_t* out, int n) noexcept {
  for (int i = 0; i < n; ++i, in += 3, out += 3) {
    for (int k = 0; k < 3; ++k) {
      // A coefficient of 256 is 1.0, so 200 gives 51200 >> 8 = 200. A negative sum stays negative
      // through the shift and clamps to 0.
      const std::int32_t v = (c[k][0] * in[0] + c[k][1] * in[1] + c[k][2] * in[2]) >> 8;
      out[k] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
    }
  }
}

__attribute__((target("sse2,sse3,ssse3,sse4.1"))) void CscSSE(const CscCoefficients& c, const std::uint8_t* in,
                                                              std::uint8_t* out, int n) noexcept {
  if (n <= 5) {
    CscSimple(c, in, out, n);
    return;
  }
  const __m128i channel[3] = {
      _mm_setr_epi8(0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1),
      _mm_setr_epi8(1, -1, -1, -1, 4, -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1),
      _mm_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1),
  };
  __m128i coefficient[3][3];
  for (int k = 0; k < 3; ++k) {
    for (int j = 0; j < 3; ++j) coefficient[k][j] = _mm_set1_epi32(c[k][j]);
  }
  // After packing, bytes 0-3 hold output channel 0 of the four pixels, 4-7 channel 1
  // and 8-11 channel 2; this puts them back in pixel order.
  const __m128i interleave = _mm_setr_epi8(0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1);
  // A group starts at byte 12 x g and touches 16 bytes, so at least 6 pixels (18 bytes) must
  // remain there. With n = 10 the second group ends at byte 28 of 30.
  const int groups = (n - 6) / 4 + 1;
  for (int g = 0; g < groups; ++g) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12 * g));
    const __m128i x0 = _mm_shuffle_epi8(v, channel[0]);
    const __m128i x1 = _mm_shuffle_epi8(v, channel[1]);
    const __m128i x2 = _mm_shuffle_epi8(v, channel[2]);
    __m128i o[3];
    for (int k = 0; k < 3; ++k) {
      __m128i sum = _mm_mullo_epi32(x0, coefficient[k][0]);
      sum = _mm_add_epi32(sum, _mm_mullo_epi32(x1, coefficient[k][1]));
      sum = _mm_add_epi32(sum, _mm_mullo_epi32(x2, coefficient[k][2]));
      o[k] = _mm_srai_epi32(sum, 8);
    }
    // Signed 16-bit, then unsigned 8-bit saturation: the clamp to 0..255.
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(o[0], o[1]), _mm_packs_epi32(o[2], o[2]));
    // The store also zeroes the 4 bytes after its 12, which the next group or the scalar tail then
    // fills. With `in` equal to `out` those zeros would reach the next load.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12 * g), _mm_shuffle_epi8(bytes, interleave));
  }
  const int done = 4 * groups;
  CscSimple(c, in + 3 * done, out + 3 * done, n - done);
}

}  // namespace QX
