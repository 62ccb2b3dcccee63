#include "filters/color_lut.h"

#include <algorithm>
#include <vector>

namespace QX {

namespace {

constexpr int Centre(int cell) { return cell * kColorLutCellSize + kColorLutCellSize / 2; }
constexpr int Square(int v) { return v * v; }

}  // namespace

// Each candidate is a key (distance << 8 | 255 - index): the smallest key is the
// nearest entry and, among equals, the highest index. Distances stay below
// 3 x 254^2 < 2^18, so keys fit 26 bits. The sum over the first two channels is made
// once per (a, b) and the third channel's share once per table, which leaves one
// addition and one minimum per cell and entry, a loop the compiler vectorises.
void BuildColorLut(const ImageTransferPaletteEntry* palette, int count, std::uint8_t* lut) {
  const std::size_t entries = static_cast<std::size_t>(count);
  std::vector<std::uint32_t> third(kColorLutCells * entries);
  for (int c = 0; c < kColorLutCells; ++c) {
    for (std::size_t i = 0; i < entries; ++i) {
      third[c * entries + i] = static_cast<std::uint32_t>(Square(palette[i].blue - Centre(c))) << 8;
    }
  }
  std::vector<std::uint32_t> partial(entries);
  for (int a = 0; a < kColorLutCells; ++a) {
    for (int b = 0; b < kColorLutCells; ++b) {
      for (std::size_t i = 0; i < entries; ++i) {
        const int d = Square(palette[i].red - Centre(a)) + Square(palette[i].green - Centre(b));
        partial[i] = (static_cast<std::uint32_t>(d) << 8) | static_cast<std::uint32_t>(255 - i);
      }
      std::uint8_t* cells = lut + (a * kColorLutCells + b) * kColorLutCells;
      for (int c = 0; c < kColorLutCells; ++c) {
        const std::uint32_t* t = third.data() + c * entries;
        std::uint32_t best = UINT32_MAX;
        for (std::size_t i = 0; i < entries; ++i) best = std::min(best, partial[i] + t[i]);
        cells[c] = static_cast<std::uint8_t>(255 - (best & 0xFF));
      }
    }
  }
}

}  // namespace QX
