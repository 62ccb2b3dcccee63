#include "calibration/stitching/stitch_wire.h"

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tiffio.h>

#include "calibration/stitching/three_x.h"
#include "calibration/toolkit/file_helpers.h"
#include "testing/calibration_log_capture.h"
#include "testing/live_gain_offset_fixture.h"
#include "testing/three_x_target.h"

namespace {

using qx::testing::ThreeXTarget;

TEST(DoubleBufferTest, KeepsValuesUpToItsCapacity) {
  CDoubleBuffer b;
  EXPECT_EQ(b.GetValue(0), 0.0);  // empty
  b.Initialize(3);
  for (double v : {5.0, 2.0, 9.0, 100.0}) b.SetValue(v);
  EXPECT_EQ(b.GetCount(), 3);  // the fourth value finds the buffer full
  EXPECT_EQ(b.GetValue(1), 2.0);
  EXPECT_EQ(b.GetValue(5), 9.0);   // past the count: the last entry
  EXPECT_EQ(b.GetValue(-1), 9.0);
  EXPECT_EQ(b.m_dMin, 2.0);
  EXPECT_EQ(b.m_dMax, 9.0);
  EXPECT_EQ(b.m_dSum, 16.0);

  CDoubleBuffer relative;
  relative.m_bRelative = true;
  relative.Initialize(4);
  for (double v : {10.0, 12.5, 7.0}) relative.SetValue(v);
  EXPECT_EQ(relative.GetValue(0), 0.0);
  EXPECT_EQ(relative.GetValue(1), 2.5);
  EXPECT_EQ(relative.GetValue(2), -3.0);
  EXPECT_EQ(relative.m_dMin, 7.0);

  CDoubleBuffer none;
  none.Initialize(-5);
  none.SetValue(1.0);
  EXPECT_EQ(none.GetCount(), 0);
  EXPECT_EQ(none.GetValue(0), 0.0);
}

TEST(DoubleBufferTest, AWalkInitialisesItsCamerasRelativeAndResetEmptiesThem) {
  C3XWalk walk;
  EXPECT_EQ(walk.m_iCameraCount, -1);
  walk.Initialize(2, 16);
  EXPECT_EQ(walk.m_iCameraCount, 2);
  EXPECT_EQ(walk.m_piValues.size(), 16u);
  EXPECT_TRUE(walk.m_Result[1][3].m_Buffer[1].m_bRelative);
  EXPECT_EQ(walk.m_Result[1][3].m_Buffer[1].GetCapacity(), 16);
  EXPECT_EQ(walk.m_Result[2][0].m_Buffer[0].GetCapacity(), 0);  // beyond the cameras
  EXPECT_FALSE(walk.m_Buffer[2].m_bRelative);
  walk.m_Result[0][0].m_Buffer[0].SetValue(3.0);
  walk.m_Buffer[0].SetValue(3.0);
  walk.Reset();
  EXPECT_EQ(walk.m_Result[0][0].m_Buffer[0].GetCount(), 0);
  EXPECT_EQ(walk.m_Buffer[0].GetCount(), 1);  // the further buffers are not results
  walk.Initialize(99, -1);                     // held to eight cameras and no entries
  EXPECT_EQ(walk.m_iCameraCount, 8);
  EXPECT_TRUE(walk.m_piValues.empty());
}

// Wire centres (-1 for a missing one) of colours 0..2 and the narrowest width.
struct CaseRow {
  double c[3][2];
  double narrowest;
  int expected;
};

TEST(StitchWireCaseTest, CaseFromTheWireDistancesOfTheThreeColours) {
  const CaseRow rows[] = {
      // d0 and d1 missing, or d1 and d2 missing
      {{{-1, -1}, {-1, 5}, {10, 20}}, 2, -1},
      {{{10, 20}, {-1, -1}, {-1, -1}}, 2, -1},
      // d0 missing, d1 > d2 > 0
      {{{-1, -1}, {10, 30}, {10, 20}}, 2, 0},
      // d2 missing, d1 > d0 > 0
      {{{10, 20}, {10, 30}, {-1, -1}}, 2, 0},
      // falling distances, the smallest above or at the narrowest width
      {{{0, 30}, {0, 20}, {0, 10}}, 5, 1},
      {{{0, 30}, {0, 20}, {0, 5}}, 5, 2},
      // the middle colour nearest
      {{{0, 30}, {0, 5}, {0, 10}}, 2, 3},
      // rising distances
      {{{0, 10}, {0, 20}, {0, 30}}, 5, 5},
      {{{0, 5}, {0, 20}, {0, 30}}, 5, 4},
      // all equal
      {{{0, 10}, {0, 10}, {0, 10}}, 2, -1},
  };
  for (const CaseRow& row : rows) {
    CXStitchWire wire;
    for (int k = 0; k < 3; ++k)
      for (int w = 0; w < 2; ++w) wire.m_dWireCenter[2][1][k][w] = row.c[k][w];
    wire.m_dMinWireWidth[2][1] = row.narrowest;
    EXPECT_EQ(wire.GetCase(2, 1), row.expected) << row.c[0][1] << ' ' << row.c[1][1] << ' ' << row.c[2][1];
  }
  CXStitchWire wire;
  EXPECT_EQ(wire.GetCase(8, 0), -1);
  EXPECT_EQ(wire.GetCase(0, 3), -1);
  EXPECT_EQ(wire.GetCase(-1, 0), -1);
}

TEST(StitchWireCaseTest, CalculateLineGivesSlopeAndIntercept) {
  double slope = 0.0, intercept = 0.0;
  CXStitchWire::CalculateLine(1.0, 3.0, 3.0, 7.0, slope, intercept);
  EXPECT_EQ(slope, 2.0);
  EXPECT_EQ(intercept, 1.0);
}

class StitchWireTest : public qx::testing::LineScanTest {
 protected:
  void SetUp() override {
    LineScanTest::SetUp();
    target.pixels = {kPixels, kPixels};
    Describe(2, 12, {{1, 600}}, 600);
  }
  void Feed() { LineScanTest::Feed(true, target.dpi, target.pixels, target); }
  // Finds the wires of every window of both cameras, the last camera's middle last.
  void MeasureAll() {
    for (int c = 0; c < 2; ++c)
      for (const _e3X_Side side : {X3_LEFT, X3_RIGHT, X3_MIDDEL})
        x.m_X.DoTest(&scan, &x, c, side, target.WindowFirst(c, side) + 8, target.WindowEnd(c, side) - 9);
  }
  static constexpr int kPixels = 5100;
  ThreeXTarget target;
  C3X x;
};

TEST_F(StitchWireTest, WiresOfEachColourGiveEdgesCentresAndTheRawStitchValue) {
  // Rows far enough from the crossing that every colour sees two separate wires.
  target.halfLineSpacing = 12.0;
  for (auto& camera : target.rowOffset)
    for (double& side : camera) side = 4.0;
  target.rowOffset[1][X3_MIDDEL] = -5.0;
  Feed();
  x.m_X.m_dHalfLineSpacing = target.halfLineSpacing;
  MeasureAll();
  EXPECT_EQ(x.m_X.m_iCameraCount, 2);
  for (int c = 0; c < 2; ++c)
    for (int s = 0; s < 3; ++s)
      for (int k = 0; k < 3; ++k) {
        int w0 = 0, w1 = 0;
        target.Wires(c, s, k, w0, w1);
        // The picture's edges lie where the threshold falls between two pixels.
        EXPECT_NEAR(x.m_X.m_dWireLeft[c][s][k][0], w0 - 0.5, 0.5) << c << s << k;
        EXPECT_NEAR(x.m_X.m_dWireRight[c][s][k][1], w1 + target.wirePixels - 0.5, 0.5) << c << s << k;
        EXPECT_NEAR(x.m_X.m_dWireCenter[c][s][k][1] - x.m_X.m_dWireCenter[c][s][k][0], w1 - w0, 0.5) << c << s << k;
      }
  EXPECT_NEAR(x.m_X.m_dGroup_Center[0][X3_MIDDEL], target.WindowCentre(0, X3_MIDDEL), 0.5);
  EXPECT_NEAR(x.m_X.m_dRawYH[0][X3_LEFT], 4.0, 0.5);
  EXPECT_NEAR(x.m_X.m_dRawYH[1][X3_MIDDEL], -5.0, 0.5);
  // The raw value is the OAP value without the K-position, and its average is the
  // camera's stitch-line average.
  EXPECT_EQ(x.m_X.m_dYH[1][X3_MIDDEL], x.m_X.m_dRawYH[1][X3_MIDDEL]);
  EXPECT_EQ(x.m_dStitchLineAvg[1], x.m_X.m_avgSide[1][X3_MIDDEL].GetValue());
  EXPECT_EQ(x.m_X.m_dTilt[0], -1e9);
}

TEST_F(StitchWireTest, OneDarkRegionWiderThanAWireHoldsBothCentresHalfTheNarrowestWidthInside) {
  // The green row 1 pixel off the crossing: its two wires touch, a region of 9 pixels;
  // red and blue see two separate wires of 7.
  target.halfLineSpacing = 6.0;
  target.rowOffset[0][X3_MIDDEL] = 1.0;
  Feed();
  const int from = target.WindowFirst(0, X3_MIDDEL) + 8, to = target.WindowEnd(0, X3_MIDDEL) - 9;
  x.m_X.DoTest(&scan, &x, 0, X3_MIDDEL, from, to);
  const double* left = x.m_X.m_dWireLeft[0][X3_MIDDEL][1];
  const double* right = x.m_X.m_dWireRight[0][X3_MIDDEL][1];
  EXPECT_EQ(left[1], -1.0);
  EXPECT_NEAR(right[0] - left[0], 9.0, 0.6);
  x.m_X.DoCalculate(&x, 600);
  const double narrowest = x.m_X.m_dMinWireWidth[0][X3_MIDDEL];
  EXPECT_NEAR(narrowest, 7.0, 0.6);
  EXPECT_DOUBLE_EQ(x.m_X.m_dWireCenter[0][X3_MIDDEL][1][0], left[0] + narrowest / 2);
  EXPECT_DOUBLE_EQ(x.m_X.m_dWireCenter[0][X3_MIDDEL][1][1], right[0] - narrowest / 2);
}

TEST_F(StitchWireTest, NarrowWiresFlatWindowsAndAGrayScanFindNothing) {
  struct Row {
    const char* what;
    int wirePixels;
    int wireLevel;
    bool measureK;
    bool rgb;
  };
  // 0.2 mm at 600 dpi are 4.7 pixels.
  for (const Row& row : {Row{"narrow", 4, 170, false, true}, Row{"low contrast with K", 7, 170, true, true},
                         Row{"gray", 7, 170, false, false}}) {
    C3X fresh;
    fresh.m_bMeasureKPosition = row.measureK;
    target.wirePixels = row.wirePixels;
    target.wireLevel = row.wireLevel;
    LineScanTest::Feed(row.rgb, target.dpi, target.pixels, target);
    fresh.m_X.DoTest(&scan, &fresh, 0, X3_MIDDEL, target.WindowFirst(0, 1) + 8, target.WindowEnd(0, 1) - 9);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(fresh.m_X.m_dWireLeft[0][1][k][0], -1.0) << row.what;
  }
  // Windows outside the line find nothing and read nothing outside it.
  C3X fresh;
  Feed();
  fresh.m_X.DoTest(&scan, &fresh, 1, X3_RIGHT, 2 * kPixels - 20, 2 * kPixels + 500);
  fresh.m_X.DoTest(&scan, &fresh, 0, X3_LEFT, -300, -10);
  EXPECT_EQ(fresh.m_X.m_dWireLeft[0][0][1][0], -1.0);
}

TEST_F(StitchWireTest, FloatingOapOffsetBetweenTheEndCamerasAndTheKPlates) {
  CSettingsCameraAdjustment settings;
  settings.dOapScale = 4.0;
  x.m_pSettingsCameraAdjustment = &settings;
  x.m_bMeasureKPosition = true;
  x.m_bFirstTest = true;
  x.m_KPlate.m_iStop_Camera_A = 100;
  x.m_KPlate.m_iStart_EndCamera = 900;
  x.m_X.m_iCameraCount = 2;
  // One wire of each colour in each middle window: camera A at 300, B at 704.
  for (int k = 0; k < 3; ++k) {
    x.m_X.m_dWireLeft[0][1][k][0] = 299.0;
    x.m_X.m_dWireRight[0][1][k][0] = 301.0;
    x.m_X.m_dWireLeft[1][1][k][0] = 703.0;
    x.m_X.m_dWireRight[1][1][k][0] = 705.0;
  }
  qx::testing::CalibrationLogCapture log;
  x.m_X.DoCalculate(&x, 600);
  // ((900 - 704) - (300 - 100)) / 2
  EXPECT_EQ(x.m_X.m_dOapXOffset, -2.0);
  EXPECT_EQ(x.m_dStitchValue, -0.5);
  EXPECT_TRUE(log.Has("FloationOap left 100->300.0, right 704.0->900, OapXOffset -2.00"));
  // The average offset moves every X result.
  EXPECT_EQ(x.m_X.m_dGroup_Center[0][1], 298.0);
  EXPECT_EQ(x.m_X.m_dGroup_Center[1][1], 702.0);
  // An outer side needs a wire in every colour with the K-position: 0, then moved too.
  EXPECT_EQ(x.m_X.m_dGroup_Center[0][0], -2.0);
  EXPECT_TRUE(x.m_bFirstTest);
  // Beyond the scale in absolute value the pass may not float the OAP again.
  settings.dOapScale = 1.0;
  x.m_X.DoCalculate(&x, 600);
  EXPECT_FALSE(x.m_bFirstTest);
  // Without a camera-adjustment block there is no K-position.
  x.m_pSettingsCameraAdjustment = nullptr;
  x.m_X.DoCalculate(&x, 600);
  EXPECT_FALSE(x.m_bMeasureKPosition);
}

TEST_F(StitchWireTest, StitchLinesWithTheKPositionTakeTheKPlatesAsZeroAndTiltEachCamera) {
  CSettingsCameraAdjustment settings;
  settings.dLineScale = 10.0;
  settings.dKOffset = 0.5;
  x.m_pSettingsCameraAdjustment = &settings;
  x.m_bMeasureKPosition = true;
  x.m_bFirstTest = true;
  x.m_avgKPos[0].SetValue(1.0);
  x.m_avgKPos[1].SetValue(-1.0);
  x.m_X.m_iCameraCount = 2;
  x.m_X.m_dHalfLineSpacing = 4.0;
  // Every window of camera A 2 pixels below the crossing, camera B's 1 pixel: wires
  // of red at +-(d - 4), blue at +-(d + 4) around an X result of 1000.
  const double d[2] = {2.0, 1.0};
  for (int c = 0; c < 2; ++c)
    for (int s = 0; s < 3; ++s) {
      x.m_X.m_dGroup_Center[c][s] = 1000.0;
      const double r = std::fabs(d[c] - 4.0), b = d[c] + 4.0;
      const double centres[3][2] = {{1000 - r, 1000 + r}, {1000 - d[c], 1000 + d[c]}, {1000 - b, 1000 + b}};
      for (int k = 0; k < 3; ++k)
        for (int w = 0; w < 2; ++w) x.m_X.m_dWireCenter[c][s][k][w] = centres[k][w];
    }
  x.m_X.DoCalculate_StitchLines(&x);
  EXPECT_DOUBLE_EQ(x.m_X.m_dRawYH[0][1], 2.0);
  EXPECT_DOUBLE_EQ(x.m_X.m_dRawYH[1][2], 1.0);
  const double oap0 = 2.0 - 1.5, oapN = 1.0 - (-0.5);
  EXPECT_DOUBLE_EQ(x.m_dStitchLine[0], (oapN - oap0) / 10.0);
  EXPECT_DOUBLE_EQ(x.m_dStitchLine[1], oap0 / 10.0);
  const double slope = (oapN - oap0) / 214.5;
  const double q = ((214.5 - 9.5) - 6.0 - 6.0 - 12.7) * 0.5;
  EXPECT_DOUBLE_EQ(x.m_X.m_dYH[1][1], 1.0 - (214.5 * slope + oap0));
  EXPECT_DOUBLE_EQ(x.m_X.m_dYH[0][0], 2.0 - (-q * slope + oap0));
  EXPECT_NEAR(x.m_X.m_dTilt[1], -slope, 1e-12);
  EXPECT_TRUE(x.m_bFirstTest);
  // A stitch line beyond 1.0 stops the floating OAP of the next pass.
  settings.dLineScale = 0.1;
  x.m_X.DoCalculate_StitchLines(&x);
  EXPECT_FALSE(x.m_bFirstTest);
  // A missing first wire of the first colour: raw 0, the camera has no tilt.
  x.m_X.m_dWireCenter[1][0][0][0] = -1.0;
  x.m_X.DoCalculate_StitchLines(&x);
  EXPECT_EQ(x.m_X.m_dRawYH[1][0], 0.0);
  EXPECT_EQ(x.m_X.m_dTilt[1], -1e9);
  EXPECT_NE(x.m_X.m_dTilt[0], -1e9);
}

TEST_F(StitchWireTest, AnUnknownCaseWithAScanAttachedSavesTheScanUnderAFreeName) {
  Feed();
  char folder[kPathBuffer] = {};
  ASSERT_TRUE(GetProgramPath(folder));
  const std::filesystem::path first = std::filesystem::path(folder) / "XStitchWire_FailCase.ovk";
  const bool existed = std::filesystem::exists(first);
  CXStitchWire wire;
  for (int k = 0; k < 3; ++k) {
    wire.m_dWireCenter[0][0][k][0] = 10.0;
    wire.m_dWireCenter[0][0][k][1] = 20.0;
  }
  EXPECT_EQ(wire.GetCase(0, 0), -1);  // nothing attached: nothing saved
  EXPECT_EQ(std::filesystem::exists(first), existed);
  wire.m_pScan = &scan;
  EXPECT_EQ(wire.GetCase(0, 0), -1);
  const std::filesystem::path saved = existed ? std::filesystem::path(folder) / "XStitchWire_FailCase-1.ovk" : first;
  ASSERT_TRUE(std::filesystem::exists(saved));
  EXPECT_GT(std::filesystem::file_size(saved), static_cast<std::uintmax_t>(3 * 2 * kPixels));
  std::filesystem::remove(saved);
}

TEST(StitchWireSheetTest, TheSheetHoldsTheCentreMarkAndSixCrosses) {
  CPicture sheet;
  ASSERT_TRUE(CXStitchWire::DrawSheet(sheet));
  constexpr int R = 300;
  ASSERT_EQ(sheet.m_iWidth, 42 * R);
  ASSERT_EQ(sheet.m_iHeight, 8 * R);
  const int mid = sheet.m_iWidth / 2;
  const auto dark = [&](int x, int y) { return sheet.GetPixelColorValue(x, y, 0) == 0; };
  // Row y covers mid - y/4 .. mid + y/4, up to row 18R/25.
  EXPECT_TRUE(dark(mid, 0));
  EXPECT_FALSE(dark(mid + 1, 0));
  EXPECT_TRUE(dark(mid - 25, 100) && dark(mid + 25, 100));
  EXPECT_FALSE(dark(mid - 26, 100) || dark(mid + 26, 100));
  EXPECT_TRUE(dark(mid, 18 * R / 25 - 1));
  EXPECT_FALSE(dark(mid, 18 * R / 25));
  for (int offset : {0, 12 * R, 14 * R, 26 * R, 28 * R, 40 * R}) {
    EXPECT_TRUE(dark(offset, 2 * R) && dark(offset + 2 * R - 1, 2 * R)) << offset;
    EXPECT_TRUE(dark(offset + R, 3 * R) && dark(offset + R - 1, 3 * R)) << offset;
    EXPECT_FALSE(dark(offset + 10, 2 * R + 20)) << offset;
  }
  EXPECT_FALSE(dark(6 * R, 3 * R));
}

TEST(StitchWireSheetTest, MakeSheetSavesATiffThatLibtiffReads) {
  char folder[kPathBuffer] = {};
  ASSERT_TRUE(GetProgramPath(folder));
  const std::string path = std::string(folder) + "_X-Stitch.tif";
  CXStitchWire wire;
  ASSERT_TRUE(wire.MakeSheet());
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  std::uint32_t width = 0, height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  std::vector<std::uint8_t> row(TIFFScanlineSize(tif));
  ASSERT_EQ(TIFFReadScanline(tif, row.data(), 2 * 300), 1);
  TIFFClose(tif);
  std::filesystem::remove(path);
  EXPECT_EQ(width, 12600u);
  EXPECT_EQ(height, 2400u);
  EXPECT_EQ(row[0], 0);    // the first cross's corner
  EXPECT_EQ(row[300], 255);
}

}  // namespace
