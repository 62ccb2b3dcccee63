#include "calibration/stitching/osa_engine.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/toolkit/calibration_scanner.h"
#include "testing/calibration_optics_model.h"
#include "testing/calibration_scanner_fixture.h"
#include "testing/osa_doubles.h"

// The engine closes the loop over the fake scanner: its motor commands go through the
// scanner object to the fake, whose optics model moves the cameras' heights on the slant
// target as the fake clock passes, and every buffer is a line of that target.

namespace {

using qx::testing::Bytes;
using qx::testing::CalibrationOpticsModel;

constexpr int kDpi = 254;  // 10 pixels a millimetre
constexpr int kPixels = 1000;

// An engine whose scan step renders the model's line; every step takes 20 ms of the clock.
class ModelEngine : public COscilloscopeStitchAndAlignment {
 public:
  ModelEngine(CalibrationOpticsModel& model, qx::testing::FakeClock& clock) : m_model(model), m_clock(clock) {}

 protected:
  int ScanStep(CContScan* scan, int& received) override {
    m_clock.Advance(20);
    const Bytes line = m_model.Line(true);
    std::copy(line.begin(), line.end(), scan->m_Pic.Data());
    received = static_cast<int>(line.size());
    return 0;
  }
  bool SixBuffersPerTest(CContScan*) override { return false; }
  bool SorrelOrHarlo(CContScan*) override { return false; }

