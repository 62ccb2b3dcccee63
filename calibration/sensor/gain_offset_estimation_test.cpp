/*
 * Drives the estimating gain/offset calibration of a CIS scanner against a scripted fake scanner
 * and checks words, levels, verdicts and commands. The early tests plant histograms, line profiles
 * and earlier steps straight into the engine, so one rule can be checked with hand-made numbers.
 * The raw scan tests go through InitScan_E0 and DoScan_E0 with lines made by a lambda and then
 * look at the averaged profile or at the commands sent. The last group attaches an optics model
 * whose levels follow the words written, which closes the loop for TestEstimate and
 * FullCalibration. Several tests set m_iStepNumber by hand, because an estimate reads the steps
 * already there and writes its new values one step further on.
 */
#include "calibration/sensor/gain_offset_estimation.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command/set_window_parms.h"
#include "calibration/sensor/cis_start_stop_calibration.h"
#include "calibration/toolkit/cancel.h"
#include "testing/calibration_optics_model.h"
#include "testing/sensor_calibration_fixture.h"

namespace {

using qx::testing::Bytes;

class GainOffsetEstimationTest : public qx::testing::SensorCalibrationTest {
 protected:
  void SetUp() override {
    SensorCalibrationTest::SetUp();
    // The paper waits at the scan position (status 48).
    Bytes status(21, 0);
    status[1] = 48;
    // DoScanning takes its paper status from this block, and 48 is one of the values it accepts
    // without moving paper. A test that wants another start replaces the whole block, as
    // APaperWaitingAtTheStartIsNotMoved does.
    fake.SetReadData(0x80, 0, status);
  }
  // A profile of one colour-only camera of 110 pixels whose colours all hold `values`
  // from pixel 0 on (the rest 0), histograms from the same values.
  void Profile(CCisGainOffsetCalibration& e, const std::vector<int>& values) {
    // Fills the line profile and the camera edges and leaves m_Hist alone. GetAverage reads m_Hist
    // while GetAverage_Black reads this profile, so a test that needs both levels calls Histogram
    // as well.
    e.m_pLPF = std::make_unique<CLPF>(110, kDpi);
    for (int colour = 0; colour < 4; ++colour)
      for (std::size_t p = 0; p < values.size(); ++p) e.m_pLPF->m_pData[colour][p] = static_cast<std::uint8_t>(values[p]);
    e.m_iCameraEdge[0] = 0;
    // Edge c + 1 ends camera c, so camera 0 gets pixels 0 to 109 and the others get an empty range
    // at 110.
    for (int c = 1; c <= 8; ++c) e.m_iCameraEdge[c] = 110;
  }
  static void Histogram(CCisGainOffsetCalibration& e, int colour, int camera, std::initializer_list<std::pair<int, int>> bins) {
    // The 256 bins are cleared first, so a second call on the same engine replaces the earlier
    // counts instead of adding to them. A value listed twice keeps its last count.
    std::fill(e.m_Hist[colour][camera], e.m_Hist[colour][camera] + 256, 0u);
    for (const auto& [value, count] : bins) e.m_Hist[colour][camera][value] = static_cast<std::uint32_t>(count);
  }
  // Steps with a light-on level of colour 0 for camera 0 at the given gains.
  static void Steps(CCisGainOffsetCalibration& e, std::initializer_list<std::pair<int, double>> steps) {
    int s = 0;
    for (const auto& [gain, level] : steps) {
      // Sets and results are made only where none exists, because the constructor has already
      // filled set 0 and a replacement would drop its start words.
      if (!e.m_pGainOffset[s]) e.m_pGainOffset[s] = std::make_unique<CGainOffset>(2);
      if (!e.m_pResult[s]) e.m_pResult[s] = std::make_unique<CGainOffsetResult>(2);
      e.SetGain(s, 0, 0, gain);
      // The level goes to colours 0, 1 and 2 alike, so an estimate that looks across the three
      // colours finds the same number in each.
      for (int colour = 0; colour < 3; ++colour) e.m_pResult[s]->Level(0, colour) = level;
      ++s;
    }
    e.m_iFirstLightStep = 0;
    // The step number ends one past the last step written. Tests whose estimate starts from the
    // last step set it back by hand, for example to 1 after two steps.
    e.m_iStepNumber = s;
  }
};

// ---- Start values -------------------------------------------------------------------------

TEST_F(GainOffsetEstimationTest, StartValuesFollowTheFamily) {
  struct Case {
    int family;
    int type;
    int colourGain, grayGain, offset;
  };
  const Case cases[] = {{1, 7, 240, 180, 180},  {8, 8, 240, 180, 180},  {12, 7, 15, 15, 160}, {27, 7, 15, 15, 160},
                        {35, 7, 15, 15, 160}, {28, 7, 210, 210, 180}, {36, 7, 210, 210, 180}, {255, 7, 210, 210, 180}};
  for (const Case& t : cases) {
    // The type must be in place before Describe, and Describe before the engine is constructed,
    // since the constructor fills set 0 from what the scanner reports.
    m_type = t.type;
    Describe(2, t.family, 1);
    CCisGainOffsetCalibration e(&scanner);
    const CGainOffset& v = *e.m_pGainOffset[0];
    // The words lie flat: 32 for a camera, 8 for a colour group within it. Camera 1's red words
    // therefore start at 32 + kRed * 8.
    for (int c = 0; c < 2; ++c) {
      EXPECT_EQ(v.Data()[c * 32 + CGainOffset::kRed * 8 + CGainOffset::kEvenGain], t.colourGain) << t.family;
      EXPECT_EQ(v.Data()[c * 32 + CGainOffset::kRed * 8 + CGainOffset::kOddGain], t.colourGain) << t.family;
      EXPECT_EQ(v.Data()[c * 32 + CGainOffset::kMono * 8 + CGainOffset::kEvenGain], t.grayGain) << t.family;
      EXPECT_EQ(v.Data()[c * 32 + CGainOffset::kRed * 8 + CGainOffset::kEvenOffset], t.offset) << t.family;
      EXPECT_EQ(v.Data()[c * 32 + CGainOffset::kMono * 8 + CGainOffset::kOddOffset], t.offset) << t.family;
      // Green holds no gain or offset right after construction. Only the red and mono groups are
      // set at that point, and InitGainOffset fills the rest below.
      for (int w : {0, 1, 4, 5}) EXPECT_EQ(v.Data()[c * 32 + CGainOffset::kGreen * 8 + w], 0) << t.family;
    }
    // InitGainOffset spreads camera A's colour values into green and blue.
    e.InitGainOffset();
    // v refers to set 0 itself, so this read sees the new words only if InitGainOffset changes
    // that set in place. The index 1 * 32 picks the second camera's block.
    EXPECT_EQ(v.Data()[1 * 32 + CGainOffset::kBlue * 8 + CGainOffset::kOddGain], t.colourGain);
  }
  // Not a CIS scanner: the plain start words everywhere.
  m_type = 3;
  Describe(2, 1, 1);
  CCisGainOffsetCalibration e(&scanner);
  const short* v = e.m_pGainOffset[0]->Data();
  for (int g = 0; g < 4; ++g) {
    EXPECT_EQ(v[g * 8 + CGainOffset::kEvenGain], 190);
    EXPECT_EQ(v[g * 8 + CGainOffset::kEvenOffset], 190);
    EXPECT_EQ(v[g * 8 + CGainOffset::kOddGain], 130);
    EXPECT_EQ(v[g * 8 + CGainOffset::kOddOffset], 150);
  }
}

// ---- Levels and verdicts ------------------------------------------------------------------

TEST_F(GainOffsetEstimationTest, TheLightLevelIsTheBrightestTenthOfAtLeastTenValues) {
  // Nine values are one too few and give 0. With ten, a tenth is one value, the 240. With twenty
  // it is two values, 240 and 230, with mean 235. With the light off the same twenty give the
  // plain mean, 2270 / 20 = 113.5.
  CCisGainOffsetCalibration e(&scanner);
  e.m_bLightOff = false;
  Histogram(e, 0, 0, {{100, 8}, {240, 1}});
  EXPECT_EQ(e.GetAverage(0, 0), 0.0);
  Histogram(e, 0, 0, {{100, 9}, {240, 1}});
  EXPECT_EQ(e.GetAverage(0, 0), 240.0);
  Histogram(e, 0, 0, {{100, 18}, {240, 1}, {230, 1}});
  EXPECT_EQ(e.GetAverage(0, 0), 235.0);
  e.m_bLightOff = true;
  EXPECT_EQ(e.GetAverage(0, 0), (1800.0 + 470.0) / 20.0);
  Histogram(e, 0, 0, {});
  EXPECT_EQ(e.GetAverage(0, 0), 0.0);
}

TEST_F(GainOffsetEstimationTest, ALitCameraIsInRangeWithOneColourNearTheTargetAndNoneClipping) {
  Describe(1, 255, 2);
  // 230 lies 5 from the target of 225, inside the spread of 10. 236 lies 11 away and is also above
  // the clipping limit of 235, so that one colour spoils the camera. The other two colours at 100
  // are neither in range nor clipping.
  for (int top : {230, 236}) {
    CCisGainOffsetCalibration e(&scanner);
    e.m_bLightOff = false;
    Profile(e, std::vector<int>(110, 100));
    Histogram(e, 0, 0, {{top, 20}});
    Histogram(e, 1, 0, {{100, 20}});
    Histogram(e, 2, 0, {{100, 20}});
    CGainOffsetResult record(1);
    e.GetIntensities(&record);
    EXPECT_EQ(e.m_bAllInWishedRange, top == 230) << top;
    EXPECT_EQ(e.m_iCameraErrors[0], top == 230 ? 0 : 1) << top;
    EXPECT_EQ(record.Level(0, 0), top);
    // Each level here is above 60 and none is below 10, so only the bright flag is raised, even
    // for the camera judged in range. The two flags are independent of the verdict.
    EXPECT_TRUE(e.m_bTooBright);
    EXPECT_FALSE(e.m_bTooDark);
  }
  EXPECT_TRUE(log.Has("--Light intensities: Camera A, iColorsInRange = 1, iColorsClipping = 0, bCameraInRange = true"));
  EXPECT_TRUE(log.Has("--Light intensities: Camera A, iColorsInRange = 0, iColorsClipping = 1, bCameraInRange = false"));
}

TEST_F(GainOffsetEstimationTest, DarkBlackLevelsClipBelowFiveAndAreInRangeWithinTenOfFifteen) {
  Describe(1, 255, 2);
  struct Case {
    int sum;  // over the 10 pixels of the dark window
    bool inRange;
  };
  // The dark window is the camera less its last 100 pixels: pixels 0..9.
  for (const Case& t : {Case{49, false}, Case{50, true}, Case{250, true}, Case{251, false}}) {
    CCisGainOffsetCalibration e(&scanner);
    e.m_bLightOff = true;
    std::vector<int> values(110, 0);
    // Spreads the sum over ten pixels in whole steps. 49 gives nine pixels of 5 and one of 4, mean
    // 4.9, which clips. 251 gives one of 26 and nine of 25, mean 25.1, just past 15 + 10. The
    // means 5.0 and 25.0 are the accepted ends.
    for (int p = 0; p < 10; ++p) values[static_cast<std::size_t>(p)] = t.sum / 10 + (p < t.sum % 10 ? 1 : 0);
    Profile(e, values);
    // With the light off the histogram level of 20 has no part in the verdict. It lies between 10
    // and 60, so it raises neither the dark nor the bright flag.
    for (int colour = 0; colour < 3; ++colour) Histogram(e, colour, 0, {{20, 10}});
    CGainOffsetResult record(1);
    e.GetIntensities(&record);
    EXPECT_DOUBLE_EQ(record.Black(0, 1), t.sum / 10.0);
    EXPECT_EQ(e.m_bAllInWishedRange, t.inRange) << t.sum;
  }
  EXPECT_TRUE(log.Has("--Dark intensities: Camera A, iColorsInRange = 0, iColorsClipping = 3, bCameraInRange = false"));
  EXPECT_TRUE(log.Has("--Dark intensities: Camera A, iColorsInRange = 0, iColorsClipping = 0, bCameraInRange = false"));
}

TEST_F(GainOffsetEstimationTest, ABlackLevelBelowATenthFailsTheBlackTest) {
  Describe(1, 255, 2);
  CCisGainOffsetCalibration e(&scanner);
  e.m_bLightOff = true;
  Profile(e, std::vector<int>(110, 0));
  EXPECT_EQ(e.TestBlackValues(), 37168);
  EXPECT_TRUE(e.m_bCalibrationFailed);
  // The test goes on after the first bad colour and counts one error for each of colours 0 to 2.
  // GetIntensities differs in this, adding at most one error to a camera.
  EXPECT_EQ(e.m_iCameraErrors[0], 3);
  EXPECT_TRUE(log.Has("ERROR: GetAverage_Black( iCamera A , iColor 2 ) < 0.1"));
}

// ---- The raw scan -------------------------------------------------------------------------

class GainOffsetRawScanTest : public GainOffsetEstimationTest {
 protected:
  void SetUp() override {
    GainOffsetEstimationTest::SetUp();
    Describe(2, 255, 2);
  }
  // Takes one colour pass without DoScanning, so neither the paper check nor the writing of gain
  // and offset words gets in the way. A failed InitScan_E0 ends it there, since no scan has been
  // started that DoScan_E0 could read.
  int Scan(CCisGainOffsetCalibration& e) {
    e.m_iColorPass = 0;
    const int init = e.InitScan_E0();
    if (init != 0) return init;
    return e.DoScan_E0();
  }
};

TEST_F(GainOffsetRawScanTest, TheWindowLiesHalfAnInchAboveTheWhitePatchEndAtOneHundredLinesAnInch) {
  CCisGainOffsetCalibration e(&scanner);
  // The last two numbers add up to the patch end at 5.0 inches. InitScan_E0 takes half an inch
  // off, which gives 4.5 inches, or 5400 in the window's units of 1/1200 inch.
  e.m_Sheet.m_WhitePatch.Set(true, 0.0, 10.0, 3.0, 2.0);
  ScanLines([](int, int, int, int) { return 100; }, 2);
  ASSERT_EQ(Scan(e), 0);
  std::vector<qx::testing::ReceivedCommand> windows;
  for (const auto& c : fake.Commands())
    if (c.cdb[0] == 0x24) windows.push_back(c);
  ASSERT_EQ(windows.size(), 1u);
  nsTAVI::CSetWindowParms w(static_cast<std::uint16_t>(windows[0].data.size()));
  w.SetWindowBuffer(windows[0].data.data(), windows[0].data.size());
  w.UnformatBuffer();
  EXPECT_EQ(w.GetParm(nsTAVI::kWinResolutionY), 100);
  EXPECT_EQ(w.GetParm(nsTAVI::kWinResolutionX), kDpi);
  // The window length is one inch, so at 100 lines an inch it covers about 100 lines.
  EXPECT_EQ(w.GetParm(nsTAVI::kWinLength), 1200);
  EXPECT_NEAR(static_cast<double>(w.GetParm(nsTAVI::kWinOffsetY)), 4.5 * 1200, 10.0);
  // The one-time line resolution is spent.
  EXPECT_FALSE(scanner.m_bPendingYResolution);
  bool scanE0 = false;
  for (const auto& c : fake.Commands()) scanE0 |= c.cdb[0] == 0x1B && !c.data.empty() && c.data[0] == 0xE0;
  EXPECT_TRUE(scanE0);
}

TEST_F(GainOffsetRawScanTest, LinesAreAveragedRoundingHalfUpAndAnEndOfMediumEndsTheReadNormally) {
  // Pixel 5 of camera A: 50 then 51 (101 over 2 lines gives 51); every pixel over 30
  // lines elsewhere.
  for (int lines : {2, 30}) {
    // Pixel 5 rounds up in both runs: (101 + 1) / 2 = 51 for 2 lines, and (1515 + 15) / 30 = 51
    // for 30 lines. Truncation without the added half would give 50 each time.
    CCisGainOffsetCalibration e(&scanner);
    ScanLines([](int c, int k, int p, int l) { return c == 0 && p == 5 ? 50 + l % 2 : 10 * k + l % 3; }, lines);
    // The fake runs out of lines below the number to average, so the read ends through the
    // end-of-medium code. Scan must still return 0 and leave a finished profile.
    ASSERT_EQ(Scan(e), 0) << lines;
    ASSERT_TRUE(e.m_pLPF);
    EXPECT_EQ(e.m_pLPF->m_iSize, 2 * kPixels);
    EXPECT_EQ(e.m_pLPF->m_pData[0][5], 51) << lines;
    // 0, 1, 2 repeated: 30 lines average to 1; 2 lines (0 and 1) give (1 + 1) / 2 = 1.
    EXPECT_EQ(e.m_pLPF->m_pData[2][7], 21) << lines;
    EXPECT_EQ(e.m_iCameraEdge[1], kPixels);
    EXPECT_FALSE(e.m_bCalibrationFailed);
  }
}

TEST(GainOffsetAccumulation, SumsAcrossBlockEndsEqualPlainSumsAndProfilesRoundHalfUp) {
  std::mt19937 random(109);
  // 257 lines of 255 add up to 65,535, the largest 16-bit sum. The counts therefore lie below, at
  // and just past that block, and 600 needs three blocks. The small counts 1, 3 and 4 stay below
  // the eight-line passes.
  for (int count : {1, 3, 4, 257, 258, 600}) {
    const int bytes = 7;
    std::vector<std::uint8_t> lines(static_cast<std::size_t>(count) * bytes);
    // About half of the bytes are 255, which pushes the partial sums towards their 16-bit limit,
    // where an overflow would show.
    for (auto& b : lines) b = static_cast<std::uint8_t>(random() % 256 > 128 ? 255 : random() % 256);
    // Both sums start at 5 rather than 0, so the comparison fails if AccumulateLines overwrites
    // the sums it is given instead of adding to them.
    std::vector<std::int32_t> sums(bytes, 5), plain(bytes, 5);
    std::vector<std::uint16_t> partial(bytes);
    CCisGainOffsetCalibration::AccumulateLines(lines.data(), count, bytes, partial.data(), sums.data());
    for (int l = 0; l < count; ++l)
      for (int i = 0; i < bytes; ++i) plain[static_cast<std::size_t>(i)] += lines[static_cast<std::size_t>(l * bytes + i)];
    EXPECT_EQ(sums, plain) << count;
  }
  // Every rounded mean of the multiply path equals the division's.
  for (int d : {1, 2, 3, 7, 50, 255, 257, 4099, 65535, 65536}) {
    std::vector<std::int32_t> sums;
    // Puts sums on and beside each rounding edge. For d = 7 and k = 2 they are 16, 17 and 18: 17
    // gives 20 / 7 = 2 and 18 gives 21 / 7 = 3. The clamp keeps the mean within 0 to 255, the
    // range of a profile byte.
    for (int k = 0; k <= 255; ++k)
      for (int delta : {-1, 0, 1})
        sums.push_back(std::clamp(k * d + d / 2 + delta, 0, 255 * d));
    for (int i = 0; i < 200; ++i) sums.push_back(static_cast<std::int32_t>(random() % (255u * static_cast<unsigned>(d) + 1)));
    CLPF profile(static_cast<int>(sums.size()), 300);
    CCisGainOffsetCalibration::ProfileFromSums(sums.data(), d, static_cast<int>(sums.size()), true, profile);
    for (std::size_t i = 0; i < sums.size(); ++i)
      ASSERT_EQ(profile.m_pData[3][i], (static_cast<std::int64_t>(sums[i]) + d / 2) / d) << d << " " << sums[i];
  }
  // 101 over 2 lines gives 51; 255 x 70,000 lines (past the 32-bit path) gives 255.
  CLPF profile(1, 300);
  const std::int32_t two[1] = {101};
  CCisGainOffsetCalibration::ProfileFromSums(two, 2, 1, true, profile);
  EXPECT_EQ(profile.m_pData[3][0], 51);
  // One colour pixel, its three sums in the order red, green, blue. For 70,000 lines the half is
  // 35,000, so 34,999 reaches 69,999 and gives 0, while 35,000 reaches 70,000 and gives 1.
  const std::int32_t many[3] = {255 * 70000, 70000 / 2 - 1, 70000 / 2};
  CLPF colour(1, 300);
  CCisGainOffsetCalibration::ProfileFromSums(many, 70000, 1, false, colour);
  EXPECT_EQ(colour.m_pData[0][0], 255);
  EXPECT_EQ(colour.m_pData[1][0], 0);
  EXPECT_EQ(colour.m_pData[2][0], 1);
}

TEST_F(GainOffsetRawScanTest, FiftyLinesEndTheReadAndAScanWithoutLinesFails) {
  CCisGainOffsetCalibration e(&scanner);
  // The lines of 200 begin right after the fiftieth. DoScan_E0 adds the whole buffer that reaches
  // the count, and one such line would already move the result from 100 to (5200 + 25) / 51 = 102.
  ScanLines([](int, int, int, int l) { return l < 50 ? 100 : 200; }, 80);
  ASSERT_EQ(Scan(e), 0);
  EXPECT_EQ(e.m_pLPF->m_pData[1][3], 100);

  CCisGainOffsetCalibration none(&scanner);
  // An empty page gives no line at all, which is a failure and not a black profile. The
  // end-of-medium code by itself would have counted as success.
  fake.SetScanPage({}, 0);
  EXPECT_EQ(Scan(none), 37168);
  EXPECT_TRUE(none.m_bCalibrationFailed);
  EXPECT_TRUE(log.Has("No Lines scanned"));
}

TEST_F(GainOffsetRawScanTest, TheRawBufferSizeFromTheScannerIsBoundedBeforeAnythingIsRead) {
  // The engine allocates twice the reported size, so the limit is half of kMaxRawBuffer. The last
  // case is the smallest size above it.
  for (std::int32_t size : {0, -1, CCISStartStopCalibration::kMaxRawBuffer / 2 + 1}) {
    Describe(2, 255, 2, size);
    CCisGainOffsetCalibration e(&scanner);
    // The mark is taken after the constructor, so that commands sent while the engine was built do
    // not count.
    const std::size_t before = CommandCount();
    EXPECT_EQ(static_cast<std::uint32_t>(Scan(e)), 0xFFFFFFF5u) << size;
    EXPECT_EQ(CommandCount(), before) << size;
    EXPECT_TRUE(e.m_bStopScan);
    EXPECT_TRUE(e.m_buffer.empty());
  }
}

TEST_F(GainOffsetRawScanTest, AnAbortEndsTheReadWithNothingComputedOrWritten) {
  CCisGainOffsetCalibration e(&scanner);
  ScanLines([](int, int, int, int) { return 100; }, 10);
  e.m_iColorPass = 0;
  ASSERT_EQ(e.InitScan_E0(), 0);
  // The abort falls between starting the scan and reading it. DoScan_E0 still makes one read, sees
  // the flag and returns 0 before it adds lines or creates m_pLPF, so a result of 0 alone does not
  // prove that a profile exists.
  e.Abort();
  EXPECT_EQ(e.DoScan_E0(), 0);
  EXPECT_FALSE(e.m_pLPF);
  EXPECT_FALSE(e.m_bCalibrationFailed);
  // The owner's flag stays: the next measurement writes nothing to the scanner.
  e.m_iStepNumber = 0;
  const std::size_t before = Writes(0x38).size();
  // With the flag still set, DoScanning leaves its mode loop before it would send the step's gain
  // and offset words. Its result is 0 here too.
  EXPECT_EQ(e.DoScanning(), 0);
  EXPECT_TRUE(e.m_bAbort);
  EXPECT_EQ(Writes(0x38).size(), before);
}

TEST_F(GainOffsetRawScanTest, APaperWaitingAtTheStartIsNotMoved) {
  // 18 stands for any status outside 0, 16, 48 and 49, for which DoScanning moves the paper to the
  // start.
  for (int status : {48, 18}) {
    Bytes block(21, 0);
    block[1] = static_cast<std::uint8_t>(status);
    fake.SetReadData(0x80, 0, block);
    CCisGainOffsetCalibration e(&scanner);
    e.m_iStepNumber = 0;
    ScanLines([](int, int, int, int) { return 100; }, 4);
    const std::size_t mark = CommandCount();
    e.DoScanning();
    int moves = 0;
    const auto commands = CommandsFrom(mark);
    for (std::size_t i = 0; i < commands.size(); ++i) {
      // Object positions before the first SET WINDOW.
      if (commands[i].cdb[0] == 0x24) break;
      // Counting ends at the first window because InitScan_E0 moves the paper to the window
      // afterwards, whatever the status was. Those later moves would hide the difference between
      // the two cases.
      moves += commands[i].cdb[0] == 0x31;
    }
    EXPECT_EQ(moves > 0, status != 48) << status;
  }
}

// ---- Estimates ------------------------------------------------------------------------------

TEST_F(GainOffsetEstimationTest, InterAndExtrapolation) {
  CCisGainOffsetCalibration e(&scanner);
  Steps(e, {{100, 100.0}, {150, 200.0}, {120, 255.5}, {140, 256.0}});
  // The line through both steps rises 100 levels over 50 gain words, so the target of 225 lies at
  // 100 + 125 * 50 / 100 = 162.5.
  EXPECT_DOUBLE_EQ(e.InterExtraPolate(0, 0, 0, 0, 1), 162.5);
  EXPECT_DOUBLE_EQ(e.InterExtraPolate(0, 0, 0, 2, 3), 105.0);  // both saturated: min - 15
  EXPECT_DOUBLE_EQ(e.InterExtraPolate(0, 0, 0, 0, 2), 110.0);  // one saturated: the mean
  EXPECT_DOUBLE_EQ(e.InterExtraPolate(0, 0, 0, 2, 0), 85.0);   // saturated first: min - 15
}

TEST_F(GainOffsetEstimationTest, ThePlausibilityCheckFollowsTheStepsAroundTheTarget) {
  struct Case {
    std::vector<std::pair<int, double>> steps;
    double expected;
  };
  // In the fifth case the steps nearest the target are 200 at gain 150 and 250 at gain 200,
  // whatever their order in the list. The line between them meets 225 at 150 + 25 * 50 / 50 = 175.
  const Case cases[] = {
      {{{100, 200.0}}, 110.0},                          // one step below: its gain + 10
      {{{100, 200.0}, {140, 225.0}}, 110.0},            // a step at the target is not used
      {{{180, 250.0}}, 170.0},                          // one above: - 10
      {{{100, 100.0}, {150, 200.0}}, 162.5},            // two below: through both
      {{{100, 100.0}, {200, 250.0}, {150, 200.0}}, 175.0},  // the closest on each side
      {{{250, 254.0}, {300, 255.5}}, 255.0},            // held to 255
  };
  for (const Case& t : cases) {
    CCisGainOffsetCalibration e(&scanner);
    // The empty list only resets the first light step and the step number. The loop below repeats
    // the work of Steps because the cases hold vectors, which an initializer list parameter does
    // not take.
    Steps(e, std::initializer_list<std::pair<int, double>>{});
    int s = 0;
    for (const auto& [gain, level] : t.steps) {
      if (!e.m_pGainOffset[s]) e.m_pGainOffset[s] = std::make_unique<CGainOffset>(2);
      if (!e.m_pResult[s]) e.m_pResult[s] = std::make_unique<CGainOffsetResult>(2);
      e.SetGain(s, 0, 0, gain);
      for (int colour = 0; colour < 3; ++colour) e.m_pResult[s]->Level(0, colour) = level;
      ++s;
    }
    e.m_iStepNumber = s;
    EXPECT_DOUBLE_EQ(e.CheckIfNewGainValueMakesSenseWithPreviousResults(0, 0, 2, 0.0), t.expected) << t.steps.size();
  }
}

TEST_F(GainOffsetEstimationTest, NoUsableStepFailsTheCalibrationThroughEveryThreadRoutine) {
  CCisGainOffsetCalibration e(&scanner);
  Steps(e, {{100, 100.0}, {150, 200.0}});
  e.m_iFirstLightStep = 40;  // no light step to work from
  e.m_bLightOff = false;
  e.m_iStepNumber = 1;
  tCisGainOffsetThreadStart start;
  start.running = true;
  start.engine = &e;
  // The thread routine itself returns 0 even when the calibration fails. The outcome is in
  // start.result, and start.running is cleared so that a waiting owner can see the end.
  EXPECT_EQ(Thread_CisGainOffsetCalibration_SecondEstimate(&start), 0u);
  EXPECT_EQ(start.result, 37168);
  EXPECT_FALSE(start.running);
  EXPECT_TRUE(e.m_bCalibrationFailed);
  EXPECT_TRUE(log.Has("No gains in list, impossible"));
  // A routine without an object reports the failure too.
  tCisGainOffsetThreadStart empty;
  empty.running = true;
  EXPECT_EQ(Thread_CisGainOffsetCalibration_FullCalibration(&empty), 0u);
  EXPECT_EQ(empty.result, 37168);
  EXPECT_FALSE(empty.running);
}

TEST_F(GainOffsetEstimationTest, EqualValuesInASecondEstimateKeepTheStepsValue) {
  Describe(2, 255, 2);
  CCisGainOffsetCalibration e(&scanner);
  e.m_bLightOff = true;
  Steps(e, {{100, 100.0}, {100, 100.0}});
  for (int s = 0; s < 2; ++s) {
    e.SetOffset(s, 0, 0, 150);
    // The two steps have blacks of 30 and 31 at the same offset of 150. No line can be drawn
    // through equal offsets, so the new step 2 keeps 150.
    for (int colour = 0; colour < 3; ++colour) e.m_pResult[s]->Black(0, colour) = 30.0 + s;
  }
  e.m_iStepNumber = 1;
  e.SecondEstimate();  // its measurement fails on the fake without a scan page; the values stand
  EXPECT_EQ(e.Offset(2, 0, 0), 150);
}

TEST_F(GainOffsetEstimationTest, TheFirstEstimateMovesTheOffsetTowardsTheBlackTarget) {
  Describe(2, 255, 2);
  // A quarter of the distance from the black measured to the target of 15, truncated.
  for (const auto& [black, offset] : {std::pair{5.0, 152}, std::pair{35.0, 145}}) {
    CCisGainOffsetCalibration e(&scanner);
    e.m_bLightOff = true;
    Steps(e, {{100, 100.0}});
    e.SetOffset(0, 0, 0, 150);
    for (int colour = 0; colour < 3; ++colour) e.m_pResult[0]->Black(0, colour) = black;
    e.m_iStepNumber = 0;
    e.FirstEstimate();  // its measurement fails on the fake without a scan page; the values stand
    EXPECT_EQ(e.Offset(1, 0, 0), offset) << black;
  }
}

TEST_F(GainOffsetEstimationTest, ALightOffStartTryAppliesTheStepsOfBothFlagsOfTheLastMeasurement) {
  struct Case {
    bool dark, bright;
    int gain, offset;          // step 0
    int wantGain, wantOffset;  // the next try's
  };
  const Case cases[] = {
      {true, false, 210, 90, 220, 110},   // +20, capped at 220
      {false, true, 210, 90, 190, 100},   // -20, at least 100
      {true, true, 210, 90, 200, 100},    // +20 to 220 and 110, then -20 to 200 and 100
      {true, true, 150, 150, 150, 150},   // both: back where it was
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(testing::Message() << t.dark << t.bright << " " << t.gain << "/" << t.offset);
    CCisGainOffsetCalibration e(&scanner);
    // The colour pass and the gray pass hold words of their own, so both are set before the try
    // and both are checked after it.
    for (int pass = 0; pass < 2; ++pass) {
      e.SetGain(0, 0, pass, t.gain);
      e.SetOffset(0, 0, pass, t.offset);
    }
    e.m_iStepNumber = 0;
    e.m_bLightOff = true;
    e.m_bTooDark = t.dark;
    e.m_bTooBright = t.bright;
    e.StartEstimate();  // its measurement fails on the fake without a scan page; the values stand
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(e.Gain(1, 0, pass), t.wantGain);
      EXPECT_EQ(e.Offset(1, 0, pass), t.wantOffset);
    }
  }
}

