/*
 * Checks the family table from two sides: the static Fill functions for one family number after
 * another, and SelectFamily on an object whose blocks must be replaced together or left alone
 * together. The expected values are written out again here, so a changed setting fails until both
 * places agree. The last test also sends the log to a temporary folder and reads the refusal back
 * from the file.
 */
#include "calibration/toolkit/calibration_setup.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/family_names.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::TempDir;

// A separate list of the 15 families, against which IsSupported and the presence of the blocks are
// compared. A new family has to be entered here as well.
const std::set<int> kSupported = {12, 13, 15, 16, 18, 24, 25, 26, 27, 28, 29, 30, 33, 34, 35};

TEST(CalibrationSetup, KnowsItsFamiliesAndNoOthers) {
  // The range runs past both ends of the list and through its gaps, such as 14, 17 and 19 to 23,
  // so a range drawn too wide is noticed.
  for (int family = -2; family <= 40; ++family) EXPECT_EQ(IsSupported(family), kSupported.count(family) == 1) << family;
  // 31 and 36 lie just past the ends of the two ranges that get 9.0. They return the same 0.0 as
  // the supported 12 and 15.
  EXPECT_EQ(CalibrationSetup::FillGeneral(31), 0.0);
  EXPECT_EQ(CalibrationSetup::FillGeneral(36), 0.0);
  EXPECT_EQ(CalibrationSetup::FillGeneral(12), 0.0);
  EXPECT_EQ(CalibrationSetup::FillGeneral(15), 0.0);
  EXPECT_EQ(CalibrationSetup::FillGeneral(29), 9.0);
  EXPECT_EQ(CalibrationSetup::FillGeneral(35), 9.0);
}

// Which blocks each family gets, and the values that tell the block's variants apart.
TEST(CalibrationSetup, BlocksPerFamily) {
  for (int family = 0; family <= 40; ++family) {
    // Most expectations below do not print the family themselves; the trace adds it to their
    // failure messages.
    SCOPED_TRACE(family);
    const bool harlo = family >= 28 && family <= 30;
    const bool quarro = family >= 33 && family <= 35;
    const bool miravo = family == 15 || family == 16;
    const bool supported = kSupported.count(family) == 1;

    const auto barCode = CalibrationSetup::FillReadBarCode(family);
    // A failed ASSERT ends the whole test, not just this pass. The if below is still needed,
    // because for an unsupported number the assertion holds with an empty optional.
    ASSERT_EQ(barCode.has_value(), supported);
    if (barCode) {
      // Read only when a block exists, so the final -9.5 stands for the remaining supported
      // families, 33 to 35 among them, and not for unknown numbers.
      const double offset = harlo ? -6.5 : miravo ? 0.0 : -9.5;
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(barCode->m_dBlackOffset[i], offset);
        EXPECT_EQ(barCode->m_dBlackOverrideLab[i], -1.0);
        EXPECT_EQ(barCode->m_dWhiteOverrideLab[i], -1.0);
      }
      EXPECT_FALSE(barCode->m_bOverrideBlack);
      EXPECT_FALSE(barCode->m_bOverrideWhite);
      EXPECT_TRUE(barCode->m_AllowedSheets.empty());
    }

    const auto basic = CalibrationSetup::FillBasicCalibration(family);
    ASSERT_EQ(basic.has_value(), supported);
    if (basic) {
      // Only 28 to 30 depart from the defaults; 33 to 35 share their general speed of 9.0 but not
      // these limits.
      EXPECT_EQ(basic->m_iLiveGainOffsetMaxScans, harlo ? 2000 : -1);
      EXPECT_EQ(basic->m_iWhite_MinAllowed, harlo ? 190 : -1);
      EXPECT_EQ(basic->m_bCheckLightProfileLevelAfterAnalogCalibrationIsComplete, harlo);
      EXPECT_EQ(basic->m_iCheckLightProfileLevelNumberOfParts, harlo ? 20 : 50);
      EXPECT_EQ(basic->m_iKPlateSetting, harlo ? 23 : -1);
      EXPECT_EQ(basic->m_iSaturationCheckDisabled, harlo ? 0 : -1);
      EXPECT_EQ(basic->m_iLightProfileMethod, -1);
      EXPECT_EQ(basic->m_dBlackPatchLimit, harlo ? 15.0 : 50.0);
    }

    const auto alignment = CalibrationSetup::FillAlignmentCalibration(family);
    // Together with the stitch check below, this makes the two blocks exclusive: each supported
    // family has one of them and not the other.
    ASSERT_EQ(alignment.has_value(), supported && !harlo);
    if (alignment) {
      EXPECT_EQ(alignment->m_dAlignmentValue, 18.0);
      EXPECT_EQ(alignment->m_dTaskSpeed, miravo ? 0.5 : 0.0);
    }

    const auto stitch = CalibrationSetup::FillOscilloscopeStitchAndAlignment(family);
    ASSERT_EQ(stitch.has_value(), harlo);
    if (stitch) {
      EXPECT_EQ(stitch->m_dWrongWayMargin, 5.0);
      EXPECT_EQ(stitch->m_iLogLevel, -1);
      EXPECT_EQ(stitch->m_iRetryCount, -1);
      EXPECT_EQ(stitch->m_dVerticalAlignmentLimit, -1.0);
    }

    const auto matrix = CalibrationSetup::FillSetColorMatrix(family);
    // Leaves nine families: 12, 13, 15, 16, 18 and 24 to 27.
    ASSERT_EQ(matrix.has_value(), supported && !harlo && !quarro);
    if (matrix) {
      EXPECT_FALSE(matrix->m_bPerCameraTypeKeys);
      // Has to be an ASSERT, since the lines below index elements 0 and 2.
      ASSERT_EQ(matrix->m_Matrices.size(), 3u);
      EXPECT_EQ(matrix->m_Matrices[0],
                "CAM_*_300=1.168141,-0.04272,-0.12542,0.053461,1.045299,-0.09876,0.03375,-0.15349,1.119744");
      EXPECT_EQ(matrix->m_Matrices[2],
                "CAM_*_1200=1.166321,-0.03875,-0.12757,0.050359,1.041527,-0.09189,0.030766,-0.15074,1.119973");
    }

    const auto colour = CalibrationSetup::FillCalibrationColor(family);
    // The counterpart of the matrix condition: a supported family has either the matrix block or
    // this one.
    ASSERT_EQ(colour.has_value(), harlo || quarro);
    if (colour) {
      EXPECT_EQ(colour->m_uResolutionLimit, quarro ? 300u : 0u);
      EXPECT_TRUE(colour->m_bFlag);
    }
  }
}

