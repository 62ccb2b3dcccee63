#include "calibration/basic/dust_line_sums.h"

#include <immintrin.h>

#include "calibration/sensor/byte_line_sums.h"

namespace {

using qx::calibration::IsDust;

// Corrects the pixel starting at byte `ps` when one of its bytes is dust: the difference
// between its replacement and its own bytes (already added) goes into the block sums.
void FixPixel(const std::uint8_t* q, std::ptrdiff_t ps, int b, std::ptrdiff_t s1, bool far, int threshold,
              std::uint16_t* partial) {
  const std::ptrdiff_t s2 = 2 * s1;
  int found = 0;
  for (int ch = 0; ch < b; ++ch) {
    found |= IsDust(q + ps + ch, s1, threshold) ? 1 : 0;
    found |= (far && IsDust(q + ps + ch, s2, threshold)) ? 2 : 0;
  }
  const std::ptrdiff_t s = (found & 1) != 0 ? s1 : (found & 2) != 0 ? s2 : 0;
  if (s == 0) return;
  for (int ch = 0; ch < b; ++ch) {
    const std::ptrdiff_t x = ps + ch;
    const int replacement = (q[x - s] + q[x + s]) / 2;
    partial[x] = static_cast<std::uint16_t>(partial[x] + replacement - q[x]);
  }
}

// Bytes [from, n) one at a time; `fixedUntil` is the end of the last pixel corrected.
void ScalarRange(const std::uint8_t* q, int from, int n, int b, std::ptrdiff_t s1, bool far, int threshold,
                 std::uint16_t* partial, std::ptrdiff_t& fixedUntil) {
  for (int x = from; x < n; ++x) {
    partial[x] = static_cast<std::uint16_t>(partial[x] + q[x]);
    if (x >= fixedUntil && (IsDust(q + x, s1, threshold) || (far && IsDust(q + x, 2 * s1, threshold)))) {
      const std::ptrdiff_t ps = x - x % b;
      FixPixel(q, ps, b, s1, far, threshold, partial);
      fixedUntil = ps + b;
    }
  }
}

// The pixels of the bytes flagged in `mask` (bit j: byte i + j), each corrected once.
void FixFlagged(const std::uint8_t* q, int i, std::uint64_t mask, int b, std::ptrdiff_t s1, bool far, int threshold,
                std::uint16_t* partial, std::ptrdiff_t& fixedUntil) {
  while (mask != 0) {
    const int x = i + __builtin_ctzll(mask);
    mask &= mask - 1;
    const std::ptrdiff_t ps = x - x % b;
    if (ps < fixedUntil) continue;
    FixPixel(q, ps, b, s1, far, threshold, partial);
    fixedUntil = ps + b;
  }
}

bool ByteThreshold(int threshold) { return threshold >= 1 && threshold <= 255; }

// The byte form of the test: 2v - a - z - 2|a - z| = 2 (v - hi) - (hi - lo) for hi, lo
// the larger and smaller neighbour, so (with a threshold t >= 1) the test holds just when
// v - hi, cut at 0, is at least (t + hi - lo + 1) / 2, a byte average.
// Bits of the bytes of x[0..31] dust at distance s, v being x[0..31].
__attribute__((target("avx2"))) inline std::uint32_t DustBits32(const std::uint8_t* x, __m256i v, std::ptrdiff_t s,
                                                                __m256i t) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x - s));
  const __m256i z = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + s));
  const __m256i hi = _mm256_max_epu8(a, z);
  const __m256i need = _mm256_avg_epu8(t, _mm256_sub_epi8(hi, _mm256_min_epu8(a, z)));
  const __m256i u = _mm256_subs_epu8(v, hi);
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(u, need), u)));
}

__attribute__((target("avx2"))) void AddDustLine16Avx2Body(const std::uint8_t* q, int n, int b, std::ptrdiff_t s1,
                                                           bool far, int threshold, std::uint16_t* partial) {
  const __m256i t = _mm256_set1_epi8(static_cast<char>(threshold));
  std::ptrdiff_t fixedUntil = 0;
  int i = 0;
  for (; i + 32 <= n; i += 32) {
    const std::uint8_t* x = q + i;
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
    const std::uint32_t mask = DustBits32(x, v, s1, t) | (far ? DustBits32(x, v, 2 * s1, t) : 0);
    __m256i* p = reinterpret_cast<__m256i*>(partial + i);
    _mm256_storeu_si256(p, _mm256_add_epi16(_mm256_loadu_si256(p), _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v))));
    _mm256_storeu_si256(p + 1,
                        _mm256_add_epi16(_mm256_loadu_si256(p + 1), _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1))));
    if (mask != 0) FixFlagged(q, i, mask, b, s1, far, threshold, partial, fixedUntil);
  }
  ScalarRange(q, i, n, b, s1, far, threshold, partial, fixedUntil);
}

using tLanes64 = long long __attribute__((vector_size(64)));

// The low (half 0) or high 32 bytes of v as 16-bit lanes, taken by vector shuffles: the
// 512-to-256 casts and extracts of the compiler's headers draw a false uninitialised
// warning.
__attribute__((target("avx512f,avx512bw"))) inline __m512i Widen(__m512i v, int half) {
  const auto lanes = reinterpret_cast<tLanes64>(v);
  return _mm512_cvtepu8_epi16(reinterpret_cast<__m256i>(half == 0 ? __builtin_shufflevector(lanes, lanes, 0, 1, 2, 3)
                                                                   : __builtin_shufflevector(lanes, lanes, 4, 5, 6, 7)));
}

