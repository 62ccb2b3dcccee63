// Scaled and slightly turned replays against libvips (`vips resize`, whose default
// kernel averages, and `vips similarity` with bilinear interpolation), on a smooth page
// whose neighbouring pixels differ by at most 2.6 gray levels. Pixels within two of the
// page's edges are left out: there the reader's background and libvips' edge handling
// meet.
//
// Tolerances (mean and largest absolute difference per byte): a scaled replay takes
// the top-left pixel of each output pixel's block of page pixels, half a block from the
// centre that libvips averages around, which on this page makes a mean difference of
// about 1 gray level at scale 0.5 and about 3.4 at scale 0.3 (blocks of 3.3 pixels);
// a turned replay blends in 1/256 steps at the low end of each pixel's interval and
// stays within about 0.6 (0.9 at 17 degrees) of libvips, never more than 3 levels off.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

using qx::testing::Raster;

struct Agreement {
  double meanError = 0.0;  // mean absolute difference per byte
  int maxError = 0;
  long bytes = 0;
};

// Whether a pixel of the raster lies within `radius` of a background pixel (255, which
// the smooth test page never holds) or of the raster's edge.
bool NearBackground(const Raster& r, int x, int y, int radius) {
  for (int dy = -radius; dy <= radius; ++dy) {
    for (int dx = -radius; dx <= radius; ++dx) {
      const int px = x + dx, py = y + dy;
      if (px < 0 || py < 0 || px >= r.width || py >= r.height) return true;
      for (int c = 0; c < r.channels; ++c) {
        if (r.Row(py)[px * r.channels + c] == 255) return true;
      }
    }
  }
  return false;
}

// Compares the centred overlap of two rasters of about the same size, leaving out
// the pixels near the page's edges in either (where background and page meet).
Agreement Agree(const Raster& a, const Raster& b, int margin) {
  Agreement result;
  const int width = std::min(a.width, b.width);
  const int height = std::min(a.height, b.height);
  const int ax = (a.width - width) / 2, ay = (a.height - height) / 2;
  const int bx = (b.width - width) / 2, by = (b.height - height) / 2;
  double sum = 0.0;
  for (int y = margin; y < height - margin; ++y) {
    for (int x = margin; x < width - margin; ++x) {
      if (NearBackground(a, x + ax, y + ay, 2) || NearBackground(b, x + bx, y + by, 2)) continue;
      for (int c = 0; c < a.channels; ++c) {
        const int d = std::abs(int(a.Row(y + ay)[(x + ax) * a.channels + c]) - int(b.Row(y + by)[(x + bx) * b.channels + c]));
        sum += d;
        result.maxError = std::max(result.maxError, d);
        ++result.bytes;
      }
    }
  }
  result.meanError = result.bytes > 0 ? sum / result.bytes : 1e9;
  return result;
}

struct VipsCase {
  const char* name;
  QX::ColorDepthType depth;
  double scale;
  double degrees;  // clockwise on display
  bool diskCache;  // tiles beyond a budget of 2.5 tiles served from the cache file
  double meanTolerance;
  int maxTolerance;
};

std::string CaseName(const ::testing::TestParamInfo<VipsCase>& info) { return info.param.name; }

// Test names and failure messages show the case's name, not its raw bytes.
void PrintTo(const VipsCase& c, std::ostream* os) { *os << c.name; }

class ReplayAgreesWithVips : public ::testing::TestWithParam<VipsCase> {};

