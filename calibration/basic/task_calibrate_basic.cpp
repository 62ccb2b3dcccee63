/*
 * Runs one basic calibration of a scanner as a task and turns its outcome into one result code.
 * PreTask has the scanner remember its settings and PostTask restores them, with DoTaskUnsafe
 * between them calling Setup and then Calibrate. Setup fills a PC-aided calibration object that is
 * built on first use, and Calibrate hands that object to the sequence and judges what the sequence
 * left in it. Lens correction and the flash store follow only when no earlier check has ended the
 * run. m_Modes and m_iCameraCount, filled in Setup, are what PostTask and the result writer go by
 * later.
 */
#include "calibration/basic/task_calibrate_basic.h"

#include <algorithm>
#include <cstdio>

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cancel.h"
#include "calibration/toolkit/file_helpers.h"

namespace {

// These are test error ids, not result codes: they go through CalibrationError before they leave
// the task.
constexpr unsigned kInitFailed = 302;
constexpr unsigned kUserCancelled = 120;  // "User cancelled."
// Base of a run of ids, one per camera: the camera index is added, so camera index 2 gives 323.
constexpr unsigned kReducedIntensityCameraA = 321;
constexpr unsigned kLensScanFailed = 991;
constexpr unsigned kLensAnalysisFailed = 992;
// Inches per second when the run asks for no speed of its own.
constexpr double kCisSpeed = 5.0;
constexpr double kOtherSpeed = 3.0;
// Speeds below this count as unset, which spares an exact comparison of a double with zero.
constexpr double kNoSpeed = 1e-6;

}  // namespace

// Built once, with the engines and clock in force at that moment, so SetCalibrationServices has to
// come before the first call. A later call does not rebuild the object.
CPCAidedBasicCalibration& CTaskCalibrateBasic::PCAided() {
  if (!m_pPCAidedBasicCalibration) {
    m_pPCAidedBasicCalibration = std::make_unique<CPCAidedBasicCalibration>(
        m_pScanner, ePROGRAM_Default, m_pEngines != nullptr ? *m_pEngines : basic_calibration::DefaultEngines(),
        Clock());
  }
  return *m_pPCAidedBasicCalibration;
}

int CTaskCalibrateBasic::RealError(int code) {
  if (m_pScanner != nullptr) m_pScanner->GetRealError(code);
  return code;
}

int CTaskCalibrateBasic::CalibrationError(unsigned id) { return MapOrmTestErrorIDToOrmResult(id); }

// When this is true, Setup leaves the object's black levels as they are instead of taking them
// from the sheet.
bool CTaskCalibrateBasic::ScanBlackWithoutLight() {
  return m_pScanner != nullptr && m_pScanner->IsCISScanner() && !m_pScanner->IsDuzerBilume_CIS();
}

int CTaskCalibrateBasic::PreTask() {
  if (m_pScanner != nullptr) m_pScanner->WM_RememberScannerSettings();
  return 0;
}

int CTaskCalibrateBasic::DoTaskUnsafe() {
  if (m_pScanner == nullptr) return SCAN_RESULT_NOT_OPEN;
  if (m_bVerbose) CreateStoragePath();
  if (const int r = Setup(); r != 0) return r;
  return Calibrate();
}

// If Setup never got as far as the modes, m_Modes is empty and the result is 0. With modes
// answering 0, 7 and then 9, the result is 7.
int CTaskCalibrateBasic::PostTask() {
  if (m_pScanner == nullptr) return 0;
  CScanner& s = *m_pScanner;
  s.WM_RestoreScannerSettings();
  int first = 0;
  // Every mode is put back whatever failed before; the first failure is the answer.
  for (const int dpi : m_Modes) {
    const int selected = RealError(s.Cis_SelectMode(dpi));
    if (first == 0) first = selected;
    const int enabled = RealError(s.EnableAllCalculations(true));
    if (first == 0) first = enabled;
  }
  return first;
}

// Only an unset speed is replaced, and not on a flatbed: 0 becomes 5.0 on a CIS scanner and 3.0 on
// another, while 2.5 stays. The base class runs afterwards so that it sees the filled-in value.
int CTaskCalibrateBasic::SetMaxSpeed() {
  if (m_pScanner != nullptr && !m_pScanner->IsFlatBedScanner() && m_dMaxOriginalSpeed < kNoSpeed)
    m_dMaxOriginalSpeed = m_pScanner->IsCISScanner() ? kCisSpeed : kOtherSpeed;
  return CTaskBase::SetMaxSpeed();
}

