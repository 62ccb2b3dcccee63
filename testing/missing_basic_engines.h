/*
 * Answers every request for an engine with its absence, as a result code from the calls that run a
 * step and as a null pointer from those that create an object. It keeps no state and reads none of
 * its arguments, so the answers depend neither on the settings nor on the order of calls.
 */
#pragma once

// An engine factory that has none of the basic calibration's engines: every step that
// needs one must fail honestly rather than pass uncalibrated.

#include "calibration/basic/basic_calibration_engines.h"
#include "calibration/sensor/cis_start_stop_calibration.h"

namespace qx::testing {

class MissingBasicEngines : public basic_calibration::IBasicCalibrationEngines {
 public:
  // The light steps run inside the call and hand back no object, so the code is the only sign of
  // absence.
  int RunLightCurrent(CScanner*, const CSheetLayout&) override { return basic_calibration::kEngineMissing; }
  int RunLightLevel(CScanner*, const basic_calibration::LightLevelRun&) override {
    return basic_calibration::kEngineMissing;
  }
  // No code goes with the null, so the caller has to test the pointer.
  std::unique_ptr<basic_calibration::IGainOffsetEngine> CreateEstimatingGainOffset(
      CScanner*, const basic_calibration::GainOffsetRun&) override {
    return nullptr;
  }
  std::unique_ptr<basic_calibration::IGainOffsetEngine> CreateStepwiseGainOffset(
      CScanner*, const basic_calibration::GainOffsetRun&) override {
    return nullptr;
  }
  std::unique_ptr<basic_calibration::ILiveGainOffset> CreateLiveGainOffset(CScanner*, int,
                                                                           const tBasicCalibrationSettings*,
                                                                           CResults_BasicCalibration*, double,
                                                                           int) override {
    return nullptr;
  }
  std::unique_ptr<basic_calibration::IKPlate> CreateKPlate(CScanner*, double, int) override { return nullptr; }
  std::unique_ptr<CCISStartStopCalibration> CreateStartStop(QX::IClock&) override { return nullptr; }
};

}  // namespace qx::testing