// Bits of the bytes of x[0..63] dust at distance s, v being x[0..63].
__attribute__((target("avx512f,avx512bw"))) inline std::uint64_t DustBits64(const std::uint8_t* x, __m512i v,
                                                                            std::ptrdiff_t s, __m512i t) {
  const __m512i a = _mm512_loadu_si512(x - s), z = _mm512_loadu_si512(x + s);
  const __m512i hi = _mm512_max_epu8(a, z);
  const __m512i need = _mm512_avg_epu8(t, _mm512_sub_epi8(hi, _mm512_min_epu8(a, z)));
  return _mm512_cmpge_epu8_mask(_mm512_subs_epu8(v, hi), need);
}

__attribute__((target("avx512f,avx512bw"))) void AddDustLine16Avx512Body(const std::uint8_t* q, int n, int b,
                                                                         std::ptrdiff_t s1, bool far, int threshold,
                                                                         std::uint16_t* partial) {
  const __m512i t = _mm512_set1_epi8(static_cast<char>(threshold));
  std::ptrdiff_t fixedUntil = 0;
  int i = 0;
  for (; i + 64 <= n; i += 64) {
    const std::uint8_t* x = q + i;
    const __m512i v = _mm512_loadu_si512(x);
    const std::uint64_t mask = DustBits64(x, v, s1, t) | (far ? DustBits64(x, v, 2 * s1, t) : 0);
    // Widened straight from memory (the bytes are in the first-level cache): the shuffle
    // unit is busy with the test, and the halves by register ran a third slower here.
    const __m512i lo = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x)));
    const __m512i hi = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 32)));
    _mm512_storeu_si512(partial + i, _mm512_add_epi16(_mm512_loadu_si512(partial + i), lo));
    _mm512_storeu_si512(partial + i + 32, _mm512_add_epi16(_mm512_loadu_si512(partial + i + 32), hi));
    if (mask != 0) FixFlagged(q, i, mask, b, s1, far, threshold, partial, fixedUntil);
  }
  if (i == n) return;
  // The last bytes by masked loads and stores: the lanes past n are neither read nor
  // written (their neighbours may lie outside the row).
  const std::uint64_t lanes = (std::uint64_t{1} << (n - i)) - 1;
  const std::uint8_t* x = q + i;
  const __m512i v = _mm512_maskz_loadu_epi8(lanes, x);
  std::uint64_t mask = 0;
  for (int k = 1; k <= (far ? 2 : 1); ++k) {
    const std::ptrdiff_t s = k * s1;
    const __m512i a = _mm512_maskz_loadu_epi8(lanes, x - s), z = _mm512_maskz_loadu_epi8(lanes, x + s);
    const __m512i hi = _mm512_max_epu8(a, z);
    const __m512i need = _mm512_avg_epu8(t, _mm512_sub_epi8(hi, _mm512_min_epu8(a, z)));
    mask |= _mm512_mask_cmpge_epu8_mask(lanes, _mm512_subs_epu8(v, hi), need);
  }
  const auto lanesLo = static_cast<__mmask32>(lanes), lanesHi = static_cast<__mmask32>(lanes >> 32);
  _mm512_mask_storeu_epi16(partial + i, lanesLo,
                           _mm512_add_epi16(_mm512_maskz_loadu_epi16(lanesLo, partial + i), Widen(v, 0)));
  _mm512_mask_storeu_epi16(partial + i + 32, lanesHi,
                           _mm512_add_epi16(_mm512_maskz_loadu_epi16(lanesHi, partial + i + 32), Widen(v, 1)));
  if (mask != 0) FixFlagged(q, i, mask, b, s1, far, threshold, partial, fixedUntil);
}

}  // namespace

void qx::calibration::AddDustLine16Scalar(const std::uint8_t* q, int n, int b, std::ptrdiff_t span, bool far,
                                          int threshold, std::uint16_t* partial) {
  std::ptrdiff_t fixedUntil = 0;
  ScalarRange(q, 0, n, b, span, far, threshold, partial, fixedUntil);
}

void qx::calibration::AddDustLine16Avx2(const std::uint8_t* q, int n, int b, std::ptrdiff_t span, bool far,
                                        int threshold, std::uint16_t* partial) {
  if (ByteThreshold(threshold) && CpuHasAvx2())
    AddDustLine16Avx2Body(q, n, b, span, far, threshold, partial);
  else
    AddDustLine16Scalar(q, n, b, span, far, threshold, partial);
}

void qx::calibration::AddDustLine16Avx512(const std::uint8_t* q, int n, int b, std::ptrdiff_t span, bool far,
                                          int threshold, std::uint16_t* partial) {
  if (ByteThreshold(threshold) && CpuHasAvx512Bw())
    AddDustLine16Avx512Body(q, n, b, span, far, threshold, partial);
  else
    AddDustLine16Avx2(q, n, b, span, far, threshold, partial);
}

void qx::calibration::AddDustLine16(const std::uint8_t* q, int n, int b, std::ptrdiff_t span, bool far, int threshold,
                                    std::uint16_t* partial) {
  AddDustLine16Avx512(q, n, b, span, far, threshold, partial);
}
