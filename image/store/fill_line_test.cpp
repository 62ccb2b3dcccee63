// The read-back of stored pages, request by request: the three paths of gray and
// colour pages, the 1-bit and indexed read-backs, read levels and tile reductions.

#include "image/store/fill_line.h"

#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "image/store/image_data_storage.h"
#include "image/store/memory.h"
#include "image/store/page_image.h"
#include "testing/stored_page.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::Raster;

QX::MemoryReaderFillLineOptions Line(int type, int count, double sx, double sy, double ex, double ey,
                                     double pixelSize = 1.0) {
  QX::MemoryReaderFillLineOptions r;
  r.lineType = type;
  r.pixelCount = count;
  r.startX = sx;
  r.startY = sy;
  r.endX = ex;
  r.endY = ey;
  r.pixelSize = pixelSize;
  return r;
}

// Gray pixel (x, y) = (x + 7y) mod 256: neighbours in a line differ by 1, in a column by 7.
std::uint8_t Gray(int x, int y) { return static_cast<std::uint8_t>((x + 7 * y) & 0xFF); }

Raster GrayPage(int width, int length) {
  Raster page{width, length, 1, {}};
  page.pixels.resize(static_cast<std::size_t>(width) * length);
  for (int y = 0; y < length; ++y)
    for (int x = 0; x < width; ++x) page.Row(y)[x] = Gray(x, y);
  return page;
}

// A page store whose tiles all go to the cache file as soon as they are complete.
class AllOnDisk {
 public:
  explicit AllOnDisk(QX::CMemory& store) {
    QX::SetPageStoreTotalMemory(10ull << 20);  // 1 %: about 100 KB
    store.m_writer.m_options.memoryPercent = 1.0f;
    EXPECT_TRUE(store.m_writer.m_options.SetCachePath(m_dir.File("page.cache")));
  }
  ~AllOnDisk() { QX::SetPageStoreTotalMemory(0); }

 private:
  qx::testing::TempDir m_dir;
};

template <class Page>
Page& StoredPage(QX::CMemory& store) {
  auto* page = dynamic_cast<Page*>(store.m_image.m_pImage.get());
  EXPECT_NE(page, nullptr);
  return *page;
}

TEST(ReadLevel, FollowsTheLargerSignedStep) {
  struct {
    double stepX, stepY;
    int level;
  } const cases[] = {
      {1.5, 0, 1}, {1.6, 0, 2}, {2.5, 0, 2}, {3, 0, 3}, {4.5, 0, 3}, {4.6, 0, 4},
      {8.5, 0, 4}, {9, 0, 5},   {0, 9, 5},   {-4, 0, 1}, {-4, 3, 3}, {1, -9, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QX::readback::ReadLevel(c.stepX, c.stepY), c.level) << c.stepX << ", " << c.stepY;
  }
}

TEST(FillLineGray, TheRequestSetsTheReadLevelOfThePage) {
  QX::CMemory store;
  qx::testing::StorePage(store, QX::eColorDepthGray8, GrayPage(64, 8));
  auto& page = StoredPage<QX::CImage8>(store);
  std::vector<std::uint8_t> out(64, 0);
  page.FillLine(out.data(), Line(QX::eLineNormal, 4, 0, 1, 12, 1));  // step 3
  EXPECT_EQ(page.m_storage.m_nLevel, 3);
  page.FillLine(out.data(), Line(QX::eLineNormal, 4, 40, 1, 0, 1));  // step -10: backwards
  EXPECT_EQ(page.m_storage.m_nLevel, 1);
  page.FillLine(out.data(), Line(QX::eLineSlanted, 2, 0, 0, 4, 20));  // steps 2 and 10
  EXPECT_EQ(page.m_storage.m_nLevel, 5);
  page.FillLine(out.data(), Line(QX::eLineSimple, 4, 0, 1, 4, 1));
  EXPECT_EQ(page.m_storage.m_nLevel, 1);
}

