#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/stitching/auto_stitch.h"
#include "testing/calibration_log_capture.h"
#include "testing/fake_clock.h"
#include "testing/stitching_sheet.h"

namespace {

using qx::testing::CalibrationLogCapture;
using qx::testing::DescribeSheetScanner;
using qx::testing::FakeClock;
using qx::testing::RenderStitchingSheet;
using qx::testing::SheetScannerPages;
using qx::testing::StitchingSheet;

// An automatic-stitch object whose scanner answers its inquiry pages without a device,
// holding a rendered sheet as its scanned picture.
class AutoStitchAnalysisTest : public ::testing::Test {
 protected:
  void Load(const StitchingSheet& sheet, bool cis = false) {
    SheetScannerPages pages;
    pages.cameras = static_cast<int>(sheet.cameraPixels.size());
    pages.dpi = sheet.dpi;
    pages.cis = cis;
    DescribeSheetScanner(pages, stitch.m_Scanner);
    ASSERT_TRUE(RenderStitchingSheet(sheet, stitch.m_Pic));
    stitch.m_iStitchLimitMin[0] = -30;
    stitch.m_iStitchLimitMax[0] = 30;
    stitch.m_bWriteCISAlignment = false;
  }

  // A white picture of the cameras with dark rows [top, top + rows) across all of it.
  void Bands(int dpi, const std::vector<int>& cameras, int height, const std::vector<std::pair<int, int>>& bands) {
    StitchingSheet sheet;
    sheet.dpi = dpi;
    sheet.cameraPixels = cameras;
    sheet.heightInch = static_cast<double>(height) / dpi;
    Load(sheet);
    CPicture& p = stitch.m_Pic;
    std::fill(p.Data(), p.Data() + p.m_iReceived, std::uint8_t{220});
    for (const auto& [top, rows] : bands)
      for (int y = top; y < top + rows; ++y) std::fill(p.Data() + y * p.m_iWidth, p.Data() + (y + 1) * p.m_iWidth, std::uint8_t{20});
    stitch.FindGrayPivot();
  }
  void Lighten(int x0, int x1, int y0, int y1) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) stitch.m_Pic.Data()[y * stitch.m_Pic.m_iWidth + x] = 220;
  }

  CalibrationLogCapture log;
  FakeClock clock;
  CAutoStitch stitch{clock};
};

TEST_F(AutoStitchAnalysisTest, RenderedSheetsGiveTheirStepsAndOverlaps) {
  struct Case {
    int dpi;
    std::vector<int> cameras;
    std::vector<double> overlap, alignment;
  };
  const Case cases[] = {
      {200, {600, 600}, {0.0}, {0.0}},
      {200, {600, 600, 600}, {2.4, -1.3}, {0.6, -0.35}},
      {300, {700, 900, 900, 700}, {-3.7, 1.25, 0.5}, {-1.8, 0.2, 1.1}},
      {600, {1500, 1500, 1500}, {4.6, -2.2}, {-0.45, 2.7}},
  };
  for (const Case& c : cases) {
    StitchingSheet sheet;
    sheet.dpi = c.dpi;
    sheet.cameraPixels = c.cameras;
    sheet.overlap = c.overlap;
    sheet.alignment = c.alignment;
    sheet.heightInch = 1.6;
    Load(sheet);
    stitch.AnalyzeStitchPicture();
    stitch.StitchFromDiagonalLines();
    for (std::size_t i = 0; i < c.overlap.size(); ++i) {
      SCOPED_TRACE("dpi " + std::to_string(c.dpi) + " seam " + std::to_string(i));
      EXPECT_NEAR(stitch.m_dVerticalAlignment[i], c.alignment[i], 0.1);
      // The diagonal difference holds the step too; without it the overlap is left.
      EXPECT_NEAR(stitch.m_dStitchCorrection[i] - stitch.m_dVerticalAlignment[i], c.overlap[i], 0.1);
    }
    // The vertical lines either side of each seam give the overlap on their own.
    ASSERT_TRUE(stitch.Stitching_FromVerticalLines());
    for (std::size_t i = 0; i < c.overlap.size(); ++i)
      EXPECT_NEAR(stitch.m_dStitchCorrection[i], c.overlap[i], 0.1) << c.dpi << " seam " << i;
  }
}

