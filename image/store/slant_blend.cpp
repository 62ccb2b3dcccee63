#include "image/store/slant_blend.h"

#include <immintrin.h>

#include "image/store/fill_line.h"
#include "image/system_details.h"

namespace QX::readback {

bool HasSlantBlendSse() {
  static const bool has = CCpuidParser::SupportsSSE2() && CCpuidParser::SupportsSSE3S() && CCpuidParser::SupportsSSE41();
  return has;
}

namespace {

// The sample under `a`: in the same tile, or in the tile under it (another block).
inline const std::uint8_t* Below(const std::uint8_t* a, std::ptrdiff_t below) {
  return reinterpret_cast<const std::uint8_t*>(reinterpret_cast<std::uintptr_t>(a) + static_cast<std::uintptr_t>(below));
}

// Pixels [from, to) of the run, one at a time.
template <int kBytes>
void BlendPixels(const SlantRun& run, std::int64_t from, std::int64_t to) {
  std::int64_t X = run.X + from * run.SX;
  std::int64_t Y = run.Y + from * run.SY;
  std::uint8_t* out = run.out + from * kBytes;
  for (std::int64_t k = from; k < to; ++k, X += run.SX, Y += run.SY, out += kBytes) {
    const int fx = static_cast<int>((X >> 24) & 0xFF);
    const int fy = static_cast<int>((Y >> 24) & 0xFF);
    const int weights[4] = {(256 - fx) * (256 - fy), (256 - fx) * fy, fx * (256 - fy), fx * fy};
    const std::uint8_t* a =
        run.data + (static_cast<std::size_t>(Y >> 32) * kTileWidth + static_cast<std::size_t>(X >> 32)) * kBytes;
    const std::uint8_t* b = Below(a, run.below);
    for (int ch = 0; ch < kBytes; ++ch) {
      out[ch] = BlendByte(a[ch], b[ch], a[kBytes + ch], b[kBytes + ch], weights);
    }
  }
}

// Whether the eight pixels from k read neighbouring columns of one pair of rows, and the
// vectorised loads of `loaded` pixels from the first one stay inside its tile row.
inline bool EightAlongRow(const SlantRun& run, std::int64_t k, int loaded) {
  const std::int64_t X = run.X + k * run.SX;
  const std::int64_t Y = run.Y + k * run.SY;
  const std::int64_t x = X >> 32;
  return ((Y + 7 * run.SY) >> 32) == (Y >> 32) && ((X + 7 * run.SX) >> 32) == x + 7 && x + loaded <= kTileWidth;
}

// The sum of one output byte in two rounds, exact in 32 bits: across, h = (256 - fx) s0
// + fx s1 for the top and the bottom row (each at most 65,280), then down,
// (256 - fy) h_top + fy h_bottom. The second round multiplies signed 16-bit halves, so
// both h are taken 32,768 lower and 256 x 32,768 is added back. `top` and `bottom` hold
// the two samples of each 32-bit lane as 16-bit halves, `wx` and `wy` the lanes'
// weight pairs (256 - f, f).
__attribute__((target("sse4.1"))) inline __m128i BlendLanes(__m128i top, __m128i bottom, __m128i wx, __m128i wy) {
  const __m128i bias = _mm_set1_epi32(32768);
  const __m128i h0 = _mm_sub_epi32(_mm_madd_epi16(top, wx), bias);
  const __m128i h1 = _mm_sub_epi32(_mm_madd_epi16(bottom, wx), bias);
  const __m128i h = _mm_blend_epi16(h0, _mm_slli_epi32(h1, 16), 0xAA);
  return _mm_srli_epi32(_mm_add_epi32(_mm_madd_epi16(h, wy), _mm_set1_epi32(256 * 32768)), 16);
}

// Weight pairs (256 - f, f) of four pixels from the top 8 bits of their fractions.
__attribute__((target("sse4.1"))) inline __m128i WeightPairs(__m128i fractions) {
  const __m128i f = _mm_srli_epi32(fractions, 24);
  return _mm_or_si128(_mm_sub_epi32(_mm_set1_epi32(256), f), _mm_slli_epi32(f, 16));
}

// The fractions of pixels k .. k + 3 and k + 4 .. k + 7 (the low words of their points:
// a whole step of the group moves the low word exactly, wrapping as the point does).
struct Fractions {
  __m128i lo;
  __m128i hi;
};

__attribute__((target("sse4.1"))) inline Fractions FractionsOf(std::int64_t point, std::int64_t step) {
  const auto s = static_cast<std::uint32_t>(step);
  const __m128i first = _mm_add_epi32(_mm_set1_epi32(static_cast<std::int32_t>(static_cast<std::uint32_t>(point))),
                                      _mm_setr_epi32(0, static_cast<std::int32_t>(s), static_cast<std::int32_t>(2 * s),
                                                     static_cast<std::int32_t>(3 * s)));
  return {first, _mm_add_epi32(first, _mm_set1_epi32(static_cast<std::int32_t>(4 * s)))};
}

}  // namespace

void BlendSlant8Simple(const SlantRun& run) { BlendPixels<1>(run, 0, run.count); }
void BlendSlant24Simple(const SlantRun& run) { BlendPixels<3>(run, 0, run.count); }

// Gray: one 16-byte load a row gives both samples of eight pixels; lane k takes
// (s[k], s[k + 1]).
__attribute__((target("sse4.1"))) void BlendSlant8Sse(const SlantRun& run) {
  const __m128i pairsLo = _mm_setr_epi8(0, -1, 1, -1, 1, -1, 2, -1, 2, -1, 3, -1, 3, -1, 4, -1);
  const __m128i pairsHi = _mm_setr_epi8(4, -1, 5, -1, 5, -1, 6, -1, 6, -1, 7, -1, 7, -1, 8, -1);
  std::int64_t k = 0;
  for (; k + 8 <= run.count; k += 8) {
    if (!EightAlongRow(run, k, 16)) {
      BlendPixels<1>(run, k, k + 8);
      continue;
    }
    const std::int64_t X = run.X + k * run.SX;
    const std::int64_t Y = run.Y + k * run.SY;
    const std::uint8_t* a = run.data + static_cast<std::size_t>(Y >> 32) * kTileWidth + static_cast<std::size_t>(X >> 32);
    const __m128i top = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i bottom = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Below(a, run.below)));
    const Fractions fx = FractionsOf(X, run.SX);
    const Fractions fy = FractionsOf(Y, run.SY);
    const __m128i lo = BlendLanes(_mm_shuffle_epi8(top, pairsLo), _mm_shuffle_epi8(bottom, pairsLo),
                                  WeightPairs(fx.lo), WeightPairs(fy.lo));
    const __m128i hi = BlendLanes(_mm_shuffle_epi8(top, pairsHi), _mm_shuffle_epi8(bottom, pairsHi),
                                  WeightPairs(fx.hi), WeightPairs(fy.hi));
    const __m128i words = _mm_packs_epi32(lo, hi);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(run.out + k), _mm_packus_epi16(words, words));
  }
  BlendPixels<1>(run, k, run.count);
}

