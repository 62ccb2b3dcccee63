#pragma once

// The calibration worker's body: empties and re-creates the session's calibration folder,
// takes the second brand's USB driver from the selected scanner's properties and has it
// normalise (type 2) or stitch (type 1) the scanner. The driver reports its remaining
// count through a plain function without a user argument, so the running calibration's
// progress state lives in process-wide variables; one calibration runs at a time.

#include <atomic>
#include <string>

#include "sdk/qx_sdk.h"

namespace QxSdkImplementation {

class GuardedState;
class Logger;
class Setup;

// The first remaining count the driver reported; -1 before it.
extern std::atomic<int> g_calibrate_max_progress;
// A result code reported through ErrorCallback during the calibration; 0 before it.
extern std::atomic<int> g_calibrate_orm_result;

class CalibrateOperation {
 public:
  static constexpr int kNormalise = 2;
  static constexpr int kStitch = 1;

  // 0, or the composite code of the failure. A cancel the session records makes the
  // driver stop waiting; the session then reports the calibration as cancelled.
  static int Run(QxSdk::CalibrateOptions const& options, Setup& setup, GuardedState& state);

  // The calibration folder of a working folder: "calibration/" inside it, with a
  // separator put between them when the working folder's text does not end with one.
  static std::string CalibrationFolder(const char* workingDir);
  // Removes the folder with everything in it and creates it again (one level). A symbolic
  // link in its place, or inside it, is removed as a link: nothing outside the folder is
  // touched. Throws std::filesystem::filesystem_error when it cannot.
  static void ResetFolder(const std::string& folder);

  // The code of a calibration that the scanner refused or that did not end: "Failed to
  // initialize PC aided basic calibration" of the calibration layer, which a host sees as
  // CalibrationFailed.
  static int CalibrationFailedCode();
};

// Where the callbacks report while a calibration runs (null: nowhere); Run sets and
// clears it.
void SetCalibrationTarget(GuardedState* state, Logger* logger);

// The driver's progress callback: the first remaining count fixes the maximum; the
// percentage done ((max - remaining) * 100 / max, at most 99; 0 for a maximum of 0 or
// less) goes to the session's progress unless that is already 100. Returns it.
int ProgressCallback(int remaining);
// Records a result code for the running calibration.
void ErrorCallback(int code);

}  // namespace QxSdkImplementation
