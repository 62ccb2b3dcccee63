#pragma once
// Whole calibration runs of minutes under the sanitizers ("long" runs) run only when
// QX_LONG_CALIBRATION_RUNS is set. The test command's stage of long runs sets it to
// "only": the long runs then run alone, and the short tests of their suites, which the
// main stage runs, are skipped; any other value runs both.

#include <cstdlib>
#include <cstring>

namespace qx::testing {

// Null when a test that is (or is not) long runs now; else why it is skipped.
inline const char* LongRunSkip(bool isLong) {
  const char* wanted = std::getenv("QX_LONG_CALIBRATION_RUNS");
  if (wanted == nullptr) return isLong ? "a long run: set QX_LONG_CALIBRATION_RUNS to run it" : nullptr;
  if (!isLong && std::strcmp(wanted, "only") == 0) return "QX_LONG_CALIBRATION_RUNS=only runs the long runs alone";
  return nullptr;
}

// Whether long runs are wanted, for a long part of a short test (it adds to that test).
inline bool LongRunsWanted() { return std::getenv("QX_LONG_CALIBRATION_RUNS") != nullptr; }

}  // namespace qx::testing
