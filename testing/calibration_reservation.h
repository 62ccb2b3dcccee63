#pragma once

// The calibration's flag "this process holds the scanner reserved" belongs to the process,
// not to a test: a test that ends with it set makes a later test's run give back a unit it
// never took. Tests give it back through here.

#include "calibration/toolkit/calibration_scanner.h"
#include "runtime/clock.h"

namespace qx::testing {

// Releases the reservation the calibration holds on `handle`, if it holds one: 0 when it
// held none, else the release's result.
inline int GiveBackCalibrationReservation(QX::IClock& clock, int handle) {
  if (!CScanner::IsReserved()) return 0;
  CScanner scanner(clock);
  scanner.SetScannerHandle(handle);
  return scanner.ReleaseScanner(false);
}

}  // namespace qx::testing