TEST(FillLineGray, ASimpleLineIsCopiedInRunsThatEndAtTileBorders) {
  QX::CMemory store;
  qx::testing::StorePage(store, QX::eColorDepthGray8, GrayPage(8200, 3));
  auto& page = StoredPage<QX::CImage8>(store);
  std::vector<std::uint8_t> out(12, 0xAB);
  page.FillLine(out.data() + 1, Line(QX::eLineSimple, 10, 4090, 2, 4100, 2));
  EXPECT_EQ(out[0], 0xAB);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(out[1 + i], Gray(4090 + i, 2)) << i;
  EXPECT_EQ(out[11], 0xAB) << "nothing past the count is written";
  EXPECT_EQ(page.m_storage.m_iCurrentTile, 1) << "the last 4 pixels came from the next tile of the row";
}

TEST(FillLineColour, ASimpleLineCopiesWholePixelsInTheirByteOrder) {
  QX::CMemory store;
  Raster colour{8200, 2, 3, {}};
  colour.pixels.resize(8200 * 2 * 3);
  for (std::size_t i = 0; i < colour.pixels.size(); ++i) colour.pixels[i] = static_cast<std::uint8_t>(i * 13 + i / 7);
  qx::testing::StorePage(store, QX::eColorDepthRGB24, colour);
  auto& page = StoredPage<QX::CImage24>(store);
  std::vector<std::uint8_t> out(30, 0);
  page.FillLine(out.data(), Line(QX::eLineSimple, 10, 4090, 1, 4100, 1));
  for (int b = 0; b < 30; ++b) EXPECT_EQ(out[b], colour.Row(1)[4090 * 3 + b]) << b;
  // The normal path moves whole pixels too, backwards here.
  page.FillLine(out.data(), Line(QX::eLineNormal, 10, 4100, 1, 4090, 1));
  for (int i = 0; i < 10; ++i)
    for (int b = 0; b < 3; ++b) EXPECT_EQ(out[i * 3 + b], colour.Row(1)[(4099 - i) * 3 + b]) << i;
}

