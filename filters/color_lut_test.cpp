#include "filters/color_lut.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace QX {
namespace {

// The search as stated: entries from the last to the first, a strictly smaller
// distance wins, a distance of 0 ends the search.
std::uint8_t NearestPlain(const ImageTransferPaletteEntry* palette, int count, int a, int b, int c) {
  int best = 0;
  int bestDistance = 195075;
  for (int i = count - 1; i >= 0; --i) {
    const int d0 = palette[i].red - (4 * a + 2), d1 = palette[i].green - (4 * b + 2), d2 = palette[i].blue - (4 * c + 2);
    const int d = d0 * d0 + d1 * d1 + d2 * d2;
    if (d == 0) return static_cast<std::uint8_t>(i);
    if (d < bestDistance) {
      bestDistance = d;
      best = i;
    }
  }
  return static_cast<std::uint8_t>(best);
}

TEST(ColorLut, EveryCellMatchesThePlainSearch) {
  std::mt19937 random(11);
  for (int count : {1, 2, 7, 256}) {
    std::vector<ImageTransferPaletteEntry> palette(256);
    for (int i = 0; i < count; ++i) {
      // Coarse values, so that equal distances occur.
      palette[i] = {static_cast<std::uint8_t>(random() % 5 * 60), static_cast<std::uint8_t>(random() % 5 * 60),
                    static_cast<std::uint8_t>(random() % 5 * 60), 0};
    }
    std::vector<std::uint8_t> lut(kColorLutSize);
    BuildColorLut(palette.data(), count, lut.data());
    for (int a = 0; a < 64; ++a) {
      for (int b = 0; b < 64; ++b) {
        for (int c = 0; c < 64; ++c) {
          ASSERT_EQ(lut[a * 4096 + b * 64 + c], NearestPlain(palette.data(), count, a, b, c))
              << count << ": " << a << " " << b << " " << c;
        }
      }
    }
  }
}

TEST(ColorLut, EqualDistancesGiveTheHigherIndexAndLookupUsesTheTopSixBits) {
  // Both entries lie 2 away from the centre (2, 2, 2) of cell (0, 0, 0) in red.
  const ImageTransferPaletteEntry palette[2] = {{2, 2, 0, 0}, {2, 2, 4, 0}};
  std::vector<std::uint8_t> lut(kColorLutSize);
  BuildColorLut(palette, 2, lut.data());
  EXPECT_EQ(lut[0], 1);
  const std::uint8_t pixel[3] = {3, 1, 2};  // cell (0, 0, 0)
  EXPECT_EQ(ColorLutLookup(lut.data(), pixel), 1);
}

}  // namespace
}  // namespace QX
