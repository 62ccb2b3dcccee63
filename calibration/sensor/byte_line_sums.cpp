#include "calibration/sensor/byte_line_sums.h"

#include <immintrin.h>

namespace {

using qx::calibration::tByteEdgeCounts;

// The scalar rest of a line from `from` on; the vector kernels end with it.
void Tail(const std::uint8_t* line, int from, int n, std::uint16_t* partial, tByteEdgeCounts& counts) {
  for (int i = from; i < n; ++i) {
    const std::uint8_t v = line[i];
    partial[i] = static_cast<std::uint16_t>(partial[i] + v);
    counts.zeros += v == 0 ? 1 : 0;
    counts.full += v == 255 ? 1 : 0;
  }
}

// Byte counters of the compares hold 255 steps before they are folded into 64 bits.
constexpr int kFoldSteps = 255;

}  // namespace

bool qx::calibration::CpuHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2") != 0;
  return has;
}

bool qx::calibration::CpuHasAvx512Bw() {
  static const bool has = __builtin_cpu_supports("avx512bw") != 0 && __builtin_cpu_supports("popcnt") != 0;
  return has;
}

tByteEdgeCounts qx::calibration::AddLine16Scalar(const std::uint8_t* line, int n, std::uint16_t* partial) {
  tByteEdgeCounts counts;
  Tail(line, 0, n, partial, counts);
  return counts;
}

tByteEdgeCounts qx::calibration::AddLine16Sse2(const std::uint8_t* line, int n, std::uint16_t* partial) {
  tByteEdgeCounts counts;
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi8(static_cast<char>(0xFF));
  int i = 0;
  while (i + 16 <= n) {
    // A compare is 0 or -1 a byte: subtracting it counts, up to 255 steps a byte.
    __m128i z = zero, f = zero;
    for (int step = 0; step < kFoldSteps && i + 16 <= n; ++step, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + i));
      z = _mm_sub_epi8(z, _mm_cmpeq_epi8(v, zero));
      f = _mm_sub_epi8(f, _mm_cmpeq_epi8(v, ones));
      __m128i* p = reinterpret_cast<__m128i*>(partial + i);
      _mm_storeu_si128(p, _mm_add_epi16(_mm_loadu_si128(p), _mm_unpacklo_epi8(v, zero)));
      _mm_storeu_si128(p + 1, _mm_add_epi16(_mm_loadu_si128(p + 1), _mm_unpackhi_epi8(v, zero)));
    }
    const __m128i zs = _mm_sad_epu8(z, zero), fs = _mm_sad_epu8(f, zero);
    counts.zeros += _mm_cvtsi128_si32(zs) + _mm_cvtsi128_si32(_mm_srli_si128(zs, 8));
    counts.full += _mm_cvtsi128_si32(fs) + _mm_cvtsi128_si32(_mm_srli_si128(fs, 8));
  }
  Tail(line, i, n, partial, counts);
  return counts;
}

__attribute__((target("avx2"))) static tByteEdgeCounts AddLine16Avx2Body(const std::uint8_t* line, int n,
                                                                          std::uint16_t* partial) {
  tByteEdgeCounts counts;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi8(static_cast<char>(0xFF));
  int i = 0;
  while (i + 32 <= n) {
    __m256i z = zero, f = zero;
    for (int step = 0; step < kFoldSteps && i + 32 <= n; ++step, i += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + i));
      z = _mm256_sub_epi8(z, _mm256_cmpeq_epi8(v, zero));
      f = _mm256_sub_epi8(f, _mm256_cmpeq_epi8(v, ones));
      // Widened in line order (the in-lane unpacks would interleave the halves).
      const __m256i lo = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v));
      const __m256i hi = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1));
      __m256i* p = reinterpret_cast<__m256i*>(partial + i);
      _mm256_storeu_si256(p, _mm256_add_epi16(_mm256_loadu_si256(p), lo));
      _mm256_storeu_si256(p + 1, _mm256_add_epi16(_mm256_loadu_si256(p + 1), hi));
    }
    const __m256i zs = _mm256_sad_epu8(z, zero), fs = _mm256_sad_epu8(f, zero);
    alignas(32) std::int64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), zs);
    counts.zeros += lanes[0] + lanes[1] + lanes[2] + lanes[3];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), fs);
    counts.full += lanes[0] + lanes[1] + lanes[2] + lanes[3];
  }
  Tail(line, i, n, partial, counts);
  return counts;
}

tByteEdgeCounts qx::calibration::AddLine16Avx2(const std::uint8_t* line, int n, std::uint16_t* partial) {
  return qx::calibration::CpuHasAvx2() ? AddLine16Avx2Body(line, n, partial) : AddLine16Sse2(line, n, partial);
}

using tLanes64 = long long __attribute__((vector_size(64)));

// The compares give bit masks here: a population count adds them up.
__attribute__((target("avx512f,avx512bw,popcnt"))) static tByteEdgeCounts AddLine16Avx512Body(
    const std::uint8_t* line, int n, std::uint16_t* partial) {
  tByteEdgeCounts counts;
  const __m512i zero = _mm512_setzero_si512();
  const __m512i ones = _mm512_set1_epi8(static_cast<char>(0xFF));
  int i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i v = _mm512_loadu_si512(line + i);
    counts.zeros += static_cast<std::int64_t>(_mm_popcnt_u64(_mm512_cmpeq_epi8_mask(v, zero)));
    counts.full += static_cast<std::int64_t>(_mm_popcnt_u64(_mm512_cmpeq_epi8_mask(v, ones)));
    // The halves are taken by vector shuffles: the 512-to-256 casts and extracts of the
    // compiler's headers draw a false uninitialised warning, and widening loads from memory
    // ran a quarter slower in our measurements.
    const __m512i lo = _mm512_cvtepu8_epi16(reinterpret_cast<__m256i>(__builtin_shufflevector(
        reinterpret_cast<tLanes64>(v), reinterpret_cast<tLanes64>(v), 0, 1, 2, 3)));
    const __m512i hi = _mm512_cvtepu8_epi16(reinterpret_cast<__m256i>(__builtin_shufflevector(
        reinterpret_cast<tLanes64>(v), reinterpret_cast<tLanes64>(v), 4, 5, 6, 7)));
    _mm512_storeu_si512(partial + i, _mm512_add_epi16(_mm512_loadu_si512(partial + i), lo));
    _mm512_storeu_si512(partial + i + 32, _mm512_add_epi16(_mm512_loadu_si512(partial + i + 32), hi));
  }
  Tail(line, i, n, partial, counts);
  return counts;
}

tByteEdgeCounts qx::calibration::AddLine16Avx512(const std::uint8_t* line, int n, std::uint16_t* partial) {
  return qx::calibration::CpuHasAvx512Bw() ? AddLine16Avx512Body(line, n, partial) : AddLine16Avx2(line, n, partial);
}

tByteEdgeCounts qx::calibration::AddLine16(const std::uint8_t* line, int n, std::uint16_t* partial) {
  return AddLine16Avx512(line, n, partial);
}

void qx::calibration::WidenInto32(std::uint16_t* partial, int n, std::int32_t* sums) {
  // One plain loop, cleared as it is read: the compiler widens it in vectors of its own.
  for (int i = 0; i < n; ++i) {
    sums[i] += partial[i];
    partial[i] = 0;
  }
}
