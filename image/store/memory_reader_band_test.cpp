// Pages larger than their memory budget: the reader reads its lines a band at a time,
// tile by tile, so each tile comes back from the cache file about once per band rather
// than once per line, and every line still comes out as the one-line read-back makes it.

#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/store/image_data_storage.h"
#include "image/store/memory.h"
#include "image/store/memory_reader.h"
#include "image/store/page_image.h"
#include "testing/capture_receiver.h"
#include "testing/netpbm.h"
#include "testing/page_store_budget.h"
#include "testing/scripted_source.h"
#include "testing/stored_page.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::Call;
using qx::testing::CaptureReceiver;
using qx::testing::Raster;

constexpr double kQ = std::numbers::pi / 2;

// Two tile columns (the second narrow) and five tile rows (the last short).
constexpr int kWidth = 4200;
constexpr int kLength = 1100;
constexpr int kTileRows = 5;
constexpr int kTiles = 2 * kTileRows;

std::int64_t TileBytes(QX::ColorDepthType depth) {
  return depth == QX::eColorDepthBW ? 131072 : depth == QX::eColorDepthRGB24 ? 3145728 : 1048576;
}

// The tile store of the stored page, whatever its depth.
template <class Visit>
void WithStorage(QX::CAbstractImage& image, Visit&& visit) {
  QX::CImageData* page = image.m_pImage.get();
  if (auto* bw = dynamic_cast<QX::CImage1*>(page)) {
    visit(bw->m_storage);
  } else if (auto* gray = dynamic_cast<QX::CImage8*>(page)) {
    visit(gray->m_storage);
  } else if (auto* colour = dynamic_cast<QX::CImage24*>(page)) {
    visit(colour->m_storage);
  } else {
    ADD_FAILURE() << "no page";
  }
}

std::int64_t Reloads(QX::CAbstractImage& image) {
  std::int64_t reloads = -1;
  WithStorage(image, [&](auto& storage) { reloads = storage.m_iReloads; });
  return reloads;
}

// A noise page of the depth; a 1-bit page as 0 and 255, as it reads back.
Raster PageOf(QX::ColorDepthType depth) {
  Raster page = qx::testing::NoiseRaster(kWidth, kLength, depth == QX::eColorDepthRGB24 ? 3 : 1, 17);
  if (depth == QX::eColorDepthBW) {
    for (std::uint8_t& p : page.pixels) p = p >= 128 ? 255 : 0;
  }
  return page;
}

// What the reader sends, read the plain way: for every output line the request the
// reader builds, filled by the page image's FillLine alone, over the background.
Raster OneLineReplay(QX::CAbstractImage& image, QX::CMemoryReader& reader) {
  const QX::ImageTransferHeader& out = reader.GetOutputHeader();
  const int channels = out.colorDepth == QX::eColorDepthRGB24 ? 3 : 1;
  Raster result{out.width, out.length, channels, {}};
  result.pixels.assign(static_cast<std::size_t>(out.width) * out.length * channels, reader.GetBackground());
  double y = reader.m_options.m_dOffsetY;
  const double step = reader.m_options.m_dLength / out.length;
  for (int k = 0; k < out.length; ++k, y += step) {
    QX::MemoryReaderFillLineOptions line;
    line.startX = reader.m_options.m_dOffsetX;
    line.startY = y;
    line.endX = reader.m_options.m_dOffsetX + reader.m_options.m_dWidth;
    line.endY = y;
    int first = 0;
    QX::MemoryReaderFillLineOptions request = reader.CropLine(reader.TransformLine(line), first);
    request.lineType = reader.GetLineType(request);
    request.pixelSize = 1.0 / reader.m_options.m_dScale;
    if (request.pixelCount > 0) {
      image.m_pImage->FillLine(result.Row(k) + static_cast<std::size_t>(first) * channels, request);
    }
  }
  return result;
}