int CTaskCalibrateBasic::Setup() {
  if (m_pScanner == nullptr) return SCAN_RESULT_NOT_OPEN;
  CScanner& s = *m_pScanner;
  m_pResults = std::make_unique<CResults_BasicCalibration>();
  m_pResults->Initialize();
  CPCAidedBasicCalibration& o = PCAided();
  // The object gets plain pointers into this task, which keeps ownership. Setup replaces
  // m_pResults on each run, so this pointer has to be renewed with it.
  o.m_pResults = m_pResults.get();
  o.m_pSettings = &m_Settings;
  if (s.IsCISScanner()) {
    o.m_dReducedIntensityCheck_Limit = m_Settings.m_dReducedIntensityCheck_Limit;
    o.m_bReducedIntensityCheck = m_Settings.m_bReducedIntensityCheck;
    o.m_bReducedIntensityDontFail = m_Settings.m_bReducedIntensityDontFail;
    o.m_bMedianFilterProfile = m_Settings.m_bMedianFilterProfile;
    o.m_iMedianFilterThreshold = m_Settings.m_iMedianFilterThreshold;
    o.m_iMedianFilterWindow = m_Settings.m_iMedianFilterWindow;
    o.m_bCISLightLevel_StdDev_Use = m_Settings.m_bCISLightLevel_StdDev_Use;
    o.m_dCISLightLevel_StdDevLimit = m_Settings.m_dCISLightLevel_StdDevLimit;
    o.m_iCISLightLevel_StdDevLimit_Count = m_Settings.m_iCISLightLevel_StdDevLimit_Count;
    o.m_bStartStopOption = m_Settings.m_bStartStopOption;
    std::copy(std::begin(m_Settings.m_dStartStopLimits), std::end(m_Settings.m_dStartStopLimits),
              o.m_dStartStopLimits);
  } else {
    o.m_dBlackPatchLimit = m_Settings.m_dBlackPatchLimit;
  }
  o.m_dFirstLineOverride = m_Settings.m_dFirstLineOverride;

  m_iCameraCount = s.GetCameraCount();
  m_Modes.clear();
  // At least one mode is asked for, so a scanner that reports a count of 0 still gets the entry at
  // index 0.
  const int modes = std::max(s.Cis_Support_Multible_Modes_Count(), 1);
  for (int i = 0; i < modes; ++i) m_Modes.push_back(s.Get_Multible_Modes_Indexed(i));

  bool saturationCheck = s.m_InquiryPages.GetFlag(0xC1, 124, 0, false);
  // The setting overrides the scanner's flag unless it is -1: 0 switches the check on, another
  // value switches it off. The object stores the opposite sense, so 0 ends as
  // m_bSaturationCheckDisabled = false.
  if (m_Settings.m_iSaturationCheckDisabled != -1) saturationCheck = m_Settings.m_iSaturationCheckDisabled == 0;
  o.m_bSaturationCheckDisabled = !saturationCheck;

  // A failure ends Setup here, before folder, sheet levels and scan passes are set.
  if (const int r = o.InitTest(); r != 0) return r;

  // Without a storage folder the calibration writes under a placeholder folder inside the
  // run's temporary folder, or the program folder, never the working directory.
  std::string folder = m_sPath;
  if (folder.empty()) {
    std::string base = m_sTempPath;
    if (base.empty()) {
      char program[kPathBuffer] = {};
      if (GetProgramPath(program)) base = program;
    }
    // The separator is added only where it is missing: "/tmp/run" and "/tmp/run/" both lead to
    // "/tmp/run/abc/def/abc".
    if (!base.empty() && base.back() != '/' && base.back() != '\\') base += '/';
    folder = base + kPlaceholderFolder;
  }
  std::snprintf(o.m_szProgramPath, sizeof o.m_szProgramPath, "%s", folder.c_str());

  o.SetLowPassFiltration(false, 5);
  o.m_bSheetOption1 = true;
  o.m_bSheetOption2 = true;
  const bool blackWithoutLight = ScanBlackWithoutLight();
  o.m_bScanBlackWithoutLight = blackWithoutLight;

  o.m_SheetLayout = m_SheetLayout;
  double white[3], black[3];
  m_SheetLayout.GetWhiteLevel(white);
  m_SheetLayout.GetBlackLevel(black);
  for (int k = 0; k < 3; ++k) o.m_dWhiteLevel[k] = o.m_dWhiteTarget[k] = o.m_dWhiteLevelSheet[k] = white[k];
  // The sheet gives three levels but the object holds four; the last repeats index 1, so 80, 85,
  // 90 becomes 80, 85, 90, 85.
  o.m_dWhiteLevel[3] = o.m_dWhiteLevel[1];
  if (!blackWithoutLight) {
    for (int k = 0; k < 3; ++k) o.m_dBlackLevel[k] = o.m_dBlackTarget[k] = o.m_dBlackLevelSheet[k] = black[k];
    o.m_dBlackLevel[3] = o.m_dBlackLevel[1];
  }

  if (s.IsCISScanner()) {
    const int family = s.GetSoftwareScannerFamily();
    const bool threePassFamily = family == 3 || family == 10 || family == 14 || family == 31 || family == 32;
    // Outside the listed families the pass count is 1. Inside them it becomes 3 only with the 'p'
    // byte and five cameras; otherwise the object keeps the count it had.
    if (!threePassFamily) {
      o.m_iAreaScanPasses = 1;
    } else if (s.m_InquiryPages.GetUInt8(0xC0, 65, 0) == 'p' && m_iCameraCount == 5) {
      o.m_iAreaScanPasses = 3;
    }
  }
  return 0;
}

