#include "calibration/stitching/osa_auto_stitch_check.h"

#include <gtest/gtest.h>

#include "calibration/toolkit/cancel.h"
#include "testing/calibration_scanner_fixture.h"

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

TEST_F(AutoStitchOsaCheckTest, AJoinWithoutBothLinesHasNoAlignmentAndStitchValuesPassThrough) {
  ASSERT_EQ(check.Begin(kHandle, 1.5, nullptr), 0);
  ASSERT_NE(check.Picture(), nullptr);
  const int seven[7] = {1, -2, 3, -4, 5, -6, 7};
  check.SetStitch(seven);
  for (int j = 0; j < 7; ++j) EXPECT_EQ(check.Stitch(j), seven[j]) << j;
  // Nothing scanned: no join has its lines, whatever the alignment array holds.
  for (int j = 0; j < 7; ++j) EXPECT_EQ(check.VerticalAlignment(j), 1e9) << j;
  EXPECT_EQ(check.VerticalAlignment(-1), 1e9);
  EXPECT_EQ(check.VerticalAlignment(7), 1e9);
  EXPECT_EQ(check.Stitch(7), 0.0);
  check.End();
  EXPECT_EQ(check.Picture(), nullptr);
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