// Compares what a reader sent with what the plain one-line read-back gives of the page
// in `image` under the options `configure` sets.
template <class Configure>
void ExpectOneLinePixels(const Raster& sent, QX::CAbstractImage& image, Configure&& configure) {
  QX::CMemoryReader plain(image, QX::eMemoryReaderTypeSdk);
  CaptureReceiver unused;
  plain.SetReceiver(&unused);
  configure(plain);
  ASSERT_EQ(plain.OpenPage(0).code, 0);
  const Raster expected = OneLineReplay(image, plain);
  ASSERT_EQ(sent.width, expected.width);
  ASSERT_EQ(sent.height, expected.height);
  for (int y = 0; y < expected.height; ++y) {
    ASSERT_EQ(std::memcmp(sent.Row(y), expected.Row(y), static_cast<std::size_t>(sent.width) * sent.channels), 0)
        << "line " << y;
  }
}

struct BandCase {
  const char* name;
  QX::ColorDepthType depth;
  double angle;
  bool mirror;
  double scale;
  double offsetY;  // canvas offset of the crop; the crop is then 10 lines longer
};

void PrintTo(const BandCase& c, std::ostream* os) { *os << c.name; }

class QuarterTurnBeyondBudget : public ::testing::TestWithParam<BandCase> {
 protected:
  void SetUp() override {
    const BandCase& c = GetParam();
    m_page = PageOf(c.depth);
    {
      // 1 % of this total is two and a half tiles: less than a column of five.
      qx::testing::ScopedPageStoreTotalMemory total(static_cast<std::uint64_t>(TileBytes(c.depth) * 250));
      m_disk.m_writer.m_options.memoryPercent = 1.0f;
      ASSERT_TRUE(m_disk.m_writer.m_options.SetCachePath(m_dir.File("page.cache")));
      qx::testing::StorePage(m_disk, c.depth, m_page);
    }
    qx::testing::StorePage(m_memory, c.depth, m_page);
    WithStorage(m_disk.m_image, [&](auto& storage) {
      EXPECT_LT(storage.m_iBudget, kTileRows * TileBytes(c.depth));
      storage.m_iReloads = 0;
    });
  }

  void Configure(QX::CMemoryReader& reader) const {
    const BandCase& c = GetParam();
    reader.m_options.m_dAngle = c.angle;
    reader.m_options.m_bMirror = c.mirror;
    reader.m_options.m_dScale = c.scale;
    // The turned page's canvas: its length across, its width down.
    reader.m_options.m_dWidth = kLength;
    reader.m_options.m_dLength = kWidth;
    if (c.offsetY != 0.0) {
      reader.m_options.m_dOffsetY = c.offsetY;
      reader.m_options.m_dLength = kWidth + 10;
    }
  }

  qx::testing::TempDir m_dir;
  Raster m_page;
  QX::CMemory m_disk;    // most tiles in the cache file
  QX::CMemory m_memory;  // the same page wholly in memory
};

TEST_P(QuarterTurnBeyondBudget, ReloadsEachTileAboutOncePerBandAndSendsTheOneLinePixels) {
  const BandCase& c = GetParam();
  QX::CMemoryReader reader(m_disk.m_image, QX::eMemoryReaderTypeSdk);
  CaptureReceiver receiver;
  reader.SetReceiver(&receiver);
  Configure(reader);
  ASSERT_EQ(qx::testing::RunDocument(reader).code, 0);
  const Raster sent = qx::testing::CapturedPage(receiver);

  // A band holds at most 4096 lines in at most 32 MB; each band reads each tile once,
  // and at most once more where the gray neighbourhoods of a reduced 1-bit read reach
  // back into the tile row above. Line by line the page would reload a column of tiles
  // for every line: thousands of reloads here.
  const QX::ImageTransferHeader& out = reader.GetOutputHeader();
  const std::int64_t lineBytes = static_cast<std::int64_t>(out.width) * (c.depth == QX::eColorDepthRGB24 ? 3 : 1);
  const std::int64_t bandLines = std::min<std::int64_t>(4096, (32 << 20) / lineBytes);
  const std::int64_t bands = (out.length + bandLines - 1) / bandLines;
  EXPECT_LE(Reloads(m_disk.m_image), 2 * bands * kTiles);
  EXPECT_GT(Reloads(m_disk.m_image), 0);

  // Line for line what the plain read-back gives, from the page held in memory.
  ExpectOneLinePixels(sent, m_memory.m_image, [this](QX::CMemoryReader& plain) { Configure(plain); });
  if (HasFatalFailure()) return;

  // And, unscaled and uncropped, the page turned: output line k is a page column.
  if (c.scale == 1.0 && c.offsetY == 0.0) {
    ASSERT_EQ(sent.height, kWidth);
    ASSERT_EQ(sent.width, kLength);
    const int n = sent.channels;
    for (int k = 0; k < kWidth; ++k) {
      // Clockwise: page column k from the bottom up; three quarters: column W-1-k from
      // the top down; mirroring first reads the column W-1-k instead of k.
      const bool clockwise = c.angle < 2 * kQ;
      const int column = (clockwise != c.mirror) ? k : kWidth - 1 - k;
      for (int i = 0; i < kLength; ++i) {
        const int row = clockwise ? kLength - 1 - i : i;
        ASSERT_EQ(std::memcmp(sent.Row(k) + i * n, m_page.Row(row) + column * n, n), 0)
            << "line " << k << " pixel " << i;
      }
    }
  }
}

