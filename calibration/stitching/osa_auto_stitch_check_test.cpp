#include "calibration/stitching/osa_auto_stitch_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "calibration/toolkit/cancel.h"
#include "testing/calibration_scanner_fixture.h"
#include "testing/stitching_sheet.h"

namespace {

class AutoStitchOsaCheckTest : public qx::testing::CalibrationScannerTest {
 protected:
  CAutoStitchOsaCheck check{clock};
};

TEST_F(AutoStitchOsaCheckTest, WithoutBeginEveryStepFailsAndNothingIsMeasured) {
  EXPECT_NE(check.AdjustAndStitch(), 0);
  EXPECT_NE(check.ScanSheet(), 0);
  EXPECT_EQ(check.Picture(), nullptr);
  EXPECT_FALSE(check.AnalysePicture());
  EXPECT_EQ(check.VerticalAlignment(0), 1e9);
  EXPECT_EQ(check.Stitch(0), 0.0);
}

TEST_F(AutoStitchOsaCheckTest, NothingScannedIsNotTheChartAndStitchValuesPassThrough) {
  ASSERT_EQ(check.Begin(kHandle, 1.5, nullptr), 0);
  ASSERT_NE(check.Picture(), nullptr);
  const int seven[7] = {1, -2, 3, -4, 5, -6, 7};
  check.SetStitch(seven);
  for (int j = 0; j < 7; ++j) EXPECT_EQ(check.Stitch(j), seven[j]) << j;
  EXPECT_FALSE(check.AnalysePicture());
  EXPECT_EQ(check.VerticalAlignment(-1), 1e9);
  EXPECT_EQ(check.VerticalAlignment(7), 1e9);
  EXPECT_EQ(check.Stitch(7), 0.0);
  check.End();
  EXPECT_EQ(check.Picture(), nullptr);
}

// What the test's check sees of a scanned stitching sheet (three cameras, 200 dpi): a sheet
// whose horizontal line shows at no join is not the chart (the test then fails with its
// "not the chart" code, not with an alignment out of range); a join whose line is not
// found on one side keeps the object's alignment, 0, while the others are measured.
TEST_F(AutoStitchOsaCheckTest, APictureIsTheChartWhenAJoinShowsItsLinesAndUnseenJoinsKeepTheirAlignment) {
  struct Case {
    const char* name;
    int blankFrom, blankTo;  // picture columns whose rows are made white
    bool chart;
    double alignment[2];  // per join; the first join's 0 where its left side is blank
  };
  const Case cases[] = {
      {"whole sheet", 0, 0, true, {0.6, -0.4}},
      {"no line anywhere", 0, 1800, false, {0.0, 0.0}},
      {"first join's left side blank", 0, 600, true, {0.0, -0.4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(check.Begin(kHandle, 1.5, nullptr), 0);
    qx::testing::StitchingSheet sheet;
    sheet.cameraPixels = {600, 600, 600};
    sheet.alignment = {0.6, -0.4};
    sheet.heightInch = 1.6;
    qx::testing::SheetScannerPages pages;
    pages.dpi = sheet.dpi;
    qx::testing::DescribeSheetScanner(pages, check.Object()->m_Scanner);
    CPicture& picture = *check.Picture();
    ASSERT_TRUE(qx::testing::RenderStitchingSheet(sheet, picture));
    for (int y = 0; y < picture.m_iHeight; ++y)
      std::fill(picture.Data() + y * picture.m_iWidth + c.blankFrom, picture.Data() + y * picture.m_iWidth + c.blankTo,
                std::uint8_t{220});
    check.Object()->FindGrayPivot();
    EXPECT_EQ(check.AnalysePicture(), c.chart);
    if (c.chart) {
      for (int j = 0; j < 2; ++j) EXPECT_NEAR(check.VerticalAlignment(j), c.alignment[j], 0.05) << j;
    }
    check.End();
  }
}

TEST_F(AutoStitchOsaCheckTest, ARefusedScanFailsTheStepWithACode) {
  CCancel::Reset();
  ASSERT_EQ(check.Begin(kHandle, 1.5, nullptr), 0);
  fake.SetHandler([](const std::array<std::uint8_t, 16>& cdb) -> std::optional<qx::testing::FakeReply> {
    if (cdb[0] == 0x1B) return qx::testing::Refused(0x3A84);
    return std::nullopt;
  });
  EXPECT_NE(check.ScanSheet(), 0);
  check.End();
}

}  // namespace
