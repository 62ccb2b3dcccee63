#pragma once

// The task "CalibrationColor", the last task of a full run for the families whose setup
// holds a colour calibration: it prepares and runs the IT8 colour calibration, stores the
// result in flash when it is the run's last task, and writes the colour matrices and
// their accuracy into the result file.

#include "calibration/colour/ccv2_color_calibration.h"
#include "calibration/toolkit/calibration_task.h"

class CTaskCalibrationColor : public CTaskBase {
 public:
  explicit CTaskCalibrationColor(QX::IClock& clock = QX::SystemClock());

  int PreTask() override { return 0; }
  int PostTask() override { return 0; }
  int DoTaskUnsafe() override;
  void SaveResultSpecial() override;

  // Sets the colour calibration up for the run: its switches, the scanner, the fixed
  // position, the resolution limit, the gain/offset adjustment and the IT8 folder.
  void Prepare();

  // The IT8 reference file the calibration reads: the sheet's IT8 name when it is a
  // plain file name, else "R000000.IT8".
  std::string ReferenceName() const;

  CCV2_ColorCalibration m_Calibrator;
  bool m_bStoreToFlash = true;
  // Below 1: no limit.
  int m_iSetupMaxDpi = 0;
  bool m_bSetupAdjustGainOffset = false;
  // The run's logging and verbose switches: verbose keeps the calibration's pictures;
  // logging without verbose keeps the last picture of a failed calibration.
  bool m_bLogOn = false;
  bool m_bVerbose = false;
};
