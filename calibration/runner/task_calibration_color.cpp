/*
 * Runs the IT8 colour calibration as one task of a run and reports its outcome. DoTaskUnsafe lets
 * Prepare copy the task's switches, sheet position and limits into m_Calibrator, calibrates
 * against the file ReferenceName picks, and stores to flash only after success. SaveResultSpecial
 * later reads the matrices back from the scanner, mode by mode, and the accuracy from
 * m_Calibrator, so the same task object has to serve both.
 */
#include "calibration/runner/task_calibration_color.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "calibration/toolkit/calibration_ini.h"
#include "calibration/toolkit/calibration_paths.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/file_helpers.h"
#include "calibration/toolkit/sheet_layout.h"

CTaskCalibrationColor::CTaskCalibrationColor(QX::IClock& clock) : m_Calibrator(clock) {
  m_Calibrator.m_bCalculate = true;
  SetClock(clock);
}

std::string CTaskCalibrationColor::ReferenceName() const {
  // The name comes from a printed sheet and becomes part of a path: only a plain stem
  // with ".it8" is taken.
  const std::string name = SafeIT8Name(m_SheetLayout.GetIT8());
  return name.empty() ? "R000000.IT8" : name;
}

void CTaskCalibrationColor::Prepare() {
  m_Calibrator.m_bMakeColorFolder = true;
  m_Calibrator.m_bSaveTiff = m_bVerbose;
  m_Calibrator.m_bSaveErrorTiff = m_bLogOn && !m_bVerbose;
  m_Calibrator.SetScanner(m_pScanner);
  // A position is fixed only by an IT8 patch the sheet layout really has.
  const CPatchPosition& patch = m_SheetLayout.m_IT8;
  m_Calibrator.m_bFixedPosition = patch.m_bValid;
  if (patch.m_bValid) {
    m_Calibrator.m_dPosX = patch.m_dX;
    m_Calibrator.m_dPosY = patch.m_dY;
  }
  m_Calibrator.m_iMaxDpi = m_iSetupMaxDpi < 1 ? INT_MAX : m_iSetupMaxDpi;
  m_Calibrator.m_MatrixCalc.m_bAdjustGainOffset = m_bSetupAdjustGainOffset;
  char program[kPathBuffer] = {};
  GetProgramPath(program);
  const std::string it8Folder = std::string(program) + "IT8/";
  // Zeroing the buffer and copying one byte less than its size keeps it terminated; a longer path
  // is cut.
  std::memset(m_Calibrator.m_szIT8Folder, 0, sizeof m_Calibrator.m_szIT8Folder);
  std::strncpy(m_Calibrator.m_szIT8Folder, it8Folder.c_str(), sizeof m_Calibrator.m_szIT8Folder - 1);
}

int CTaskCalibrationColor::DoTaskUnsafe() {
  char folder[512] = {};
  std::strncpy(folder, m_sPath.c_str(), sizeof folder - 1);
  try {
    if (folder[0] != 0) Path::CreateFolder(folder);
    Prepare();
    const std::string reference = ReferenceName();
    int result = static_cast<int>(m_Calibrator.DoCalibration(folder, reference.c_str()));
    // A failed store becomes the task's result, so it also leads to the saved picture below.
    if (result == 0 && m_bStoreToFlash) result = StoreToFlash(true);
    if (result != 0 && m_bLogOn && !m_bVerbose) {
      CreateStoragePath();
      SaveScan("Failed_IT8.tif", &m_Calibrator);
    }
    return result;
  } catch (...) {
    // An exception from any step becomes result 945, so none leaves the task.
    return MapOrmTestErrorIDToOrmResult(945);
  }
}

void CTaskCalibrationColor::SaveResultSpecial() {
  if (m_pSaveResult == nullptr || m_pScanner == nullptr) return;
  const char* section = m_sTaskName.c_str();
  const int modes = m_pScanner->Cis_Support_Multible_Modes_Count();
  const int family = m_pScanner->GetSoftwareScannerFamily();
  for (int i = 0; i < modes; ++i) {
    const int dpi = m_pScanner->Get_Multible_Modes_Indexed(i);
    // The matrix read below is that of the selected mode, so the switch comes first; a scanner
    // with a single mode is not switched. After the loop the last mode stays selected.
    if (modes > 1) m_pScanner->Cis_SelectMode(dpi);
    double matrix[9] = {};
    m_pScanner->m_ColorMatrix.Get(1, matrix);
    // Family 11's keys name its 285 and 570 dpi modes 300 and 600.
    int keyDpi = dpi;
    if (family == 11 && dpi == 285) keyDpi = 300;
    if (family == 11 && dpi == 570) keyDpi = 600;
    char key[512];
    char value[512];
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 3; ++c) {
        std::snprintf(key, sizeof key, "CSC_%dDPI_R%dC%d", keyDpi, r, c);
        // The nine values lie row by row: R2C3 is matrix[(2 - 1) * 3 + 2], the element at index 5.
        std::snprintf(value, sizeof value, "%8.3f", matrix[(r - 1) * 3 + (c - 1)]);
        m_pSaveResult->Write(section, key, value);
      }
    }
    // Verification results are matched to modes by index; a mode without one gets its matrix keys
    // but no ALE key.
    if (i < m_Calibrator.m_iVerifyCount && i < CCV2_ColorCalibration::kMaxVerify) {
      const double ale = m_Calibrator.m_dVerifyALE[i];
      std::snprintf(key, sizeof key, "CSC_%dDPI_ALE", keyDpi);
      // The verdict follows the limit the value is shown against.
      std::snprintf(value, sizeof value, "%4.1f\t(<%4.1f) %s", ale, CCV2_ColorCalibration::kMaxALE,
                    ale > CCV2_ColorCalibration::kMaxALE ? "Failed" : "OK");
      m_pSaveResult->Write(section, key, value);
    }
  }
}
