#pragma once

// The settings of one basic calibration. The calibration setup's basic-calibration block
// already is this record, field for field (CalibrationSetup::FillBasicCalibration gives
// set A or set B per family); a record built without a setup carries set A.

#include "calibration/toolkit/calibration_setup.h"

using tBasicCalibrationSettings = CalibrationSetup::BasicCalibration;
