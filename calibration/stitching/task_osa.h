#pragma once

// The calibration task that aligns and stitches the cameras of a scanner with camera
// adjustment motors from continuous scans (COSA does the work), then logs the engine's
// figures and writes them as result keys. A failed run saves its diagnostic files into
// the storage folder unless its scans were already saved while it ran; anything thrown
// during the run stops the camera motors, saves those files and ends as an OSA failure.

#include "calibration/stitching/osa_alignment.h"
#include "calibration/toolkit/calibration_setup.h"
#include "calibration/toolkit/calibration_task.h"
#include "runtime/clock.h"

class CTaskOscilloscopeStitchAndAlignment : public CTaskBase {
 public:
  explicit CTaskOscilloscopeStitchAndAlignment(QX::IClock& clock = QX::SystemClock(),
                                               std::unique_ptr<COscilloscopeStitchAndAlignment> engine = nullptr);
  ~CTaskOscilloscopeStitchAndAlignment() override;

  int PreTask() override;
  int PostTask() override;
  int DoTaskUnsafe() override;
  void SaveResultSpecial() override;

  // The family's continuous-scan set-up block, as the runner hands it over.
  void ApplySettings(const CalibrationSetup::OscilloscopeStitchAndAlignment& block);
  int Setup();
  void LogValues();

  double m_dWWW_Margin = 5.0;
  int m_iLogLevel = -1;
  int m_iMaxRetries = -1;
  // Above 0 it replaces the test's vertical-alignment limit.
  double m_dVerticalAlignmentLimit = -1.0;
  bool m_bStoreToFlash = false;
  COSA m_OSA;

 private:
  int Cameras();
};
