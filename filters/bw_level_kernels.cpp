/*
 * Stretches the levels between black and white to the full byte range, for gray lines and for
 * interleaved RGB lines. The scalar routines add an offset looked up in the table of
 * BuildBWLevelOffsets; the SSE routines compute the stretch directly from black and white and use
 * the table only for short lines and the remainder. The table must therefore be built from the
 * same black and white that are passed along with it.
 */
#include "filters/bw_level_kernels.h"

#include <immintrin.h>

#include <algorithm>

#include "filters/color_to_gray_kernels.h"

namespace QX {

// Storing offsets instead of results lets the RGB routine add one entry to three channels. With
// black 50 and white 200, entry 100 is 255 x 50 / 150 - 100 = -15, and entry 20 is -51 - 20 = -71;
// the entries are not clamped, the callers do that.
void BuildBWLevelOffsets(std::uint8_t black, std::uint8_t white, std::int32_t table[256]) noexcept {
  const int range = white - black;
  for (int i = 0; i < 256; ++i) {
    table[i] = 255 * (i - black) / range - i;
  }
}

void BWLevelGraySimple(const std::int32_t table[256], const std::uint8_t* in, std::uint8_t* out, int n) noexcept {
  for (int i = 0; i < n; ++i) {
    out[i] = static_cast<std::uint8_t>(std::clamp(in[i] + table[in[i]], 0, 255));
  }
}

// The offset is looked up by luma but added to each channel, so differences between channels
// survive except where the clamp cuts them.
void BWLevelRgbSimple(const std::int32_t table[256], const std::uint8_t* in, std::uint8_t* out, int n) noexcept {
  for (int i = 0; i < n; ++i, in += 3, out += 3) {
    const std::int32_t offset = table[Luma8(in[0], in[1], in[2])];
    for (int k = 0; k < 3; ++k) {
      out[k] = static_cast<std::uint8_t>(std::clamp(in[k] + offset, 0, 255));
    }
  }
}

namespace {

// The fixed-point factor of the SSE routines: 255 / (w - b) with 14 fraction bits.
std::int32_t StretchFactor(std::uint8_t black, std::uint8_t white) noexcept { return (255 << 14) / (white - black); }

}  // namespace

__attribute__((target("sse2,sse3,ssse3,sse4.1"))) void BWLevelGraySSE(const std::int32_t table[256],
                                                                      std::uint8_t black, std::uint8_t white,
                                                                      const std::uint8_t* in, std::uint8_t* out,
                                                                      int n) noexcept {
  if (n <= 15) {
    BWLevelGraySimple(table, in, out, n);
    return;
  }
  const __m128i k = _mm_set1_epi32(StretchFactor(black, white));
  const __m128i b = _mm_set1_epi32(black);
  const __m128i zero = _mm_setzero_si128();
  // Equals n / 16 here: 40 pixels give 2 groups and leave 8 for the scalar routine.
  const int groups = (n - 16) / 16 + 1;
  for (int g = 0; g < groups; ++g) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * g));
    const __m128i lo = _mm_unpacklo_epi8(v, zero);
    const __m128i hi = _mm_unpackhi_epi8(v, zero);
    __m128i q[4] = {_mm_unpacklo_epi16(lo, zero), _mm_unpackhi_epi16(lo, zero), _mm_unpacklo_epi16(hi, zero),
                    _mm_unpackhi_epi16(hi, zero)};
    for (__m128i& x : q) {
      // The product fits 32 bits even for white - black = 1, where it is at most 255 x 4177920.
      // With black 50 and white 200 the factor is 27852, so value 100 gives 50 x 27852 >> 14 = 84,
      // where the scalar routine gives 85.
      x = _mm_srai_epi32(_mm_mullo_epi32(_mm_sub_epi32(x, b), k), 14);
    }
    // The two saturating packs do the clamping: a stretched value of 65025 becomes 32767, then
    // 255, and a negative one becomes 0.
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * g), bytes);
  }
  const int done = 16 * groups;
  BWLevelGraySimple(table, in + done, out + done, n - done);
}

__attribute__((target("sse2,sse3,ssse3,sse4.1"))) void BWLevelRgbSSE(const std::int32_t table[256],
                                                                     std::uint8_t black, std::uint8_t white,
                                                                     const std::uint8_t* in, std::uint8_t* out,
                                                                     int n) noexcept {
  if (n <= 5) {
    BWLevelRgbSimple(table, in, out, n);
    return;
  }
  const __m128i k = _mm_set1_epi32(StretchFactor(black, white));
  const __m128i b = _mm_set1_epi32(black);
  const __m128i zero = _mm_setzero_si128();
  // The offsets of pixels 0-3 as 16-bit words, spread over the sample positions of
  // bytes 0-7 (pixels 0, 0, 0, 1, 1, 1, 2, 2) and 8-15 (2, 3, 3, 3, and 4 unused).
  const __m128i spreadLo = _mm_setr_epi8(0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3, 4, 5, 4, 5);
  const __m128i spreadHi = _mm_setr_epi8(4, 5, 6, 7, 6, 7, 6, 7, 6, 7, 6, 7, 6, 7, 6, 7);
  // A step loads and stores 16 bytes but advances by 12, so the last group must leave at least 2
  // pixels behind it. With n = 6 there is one group, using 16 of the 18 bytes.
  const int groups = (n - 6) / 4 + 1;
  for (int g = 0; g < groups; ++g) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12 * g));
    const __m128i y = Luma8x4(v);
    // The shift rounds down where the scalar division truncates toward zero: with black 50 and
    // white 200, luma 49 gives -2 here and -1 there.
    const __m128i mapped = _mm_srai_epi32(_mm_mullo_epi32(_mm_sub_epi32(y, b), k), 14);
    // Saturating to 16 bits and adding with saturation keeps every clamp of the
    // scalar routine: an offset beyond +-32767 still ends at 0 or 255.
    const __m128i offset = _mm_packs_epi32(_mm_sub_epi32(mapped, y), zero);
    const __m128i lo = _mm_adds_epi16(_mm_unpacklo_epi8(v, zero), _mm_shuffle_epi8(offset, spreadLo));
    const __m128i hi = _mm_adds_epi16(_mm_unpackhi_epi8(v, zero), _mm_shuffle_epi8(offset, spreadHi));
    // The last 4 bytes written belong to the next pixels and carry the wrong offset until the next
    // group or the scalar tail overwrites them. `in` and `out` must not be the same line, as the
    // next load would read those bytes.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12 * g), _mm_packus_epi16(lo, hi));
  }
  const int done = 4 * groups;
  BWLevelRgbSimple(table, in + 3 * done, out + 3 * done, n - done);
}

}  // namespace QX
