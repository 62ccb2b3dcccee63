#include "calibration/toolkit/flat_field_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace qx::calibration {

namespace {

// v cut to an integer and held to 0..255 (for a finite v, holding before cutting gives
// the same).
inline std::uint8_t Held(double v) {
  return static_cast<std::uint8_t>(static_cast<int>(std::min(std::max(v, 0.0), 255.0)));
}

bool HasAvx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  return avx2;
}

bool HasAvx512() {
  static const bool avx512 = __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0;
  return avx512;
}

// Eight bytes times eight factors. max(0, v) and min(255, v) take their operands in the
// order that gives std::max(v, 0.0) and std::min(v, 255.0) for every input, NaN
// included; a NaN then truncates to 0x80000000, which the saturating packs turn into 0,
// as the scalar conversion's low byte is.
__attribute__((target("avx2"))) inline __m128i Scale8(__m128i bytes, __m256d f0, __m256d f1) {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d top = _mm256_set1_pd(255.0);
  __m256d lo = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(bytes));
  __m256d hi = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(bytes, 4)));
  lo = _mm256_min_pd(top, _mm256_max_pd(zero, _mm256_mul_pd(lo, f0)));
  hi = _mm256_min_pd(top, _mm256_max_pd(zero, _mm256_mul_pd(hi, f1)));
  const __m128i words = _mm_packs_epi32(_mm256_cvttpd_epi32(lo), _mm256_cvttpd_epi32(hi));
  return _mm_packus_epi16(words, words);
}

__attribute__((target("avx2"))) void FlatFieldBytesAvx2(std::uint8_t* bytes, const double* factor, int factorStep,
                                                        int n) {
  int i = 0;
  if (factorStep == 1) {
    for (; i + 8 <= n; i += 8) {
      const __m128i in = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + i));
      const __m128i out = Scale8(in, _mm256_loadu_pd(factor + i), _mm256_loadu_pd(factor + i + 4));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes + i), out);
    }
  } else if (factorStep == 3) {
    // Every third factor: a plane's own factors out of the interleaved ones. The gathers
    // take every lane in their masked form: the same instruction, without the unmasked
    // form's undefined source that this compiler warns of.
    const __m128i at = _mm_setr_epi32(0, 3, 6, 9);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    for (; i + 8 <= n; i += 8) {
      const double* f = factor + 3 * static_cast<std::ptrdiff_t>(i);
      const __m128i in = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + i));
      const __m128i out = Scale8(in, _mm256_mask_i32gather_pd(zero, f, at, all, 8),
                                 _mm256_mask_i32gather_pd(zero, f + 12, at, all, 8));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes + i), out);
    }
  }
  FlatFieldBytesScalar(bytes + i, factor + static_cast<std::ptrdiff_t>(i) * factorStep, factorStep, n - i);
}

// Eight bytes times eight factors, as Scale8; the down-conversion keeps each low byte.
// Each step is the merge-masked form with every lane taken: the same instruction, without
// the unmasked form's undefined source that this compiler warns of.
__attribute__((target("avx512f,avx512vl"))) inline __m128i Scale8x512(__m128i bytes, __m512d f) {
  constexpr __mmask8 kAll = 0xFF;
  const __m512d zero = _mm512_setzero_pd();
  __m512d v = _mm512_mask_cvtepi32_pd(zero, kAll, _mm256_cvtepu8_epi32(bytes));
  v = _mm512_mask_min_pd(zero, kAll, _mm512_set1_pd(255.0), _mm512_mask_max_pd(zero, kAll, zero, _mm512_mul_pd(v, f)));
  return _mm256_mask_cvtepi32_epi8(_mm_setzero_si128(), kAll, _mm512_mask_cvttpd_epi32(_mm256_setzero_si256(), kAll, v));
}

__attribute__((target("avx512f,avx512vl"))) void FlatFieldBytesAvx512(std::uint8_t* bytes, const double* factor,
                                                                      int factorStep, int n) {
  int i = 0;
  if (factorStep == 1) {
    for (; i + 8 <= n; i += 8) {
      const __m128i in = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + i));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes + i), Scale8x512(in, _mm512_loadu_pd(factor + i)));
    }
  } else if (factorStep == 3) {
    // Every third of 24 factors, picked by two permutes; the last full step is left to
    // the scalar loop, since its 24 factors would reach two past the plane's last one.
    const __m512i pick = _mm512_setr_epi64(0, 3, 6, 9, 12, 15, 0, 0);
    const __m512i rest = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 10, 13);
    for (; i + 8 < n; i += 8) {
      const double* f = factor + 3 * static_cast<std::ptrdiff_t>(i);
      const __m512d first = _mm512_permutex2var_pd(_mm512_loadu_pd(f), pick, _mm512_loadu_pd(f + 8));
      const __m512d all = _mm512_permutex2var_pd(first, rest, _mm512_loadu_pd(f + 16));
      const __m128i in = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + i));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes + i), Scale8x512(in, all));
    }
  }
  FlatFieldBytesScalar(bytes + i, factor + static_cast<std::ptrdiff_t>(i) * factorStep, factorStep, n - i);
}