TEST_F(GainOffsetEstimationTest, TheTestStageFailsAtStepFifty) {
  CCisGainOffsetCalibration e(&scanner);
  e.m_iStepNumber = 49;
  // rescan starts as true to show that the failing call clears it. Otherwise a caller that loops
  // on it would go on past the last allowed step.
  bool rescan = true;
  const std::size_t before = CommandCount();
  EXPECT_EQ(e.TestEstimate(rescan), 37168);
  EXPECT_FALSE(rescan);
  EXPECT_TRUE(e.m_bCalibrationFailed);
  EXPECT_EQ(CommandCount(), before);
  EXPECT_TRUE(log.Has("ERROR: Too many rescans."));
}

TEST_F(GainOffsetEstimationTest, AStepBeyondTheTablesFails) {
  CCisGainOffsetCalibration e(&scanner);
  e.m_iStepNumber = 100;
  // The step number lies past the set tables, so AddNewSets has to refuse before it uses the
  // number as an index.
  EXPECT_EQ(e.AddNewSets(), 37168);
  EXPECT_TRUE(e.m_bCalibrationFailed);
  EXPECT_FALSE(e.m_pGainOffset[99]);
}

// ---- On the optics model ------------------------------------------------------------------

class GainOffsetOpticsTest : public GainOffsetEstimationTest {
 protected:
  static constexpr int kWide = 1200;  // the lit histograms leave out 700 pixels a camera
  void SetUp() override {
    GainOffsetEstimationTest::SetUp();
    Describe(2, 255, 2);
    // Both cameras share one layout of 1200 pixels. Less the 700 left out, a lit histogram holds
    // 500 values, and its brightest tenth is 50 of them.
    const auto layout = qx::testing::StandardCameraLayout(kWide, kDpi);
    model = qx::testing::MakeOpticsModel({layout, layout}, 110);
    model->Attach(fake);
    // Each camera's 3 * 1200 = 3600 is sent high byte first, as 14 and 16, since 14 * 256 + 16 =
    // 3600.
    fake.SetReadData(0xFF, 2, {3 * kWide >> 8, 3 * kWide & 0xFF, 3 * kWide >> 8, 3 * kWide & 0xFF});
  }
  void Words(const qx::testing::CalibrationOpticsModel::FrontEndWords& w) { model->FollowGainOffsetWords(true, w); }
  // A profile of two cameras at 100 throughout, for the test stage at step 0.
  void FlatProfile(CCisGainOffsetCalibration& e, bool lightOff) {
    e.m_bLightOff = lightOff;
    e.m_iStepNumber = 0;
    e.m_pLPF = std::make_unique<CLPF>(2 * kWide, kDpi);
    // 100 lies far from both spike limits in all four planes, so a test that changes one pixel
    // knows what caused the rescan.
    for (int colour = 0; colour < 4; ++colour) std::fill(e.m_pLPF->m_pData[colour], e.m_pLPF->m_pData[colour] + 2 * kWide, 100);
    e.m_iCameraEdge[1] = kWide;
    e.m_iCameraEdge[2] = 2 * kWide;
  }
  std::shared_ptr<qx::testing::CalibrationOpticsModel> model;
};

