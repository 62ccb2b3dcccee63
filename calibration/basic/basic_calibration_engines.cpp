#include "calibration/basic/basic_calibration_engines.h"

#include "calibration/sensor/cis_start_stop_calibration.h"
#include "calibration/sensor/light_current_calibration.h"

namespace basic_calibration {

int IBasicCalibrationEngines::RunLightCurrent(CScanner* scanner, const CSheetLayout& layout) {
  CLightCurrentCalibration engine(scanner);
  engine.m_Sheet.bWhitePatchValid = layout.m_WhitePatch.m_bValid;
  engine.m_Sheet.dWhitePatchTop = layout.m_WhitePatch.m_dY;
  engine.m_Sheet.dWhitePatchHeight = layout.m_WhitePatch.m_dHeight;
  return engine.DoCalibration();
}

int IBasicCalibrationEngines::RunLightLevel(CScanner*, const LightLevelRun&) { return kEngineMissing; }

std::unique_ptr<IGainOffsetEngine> IBasicCalibrationEngines::CreateEstimatingGainOffset(CScanner*,
                                                                                      const GainOffsetRun&) {
  return nullptr;
}

std::unique_ptr<IGainOffsetEngine> IBasicCalibrationEngines::CreateStepwiseGainOffset(CScanner*,
                                                                                    const GainOffsetRun&) {
  return nullptr;
}

std::unique_ptr<ILiveGainOffset> IBasicCalibrationEngines::CreateLiveGainOffset(CScanner*, int,
                                                                const tBasicCalibrationSettings*,
                                                                                CResults_BasicCalibration*,
                                                                                double, int) {
  return nullptr;
}

std::unique_ptr<IKPlate> IBasicCalibrationEngines::CreateKPlate(CScanner*, double, int) { return nullptr; }

std::unique_ptr<CCISStartStopCalibration> IBasicCalibrationEngines::CreateStartStop(QX::IClock& clock) {
  return std::make_unique<CCISStartStopCalibration>(clock);
}

int IBasicCalibrationEngines::RunStartStop(CCISStartStopCalibration& engine) { return engine.DoCalibration(); }

IBasicCalibrationEngines& DefaultEngines() {
  static IBasicCalibrationEngines engines;
  return engines;
}

}  // namespace basic_calibration
