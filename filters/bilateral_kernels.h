#pragma once

// The per-pixel work of the bilateral smoothing core: output pixel x of a line is the
// mean of the pixels in a disc around it, each weighted by a spatial weight of its
// offset and a range weight of its difference from the centre pixel (the gray
// difference, or the sum of the three channel differences of a colour pixel):
//   out = (sum of w x q) x (1 / sum of w), w = range[d] x spatial(dx, dy).
// Gray stores trunc(out + 0.5), colour rounds to the nearest integer, ties to even.
//
// The simple routines take one pixel at a time; the SSE routines (SSE4.1) eight gray
// or four colour pixels side by side, one per vector lane, with the same operations in
// the same order, so both give the same bytes. The gray SSE routine looks the range
// weight of neighbour q up at signedRange[255 - p + q], so that the loaded byte is
// the index and no difference need be taken out of a vector lane. They read the lines of the window only,
// never beyond the disc of a pixel, except that the colour SSE routine loads 16 bytes
// where it needs 12: each line it reads must be followed by 4 readable bytes that no
// other thread writes meanwhile (kBilateralLineSlack).

#include <cstdint>

namespace QX {

// Bytes the colour SSE routine may read past the last pixel of a window line.
inline constexpr int kBilateralLineSlack = 16;

// Entries of the range table: differences 0 .. 255 (gray) or 0 .. 765 (colour).
inline constexpr int kBilateralRangeEntries = 766;
// Entries of the signed gray range table: differences -255 .. 255.
inline constexpr int kBilateralSignedRangeEntries = 511;

// The weights of one page, made once at OpenPage.
struct BilateralTables {
  std::int32_t radius = 0;                 // R: the window is lines -R .. R around the centre
  const std::int32_t* halfWidths = nullptr;  // 2R + 1: the disc's half-width in row R + dy
  const float* spatial = nullptr;          // (2R + 1) x (2R + 1): weight of (dx, dy) at
                                           // (R + dy) x (2R + 1) + R + dx
  const float* range = nullptr;            // kBilateralRangeEntries: weight of a difference
  const float* signedRange = nullptr;      // kBilateralSignedRangeEntries: weight of the
                                           // gray difference d at 255 + d (gray only)
};

// Fills the signed gray range table from the first 256 entries of `range`.
void FillSignedRange(const float* range, float* signedRange) noexcept;

// Output pixels first .. end - 1 of the centre line window[R] into `out` (the whole
// output line). window[R + dy] is the line dy below the centre; every pixel of the disc
// of each computed pixel must lie within its line.
void BilateralGrayScalar(const BilateralTables& tables, const std::uint8_t* const* window, std::uint8_t* out,
                         int first, int end) noexcept;
void BilateralGraySSE(const BilateralTables& tables, const std::uint8_t* const* window, std::uint8_t* out,
                      int first, int end) noexcept;
void BilateralRgbScalar(const BilateralTables& tables, const std::uint8_t* const* window, std::uint8_t* out,
                        int first, int end) noexcept;
void BilateralRgbSSE(const BilateralTables& tables, const std::uint8_t* const* window, std::uint8_t* out,
                     int first, int end) noexcept;

}  // namespace QX