const BandCase kBandCases[] = {
    {"Gray_Turn90", QX::eColorDepthGray8, kQ, false, 1.0, 0.0},
    {"Gray_Turn270", QX::eColorDepthGray8, 3 * kQ, false, 1.0, 0.0},
    {"Gray_Turn90_Scale125", QX::eColorDepthGray8, kQ, false, 1.25, 0.0},
    // Read bottom up, a line steps backwards and is read at full resolution however
    // small the scale.
    {"Gray_Turn90_Scale050", QX::eColorDepthGray8, kQ, false, 0.5, 0.0},
    {"Gray_Turn90_CropPastBothEnds", QX::eColorDepthGray8, kQ, false, 1.0, -5.0},
    {"Colour_Turn90", QX::eColorDepthRGB24, kQ, false, 1.0, 0.0},
    {"Colour_MirrorTurn90", QX::eColorDepthRGB24, kQ, true, 1.0, 0.0},
    {"Colour_Turn270_Scale080", QX::eColorDepthRGB24, 3 * kQ, false, 0.8, 0.0},
    {"Bw_Turn90", QX::eColorDepthBW, kQ, false, 1.0, 0.0},
    {"Bw_MirrorTurn270", QX::eColorDepthBW, 3 * kQ, true, 1.0, 0.0},
    {"Bw_Turn90_Scale080", QX::eColorDepthBW, kQ, false, 0.8, 0.0},
    {"Bw_Turn90_Scale040", QX::eColorDepthBW, kQ, false, 0.4, 0.0},  // gray from neighbourhoods
    {"Indexed_Turn270", QX::eColorDepthIndexed, 3 * kQ, false, 1.0, 0.0},
    {"Indexed_Turn90_Scale125", QX::eColorDepthIndexed, kQ, false, 1.25, 0.0},
};

INSTANTIATE_TEST_SUITE_P(Pages, QuarterTurnBeyondBudget, ::testing::ValuesIn(kBandCases),
                         [](const ::testing::TestParamInfo<BandCase>& info) { return std::string(info.param.name); });

// Pages read along their lines (unturned, mirrored, or turned by a small angle) whose
// budget holds less than a row of tiles: line by line each line would reload every tile
// of its row (a 4-tile budget: thousands of reloads). Read in bands, tile by tile, each
// tile comes back about once per band, and every line is what the one-line read gives.
struct AlongCase {
  const char* name;
  QX::ColorDepthType depth;
  double angle;
  bool mirror;
  double budgetTiles;
};

void PrintTo(const AlongCase& c, std::ostream* os) { *os << c.name; }

// Five tile columns and two tile rows (the second short).
constexpr int kAlongWidth = 5 * 4096;
constexpr int kAlongLength = 300;
constexpr int kAlongTiles = 10;

