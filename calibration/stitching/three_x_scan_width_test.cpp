/*
 * Checks C3X::FindClassicScanWidth by feeding a synthetic scan line whose two ends mirror each
 * other and comparing edges, widths and centre deviation with values worked out by hand. The
 * fixture prepares one C3X with settings, a valid three-X result and a layout; the loops build
 * fresh objects so that one case cannot leave values for the next. The last test looks at how the
 * settings block and the object fill each other in.
 */
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/stitching/three_x.h"
#include "testing/live_gain_offset_fixture.h"

namespace {

constexpr int kPixels = 5400;  // per camera, at 600 dpi
const std::vector<int> kTwo = {kPixels, kPixels};

// Both ends of every camera alike: 20 pixels of nothing (0), then `dark` up to pixel 99,
// then white (200).
class ScanWidthTest : public qx::testing::LineScanTest {
 protected:
  void SetUp() override {
    LineScanTest::SetUp();
    Describe(2, 28, {{1, 600}}, 600);
    c3x.m_pSettingsCameraAdjustment = &settings;
    c3x.m_X.m_dGroup_Center[0][X3_LEFT] = 100.0;  // the three-X result of camera A is valid
    c3x.m_X.m_dGroup_Center[0][X3_MIDDEL] = 2730.5;
    c3x.m_ptrLayout = new CSorrelCameraLayout(nullptr);
    // The black stop enters the expected centre: 5,400 + 0 + 40 + 1 = 5,441, halved as an integer
    // to 2,720, which lies 10.5 below the middle group centre set above.
    c3x.m_ptrLayout->m_iBlackStop[0] = 40;
  }
  void Line(int dark) {
    Feed(true, 600, kTwo, [dark](int, int x, int) {
      const int fromEnd = std::min(x, kPixels - 1 - x);
      return fromEnd < 20 ? 0 : fromEnd < 100 ? dark : 200;
    });
  }
  C3X c3x;
  CSettingsCameraAdjustment settings;
};

TEST_F(ScanWidthTest, MeasuresBothEdgesAgainstTheTheoreticalWidthAndTheCentre) {
  Line(30);
  c3x.FindClassicScanWidth(&scan, 0);
  // Threshold (200 + 30) / 2 x 0.7 = 80.5, crossed 0.297 pixels after pixel 99.
  const double edge = 99.0 + 50.5 / 170.0;
  EXPECT_NEAR(c3x.m_dEdge_Left[0], edge, 1e-9);
  // The line is symmetric, so the right edge is the left one mirrored: 5399 - 99.297 = 5299.703.
  EXPECT_NEAR(c3x.m_dEdge_Right[0], kPixels - 1 - edge, 1e-9);
  EXPECT_NEAR(c3x.m_dWidth_Left[0], edge - 20, 1e-9);
  const double perMm = 600 / 25.4;
  // About 157.09 + 4.00 = 161.09 pixels. The width result is then 2 x 79.297 - 161.09 = -2.49, so
  // a negative value is a normal outcome.
  const double theoretical = perMm * 6.65 + 600 * 0.0008 * 211.65 / 25.4;
  EXPECT_NEAR(c3x.m_dWidth_Teoretical[0], theoretical, 1e-9);
  EXPECT_NEAR(c3x.m_rdWidth[0].GetValue(), 2 * (edge - 20) - theoretical, 1e-9);
  // Centre (5,400 + 0 + 40 + 1) / 2 = 2,720.
  EXPECT_NEAR(c3x.m_rdCenter[0].GetValue(), 10.5, 1e-9);
  EXPECT_FALSE(c3x.m_bClassicBusy[0]);
}

TEST_F(ScanWidthTest, AWindowWithoutContrastAddsNothing) {
  // Against white 200, dark 70 leaves a difference of 130 and is measured, while 71 leaves 129 and
  // is not, so the first two rows pin the limit from both sides.
  struct {
    int dark;
    bool found;
  } cases[] = {{70, true}, {71, false}, {4, false}};  // 4: nothing above 5 but the white
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dark);
    C3X fresh;
    fresh.m_pSettingsCameraAdjustment = &settings;
    fresh.m_X.m_dGroup_Center[0][X3_LEFT] = 100.0;
    Line(c.dark);
    fresh.FindClassicScanWidth(&scan, 0);
    EXPECT_EQ(fresh.m_dEdge_Left[0] >= 0.0, c.found);
    EXPECT_EQ(fresh.m_rdWidth[0].GetValue() != 0.0, c.found);
  }
  // Without a valid three-X result, or without the host's settings, nothing is measured:
  // -2.0 is the wire search's failure, 0.0 a window without wire and a new object's value.
  Line(30);
  for (const double first : {-2.0, 0.0}) {
    SCOPED_TRACE(first);
    C3X invalid;
    invalid.m_pSettingsCameraAdjustment = &settings;
    invalid.m_X.m_dGroup_Center[0][X3_LEFT] = first;
    invalid.m_X.m_dGroup_Center[0][X3_MIDDEL] = 2730.5;
    invalid.FindClassicScanWidth(&scan, 0);
    EXPECT_EQ(invalid.m_dEdge_Left[0], -1.0);
    EXPECT_EQ(invalid.m_rdWidth[0].GetValue(), 0.0);
    EXPECT_EQ(invalid.m_rdCenter[0].GetValue(), 0.0);
  }
  C3X unset;
  unset.m_X.m_dGroup_Center[0][X3_LEFT] = 100.0;
  unset.FindClassicScanWidth(&scan, 0);
  EXPECT_EQ(unset.m_rdWidth[0].GetValue(), 0.0);
}

TEST_F(ScanWidthTest, SettingsAndObjectExchangeTheirValues) {
  struct {
    int family;
    double factorSetting;
    double factor;  // both hold it afterwards
    int method;
  } cases[] = {{28, -1.0, 0.7, 0}, {12, -1.0, 1.0, 1}, {28, 0.5, 0.5, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    Describe(2, c.family, {{1, 600}}, 600);
    C3X fresh;
    CSettingsCameraAdjustment s;
    // A setting of -1.0 gives way to the family's default, which is written back; 0.5 is taken as
    // it stands.
    s.dClassicFactor = c.factorSetting;
    s.dLiftErrorCorrectionFactor = c.family == 12 ? 0.001 : -1.0;
    s.dClassicLimit[2] = 0.5;
    fresh.m_pSettingsCameraAdjustment = &s;
    // This test feeds no line and sets no three-X result, so the exchange must happen even when
    // nothing can be measured.
    fresh.FindClassicScanWidth(&scan, 0);
    EXPECT_EQ(fresh.m_dClassicFactor, c.factor);
    EXPECT_EQ(s.dClassicFactor, c.factor);
    EXPECT_EQ(fresh.m_iMethod, c.method);
    EXPECT_EQ(s.iMethod, c.method);
    EXPECT_EQ(fresh.m_dLiftErrorCorrectionFactor, c.family == 12 ? 0.001 : 0.0008);
    EXPECT_EQ(s.dLiftErrorCorrectionFactor, fresh.m_dLiftErrorCorrectionFactor);
    EXPECT_EQ(fresh.m_dClassicLimit[2], 0.5);
    EXPECT_EQ(s.dClassicLimit[0], 10.0);
  }
}

}  // namespace
