#include <cmath>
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

}  // namespace
