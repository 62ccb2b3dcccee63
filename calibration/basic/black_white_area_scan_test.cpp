#include <gtest/gtest.h>

#include <vector>

#include "calibration/basic/pc_aided_basic_calibration.h"

namespace {

TEST(BlackWhiteAreaScanTest, TheAutomaticMethodDependsOnTheFamilyAndTheSensor) {
  struct Case {
    bool harlo, cis;
    int family;
    int method;
    std::vector<double> limits;  // empty: unchanged
  };
  for (const Case& c : {
           Case{true, true, 28, 2, {0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.01, 0.1, 0.1}},
           Case{true, false, 28, 1, {3, 3, 3, 3, 3, 3, 3, 0.01, 3, 3}},
           Case{false, true, 18, 2, {1.3, 1.3, 0, 0, 0, 0.1, 0.1, 0.01, 1.3, 0}},
           Case{false, true, 12, -1, {}},
       }) {
    SCOPED_TRACE(c.family);
    tBasicCalibrationSettings s;
    s.m_iLightProfileMethod = -1;
    s.m_iLightProfileBadWarningCount = 7;
    EXPECT_EQ(CPCAidedBasicCalibration::ChooseLightProfileMethod(c.harlo, c.cis, c.family, s), !c.limits.empty());
    EXPECT_EQ(s.m_iLightProfileMethod, c.method);
    EXPECT_EQ(s.m_iLightProfileBadWarningCount, c.limits.empty() ? 7 : 10000);
    if (c.limits.empty()) continue;
    const double got[10] = {s.m_dLimitScanMissingValueColor,   s.m_dLimitScanMissingValueGray,
                            s.m_dLimitColorStribesRemoved,     s.m_dLimitLevelStribesRemovedColor,
                            s.m_dLimitLevelStribesRemovedGray, s.m_dLimitCalcedFromNeighborColor,
                            s.m_dLimitCalcedFromNeighborGray,  s.m_dLimitCalcedFromNeighborMaxWidth,
                            s.m_dLimitSetToMeanColor,          s.m_dLimitSetToMeanGray};
    for (int i = 0; i < 10; ++i) EXPECT_DOUBLE_EQ(got[i], c.limits[static_cast<std::size_t>(i)]) << i;
  }
  // A method the settings name stays.
  tBasicCalibrationSettings named;
  named.m_iLightProfileMethod = 0;
  EXPECT_FALSE(CPCAidedBasicCalibration::ChooseLightProfileMethod(true, true, 28, named));
  EXPECT_EQ(named.m_iLightProfileMethod, 0);
}

TEST(BlackWhiteAreaScanTest, TheWindowsFollowTheSheetsPatches) {
  CSheetLayout layout;
  layout.m_WhitePatch.Set(true, 0, 10, 5.0, 2.0);
  auto w = CPCAidedBasicCalibration::BlackWhiteAreaWindows(layout, true, 600);
  EXPECT_TRUE(w.blackStrip);
  EXPECT_DOUBLE_EQ(w.mainTop, 5.0);
  EXPECT_DOUBLE_EQ(w.mainTop + w.mainHeight, 7.0);
  EXPECT_DOUBLE_EQ(w.stripTop, 5.5);
  EXPECT_DOUBLE_EQ(w.stripTop + w.stripHeight, 6.5);
  // Neither a black patch nor the lamp off: no strip, the default window.
  for (const auto& [dpi, top] : {std::pair{600, 8.75}, std::pair{300, 8.0}}) {
    w = CPCAidedBasicCalibration::BlackWhiteAreaWindows(layout, false, dpi);
    EXPECT_FALSE(w.blackStrip);
    EXPECT_DOUBLE_EQ(w.mainTop, top);
    EXPECT_DOUBLE_EQ(w.mainHeight, 8.0);
  }
  // A black patch without a white one: the strip on the black patch, the default window.
  CSheetLayout black;
  black.m_BlackPatch.Set(true, 0, 10, 9.0, 1.0);
  w = CPCAidedBasicCalibration::BlackWhiteAreaWindows(black, false, 600);
  EXPECT_TRUE(w.blackStrip);
  EXPECT_DOUBLE_EQ(w.mainTop, 8.75);
  EXPECT_DOUBLE_EQ(w.stripTop, 9.0);
  w = CPCAidedBasicCalibration::BlackWhiteAreaWindows(black, true, 600);
  EXPECT_DOUBLE_EQ(w.stripTop, 8.17) << "lamp off without a white patch";
}

TEST(BlackWhiteAreaScanTest, LaterPassesAreRescaledToTheFirstCountAndKeptWhereLarger) {
  std::vector<std::int32_t> merged = {1000, 1000, 1000};
  // 50 lines to the first pass's 100: doubled, plus a half, truncated.
  const std::vector<std::int32_t> pass = {400, 600, 501};
  EXPECT_TRUE(CPCAidedBasicCalibration::MergeWhitePass(merged.data(), pass.data(), 3, 100, 50));
  EXPECT_EQ(merged, (std::vector<std::int32_t>{1000, 1200, 1002}));
  // A pass without lines is not merged (it would divide by zero).
  const std::vector<std::int32_t> empty = {9000, 9000, 9000};
  EXPECT_FALSE(CPCAidedBasicCalibration::MergeWhitePass(merged.data(), empty.data(), 3, 100, 0));
  EXPECT_EQ(merged, (std::vector<std::int32_t>{1000, 1200, 1002}));
}

}  // namespace
