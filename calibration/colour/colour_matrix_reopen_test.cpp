// The colour run's matrix writes on a software scanner: matrix types 0 and 1 (WRITE
// BUFFER 7 at 0 and 18), set as the run sets them after a calculation, read back as
// written within the 1/256 the scanner keeps, and again after a save and reopen.

#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "access/models/models.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "testing/fake_clock.h"
#include "testing/host_processing_fixture.h"
#include "testing/software_scanner_firmware.h"

namespace {

using qx::testing::SoftwareScannerFirmware;

class ColourMatrixReopen : public qx::testing::HostProcessingTest {
 protected:
  void SetUp() override {
    HostProcessingTest::SetUp();
    SetLogFile(m_settings.Dir().File("calibration.log"));
  }
  void TearDown() override {
    scanner.CloseScanner(true);
    SetLogFile("");
    HostProcessingTest::TearDown();
  }
  void ExpectMatrix(int type, const double* want) {
    double back[9] = {};
    ASSERT_EQ(scanner.m_ColorMatrix.Get(type, back), 0) << type;
    for (int i = 0; i < 9; ++i) EXPECT_LE(std::fabs(back[i] - want[i]), 1.0 / 256) << type << " " << i;
  }

  qx::testing::FakeClock clock;
  CScanner scanner{clock};
};

TEST_F(ColourMatrixReopen, TheRunsMatrixTypesReadBackAndSurviveAReopen) {
  SoftwareScannerFirmware firmware(fake, std::unique_ptr<CConfMgr>(CreateConfMgrForFamily(12)), 12);
  firmware.SetPageByte(0xC1, 8, 1);  // a colour scanner: the run leaves any other alone
  ASSERT_EQ(setCallBacks(Callbacks(true)), 0);
  scanner.m_bNoPaperHandling = true;
  ASSERT_EQ(scanner.OpenScanner(kHandle, true), 0) << EngineLog();
  ASSERT_TRUE(scanner.IsColorScanner());
  // The inverse of a mild cross-talk distortion, as the calculation gives it.
  const double matrix[9] = {1.171875, -0.109375, -0.0625, -0.08203125, 1.12890625, -0.046875, 0.01953125, -0.15625, 1.1484375};
  // The run's order: the applied matrix to unity for the scan, then types 0 and 1.
  ASSERT_EQ(scanner.m_ColorMatrix.SetUnity(0, false, nullptr), 0) << EngineLog();
  for (int type : {0, 1}) ASSERT_EQ(scanner.m_ColorMatrix.Set(type, matrix, false, nullptr), 0) << type << EngineLog();
  ExpectMatrix(0, matrix);
  ExpectMatrix(1, matrix);
  ASSERT_EQ(scanner.SaveCalibrationValuesToFLASH("15/12-2026 23:30:00"), 0) << EngineLog();
  ASSERT_EQ(scanner.CloseScanner(false), 0);
  ASSERT_EQ(scanner.OpenScanner(kHandle, true), 0) << EngineLog();
  ExpectMatrix(0, matrix);
  ExpectMatrix(1, matrix);
  EXPECT_EQ(firmware.Flash().Refusals(), 0);
}

}  // namespace