class LinesAlongThePageBeyondBudget : public ::testing::TestWithParam<AlongCase> {};

TEST_P(LinesAlongThePageBeyondBudget, ReloadsEachTileAboutOncePerBandAndSendsTheOneLinePixels) {
  const AlongCase& c = GetParam();
  Raster page = qx::testing::NoiseRaster(kAlongWidth, kAlongLength, 1, 23);
  if (c.depth == QX::eColorDepthBW) {
    for (std::uint8_t& p : page.pixels) p = p >= 128 ? 255 : 0;
  }
  qx::testing::TempDir dir;
  QX::CMemory disk;
  QX::CMemory memory;
  {
    qx::testing::ScopedPageStoreTotalMemory total(
        static_cast<std::uint64_t>(static_cast<double>(TileBytes(c.depth)) * c.budgetTiles * 100));
    disk.m_writer.m_options.memoryPercent = 1.0f;
    ASSERT_TRUE(disk.m_writer.m_options.SetCachePath(dir.File("page.cache")));
    qx::testing::StorePage(disk, c.depth, page);
  }
  qx::testing::StorePage(memory, c.depth, page);
  WithStorage(disk.m_image, [](auto& storage) { storage.m_iReloads = 0; });

  auto configure = [&c](QX::CMemoryReader& reader) {
    reader.m_options.m_dAngle = c.angle;
    reader.m_options.m_bMirror = c.mirror;
    reader.m_options.m_dWidth = kAlongWidth;
    reader.m_options.m_dLength = kAlongLength;
  };
  QX::CMemoryReader reader(disk.m_image, QX::eMemoryReaderTypeSdk);
  CaptureReceiver receiver;
  reader.SetReceiver(&receiver);
  configure(reader);
  ASSERT_EQ(qx::testing::RunDocument(reader).code, 0);
  const Raster sent = qx::testing::CapturedPage(receiver);

  // One band holds the whole output here (under 4096 lines and 32 MB). A tile is read
  // once for the pixels within it; a slanted read reads it again at most once for each
  // group of pixels whose samples reach into it across a border (from the left, from
  // above, from the corner): four times at most.
  EXPECT_LE(Reloads(disk.m_image), (c.angle == 0.0 || c.angle == 2 * kQ ? 1 : 4) * kAlongTiles);
  EXPECT_GT(Reloads(disk.m_image), 0);

  ExpectOneLinePixels(sent, memory.m_image, configure);
  if (c.angle == 0.0 && !c.mirror) {
    EXPECT_TRUE(sent.pixels == page.pixels) << "the unturned page is not the stored one";
  }
}

const AlongCase kAlongCases[] = {
    {"Gray_Unturned_FourTiles", QX::eColorDepthGray8, 0.0, false, 4.0},
    {"Gray_Mirrored_FourTiles", QX::eColorDepthGray8, 0.0, true, 4.0},
    {"Gray_HalfTurn_FourTiles", QX::eColorDepthGray8, 2 * kQ, false, 4.0},
    {"Gray_Slanted_OneAndAThirdTiles", QX::eColorDepthGray8, 0.01, false, 1.33},
    {"Indexed_Slanted_OneAndAThirdTiles", QX::eColorDepthIndexed, -0.01, false, 1.33},
    {"Bw_Slanted_OneAndAThirdTiles", QX::eColorDepthBW, 0.01, true, 1.33},
};

INSTANTIATE_TEST_SUITE_P(Pages, LinesAlongThePageBeyondBudget, ::testing::ValuesIn(kAlongCases),
                         [](const ::testing::TestParamInfo<AlongCase>& info) { return std::string(info.param.name); });

