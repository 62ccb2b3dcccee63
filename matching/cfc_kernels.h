#pragma once

// The pixel work of the chroma filter: RGB to a luminance v and two chroma values x, y
// (an orthonormal rotation in fixed point with 9 fractional bits), the per-pixel median
// of the chroma over a window of lines, and back to RGB. Every kernel has an 8-bit and a
// 16-bit form and a dispatcher by calculation mode; all variants give the results of the
// Normal forms. The vector forms do whole groups and leave the rest of a range to the
// scalar code: none reads or writes past the n pixels it is given.

#include <cstdint>

#include "engine/engine_vocabulary.h"

namespace CFC {

#pragma pack(push, 1)
struct tpix_8 {
  unsigned char R, G, B;
};
struct tpix_16 {
  std::uint16_t R, G, B;
};
#pragma pack(pop)
struct txy_16 {
  std::int16_t x, y;
};
struct txy_32 {
  std::int32_t x, y;
};

// x = ((G - B) 362) >> 9, y = ((2R - G - B) 209) >> 9, v = ((R + G + B) 296) >> 9.
class CRgb2Xyv {
 public:
  static void Apply_8(const tpix_8* in, txy_16* xy, short* v, int n, eCalcMode mode);
  static void Apply_16(const tpix_16* in, txy_32* xy, int* v, int n, eCalcMode mode);
  static void Normal_8(const tpix_8* in, txy_16* xy, short* v, int n);
  static void Normal_16(const tpix_16* in, txy_32* xy, int* v, int n);
  static void SSE4_16(const tpix_16* in, txy_32* xy, int* v, int n);
};

// Output element i is the median of element start + i of rows 0 … window - 1, x and y
// separately. Windows 1, 3 and 5 are exact; the Normal form takes the (window / 2)-th
// largest of the three largest values (so a larger window gives its third largest).
class CMedian {
 public:
  static void Apply_8(const txy_16* const* rows, int start, int window, txy_16* out, int n, eCalcMode mode);
  static void Apply_16(const txy_32* const* rows, int start, int window, txy_32* out, int n, eCalcMode mode);
  static void Normal_8(const txy_16* const* rows, int start, int window, txy_16* out, int n);
  static void Normal_16(const txy_32* const* rows, int start, int window, txy_32* out, int n);
  static void SSE2_8(const txy_16* const* rows, int start, int window, txy_16* out, int n);
  static void SSE2_16(const txy_32* const* rows, int start, int window, txy_32* out, int n);
  static void SSE4_16(const txy_32* const* rows, int start, int window, txy_32* out, int n);
};

// R = (418 y + 296 v) >> 9, G = (362 x - 209 y + 296 v) >> 9, B = (-362 x - 209 y +
// 296 v) >> 9, each clamped to the sample range.
class CXyv2Rgb {
 public:
  static void Apply_8(const txy_16* xy, const short* v, tpix_8* out, int n, eCalcMode mode);
  static void Apply_16(const txy_32* xy, const int* v, tpix_16* out, int n, eCalcMode mode);
  static void Normal_8(const txy_16* xy, const short* v, tpix_8* out, int n);
  static void Normal_16(const txy_32* xy, const int* v, tpix_16* out, int n);
  static void SSE4_16(const txy_32* xy, const int* v, tpix_16* out, int n);
};

}  // namespace CFC