TEST(CalibrationSetup, TheCisAndHarloBasicBlocksHoldTheirWholeTable) {
  // The optionals are dereferenced unchecked, which relies on 12 and 30 being supported. They
  // stand for the two variants of the block: plain defaults and the overridden values.
  const CalibrationSetup::BasicCalibration cis = *CalibrationSetup::FillBasicCalibration(12);
  const CalibrationSetup::BasicCalibration harlo = *CalibrationSetup::FillBasicCalibration(30);
  for (const auto* b : {&cis, &harlo}) {
    // Comparing addresses tells which block the pass looks at, so shared defaults and differing
    // values can be checked in one loop.
    const bool h = b == &harlo;
    SCOPED_TRACE(h ? "Harlo" : "CIS");
    EXPECT_FALSE(b->m_bMedianFilterProfile);
    EXPECT_EQ(b->m_iMedianFilterThreshold, 0);
    // Exact comparison of doubles holds here because both sides come from the same literal, with
    // no arithmetic in between.
    EXPECT_EQ(b->m_dCISLightLevel_StdDevLimit, 0.2);
    EXPECT_EQ(b->m_iCISLightLevel_StdDevLimit_Count, 100);
    const double limits[6] = {50, 255, 50, 255, 0, 255};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(b->m_dStartStopLimits[i], limits[i]);
    EXPECT_EQ(b->m_dFirstLineOverride, 0.0);
    EXPECT_EQ(b->m_iSkipModeMask, 0);
    EXPECT_EQ(b->m_iDataWidth, h ? 200 : -1);
    EXPECT_EQ(b->m_iBlack_Done_Limit, h ? 5 : -1);
    EXPECT_EQ(b->m_iBlack_MaxAllowed, h ? 15 : -1);
    EXPECT_EQ(b->m_iWhite_Done_Limit, h ? 1 : -1);
    EXPECT_EQ(b->m_iMinAllowedLightProfileLevelAfterAnalogCalibration, h ? 150 : -1);
    EXPECT_EQ(b->m_iMinAllowedLightProfileLevelAfterAnalogCalibrationAtEdges, h ? 100 : -1);
    EXPECT_EQ(b->m_iMaxAllowedLightProfileLevelAfterAnalogCalibration, h ? 225 : -1);
    EXPECT_TRUE(b->m_sLoadPath.empty());
    EXPECT_EQ(b->m_iLightProfileBadWarningCount, 10000);
    EXPECT_EQ(b->m_dLimitScanMissingValueColor, 1.0);
    EXPECT_EQ(b->m_dLimitCalcedFromNeighborMaxWidth, 0.1);
    EXPECT_EQ(b->m_dLimitSetToMeanGray, 1.0);
    EXPECT_EQ(b->m_iMaxGainColor, 255);
    EXPECT_EQ(b->m_iMaxGainGray, 255);
    EXPECT_EQ(b->m_dReducedIntensityCheck_Limit, 6.0);
    EXPECT_FALSE(b->m_bReducedIntensityCheck);
    EXPECT_TRUE(b->m_bReducedIntensityDontFail);
    for (std::int64_t r : b->m_iReserved) EXPECT_EQ(r, 0);
  }
}

