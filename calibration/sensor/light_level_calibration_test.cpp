/*
 * Checks the light-level search, the buffers it writes, its saturation check, its steady-state
 * table and the complete run. A test usually builds an engine on a fake scanner, has made-up lines
 * read into `scan`, calls one engine method and compares levels, flags, log text and the bytes
 * written to buffers 0x18, 0x19 and 0x1B. The optics fixture replaces the fixed lines with a model
 * that takes over the written levels, so that DoCalibration runs as a closed loop. Camera failure
 * flags are global in CCamera, so a loop whose cases expect different flags resets them before
 * each case.
 */
#include "calibration/sensor/light_level_calibration.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cancel.h"
#include "testing/calibration_optics_model.h"
#include "testing/sensor_calibration_fixture.h"

namespace {

using qx::testing::Bytes;
using qx::testing::HexCommand;

class LightLevelTest : public qx::testing::SensorCalibrationTest {
 protected:
  // Reads one line of the given values into the scan, as a measurement's read does.
  void ReadLine(CContScan& scan, const LineFn& value) {
    // The ASSERT macros below need a function returning void, and a failing one leaves only
    // ReadLine: the calling test still goes on with whatever the scan then holds.
    ScanLines(value, 2);
    ASSERT_EQ(scan.InitScan(kScanModeColor), 0);
    ASSERT_EQ(scan.ReadBuffer(), 0);
  }
  // Per camera and channel a flat line of the given means (usable pixels), paper outside.
  static LineFn Means(std::vector<std::vector<int>> means) {
    // The table is captured by value because the lambda outlives the argument. Pixel and line
    // number are ignored, which makes the line flat.
    return [means](int c, int k, int, int) { return means[static_cast<std::size_t>(c)][static_cast<std::size_t>(k)]; };
  }
  void SetUp() override {
    SensorCalibrationTest::SetUp();
    // Gives every test a light buffer that can be read: eight cameras of four 16-bit words, all
    // zero. Tests that depend on the held levels replace it.
    fake.SetReadBufferData(0x18, Bytes(64, 0));
  }
  CContScan scan{&scanner};
};

// ---- Targets and steps --------------------------------------------------------------------

TEST_F(LightLevelTest, TheFirstMeasurementSetsOneTargetOfTheDarkestMeanAtMost150) {
  struct Case {
    int darkest;
    double target;
  };
  // With a darkest mean of 180 the cap of 150 wins, so even the darkest channel is too bright and
  // steps from 200 to 190. With 120 the target is 120 and that channel keeps its 200.
  for (const Case& t : {Case{180, 150.0}, Case{120, 120.0}}) {
    CLightLevelCalibration engine(&scanner);
    engine.Initialize(&scan);
    // Camera B holds the darkest channel; camera A's own darkest is brighter.
    ReadLine(scan, Means({{220, 210, 230}, {240, t.darkest, 250}}));
    ASSERT_EQ(engine.MeasureAverages(&scan), 0) << t.darkest;
    // Both cameras must share the target although the darkest channel belongs to camera B only; a
    // target per camera would give camera A a different value.
    EXPECT_DOUBLE_EQ(engine.m_dTarget[0], t.target);
    EXPECT_DOUBLE_EQ(engine.m_dTarget[1], t.target);
    // The reference channel is numbered across cameras: camera 1, channel 1 is 3 * 1 + 1 = 4.
    EXPECT_EQ(engine.m_iRefChannel[0], 4);
    // The darkest channel is at its target and stays; the others go down by 10.
    EXPECT_EQ(engine.m_iLevel[1][1], t.darkest == 120 ? 200 : 190);
    EXPECT_EQ(engine.m_iLevel[0][0], 190);
    EXPECT_FALSE(engine.m_bDone);
  }
}

// Equality counts as reached. All means are 130, which is below the cap, so the target becomes 130
// and a single measurement finishes the search without moving a level.
TEST_F(LightLevelTest, AMeanExactlyAtTheTargetIsReachedAndKept) {
  CLightLevelCalibration engine(&scanner);
  engine.Initialize(&scan);
  ReadLine(scan, Means({{130, 130, 130}, {130, 130, 130}}));
  ASSERT_EQ(engine.MeasureAverages(&scan), 0);
  for (int c = 0; c < 2; ++c)
    for (int k = 0; k < 3; ++k) {
      EXPECT_TRUE(engine.m_bReached[c][k]);
      EXPECT_EQ(engine.m_iLevel[c][k], 200);
      EXPECT_EQ(engine.m_iFineSteps[c][k], 9);
    }
  EXPECT_TRUE(engine.m_bDone);
}

TEST_F(LightLevelTest, ABrightChannelStepsDownByTenThenUpByOneAtMostTenTimes) {
  // Red of camera A: 150 at the start level, then level - 80, so 190 lands far below the
  // target of 125 and the fine steps climb without reaching it.
  CLightLevelCalibration engine(&scanner);
  engine.Initialize(&scan);
  std::vector<int> levels{engine.m_iLevel[0][0]};
  // The limit of 20 only keeps a search that never finishes from hanging the test; the expected
  // sequence needs 12 measurements.
  for (int i = 0; i < 20 && !engine.m_bDone; ++i) {
    const int level = engine.m_iLevel[0][0];
    // The first line sets the target to 125, the darkest mean, and shows red at 150, too bright.
    // From then on red follows the level: 190 gives 110, and even 200 gives 120, still below 125.
    const int red = i == 0 ? 150 : level - 80;
    ReadLine(scan, Means({{red, 125, 125}, {125, 125, 125}}));
    ASSERT_EQ(engine.MeasureAverages(&scan), 0);
    levels.push_back(engine.m_iLevel[0][0]);
  }
  // The start level, one step down by 10, ten steps up by 1 to 200, and a last measurement that
  // finds the fine steps used up and leaves the level alone.
  const std::vector<int> expected{200, 190, 191, 192, 193, 194, 195, 196, 197, 198, 199, 200, 200};
  EXPECT_EQ(levels, expected);
  EXPECT_TRUE(engine.m_bDone);
  EXPECT_LE(*std::max_element(levels.begin(), levels.end()), 200);
}

TEST_F(LightLevelTest, AnEmptyRangeMeasuresNothingAndFailsAsTooDark) {
  // Camera B's start equals its stop.
  fake.SetReadBufferData(146, {0, kStart, kStop >> 8, kStop & 0xFF, 0, 50, 0, 50});
  CLightLevelCalibration engine(&scanner);
  engine.Initialize(&scan);
  ReadLine(scan, Means({{200, 200, 200}, {200, 200, 200}}));
  EXPECT_EQ(static_cast<std::uint32_t>(engine.MeasureAverages(&scan)), 0x82370443u);
  // A range without pixels yields a mean of 0.0, not a division by zero, and this zero is what
  // makes the camera count as too dark despite the bright line of 200.
  EXPECT_DOUBLE_EQ(engine.m_dAverage[1][0], 0.0);
  EXPECT_FALSE(CCamera::GetGlobalCameraFailed(0));
  EXPECT_TRUE(CCamera::GetGlobalCameraFailed(1));
  // A failed measurement must not leave a target behind, since a mean of 0.0 would have become the
  // darkest one.
  EXPECT_FALSE(engine.m_bTargetSet);
}

// ---- Writes ---------------------------------------------------------------------------------

TEST_F(LightLevelTest, SettledLevelsGoToTheLightBufferWithTheirPanchromaticLevels) {
  // The scanner holds 200/200/200 in every camera and a fourth word to keep.
  fake.SetReadBufferData(0x18, LightBuffer({{200, 200, 200, 0x1234}, {200, 200, 200, 0x5678}}));
  CLightLevelCalibration engine(&scanner);
  for (auto& row : engine.m_iLevel)
    for (int& l : row) l = 200;
  engine.m_iLevel[1][2] = 300;  // held to one byte
  // Setting the flag by hand skips the search: SendValuesToScanner stores to 0x18 and 0x19 only
  // once the levels have settled.
  engine.m_bDone = true;
  ASSERT_EQ(engine.SendValuesToScanner(&scan), 0);
  Bytes live(48, 0);
  // Live levels are packed as three 16-bit words per camera, without the fourth word, and the low
  // byte holds the level. Camera 1, channel 2 lands at 6 + 4 + 1 = 11 and carries 255, the limit
  // for the 300 set above.
  for (int c = 0; c < 2; ++c)
    for (int k = 0; k < 3; ++k) live[static_cast<std::size_t>(6 * c + 2 * k + 1)] = c == 1 && k == 2 ? 255 : 200;
  ASSERT_EQ(Writes(0x1B).size(), 1u);
  EXPECT_EQ(HexCommand(Writes(0x1B)[0]), qx::testing::WriteBufferCommand(0x1B, 0, live));
  ASSERT_EQ(Writes(0x18).size(), 1u);
  EXPECT_EQ(HexCommand(Writes(0x18)[0]),
            qx::testing::WriteBufferCommand(0x18, 1, LightBuffer({{200, 200, 200, 0x1234}, {200, 200, 255, 0x5678}})));
  Bytes pan(48, 0);
  // The same three values are expected for both cameras, although camera B's third level is held
  // at 255 where camera A's is 200.
  const int expected[3] = {76, 116, 7};
  for (int c = 0; c < 2; ++c)
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(engine.m_iPanchromatic[c][k], expected[k]);
      pan[static_cast<std::size_t>(6 * c + 2 * k + 1)] = static_cast<std::uint8_t>(expected[k]);
    }
  ASSERT_EQ(Writes(0x19).size(), 1u);
  EXPECT_EQ(HexCommand(Writes(0x19)[0]), qx::testing::WriteBufferCommand(0x19, 1, pan));
  EXPECT_TRUE(log.Has("Send to scanner: Light Pan Chromatic Levels"));
  // The logged row has eight camera columns; those the scanner does not have show 0.
  EXPECT_TRUE(log.Has("R\t 76\t 76\t  0\t  0\t  0\t  0\t  0\t  0"));
}