TEST_F(AutoStitchAnalysisTest, LinesExactlyAtTheWidthLimitsAreNeitherTakenNorReported) {
  // At 200 dpi a line is taken between 200 / 100 = 2 and 200 / 33 = 6 rows, exclusive; the
  // search window reaches 200 / 24 = 8 rows either side of the first dark row.
  struct Case {
    std::vector<std::pair<int, int>> bands;
    double centre;  // -1: not found
    bool tooThin, tooThick;
  };
  const Case cases[] = {
      {{{200, 2}}, -1.0, false, false},
      {{{200, 2}, {203, 4}}, 204.5, false, false},  // the search goes on below it
      {{{200, 1}, {203, 4}}, 204.5, true, false},
      {{{200, 3}}, 201, false, false},
      {{{200, 5}}, 202, false, false},
      {{{200, 6}}, -1.0, false, false},
      {{{200, 7}}, -1.0, false, true},
  };
  for (const Case& c : cases) {
    CalibrationLogCapture caseLog;
    Bands(200, {600, 600}, 400, c.bands);
    const std::string name = std::to_string(c.bands[0].second) + " rows";
    // Each edge lies half-way between a white and a black pixel at the pivot's share.
    EXPECT_NEAR(stitch.FindHorizontalLine(0, eOrmSideRight, 0), c.centre, 1e-9) << name;
    EXPECT_NEAR(stitch.FindHorizontalLine(0, eOrmSideLeft, 0), c.centre, 1e-9) << name;
    EXPECT_EQ(caseLog.Has("Fail Min Horizontal line pixel width"), c.tooThin) << name;
    EXPECT_EQ(caseLog.Has("Fail Max Horizontal line pixel width"), c.tooThick) << name;
  }
}

TEST_F(AutoStitchAnalysisTest, TheRightDiagonalStartsFromTheRowTheLeftOneFound) {
  StitchingSheet sheet;
  sheet.cameraPixels = {600, 600};
  Load(sheet);
  stitch.FindGrayPivot();
  const double left = stitch.FindDiagonalLine(0, eOrmSideLeft);
  ASSERT_GT(left, 0);
  EXPECT_EQ(stitch.m_iDiagonalRow, static_cast<int>(std::lround(left)));
  // A dark speck in the right camera between the line and the diagonal, where a search
  // of its own would start.
  const int seam = 600, speck = 200 + 4 * 200 / 25 + 6;
  for (int y = speck; y < speck + 4; ++y)
    for (int x = seam; x < seam + 8; ++x) stitch.m_Pic.Data()[y * stitch.m_Pic.m_iWidth + x] = 20;
  const double right = stitch.FindDiagonalLine(0, eOrmSideRight);
  EXPECT_NEAR(right, left + 1.0, 0.1);
  EXPECT_EQ(stitch.m_iDiagonalRow, -1);
  // Without the left side first, the right side takes the speck.
  const double alone = stitch.FindDiagonalLine(0, eOrmSideRight);
  EXPECT_GT(alone, speck - 3);
  EXPECT_LT(alone, speck + 4);
  // And the seam's measurement runs them in that order.
  ASSERT_TRUE(stitch.FindStitchFromDiagonalLines(0));
  EXPECT_NEAR(stitch.m_dStitchCorrection[0], 0.0, 0.1);
}

TEST_F(AutoStitchAnalysisTest, AlignmentLimitsAreOpenBelowTwoTenthsAndClosedAtThreeTenths) {
  struct Case {
    double alignment;
    bool ok, notOk;
  };
  for (const Case& c : {Case{0.0, true, false}, Case{0.19, true, false}, Case{0.2, false, false},
                        Case{-0.2, false, false}, Case{0.3, false, false}, Case{-0.3, false, false},
                        Case{0.31, false, true}, Case{-0.31, false, true}}) {
    stitch.m_dVerticalAlignment[2] = c.alignment;
    EXPECT_EQ(stitch.IsVerticalAlignmentOK(2), c.ok) << c.alignment;
    EXPECT_EQ(stitch.IsVerticalAlignment_NOT_OK(2), c.notOk) << c.alignment;
  }
}

TEST_F(AutoStitchAnalysisTest, TheQuickAlignmentFailsOnlyStepsAboveOnePixel) {
  struct Case {
    double alignment;
    bool cis, result;
    const char* error;
  };
  const Case cases[] = {{-1.5, false, true, "No Error"},
                        {0.5, false, true, "No Error"},
                        {1.5, false, false, "VERTICAL_A_TOO_BIG"},
                        {1.5, true, true, "No Error"}};
  for (const Case& c : cases) {
    StitchingSheet sheet;
    sheet.cameraPixels = {600, 600};
    sheet.alignment = {c.alignment};
    Load(sheet, c.cis);
    std::snprintf(stitch.m_szError, sizeof stitch.m_szError, "No Error");
    stitch.FindGrayPivot();
    EXPECT_EQ(stitch.VerticalAlignment(), c.result) << c.alignment;
    EXPECT_STREQ(stitch.m_szError, c.error) << c.alignment;
    EXPECT_NEAR(stitch.m_dVerticalAlignment[0], c.alignment, 0.1);
  }
  // A missing line names the sheet.
  Bands(200, {600, 600}, 400, {});
  EXPECT_FALSE(stitch.VerticalAlignment());
  EXPECT_STREQ(stitch.m_szError, "IDS_COULD_NOT_RECOGNIZE_STITCHING_SHEET (VA)");
}

