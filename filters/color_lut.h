#pragma once

// The colour look-up table of the colour-to-indexed converter: one palette index for
// each of 64 x 64 x 64 cells of 4 x 4 x 4 colours, the entry nearest to the cell's
// centre.

#include <cstdint>

#include "image/image_transfer.h"

namespace QX {

inline constexpr int kColorLutBits = 6;                          // bits per channel
inline constexpr int kColorLutCells = 1 << kColorLutBits;        // cells per channel
inline constexpr int kColorLutShift = 8 - kColorLutBits;         // pixel byte to cell
inline constexpr int kColorLutCellSize = 1 << kColorLutShift;    // colours per cell side
inline constexpr int kColorLutSize = kColorLutCells * kColorLutCells * kColorLutCells;

// Fills lut[a x 4096 + b x 64 + c] with the index of the entry among palette[0 ..
// count - 1] (1 <= count <= 256) nearest to (4a + 2, 4b + 2, 4c + 2), comparing the
// entry's red with pixel byte 0, green with byte 1 and blue with byte 2; of entries
// equally near, the one with the higher index.
void BuildColorLut(const ImageTransferPaletteEntry* palette, int count, std::uint8_t* lut);

// Pixel (p0, p1, p2) to its index.
inline std::uint8_t ColorLutLookup(const std::uint8_t* lut, const std::uint8_t* pixel) noexcept {
  return lut[((pixel[0] >> kColorLutShift) << (2 * kColorLutBits)) | ((pixel[1] >> kColorLutShift) << kColorLutBits) |
             (pixel[2] >> kColorLutShift)];
}

}  // namespace QX
