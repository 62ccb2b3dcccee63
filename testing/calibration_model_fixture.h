#pragma once

// A host with the library open on the calibration scanner model of a family: the
// host-side processing installed (HostProcessingTest), the model on 127.0.0.1, the host's
// callbacks pointed at it with the trace and temporary folders, the access layer and the
// calibration on the fake clock (or the test's RunClock()), the scanner opened on the
// network handle.

#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "access/access_clock.h"
#include "calibration/runner/calib_impl.h"
#include "calibration/toolkit/cancel.h"
#include "testing/calibration_reservation.h"
#include "testing/calibration_scanner_model.h"
#include "testing/host_processing_fixture.h"
#include "testing/network_scanner_setup.h"

namespace qx::testing {

class CalibrationModelTest : public HostProcessingTest {
 protected:
  // Opens the library and the scanner on a new model of the family; `logFunction` is the
  // host's log (null: none).
  void OpenModel(int family, void (*logFunction)(int, const char*, ...) = nullptr) {
    // A cancel an earlier test of the process asked for must not end this one's tasks.
    CCancel::Reset();
    QX::IClock& on = RunClock();
    model = std::make_unique<CalibrationScannerModel>(family, on);
    callbacks = NetworkCallbacks(folder, model->start(), "127.0.0.1", logFunction != nullptr);
    callbacks.psTmpFolderPath = folder.c_str();
    callbacks.fpCreateThread = &StartStdThread;
    callbacks.fpLog = logFunction;
    CPortThread::SetCallBacks(&StartStdThread);
    SetAccessClock(&on);
    CCalibImpl::SetClock(&on);
    ASSERT_EQ(setCallBacks(callbacks), 0);
    ASSERT_EQ(scanOpenLib(), 0);
    ASSERT_EQ(scanOpenScanner(kHandle), 0);
  }
  void TearDown() override {
    scanCloseScanner(kHandle);
    scanCloseLib();
    // A run whose scanner went away (a dropped connection) could not give its reservation
    // back. With the library closed the release reaches no scanner and clears the flag.
    EXPECT_EQ(GiveBackCalibrationReservation(clock, kHandle), 0);
    CCalibImpl::SetClock(nullptr);
    SetAccessClock(nullptr);
    model.reset();
    HostProcessingTest::TearDown();
  }

  // The clock of the model, the access layer and the calibration: the instant one unless a
  // test needs another (whole runs, whose threads wait side by side).
  virtual QX::IClock& RunClock() { return clock; }

  FakeClock clock;
  std::unique_ptr<CalibrationScannerModel> model;
  tCallbacks callbacks{};
};

}  // namespace qx::testing