// Sixteen pixels (48 bytes) a step: each 16-byte part is shuffled into its reds, greens
// and blues, which are then shifted into place and blended across the three parts.
__attribute__((target("avx2"))) void SplitRgbAvx2(const std::uint8_t* rgb, std::uint8_t* red, std::uint8_t* green,
                                                  std::uint8_t* blue, int pixels) {
  // After the shuffles: a = r0-5 g0-4 b0-4, b = r6-10 g5-10 b5-9, c = r11-15 g11-15 b10-15.
  const __m128i s0 = _mm_setr_epi8(0, 3, 6, 9, 12, 15, 1, 4, 7, 10, 13, 2, 5, 8, 11, 14);
  const __m128i s1 = _mm_setr_epi8(2, 5, 8, 11, 14, 0, 3, 6, 9, 12, 15, 1, 4, 7, 10, 13);
  const __m128i s2 = _mm_setr_epi8(1, 4, 7, 10, 13, 2, 5, 8, 11, 14, 0, 3, 6, 9, 12, 15);
  const auto from = [](int first, int last) {
    alignas(16) std::int8_t m[16];
    for (int k = 0; k < 16; ++k) m[k] = k >= first && k <= last ? -1 : 0;
    return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
  };
  const __m128i m6to10 = from(6, 10), m11to15 = from(11, 15), m5to10 = from(5, 10), m5to9 = from(5, 9),
                m10to15 = from(10, 15);
  int i = 0;
  for (; i + 16 <= pixels; i += 16) {
    const std::uint8_t* p = rgb + 3 * static_cast<std::ptrdiff_t>(i);
    const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), s0);
    const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), s1);
    const __m128i c = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), s2);
    const __m128i r =
        _mm_blendv_epi8(_mm_blendv_epi8(a, _mm_slli_si128(b, 6), m6to10), _mm_slli_si128(c, 11), m11to15);
    const __m128i g = _mm_blendv_epi8(_mm_blendv_epi8(_mm_srli_si128(a, 6), b, m5to10), _mm_slli_si128(c, 6), m11to15);
    const __m128i bl =
        _mm_blendv_epi8(_mm_blendv_epi8(_mm_srli_si128(a, 11), _mm_srli_si128(b, 6), m5to9), c, m10to15);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(red + i), r);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(green + i), g);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(blue + i), bl);
  }
  SplitRgbScalar(rgb + 3 * static_cast<std::ptrdiff_t>(i), red + i, green + i, blue + i, pixels - i);
}

}  // namespace

void FlatFieldBytesScalar(std::uint8_t* bytes, const double* factor, int factorStep, int n) {
  for (int i = 0; i < n; ++i) bytes[i] = Held(bytes[i] * factor[static_cast<std::ptrdiff_t>(i) * factorStep]);
}

void FlatFieldBytes(std::uint8_t* bytes, const double* factor, int factorStep, int n) {
  if (HasAvx512() && (factorStep == 1 || factorStep == 3)) {
    FlatFieldBytesAvx512(bytes, factor, factorStep, n);
  } else if (HasAvx2() && (factorStep == 1 || factorStep == 3)) {
    FlatFieldBytesAvx2(bytes, factor, factorStep, n);
  } else {
    FlatFieldBytesScalar(bytes, factor, factorStep, n);
  }
}

void SplitRgbScalar(const std::uint8_t* rgb, std::uint8_t* red, std::uint8_t* green, std::uint8_t* blue,
                    int pixels) {
  for (int i = 0; i < pixels; ++i) {
    red[i] = rgb[3 * i];
    green[i] = rgb[3 * i + 1];
    blue[i] = rgb[3 * i + 2];
  }
}

void SplitRgb(const std::uint8_t* rgb, std::uint8_t* red, std::uint8_t* green, std::uint8_t* blue, int pixels) {
  if (HasAvx2()) {
    SplitRgbAvx2(rgb, red, green, blue, pixels);
  } else {
    SplitRgbScalar(rgb, red, green, blue, pixels);
  }
}

void FlatFieldColour(std::uint8_t* rgb, std::uint8_t* red, std::uint8_t* green, std::uint8_t* blue,
                     const double* factor, int pixels) {
  // A byte's product depends only on the byte and its factor, and a plane byte and the
  // buffer byte it came from share one factor: equal bytes give equal products.
  constexpr int kBlock = 256;
  std::uint8_t split[3][kBlock];
  std::uint8_t* planes[3] = {red, green, blue};
  for (int first = 0; first < pixels; first += kBlock) {
    const int n = std::min(kBlock, pixels - first);
    std::uint8_t* block = rgb + 3 * static_cast<std::ptrdiff_t>(first);
    const double* f = factor + 3 * static_cast<std::ptrdiff_t>(first);
    SplitRgb(block, split[0], split[1], split[2], n);
    bool same = true;
    for (int c = 0; c < 3 && same; ++c) same = std::memcmp(planes[c] + first, split[c], static_cast<std::size_t>(n)) == 0;
    if (same) {
      FlatFieldBytes(block, f, 1, 3 * n);
      SplitRgb(block, red + first, green + first, blue + first, n);
    } else {
      for (int c = 0; c < 3; ++c) FlatFieldBytes(planes[c] + first, f + c, 3, n);
      FlatFieldBytes(block, f, 1, 3 * n);
    }
  }
}

}  // namespace qx::calibration