TEST_F(GainOffsetOpticsTest, AScannerInRangeAtOnceTakesOneStartEstimatePerHalf) {
  // Start words 210 and 180 give a black of 15 and a paper white of 225.
  qx::testing::CalibrationOpticsModel::FrontEndWords w;
  // An offset word of 180 adds 0.5 * 180 = 90, so a black of 15 needs 15 - 90 = -75 at word zero.
  w.offsetAtZero = 15.0 - 90.0;
  // Scaled so that a gain word of 210 lifts white paper by 210 above the black of 15, which lands
  // on the target of 225.
  w.gainPerWord = 210.0 / (0.85 * qx::testing::CalibrationOpticsModel::Light(128, 255)) / 210.0;
  w.redDrivesColour = true;
  Words(w);
  CCisGainOffsetCalibration e(&scanner);
  CGainOffset* final = nullptr;
  // The engine hands the final set out through this pointer, and the caller owns it from then on,
  // hence the delete below.
  e.m_ppFinalGainOffset = &final;
  ASSERT_EQ(e.FullCalibration(), 0);
  EXPECT_FALSE(e.m_bCalibrationFailed);
  // Step 0 serves the half with the light off and step 1 the half with it on. A higher number
  // would mean that one of them needed another try.
  EXPECT_EQ(e.m_iStepNumber, 1);
  ASSERT_NE(final, nullptr);
  EXPECT_EQ(final->At(1, CGainOffset::kRed, CGainOffset::kEvenGain), 210);
  delete final;
  const auto lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("No more rescans") != std::string::npos; }), 2);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("FirstEstimate") != std::string::npos; }), 0);
}

