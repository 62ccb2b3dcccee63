#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "calibration/basic/pc_aided_basic_calibration.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "testing/basic_calibration_fixture.h"

namespace {

using qx::testing::BasicCalibrationTest;
using qx::testing::BasicScannerDescription;

class LightProfileCleaningTest : public BasicCalibrationTest {
 protected:
  // An object of a scanner of the given kind (1 CCD, 7 CIS) with these settings and a
  // result record, calibrating mode slot 0.
  std::unique_ptr<CPCAidedBasicCalibration> Make(int kind = 1, int areaLength = 1000) {
    BasicScannerDescription d;
    d.kind = kind;
    Describe(d);
    auto o = std::make_unique<CPCAidedBasicCalibration>(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(),
                                                        clock);
    o->m_pSettings = &settings;
    o->m_pResults = &results;
    o->m_iAreaBufferLength = areaLength;
    o->m_iModeIndex = 0;
    o->m_bWhiteArea = true;
    o->m_strAreaName = "WhiteProfile";
    o->m_strAreaNameDpi = "WhiteProfile 600 dpi";
    return o;
  }
  // A picture of `width` pixels and `rows` rows, every byte `value`.
  static void Fill(CPicture& p, int width, int rows, PICTURE_DATA kind, int value, int resolution = 600) {
    ASSERT_TRUE(p.MakePic(resolution, width, rows, kind, value, value, value));
  }
  static std::uint8_t& At(CPicture& p, int row, int column) {
    return p.Data()[static_cast<std::size_t>(row) * static_cast<std::size_t>(p.m_iWidth * p.BytePerPixel()) +
                    static_cast<std::size_t>(column)];
  }
  static int Error306() { return MapOrmTestErrorIDToOrmResult(306); }

