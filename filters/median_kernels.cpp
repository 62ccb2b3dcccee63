#include "filters/median_kernels.h"

#include <emmintrin.h>

#include <algorithm>

#include "filters/median_networks.h"

namespace QX {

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