TEST(CalibrationSetup, SelectingAFamilyReplacesEveryBlock) {
  CalibrationSetup setup;
  EXPECT_EQ(setup.m_dMaxOriginalSpeed, 0.0);
  EXPECT_FALSE(setup.m_ReadBarCode || setup.m_BasicCalibration || setup.m_AlignmentCalibration ||
               setup.m_OscilloscopeStitchAndAlignment || setup.m_SetColorMatrix || setup.m_CalibrationColor);

  // The sequence 28, 15, 33 makes blocks come and go: 15 drops stitch and colour and brings
  // alignment and matrix, then 33 drops the matrix and brings colour back.
  ASSERT_TRUE(setup.SelectFamily(28));
  EXPECT_EQ(setup.m_dMaxOriginalSpeed, 9.0);
  ASSERT_TRUE(setup.m_ReadBarCode);
  EXPECT_EQ(setup.m_ReadBarCode->m_dBlackOffset[0], -6.5);
  ASSERT_TRUE(setup.m_BasicCalibration);
  EXPECT_EQ(setup.m_BasicCalibration->m_iLiveGainOffsetMaxScans, 2000);
  EXPECT_FALSE(setup.m_AlignmentCalibration);
  EXPECT_TRUE(setup.m_OscilloscopeStitchAndAlignment);
  EXPECT_FALSE(setup.m_SetColorMatrix);
  ASSERT_TRUE(setup.m_CalibrationColor);
  EXPECT_EQ(setup.m_CalibrationColor->m_uResolutionLimit, 0u);

  ASSERT_TRUE(setup.SelectFamily(15));
  EXPECT_EQ(setup.m_dMaxOriginalSpeed, 0.0);
  EXPECT_FALSE(setup.m_OscilloscopeStitchAndAlignment);
  EXPECT_FALSE(setup.m_CalibrationColor);
  ASSERT_TRUE(setup.m_AlignmentCalibration);
  EXPECT_EQ(setup.m_AlignmentCalibration->m_dTaskSpeed, 0.5);
  EXPECT_TRUE(setup.m_SetColorMatrix);
  // This block exists for both families, so presence proves nothing; the change from -6.5 to 0.0
  // shows that its content was replaced.
  EXPECT_EQ(setup.m_ReadBarCode->m_dBlackOffset[2], 0.0);
  EXPECT_EQ(setup.m_BasicCalibration->m_iLiveGainOffsetMaxScans, -1);

  ASSERT_TRUE(setup.SelectFamily(33));
  EXPECT_EQ(setup.m_dMaxOriginalSpeed, 9.0);
  ASSERT_TRUE(setup.m_AlignmentCalibration);
  EXPECT_EQ(setup.m_AlignmentCalibration->m_dAlignmentValue, 18.0);
  EXPECT_EQ(setup.m_AlignmentCalibration->m_dTaskSpeed, 0.0);
  ASSERT_TRUE(setup.m_CalibrationColor);
  EXPECT_EQ(setup.m_CalibrationColor->m_uResolutionLimit, 300u);
  EXPECT_FALSE(setup.m_SetColorMatrix);

  // A copy holds every block with its lists.
  setup.m_ReadBarCode->m_AllowedSheets = {"7300C005"};
  const CalibrationSetup copy(setup);
  ASSERT_TRUE(copy.m_ReadBarCode);
  EXPECT_EQ(copy.m_ReadBarCode->m_AllowedSheets.size(), 1u);
  EXPECT_EQ(copy.m_dMaxOriginalSpeed, 9.0);
}

TEST(CalibrationSetup, AnUnknownFamilyIsLoggedAndChangesNothing) {
  TempDir dir;
  // Level 0 is enough for the refusal, which SelectFamily writes at level 0.
  log_Init("setup", "setup.log", dir.Path().string().c_str());
  TheLog().SetLogLevel(0);
  CalibrationSetup setup;
  // A known family goes first, so that there is something to lose when 14, the gap between 13 and
  // 15, is refused.
  ASSERT_TRUE(setup.SelectFamily(28));
  EXPECT_FALSE(setup.SelectFamily(14));
  // Logging is ended before the file is read back below.
  log_InitDisable();
  EXPECT_EQ(setup.m_dMaxOriginalSpeed, 9.0);
  EXPECT_TRUE(setup.m_OscilloscopeStitchAndAlignment);
  // Searching for the text allows for anything else on the line before it, while the line break
  // pins down its end.
  EXPECT_NE(TempDir::Read(dir.File("setup.log")).find("CalibrationSetup::SelectFamily - Family (14) not supported\n"),
            std::string::npos);
}

}  // namespace