// The order of the checks decides which outcome is reported: cancel, the object's own code, the
// sequence's code, reduced intensity, then the general failure flag.
int CTaskCalibrateBasic::Calibrate() {
  if (m_pScanner == nullptr) return SCAN_RESULT_NOT_OPEN;
  CScanner& s = *m_pScanner;
  CPCAidedBasicCalibration& o = PCAided();
  tPCABC_ThreadRecord record;
  record.m_pObject = &o;
  record.m_bRunning = true;
  record.m_iFailedStep = 0;
  record.m_iProgram = 3;
  record.m_iResult = 0;
  // The record is a local variable, so a sequence must be done with the pointer when it returns.
  m_pfnSequence(&record);

  s.LoadPaper();
  // The permission holds for the PaperReady call only and is withdrawn right after it.
  s.m_bNoPaperAllowed = true;
  s.PaperReady(90, false);
  s.m_bNoPaperAllowed = false;
  // Eight lines whatever the camera count: the report's layout is fixed.
  for (int camera = 0; camera < CCamera::kCameras; ++camera) {
    const bool failed = CCamera::GetGlobalCameraFailed(camera);
    Log_Msg_Format(true, "ORM_CAMERA_%c %s", 'A' + camera, failed ? "FAILED" : "OK");
    if (failed) SetHelpMaskCameraFailed(camera);
  }
  s.EnableAllCalculations_AllUseModes();

  if (o.m_bAbortRequested) {
    o.StopBasicCalibration();
    Clock().SleepMs(1000);
    s.m_Adjust.AdjustAndStitch(CAdjust::kWaitForEnd);
    // The steps that saw the cancel end without a code of their own: the task says it
    // was cancelled, or its section would read as a calibration that succeeded.
    return CalibrationError(kUserCancelled);
  }
  if (o.m_iLastResult != 0) return RealError(o.m_iLastResult);
  if (record.m_iResult != 0) return RealError(record.m_iResult);

  if (o.m_bReducedIntensityFound && !o.m_bReducedIntensityDontFail) {
    // The clamp keeps the index inside the per-camera array. The lowest camera wins: findings at
    // indexes 2 and 4 give 321 + 2 = 323.
    const int cameras = std::clamp(m_iCameraCount, 0, CPCAidedBasicCalibration::kCameras);
    for (int camera = 0; camera < cameras; ++camera)
      if (o.m_bReducedIntensityCamera[camera])
        return CalibrationError(kReducedIntensityCameraA + static_cast<unsigned>(camera));
    // A finding without a camera: no error, and nothing after it runs (no lens
    // correction, no flash store).
    return 0;
  }
  if (o.m_bCalibrationFailed) return CalibrationError(kInitFailed);
  int result = 0;
  if (!m_Settings.m_bDoLightProfileCalibrationOnly && !m_Settings.m_bDoAnalogCalibrationOnly &&
      !m_Settings.m_bDontLensCorrection)
    result = DoLensCorrection();
  // Flash is written only after a result of 0 and by the last task, so a failed lens correction
  // leaves this call out.
  if (result == 0 && m_bLastTask) return StoreToFlash(true);
  return result;
}

int CTaskCalibrateBasic::DoLensCorrection() {
  if (m_pScanner == nullptr) return SCAN_RESULT_NOT_OPEN;
  if (!m_pScanner->m_InquiryPages.GetFlag(0xC1, 86, 0, false)) {
    Log_Msg("No EHA/ALE calibration performed, since it is not supported by the scanner (scanInquiryPage 0xC1 byte 86 bit 0) or Harlo color only scanner",
            true);
    // An unsupported correction counts as success, so Calibrate can still go on to the flash
    // store.
    return 0;
  }
  CPCAidedBasicCalibration& o = PCAided();
  o.DoLensCorrection();
  int result = 0;
  if (!o.m_bLensCorrectionScanned) {
    result = CalibrationError(kLensScanFailed);
  } else if (!o.m_pLensCorrection || !o.m_pLensCorrection->m_bResult) {
    result = CalibrationError(kLensAnalysisFailed);
  }
  // The image is kept for a success only in verbose mode, but for a failure in verbose or logging
  // mode. A success with logging alone therefore leaves no file.
  if (result != 0 && !m_bVerbose && !m_bLogging) return result;
  if (result == 0 && !m_bVerbose) return 0;
  CreateStoragePath();
  // A failed analysis can still have its image saved; what is needed is only that the lens
  // correction object exists.
  if (o.m_pLensCorrection) SaveScan("ALE.tif", o.m_pLensCorrection->m_Pic);
  return result;
}