TEST(FillLineGray, TheNormalPathStepsFromWholeColumnsInFixedPoint) {
  QX::CMemory store;
  qx::testing::StorePage(store, QX::eColorDepthGray8, GrayPage(100, 4));
  auto& page = StoredPage<QX::CImage8>(store);
  struct {
    const char* what;
    QX::MemoryReaderFillLineOptions request;
    std::vector<int> columns;  // -1: the caller's byte stays
  } const cases[] = {
      {"from 0.5 by 1.5 the run starts at column 0", Line(QX::eLineNormal, 4, 0.5, 2, 6.5, 2), {0, 1, 3, 4}},
      {"backwards from 10 to 0", Line(QX::eLineNormal, 10, 10, 2, 0, 2), {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {"an end below 0 drops the last pixel", Line(QX::eLineNormal, 10, 9.75, 2, -0.25, 2),
       {8, 7, 6, 5, 4, 3, 2, 1, 0, -1}},
      {"a count of 0 writes nothing", Line(QX::eLineNormal, 0, 3, 2, 3, 2), {}},
      {"scaled by 2.5", Line(QX::eLineNormal, 4, 0, 2, 10, 2), {0, 2, 5, 7}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out(12, 0xEE);
    page.FillLine(out.data(), c.request);
    for (std::size_t i = 0; i < c.columns.size(); ++i) {
      EXPECT_EQ(out[i], c.columns[i] < 0 ? 0xEE : Gray(c.columns[i], 2)) << c.what << ", pixel " << i;
    }
    EXPECT_EQ(out[c.columns.size()], 0xEE) << c.what;
  }
}

TEST(FillLineGray, AVerticalLineCrossesTileRows) {
  QX::CMemory store;
  qx::testing::StorePage(store, QX::eColorDepthGray8, GrayPage(10, 600));
  auto& page = StoredPage<QX::CImage8>(store);
  std::vector<std::uint8_t> out(600);
  page.FillLine(out.data(), Line(QX::eLineNormal, 600, 3, 600, 3, 0));  // bottom up
  for (int i = 0; i < 600; ++i) ASSERT_EQ(out[i], Gray(3, 599 - i)) << i;
}

TEST(FillLineGray, BilinearWeightsFollowTheFractionsInSteps) {
  QX::CMemory store;
  Raster gray{3, 3, 1, {10, 30, 30, 20, 40, 40, 20, 40, 40}};
  qx::testing::StorePage(store, QX::eColorDepthGray8, gray);
  auto& page = StoredPage<QX::CImage8>(store);
  std::uint8_t out[2] = {0, 0xEE};
  // fx = 128, fy = 64: weights 24576, 8192, 24576, 8192 on 10, 20, 30, 40.
  page.FillLine(out, Line(QX::eLineSlanted, 1, 0.5, 0.25, 0.5 + 1e-3, 0.25 + 1e-3));
  EXPECT_EQ(out[0], 22);
  EXPECT_EQ(out[1], 0xEE);
}

TEST(FillLineColour, BilinearBlendsEachByteWithTheSameWeights) {
  QX::CMemory store;
  Raster colour{2, 1, 3, {0, 100, 200, 255, 100, 0}};
  qx::testing::StorePage(store, QX::eColorDepthRGB24, colour);
  auto& page = StoredPage<QX::CImage24>(store);
  std::uint8_t out[3] = {};
  page.FillLine(out, Line(QX::eLineSlanted, 1, 0.5, 0.0, 0.5 + 1e-3, 1e-3));
  EXPECT_EQ(out[0], 127);
  EXPECT_EQ(out[1], 100);
  EXPECT_EQ(out[2], 100);
}

// A slanted line across tile columns and rows, beside bilinear sums worked out here in
// double precision: the read-back keeps its points in 32.32 fixed point, so a fraction
// may fall one 1/256 step to either side of the double one, moving a byte by at most 1.
TEST(FillLineSlanted, RunsInsideTilesAndAcrossTheirBordersMatchPlainBilinearSums) {
  constexpr int kW = 4200, kH = 600;
  for (const int channels : {1, 3}) {
    Raster page{kW, kH, channels, {}};
    page.pixels.resize(static_cast<std::size_t>(kW) * kH * channels);
    std::uint32_t seed = 12345;
    for (auto& b : page.pixels) {
      seed = seed * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(seed >> 24);
    }
    QX::CMemory store;
    qx::testing::StorePage(store, channels == 1 ? QX::eColorDepthGray8 : QX::eColorDepthRGB24, page);
    // Down and across (crossing the tile column at 4096 and the tile rows at 256 and
    // 512), and backwards up; both end inside the page.
    const double lines[2][4] = {{3.3, 0.7, 4190.9, 590.2}, {4195.2, 598.1, 10.6, 1.9}};
    for (const auto& l : lines) {
      const int count = 5000;
      std::vector<std::uint8_t> out(static_cast<std::size_t>(count) * channels);
      if (channels == 1) {
        StoredPage<QX::CImage8>(store).FillLine(out.data(), Line(QX::eLineSlanted, count, l[0], l[1], l[2], l[3]));
      } else {
        StoredPage<QX::CImage24>(store).FillLine(out.data(), Line(QX::eLineSlanted, count, l[0], l[1], l[2], l[3]));
      }
      const QX::readback::LinePath path = QX::readback::PathOf(Line(QX::eLineSlanted, count, l[0], l[1], l[2], l[3]));
      for (int i = 0; i < path.count; ++i) {
        const double x = path.x0 + i * path.stepX;
        const double y = path.y0 + i * path.stepY;
        const int xa = static_cast<int>(x), ya = static_cast<int>(y);
        const int fx = static_cast<int>(256.0 * (x - xa)), fy = static_cast<int>(256.0 * (y - ya));
        for (int ch = 0; ch < channels; ++ch) {
          auto at = [&](int px, int py) { return page.Row(py)[px * channels + ch]; };
          const int sum = at(xa, ya) * (256 - fx) * (256 - fy) + at(xa, ya + 1) * (256 - fx) * fy +
                          at(xa + 1, ya) * fx * (256 - fy) + at(xa + 1, ya + 1) * fx * fy;
          ASSERT_NEAR(out[static_cast<std::size_t>(i) * channels + ch], sum >> 16, 1)
              << "channels " << channels << " pixel " << i << " at " << x << ", " << y;
        }
      }
    }
  }
}

// Far edges: the reader can send points on x = width and y = lines stored; with a
// length and width that are whole tiles there is no tile there. Such points are read
// from the last column and line, on every path.
TEST(FillLineGray, PointsOnTheFarEdgesReadTheLastColumnAndLine) {
  QX::CMemory store;
  qx::testing::StorePage(store, QX::eColorDepthGray8, GrayPage(4096, 256));
  auto& page = StoredPage<QX::CImage8>(store);
  std::vector<std::uint8_t> out(8, 0);

  page.FillLine(out.data(), Line(QX::eLineNormal, 4, 4096, 256, 4092, 256));  // the line y = 256, backwards
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], Gray(4095 - i, 255)) << i;
  page.FillLine(out.data(), Line(QX::eLineNormal, 4, 4096, 256, 4096, 252));  // the column x = 4096, upwards
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], Gray(4095, 255 - i)) << i;
  page.FillLine(out.data(), Line(QX::eLineNormal, 3, 4094, 256, 4097, 256));  // forwards onto x = 4096
  EXPECT_EQ(out[0], Gray(4094, 255));
  EXPECT_EQ(out[1], Gray(4095, 255));
  EXPECT_EQ(out[2], Gray(4095, 255));
  page.FillLine(out.data(), Line(QX::eLineSimple, 4, 4092, 256, 4096, 256));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], Gray(4092 + i, 255)) << i;
  // Interpolating at the edges uses the last column (line) twice.
  page.FillLine(out.data(), Line(QX::eLineSlanted, 1, 4095.5, 100, 4095.5 + 1e-3, 100 + 1e-3));
  EXPECT_EQ(out[0], Gray(4095, 100));
  page.FillLine(out.data(), Line(QX::eLineSlanted, 1, 4096, 256, 4096 + 1e-3, 256 + 1e-3));
  EXPECT_EQ(out[0], Gray(4095, 255));
}

