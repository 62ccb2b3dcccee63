/*
 * Tests the row differences and their average on small rings filled with known or pseudo-random
 * bytes. The helpers build a ring and cut tiles from it, and the cases then compare scalar and SSE
 * results with hand-computed sums or with each other. The last case covers tiles that must be
 * refused.
 */
#include "matching/live_alignment/roi.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace LiveAlignment;

// A ring of `rows` rows of `pixels` pixels, filled by fill(row, byte).
template <typename Fill>
void FillRing(CircularImageBuffer& ring, int rows, int pixels, int channels, Fill fill) {
  // The ring gets one row more than is filled, and the channel count and row length are set before
  // the first AddRow. The single camera spans the full width, so a row holds pixels * channels
  // bytes.
  ring.Initialize(rows + 1, pixels, channels, 2);
  ring.SetCurrentNumberOfChannels(channels);
  ring.SetCurrentRowLength(pixels);
  std::vector<Camera> cameras{Camera(0, pixels, channels)};
  std::vector<unsigned char> row(static_cast<std::size_t>(pixels * channels));
  for (int r = 0; r < rows; ++r) {
    for (std::size_t k = 0; k < row.size(); ++k) row[k] = fill(r, static_cast<int>(k));
    ring.AddRow(cameras, {}, row.data());
  }
}

// The end row and end column are exclusive, so rows = 0 gives an empty tile.
Roi Tile(CircularImageBuffer& ring, int firstRow, int rows, int firstColumn, int width) {
  return Roi(CircularIterator(&ring, firstRow), CircularIterator(&ring, firstRow + rows), firstColumn,
             firstColumn + width);
}

TEST(LiveAlignmentRoi, RowDifferencesGiveTheKnownSums) {
  struct tCase {
    const char* name;
    int channels;
    std::vector<unsigned char> a, b;  // one pixel row each, repeated over the width
    std::int64_t perPixel;
  } cases[] = {
      {"identical gray", 1, {17}, {17}, 0},
      {"gray 255 against 0", 1, {255}, {0}, 255},
      {"rgb +1 in every byte", 3, {11, 21, 31}, {10, 20, 30}, 16384},
      {"rgb +1 in byte 0, -1 in byte 1", 3, {11, 19, 30}, {10, 20, 30}, 4718},
  };
  for (const tCase& c : cases) {
    for (bool sse : {false, true}) {
      // 37 is a multiple of neither 16 nor 8, so both SSE kernels run full blocks (2 for gray, 4
      // for RGB) plus a tail of 5 pixels.
      const int width = 37;
      CircularImageBuffer ring;
      FillRing(ring, 4, 2 * width, c.channels, [&](int r, int k) {
        const int pixel = k / c.channels;
        return (r % 2 == 0 ? c.a : c.b)[static_cast<std::size_t>(k % c.channels)] + 0 * pixel;
      });
      Roi::Differences out(2);
      // Rows alternate between a and b, so shifting the second tile down by one row always pairs
      // unlike rows. It also starts at column 37, which checks that the two column offsets are
      // applied separately.
      Roi::CalculateRowDifferences(Tile(ring, 0, 2, 0, width), Tile(ring, 1, 2, width, width), out, sse);
      // Rows 0 and 1, then rows 1 and 2: a against b, then b against a.
      EXPECT_EQ(out[0], c.perPixel * width) << c.name << " sse " << sse;
      EXPECT_EQ(out[1], c.perPixel * width) << c.name << " sse " << sse;
      // Heights 3 and 4 make the last rows 2 and 3, again one of each pattern.
      EXPECT_EQ(Roi::CalculateLastRowDifference(Tile(ring, 0, 3, 0, width), Tile(ring, 0, 4, 3, width), sse),
                c.perPixel * width)
          << c.name;
    }
  }
}

TEST(LiveAlignmentRoi, AverageOfUnitRgbDifferencesIsOneAndEmptyIsNotANumber) {
  CircularImageBuffer ring;
  // Neighbouring rows differ by 1 in each byte, so a pixel contributes 16384. The 5 x 12 tile sums
  // to 60 * 16384, and dividing by 60 << 14 gives exactly 1.
  FillRing(ring, 6, 20, 3, [](int r, int) { return static_cast<unsigned char>(100 + r); });
  const Roi a = Tile(ring, 1, 5, 2, 12);
  Roi::Differences out(5);
  Roi::CalculateRowDifferences(a, Tile(ring, 0, 5, 2, 12), out, true);
  EXPECT_FLOAT_EQ(Roi::AverageDifferences(a, out), 1.0f);
  EXPECT_TRUE(std::isnan(Roi::AverageDifferences(Tile(ring, 1, 0, 2, 12), {})));
}

TEST(LiveAlignmentRoi, VectorisedSumsEqualScalarSumsForEveryWidth) {
  // A fixed seed makes a failing width reproducible.
  std::mt19937 random(7);
  for (int channels : {1, 3}) {
    CircularImageBuffer ring;
    FillRing(ring, 8, 80, channels, [&](int, int) { return static_cast<unsigned char>(random()); });
    // Widths 0 to 40 cover an empty row, tails without a block, and several blocks with each
    // possible tail length.
    for (int width = 0; width <= 40; ++width) {
      Roi::Differences scalar(7), vector(7);
      const Roi a = Tile(ring, 0, 7, 3, width);
      // Tile b ends at the last pixel of the row, and at width 0 it starts at column 80, which is
      // still accepted.
      const Roi b = Tile(ring, 1, 7, 80 - width, width);
      (channels == 3 ? Roi::CalculateRowDifferencesRGB_Normal : Roi::CalculateRowDifferencesGrayscale_Normal)(
          a, b, scalar);
      (channels == 3 ? Roi::CalculateRowDifferencesRGB_SSE : Roi::CalculateRowDifferencesGrayscale_SSE)(a, b,
                                                                                                        vector);
      EXPECT_EQ(scalar, vector) << "channels " << channels << " width " << width;
    }
  }
}

TEST(LiveAlignmentRoi, TilesLeavingTheRowAreRefused) {
  CircularImageBuffer ring;
  FillRing(ring, 3, 30, 1, [](int, int) { return 0; });
  Roi::Differences out(1);
  // In turn these have a negative first column, an a ending at 35 of 30, a b ending at 31 of 30,
  // and tiles with no ring.
  EXPECT_THROW(Roi::CalculateRowDifferences(Tile(ring, 0, 1, -1, 10), Tile(ring, 0, 1, 0, 10), out, false), Failure);
  EXPECT_THROW(Roi::CalculateRowDifferences(Tile(ring, 0, 1, 25, 10), Tile(ring, 0, 1, 0, 10), out, true), Failure);
  EXPECT_THROW(Roi::CalculateRowDifferences(Tile(ring, 0, 1, 0, 10), Tile(ring, 0, 1, 21, 10), out, true), Failure);
  EXPECT_THROW(Roi::CalculateRowDifferences(Roi(), Roi(), out, false), Failure);
}

}  // namespace