TEST_F(LightLevelTest, WhileSearchingOnlyTheLiveLevelsAreWritten) {
  CLightLevelCalibration engine(&scanner);
  // A negative level has to be written as 0, not as the wrapped byte 251. Index 1 of the expected
  // buffer therefore stays 0, and the 130 of channel 1 appears at index 3.
  engine.m_iLevel[0][0] = -5;
  engine.m_iLevel[0][1] = 130;
  ASSERT_EQ(engine.SendValuesToScanner(&scan), 0);
  Bytes live(48, 0);
  live[3] = 130;
  ASSERT_EQ(Writes(0x1B).size(), 1u);
  EXPECT_EQ(HexCommand(Writes(0x1B)[0]), qx::testing::WriteBufferCommand(0x1B, 1, live));
  // Levels that are still moving must not reach the stored buffer, because a run that stops here
  // would leave half-searched values in the scanner.
  EXPECT_TRUE(Writes(0x18).empty());
}

TEST_F(LightLevelTest, ACancelWritesTheSavedLevelsBackAsLiveValues) {
  Bytes saved(64);
  // The values run from 1 to 190 without repeating, so a byte copied from the wrong place cannot
  // go unnoticed.
  for (std::size_t i = 0; i < saved.size(); ++i) saved[i] = static_cast<std::uint8_t>(i * 3 + 1);
  fake.SetReadBufferData(0x18, saved);
  CLightLevelCalibration engine(&scanner);
  engine.Initialize(&scan);
  ASSERT_TRUE(engine.m_bSavedLevelsValid);
  // The request comes after Initialize, which has to read the saved levels before there is
  // anything to restore.
  CCancel::RequestCancel();
  engine.CheckForCancel();
  EXPECT_EQ(engine.m_iResult, 0x80370078u);
  EXPECT_TRUE(engine.m_bCancelled);
  EXPECT_TRUE(CCancel::m_bIsCancelled);
  Bytes live;
  // The stored buffer has eight bytes per camera and the live one six, so the last word of each
  // camera is dropped: camera 1 copies bytes 8 to 13 and skips 14 and 15.
  for (int c = 0; c < 8; ++c) live.insert(live.end(), saved.begin() + 8 * c, saved.begin() + 8 * c + 6);
  ASSERT_EQ(Writes(0x1B).size(), 1u);
  EXPECT_EQ(HexCommand(Writes(0x1B)[0]), qx::testing::WriteBufferCommand(0x1B, 0, live));
  EXPECT_TRUE(log.Has("CANCEL:: CCancel::IsCancelRequested() detected in CLightLevelCalibration."));
  EXPECT_TRUE(log.Has("Restore Actual Light Level Settings"));
}

