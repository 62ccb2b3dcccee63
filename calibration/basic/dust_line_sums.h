#pragma once

// The dust walk's inner step: one row's bytes inside a sensor sub-segment added into
// 16-bit block sums (see calibration/sensor/byte_line_sums.h), a pixel with dust added as
// its neighbours' mean instead.
//
// A byte v is dust at distance s when, for its neighbours a = v[-s] and z = v[+s],
// 2v - a - z - 2|a - z| >= threshold (the doubled test, in integers). A pixel with a byte
// dust at the span takes the floored mean of its bytes' neighbours one span away; else,
// with a byte dust at twice the span, those twice the span away; else its own bytes.
//
// Every byte is first added as it is, and the pixels with dust are corrected afterwards
// (the difference added modulo 2^16: the block sums never pass 65,535, so the result is
// the same). One entry point picks the widest kernel the processor runs (AVX-512BW,
// AVX2, checked at run time) for thresholds of 1..255, where the test holds in bytes;
// other thresholds and older processors take the scalar twin. The twins are there for
// the tests.

#include <cstddef>
#include <cstdint>

namespace qx::calibration {

// partial[i] += the byte i of the row at `q` or its dust replacement, i < n. `q` is a
// pixel's first byte, n a whole number of b-byte pixels, and q[-d] .. q[n - 1 + d] are
// readable for d the span, twice it with `far` (without, only the span is tested: pixels
// too near a sub-segment's end for the far neighbours).
void AddDustLine16(const std::uint8_t* q, int n, int b, std::ptrdiff_t span, bool far, int threshold,
                   std::uint16_t* partial);
void AddDustLine16Scalar(const std::uint8_t* q, int n, int b, std::ptrdiff_t span, bool far, int threshold,
                         std::uint16_t* partial);
// Each falls back to the next narrower kernel on a processor without its instructions
// and to the scalar one for a threshold outside 1..255.
void AddDustLine16Avx2(const std::uint8_t* q, int n, int b, std::ptrdiff_t span, bool far, int threshold,
                       std::uint16_t* partial);
void AddDustLine16Avx512(const std::uint8_t* q, int n, int b, std::ptrdiff_t span, bool far, int threshold,
                         std::uint16_t* partial);

// The doubled test of one byte at distance s.
inline bool IsDust(const std::uint8_t* v, std::ptrdiff_t s, int threshold) {
  const int a = v[-s], z = v[s];
  const int d = a > z ? a - z : z - a;
  return 2 * v[0] - a - z - 2 * d >= threshold;
}

}  // namespace qx::calibration
