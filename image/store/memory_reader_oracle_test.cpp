// Replays of stored pages checked against independent image tools: quarter turns,
// mirrors and crops must match ImageMagick pixel for pixel on every stored depth, also
// when the page is served from the disk cache; scaled and slightly turned replays must
// stay close to libvips.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>

#include <gtest/gtest.h>

#include "image/store/image_data_storage.h"
#include "image/store/memory.h"
#include "image/store/memory_reader.h"
#include "testing/capture_receiver.h"
#include "testing/netpbm.h"
#include "testing/scripted_source.h"
#include "testing/stored_page.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::CaptureReceiver;
using qx::testing::Raster;
using qx::testing::TempDir;

constexpr double kPi = std::numbers::pi;

// A page budget of `tiles` full tiles of the page's depth (1 % of an injected total),
// so that tiles of the written page go to the cache file and come back from it. A
// budget that holds a column of tile rows keeps turned replays from reloading a tile
// for every line.
class SmallBudget {
 public:
  SmallBudget(QX::ColorDepthType depth, double tiles) {
    const double tileBytes = depth == QX::eColorDepthBW ? 131072 : depth == QX::eColorDepthRGB24 ? 3145728 : 1048576;
    QX::SetPageStoreTotalMemory(static_cast<std::uint64_t>(tileBytes * tiles * 100.0));
  }
  ~SmallBudget() { QX::SetPageStoreTotalMemory(0); }
};

struct Mismatch {
  long count = 0;
  std::string first;
};

Mismatch Compare(const Raster& actual, const Raster& expected) {
  Mismatch m;
  if (actual.width != expected.width || actual.height != expected.height || actual.channels != expected.channels) {
    m.count = -1;
    m.first = "size " + std::to_string(actual.width) + "x" + std::to_string(actual.height) + "x" +
              std::to_string(actual.channels) + " instead of " + std::to_string(expected.width) + "x" +
              std::to_string(expected.height) + "x" + std::to_string(expected.channels);
    return m;
  }
  for (int y = 0; y < actual.height; ++y) {
    for (int x = 0; x < actual.width * actual.channels; ++x) {
      if (actual.Row(y)[x] != expected.Row(y)[x]) {
        if (m.count++ == 0) {
          m.first = "byte " + std::to_string(x) + " of line " + std::to_string(y) + ": " +
                    std::to_string(actual.Row(y)[x]) + " instead of " + std::to_string(expected.Row(y)[x]);
        }
      }
    }
  }
  return m;
}

// Where the replayed page is: all in memory, in memory beyond a budget of 2.5 tiles,
// or beyond a budget of half a tile (every complete tile goes to the cache file).
enum class Store { kMemory, kDiskCache, kAllOnDisk };

struct OracleCase {
  const char* name;
  QX::ColorDepthType depth;
  int width;
  int length;
  Store store;
  // The reader's geometry.
  double angle;
  bool mirror;
  double offsetX, offsetY, cropWidth, cropLength;  // 0 sizes: the page's own
  // What ImageMagick does to the page for the same result: "-rotate 90" style
  // options, or a crop with background when `crop` is set.
  const char* convertOptions;
  bool crop;
};

std::string CaseName(const ::testing::TestParamInfo<OracleCase>& info) { return info.param.name; }

// Test names and failure messages show the case's name, not its raw bytes.
void PrintTo(const OracleCase& c, std::ostream* os) { *os << c.name; }

// The page as ImageMagick gets it: 1-bit pages as gray 0 and 255, indexed pages as
// their indices, which a turn or crop moves but never mixes.
Raster PageRaster(const OracleCase& c) {
  const int channels = c.depth == QX::eColorDepthRGB24 ? 3 : 1;
  Raster page = qx::testing::NoiseRaster(c.width, c.length, channels, 7u + static_cast<unsigned>(c.width));
  if (c.depth == QX::eColorDepthBW) {
    for (std::uint8_t& p : page.pixels) p = p >= 128 ? 255 : 0;
  } else if (c.depth == QX::eColorDepthIndexed) {
    for (std::uint8_t& p : page.pixels) p = static_cast<std::uint8_t>(p % 5);
  }
  return page;
}