  tBasicCalibrationSettings settings;
  CResults_BasicCalibration results;
};

// ---- Scratch removal, column by column ----

TEST_F(LightProfileCleaningTest, WhiteRemovalKeepsTheHighestOfEqualBandsAndClearsTheRest) {
  std::vector<std::uint8_t> column;
  column.insert(column.end(), 60, 200);
  column.insert(column.end(), 50, 201);
  column.insert(column.end(), 3, 240);
  std::shuffle(column.begin(), column.end(), std::mt19937(7));
  EXPECT_FALSE(CPCAidedBasicCalibration::RemoveWhiteScratchesColumn(column.data(), 113, 1, 5));
  int kept200 = 0, kept201 = 0, zero = 0;
  for (std::uint8_t v : column) kept200 += v == 200, kept201 += v == 201, zero += v == 0;
  EXPECT_EQ(kept200, 60);
  EXPECT_EQ(kept201, 50);
  EXPECT_EQ(zero, 3);

  // The band is 200..204: a 205 beside the 200s and 201s is a scratch, a 204 is not.
  std::vector<std::uint8_t> edge(113, 200);
  edge[0] = 204;
  edge[1] = 205;
  edge[2] = 199;
  CPCAidedBasicCalibration::RemoveWhiteScratchesColumn(edge.data(), 113, 1, 5);
  EXPECT_EQ(edge[0], 204);
  EXPECT_EQ(edge[1], 0);
  EXPECT_EQ(edge[2], 0);
}

TEST_F(LightProfileCleaningTest, WhiteColumnsWithTooFewSamplesInTheBandAreRemovedWhole) {
  struct Case {
    int inBand, rows, other;
    bool whole;
  };
  // 24 of 100 rows in the best band: removed (24 < 25); 25 of 100: kept. Only
  // saturated samples never fill a window; only samples below 51 neither.
  for (const Case& c : {Case{24, 100, 30, true}, Case{25, 100, 30, false}, Case{0, 4, 255, true},
                        Case{0, 3, 255, false}, Case{0, 10, 50, true}}) {
    std::vector<std::uint8_t> column(static_cast<std::size_t>(c.rows), static_cast<std::uint8_t>(c.other));
    // The other samples spread so no five-level band of them beats the best one.
    for (int r = c.inBand; r < c.rows && c.other == 30; ++r) column[static_cast<std::size_t>(r)] = 0;
    for (int r = 0; r < c.inBand; ++r) column[static_cast<std::size_t>(r)] = 180;
    const bool whole = CPCAidedBasicCalibration::RemoveWhiteScratchesColumn(column.data(), c.rows, 1, 5);
    EXPECT_EQ(whole, c.whole) << c.inBand << '/' << c.rows << " other " << c.other;
    if (c.whole) {
      for (std::uint8_t v : column) EXPECT_EQ(v, 0);
    }
  }
}

TEST_F(LightProfileCleaningTest, BlackRemovalKeepsNothingAtTheTopOrAbove) {
  struct Case {
    int top, keptHigh, removedLow;
  };
  // CCD 30: the highest window is 25..29; CIS 50: 45..49.
  for (const Case& c : {Case{30, 29, 30}, Case{50, 49, 50}}) {
    std::vector<std::uint8_t> column(40, static_cast<std::uint8_t>(c.keptHigh));
    column[0] = static_cast<std::uint8_t>(c.removedLow);
    column[1] = static_cast<std::uint8_t>(c.keptHigh - 4);
    column[2] = 0;
    EXPECT_FALSE(CPCAidedBasicCalibration::RemoveBlackScratchesColumn(column.data(), 40, 1, c.top));
    EXPECT_EQ(column[0], 255) << c.top;
    EXPECT_EQ(column[1], c.keptHigh - 4) << c.top;
    EXPECT_EQ(column[2], 255) << c.top;
    EXPECT_EQ(column[3], c.keptHigh) << c.top;
  }
  // All samples at the top or above: no window counts, the column goes.
  std::vector<std::uint8_t> bright(8, 30);
  EXPECT_TRUE(CPCAidedBasicCalibration::RemoveBlackScratchesColumn(bright.data(), 8, 1, 30));
  for (std::uint8_t v : bright) EXPECT_EQ(v, 255);
  // The lowest of equal windows wins: two 8s and two 14s, the band 4..8 is kept.
  std::vector<std::uint8_t> two = {8, 8, 14, 14, 3, 20};
  CPCAidedBasicCalibration::RemoveBlackScratchesColumn(two.data(), 6, 1, 30);
  EXPECT_EQ(two, (std::vector<std::uint8_t>{8, 8, 255, 255, 255, 255}));
}

TEST_F(LightProfileCleaningTest, ScratchRemovalOfAPictureUsesTheScannerKindAndCountsWholeColumns) {
  for (int kind : {1, 7}) {
    auto o = Make(kind);
    o->m_bWhiteArea = false;
    CPicture p;
    Fill(p, 4, 8, PIC_GRAY, 10);
    for (int r = 0; r < 8; ++r) At(p, r, 1) = 40, At(p, r, 2) = 255;  // column 1: 40, column 2 saturated
    ASSERT_EQ(o->BlackLightProfileScanRemoveScratches(p), 0);
    EXPECT_EQ(At(p, 0, 0), 10);
    EXPECT_EQ(At(p, 0, 1), kind == 7 ? 40 : 255) << kind;
    EXPECT_EQ(At(p, 0, 2), 255);
    EXPECT_TRUE(Logged(std::string("MissingValueCount: ") + (kind == 7 ? "1" : "2"))) << kind;
  }
  auto o = Make();
  settings.m_bDisableLightProfileScansFiltering = true;
  CPicture p;
  Fill(p, 2, 4, PIC_GRAY, 255);
  EXPECT_EQ(o->WhiteLightProfileScanRemoveScratches(p, 5), 0);
  EXPECT_EQ(At(p, 0, 0), 255);
  settings.m_bDisableLightProfileScansFiltering = false;
  EXPECT_EQ(o->WhiteLightProfileScanRemoveScratches(p, 5), 0);
  EXPECT_EQ(At(p, 3, 1), 0);
  CPicture empty;
  EXPECT_EQ(o->WhiteLightProfileScanRemoveScratches(empty, 5), Error306());
  EXPECT_EQ(o->BlackLightProfileScanRemoveScratches(empty), Error306());
  EXPECT_TRUE(Logged("ERROR: WhiteLightProfileScanRemoveScratches missing picture"));
}

// ---- Simulated bad pixels ----

TEST_F(LightProfileCleaningTest, SimulatedBadPixelsOnlyWhenSwitchedOnAndStayInsideThePicture) {
  auto o = Make();
  CPicture p;
  Fill(p, 600, 3, PIC_GRAY, 200);
  EXPECT_EQ(o->AddSimulatedBadPixels(p), 0);
  for (int x = 0; x < 600; ++x) ASSERT_EQ(At(p, 0, x), 200);
  settings.m_bAddSimulatedBadPixels = true;
  settings.m_bDisableLightProfileScansFiltering = true;
  EXPECT_EQ(o->AddSimulatedBadPixels(p), 0);
  for (int x = 0; x < 600; ++x) ASSERT_EQ(At(p, 0, x), 200);
  settings.m_bDisableLightProfileScansFiltering = false;
  EXPECT_EQ(o->AddSimulatedBadPixels(p), 0);
  // Two cameras: D = 300, the first run starts at 100 with 5 and steps by 5 columns.
  EXPECT_EQ(At(p, 0, 99), 200);
  EXPECT_EQ(At(p, 0, 100), 5);
  EXPECT_EQ(At(p, 2, 131), 5);
  EXPECT_EQ(At(p, 1, 105), 10);
  for (int r = 1; r < 3; ++r)
    for (int x = 0; x < 600; ++x) ASSERT_EQ(At(p, r, x), At(p, 0, x)) << x;
  // A one-camera picture narrower than a run's offsets.
  CPicture small;
  Fill(small, 7, 2, PIC_RGB, 100);
  EXPECT_EQ(o->AddSimulatedBadPixels(small), 0);
}

// ---- Coloured stripes ----

TEST_F(LightProfileCleaningTest, ColouredStripesLeaveOutPixelsBeyondTheTolerance) {
  auto o = Make(1, 100);
  CPicture p;
  Fill(p, 100, 2, PIC_RGB, 200);
  std::vector<std::int32_t> profile(300);
  for (int k = 0; k < 100; ++k) profile[3 * k] = 20000, profile[3 * k + 1] = 20000, profile[3 * k + 2] = 10000;
  // maxDiff = 0.05 + 2 x 100 / 20000 = 0.06 (the red mean barely moves with these two).
  profile[3 * 10 + 1] = 21150;  // green ratio 1.0575: kept
  profile[3 * 11 + 2] = 11300;  // blue ratio 0.565: off by 0.065, removed
  profile[3 * 12] = -1;         // incomplete pixels are not judged
  int lines = 100;
  ASSERT_EQ(o->LightProfileRemoveColoredStribes(p, profile.data(), lines), 0);
  EXPECT_TRUE(Logged("MaxColorDiff  0.0600"));
  EXPECT_EQ(profile[31], 21150);
  EXPECT_EQ(profile[33], -1);
  EXPECT_EQ(profile[34], -1);
  EXPECT_EQ(profile[35], -1);
  EXPECT_EQ(At(p, 1, 34), 101);
  EXPECT_EQ(results.m_iColorStribesRemoved[0][1], 1);
  EXPECT_EQ(results.m_iLightProfileBadCount, 0);  // 1 is not above 300 x 1 %
  EXPECT_DOUBLE_EQ(o->m_dColorMean[0], 20000.0);

  // Gray pictures and CIS scanners are left alone; a picture past the buffer is refused.
  CPicture gray;
  Fill(gray, 100, 2, PIC_GRAY, 200);
  EXPECT_EQ(o->LightProfileRemoveColoredStribes(gray, profile.data(), lines), 0);
  CPicture wide;
  Fill(wide, 101, 2, PIC_RGB, 200);
  EXPECT_EQ(o->LightProfileRemoveColoredStribes(wide, profile.data(), lines), Error306());
  auto cis = Make(7, 100);
  profile[33] = 20000;
  EXPECT_EQ(cis->LightProfileRemoveColoredStribes(p, profile.data(), lines), 0);
  EXPECT_TRUE(Logged("skipped because CIS scanner"));
}

TEST_F(LightProfileCleaningTest, ColouredStripesAboveTheLimitRaiseTheWarningCount) {
  auto o = Make(1, 10);
  CPicture p;
  Fill(p, 10, 1, PIC_RGB, 200);
  std::vector<std::int32_t> profile(30, 20000);
  profile[1] = 21500;  // green ratio 1.075 against a mean of 1.0075: one pixel, 1 > 30 x 1 %
  int lines = 100;
  ASSERT_EQ(o->LightProfileRemoveColoredStribes(p, profile.data(), lines), 0);
  EXPECT_EQ(results.m_iColorStribesRemoved[0][1], 1);
  EXPECT_EQ(results.m_iLightProfileBadCount, 1);
}

TEST_F(LightProfileCleaningTest, WithoutARedLevelNoPixelIsJudged) {
  auto o = Make(1, 4);
  CPicture p;
  Fill(p, 4, 1, PIC_RGB, 0);
  std::vector<std::int32_t> profile = {0, 100, 100, 0, 100, 100, -1, 5, 5, 0, 7, 7};
  int lines = 100;
  ASSERT_EQ(o->LightProfileRemoveColoredStribes(p, profile.data(), lines), 0);
  EXPECT_EQ(profile[1], 100);
  EXPECT_EQ(results.m_iColorStribesRemoved[0][1], 0);
}

// ---- Missing values ----

TEST_F(LightProfileCleaningTest, GapsAreInterpolatedBetweenTheirNeighbours) {
  auto o = Make(1, 1000);
  CPicture p;
  Fill(p, 1000, 2, PIC_GRAY, 0);
  std::vector<std::int32_t> profile(1000, 1000);
  for (int x = 400; x < 1000; ++x) profile[static_cast<std::size_t>(x)] = 1400;
  profile[397] = profile[398] = profile[399] = -1;
  int lines = 100;
  ASSERT_EQ(o->LightProfileAddMissingValues(p, profile.data(), lines), 0);
  EXPECT_EQ(profile[397], 1100);
  EXPECT_EQ(profile[398], 1200);
  EXPECT_EQ(profile[399], 1300);
  EXPECT_EQ(At(p, 1, 398), 12);
  EXPECT_EQ(At(p, 1, 396), 0);  // only filled elements are written
  EXPECT_EQ(results.m_iCalcedFromNeighborGray[0][1], 3);
  EXPECT_EQ(results.m_iCalcedFromNeighborMaxWidthGray[0][1], 3);
  EXPECT_EQ(results.m_iSetToMeanGray[0][1], 0);
}

TEST_F(LightProfileCleaningTest, At600DpiGapsPast200AreSetToTheMeanAndTheWidestCountsTheLastTry) {
  auto o = Make(1, 2000);
  CPicture p;
  Fill(p, 2000, 1, PIC_GRAY, 0);
  std::vector<std::int32_t> profile(2000, 10000);
  // 250 elements inside the check range (301 .. W - 301), then 200 elements there.
  for (int x = 600; x < 850; ++x) profile[static_cast<std::size_t>(x)] = -1;
  for (int x = 1200; x < 1400; ++x) profile[static_cast<std::size_t>(x)] = -1;
  int lines = 100;
  ASSERT_EQ(o->LightProfileAddMissingValues(p, profile.data(), lines), 0);
  EXPECT_TRUE(Logged("elements included in limit check: pixel 301..1700"));
  // The 250 gap: none interpolated (their element before is missing once the start
  // moves in); all 250 take the mean. The 200 gap is interpolated flat.
  EXPECT_EQ(results.m_iSetToMeanGray[0][1], 250);
  EXPECT_EQ(results.m_iCalcedFromNeighborGray[0][1], 200);
  EXPECT_EQ(results.m_iCalcedFromNeighborMaxWidthGray[0][1], 200);
  for (int x = 600; x < 850; ++x) ASSERT_EQ(profile[static_cast<std::size_t>(x)], 10000);
  // maxGap 60 is exceeded by the widest gap and 200 filled > 2000 x 1 %: two warnings;
  // CalcLightProfile did not run, so its missing count (-1) adds none.
  EXPECT_EQ(results.m_iLightProfileBadCount, 2);
}

TEST_F(LightProfileCleaningTest, GapsAtTheStartOrEndOfAChannelTakeTheMean) {
  struct Case {
    bool colour;
    std::vector<int> missing;
  };
  // Gray: elements 0, 1 and the last; colour: the red of pixel 0 and 1, the blue of the last.
  for (const Case& c : {Case{false, {0}}, Case{false, {1}}, Case{false, {99}}, Case{true, {0}}, Case{true, {3}},
                        Case{true, {299}}}) {
    auto o = Make(1, 100);
    CPicture p;
    Fill(p, 100, 1, c.colour ? PIC_RGB : PIC_GRAY, 0);
    const int W = c.colour ? 300 : 100;
    std::vector<std::int32_t> profile(static_cast<std::size_t>(W), 0);
    for (int x = 0; x < W; ++x) profile[static_cast<std::size_t>(x)] = 5000 + 10 * (x / (c.colour ? 3 : 1));
    for (int m : c.missing) profile[static_cast<std::size_t>(m)] = -1;
    int lines = 100;
    ASSERT_EQ(o->LightProfileAddMissingValues(p, profile.data(), lines), 0);
    const int channel = c.missing[0] % (c.colour ? 3 : 1);
    const std::int32_t mean = static_cast<std::int32_t>(std::lround(o->m_dColorMean[channel]));
    EXPECT_EQ(profile[static_cast<std::size_t>(c.missing[0])], mean) << c.colour << ' ' << c.missing[0];
    EXPECT_EQ(c.colour ? results.m_iSetToMeanColor[0][1] : results.m_iSetToMeanGray[0][1], 1);
  }
}

TEST_F(LightProfileCleaningTest, AChannelWithoutAnyValueFailsTheFilling) {
  auto o = Make(1, 10);
  CPicture p;
  Fill(p, 10, 1, PIC_RGB, 0);
  std::vector<std::int32_t> profile(30, 5000);
  for (int x = 1; x < 30; x += 3) profile[static_cast<std::size_t>(x)] = -1;  // no green at all
  int lines = 100;
  EXPECT_EQ(o->LightProfileAddMissingValues(p, profile.data(), lines), Error306());
  EXPECT_TRUE(Logged("channel 1 has no value"));
  CPicture empty;
  EXPECT_EQ(o->LightProfileAddMissingValues(empty, profile.data(), lines), Error306());
}

// ---- Profile calculation ----

TEST_F(LightProfileCleaningTest, CalcLightProfileAveragesSamplesAndRemovesWholePixels) {
  auto o = Make(1, 40);
  CPicture p;
  Fill(p, 40, 3, PIC_RGB, 100);
  // Pixel 33 green: only 0 and 255; pixel 5 red: 100, 101, 255 (mean 100.5).
  At(p, 0, 100) = 0, At(p, 1, 100) = 255, At(p, 2, 100) = 0;
  At(p, 1, 15) = 101, At(p, 2, 15) = 255;
  std::vector<std::int32_t> profile(120, 77);
  int lines = 0;
  ASSERT_EQ(o->CalcLightProfile(p, profile.data(), lines), 0);
  EXPECT_EQ(lines, 100);
  EXPECT_EQ(profile[15], 10050);
  EXPECT_EQ(profile[16], 10000);
  for (int k = 99; k < 102; ++k) {
    EXPECT_EQ(profile[static_cast<std::size_t>(k)], -1) << k;
    EXPECT_EQ(At(p, 2, k), 100) << k;
  }
  EXPECT_EQ(results.m_iScanMissingValueColor[0][1], 3);
  EXPECT_EQ(results.m_iNumberOfPixels[0], 40);
}

TEST_F(LightProfileCleaningTest, CalcLightProfileLeavesTheTailOfANarrowPictureAtZero) {
  for (bool colour : {false, true}) {
    auto o = Make(1, 100);
    CPicture p;
    Fill(p, 90, 2, colour ? PIC_RGB : PIC_GRAY, 120);
    const int b = colour ? 3 : 1;
    std::vector<std::int32_t> profile(static_cast<std::size_t>(100 * b), -5);
    int lines = 0;
    ASSERT_EQ(o->CalcLightProfile(p, profile.data(), lines), 0);
    for (int x = 0; x < 90 * b; ++x) ASSERT_EQ(profile[static_cast<std::size_t>(x)], 12000);
    for (int x = 90 * b; x < 100 * b; ++x) ASSERT_EQ(profile[static_cast<std::size_t>(x)], 0) << colour << ' ' << x;
    EXPECT_EQ(colour ? results.m_iScanMissingValueColor[0][1] : results.m_iScanMissingValueGray[0][1], 0);
  }
}

TEST_F(LightProfileCleaningTest, CalcLightProfileWarnsOnlyAboveTheMissingLimit) {
  struct Case {
    int missing, warnings;
  };
  // L = 1000, limit 1 %: 10 missing is not above it, 11 is.
  for (const Case& c : {Case{10, 0}, Case{11, 1}}) {
    results.Initialize();
    auto o = Make(1, 1000);
    CPicture p;
    Fill(p, 1000, 2, PIC_GRAY, 150);
    for (int x = 0; x < c.missing; ++x) At(p, 0, 5 * x) = 0, At(p, 1, 5 * x) = 255;
    std::vector<std::int32_t> profile(1000);
    int lines = 0;
    ASSERT_EQ(o->CalcLightProfile(p, profile.data(), lines), 0);
    EXPECT_EQ(results.m_iScanMissingValueGray[0][1], c.missing);
    EXPECT_EQ(results.m_iLightProfileBadCount, c.warnings) << c.missing;
  }
}

TEST_F(LightProfileCleaningTest, CalcLightProfileLogsAWidthChangeAndGoesOn) {
  auto o = Make(1, 100);
  std::vector<std::int32_t> profile(100);
  int lines = 0;
  CPicture first, second;
  Fill(first, 100, 2, PIC_GRAY, 150);
  Fill(second, 98, 2, PIC_GRAY, 150);
  ASSERT_EQ(o->CalcLightProfile(first, profile.data(), lines), 0);
  ASSERT_EQ(o->CalcLightProfile(second, profile.data(), lines), 0);
  EXPECT_TRUE(Logged("WhiteProfile 600 dpi gray number of pixels mismatch: 100 <> 98"));
  EXPECT_EQ(results.m_iNumberOfPixels[0], 100);
  EXPECT_EQ(profile[97], 15000);

  // Too wide, or no picture: 306 and the profile untouched.
  CPicture wide, empty;
  Fill(wide, 101, 2, PIC_GRAY, 150);
  profile.assign(100, 7);
  EXPECT_EQ(o->CalcLightProfile(wide, profile.data(), lines), Error306());
  EXPECT_EQ(o->CalcLightProfile(empty, profile.data(), lines), Error306());
  EXPECT_EQ(profile[0], 7);
  EXPECT_TRUE(Logged("ERROR: CalcLightProfile missing picture"));
}

// ---- Level stripes ----

TEST_F(LightProfileCleaningTest, LevelStripesLeaveOutPixelsOffTheTrimmedWindowMean) {
  auto o = Make(1, 1000);
  CPicture p;
  Fill(p, 1000, 2, PIC_GRAY, 218);
  std::vector<std::int32_t> profile(1000, 21800);
  profile[500] = 20000;  // limits 20610 and 22990
  int scale = 100;
  ASSERT_EQ(o->LightProfileRemoveLevelStribes(p, profile.data(), scale), 0);
  EXPECT_EQ(profile[500], -1);
  EXPECT_EQ(At(p, 1, 500), 102);
  EXPECT_EQ(results.m_iLevelStribesRemovedGray[0][1], 1);
  EXPECT_TRUE(Logged("number of bad leveled pixels removed: 1"));

  // A black window whose mean is above 30 levels is not examined.
  o->m_bWhiteArea = false;
  profile.assign(1000, 21800);
  profile[500] = 20000;
  ASSERT_EQ(o->LightProfileRemoveLevelStribes(p, profile.data(), scale), 0);
  EXPECT_EQ(profile[500], 20000);
  EXPECT_EQ(results.m_iLevelStribesRemovedGray[0][0], 0);

  // No picture is 306; CIS scanners only log (the scanner is described anew as CIS).
  CPicture empty;
  EXPECT_EQ(o->LightProfileRemoveLevelStribes(empty, profile.data(), scale), Error306());
  auto cis = Make(7, 1000);
  EXPECT_EQ(cis->LightProfileRemoveLevelStribes(p, profile.data(), scale), 0);
  EXPECT_EQ(profile[500], 20000);
  EXPECT_TRUE(Logged("Note: LightProfileRemoveLevelStribes skipped because CIS scanner"));
}

TEST_F(LightProfileCleaningTest, LevelStripeWindowsTrimAFifthAtEachEndAndNeedMoreThanTwentyLevels) {
  // 100 pixels: one window, pixels 0..39. 25 valid levels: 5 of 30000 and 5 of 10000 are
  // trimmed, so a 22500 stays inside the limits (untrimmed it would fall out).
  auto o = Make(1, 100);
  CPicture p;
  Fill(p, 100, 1, PIC_GRAY, 218);
  std::vector<std::int32_t> profile(100, 21800);
  for (int x = 0; x < 15; ++x) profile[static_cast<std::size_t>(x)] = -1;
  for (int x = 15; x < 20; ++x) profile[static_cast<std::size_t>(x)] = 30000;
  for (int x = 20; x < 25; ++x) profile[static_cast<std::size_t>(x)] = 10000;
  profile[30] = 22500;
  int scale = 100;
  ASSERT_EQ(o->LightProfileRemoveLevelStribes(p, profile.data(), scale), 0);
  EXPECT_EQ(results.m_iLevelStribesRemovedGray[0][1], 10);
  EXPECT_EQ(profile[30], 22500);
  EXPECT_EQ(profile[15], -1);
  EXPECT_EQ(profile[24], -1);

  // 20 valid levels: the window is not examined.
  profile.assign(100, 21800);
  for (int x = 0; x < 20; ++x) profile[static_cast<std::size_t>(x)] = -1;
  profile[25] = 20000;
  ASSERT_EQ(o->LightProfileRemoveLevelStribes(p, profile.data(), scale), 0);
  EXPECT_EQ(profile[25], 20000);
  // Pixels past the examined range are never looked at.
  profile.assign(100, 21800);
  profile[60] = 20000;
  ASSERT_EQ(o->LightProfileRemoveLevelStribes(p, profile.data(), scale), 0);
  EXPECT_EQ(profile[60], 20000);
}

}  // namespace