TEST_F(GainOffsetOpticsTest, SpikesNudgeGainsAndOffsetsByTwo) {
  struct Case {
    bool lightOff;
    int value;
    bool rescan;
  };
  for (const Case& t : {Case{false, 250, false}, Case{false, 251, true}, Case{true, 4, true}, Case{true, 5, false}}) {
    Words({});
    CCisGainOffsetCalibration e(&scanner);
    FlatProfile(e, t.lightOff);
    // A single pixel hardly moves a mean or a brightest tenth, so it takes a look at the profile
    // itself to find it. Pixel 17 also lies in the first 300 of the camera, which the lit
    // histograms leave out.
    e.m_pLPF->m_pData[1][kWide + 17] = static_cast<std::uint8_t>(t.value);  // camera B, green
    bool rescan = false;
    EXPECT_EQ(e.TestEstimate(rescan), 0);
    EXPECT_EQ(rescan, t.rescan) << t.value;
    const int step = t.rescan ? 1 : 0;
    EXPECT_EQ(e.m_iStepNumber, step);
    if (t.lightOff) {
      EXPECT_EQ(e.Offset(step, 1, 0), 180 + (t.rescan ? 2 : 0));
      EXPECT_EQ(e.Offset(step, 0, 0), 180);
    } else {
      EXPECT_EQ(e.Gain(step, 1, 0), 210 - (t.rescan ? 2 : 0));
    }
  }
  EXPECT_TRUE(log.Has("Decrease gain Camera B (RGB)"));
  EXPECT_TRUE(log.Has("Increase Offset Camera B (RGB)"));
  EXPECT_TRUE(log.Has("iMax < WISHED_MAX_SPIKE_LEVEL = 250"));
}

