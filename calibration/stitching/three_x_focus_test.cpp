#include <vector>

#include <gtest/gtest.h>

#include "calibration/stitching/three_x.h"
#include "testing/live_gain_offset_fixture.h"
#include "testing/three_x_target.h"

namespace {

using qx::testing::ThreeXTarget;

TEST(FindMeridianTest, MeanOfTheBytesNearTheMedianLevel) {
  struct Row {
    std::vector<unsigned char> bytes;
    int from, to;
    double expected;
  };
  std::vector<unsigned char> fifty(100, 50);
  fifty.push_back(200);
  const Row rows[] = {
      {fifty, 0, 101, 50.0},
      // 40..58 lies within -8..+10 of the median 48; 200 and 10 do not.
      {{10, 40, 48, 48, 58, 200}, 0, 6, (40 + 48 + 48 + 58) / 4.0},
      // A span of one byte: the median level is 0, so only dark bytes count.
      {{5}, 0, 1, 5.0},
      {{20}, 0, 1, -1.0},
      {{50, 50}, 1, 1, -1.0},
      {{50, 50}, -1, 2, -1.0},
      {{50, 50}, 0, -2, -1.0},
  };
  for (const Row& r : rows) EXPECT_EQ(C3X::FindMeridian(r.bytes.data(), r.from, r.to), r.expected) << r.from << ' ' << r.to;
  EXPECT_EQ(C3X::FindMeridian(nullptr, 0, 5), -1.0);
}

TEST(MarkFocusCurveTest, WritesTheRangeInsideTheCurveOnly) {
  std::vector<unsigned char> curve(10, 0);
  C3X::MarkFocusCurve(curve.data(), 10, 7, 8, 14);
  C3X::MarkFocusCurve(curve.data(), 10, 9, -3, 1);
  C3X::MarkFocusCurve(curve.data(), 10, 5, 5, 4);  // from > to
  C3X::MarkFocusCurve(nullptr, 10, 5, 0, 9);
  EXPECT_EQ(curve, (std::vector<unsigned char>{9, 9, 0, 0, 0, 0, 0, 0, 7, 7}));
}

class FocusTest : public qx::testing::LineScanTest {
 protected:
  void FeedLine(const std::vector<int>& pixels, std::function<int(int, int, int)> level) {
    Feed(true, 600, pixels, std::move(level));
  }
  C3X x;
};

TEST_F(FocusTest, OnlyRisingBytesHaveNoValleyAndFailTheSide) {
  FeedLine({300}, [](int, int p, int) { return p % 256; });
  x.ReSet();
  int peak = -1, valley = -1;
  EXPECT_EQ(x.Find_Focus_In_Area(&scan, 0, 1, X3_RIGHT, 10, 200, peak, valley), ERROR_3X_FOCUS_NOT_FOUND);
  EXPECT_EQ(x.m_eSideError[0][X3_RIGHT], ERROR_3X_FOCUS_NOT_FOUND);
  EXPECT_EQ(peak, -1);
  // Bounds outside the line measure nothing and record nothing.
  x.ReSet();
  EXPECT_EQ(x.Find_Focus_In_Area(&scan, 0, 1, X3_LEFT, 10, 300, peak, valley), ERROR_3X_NONE);
  EXPECT_EQ(x.Find_Focus_In_Area(&scan, 0, 1, X3_LEFT, -1, 100, peak, valley), ERROR_3X_NONE);
  EXPECT_EQ(x.m_eSideError[0][X3_LEFT], ERROR_3X_NONE);
}

TEST_F(FocusTest, PeakAndValleyAreTheMediansOfTheLocalExtremes) {
  // Peaks 200, 210, 190, 205 and valleys 20, 40, 30 in a sawtooth of period 4.
  const int peaks[] = {200, 210, 190, 205}, valleys[] = {20, 40, 30, 30};
  FeedLine({100}, [&](int, int p, int) {
    if (p >= 16) return 100;
    return p % 4 == 1 ? peaks[p / 4] : p % 4 == 3 ? valleys[p / 4] : 100;
  });
  x.ReSet();
  int peak = 0, valley = 0;
  EXPECT_EQ(x.Find_Focus_In_Area(&scan, 0, 0, X3_LEFT, 0, 15, peak, valley), ERROR_3X_NONE);
  EXPECT_EQ(peak, 205);   // element 2 of 190, 200, 205, 210
  EXPECT_EQ(valley, 30);  // element 1 of 20, 30, 40
}

TEST_F(FocusTest, TheFocusPatternBetweenTheWindowsGivesItsContrast) {
  ThreeXTarget target;
  target.pixels = {5100};
  FeedLine(target.pixels, target);
  x.ReSet();
  for (int s = 0; s < 3; ++s) {
    x.m_iWindowStart[0][s] = target.WindowFirst(0, s) + 8;
    x.m_iWindowEnd[0][s] = target.WindowEnd(0, s) - 9;
  }
  x.m_vecFocusCurve[1].assign(5100, 0);
  EXPECT_EQ(x.Find_Focus_Middel(&scan, 0, 1), ERROR_3X_NONE);
  EXPECT_EQ(x.m_iFocusMax[0][1], target.focusLight - target.focusDark);
  EXPECT_EQ(x.m_iFocusMin[0][1], target.focusLight - target.focusDark);
  // The contrast is drawn over the gaps, not over the windows.
  EXPECT_EQ(x.m_vecFocusCurve[1][static_cast<std::size_t>((target.WindowEnd(0, 0) + target.WindowFirst(0, 1)) / 2)], 80);
  EXPECT_EQ(x.m_vecFocusCurve[1][static_cast<std::size_t>(target.WindowCentre(0, 1))], 0);
  // A camera with an unmeasured side is left alone.
  x.m_eSideError[0][X3_RIGHT] = ERROR_3X_ROUGH_X_NOT_FOUND;
  x.m_iFocusMax[0][1] = 3;
  EXPECT_EQ(x.Find_Focus_Middel(&scan, 0, 1), ERROR_3X_ROUGH_X_NOT_FOUND);
  EXPECT_EQ(x.m_iFocusMax[0][1], 3);
}

TEST_F(FocusTest, TheMtfNeedsTheFocusVectorsAndTakesTheColourSpread) {
  FeedLine({4, 4}, [](int, int, int) { return 100; });
  x.m_dMtfMax[1] = 7.0;
  x.m_dMtfMin[1] = 7.0;
  x.CalculateMTF(&scan, 1);
  EXPECT_EQ(x.m_dMtfMin[1], 0.0);
  EXPECT_EQ(x.m_dMtfMax[1], 7.0);
  x.m_vecFocusCurve[0] = {0, 0, 0, 0, 205, 0, 205, 205};
  x.m_vecFocusCurve[1] = {0, 0, 0, 0, 205, 0, 205, 164};
  x.m_vecFocusCurve[2] = {0, 0, 0, 0, 102, 0, 205, 205};
  x.m_vecFocusMask.assign(8, 0);
  x.CalculateMTF(&scan, 1);
  // Pixel 4: 1, 1, 102/205 around their mean; pixel 5 copies 4; pixel 7: 1, 0.8, 1.
  const double b = 102 / 205.0, m = (2 + b) / 3;
  EXPECT_DOUBLE_EQ(x.m_dMtfMax[1], m - b);
  EXPECT_DOUBLE_EQ(x.m_dMtfMin[1], b);
  EXPECT_EQ(x.m_vecFocusMask, (std::vector<std::uint8_t>{0, 0, 0, 0, static_cast<std::uint8_t>((m - b) * 100),
                                                          static_cast<std::uint8_t>((m - b) * 100), 0, 13}));
}

TEST_F(FocusTest, QuickAdjustBringsTheWindowsToTheTargetLevelAndSaturates) {
  // Level 115 everywhere (a gain of 2) but bright bytes of 250 in the middle third.
  FeedLine({5100}, [](int, int p, int) { return p >= 2000 && p < 2010 ? 250 : 115; });
  x.QuickAdjust(&scan);
  // Every side was unmeasured: the fixed windows.
  EXPECT_EQ(x.m_iWindowStart[0][X3_RIGHT], 4750);
  EXPECT_EQ(x.m_iWindowEnd[0][X3_RIGHT], 5000);
  EXPECT_EQ(x.m_dWindowLevel[0][2][1], 115.0);
  for (int k = 0; k < 3; ++k) {
    const std::uint8_t* line = scan.GetBuffer(k);
    EXPECT_EQ(line[0], 230) << k;
    EXPECT_EQ(line[1700], 230) << k;
    EXPECT_EQ(line[5099], 230) << k;
    // 250 x 2 is beyond a byte: white, not its low eight bits.
    EXPECT_EQ(line[2005], 255) << k;
  }
}

TEST_F(FocusTest, QuickAdjustCutsTheFixedWindowsToANarrowCamera) {
  FeedLine({3000, 3000}, [](int, int, int) { return 100; });
  x.QuickAdjust(&scan);
  // The right window lies beyond a camera of 3,000 pixels: empty, so no level and the
  // lines stay as they are.
  EXPECT_EQ(x.m_iWindowStart[1][X3_RIGHT], 6000);
  EXPECT_EQ(x.m_iWindowEnd[1][X3_RIGHT], 6000);
  EXPECT_EQ(x.m_dWindowLevel[1][1][2], -1.0);
  EXPECT_EQ(x.m_iWindowEnd[1][X3_MIDDEL], 3000 + 2850);
  EXPECT_EQ(scan.GetBuffer(1)[4000], 100);
}

}  // namespace