TEST_F(AutoStitchAnalysisTest, ASideWithoutTheLineReportsItAndKeepsNoAlignment) {
  StitchingSheet sheet;
  sheet.cameraPixels = {600, 600, 600};
  sheet.alignment = {0.4, 0.7};
  Load(sheet);
  stitch.FindGrayPivot();
  // No line left of seam B|C.
  Lighten(900, 1200, 0, stitch.m_Pic.m_iHeight);
  stitch.m_dVerticalAlignment[1] = 12.0;
  EXPECT_EQ(stitch.VerticalAlignment(1), 2);
  EXPECT_TRUE(log.Has("BC Left Horizontal Line not found"));
  EXPECT_TRUE(log.Has("ERROR:: IDS_COULD_NOT_RECOGNIZE_STITCHING_SHEET (VA2)"));
  EXPECT_EQ(stitch.m_dVerticalAlignment[1], 12.0);
  EXPECT_EQ(stitch.VerticalAlignment(0), 0);
  stitch.m_dVerticalAlignmentLimit = 0.3;
  EXPECT_EQ(stitch.VerticalAlignment(0), 1);
}

TEST_F(AutoStitchAnalysisTest, FailedSearchesAtCameraBsEndsDoNotEnterTheSkew) {
  StitchingSheet sheet;
  sheet.cameraPixels = {600, 600};
  sheet.alignment = {0.6};
  Load(sheet);
  stitch.FindGrayPivot();
  // Half of the ten searches at camera B's right end find no line.
  Lighten(1200 - 16, 1200 - 11, 0, stitch.m_Pic.m_iHeight);
  stitch.FindSkew();
  EXPECT_NEAR(stitch.m_dSkew, 0.0, 1e-3);
  EXPECT_EQ(stitch.VerticalAlignment(0), 0);
  EXPECT_NEAR(stitch.m_dVerticalAlignment[0], 0.6, 0.1);
  // None found at all: no skew, and said so.
  Lighten(600, 1200, 0, stitch.m_Pic.m_iHeight);
  stitch.m_dSkew = 5.0;
  stitch.FindSkew();
  EXPECT_EQ(stitch.m_dSkew, 0.0);
  EXPECT_TRUE(log.Has("FindSkew: horizontal line not found in camera B, skew 0"));
}

TEST_F(AutoStitchAnalysisTest, TheFirstAnalysisOnlySetsCameraBsReference) {
  StitchingSheet sheet;
  sheet.cameraPixels = {600, 600};
  Load(sheet);
  stitch.FindGrayPivot();
  EXPECT_TRUE(stitch.AnalysePicture());
  EXPECT_EQ(stitch.m_dCameraB_HorizontalLine_Correction_Inch, 0.0);
  const double reference = stitch.m_dCameraB_HorizontalLine_Reference;
  EXPECT_NEAR(reference, 200 + 2 - 0.5, 0.1);
  // The next sheet lies 5 rows lower: the window follows by 5 / 200 inch.
  sheet.lineTop = 205;
  sheet.diagonalDrop = 0.26 * 200;
  ASSERT_TRUE(RenderStitchingSheet(sheet, stitch.m_Pic));
  EXPECT_TRUE(stitch.AnalysePicture());
  EXPECT_NEAR(stitch.m_dCameraB_HorizontalLine_Correction_Inch, 5.0 / 200, 1e-3);
  EXPECT_EQ(stitch.m_dCameraB_HorizontalLine_Reference, reference);
  // A jump beyond a tenth of an inch is no drift: left alone.
  sheet.lineTop = 240;
  ASSERT_TRUE(RenderStitchingSheet(sheet, stitch.m_Pic));
  EXPECT_TRUE(stitch.AnalysePicture());
  EXPECT_NEAR(stitch.m_dCameraB_HorizontalLine_Correction_Inch, 5.0 / 200, 1e-3);
}

