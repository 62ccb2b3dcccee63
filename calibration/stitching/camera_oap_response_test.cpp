#include "calibration/stitching/camera_oap_response.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/stitching/three_x.h"
#include "testing/calibration_log_capture.h"
#include "testing/live_gain_offset_fixture.h"

namespace {

using qx::testing::SendCommand;
using Commands = std::vector<std::string>;

constexpr std::uint8_t kMotorType = 0xF8;

// A camera whose OAP value follows the motor commands the fake scanner received: forward
// raises it by `rate` per second, reverse lowers it, a stop holds it.
class OapTest : public qx::testing::LineScanTest {
 protected:
  void SetUp() override {
    LineScanTest::SetUp();
    Describe(2, 28, {{1, 600}}, 600);
    x.m_pSettingsCameraAdjustment = &settings;
    x.ReSet();  // every middle window measured
    settings.dLimitEndValue = 1.0;
  }
  // Advances the clock, moves the camera by the last motor command and runs one step.
  bool Step(int ms, int camera = 0) {
    const auto commands = fake.Commands();
    for (std::size_t i = seen; i < commands.size(); ++i) {
      const auto& c = commands[i];
      if (c.cdb[0] == 0x2A && c.cdb[2] == kMotorType && !c.data.empty() && c.data[0] == camera)
        direction = c.cdb[5] == 1 ? 1 : c.cdb[5] == 2 ? -1 : 0;
    }
    seen = commands.size();
    clock.Advance(ms);
    value += direction * rate * ms / 1000.0;
    x.m_X.m_dYH[camera][X3_MIDDEL] = value;
    return x.m_Oap[camera].Do(camera, &x, &scanner, false);
  }
  // The motor commands for camera 0 sent from the n-th command on.
  Commands MotorCommandsFrom(std::size_t n) const {
    Commands out;
    for (const auto& c : CommandsFrom(n))
      if (c.cdb[0] == 0x2A && c.cdb[2] == kMotorType) out.push_back(qx::testing::HexCommand(c));
    return out;
  }
  CSettingsCameraAdjustment settings;
  C3X x;
  double value = 0.5, rate = 1.0;
  int direction = 0;
  std::size_t seen = 0;
};

TEST_F(OapTest, AnUnlinkedStepSendsNothing) {
  EXPECT_TRUE(Issued([&] { EXPECT_FALSE(x.m_Oap[0].Do(0, &x, &scanner, false)); }).empty());
  // Without a camera-adjustment block a start links nothing either.
  x.m_pSettingsCameraAdjustment = nullptr;
  EXPECT_TRUE(Issued([&] { EXPECT_FALSE(x.m_Oap[0].Do(0, &x, &scanner, true)); }).empty());
}

TEST_F(OapTest, TheShortSequenceChecksThePatternMovesUpAndBackAndJudgesTheEndValue) {
  struct Row {
    double limit;
    bool flag;
  };
  for (const Row row : {Row{1.0, false}, Row{0.001, true}}) {
    settings.dLimitEndValue = row.limit;
    settings.results = {};
    value = 0.5;
    direction = 0;
    const std::size_t mark = CommandCount();
    const std::int64_t t0 = clock.NowMs();
    x.m_X.m_dYH[0][X3_MIDDEL] = value;
    ASSERT_TRUE(x.m_Oap[0].Do(0, &x, &scanner, true));
    const auto& r = settings.results.camera[0];
    EXPECT_TRUE(r.bFailEndValue);  // every flag set until judged
    // The times at which motor commands went out.
    std::vector<std::int64_t> at;
    std::size_t motors = 0;
    int steps = 0;
    for (bool going = true; going;) {
      ASSERT_LT(++steps, 400) << "the short sequence did not end within 40 s";
      going = Step(100);
      const std::size_t n = MotorCommandsFrom(mark).size();
      for (; motors < n; ++motors) at.push_back(clock.NowMs() - t0);
    }
    // Forward to 2.0, stop, reverse to 0.0, stop, and the finishing stop.
    EXPECT_EQ(MotorCommandsFrom(mark), (Commands{SendCommand(kMotorType, 1, {0, 1}), SendCommand(kMotorType, 3, {0, 1}),
                                                 SendCommand(kMotorType, 2, {0, 1}), SendCommand(kMotorType, 3, {0, 1}),
                                                 SendCommand(kMotorType, 3, {0, 1})}));
    ASSERT_EQ(at.size(), 5u);
    // 25 calls with the pattern end the 3 s pattern wait early; a second's wait follows
    // each move.
    EXPECT_GE(at[0], 2600);
    EXPECT_LE(at[0], 3000);
    EXPECT_GE(at[2] - at[1], 1000);
    EXPECT_LE(at[2] - at[1], 1200);
    EXPECT_GE(at[4] - at[3], 1000);
    EXPECT_LE(at[4] - at[3], 1300);
    EXPECT_TRUE(r.bMeasured);
    EXPECT_EQ(r.iPatternStatus, 2);
    EXPECT_EQ(r.dStartValue, 0.5);
    EXPECT_LT(r.dEndValue, 0.0);  // the smoothed value passes the target before the stop
    EXPECT_GT(r.dEndValue, -1.0);
    EXPECT_EQ(r.bFailEndValue, row.flag);
    EXPECT_EQ(r.bFailed, row.flag);  // only the end value counts in the short sequence
    EXPECT_EQ(r.dOver, 0.0);  // the reverse run never rose above its start
    EXPECT_EQ(x.m_Oap[0].m_pResults, nullptr);
    EXPECT_FALSE(x.m_bCameraMotorOn[0]);
    // Finished: further steps send nothing.
    EXPECT_TRUE(Issued([&] { EXPECT_FALSE(Step(100)); }).empty());
  }
}

TEST_F(OapTest, AMissingPatternFailsTheCameraBeforeAnyMove) {
  const std::size_t mark = CommandCount();
  ASSERT_TRUE(x.m_Oap[0].Do(0, &x, &scanner, true));
  x.m_eSideError[0][X3_MIDDEL] = ERROR_3X_ROUGH_X_NOT_FOUND;
  int steps = 0;
  while (Step(100)) ASSERT_LT(++steps, 100) << "the pattern check did not end";
  // The failure ends the run; the finish comes with the next call.
  EXPECT_TRUE(settings.results.camera[0].bFailed);
  EXPECT_EQ(settings.results.camera[0].iPatternStatus, 1);
  EXPECT_NE(x.m_Oap[0].m_pResults, nullptr);
  EXPECT_FALSE(Step(100));
  EXPECT_EQ(x.m_Oap[0].m_pResults, nullptr);
  EXPECT_EQ(MotorCommandsFrom(mark), (Commands{SendCommand(kMotorType, 3, {0, 1})}));
}

TEST_F(OapTest, AMotorThatDoesNotMoveTheValueStopsAfterItsNinetyFirstSample) {
  rate = 0.0;
  qx::testing::CalibrationLogCapture log;
  const std::size_t mark = CommandCount();
  ASSERT_TRUE(x.m_Oap[0].Do(0, &x, &scanner, true));
  int steps = 0;
  while (MotorCommandsFrom(mark).empty()) {
    ASSERT_LT(++steps, 100) << "no motor start";
    Step(100);
  }
  // One sample per call from here: each call lies just over a second after the last.
  int samples = 0;
  while (MotorCommandsFrom(mark).size() < 2) {
    ASSERT_LT(samples, 200) << "the motor was never stopped";
    Step(1001);
    ++samples;
  }
  EXPECT_EQ(samples, 91);
  EXPECT_EQ(x.m_Oap[0].m_iSamples, 91);
  EXPECT_TRUE(settings.results.camera[0].bFailed);
  EXPECT_EQ(x.m_Oap[0].m_iState, 0);
  EXPECT_NE(log.Text().find("CameraOapResponse A, stopping motor due to no movement detected state 5"), std::string::npos);
}

TEST_F(OapTest, EvaluateResultFlagsValuesBeyondTheirLimitsAndUnsetValues) {
  settings.dLimitOver = settings.dLimitUnder = 1.0;
  settings.dLimitForwardDrift = settings.dLimitReverseDrift = 0.5;
  settings.iLimitForwardResponseMs = settings.iLimitReverseResponseMs = 2000;
  settings.dLimitEndValue = 0.2;
  auto& r = settings.results.camera[3];
  CCameraOapResponseMeasurementAndAlignment::EvaluateResult(3, &settings.results, &settings);
  // The markers of an unset result fail every check.
  EXPECT_TRUE(r.bFailOver && r.bFailUnder && r.bFailForwardDrift && r.bFailReverseDrift && r.bFailForwardResponse &&
              r.bFailReverseResponse && r.bFailEndValue);
  r.dOver = 0.9;
  r.dUnder = 1.1;
  r.dForwardDrift = -0.4;
  r.dReverseDrift = -0.6;
  r.iForwardResponseMs = 2000;
  r.iReverseResponseMs = 2001;
  r.dEndValue = -0.2;
  CCameraOapResponseMeasurementAndAlignment::EvaluateResult(3, &settings.results, &settings);
  EXPECT_FALSE(r.bFailOver);
  EXPECT_TRUE(r.bFailUnder);
  EXPECT_FALSE(r.bFailForwardDrift);
  EXPECT_TRUE(r.bFailReverseDrift);
  EXPECT_FALSE(r.bFailForwardResponse);
  EXPECT_TRUE(r.bFailReverseResponse);
  EXPECT_FALSE(r.bFailEndValue);
  // Out of range: nothing happens.
  CCameraOapResponseMeasurementAndAlignment::EvaluateResult(8, &settings.results, &settings);
  CCameraOapResponseMeasurementAndAlignment::EvaluateResult(0, nullptr, &settings);
}

TEST_F(OapTest, TheFullSequenceMeasuresOvershootDriftAndResponseTimes) {
  settings.results.bFullSequence = true;
  settings.dOapExcursion = 3.0;
  settings.dLimitOver = settings.dLimitUnder = 5.0;
  settings.dLimitForwardDrift = settings.dLimitReverseDrift = 5.0;
  settings.iLimitForwardResponseMs = settings.iLimitReverseResponseMs = 5000;
  settings.dLimitEndValue = 2.0;
  const std::size_t mark = CommandCount();
  x.m_X.m_dYH[0][X3_MIDDEL] = value;
  ASSERT_TRUE(x.m_Oap[0].Do(0, &x, &scanner, true));
  int steps = 0;
  while (Step(100)) ASSERT_LT(++steps, 2000) << "the full sequence did not end within 200 s";
  const auto& r = settings.results.camera[0];
  EXPECT_TRUE(r.bMeasured);
  EXPECT_FALSE(r.bFailed);
  // Seven moves: to 1.0, up 2, to -3, to 3, to 0, up 2, to 0; each with its stop, and
  // the finishing stop.
  EXPECT_EQ(MotorCommandsFrom(mark).size(), 15u);
  // The smoothed value lags the motor: it passes each target a little.
  EXPECT_GE(r.dOver, 0.0);
  EXPECT_GE(r.dUnder, 0.0);
  EXPECT_GT(r.iForwardResponseMs, 0);
  EXPECT_GT(r.iReverseResponseMs, 0);
  EXPECT_NE(r.dForwardDrift, -1e9);
  EXPECT_NE(r.dReverseDrift, -1e9);
}

class OlderScannerOapTest : public OapTest {
 protected:
  void SetUp() override {
    OapTest::SetUp();
    Describe(2, 12, {{1, 600}}, 600);
  }
  void Feed() { LineScanTest::Feed(false, 600, {100, 100}, [](int, int, int) { return 100; }); }
};

TEST_F(OlderScannerOapTest, RunsEachCameraDirectlyUntilItsValueIsNearZero) {
  Feed();
  x.m_X.m_dYH[0][X3_MIDDEL] = 0.3;
  x.m_X.m_dYH[1][X3_MIDDEL] = -0.3;
  const std::size_t mark = CommandCount();
  x.DoCameraOapAlignment(&scan, true);
  EXPECT_TRUE(x.m_bOapAlignmentActive);
  // A positive value runs in reverse, a negative one forward; the camera and 0xFF.
  EXPECT_EQ(MotorCommandsFrom(mark), (Commands{SendCommand(kMotorType, 2, {0, 0xFF}), SendCommand(kMotorType, 1, {1, 0xFF})}));
  const std::size_t running = CommandCount();
  x.m_X.m_dYH[0][X3_MIDDEL] = 0.05;
  x.m_X.m_dYH[1][X3_MIDDEL] = -0.06;
  x.DoCameraOapAlignment(&scan, false);
  EXPECT_TRUE(MotorCommandsFrom(running).empty());
  x.m_X.m_dYH[0][X3_MIDDEL] = 0.049;
  x.DoCameraOapAlignment(&scan, false);
  EXPECT_EQ(MotorCommandsFrom(running), (Commands{SendCommand(kMotorType, 3, {0, 1})}));
  EXPECT_TRUE(x.m_bOapAlignmentActive);
  x.m_X.m_dYH[1][X3_MIDDEL] = -0.049;
  x.DoCameraOapAlignment(&scan, false);
  EXPECT_FALSE(x.m_bOapAlignmentActive);
  EXPECT_FALSE(x.m_bCameraMotorOn[1]);
}

TEST_F(OlderScannerOapTest, AnUnmeasuredCameraIsNotStartedAndARunEndsAfterNinetySeconds) {
  Feed();
  x.m_eSideError[1][X3_MIDDEL] = ERROR_3X_ROUGH_X_NOT_FOUND;
  x.m_X.m_dYH[0][X3_MIDDEL] = 0.3;
  const std::size_t mark = CommandCount();
  x.DoCameraOapAlignment(&scan, true);
  EXPECT_EQ(MotorCommandsFrom(mark), (Commands{SendCommand(kMotorType, 2, {0, 0xFF})}));
  EXPECT_FALSE(x.m_bCameraMotorOn[1]);
  qx::testing::CalibrationLogCapture log;
  clock.Advance(90'000);
  x.DoCameraOapAlignment(&scan, false);
  EXPECT_TRUE(x.m_bCameraMotorOn[0]);
  clock.Advance(1);
  x.DoCameraOapAlignment(&scan, false);
  EXPECT_FALSE(x.m_bCameraMotorOn[0]);
  EXPECT_FALSE(x.m_bOapAlignmentActive);
  EXPECT_NE(log.Text().find("camera A stopped after 90000 ms, OAP 0.30"), std::string::npos);
}

TEST_F(OlderScannerOapTest, OneSelectedCameraRunsAndTheOthersAreStopped) {
  Feed();
  x.m_bSingleCamera = true;
  scan.m_iSelectedCamera = 1;
  x.m_X.m_dYH[1][X3_MIDDEL] = -0.3;
  const std::size_t mark = CommandCount();
  x.DoCameraOapAlignment(&scan, true);
  EXPECT_EQ(MotorCommandsFrom(mark), (Commands{SendCommand(kMotorType, 3, {0, 1}), SendCommand(kMotorType, 1, {1, 0xFF})}));
}

TEST_F(OapTest, NewerScannersRunTheStateMachinesAndHandBackTheKPositionAverages) {
  Feed(false, 600, {100, 100}, [](int, int, int) { return 100; });
  x.m_avgKPos[0].SetValue(1.25);
  x.m_avgKPos[1].SetValue(-0.5);
  x.DoCameraOapAlignment(&scan, true);
  EXPECT_TRUE(x.m_bOapAlignmentActive);
  EXPECT_EQ(settings.results.dKPosLeft, 1.25);
  EXPECT_EQ(settings.results.dKPosRight, -0.5);
  EXPECT_NE(x.m_Oap[1].m_pResults, nullptr);
  // With one camera selected only that one is started.
  C3X single;
  single.m_pSettingsCameraAdjustment = &settings;
  single.m_bSingleCamera = true;
  scan.m_iSelectedCamera = 1;
  single.DoCameraOapResponseMeasurementAndAlignment(&scan, true);
  EXPECT_EQ(single.m_Oap[0].m_pResults, nullptr);
  EXPECT_NE(single.m_Oap[1].m_pResults, nullptr);
}

}  // namespace