TEST(FillLineGray, TilesFromTheCacheFileAreReducedAndReloadedWithTheReadLevel) {
  QX::CMemory store;
  AllOnDisk disk(store);
  qx::testing::StorePage(store, QX::eColorDepthGray8, GrayPage(300, 489));  // rows of 256 and 233 lines
  auto& page = StoredPage<QX::CImage8>(store);
  auto& storage = page.m_storage;
  ASSERT_TRUE(storage.m_tiles[1]->m_bOnDisk);

  // A line at step 3 reads level 3: every 4th pixel of every 4th line of the tile.
  std::vector<std::uint8_t> out(100, 0);
  page.FillLine(out.data(), Line(QX::eLineNormal, 10, 1, 487, 31, 487));
  const QX::TMemTile<QX::Pixel8>& tile = *storage.m_tiles[1];
  EXPECT_EQ(tile.m_nLevel, 3);
  EXPECT_EQ(tile.m_iSize, 1048576 / 16);
  // Line 487 is in-tile line 231, kept as reduced row 57 from in-tile line 228 (page 484);
  // the 59th and last kept row (58) holds in-tile line 232, the page's last line.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], Gray(((1 + 3 * i) / 4) * 4, 484)) << i;
  page.FillLine(out.data(), Line(QX::eLineNormal, 10, 0, 488, 30, 488));
  EXPECT_EQ(out[0], Gray(0, 488));
  const std::uint8_t* rows = reinterpret_cast<const std::uint8_t*>(tile.m_pData);
  EXPECT_EQ(rows[58 * 1024 + 2], Gray(8, 488));
  EXPECT_EQ(rows[59 * 1024 + 2], 0) << "rows past those kept stay zero";

  // A finer request reloads the tile at full resolution from the cache file.
  page.FillLine(out.data(), Line(QX::eLineSimple, 30, 1, 487, 31, 487));
  EXPECT_EQ(tile.m_nLevel, 1);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(out[i], Gray(1 + i, 487)) << i;
}