TEST_F(GainOffsetOpticsTest, TheLastChecksTakeOddGainsAndAnOffsetOfExactly250) {
  struct Case {
    bool lightOff;
    int oddGain, offset;  // camera B's odd-pixel gain, its offset before the step of 2
    int result;
  };
  const int failed = CCisGainOffsetCalibration::kFailed;
  for (const Case& t : {Case{false, 255, 180, 0}, Case{false, 256, 180, failed}, Case{true, 210, 248, 0},
                        Case{true, 210, 249, failed}}) {
    SCOPED_TRACE(testing::Message() << t.oddGain << " " << t.offset);
    Words({});
    CCisGainOffsetCalibration e(&scanner);
    FlatProfile(e, t.lightOff);
    // With the light off a spike of 4 on camera B raises its offset by 2.
    if (t.lightOff) e.m_pLPF->m_pData[1][kWide + 17] = 4;
    // Changes the odd-pixel gain alone and leaves the even one at its start value, so the 256 case
    // fails only if the last check reads the odd word too.
    e.m_pGainOffset[0]->At(1, CGainOffset::kRed, CGainOffset::kOddGain) = static_cast<short>(t.oddGain);
    // The spike adds 2 before the check, so 248 becomes 250 and passes, while 249 becomes 251 and
    // fails.
    e.SetOffset(0, 1, 0, t.offset);
    bool rescan = false;
    EXPECT_EQ(e.TestEstimate(rescan), t.result);
  }
}

