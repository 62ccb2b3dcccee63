// The small services every step of the basic calibration uses: the text channel to the
// host, the stop of the firmware's own basic calibration, the store to flash, and the
// end of the test that gives a colour scanner its colour matrices back.

#include "calibration/basic/pc_aided_basic_calibration.h"

namespace {

// SEND data type 0xFD: the firmware basic calibration; qualifier 0x21 stops it.
constexpr unsigned char kBasicCalibrationType = 0xFD;
constexpr unsigned short kStopQualifier = 0x21;

}  // namespace

bool CPCAidedBasicCalibration::SetUICallback(void (*callback)(const char*)) {
  if (callback != nullptr) m_pfnUICallback = callback;
  return true;
}

void CPCAidedBasicCalibration::ShowTheText(const char* text) {
  if (m_pfnUICallback != nullptr && text != nullptr) m_pfnUICallback(text);
}

int CPCAidedBasicCalibration::StopBasicCalibration() {
  const int mode = m_ptrScanner->GetScannerMode();
  // Test mode (6) or the firmware's calibration mode (8): anything else has nothing to stop.
  if (mode != 6 && mode != 8) return 0;
  return m_ptrScanner->m_ScannerInterface.ScanSend(nullptr, 0, kBasicCalibrationType, kStopQualifier);
}

int CPCAidedBasicCalibration::SaveValuesToFlash(const char* text) {
  return m_ptrScanner->SaveCalibrationValuesToFLASH(text);
}

int CPCAidedBasicCalibration::ExitTest() {
  int result = 0;
  if (m_ptrScanner->IsColorScanner()) {
    ShowTheText(m_sTextRestoreMatrix);
    m_ptrScanner->LoadPaper();
    m_ptrScanner->G5_PaperSteady(90);
    result = m_ptrScanner->m_ColorMatrix.SetAll(m_ucSavedColorMatrices);
  }
  ShowTheText(m_sTextDone);
  return result;
}
