// The basic calibration's lens correction step and the flat-bed carriage step.

#include <cstdio>

#include "calibration/basic/pc_aided_basic_calibration.h"
#include "calibration/toolkit/calibration_log.h"

// Creates the lens object on first use and keeps it for later calls. make_unique throws when it
// cannot allocate, so a normal return is true.
bool CPCAidedBasicCalibration::EnableLensCorrection() {
  if (!m_pLensCorrection) {
    m_pLensCorrection = std::make_unique<CLensCorrection>(m_clock);
    m_pLensCorrection->m_ptrScanner = m_ptrScanner;
  }
  return m_pLensCorrection != nullptr;
}

// Returns 0 on every path; whether a picture was taken is told by m_bLensCorrectionScanned.
int CPCAidedBasicCalibration::DoLensCorrection() {
  Log_Msg("UseLensCorrection()", true);
  if (!EnableLensCorrection() || m_ptrScanner == nullptr) return 0;
  CScanner& s = *m_ptrScanner;
  // The flag is lifted while the sheet is loaded and scanned, and set again at the end only if it
  // was set before.
  const bool noPaperHandling = s.m_bNoPaperHandling;
  if (noPaperHandling) {
    s.m_bNoPaperHandling = false;
    s.LoadPaper();
    s.PaperReady(90, false);
  }
  m_pLensCorrection->m_SheetLayout = m_SheetLayout;
  Log_Msg("UseLensCorrection() 1", true);
  if (m_pLensCorrection->UseLensCorrection()) {
    Log_Msg("UseLensCorrection() true", true);
    DoLensCorrection_Scan();
  } else {
    Log_Msg("UseLensCorrection() false", true);
  }
  if (noPaperHandling) s.m_bNoPaperHandling = true;
  return 0;
}

// Uses m_pLensCorrection and m_ptrScanner unchecked; DoLensCorrection tests both before it calls.
int CPCAidedBasicCalibration::DoLensCorrection_Scan() {
  ShowTheText("Lens Correction");
  Log_Msg("DoLensCorrection_Scan", true);
  m_bLensCorrectionScanned = true;
  CLensCorrection& t = *m_pLensCorrection;
  t.m_ptrScanner = m_ptrScanner;
  t.m_bSaveDebugPictures = m_bSaveTiff;
  std::snprintf(t.m_szSavePath, sizeof t.m_szSavePath, "%s", m_szProgramPath);
  CScanner& s = *m_ptrScanner;
  // With several CIS modes the scan runs in the one nearest 600 dpi, and the lens object is told
  // to save the factors for the other modes as well.
  if (PageFlag(0xC1, 124, 0) && s.Cis_Support_Multible_Modes_Count() > 1) {
    int chosen = 0;
    if (const int rc = s.CIS_SelectModeClosestToDPI(600, chosen); rc != 0) return rc;
    t.m_bSaveOtherModes = true;
  }
  t.DoTest();
  if (t.m_Pic.m_iHeight < 1) m_bLensCorrectionScanned = false;
  return 0;
}

void CPCAidedBasicCalibration::CalibrateZ4CarriagePosition() {
  Log_Msg("CalibrateZ4CarriagePosition", true);
  if (m_ptrScanner == nullptr) return;
  CScanner& s = *m_ptrScanner;
  if (PageFlag(0xC1, 151, 2)) {
    // A scanner with the scan-line correction measures where its first line lies.
    m_pFirstLineCalibration = std::make_unique<CZ4CalibrateFirstLine>(m_clock);
    CZ4CalibrateFirstLine& t = *m_pFirstLineCalibration;
    t.m_ptrScanner = m_ptrScanner;
    t.m_bSavePicture = m_bSaveTiff;
    t.m_bSavePictureOnError = m_bSaveErrorPictures;
    t.m_strSavePath = m_szProgramPath;
    // Values of -1000 or less mean no override, so 0 and small negative terms remain usable.
    if (m_dFirstLineOverride > -1000.0) t.m_dLineNominal = m_dFirstLineOverride;
    m_iLastResult = t.DoTest();
    // An offset is written only after a clean measurement; a failure in either step marks the
    // calibration as failed.
    if (m_iLastResult == 0) m_iLastResult = t.SaveCalibration();
    if (m_iLastResult != 0) CalibrationFailed();
    return;
  }
  const std::int64_t start = m_clock.NowMs();
  s.PaperReady(90, false);
  WaitMs(1000);
  const int rc = s.ReturnCarriageAndRecalculatePositions();
  Log_Msg_Format(true, "ErrorNo = %d ( 0x%X )", rc, static_cast<unsigned>(rc));
  WaitMs(10000);
  s.PaperReady(90, false);
  // The limit counts from here, so the fixed waits before it do not shorten the polling.
  const std::int64_t pollStart = m_clock.NowMs();
  while (s.GetPaperStatus() == 32) {
    if (m_clock.NowMs() - pollStart >= kCarriageLoadingLimitMs) {
      Log_Msg("CalibrateZ4CarriagePosition: paper still loading, poll ended", true);
      break;
    }
    WaitMs(1000);
  }
  WaitMs(1000);
  // This covers the whole step: the fixed 1, 10 and 1 seconds plus the polling.
  Log_Msg_Format(true, "TimeElapsed = %d", static_cast<int>((m_clock.NowMs() - start) / 1000));
}
