/*
 * Checks how CPCAidedBasicCalibration prepares, runs and repeats its black and white area scan.
 * The first three tests call static functions with plain values: the choice of the light profile
 * method, the scan windows, and the merging of a later pass into the sums. The others run scans on
 * an object that Make wires to the fake scanner, and judge them by the result code, the commands
 * the fake received, the line counts and the sums. Make serves a default page, so a test that
 * needs other lines must replace it after calling Make.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "calibration/basic/pc_aided_basic_calibration.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cancel.h"
#include "testing/basic_calibration_fixture.h"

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
    // 7 is a marker: it must survive when no method is chosen, while a successful choice
    // overwrites it with 10000.
    s.m_iLightProfileBadWarningCount = 7;
    // The return value tells whether the settings were filled. Family 12 gets false and keeps -1,
    // so a caller can still see that no method was found.
    EXPECT_EQ(CPCAidedBasicCalibration::ChooseLightProfileMethod(c.harlo, c.cis, c.family, s), !c.limits.empty());
    EXPECT_EQ(s.m_iLightProfileMethod, c.method);
    EXPECT_EQ(s.m_iLightProfileBadWarningCount, c.limits.empty() ? 7 : 10000);
    if (c.limits.empty()) continue;
    // The order here must match the limits lists in the cases above. The eighth entry, the maximum
    // width, is 0.01 in the three cases that have limits.
    const double got[10] = {s.m_dLimitScanMissingValueColor,   s.m_dLimitScanMissingValueGray,
                            s.m_dLimitColorStribesRemoved,     s.m_dLimitLevelStribesRemovedColor,
                            s.m_dLimitLevelStribesRemovedGray, s.m_dLimitCalcedFromNeighborColor,
                            s.m_dLimitCalcedFromNeighborGray,  s.m_dLimitCalcedFromNeighborMaxWidth,
                            s.m_dLimitSetToMeanColor,          s.m_dLimitSetToMeanGray};
    for (int i = 0; i < 10; ++i) EXPECT_DOUBLE_EQ(got[i], c.limits[static_cast<std::size_t>(i)]) << i;
  }
  // A method the settings name stays.
  tBasicCalibrationSettings named;
  // 0 counts as a named method, only -1 asks for a choice. The same inputs that gave method 2
  // above must therefore change nothing.
  named.m_iLightProfileMethod = 0;
  EXPECT_FALSE(CPCAidedBasicCalibration::ChooseLightProfileMethod(true, true, 28, named));
  EXPECT_EQ(named.m_iLightProfileMethod, 0);
}

TEST(BlackWhiteAreaScanTest, TheWindowsFollowTheSheetsPatches) {
  CSheetLayout layout;
  // Top 5.0 and height 2.0, so the main window is expected to run from 5.0 to 7.0.
  layout.m_WhitePatch.Set(true, 0, 10, 5.0, 2.0);
  auto w = CPCAidedBasicCalibration::BlackWhiteAreaWindows(layout, true, 600);
  EXPECT_TRUE(w.blackStrip);
  EXPECT_DOUBLE_EQ(w.mainTop, 5.0);
  EXPECT_DOUBLE_EQ(w.mainTop + w.mainHeight, 7.0);
  // The strip lies inside the white window, 0.5 in from both ends: 5.0 + 0.5 = 5.5 and 7.0 - 0.5 =
  // 6.5.
  EXPECT_DOUBLE_EQ(w.stripTop, 5.5);
  EXPECT_DOUBLE_EQ(w.stripTop + w.stripHeight, 6.5);
  // Neither a black patch nor the lamp off: no strip, the default window.
  for (const auto& [dpi, top] : {std::pair{600, 8.75}, std::pair{300, 8.0}}) {
    // The layout still has its white patch, but with the second argument false the patch at 5.0 no
    // longer sets the window. The top then depends on the resolution and the height stays 8.0.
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
  // The flag outweighs the black patch: the strip moves from the patch at 9.0 to 8.17.
  w = CPCAidedBasicCalibration::BlackWhiteAreaWindows(black, true, 600);
  EXPECT_DOUBLE_EQ(w.stripTop, 8.17) << "lamp off without a white patch";
}

TEST(BlackWhiteAreaScanTest, LaterPassesAreRescaledToTheFirstCountAndKeptWhereLarger) {
  std::vector<std::int32_t> merged = {1000, 1000, 1000};
  // 50 lines to the first pass's 100: doubled, plus a half, truncated.
  const std::vector<std::int32_t> pass = {400, 600, 501};
  // The factor is 100 / 50 = 2. 400 becomes 800 and loses to the 1000 already there, 600 becomes
  // 1200 and 501 becomes 1002, which both replace it.
  EXPECT_TRUE(CPCAidedBasicCalibration::MergeWhitePass(merged.data(), pass.data(), 3, 100, 50));
  EXPECT_EQ(merged, (std::vector<std::int32_t>{1000, 1200, 1002}));
  // A pass without lines is not merged (it would divide by zero).
  const std::vector<std::int32_t> empty = {9000, 9000, 9000};
  // 9000 is larger than the merged values, so a wrongly accepted pass would show in the sums
  // below.
  EXPECT_FALSE(CPCAidedBasicCalibration::MergeWhitePass(merged.data(), empty.data(), 3, 100, 0));
  EXPECT_EQ(merged, (std::vector<std::int32_t>{1000, 1200, 1002}));
}

}  // namespace

namespace {

using qx::testing::BasicCalibrationTest;
using qx::testing::BasicScannerDescription;
using qx::testing::Bytes;

class BlackWhiteAreaPassTest : public BasicCalibrationTest {
 protected:
  // Builds a calibration object on a 300 dpi scanner of kind 1. `byte8` overwrites byte 8 of
  // inquiry page 0xC1; a negative value leaves the page as Describe made it.
  std::unique_ptr<CPCAidedBasicCalibration> Make(int byte8) {
    BasicScannerDescription d;
    d.kind = 1;
    d.resolution = 300;
    // 100 lines of 600 bytes, that is two cameras of 100 RGB pixels. The page below is served in
    // chunks of the same size.
    d.bufferSize = 100 * 600;
    Describe(d);
    // One byte count a camera for both passes: 100 gray pixels, 33 colour ones.
    fake.SetReadData(0xFF, 2, {0, 100, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    if (byte8 >= 0) {
      Bytes c1 = scanner.m_InquiryPages.GetBuffer(0xC1);
      c1[8] = static_cast<std::uint8_t>(byte8);
      scanner.m_InquiryPages.SetBuffer(0xC1, c1);
    }
    auto o = std::make_unique<CPCAidedBasicCalibration>(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(),
                                                        clock);
    settings.m_iLightProfileMethod = 0;
    // The object is given the addresses of fixture members, so it must not be used after the
    // fixture is gone.
    o->m_pSettings = &settings;
    o->m_pResults = &results;
    o->m_iCameraPhysicalPixels[0] = o->m_iCameraPhysicalPixels[1] = 100;
    // White, then black: 2,000 RGB lines of each.
    Bytes page(2000 * 600, 200);
    page.insert(page.end(), 2000 * 600, 10);
    fake.SetScanPage(page, 100 * 600);
    return o;
  }
  tBasicCalibrationSettings settings;
  CResults_BasicCalibration results;
};

TEST_F(BlackWhiteAreaPassTest, AFirstPassThatFailsIsTheResultAndNothingIsCopied) {
  auto o = Make(-1);
  o->m_iAreaScanPasses = 3;
  CCancel::RequestCancel();
  // Counted after Make, so that commands sent during the setup do not matter.
  const std::size_t before = fake.Commands().size();
  EXPECT_EQ(o->ScanBlackWhiteArea(), MapOrmTestErrorIDToOrmResult(120));
  EXPECT_TRUE(o->m_bAbortRequested);
  EXPECT_EQ(fake.Commands().size(), before) << "no scan and no paper movement";
}

TEST_F(BlackWhiteAreaPassTest, ByteEightTwoRunsTheColourPassOnly) {
  // Value 1 is the counter-check: with it the gray pass runs too, which shows that the missing
  // gray lines come from value 2.
  for (const int byte8 : {2, 1}) {
    SCOPED_TRACE(byte8);
    auto o = Make(byte8);
    EXPECT_EQ(o->ScanBlackWhiteArea_Impl(), 0);
    EXPECT_GT(o->m_iCountLine_White_RGB, 0);
    EXPECT_GT(o->m_iCountLine_Black_RGB, 0);
    EXPECT_EQ(o->m_iCountLine_White_GRAY > 0, byte8 != 2);
    EXPECT_EQ(o->m_iScanWindowSelect, 0);
  }
}

TEST_F(BlackWhiteAreaPassTest, AFailedSheetFeedEndsThePassesWithTheFirstPassesSums) {
  auto o = Make(-1);
  // Three passes are requested so that a sheet feed is needed after the first one.
  o->m_iAreaScanPasses = 3;
  // The fake's sheet never reaches the end: the feed after the first pass fails.
  const int result = o->ScanBlackWhiteArea();
  EXPECT_NE(result, 0);
  EXPECT_EQ(CommandsOf(0x1B).size(), 2u) << "one colour and one gray reading";
  EXPECT_GT(o->m_iCountLine_White_RGB, 0);
  // White lines are 200 throughout, so a sum is 200 times its line count. This holds only if sums
  // and count come from the same pass.
  EXPECT_EQ(o->WhiteAreaBuffer_RGB[0], 200 * o->m_iCountLine_White_RGB);
  EXPECT_EQ(o->WhiteAreaBuffer_GRAY[0], 200 * o->m_iCountLine_White_GRAY);
}

TEST_F(BlackWhiteAreaPassTest, AMeasurementWithoutWhiteIsRepeatedThreeTimesThenFails) {
  auto o = Make(-1);
  // Only dark lines: the white level check zeroes the colour count every time.
  fake.SetScanPage(Bytes(4000 * 600, 10), 100 * 600);
  // A value of 10 lies far below the white level limit of 50 for kind 1, so no repeat can succeed
  // and the error remains after the last one.
  EXPECT_EQ(o->ScanBlackWhiteArea(), MapOrmTestErrorIDToOrmResult(306));
  EXPECT_EQ(o->m_iCountLine_White_RGB, 0);
  EXPECT_TRUE(o->m_bSaveTiff) << "the repeats keep their pictures";
  // The first measurement and three repeats, each a colour and a gray reading but the
  // first (it fails after its colour reading).
  EXPECT_EQ(CommandsOf(0x1B).size(), 1u + 3u * 2u);
}

}  // namespace