TEST_F(AutoStitchAnalysisTest, TheDiagonalStepIsRoundedAwayFromZeroAndLimited) {
  struct Case {
    double difference;
    int min, max;
    int step;
  };
  for (const Case& c : {Case{2.5, -30, 30, 3}, Case{-2.5, -30, 30, -3}, Case{2.49, -30, 30, 2},
                        Case{2.5, -2, 2, 2}, Case{-2.5, -2, 2, -2}}) {
    stitch.m_iStitchLimitMin[0] = c.min;
    stitch.m_iStitchLimitMax[0] = c.max;
    stitch.m_iStitchValue[1] = 10;
    stitch.m_dStitch[1] = 1.0;
    stitch.ApplyDiagonalCorrection(1, c.difference);
    EXPECT_EQ(stitch.m_iStitchDelta[1], c.step) << c.difference << " " << c.max;
    EXPECT_EQ(stitch.m_iStitchDeltaDiagonal[1], c.step);
    EXPECT_EQ(stitch.m_iStitchValue[1], 10 + c.step);
    EXPECT_DOUBLE_EQ(stitch.m_dStitch[1], 1.0 + c.difference);
  }
}

TEST_F(AutoStitchAnalysisTest, AMissingDiagonalFailsTheSeamWithState7) {
  StitchingSheet sheet;
  sheet.cameraPixels = {600, 600, 600};
  sheet.diagonalHalf = 1.0;  // nothing to follow at seam columns
  Load(sheet);
  stitch.FindGrayPivot();
  Lighten(560, 640, 230, 300);
  EXPECT_FALSE(stitch.FindStitchFromDiagonalLines(0));
  EXPECT_EQ(stitch.m_iReadyState, 7);
  EXPECT_FALSE(stitch.Stitching_FromDiagonalLines());
  EXPECT_EQ(stitch.FindDiffInDiagonalLines(0), 0.0);
}

TEST_F(AutoStitchAnalysisTest, VerticalLinesMeasureOneSeamPerCameraPair) {
  StitchingSheet sheet;
  sheet.cameraPixels = {600, 600};
  sheet.overlap = {1.5};
  Load(sheet);
  stitch.FindGrayPivot();
  stitch.m_iStitchValue[0] = 4;
  ASSERT_TRUE(stitch.Stitching_FromVerticalLines());
  EXPECT_EQ(stitch.m_iStitchDeltaVertical[0], 2);
  EXPECT_EQ(stitch.m_iStitchValue[0], 6);
  EXPECT_NEAR(stitch.m_dStitch[0], 5.5, 0.1);
  EXPECT_EQ(stitch.m_dStitchCorrection[1], -1000.0);  // no second seam measured
  // One camera: no seam at all.
  sheet.cameraPixels = {1200};
  Load(sheet);
  EXPECT_TRUE(stitch.Stitching_FromVerticalLines());
  EXPECT_TRUE(stitch.StitchWithinLimit(0.0, nullptr));
  // Fewer than two lines left of the seam: no pitch to measure with.
  sheet.cameraPixels = {600, 600};
  sheet.verticalLines = false;
  Load(sheet);
  stitch.FindGrayPivot();
  EXPECT_FALSE(stitch.Stitching_FromVerticalLines());
}

TEST_F(AutoStitchAnalysisTest, TheWholeRowOfVerticalLinesAndTheLineEndsAreFound) {
  StitchingSheet sheet;
  sheet.cameraPixels = {600, 600, 600};
  sheet.alignment = {0.0, 1.5};  // camera C sees the line 1.5 rows higher
  Load(sheet);
  stitch.FindGrayPivot();
  stitch.FindAllVerticalLines();
  const double pitch = 200 / 2.54;
  const double phase = 600 - pitch / 2 - sheet.verticalWidth / 2;
  std::vector<double> expected;
  for (double left = std::fmod(phase, pitch); left + sheet.verticalWidth < 1800 - 10; left += pitch)
    expected.push_back(left + sheet.verticalWidth / 2 - 0.5);
  ASSERT_EQ(stitch.m_iCountAllVerticalLines, static_cast<int>(expected.size()));
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(stitch.m_dAllVerticalLines[i], expected[i], 0.1) << i;

  stitch.FindPositionOfHorizontalLine();
  EXPECT_NEAR(stitch.m_dLineLeftEnd, 200 + 2 - 0.5, 0.1);
  EXPECT_NEAR(stitch.m_dLineRightEnd, 200 + 2 - 0.5 - 1.5, 0.1);
  EXPECT_TRUE(stitch.FindHorizontalLineEnds());
  EXPECT_NEAR(stitch.m_iHorizontalLineStart, 200, 1);
  EXPECT_NEAR(stitch.m_iHorizontalLineEnd, 199, 1);
  // A picture without the line finds neither end.
  Bands(200, {600, 600, 600}, 400, {});
  stitch.FindPositionOfHorizontalLine();
  EXPECT_EQ(stitch.m_dLineLeftEnd, -1.0);
  EXPECT_EQ(stitch.m_dLineRightEnd, -1.0);
  EXPECT_FALSE(stitch.FindHorizontalLineEnds());
}

}  // namespace