namespace {

// Colour: four pixels (12 bytes) from a 16-byte load at their first pixel; lane j of
// group g takes byte 4g + j and the same channel of the next pixel, 3 bytes on, and
// the weight pair of pixel (4g + j) / 3.
alignas(16) constexpr std::int8_t kColourPairs[3][16] = {
    {0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, 3, -1, 6, -1},
    {4, -1, 7, -1, 5, -1, 8, -1, 6, -1, 9, -1, 7, -1, 10, -1},
    {8, -1, 11, -1, 9, -1, 12, -1, 10, -1, 13, -1, 11, -1, 14, -1},
};
alignas(16) constexpr std::int8_t kColourWeights[3][16] = {
    {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 4, 5, 6, 7},
    {4, 5, 6, 7, 4, 5, 6, 7, 8, 9, 10, 11, 8, 9, 10, 11},
    {8, 9, 10, 11, 12, 13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15},
};

// Four colour pixels from `a` (top row) with weight pairs wx, wy of the four: 12 bytes in
// the low bytes of the answer, the top four zero.
__attribute__((target("sse4.1"))) inline __m128i BlendFourColour(const std::uint8_t* a, std::ptrdiff_t below, __m128i wx,
                                                                 __m128i wy) {
  const __m128i top = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  const __m128i bottom = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Below(a, below)));
  __m128i sums[3];
  for (int g = 0; g < 3; ++g) {
    const __m128i pairs = _mm_load_si128(reinterpret_cast<const __m128i*>(kColourPairs[g]));
    const __m128i weights = _mm_load_si128(reinterpret_cast<const __m128i*>(kColourWeights[g]));
    sums[g] = BlendLanes(_mm_shuffle_epi8(top, pairs), _mm_shuffle_epi8(bottom, pairs), _mm_shuffle_epi8(wx, weights),
                         _mm_shuffle_epi8(wy, weights));
  }
  return _mm_packus_epi16(_mm_packs_epi32(sums[0], sums[1]), _mm_packs_epi32(sums[2], _mm_setzero_si128()));
}

}  // namespace

// Eight pixels (24 bytes) a step as two groups of four; the loads reach the first byte
// of the tenth pixel.
__attribute__((target("sse4.1"))) void BlendSlant24Sse(const SlantRun& run) {
  std::int64_t k = 0;
  for (; k + 8 <= run.count; k += 8) {
    if (!EightAlongRow(run, k, 10)) {
      BlendPixels<3>(run, k, k + 8);
      continue;
    }
    const std::int64_t X = run.X + k * run.SX;
    const std::int64_t Y = run.Y + k * run.SY;
    const std::uint8_t* a =
        run.data + (static_cast<std::size_t>(Y >> 32) * kTileWidth + static_cast<std::size_t>(X >> 32)) * 3;
    const Fractions fx = FractionsOf(X, run.SX);
    const Fractions fy = FractionsOf(Y, run.SY);
    const __m128i first = BlendFourColour(a, run.below, WeightPairs(fx.lo), WeightPairs(fy.lo));
    const __m128i second = BlendFourColour(a + 12, run.below, WeightPairs(fx.hi), WeightPairs(fy.hi));
    std::uint8_t* out = run.out + 3 * k;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(first, _mm_slli_si128(second, 12)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm_srli_si128(second, 4));
  }
  BlendPixels<3>(run, k, run.count);
}

}  // namespace QX::readback