TEST_P(ReplayAgreesWithVips, WithinTolerance) {
  const VipsCase& c = GetParam();
  if (!qx::testing::HaveProgram("vips")) {
    GTEST_SKIP() << "vips is not installed";
  }
  qx::testing::TempDir dir;
  const int channels = c.depth == QX::eColorDepthRGB24 ? 3 : 1;
  const Raster page = qx::testing::SmoothRaster(1200, 700, channels);
  QX::CMemory store;
  if (c.diskCache) {
    // 1 %: 2.5 gray tiles. A slanted line blends pixels of two tile rows where it
    // crosses them; a budget below two tiles would reload a tile for every pixel there.
    QX::SetPageStoreTotalMemory(250ull << 20);
    store.m_writer.m_options.memoryPercent = 1.0f;
    ASSERT_TRUE(store.m_writer.m_options.SetCachePath(dir.File("page.cache")));
  }
  qx::testing::StorePage(store, c.depth, page);
  QX::SetPageStoreTotalMemory(0);
  if (c.diskCache) {
    ASSERT_TRUE(std::filesystem::exists(dir.File("page.cache"))) << "no tile went to the cache file";
  }

  QX::CMemoryReader reader(store.m_image, QX::eMemoryReaderTypeSdk);
  qx::testing::CaptureReceiver receiver;
  reader.SetReceiver(&receiver);
  const double angle = c.degrees * std::numbers::pi / 180.0;
  reader.m_options.m_dScale = c.scale;
  reader.m_options.m_dAngle = angle;
  double canvasWidth = 0, canvasHeight = 0;
  reader.GetDimensions(angle, canvasWidth, canvasHeight);
  reader.m_options.m_dWidth = canvasWidth;
  reader.m_options.m_dLength = canvasHeight;
  ASSERT_EQ(qx::testing::RunDocument(reader).code, 0);
  const Raster replayed = qx::testing::CapturedPage(receiver);

  const std::string ext = channels == 3 ? ".ppm" : ".pgm";
  const std::string in = dir.File("in" + ext), out = dir.File("out" + ext);
  ASSERT_TRUE(qx::testing::WriteNetpbm(in, page));
  char command[1024];
  if (c.degrees != 0.0) {
    // libvips' positive angle turns the page the same way as the reader's.
    std::snprintf(command, sizeof command,
                  "vips similarity '%s' '%s' --scale %.9f --angle %.9f --interpolate bilinear --background 255",
                  in.c_str(), out.c_str(), c.scale, c.degrees);
  } else {
    std::snprintf(command, sizeof command, "vips resize '%s' '%s' %.9f", in.c_str(), out.c_str(), c.scale);
  }
  ASSERT_TRUE(qx::testing::RunCommand(command)) << command;
  const Raster expected = qx::testing::ReadNetpbm(out);
  ASSERT_GT(expected.width, 0);
  EXPECT_LE(std::abs(replayed.width - expected.width), 2);
  EXPECT_LE(std::abs(replayed.height - expected.height), 2);

  const Agreement a = Agree(replayed, expected, 2);
  RecordProperty("meanError", std::to_string(a.meanError));
  RecordProperty("maxError", a.maxError);
  std::printf("%s: mean %.3f, max %d over %ld bytes\n", c.name, a.meanError, a.maxError, a.bytes);
  EXPECT_LE(a.meanError, c.meanTolerance);
  EXPECT_LE(a.maxError, c.maxTolerance);
}

const VipsCase kVipsCases[] = {
    {"Gray_Scale050", QX::eColorDepthGray8, 0.5, 0.0, false, 1.5, 4},
    {"Gray_Scale050_DiskCache", QX::eColorDepthGray8, 0.5, 0.0, true, 1.5, 4},
    {"Colour_Scale050", QX::eColorDepthRGB24, 0.5, 0.0, false, 1.5, 4},
    {"Gray_Scale030", QX::eColorDepthGray8, 0.3, 0.0, false, 4.0, 12},
    {"Gray_Rotate03", QX::eColorDepthGray8, 1.0, 0.3, false, 1.0, 4},
    {"Gray_Rotate03_DiskCache", QX::eColorDepthGray8, 1.0, 0.3, true, 1.0, 4},
    {"Colour_Rotate03", QX::eColorDepthRGB24, 1.0, 0.3, false, 1.0, 4},
    {"Gray_Rotate17", QX::eColorDepthGray8, 1.0, 17.0, false, 1.2, 4},
    {"Gray_Rotate03_Scale050", QX::eColorDepthGray8, 0.5, 0.3, false, 1.0, 4},
};

INSTANTIATE_TEST_SUITE_P(Pages, ReplayAgreesWithVips, ::testing::ValuesIn(kVipsCases), CaseName);

}  // namespace