// ---- Saturation check -----------------------------------------------------------------------

class LightLevelSaturationTest : public LightLevelTest {
 protected:
  // Pixels that move from read to read, except `stuck` values of camera B's usable pixels
  // (`stuck` red values from pixel 10 on) that never move.
  void Page(int stuck, int stuckCameraA = 0) {
    ScanLines(
        [stuck, stuckCameraA](int c, int k, int p, int l) {
          const int limit = c == 1 ? stuck : stuckCameraA;
          if (k == 0 && p >= kStart && p < kStart + limit) return 128;
          // Moving pixels take values from 20 to 219 and change by 37 per line, modulo 200, which
          // keeps their deviation far above that of a stuck value.
          return 20 + (l * 37 + p * 3 + k) % 200;
        },
        40);
    ASSERT_EQ(scan.InitScan(kScanModeColor), 0);
  }
  int Check(CLightLevelCalibration& engine) {
    engine.m_iWaitScans = 1;
    return engine.CheckForSaturatedCalibration(&scan);
  }
};

TEST_F(LightLevelSaturationTest, SwitchedOffItOnlyLogsItsName) {
  CLightLevelCalibration engine(&scanner);
  engine.m_bStdDevUse = false;
  // The command count shows that the early return comes before any scan read, not merely that no
  // error is reported.
  const std::size_t before = CommandCount();
  EXPECT_EQ(engine.CheckForSaturatedCalibration(&scan), 0);
  EXPECT_EQ(CommandCount(), before);
  EXPECT_TRUE(log.Has("CLightLevelCalibration::CheckForSaturatedCalibration"));
  EXPECT_FALSE(log.Has("CLightLevelCalibration::CheckForSaturatedCalibration DONE"));
}

