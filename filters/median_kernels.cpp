#include "filters/median_kernels.h"

#include <emmintrin.h>

#include <algorithm>

namespace QX {

namespace {

// Exact-median selection networks; Sort(a, b) leaves the smaller value in a. Each
// network's answer is the middle element of its inputs; fewer exchanges than a sort.
template <class Sort, class V>
V Median3(Sort sort, V p0, V p1, V p2) {
  sort(p0, p1);
  sort(p1, p2);
  sort(p0, p1);
  return p1;
}

template <class Sort, class V>
V Median5(Sort sort, V* p) {
  sort(p[0], p[1]);
  sort(p[3], p[4]);
  sort(p[0], p[3]);
  sort(p[1], p[4]);
  sort(p[1], p[2]);
  sort(p[2], p[3]);
  sort(p[1], p[2]);
  return p[2];
}

template <class Sort, class V>
V Median7(Sort sort, V* p) {
  sort(p[0], p[5]);
  sort(p[0], p[3]);
  sort(p[1], p[6]);
  sort(p[2], p[4]);
  sort(p[0], p[1]);
  sort(p[3], p[5]);
  sort(p[2], p[6]);
  sort(p[2], p[3]);
  sort(p[3], p[6]);
  sort(p[4], p[5]);
  sort(p[1], p[4]);
  sort(p[1], p[3]);
  sort(p[3], p[4]);
  return p[3];
}

template <class Sort, class V>
V Median9(Sort sort, V* p) {
  sort(p[1], p[2]);
  sort(p[4], p[5]);
  sort(p[7], p[8]);
  sort(p[0], p[1]);
  sort(p[3], p[4]);
  sort(p[6], p[7]);
  sort(p[1], p[2]);
  sort(p[4], p[5]);
  sort(p[7], p[8]);
  sort(p[0], p[3]);
  sort(p[5], p[8]);
  sort(p[4], p[7]);
  sort(p[3], p[6]);
  sort(p[1], p[4]);
  sort(p[2], p[5]);
  sort(p[4], p[7]);
  sort(p[4], p[2]);
  sort(p[6], p[4]);
  sort(p[4], p[2]);
  return p[4];
}

template <class Sort, class V>
V MedianOf(Sort sort, V* p, int taps) {
  switch (taps) {
    case 3:
      return Median3(sort, p[0], p[1], p[2]);
    case 5:
      return Median5(sort, p);
    case 7:
      return Median7(sort, p);
    default:
      return Median9(sort, p);
  }
}

}  // namespace

// A scalar twin: kept from being vectorised by the compiler, so that it stays the
// reference the SSE routine is measured against.
__attribute__((optimize("no-tree-vectorize"))) void MedianBytesScalar(const std::uint8_t* const* sources, int taps,
                                                                      std::uint8_t* out, int n) noexcept {
  if (!IsMedianTaps(taps)) return;
  const auto sort = [](std::uint8_t& a, std::uint8_t& b) {
    const std::uint8_t lo = std::min(a, b);
    b = std::max(a, b);
    a = lo;
  };
  std::uint8_t p[9];
  for (int x = 0; x < n; ++x) {
    for (int k = 0; k < taps; ++k) p[k] = sources[k][x];
    out[x] = MedianOf(sort, p, taps);
  }
}

__attribute__((target("sse2"))) void MedianBytesSSE(const std::uint8_t* const* sources, int taps, std::uint8_t* out,
                                                    int n) noexcept {
  if (!IsMedianTaps(taps)) return;
  if (n < 16) {
    MedianBytesScalar(sources, taps, out, n);
    return;
  }
  const auto sort = [](__m128i& a, __m128i& b) {
    const __m128i lo = _mm_min_epu8(a, b);
    b = _mm_max_epu8(a, b);
    a = lo;
  };
  __m128i p[9];
  // Full groups, then one group ending at n that rewrites a few bytes with the same
  // values.
  for (int x = 0;; x += 16) {
    if (x > n - 16) x = n - 16;
    for (int k = 0; k < taps; ++k) p[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sources[k] + x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), MedianOf(sort, p, taps));
    if (x == n - 16) break;
  }
}

}  // namespace QX