 private:
  CalibrationOpticsModel& m_model;
  qx::testing::FakeClock& m_clock;
};

class OsaMotorModelTest : public qx::testing::CalibrationScannerTest {
 protected:
  void SetUp() override {
    CalibrationScannerTest::SetUp();
    CScanner::ResetProcessCaches();
    scanner.SetScannerHandle(kHandle);
  }
  void TearDown() override {
    CScanner::ResetProcessCaches();
    CalibrationScannerTest::TearDown();
  }
  // `cameras` cameras of paper, each 1000 pixels, camera c+1 starting `overlap` mm before
  // camera c's usable end, at heights y (mm); the scanner reports the camera count.
  std::shared_ptr<CalibrationOpticsModel> Model(const std::vector<double>& y, std::vector<double> overlap) {
    const int cameras = static_cast<int>(y.size());
    Bytes c1(255, 0);
    c1[3] = 250;
    c1[19] = static_cast<std::uint8_t>(cameras);
    scanner.m_InquiryPages.SetBuffer(0xC1, c1);
    qx::testing::OpticsCameraLayout paper;
    paper.pixels = paper.usableEnd = kPixels;
    auto model = qx::testing::MakeOpticsModel(std::vector<qx::testing::OpticsCameraLayout>(y.size(), paper));
    qx::testing::OpticsSlantTarget target;
    target.dpi = kDpi;
    overlap.resize(y.size(), overlap.empty() ? 0.0 : overlap.back());
    for (int c = 0; c < cameras; ++c) target.x0.push_back(c == 0 ? 0.0 : target.x0.back() + 98.0 - overlap[static_cast<std::size_t>(c - 1)]);
    target.y = y;
    model->SetSlantTarget(target);
    model->SetCameraMotors({.clock = &clock});
    model->Attach(fake);
    return model;
  }
  CScanner scanner{clock};
};

TEST_F(OsaMotorModelTest, MotorsMoveTheCameraWhileTheyRunAndStopWithoutKeepAlive) {
  auto model = Model({3.0, 3.0}, {2.0});
  // Forward lowers the camera by 0.1 mm a second; a stop holds it.
  ASSERT_EQ(scanner.CameraMotorForward(1), 0);
  clock.Advance(500);
  EXPECT_NEAR(model->CameraHeight(1), 2.95, 1e-9);
  EXPECT_DOUBLE_EQ(model->CameraHeight(0), 3.0);
  ASSERT_EQ(scanner.CameraMotorStop(1), 0);
  clock.Advance(500);
  EXPECT_NEAR(model->CameraHeight(1), 2.95, 1e-9);
  EXPECT_FALSE(model->MotorRunning(1));
  // Reverse raises it; without a keep-alive it stops 3 s after its run command.
  ASSERT_EQ(scanner.CameraMotorReverse(0), 0);
  clock.Advance(2000);
  EXPECT_TRUE(model->MotorRunning(0));
  clock.Advance(5000);
  EXPECT_FALSE(model->MotorRunning(0));
  EXPECT_NEAR(model->CameraHeight(0), 3.3, 1e-9);
  // The scanner's keep-alive repeats the run command and keeps it going.
  ASSERT_EQ(scanner.CameraMotorReverse(0), 0);
  for (int i = 0; i < 5; ++i) {
    clock.Advance(1500);
    scanner.CameraMotorsKeepAlive();
  }
  EXPECT_TRUE(model->MotorRunning(0));
  EXPECT_NEAR(model->CameraHeight(0), 3.3 + 0.75, 1e-9);
  scanner.CameraMotorStopAll();
  // Steps move it by steps / 1000 of a pixel (0.1 mm): 200 forward, then 50 back.
  ASSERT_EQ(scanner.CameraMotorStep(1, 200), 0);
  EXPECT_NEAR(model->CameraHeight(1), 2.95 - 0.02, 1e-9);
  ASSERT_EQ(scanner.CameraMotorStep(1, -50), 0);
  EXPECT_NEAR(model->CameraHeight(1), 2.95 - 0.015, 1e-9);
}

TEST_F(OsaMotorModelTest, EveryCameraOfTheMotorModelReachesDone) {
  struct Case {
    std::vector<double> y;
    std::vector<double> overlap;
  };
  // Camera A holds its place (no K-plate difference); the others start 1.0, -2.5 and 3 px off
  // and, with three cameras, 1.0 and 0.5 px. In the last two rows one join's windows start
  // in cells of different parity.
  for (const Case& t : {Case{{3.2, 3.3}, {2.3}}, Case{{3.4, 3.15}, {-0.3}}, Case{{3.2, 3.5}, {2.3}},
                        Case{{3.2, 3.3, 3.25}, {3.95, 3.05}}, Case{{3.2, 3.3, 3.25}, {3.95, -1.95}},
                        Case{{3.2, 3.3, 3.25}, {-1.05, 3.05}}}) {
    auto model = Model(t.y, t.overlap);
    const int cameras = static_cast<int>(t.y.size());
    CContScan scan;
    scan.SetScanner(&scanner);
    scan.m_Pic.MakePic(kDpi, cameras * kPixels, 1, PIC_RGB, 255, 255, 255);
    for (int c = 0; c < cameras; ++c) scan.m_Pic.SetPixCamera(c, kPixels);
    scan.m_iRawLength = cameras * kPixels;
    ModelEngine engine(*model, clock);
    // No K-plate on the target: an empty left window keeps camera A's distance 0.
    engine.SetLayout(qx::testing::ModelCameraLayout(kDpi, cameras, kPixels));
    engine.Initialize(&scan);
    for (int c = 0; c < cameras; ++c) engine.m_bCameraEnabled[c] = true;
    auto allDone = [&] {
      for (int c = 0; c < cameras; ++c)
        if (engine.m_iStatus[c] != OSA_CA_STATUS_DONE) return false;
      return true;
    };
    // Bounded: 20 ms of scan a call, at most 2 minutes of the fake clock.
    int calls = 0;
    for (; calls < 6000 && !allDone(); ++calls) {
      ASSERT_EQ(engine.DoTest(&scan), 0u) << "call " << calls;
    }
    for (int c = 0; c < cameras; ++c) {
      EXPECT_EQ(engine.m_iStatus[c], OSA_CA_STATUS_DONE) << "camera " << c << " after " << calls << " calls";
      EXPECT_FALSE(model->MotorRunning(c)) << c;
      // Within 0.2 px of camera A: the measured chain adds up the joins' errors.
      EXPECT_NEAR(model->CameraHeight(c), model->CameraHeight(0), 0.02) << "camera " << c;
    }
  }
}

}  // namespace