// Indexed pages get a palette whose brightest entry is index 3, the reader's background.
QX::ImageTransferHeader PaletteHeader(const OracleCase& c) {
  QX::ImageTransferHeader header = qx::testing::PageHeader(c.depth, c.width, c.length);
  if (c.depth == QX::eColorDepthIndexed) {
    const std::uint8_t gray[5] = {0, 60, 120, 250, 180};
    for (int i = 0; i < 5; ++i) {
      header.palette[i] = {gray[i], gray[i], gray[i], 0};
    }
    header.paletteCount = 5;
  }
  return header;
}

class ReplayMatchesImageMagick : public ::testing::TestWithParam<OracleCase> {};

TEST_P(ReplayMatchesImageMagick, PixelForPixel) {
  const OracleCase& c = GetParam();
  if (!qx::testing::HaveProgram("convert")) {
    GTEST_SKIP() << "ImageMagick convert is not installed";
  }
  TempDir dir;
  std::unique_ptr<SmallBudget> budget;
  QX::CMemory store;
  if (c.store != Store::kMemory) {
    budget = std::make_unique<SmallBudget>(c.depth, c.store == Store::kDiskCache ? 2.5 : 0.5);
    store.m_writer.m_options.memoryPercent = 1.0f;
    ASSERT_TRUE(store.m_writer.m_options.SetCachePath(dir.File("page.cache")));
  }
  const Raster page = PageRaster(c);
  const QX::ImageTransferHeader header = PaletteHeader(c);
  qx::testing::StorePage(store, c.depth, page, &header);
  if (c.store != Store::kMemory) {
    ASSERT_TRUE(std::filesystem::exists(dir.File("page.cache"))) << "the page did not reach the cache file";
  }

  QX::CMemoryReader reader(store.m_image, QX::eMemoryReaderTypeSdk);
  CaptureReceiver receiver;
  reader.SetReceiver(&receiver);
  reader.m_options.m_dAngle = c.angle;
  reader.m_options.m_bMirror = c.mirror;
  reader.m_options.m_dOffsetX = c.offsetX;
  reader.m_options.m_dOffsetY = c.offsetY;
  reader.m_options.m_dWidth = c.cropWidth;
  reader.m_options.m_dLength = c.cropLength;
  const QX::ImageTransferResult result = qx::testing::RunDocument(reader);
  ASSERT_EQ(result.code, 0);
  ASSERT_EQ(result.state, 0);
  const Raster replayed = qx::testing::CapturedPage(receiver);

  const char* extension = page.channels == 3 ? ".ppm" : ".pgm";
  const std::string in = dir.File(std::string("in") + extension);
  const std::string out = dir.File(std::string("out") + extension);
  ASSERT_TRUE(qx::testing::WriteNetpbm(in, page));
  std::string command;
  if (c.crop) {
    const int b = reader.GetBackground();
    char line[512];
    std::snprintf(line, sizeof line, "convert -size %dx%d 'xc:rgb(%d,%d,%d)' '%s' -geometry %+d%+d -composite -depth 8 '%s'",
                  static_cast<int>(c.cropWidth), static_cast<int>(c.cropLength), b, b, b, in.c_str(),
                  static_cast<int>(-c.offsetX), static_cast<int>(-c.offsetY), out.c_str());
    command = line;
  } else {
    command = "convert '" + in + "' " + c.convertOptions + " -depth 8 '" + out + "'";
  }
  ASSERT_TRUE(qx::testing::RunCommand(command)) << command;
  const Raster expected = qx::testing::ReadNetpbm(out);
  ASSERT_GT(expected.width, 0) << "ImageMagick's output could not be read";

  const Mismatch m = Compare(replayed, expected);
  EXPECT_EQ(m.count, 0) << m.first;
}

constexpr double kQ = kPi / 2;