// Lines already read into the band are sent only while their page is the stored one.
TEST(QuarterTurnBand, ClearingOrReplacingThePageStopsTheReplayMidBand) {
  QX::CMemory store;
  qx::testing::StorePage(store, QX::eColorDepthGray8, qx::testing::NoiseRaster(300, 40, 1, 3));
  QX::CMemoryReader reader(store.m_image, QX::eMemoryReaderTypeSdk);
  CaptureReceiver receiver;
  reader.SetReceiver(&receiver);
  reader.m_options.m_dAngle = kQ;
  reader.m_options.m_dWidth = 40;
  reader.m_options.m_dLength = 300;
  ASSERT_EQ(reader.OpenPage(0).code, 0);
  ASSERT_EQ(reader.SendLine().code, 0);  // reads the band of all 300 lines
  ASSERT_EQ(store.Clear(), 0);
  const QX::ImageTransferResult stopped = reader.SendLine();
  EXPECT_EQ(stopped.code, 0);
  EXPECT_EQ(stopped.state, QX::eTransferPageStopped);
  EXPECT_EQ(receiver.Count(Call::SubmitLine), 1);

  qx::testing::StorePage(store, QX::eColorDepthGray8, qx::testing::NoiseRaster(300, 40, 1, 4));
  EXPECT_EQ(reader.SendLine().state, QX::eTransferPageStopped);

  // A new replay reads the new page, not the old band.
  const Raster page = qx::testing::NoiseRaster(300, 40, 1, 4);
  ASSERT_EQ(qx::testing::RunDocument(reader).code, 0);
  const Raster sent = qx::testing::CapturedPage(receiver);
  ASSERT_EQ(sent.height, 300);
  for (int k : {0, 1, 299}) {
    for (int i = 0; i < 40; ++i) {
      ASSERT_EQ(sent.Row(k)[i], page.Row(39 - i)[k]) << "line " << k << " pixel " << i;
    }
  }
}

}  // namespace

// A quarter turn reads neighbouring page columns in groups of up to 512, and a group in
// blocks: 32 gray columns at a time where the processor can, then 16, then one by one,
// each down blocks of 16 rows (colour: 16 rows, or four where the processor has no AVX2)
// and then the rows left. Page widths that leave each of those remainders, one past a
// full group, one across a tile border, turned both ways and mirrored, send exactly the
// page's columns.
TEST(QuarterTurnBand, EveryWidthOfColumnGroupSendsThePageColumns) {
  constexpr int kRows = 37;  // two blocks of 16 rows and five more
  struct Turn {
    double angle;
    bool mirror;
  };
  for (const int channels : {1, 3}) {
    for (const int width : {2, 15, 17, 40, 48, 63, 64, 65, 120, 530, 4096 + 57}) {
      const Raster page = qx::testing::NoiseRaster(width, kRows, channels, static_cast<std::uint32_t>(width));
      QX::CMemory store;
      qx::testing::StorePage(store, channels == 3 ? QX::eColorDepthRGB24 : QX::eColorDepthGray8, page);
      for (const Turn turn : {Turn{kQ, false}, Turn{3 * kQ, false}, Turn{kQ, true}, Turn{3 * kQ, true}}) {
        QX::CMemoryReader reader(store.m_image, QX::eMemoryReaderTypeSdk);
        CaptureReceiver receiver;
        reader.SetReceiver(&receiver);
        reader.m_options.m_dAngle = turn.angle;
        reader.m_options.m_bMirror = turn.mirror;
        reader.m_options.m_dWidth = kRows;
        reader.m_options.m_dLength = width;
        ASSERT_EQ(qx::testing::RunDocument(reader).code, 0);
        const Raster sent = qx::testing::CapturedPage(receiver);
        ASSERT_EQ(sent.height, width);
        ASSERT_EQ(sent.width, kRows);
        const bool clockwise = turn.angle < 2 * kQ;
        for (int k = 0; k < width; ++k) {
          const int column = (clockwise != turn.mirror) ? k : width - 1 - k;
          for (int i = 0; i < kRows; ++i) {
            const int row = clockwise ? kRows - 1 - i : i;
            ASSERT_EQ(std::memcmp(sent.Row(k) + i * channels, page.Row(row) + column * channels, channels), 0)
                << channels << " bytes a pixel, width " << width << ", angle " << turn.angle
                << (turn.mirror ? " mirrored" : "") << ": line " << k << " pixel " << i;
          }
        }
      }
    }
  }
}