TEST_F(LightLevelSaturationTest, MoreStaticValuesThanTheLimitFailTheCamera) {
  // The two cases sit on either side of the limit: a count of 100 still passes, and 101 is the
  // first that fails.
  for (int stuck : {100, 101}) {
    CCamera::ResetGlobalCameraFailed();
    Page(stuck);
    CLightLevelCalibration engine(&scanner);
    // The log keeps growing over both cases, so the number of lines before the check is kept and
    // only later ones are searched.
    const std::size_t lines = log.Lines().size();
    const std::uint32_t result = static_cast<std::uint32_t>(Check(engine));
    EXPECT_EQ(result, stuck == 100 ? 0u : 0x8437041Bu) << stuck;
    EXPECT_EQ(CCamera::GetGlobalCameraFailed(1), stuck == 101);
    EXPECT_FALSE(CCamera::GetGlobalCameraFailed(0));
    const auto all = log.Lines();
    const std::vector<std::string> added(all.begin() + static_cast<std::ptrdiff_t>(lines), all.end());
    const auto has = [&](const std::string& text) {
      return std::any_of(added.begin(), added.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_EQ(has("ERROR_LIGHT_LEVEL_CALIBRATION_SATURATION_LIMIT_EXCEEDED"), stuck == 101);
    if (stuck == 101) {
      EXPECT_TRUE(has("iCount = 101"));
      EXPECT_TRUE(has("iCamera = 1"));
      // The dump: a stuck pixel's deviation is exactly zero, at its mean of 128.
      EXPECT_TRUE(has("0.00\t"));
      // rfind with position 0 tests for a prefix. The line must begin with a red deviation of
      // 0.00, and the double tab separates the deviations from the means, so 128 is found as the
      // red mean.
      EXPECT_TRUE(std::any_of(added.begin(), added.end(),
                              [](const std::string& l) { return l.rfind("0.00\t", 0) == 0 && l.find("\t\t128\t") != std::string::npos; }));
    }
    EXPECT_TRUE(has("CLightLevelCalibration::CheckForSaturatedCalibration DONE"));
  }
}

TEST_F(LightLevelSaturationTest, ExactIntegerSumsGiveAStuckPixelZeroAndTheSampleDeviation) {
  CSaturationStatistics stats;
  stats.Reset(3);
  const std::uint8_t lines[4][3] = {{7, 0, 255}, {7, 2, 255}, {7, 4, 0}, {7, 6, 255}};
  for (const auto& l : lines) stats.Add(l);
  // Four sevens give 4 * 196 - 28 * 28 = 0 in integers, so an exact comparison is possible here.
  EXPECT_EQ(stats.StdDev(0), 0.0);
  // The sum is 12 and the sum of squares 56: (4 * 56 - 12 * 12) / (4 * 3) = 80 / 12, whose root is
  // 2.58.
  EXPECT_DOUBLE_EQ(stats.StdDev(1), 2.5819888974716112);  // sample deviation of 0, 2, 4, 6
  EXPECT_DOUBLE_EQ(stats.Mean(2), 191.25);
}

// The check goes on with the next camera after one has failed; each camera gets its own flag and
// its own logged count.
TEST_F(LightLevelSaturationTest, TwoSaturatedCamerasAreBothReported) {
  Page(150, 120);
  CLightLevelCalibration engine(&scanner);
  EXPECT_EQ(static_cast<std::uint32_t>(Check(engine)), 0x8437041Bu);
  EXPECT_TRUE(CCamera::GetGlobalCameraFailed(0));
  EXPECT_TRUE(CCamera::GetGlobalCameraFailed(1));
  EXPECT_TRUE(log.Has("iCount = 120"));
  EXPECT_TRUE(log.Has("iCount = 150"));
}

TEST_F(LightLevelSaturationTest, TheGrayChannelIsCountedWithTheSameLimit) {
  // A gray line has one byte per pixel, so each line length is kPixels here and not 3 * kPixels as
  // for colour.
  fake.SetReadData(0xFF, 2, {kPixels >> 8, kPixels & 0xFF, kPixels >> 8, kPixels & 0xFF});
  for (int stuck : {100, 101}) {
    CCamera::ResetGlobalCameraFailed();
    ScanLines([stuck](int c, int, int p, int l) { return c == 1 && p >= kStart && p < kStart + stuck ? 90 : 20 + (l * 37 + p * 3) % 200; },
              40, false);
    ASSERT_EQ(scan.InitScan(kScanModeGray), 0);
    CLightLevelCalibration engine(&scanner);
    EXPECT_EQ(static_cast<std::uint32_t>(Check(engine)), stuck == 100 ? 0u : 0x8437041Bu) << stuck;
    EXPECT_EQ(CCamera::GetGlobalCameraFailed(1), stuck == 101);
  }
  // The gray dump has one deviation and one mean per pixel, and the mean is padded to three
  // places, hence the blank before 90.
  EXPECT_TRUE(log.Has("0.00\t\t 90"));
}

TEST_F(LightLevelSaturationTest, AFailedRangeReadEndsTheCheckWithItsResult) {
  struct FailingRanges : CScanner {
    using CScanner::CScanner;
    int CIS_ReadStartStop(int*, int*, int) override { return 0x2400; }
  } failing{clock};
  failing.SetScannerHandle(kHandle);
  Describe(2, 255, 1, 1 << 20, &failing);
  CContScan own(&failing);
  // Camera B has enough stuck red values to exceed the limit. That its flag stays clear below
  // therefore shows that the check ended before counting.
  ScanLines([](int c, int k, int p, int l) { return c == 1 && k == 0 && p < 300 ? 128 : 20 + (l * 37 + p * 3 + k) % 200; },
            40);
  ASSERT_EQ(own.InitScan(kScanModeColor), 0);
  CLightLevelCalibration engine(&failing);
  engine.m_iWaitScans = 1;
  // Ranges read before: only the check's own read fails.
  engine.m_pStart = std::make_unique<int[]>(8);
  engine.m_pStop = std::make_unique<int[]>(8);
  EXPECT_EQ(engine.CheckForSaturatedCalibration(&own), 0x2400);
  EXPECT_FALSE(CCamera::GetGlobalCameraFailed(1));
  EXPECT_FALSE(log.Has("ERROR_LIGHT_LEVEL_CALIBRATION_SATURATION_LIMIT_EXCEEDED"));
  EXPECT_TRUE(log.Has("CLightLevelCalibration::CheckForSaturatedCalibration DONE"));
}

// ---- Steady state -------------------------------------------------------------------------

TEST_F(LightLevelTest, FourHundredSteadyStateCallsGiveTwentyLevelsFrom255To65) {
  CLightLevelCalibration engine(&scanner);
  ReadLine(scan, Means({{100, 110, 120}, {130, 140, 150}}));
  // Each level takes 20 calls: the first writes it, the calls up to the tenth let it settle, and
  // the last ten are summed. Twenty levels need 400 calls, and each record has a sum count of 10.
  for (int i = 0; i < 400; ++i) engine.MeasureSteadyData(&scan);
  EXPECT_TRUE(engine.m_bSteadyComplete);
  EXPECT_EQ(engine.m_iSteadyLevels, 20);
  for (int r = 0; r < 20; ++r) {
    EXPECT_EQ(engine.m_Steady[r].m_iStepLevel, 255 - 10 * r);
    EXPECT_EQ(engine.m_Steady[r].m_iSumCount, 10);
    EXPECT_DOUBLE_EQ(engine.m_Steady[r].m_dCameraMean[1][2], 150.0);
  }
  // One live write per level, the levels as one byte each.
  const auto writes = Writes(0x1B);
  ASSERT_EQ(writes.size(), 20u);
  EXPECT_EQ(writes.back().data[1], 65);
  EXPECT_TRUE(log.Has("Log Steady state"));
  EXPECT_TRUE(log.Has("Cam\tA\t\t\t\tB\t\t\t\t"));
  EXPECT_TRUE(log.Has("19\t100.0\t110.0\t120.0\t\t130.0\t140.0\t150.0\t\t"));
  // A finished table is kept: later calls write and measure nothing.
  engine.MeasureSteadyData(&scan);
  EXPECT_EQ(Writes(0x1B).size(), 20u);
  // The early return comes before the call counter, so the count stays at 400 after the extra
  // call.
  EXPECT_EQ(engine.m_iSteadyCalls, 400);
}

// ---- The whole run on the optics model -----------------------------------------------------

class LightLevelOpticsTest : public LightLevelTest {
 protected:
  void SetUp() override {
    LightLevelTest::SetUp();
    const auto layout = qx::testing::StandardCameraLayout(kPixels, kDpi);
    model = qx::testing::MakeOpticsModel({layout, layout}, 107);
    model->SetNoise(1.0);
    model->SetLightBufferHoldsLevels(true);
    const double gains[2][3] = {{1.0, 0.9, 1.1}, {0.8, 0.85, 0.95}};
    for (int c = 0; c < 2; ++c)
      for (int k = 0; k < 3; ++k)
        for (int parity = 0; parity < 2; ++parity) model->SetGain(c, k, parity, gains[c][k]);
    model->Attach(fake);
    // Multiplication binds tighter than the shift and the mask, so these are the high and low
    // bytes of 3 * kPixels, once for each of the two lengths.
    fake.SetReadData(0xFF, 2, {3 * kPixels >> 8, 3 * kPixels & 0xFF, 3 * kPixels >> 8, 3 * kPixels & 0xFF});
    // The high byte of each stop word is fixed at 0, so the layout's usable end has to stay below
    // 256.
    fake.SetReadBufferData(146, {0, kStart, 0, static_cast<std::uint8_t>(layout.usableEnd), 0, kStart, 0,
                                 static_cast<std::uint8_t>(layout.usableEnd)});
    usableEnd = layout.usableEnd;
  }
  double ModelMean(int camera, int colour) const {
    double sum = 0.0;
    // Averages over the same pixels the scanner reports as usable; including others would shift
    // the mean away from what the engine steers by.
    for (int p = kStart; p < usableEnd; ++p) sum += model->Level(camera, colour, p);
    return sum / (usableEnd - kStart);
  }
  std::shared_ptr<qx::testing::CalibrationOpticsModel> model;
  int usableEnd = 0;
};

TEST_F(LightLevelOpticsTest, SettlesEveryChannelNearOneTargetAndStoresTheLevels) {
  CLightLevelCalibration engine(&scanner);
  engine.m_iWaitScans = 2;
  ASSERT_EQ(engine.DoCalibration(), 0);
  EXPECT_TRUE(engine.m_bDone);
  const double target = engine.m_dTarget[0];
  EXPECT_LE(target, 150.0);
  for (int c = 0; c < 2; ++c)
    for (int k = 0; k < 3; ++k) {
      // Compares the lamps themselves with the engine's levels, which shows that the last write
      // really reached the model.
      EXPECT_EQ(model->LightLevel(c, k), engine.m_iLevel[c][k]) << c << k;
      EXPECT_NEAR(ModelMean(c, k), target, 3.0) << c << k;
    }
  const auto lights = Writes(0x18);
  ASSERT_EQ(lights.size(), 1u);
  EXPECT_EQ(Writes(0x19).size(), 1u);
  EXPECT_TRUE(log.Has("CLightLevelCalibration::CheckForSaturatedCalibration DONE"));
  for (int c = 0; c < 2; ++c) EXPECT_FALSE(CCamera::GetGlobalCameraFailed(c));
}

TEST_F(LightLevelOpticsTest, OnlyASearchStillMovingAfterItsLastIterationFails) {
  // Channels of equal strength below the cap settle in the first iteration: that one is
  // the last.
  qx::testing::OpticsReflectance dull;
  dull.paper = 0.6;
  model->SetReflectance(dull);
  // The order matters: the first case sets all gains to 1.0, and the second raises only camera B's
  // third channel to 1.3 on top of that. That channel then has to step down, so one iteration is
  // not enough and only camera B fails.
  for (bool equal : {true, false}) {
    CCamera::ResetGlobalCameraFailed();
    if (equal)
      for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 3; ++k)
          for (int parity = 0; parity < 2; ++parity) model->SetGain(c, k, parity, 1.0);
    else
      model->SetGain(1, 2, 0, 1.3), model->SetGain(1, 2, 1, 1.3);
    model->SetNoise(0.0);
    CLightLevelCalibration engine(&scanner);
    engine.m_iWaitScans = 1;
    engine.m_iMaxIterations = 1;
    const std::uint32_t result = static_cast<std::uint32_t>(engine.DoCalibration());
    EXPECT_EQ(result, equal ? 0u : static_cast<std::uint32_t>(MapOrmTestErrorIDToOrmResult(1042))) << equal;
    EXPECT_EQ(CCamera::GetGlobalCameraFailed(1), !equal);
    EXPECT_FALSE(CCamera::GetGlobalCameraFailed(0));
  }
}

TEST_F(LightLevelOpticsTest, ACancelledRunLeavesTheLampsAtTheLevelsTheScannerHeld) {
  // The request is already pending when the run starts, yet the held levels must still be read
  // first so that they can be written back.
  CCancel::RequestCancel();
  CLightLevelCalibration engine(&scanner);
  engine.m_iWaitScans = 1;
  EXPECT_EQ(static_cast<std::uint32_t>(engine.DoCalibration()), 0x80370078u);
  // The model's light buffer held 128 on every channel before the run.
  for (int c = 0; c < 2; ++c)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(model->LightLevel(c, k), 128) << c << k;
  // The stored buffer is not written on a cancel: only the live levels were changed, so only they
  // need restoring.
  EXPECT_TRUE(Writes(0x18).empty());
  EXPECT_FALSE(log.Has("CLightLevelCalibration::CheckForSaturatedCalibration"));
}

}  // namespace
