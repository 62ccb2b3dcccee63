// The basic calibration of a CCD scanner on the calibration scanner model, task by task:
// the run's worker with the real tasks and engines on the fake clock, its initialisation
// and bar-code read first, then the basic calibration. What the calibration stores in the
// scanner is held against the model's truth.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "calibration/runner/calibration_worker.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/cancel.h"
#include "testing/calibration_model_fixture.h"
#include "testing/long_runs.h"
#include "testing/calibration_scanner_model.h"

namespace {

class ModelBasicCalibration : public qx::testing::CalibrationModelTest {
 protected:
  void SetUp() override {
    CalibrationModelTest::SetUp();
    CCancel::Reset();
    OpenModel(28);
    worker = std::make_unique<CCalibrationWorker>(clock);
    worker->SetScannerHandle(kHandle);
    worker->m_bLogOn = true;
    worker->m_sResultFolder = folder + "/";
    worker->m_sTempFolder = folder + "/";
    ASSERT_TRUE(worker->SetResultFile(folder + "/pelvaneresult.log"));
    log_Init("pelvane", "pelvane.log", folder.c_str());
  }
  void TearDown() override {
    // The log's end says where a failing calibration stopped.
    if (HasFailure()) {
      const std::string log = qx::testing::TempDir::Read(folder + "/pelvane.log");
      std::printf("%s\n", log.substr(log.size() > 20000 ? log.size() - 20000 : 0).c_str());
    }
    log_InitDisable();
    worker.reset();
    CalibrationModelTest::TearDown();
  }

  std::unique_ptr<CCalibrationWorker> worker;
};

// The basic calibration of both modes finds the model's K-plates and stores, per mode:
// each plate's position (the detection ends the plate at its edge: the model's edge
// within a pixel; the second mode takes the first mode's positions scaled by the
// resolutions, an edge at an odd pixel rounding down), each plate's mean level over that
// window in every colour, and each camera's dark level in every colour, both within a
// level of what the model's cameras send (the 1200 dpi mode sends 16-bit samples that
// the detection cuts to their high byte, half a level low on average). The model's front
// end keeps one gain per camera and colour for both modes: the 600 dpi mode's live
// gain/offset, after the 1200 dpi mode's plates were measured, moves a gain by up to two
// codes (three levels of a white), so the first mode's plate levels hold within four.
TEST_F(ModelBasicCalibration, StoresTheModelsReferences) {
  // Some nine minutes under the sanitizers: on demand, as the long whole runs.
  if (const char* skip = qx::testing::LongRunSkip(true)) GTEST_SKIP() << skip;
  ASSERT_EQ(worker->DoInitializeScanner(false), 0);
  ASSERT_EQ(worker->DoReadBarCode(false), 0);
  // The sequence passes both modes and the lens correction after it.
  EXPECT_EQ(worker->DoCalibrateBasic(false), 0);

  CScanner& scanner = worker->m_Scanner;
  const int cameras = static_cast<int>(model->Truth().cameras.size());
  for (const int dpi : {1200, 600}) {
    SCOPED_TRACE(dpi);
    ASSERT_EQ(scanner.Cis_SelectMode(dpi), 0);
    for (const _eOrmSide side : {eOrmSideLeft, eOrmSideRight}) {
      const int s = side == eOrmSideLeft ? 0 : 1;
      int first = 0, last = 0;
      ASSERT_EQ(scanner.GetKPlatePosition(side, first, last), 0);
      EXPECT_NEAR(s == 0 ? last : first, model->KPlateEdge(s, dpi), 1) << "side " << s;
      double level[4] = {};
      ASSERT_EQ(scanner.GetKPlateIntensity(side, level[0], level[1], level[2], level[3]), 0);
      for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(level[k], model->KPlateLevel(s, k, dpi, first, last), dpi == 600 ? 1.0 : 4.0)
            << "side " << s << " colour " << k;
    }
    double black[4][CScanner::kMaxCameras] = {};
    ASSERT_EQ(scanner.GetCCDBlackLevels(black[0], black[1], black[2], black[3]), 0);
    for (int c = 0; c < cameras; ++c)
      for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(black[k][c], model->CameraLevel(c, k, 0.0), 1.0) << "camera " << c << " colour " << k;
  }
}

}  // namespace
