/*
 * Runs both light-profile methods from start to end on uniform pictures stored on disk and checks
 * line counts, profile sums, log text, return codes and debug files. The fixture's Make describes
 * a scanner, ties a calibration object to the fixture's settings and results, and writes a white
 * and a black picture for each scan mode into the load folder. Each test then changes one
 * condition, such as a missing picture, a warning limit or a cancel request, and runs a method.
 * Changes to the stored pictures have to follow Make, because it writes all four again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "calibration/basic/pc_aided_basic_calibration.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cancel.h"
#include "calibration/toolkit/picture_tiff.h"
#include "testing/basic_calibration_fixture.h"

namespace {

using qx::testing::BasicCalibrationTest;
using qx::testing::BasicScannerDescription;

// The methods run on stored patch pictures (the load path), so every step of the chain
// sees a known picture and the scanner is not asked to scan.
class LightProfileMethodsTest : public BasicCalibrationTest {
 protected:
  // The object gets plain pointers to the fixture's settings and results, so it must not outlive
  // the test. With colourOnly, byte 8 of page 0xC1 becomes 2, the value that makes the method skip
  // the gray chain.
  std::unique_ptr<CPCAidedBasicCalibration> Make(int kind = 7, bool colourOnly = false) {
    BasicScannerDescription d;
    d.kind = kind;
    d.pixels = {100, 100};
    d.resolution = 600;
    Describe(d);
    if (colourOnly) {
      auto c1 = scanner.m_InquiryPages.GetBuffer(0xC1);
      c1[8] = 2;
      scanner.m_InquiryPages.SetBuffer(0xC1, c1);
    }
    auto o = std::make_unique<CPCAidedBasicCalibration>(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(),
                                                        clock);
    o->m_pSettings = &settings;
    o->m_pResults = &results;
    std::filesystem::create_directories(folder + "/pictures");
    std::snprintf(o->m_szProgramPath, sizeof o->m_szProgramPath, "%s", (folder + "/pictures").c_str());
    o->m_SheetLayout.m_WhitePatch.Set(true, 0.5, 10.0, 5.0, 2.0);
    o->m_SheetLayout.m_BlackPatch.Set(true, 0.5, 10.0, 8.0, 2.0);
    settings.m_sLoadPath = folder + "/stored";
    std::filesystem::create_directories(settings.m_sLoadPath);
    for (const char* type : {"RGB", "gray"})
      for (const char* area : {"WhiteProfile", "BlackProfile"}) Store(area, type, area[0] == 'W' ? 200 : 10);
    return o;
  }
  // The file name has to match what the load path looks for, for example
  // WhiteProfileScan_RGB_600dpi.tif. A failed ASSERT leaves only this function; Make still carries
  // on.
  void Store(const std::string& area, const std::string& type, int level) {
    CPicture p;
    ASSERT_TRUE(p.MakePic(600, 200, 8, type == "RGB" ? PIC_RGB : PIC_GRAY, level, level, level));
    const std::string path = settings.m_sLoadPath + "/" + area + "Scan_" + type + "_600dpi.tif";
    ASSERT_TRUE(SavePicAsTiff(&p, path.c_str()));
  }

  tBasicCalibrationSettings settings;
  CResults_BasicCalibration results;
};

TEST_F(LightProfileMethodsTest, BothMethodsFillTheFourProfilesAndOnlyMethodOneRemovesStripes) {
  for (int method : {1, 2}) {
    results.Initialize();
    auto o = Make();
    // The log keeps growing over both passes. Searching from this position keeps the stripe
    // messages of method 1 from being found in the pass of method 2.
    const std::size_t from = LogText().size();
    const auto logged = [&](const std::string& text) { return LogText().find(text, from) != std::string::npos; };
    const int rc = method == 1 ? o->ScanAndCalcLightProfilesMethod1() : o->ScanAndCalcLightProfilesMethod2();
    ASSERT_EQ(rc, 0) << LogText();
    EXPECT_EQ(o->m_iCountLine_White_RGB, 100);
    EXPECT_EQ(o->m_iCountLine_Black_RGB, 100);
    EXPECT_EQ(o->m_iCountLine_White_GRAY, 100);
    EXPECT_EQ(o->m_iCountLine_Black_GRAY, 100);
    // The profile holds sums over lines: level 200 times 100 lines is 20000, and level 10 gives
    // 1000 for black. Index 5 is the third channel of pixel 1.
    EXPECT_EQ(o->WhiteAreaBuffer_RGB[5], 20000);
    EXPECT_EQ(o->BlackAreaBuffer_GRAY[199], 1000);
    EXPECT_EQ(logged("LightProfileRemoveColoredStribes"), method == 1) << method;
    EXPECT_EQ(logged("LightProfileRemoveLevelStribes"), method == 1) << method;
    EXPECT_TRUE(logged("LightProfileAddMissingValues done"));
  }
}

TEST_F(LightProfileMethodsTest, AColourOnlyScannerRunsTheColourChainOnly) {
  auto o = Make(7, true);
  // Without this picture a gray chain would have nothing to load for its white patch, so the
  // result 0 also shows that the chain did not run.
  std::filesystem::remove(settings.m_sLoadPath + "/WhiteProfileScan_gray_600dpi.tif");
  ASSERT_EQ(o->ScanAndCalcLightProfilesMethod2(), 0) << LogText();
  EXPECT_EQ(o->m_iCountLine_White_RGB, 100);
  EXPECT_EQ(o->m_iCountLine_White_GRAY, 0);
}

TEST_F(LightProfileMethodsTest, TheWarningLimitDecidesAtTheEnd) {
  struct Case {
    int limit, expected;
  };
  // The count is preset to 3 and the comparison is "at least": 3 reaches a limit of 3 and gives
  // 306, but stays below 10000.
  for (const Case& c : {Case{10000, 0}, Case{3, 306}}) {
    results.Initialize();
    results.m_iLightProfileBadCount = 3;
    settings.m_iLightProfileBadWarningCount = c.limit;
    auto o = Make();
    const int rc = o->ScanAndCalcLightProfilesMethod2();
    EXPECT_EQ(rc, c.expected == 0 ? 0 : MapOrmTestErrorIDToOrmResult(306)) << c.limit;
    EXPECT_EQ(o->m_iLastResult, 0);  // the warning verdict is not kept as the last result
  }
}

TEST_F(LightProfileMethodsTest, DebugPictureNumbersRestartWithEachMethodAndRunOnAcrossAreas) {
  settings.m_bSaveLightProfileTiffs = true;
  auto o = Make(7, true);
  // A start value other than 0 shows that the method resets the counter; otherwise the first
  // picture would be numbered 17.
  o->m_iPictureCounter = 17;
  ASSERT_EQ(o->ScanAndCalcLightProfilesMethod2(), 0) << LogText();
  const std::string pictures = folder + "/pictures/";
  EXPECT_TRUE(std::filesystem::exists(pictures + "00_WhiteProfileLoad_RGB_600dpi.tif"));
  // White: Load, ScratchesRemoved, Calced, MissingValuesAdded, FinalImage; black goes on at 05.
  EXPECT_TRUE(std::filesystem::exists(pictures + "05_BlackProfileLoad_RGB_600dpi.tif"));
  EXPECT_FALSE(std::filesystem::exists(pictures + "17_WhiteProfileLoad_RGB_600dpi.tif"));
}

TEST_F(LightProfileMethodsTest, MissingPatchesAndACancelEndTheMethodFirst) {
  auto o = Make();
  o->m_SheetLayout.m_WhitePatch.m_bValid = false;
  EXPECT_EQ(o->ScanAndCalcLightProfilesMethod1(), MapOrmTestErrorIDToOrmResult(306));
  EXPECT_EQ(o->m_iLastResult, MapOrmTestErrorIDToOrmResult(306));
  EXPECT_TRUE(Logged("ERROR: ScanAndCalcLightProfilesMethod1 white patch position not set"));
  // The patch check comes before the cancel check, so the patch must be valid again for the second
  // call to reach the cancel. Both return before any profile is filled, hence the line count of 0.
  o->m_SheetLayout.m_WhitePatch.m_bValid = true;
  CCancel::RequestCancel();
  EXPECT_EQ(o->ScanAndCalcLightProfilesMethod2(), MapOrmTestErrorIDToOrmResult(120));
  EXPECT_TRUE(o->m_bAbortRequested);
  EXPECT_EQ(o->m_iCountLine_White_RGB, 0);
}

}  // namespace