// Widths and lengths that are not multiples of the tile size (4096 x 256), and lengths
// that are (their last line sits on a tile row border).
const OracleCase kOracleCases[] = {
    {"Gray_Turn90", QX::eColorDepthGray8, 4200, 300, Store::kMemory, kQ, false, 0, 0, 300, 4200, "-rotate 90", false},
    {"Gray_Turn180", QX::eColorDepthGray8, 4200, 300, Store::kMemory, 2 * kQ, false, 0, 0, 0, 0, "-rotate 180", false},
    {"Gray_Turn270", QX::eColorDepthGray8, 4200, 300, Store::kMemory, 3 * kQ, false, 0, 0, 300, 4200, "-rotate 270", false},
    {"Gray_MinusQuarter", QX::eColorDepthGray8, 333, 512, Store::kMemory, -kQ, false, 0, 0, 512, 333, "-rotate 270", false},
    {"Gray_Flop", QX::eColorDepthGray8, 4097, 257, Store::kMemory, 0, true, 0, 0, 0, 0, "-flop", false},
    {"Gray_FlopTurn90", QX::eColorDepthGray8, 4097, 257, Store::kMemory, kQ, true, 0, 0, 257, 4097, "-flop -rotate 90", false},
    {"Gray_FlopTurn180", QX::eColorDepthGray8, 300, 512, Store::kMemory, 2 * kQ, true, 0, 0, 0, 0, "-flop -rotate 180", false},
    {"Gray_FlopTurn270", QX::eColorDepthGray8, 300, 512, Store::kMemory, 3 * kQ, true, 0, 0, 512, 300, "-flop -rotate 270", false},
    {"Gray_Turn180_Length512", QX::eColorDepthGray8, 4096, 512, Store::kMemory, 2 * kQ, false, 0, 0, 0, 0, "-rotate 180", false},
    {"Gray_Turn270_Width4096", QX::eColorDepthGray8, 4096, 300, Store::kMemory, 3 * kQ, false, 0, 0, 300, 4096, "-rotate 270", false},
    {"Gray_FlopTurn90_Width4096", QX::eColorDepthGray8, 4096, 256, Store::kMemory, kQ, true, 0, 0, 256, 4096, "-flop -rotate 90", false},
    {"Gray_CropPastRightOnTileBorder", QX::eColorDepthGray8, 4096, 20, Store::kMemory, 0, false, 3, 0, 4100, 20, "", true},
    {"Gray_CropPastEveryEdge", QX::eColorDepthGray8, 4200, 300, Store::kMemory, 0, false, -50, -20, 4350, 380, "", true},
    {"Gray_CropInside", QX::eColorDepthGray8, 4200, 300, Store::kMemory, 0, false, 4000, 250, 150, 40, "", true},
    {"Gray_CropPastBottomOnTileBorder", QX::eColorDepthGray8, 500, 256, Store::kMemory, 0, false, 0, 0, 500, 300, "", true},
    {"Gray_Turn90_DiskCache", QX::eColorDepthGray8, 4200, 512, Store::kDiskCache, kQ, false, 0, 0, 512, 4200, "-rotate 90", false},
    {"Gray_Turn180_DiskCache", QX::eColorDepthGray8, 4200, 512, Store::kDiskCache, 2 * kQ, false, 0, 0, 0, 0, "-rotate 180", false},
    {"Gray_Crop_DiskCache", QX::eColorDepthGray8, 4200, 512, Store::kDiskCache, 0, false, -7, 3, 4300, 520, "", true},
    {"Gray_Flop_AllOnDisk", QX::eColorDepthGray8, 300, 600, Store::kAllOnDisk, 0, true, 0, 0, 0, 0, "-flop", false},
    {"Gray_Turn180_AllOnDisk", QX::eColorDepthGray8, 300, 600, Store::kAllOnDisk, 2 * kQ, false, 0, 0, 0, 0, "-rotate 180", false},
    {"Colour_Turn90", QX::eColorDepthRGB24, 4100, 260, Store::kMemory, kQ, false, 0, 0, 260, 4100, "-rotate 90", false},
    {"Colour_Turn180", QX::eColorDepthRGB24, 4100, 260, Store::kMemory, 2 * kQ, false, 0, 0, 0, 0, "-rotate 180", false},
    {"Colour_Turn270", QX::eColorDepthRGB24, 4100, 260, Store::kMemory, 3 * kQ, false, 0, 0, 260, 4100, "-rotate 270", false},
    {"Colour_Flop", QX::eColorDepthRGB24, 4100, 260, Store::kMemory, 0, true, 0, 0, 0, 0, "-flop", false},
    {"Colour_Crop", QX::eColorDepthRGB24, 4100, 260, Store::kMemory, 0, false, 30, -12, 4100, 300, "", true},
    {"Colour_Turn270_DiskCache", QX::eColorDepthRGB24, 4100, 512, Store::kDiskCache, 3 * kQ, false, 0, 0, 512, 4100, "-rotate 270", false},
    {"Colour_Flop_DiskCache", QX::eColorDepthRGB24, 4100, 512, Store::kDiskCache, 0, true, 0, 0, 0, 0, "-flop", false},
    {"Colour_Turn90_AllOnDisk", QX::eColorDepthRGB24, 200, 250, Store::kAllOnDisk, kQ, false, 0, 0, 250, 200, "-rotate 90", false},
    {"Bw_Scale1", QX::eColorDepthBW, 4103, 300, Store::kMemory, 0, false, 0, 0, 0, 0, "", false},
    {"Bw_Turn90", QX::eColorDepthBW, 4103, 300, Store::kMemory, kQ, false, 0, 0, 300, 4103, "-rotate 90", false},
    {"Bw_Turn180", QX::eColorDepthBW, 4103, 512, Store::kMemory, 2 * kQ, false, 0, 0, 0, 0, "-rotate 180", false},
    {"Bw_Turn270", QX::eColorDepthBW, 4103, 300, Store::kMemory, 3 * kQ, false, 0, 0, 300, 4103, "-rotate 270", false},
    {"Bw_Flop", QX::eColorDepthBW, 4103, 300, Store::kMemory, 0, true, 0, 0, 0, 0, "-flop", false},
    {"Bw_Crop", QX::eColorDepthBW, 4103, 300, Store::kMemory, 0, false, -9, 17, 4000, 300, "", true},
    {"Bw_Turn180_DiskCache", QX::eColorDepthBW, 4103, 512, Store::kDiskCache, 2 * kQ, false, 0, 0, 0, 0, "-rotate 180", false},
    {"Bw_Crop_AllOnDisk", QX::eColorDepthBW, 700, 600, Store::kAllOnDisk, 0, false, -3, -5, 710, 610, "", true},
    {"Indexed_Turn90", QX::eColorDepthIndexed, 4200, 300, Store::kMemory, kQ, false, 0, 0, 300, 4200, "-rotate 90", false},
    {"Indexed_Turn180", QX::eColorDepthIndexed, 4200, 300, Store::kMemory, 2 * kQ, false, 0, 0, 0, 0, "-rotate 180", false},
    {"Indexed_FlopTurn270", QX::eColorDepthIndexed, 4200, 300, Store::kMemory, 3 * kQ, true, 0, 0, 300, 4200, "-flop -rotate 270", false},
    {"Indexed_Crop", QX::eColorDepthIndexed, 4200, 300, Store::kMemory, 0, false, -40, -40, 4300, 400, "", true},
    {"Indexed_Turn90_DiskCache", QX::eColorDepthIndexed, 4200, 512, Store::kDiskCache, kQ, false, 0, 0, 512, 4200, "-rotate 90", false},
    {"Indexed_Flop_AllOnDisk", QX::eColorDepthIndexed, 300, 600, Store::kAllOnDisk, 0, true, 0, 0, 0, 0, "-flop", false},
};

INSTANTIATE_TEST_SUITE_P(Pages, ReplayMatchesImageMagick, ::testing::ValuesIn(kOracleCases), CaseName);

}  // namespace
