#pragma once

// The records the six run entry points fill, one each, living for the whole process: a
// run on the calibration thread reads its record after the call has returned.

#include "calibration/runner/calib_impl.h"

enum class eCalibrationEntryPoint {
  kStartCalibration,
  kCalibration,
  kStartMechanicalCalibration,
  kMechanicalCalibration,
  kStartFendrix,
  kFendrix,
};

const CCalibImpl::tCalibrationInfo& CalibrationEntryPointRecord(eCalibrationEntryPoint entry);

// Whether the calibration thread of a Start* entry point still runs.
bool CalibrationThreadRunning();
