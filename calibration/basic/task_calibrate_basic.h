#pragma once

// The calibration task "CalibrateBasic": it carries the basic-calibration settings, sets
// up the PC-aided basic calibration for the scanner's CIS modes, runs its sequence in the
// calling thread, turns the outcome and the per-camera findings into one result, runs the
// lens correction, stores the calibration in flash when it is the run's last task, and
// writes what was measured into its section of the result file.

#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

#include "calibration/basic/basic_calibration_engines.h"
#include "calibration/basic/basic_calibration_results.h"
#include "calibration/basic/basic_calibration_settings.h"
#include "calibration/basic/pc_aided_basic_calibration.h"
#include "calibration/toolkit/calibration_task.h"
#include "runtime/clock.h"

class CTaskCalibrateBasic : public CTaskBase {
 public:
  // Where a storage folder is missing the calibration still needs one to write into.
  static constexpr const char* kPlaceholderFolder = "abc/def/abc";

  CTaskCalibrateBasic() = default;
  ~CTaskCalibrateBasic() override = default;

  int PreTask() override;
  int PostTask() override;
  int DoTaskUnsafe() override;
  int SetMaxSpeed() override;
  void SaveResultSpecial() override;

  int Setup();
  int Calibrate();
  int DoLensCorrection();
  bool ScanBlackWithoutLight();

  // The keys of one kind each (their conditions in the source).
  void SaveGainOffsetResult(int i, bool gray);
  void SaveLightCurrentResult(int dpi);
  void SavePanchromaticLightCurrentResult(int dpi);
  void SaveStartStopResult(int dpi);
  void SaveMaxProfileLevelResult(int dpi, const CLightProfileResult* r);
  void SaveWhiteBlackPatchValues(int i);
  void SaveLightProfileResult(int i);

  // The engines and the clock the PC-aided object is built with (tests hand in doubles);
  // by default the build's engines and the system clock.
  void SetCalibrationServices(basic_calibration::IBasicCalibrationEngines& engines, QX::IClock& clock) {
    m_pEngines = &engines;
    m_pCalibrationClock = &clock;
  }
  // The sequence the task runs (tests may hand in their own); by default the PC-aided
  // basic calibration's.
  int (*m_pfnSequence)(void* record) = &CPCAidedBasicCalibration::Thread_DoBasicCalibration;

  tBasicCalibrationSettings m_Settings;
  std::unique_ptr<CResults_BasicCalibration> m_pResults;
  bool m_bLastTask = false;
  std::unique_ptr<CPCAidedBasicCalibration> m_pPCAidedBasicCalibration;
  std::vector<int> m_Modes;
  int m_iCameraCount = 0;
  // The run's verbose switch (keep working files) and logging switch.
  bool m_bVerbose = false;
  bool m_bLogging = false;

 private:
  CPCAidedBasicCalibration& PCAided();
  int RealError(int code);
  int CalibrationError(unsigned id);
  bool GraySupported();
  void Write(const char* key, const char* value);
  void WriteF(const char* key, const char* format, ...) __attribute__((format(printf, 3, 4)));
  QX::IClock& Clock() { return m_pCalibrationClock != nullptr ? *m_pCalibrationClock : QX::SystemClock(); }

  basic_calibration::IBasicCalibrationEngines* m_pEngines = nullptr;
  QX::IClock* m_pCalibrationClock = nullptr;
};
