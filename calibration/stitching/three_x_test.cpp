/*
 * Pins the state rules of C3X: the values of a new object, which error SetError keeps, the
 * settings per scanner family, the hand-over of settings and windows to live gain/offset, and the
 * byte mean of GetAbsoluteBlack. A new object starts with its sides marked as failed, so ReSet has
 * to run before errors can be recorded or a side can count as measured.
 */
#include "calibration/stitching/three_x.h"

#include <vector>

#include <gtest/gtest.h>

#include "testing/live_gain_offset_fixture.h"

namespace {

class ThreeXTest : public qx::testing::LineScanTest {};

TEST_F(ThreeXTest, ANewObjectHasEverySideUnmeasured) {
  C3X x;
  for (const auto& camera : x.m_eSideError)
    for (_eERROR_3X side : camera) EXPECT_EQ(side, ERROR_3X_ROUGH_X_NOT_FOUND);
  EXPECT_EQ(x.m_vecFocusSamples[1], std::vector<std::int32_t>(1000, 0));
  EXPECT_EQ(x.m_avgKPos[13].GetCount(), 10);
  EXPECT_EQ(x.m_rdCenter[7].GetCount(), 2);
  EXPECT_EQ(x.m_aTilt[0].GetCount(), 5);
  EXPECT_EQ(x.m_iFixCenterSide, X3_MIDDEL);
  EXPECT_EQ(x.m_dLastKPos[2], -1e9);
  EXPECT_EQ(x.m_iStartStopSaved[2], -1);
  EXPECT_EQ(x.m_iStop_Calc[7], -1);
  // What is left open is zero.
  EXPECT_EQ(x.m_iFocusMax[7][2], 0);
  EXPECT_EQ(x.m_dEdge_Right[7], 0.0);
}

TEST_F(ThreeXTest, SetErrorKeepsTheFirstErrorOfASideAndRecordsNothingBeforeReSet) {
  C3X x;
  // The side already holds an error from construction, so the new one is dropped and the returned
  // overall error stays at none.
  EXPECT_EQ(x.SetError(ERROR_3X_SWU_NOT_FOUND, 0, X3_LEFT), ERROR_3X_NONE);
  EXPECT_EQ(x.m_eSideError[0][X3_LEFT], ERROR_3X_ROUGH_X_NOT_FOUND);
  x.ReSet();
  EXPECT_EQ(x.m_iWindowStart[7][2], -1);
  EXPECT_EQ(x.m_dSwuCenter[3][1], -1.0);
  EXPECT_EQ(x.SetError(ERROR_3X_SWU_NOT_FOUND, 0, X3_LEFT), ERROR_3X_SWU_NOT_FOUND);
  EXPECT_EQ(x.SetError(ERROR_3X_ROUGH_X_NOT_FOUND, 0, X3_LEFT), ERROR_3X_SWU_NOT_FOUND);
  EXPECT_EQ(x.m_eSideError[0][X3_LEFT], ERROR_3X_SWU_NOT_FOUND);
  // The return value is the overall error, which follows the latest error accepted: it moves to
  // this one from camera 1, while the side of camera 0 keeps its own.
  EXPECT_EQ(x.SetError(ERROR_3X_K_NOT_FOUND, 1, X3_RIGHT), ERROR_3X_K_NOT_FOUND);
  // Outside the eight cameras nothing is recorded.
  EXPECT_EQ(x.SetError(ERROR_3X_FOCUS_NOT_FOUND, 8, X3_LEFT), ERROR_3X_K_NOT_FOUND);
  x.ReSet();
  EXPECT_EQ(x.m_eError, ERROR_3X_NONE);
  EXPECT_EQ(x.m_eSideError[0][X3_LEFT], ERROR_3X_NONE);
}

TEST_F(ThreeXTest, FamilySettings) {
  struct Case {
    int family;
    bool measureK, harlo60;
    double factor, endDistance, innerDistance, endOffset, innerOffset;
  };
  // In each row distance minus offset is the same for end and inner cameras: 205 for the first
  // four families, 205.7 for family 30.
  for (const Case& c : {Case{12, false, false, 0.0008, 211.65, 214.5, 6.65, 9.5},
                        Case{28, true, false, 0.00225, 211.65, 214.5, 6.65, 9.5},
                        Case{29, true, false, 0.00225, 211.65, 214.5, 6.65, 9.5},
                        Case{38, true, false, 0.00225, 211.65, 214.5, 6.65, 9.5},
                        Case{30, true, true, 0.0005, 214.1, 219.2, 8.400000000000006, 13.5}}) {
    C3X x;
    // A nonzero start value shows who touches the shift: family 30 resets it to 0, the others
    // leave the 1.0.
    x.m_dRoughXShift = 1.0;
    x.SetScannerFamily(c.family);
    EXPECT_EQ(x.m_bMeasureKPosition, c.measureK) << c.family;
    EXPECT_EQ(x.m_bHarlo60, c.harlo60) << c.family;
    EXPECT_EQ(x.m_dLiftErrorCorrectionFactor, c.factor) << c.family;
    EXPECT_EQ(x.m_dEndCameraDistance, c.endDistance) << c.family;
    EXPECT_EQ(x.m_dInnerCameraDistance, c.innerDistance) << c.family;
    EXPECT_EQ(x.m_dEndCameraOffset, c.endOffset) << c.family;
    EXPECT_EQ(x.m_dInnerCameraOffset, c.innerOffset) << c.family;
    EXPECT_EQ(x.m_dRoughXShift, c.family == 30 ? 0.0 : 1.0) << c.family;
  }
  C3X x;
  // Offsets are compared exactly, and the double the object holds differs from the literal 8.4 in
  // its last digits, hence the long number in the table.
  EXPECT_NE(8.400000000000006, 8.4);
  // A linked camera-adjustment block decides the K-position switch for these families.
  CSettingsCameraAdjustment settings;
  x.m_pSettingsCameraAdjustment = &settings;
  x.SetScannerFamily(28);
  EXPECT_FALSE(x.m_bMeasureKPosition);
  // The same switch is tried on two families: 12 stays off regardless, 30 follows it.
  settings.iMeasureKPosition = 1;
  x.SetScannerFamily(12);
  EXPECT_FALSE(x.m_bMeasureKPosition);
  x.SetScannerFamily(30);
  EXPECT_TRUE(x.m_bMeasureKPosition);
}

TEST_F(ThreeXTest, LiveGainOffsetSwitchedOffDoesNothing) {
  C3X x;
  Feed(false, 600, {1500, 1500}, [](int, int, int) { return 100; });
  EXPECT_EQ(x.Do_LiveGainOffset(&scan), 0u);
  EXPECT_EQ(x.m_pLiveGainOffset, nullptr);
  EXPECT_FALSE(x.LiveGainOffset_Done(&scan));
  EXPECT_TRUE(GainOffsetWrites().empty());
}

TEST_F(ThreeXTest, LiveGainOffsetTakesTheHostSettingsAndMeasuredWindows) {
  Describe(4, 12, {{1, 600}}, 600);
  C3X x;
  x.m_bDoLiveGainOffset = true;
  // Has to come before the windows are filled in, because ReSet sets the window starts to -1. It
  // also clears the side errors that would otherwise mark the middle sides as unmeasured.
  x.ReSet();
  for (int c = 0; c < 4; ++c) {
    x.m_iWindowStart[c][X3_MIDDEL] = 100 * c;
    x.m_iWindowEnd[c][X3_MIDDEL] = 100 * c + 50;
  }
  tLiveGainOffsetSettings settings;
  settings.iDataWidth = 60;
  settings.iWhite_MinAllowed = 170;
  settings.bCheckLightProfile = 1;
  settings.iProfileSections = 20;
  settings.iProfileMaxLevel = 250;
  x.m_pLiveGainOffsetSettings = &settings;
  tLiveGainOffsetResults results{};
  x.m_pCalibrationResults = &results;
  x.m_iModeIndex = 1;
  x.m_bSingleCamera = true;
  scan.m_iSelectedCamera = 2;
  Feed(false, 600, {1500, 1500, 1500, 1500}, [](int, int, int) { return 100; });
  EXPECT_EQ(x.Do_LiveGainOffset(&scan), 0u);
  // Taken once and used after later calls, so the test also relies on Do_LiveGainOffset keeping
  // the same object.
  CLiveGainOffset* lgo = x.m_pLiveGainOffset;
  ASSERT_NE(lgo, nullptr);
  EXPECT_TRUE(lgo->m_bSingleCamera);
  EXPECT_EQ(lgo->m_iDataWidth, 60);
  EXPECT_EQ(lgo->m_iWhite_MinAllowed, 170);
  EXPECT_EQ(lgo->m_iBlack_Done_Limit, -1);
  EXPECT_TRUE(lgo->m_bCheckLightProfile);
  EXPECT_EQ(lgo->m_iProfileSections, 20);
  EXPECT_EQ(lgo->m_iProfileMaxLevel, 250);
  for (int c = 0; c < 8; ++c) EXPECT_EQ(lgo->m_bUseWindow[c], c == 2) << c;
  // Camera 2 was given 100 x 2 = 200 as its start and 200 + 50 = 250 as its end.
  EXPECT_EQ(lgo->m_iWinStart[2], 200);
  EXPECT_EQ(lgo->m_iWinEnd[2], 250);
  EXPECT_EQ(lgo->m_pResultBlock, &results.block[1]);
  EXPECT_EQ(results.iState, -1);  // no light-profile check has run
  // Another camera's flag is left as it is; a middle side not measured clears the flag.
  lgo->m_bUseWindow[1] = true;
  x.m_eSideError[2][X3_MIDDEL] = ERROR_3X_ROUGH_X_NOT_FOUND;
  x.Do_LiveGainOffset(&scan);
  EXPECT_TRUE(lgo->m_bUseWindow[1]);
  EXPECT_FALSE(lgo->m_bUseWindow[2]);
  // A mode index outside the three blocks links none.
  x.m_iModeIndex = 3;
  x.Do_LiveGainOffset(&scan);
  EXPECT_EQ(lgo->m_pResultBlock, nullptr);
  EXPECT_TRUE(x.LiveGainOffset_Done(&scan));
}

TEST(ThreeXAbsoluteBlack, MeanOfTheBytesBeforeEnd) {
  const unsigned char line[] = {9, 1, 2, 7};
  // An empty range must give 0 rather than divide by a count of zero; the next line asks the same
  // of a reversed one.
  EXPECT_EQ(C3X::GetAbsoluteBlack(line, 5, 5), 0.0);
  EXPECT_EQ(C3X::GetAbsoluteBlack(line, 3, 1), 0.0);
  // The end is exclusive: indices 1 and 2 give (1 + 2) / 2 = 1.5, and the whole line below gives
  // 19 / 4 = 4.75.
  EXPECT_EQ(C3X::GetAbsoluteBlack(line, 1, 3), 1.5);
  EXPECT_EQ(C3X::GetAbsoluteBlack(line, 0, 4), 4.75);
  EXPECT_EQ(C3X::GetAbsoluteBlack(nullptr, 0, 4), 0.0);
}

}  // namespace
