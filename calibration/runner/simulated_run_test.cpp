// The calibration example's simulated form on the fake clock: the library's own tasks
// run on the simulated scanner of family 28 through the synchronous entry point, and the
// run's files are read with python3's configparser.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/access_clock.h"
#include "calibration/runner/calib_impl.h"
#include "calibration/runner/calibration.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cancel.h"
#include "testing/calibration_host.h"
#include "testing/calibration_reservation.h"
#include "testing/host_processing_fixture.h"
#include "testing/python_oracle.h"

namespace {

using qx::testing::CalibrationHost;

class SimulatedRunTest : public qx::testing::HostProcessingTest {
 protected:
  void SetUp() override {
    HostProcessingTest::SetUp();
    CCancel::Reset();
    CalibrationHost::Reset();
    CPortThread::SetCallBacks(&qx::testing::StartStdThread);
    SetAccessClock(&clock);
    CCalibImpl::SetClock(&clock);
    callbacks.fpCreateThread = &qx::testing::StartStdThread;
    callbacks.fpLog = &CalibrationHost::Log;
    callbacks.psTraceFolderPath = folder.c_str();
    callbacks.psTmpFolderPath = folder.c_str();
    callbacks.bLogging = 1;
    ASSERT_EQ(setCallBacks(callbacks), 0);
    ASSERT_EQ(simulateOpenLib(), 0);
    ASSERT_EQ(simulateOpenScanner(&handle, 28), 0);
  }
  void TearDown() override {
    qx::testing::GiveBackCalibrationReservation(clock, handle);
    simulateCloseScanner(handle);
    simulateCloseLib();
    CCalibImpl::SetClock(nullptr);
    SetAccessClock(nullptr);
    HostProcessingTest::TearDown();
  }

  qx::testing::FakeClock clock;
  tCallbacks callbacks{};
  int handle = -1;
};

TEST_F(SimulatedRunTest, TheFullRunsOutcomeAndItsResultFile) {
  Calibration(handle, &CalibrationHost::Progress, &CalibrationHost::Finished, "", callbacks);
  // What the simulated scanner gives today: it never leaves the mode that asks for a
  // reboot, so the initialisation times out waiting for a change of mode.
  ASSERT_EQ(CalibrationHost::Results(), std::vector<int>{MapOrmTestErrorIDToOrmResult(848)});
  std::vector<std::string> lines;
  for (const std::string& line : CalibrationHost::Lines()) {
    if (line.find(" actual ") == std::string::npos) lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "0 Tasks: BackupCalibration, InitializeScanner, ReadBarCode, CalibrateBasic, "
                       "OscilloscopeStitchAndAlignment, CalibrationColor, ",
                       "1 BackupCalibration expected 1s remain 709s",
                       "1 InitializeScanner expected 1s remain 708s",
                       "1 Stopping scanner",
                       "1 Waiting for status ready scanner",
                       "1 Now status ready scanner",
                       // The software settings go back into the special flash, which the
                       // simulated scanner does not keep: the failed write-back reaches the host.
                       "3 Restore of user settings failed. 0x8437040b",
                   }));

  // Every section of the result file is a task of the task line, and the keys keep
  // their padding.
  bool ok = false;
  const std::string sections = qx::testing::RunPython(
      "import configparser,sys\n"
      "c=configparser.ConfigParser(delimiters=('=',),interpolation=None)\n"
      "c.optionxform=str\n"
      "c.read(sys.argv[1])\n"
      "print(' '.join(c.sections()))\n",
      {folder + "/pelvaneresult.log"}, ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(sections, "InitializeScanner\n");
  const std::string text = qx::testing::TempDir::Read(folder + "/pelvaneresult.log");
  EXPECT_NE(text.find("\nOrmResult     = 0x84370350\n"), std::string::npos) << text;
  // The initialisation's keys are 15 characters, blanks included.
  EXPECT_NE(text.find("\nSerial          = \n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMACAddress      = Unknown\n"), std::string::npos) << text;
  EXPECT_TRUE(qx::testing::TempDir::Read(folder + "/pelvane.log").find("CTaskInitializeScanner::WaitForScannerStatusChange") !=
              std::string::npos);
}

}  // namespace