TEST(FillLineGray, TilesOnlyInMemoryAreNeverReduced) {
  QX::CMemory store;
  qx::testing::StorePage(store, QX::eColorDepthGray8, GrayPage(300, 20));
  auto& page = StoredPage<QX::CImage8>(store);
  std::vector<std::uint8_t> out(10, 0);
  page.FillLine(out.data(), Line(QX::eLineNormal, 10, 1, 5, 31, 5));
  EXPECT_EQ(page.m_storage.m_tiles[0]->m_nLevel, 1);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], Gray(1 + 3 * i, 5)) << i;
}

TEST(FillLineGray, TheCurrentTileKeepsOnePinBetweenRequests) {
  QX::CMemory store;
  qx::testing::StorePage(store, QX::eColorDepthGray8, GrayPage(5000, 300));
  auto& page = StoredPage<QX::CImage8>(store);
  std::vector<std::uint8_t> out(10);
  page.FillLine(out.data(), Line(QX::eLineSimple, 10, 4090, 260, 4100, 260));
  EXPECT_EQ(page.m_storage.m_iCurrentTile, 3);
  int pins = 0;
  for (const auto& t : page.m_storage.m_tiles) pins += t->m_iPins.load();
  EXPECT_EQ(pins, 1);
  EXPECT_EQ(page.m_storage.m_tiles[3]->m_iPins.load(), 1);
}

// An indexed page never blends indices: a slanted line reads the nearest pixel.
TEST(FillLineIndexed, SlantedLinesReadIndicesByNearestPixel) {
  QX::CMemory store;
  Raster indices{64, 64, 1, {}};
  indices.pixels.resize(64 * 64);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) indices.Row(y)[x] = static_cast<std::uint8_t>(((x / 3) + (y / 5)) % 2 ? 200 : 3);
  QX::ImageTransferHeader header = qx::testing::PageHeader(QX::eColorDepthIndexed, 64, 64);
  header.paletteCount = 201;
  qx::testing::StorePage(store, QX::eColorDepthIndexed, indices, &header);
  auto& page = StoredPage<QX::CImageIndexed>(store);
  std::vector<std::uint8_t> out(40, 0);
  page.FillLine(out.data(), Line(QX::eLineSlanted, 40, 0.3, 0.7, 40 * 0.955 + 0.3, 40 * 0.2955 + 0.7));
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(out[i] == 3 || out[i] == 200) << i << ": " << int(out[i]);
  // and a simple line copies them unchanged
  page.FillLine(out.data(), Line(QX::eLineSimple, 40, 5, 9, 45, 9));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(out[i], indices.Row(9)[5 + i]) << i;
}

// 1-bit pages: pixel (x, y) white where `white(x, y)`.
template <class White>
Raster BwPage(int width, int length, White white) {
  Raster page{width, length, 1, {}};
  page.pixels.resize(static_cast<std::size_t>(width) * length);
  for (int y = 0; y < length; ++y)
    for (int x = 0; x < width; ++x) page.Row(y)[x] = white(x, y) ? 255 : 0;
  return page;
}

