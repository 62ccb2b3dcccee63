// The calibration example's test build: before main runs, the calibration run and the
// access library get a clock whose waits pass at once, so the simulated scanner's
// two-minute waits end in milliseconds and the whole session runs in seconds. The
// program itself is the example's, unchanged; the installed example keeps the system
// clock and has no way to reach this one.

#include "access/access_clock.h"
#include "calibration/runner/calib_impl.h"
#include "testing/fake_clock.h"

namespace {

struct InstallInstantClock {
  InstallInstantClock() {
    // Never freed: the run's threads may still read the time while the program ends.
    auto* clock = new qx::testing::FakeClock();
    SetAccessClock(clock);
    CCalibImpl::SetClock(clock);
  }
};

const InstallInstantClock g_install;

}  // namespace