TEST_F(GainOffsetOpticsTest, ConvergesOnTheModel) {
  qx::testing::CalibrationOpticsModel::FrontEndWords w;
  w.redDrivesColour = true;
  Words(w);
  model->SetNoise(0.7);
  CCisGainOffsetCalibration e(&scanner);
  ASSERT_EQ(e.FullCalibration(), 0);
  EXPECT_FALSE(e.m_bCalibrationFailed);
  for (int c = 0; c < 2; ++c) {
    // The black the model gives with the offset found.
    EXPECT_NEAR(-50.0 + 0.5 * e.Offset(e.m_iStepNumber, c, 0), 15.0, 6.0) << c;
    double top = 0.0;
    // Looks at the same pixels as the lit histograms, 300 from the start and 400 from the end of
    // the camera, because the engine steered by no others.
    for (int p = 300; p < kWide - 400; ++p) top = std::max(top, model->Level(c, 0, p));
    EXPECT_NEAR(top, 225.0, 12.0) << c;
    EXPECT_LE(top, 250.0);
    EXPECT_FALSE(CCamera::GetGlobalCameraFailed(c));
  }
}

TEST_F(GainOffsetOpticsTest, TheTestRunTriesBothDivisorsAndBothEstimates) {
  Words({.gainPerWord = 0.01, .offsetPerWord = 0.5, .offsetAtZero = -50.0, .redDrivesColour = true});
  CCisGainOffsetCalibration e(&scanner);
  ASSERT_EQ(e.TestFullCalibration(), 0);
  std::vector<std::string> titles;
  for (const std::string& l : log.Lines())
    if (l.find("CALIBRATING DIV") != std::string::npos) titles.push_back(l.substr(l.find("CALIBRATING")));
  const std::vector<std::string> expected{"CALIBRATING DIV 4, OLD EST", "CALIBRATING DIV 2, OLD EST",
                                          "CALIBRATING DIV 4, NEW EST", "CALIBRATING DIV 2, NEW EST"};
  EXPECT_EQ(titles, expected);
  // The values left behind are those of the last of the four runs, divisor 2 with the new
  // estimate. FullCalibration therefore has to set its own divisor at the start.
  EXPECT_EQ(e.m_iEstimateDivisor, 2);
  EXPECT_FALSE(e.m_bOldEstimate);
  // A plain run goes back to 4 and the new estimate.
  ASSERT_EQ(e.FullCalibration(), 0);
  EXPECT_EQ(e.m_iEstimateDivisor, 4);
}

}  // namespace