TEST(FillLineBw, AtScaleOneEachBitBecomesBlackOrWhite) {
  QX::CMemory store;
  auto white = [](int x, int y) { return (x * 3 + y) % 5 < 2; };
  qx::testing::StorePage(store, QX::eColorDepthBW, BwPage(4200, 3, white));
  auto& page = StoredPage<QX::CImage1>(store);
  std::vector<std::uint8_t> out(4200, 7);
  page.FillLine(out.data(), Line(QX::eLineSimple, 4200, 0, 1, 4200, 1, 1.0));
  for (int x = 0; x < 4200; ++x) ASSERT_EQ(out[x], white(x, 1) ? 255 : 0) << x;
  // A pixel size below 2 still reads single bits; backwards from 100 to 0 reads 99 .. 0.
  page.FillLine(out.data(), Line(QX::eLineNormal, 100, 100, 2, 0, 2, 1.9));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(out[i], white(99 - i, 2) ? 255 : 0) << i;
}

TEST(FillLineBw, LargerPixelsCountTheWhitesOfAnLShapedNeighbourhood) {
  QX::CMemory store;
  // White: columns 9 and 10 of line 10, line 7 of column 10, and lines 0 and 1 of column 0.
  auto white = [](int x, int y) { return (y == 10 && x >= 9 && x <= 10) || (x == 10 && y == 7) || (x == 0 && y <= 1); };
  qx::testing::StorePage(store, QX::eColorDepthBW, BwPage(32, 16, white));
  auto& page = StoredPage<QX::CImage1>(store);
  struct {
    int x, y;
    int gray;
  } const cases[] = {
      {10, 10, 95},  // columns 10..7 and lines 9..6: n = 8, k = 3 -> 255 * 3 / 8
      {0, 2, 170},   // the pixel and 2 above it: n = 3, k = 2
      {2, 0, 0},     // columns 2 and 1, nothing above: n = 2, column 0 not counted
  };
  for (const auto& c : cases) {
    std::uint8_t out[2] = {0, 0xEE};
    page.FillLine(out, Line(QX::eLineNormal, 1, c.x, c.y, c.x + 1, c.y, 4.0));
    EXPECT_EQ(out[0], c.gray) << c.x << ", " << c.y;
    EXPECT_EQ(out[1], 0xEE);
  }
  std::uint8_t out[1] = {0};
  page.FillLine(out, Line(QX::eLineNormal, 1, 10, 10, 11, 10, 2.0));  // columns 10, 9 and lines 9, 8
  EXPECT_EQ(out[0], 127);
}

TEST(FillLineBw, OneBitTilesAreReducedByteByByte) {
  QX::CMemory store;
  AllOnDisk disk(store);
  auto white = [](int x, int y) { return (x / 8 + y) % 3 == 0; };
  qx::testing::StorePage(store, QX::eColorDepthBW, BwPage(4096, 600, white));
  auto& page = StoredPage<QX::CImage1>(store);
  std::vector<std::uint8_t> out(50, 0);
  page.FillLine(out.data(), Line(QX::eLineNormal, 50, 0, 4, 100, 4, 1.0));  // step 2: level 2
  const QX::TMemTile<QX::Pixel1>& tile = *page.m_storage.m_tiles[0];
  ASSERT_EQ(tile.m_nLevel, 2);
  EXPECT_EQ(tile.m_iSize, 131072 / 4);
  // Reduced byte m of reduced row r is the byte of row 2r holding pixel (8m + 7) x 2, and
  // the read tests the full-resolution column's bit in it.
  const std::uint8_t* bytes = tile.Bytes();
  const std::vector<std::uint8_t> lines = qx::testing::PageLines(QX::eColorDepthBW, BwPage(4096, 600, white));
  for (int m : {0, 1, 5, 255}) {
    EXPECT_EQ(bytes[2 * 256 + m], lines[4 * 512 + ((8 * m + 7) * 2) / 8]) << m;
  }
  for (int i = 0; i < 50; ++i) {
    const int x = 2 * i;
    const std::size_t element = static_cast<std::size_t>(2) * 2048 + x / 2;
    EXPECT_EQ(out[i], (bytes[element >> 3] & (0x80 >> (x & 7))) ? 255 : 0) << i;
  }
}

}  // namespace
