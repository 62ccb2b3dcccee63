// A scripted QxSdk for the calibration example's transcripts: the program's calls land
// here instead of in the library. It says on standard output what it was given where a
// transcript must show it, and answers as the environment asks:
//   QX_STUB_HOLD         set: a calibration stays at 40 until Cancel; the poll after it
//                        answers Cancelled
//   QX_STUB_NO_SCANNER   set: Select finds no scanner (NoScanner)
//   QX_STUB_FAIL_AT      N: the N-th progress poll of a calibration answers CalibrationFailed
//   QX_STUB_FULL_RESULT, QX_STUB_MECHANICAL_RESULT
//                        N: what the simulated form's full or mechanical run reports (else 0)
// Each CalibrateAsync and each run of the simulated form says on standard error what it
// was asked, so a test can follow the calibrations asked for and their order.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "calibration/runner/calibration.h"
#include "sdk/qx_sdk.h"

namespace {
int g_poll = 0;
int g_polls = 0;
bool g_cancelled = false;
}  // namespace

namespace QxSdk {

Result Cancel() {
  std::fprintf(stderr, "[stub] Cancel\n");
  g_cancelled = true;
  return Ok;
}

Result GetLibraryInfo(LibraryInfo& info) {
  info.version = 1;
  info.build = 95247;
  return Ok;
}

Result Open(OpenOptions const& options) {
  std::fprintf(stderr, "[stub] Open log_level=%d\n", options.log_level);
  return Ok;
}

Result Select(SelectOptions const& options) {
  std::fprintf(stderr, "[stub] Select id=\"%.*s\"\n", static_cast<int>(sizeof options.id), options.id);
  return std::getenv("QX_STUB_NO_SCANNER") != nullptr ? NoScanner : Ok;
}

Result GetScannerInfo(ScannerInfo& info) {
  std::strcpy(info.name, "Stub Scanner 44");
  std::strcpy(info.firmware, "1.0 (7)");
  info.scanner_family = 28;
  return Ok;
}

Result CalibrateAsync(CalibrateOptions const& options) {
  std::fprintf(stderr, "[stub] CalibrateAsync type=%d\n", options.type);
  g_poll = 0;
  return Ok;
}

Result GetProgress(int& progress) {
  static const int kSteps[] = {0, 40, 100};
  ++g_polls;
  const char* failAt = std::getenv("QX_STUB_FAIL_AT");
  if (failAt != nullptr && std::atoi(failAt) == g_polls) {
    progress = 40;
    return CalibrationFailed;
  }
  if (std::getenv("QX_STUB_HOLD") != nullptr) {
    progress = 40;
    return g_cancelled ? Cancelled : Ok;
  }
  progress = kSteps[g_poll < 2 ? g_poll : 2];
  ++g_poll;
  return Ok;
}

Result Close() { return Ok; }

}  // namespace QxSdk

namespace {

int ResultFrom(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::atoi(value) : 0;
}

}  // namespace

// The simulated form's runs: the entry points the program calls, ahead of the library's.
// The run is over before the start returns: no thread, no backup, no restore.
extern "C" int StartCalibration(int, tCalibrationProgressFunction, tCalibrationFinishedFunction finished,
                                tCalibrationHostFunction, tCalibrationHostFunction, tCalibrationHostFunction,
                                tCallbacks, int) {
  std::fprintf(stderr, "[stub] Calibration\n");
  finished(ResultFrom("QX_STUB_FULL_RESULT"));
  return 1;
}

extern "C" int StartMechanicalCalibration(int, tCalibrationProgressFunction, tCalibrationFinishedFunction finished,
                                          tCalibrationHostFunction, tCalibrationHostFunction,
                                          tCalibrationHostFunction, tCallbacks) {
  std::fprintf(stderr, "[stub] MechanicalCalibration\n");
  finished(ResultFrom("QX_STUB_MECHANICAL_RESULT"));
  return 1;
}
