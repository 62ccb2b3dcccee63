#pragma once

// Line arithmetic of the chroma colour filter: a 24-bit line to three signed 16-bit
// planes (two colour differences X, Y and a lightness V) and back, and the per-column
// median of a stack of int16 lines. Each has a scalar routine (Normal), an SSE routine
// giving exactly the same values (SSE; needs SSE2, SSE3, SSSE3 and SSE4.1), a check
// that runs both and compares them (Compare) and a dispatcher (Apply). `first` and
// `end` are a pixel or column range, end exclusive.
//
// The transform is a scaled orthonormal one (362/512, 209/512, 296/512 and 418/512
// stand for 1/sqrt 2, 1/sqrt 6, 1/sqrt 3 and 2/sqrt 6), computed in 32 bits with
// arithmetic shifts by 9; there and back is lossy by about one level.

#include <cstdint>

#include "image/image_transfer.h"

namespace QX {

class CRgbToXyv {
 public:
  // X = ((b1 - b2) x 362) >> 9, Y = ((2 b0 - b1 - b2) x 209) >> 9,
  // V = ((b0 + b1 + b2) x 296) >> 9 for the pixels first .. end - 1 of `rgb`.
  static void Normal(const std::uint8_t* rgb, std::int16_t* x, std::int16_t* y, std::int16_t* v, int first, int end);
  // Eight pixels a step while the pixel is below end - 9 (its two 16-byte loads then
  // stay inside the line), the rest by Normal.
  static void SSE(const std::uint8_t* rgb, std::int16_t* x, std::int16_t* y, std::int16_t* v, int first, int end);
  // True when Normal and SSE agree on all three planes.
  static bool Compare(const std::uint8_t* rgb, int first, int end);
  // SSE for 2, Compare then SSE for 4, Normal otherwise; false (nothing written) when
  // the comparison fails.
  static bool Apply(const std::uint8_t* rgb, std::int16_t* x, std::int16_t* y, std::int16_t* v, AlgorithmType algorithm,
                    int first, int end);
};

class CXyvToRgb {
 public:
  // With W = V x 296: b0 = (Y x 418 + W) >> 9, b1 = (X x 362 - Y x 209 + W) >> 9,
  // b2 = (W - Y x 209 - X x 362) >> 9, each clamped to 0..255.
  static void Normal(const std::int16_t* x, const std::int16_t* y, const std::int16_t* v, std::uint8_t* rgb, int first,
                     int end);
  // Eight pixels a step while the pixel is below end - 9, each four as one 16-byte
  // store whose last 4 bytes the next store overwrites; the rest by Normal.
  static void SSE(const std::int16_t* x, const std::int16_t* y, const std::int16_t* v, std::uint8_t* rgb, int first,
                  int end);
  static bool Compare(const std::int16_t* x, const std::int16_t* y, const std::int16_t* v, int first, int end);
  static bool Apply(const std::int16_t* x, const std::int16_t* y, const std::int16_t* v, std::uint8_t* rgb,
                    AlgorithmType algorithm, int first, int end);
};

class CMedian {
 public:
  // out[c] = element count / 2 of rows[0][c] .. rows[count - 1][c] in signed order: the
  // median for an odd count, the upper middle value for an even one.
  static void Normal(const std::int16_t* const* rows, int count, std::int16_t* out, int first, int end);
  // Counts 3, 5, 7 and 9 by min/max networks on eight columns a step from `first`, the
  // columns of a last incomplete step by Normal; any other count entirely by Normal.
  static void SSE(const std::int16_t* const* rows, int count, std::int16_t* out, int first, int end);
  static void SSE_3(const std::int16_t* const* rows, std::int16_t* out, int first, int end);
  static void SSE_5(const std::int16_t* const* rows, std::int16_t* out, int first, int end);
  static void SSE_7(const std::int16_t* const* rows, std::int16_t* out, int first, int end);
  static void SSE_9(const std::int16_t* const* rows, std::int16_t* out, int first, int end);
  static bool Compare(const std::int16_t* const* rows, int count, int first, int end);
  static bool Apply(const std::int16_t* const* rows, int count, std::int16_t* out, AlgorithmType algorithm, int first,
                    int end);
};

}  // namespace QX
