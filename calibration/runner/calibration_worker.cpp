#include "calibration/runner/calibration_worker.h"

#include <cstdio>
#include <stdexcept>

#include "calibration/basic/task_calibrate_basic.h"
#include "calibration/runner/runner_task_factory.h"
#include "calibration/runner/task_calibration_color.h"
#include "calibration/runner/task_initialize_scanner.h"
#include "calibration/runner/task_set_color_matrices.h"
#include "calibration/sensor/kept_light_currents.h"
#include "calibration/stitching/task_alignment.h"
#include "calibration/stitching/task_osa.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/calibration_task.h"
#include "calibration/toolkit/family_names.h"
#include "calibration/toolkit/task_read_bar_code.h"

namespace {

// A task whose block the family's setup lacks is a programming fault of the task list:
// it leaves the member as an exception, which the run reports as the task exception.
[[noreturn]] void MissingBlock(const char* name) {
  throw std::logic_error(std::string("The calibration setup holds no block for ") + name);
}

}  // namespace

CCalibrationWorker::CCalibrationWorker(QX::IClock& clock)
    : m_Scanner(clock), m_SettingsScanner(clock), m_pFactory(&CalibrationTaskFactory()), m_clock(clock) {}

CCalibrationWorker::~CCalibrationWorker() {
  if (CTaskBase::m_pScannerThatRemembersSettings == &m_SettingsScanner) {
    CTaskBase::m_pScannerThatRemembersSettings = nullptr;
  }
}

void CCalibrationWorker::SetScannerHandle(int handle) {
  // A run takes its scanner afresh: what an earlier run of the process read from a
  // scanner (start/stop, black areas at a resolution; the LPF displacements) is not
  // necessarily what this one holds.
  CScanner::ResetProcessCaches();
  m_Scanner.SetScannerHandle(handle);
  // A handle the library no longer holds open (an earlier run's reopen found the scanner
  // unreachable and closed it) answers the flat interface's own failure: there is no
  // family to judge, and the run is told why instead of "family 255".
  const int read = m_Scanner.m_InquiryPages.Read(0xC1);
  m_iHandleFailure = read < 0 ? read : 0;
  if (m_iHandleFailure != 0) {
    m_eFamily = -1;
    m_bFamilySupported = false;
    return;
  }
  m_eFamily = m_Scanner.GetSoftwareScannerFamily();
  // The library reports on standard error: the host's standard output is its own.
  m_bFamilySupported = m_Setup.SelectFamily(m_eFamily);
  if (!m_bFamilySupported) {
    std::fprintf(stderr, "CalibrationSetup does not support scanner family: %d\n", m_eFamily);
  }
  if (!m_SheetLayout.SelectFamily(m_eFamily)) {
    std::fprintf(stderr, "SheetSetup does not support scanner family: %d\n", m_eFamily);
  }
}

int CCalibrationWorker::FamilyRefusal() const {
  if (m_iHandleFailure != 0) return CompositeTaskResult(m_iHandleFailure);
  if (m_bFamilySupported) return 0;
  return MapOrmTestErrorIDToOrmResult(CStaticHelpers::GetFamilyFolder(m_eFamily).empty() ? 994 : 995);
}

bool CCalibrationWorker::SetResultFile(const std::string& path) { return m_ResultIni.Open(path.c_str()); }

int CCalibrationWorker::RememberUserSettings() {
  return m_Scanner.Remember_UserSettings() == 0 ? 0 : MapOrmTestErrorIDToOrmResult(1034);
}

int CCalibrationWorker::RestoreUserSettings() {
  return m_Scanner.Restore_UserSettings() == 0 ? 0 : MapOrmTestErrorIDToOrmResult(1035);
}

void CCalibrationWorker::InitBasicTask(CTaskBase& task, const std::string& name) {
  task.m_pScanner = &m_Scanner;
  m_Scanner.m_sKeptLightCurrentsPath = m_sResultFolder.empty() ? "" : m_sResultFolder + KeptLightCurrents::kFileName;
  task.m_SheetLayout = m_SheetLayout;
  task.m_sTaskName = name;
  task.SetSaveResult(m_bLogOn, &m_ResultIni);
  task.SetPath(m_bLogOn ? m_sResultFolder.c_str() : "");
  task.SetTempPath(m_bLogOn ? m_sTempFolder.c_str() : "");
  // The verbose switch keeps a task's intermediate pictures.
  task.m_bSaveScans = m_bVerbose;
  task.m_bLoadPaper = true;
  if (m_Setup.m_dMaxOriginalSpeed > 1e-6) task.m_dMaxOriginalSpeed = m_Setup.m_dMaxOriginalSpeed;
}

std::unique_ptr<CTaskBase> CCalibrationWorker::Make(const char* name) {
  std::unique_ptr<CTaskBase> task = m_pFactory->Create(name, m_clock);
  if (task == nullptr) throw std::logic_error(std::string("No task is named ") + name);
  InitBasicTask(*task, name);
  return task;
}

int CCalibrationWorker::Run(CTaskBase& task) { return task.DoTask(); }

// ---- Members without a task object ----

// Without the host's means the scanner object's own backup and restore take the setup
// path; they keep nothing in this library, so the run takes no backup and restores nothing.
int CCalibrationWorker::DoBackupCalibration(bool) {
  if (m_fpBackupCalibration != nullptr) return m_fpBackupCalibration();
  Log_Msg("CCalibrationWorker::DoBackupCalibration. No backup callback: no backup taken.", true);
  return m_Scanner.BackupCalibration(m_sSetupPath.c_str());
}

int CCalibrationWorker::DoRestoreCalibration() {
  if (m_fpRestoreCalibration != nullptr) return m_fpRestoreCalibration();
  Log_Msg("CCalibrationWorker::DoRestoreCalibration. No restore callback: nothing restored.", true);
  return m_Scanner.RestoreCalibration(m_sSetupPath.c_str());
}

int CCalibrationWorker::ReleaseScannerAfterRun() {
  // The reservation keeps every other program off the scanner; the run's tasks need it
  // only while they run, and a host may well keep its handle open after the run.
  if (!CScanner::IsReserved()) return 0;
  return m_Scanner.ReleaseScanner(true);
}

int CCalibrationWorker::DoClearFlash(bool) {
  if (!m_bFullRun || m_fpClearFlash == nullptr) return 0;
  // The host clears the flash by its own means, so it gets the scanner unreserved.
  int result = m_Scanner.ReleaseScanner(true);
  if (result != 0) return result;
  result = m_fpClearFlash();
  if (result != 0) return result;
  return m_Scanner.ReserveScanner(true);
}

// ---- Members with a task object ----

int CCalibrationWorker::DoInitializeScanner(bool) {
  std::unique_ptr<CTaskBase> task = Make("InitializeScanner");
  if (auto* init = dynamic_cast<CTaskInitializeScanner*>(task.get())) {
    init->m_bScannerOpen = true;
    init->m_bClearParameterBlock = m_bFullRun && m_fpClearFlash == nullptr;
    init->m_hScanner = m_Scanner.GetScannerHandle();
    init->m_pSettingsScanner = &m_SettingsScanner;
  }
  const int result = Run(*task);
  if (result != 0) return result;
  // A light-current search whose host died left this scanner at zero currents: every
  // later scan of the run (the bar code first) would be black.
  return CompositeTaskResult(KeptLightCurrents::GiveBackLeftBehind(m_Scanner, m_Scanner.m_sKeptLightCurrentsPath));
}

int CCalibrationWorker::DoReadBarCode(bool) {
  std::unique_ptr<CTaskBase> task = Make("ReadBarCode");
  if (!m_Setup.m_ReadBarCode) MissingBlock("ReadBarCode");
  auto* reader = dynamic_cast<CTaskReadBarCode*>(task.get());
  if (reader != nullptr) reader->SetSettings(*m_Setup.m_ReadBarCode);
  m_SheetLayout.SetBlackLevelOffset(m_Setup.m_ReadBarCode->m_dBlackOffset);
  task->m_SheetLayout.SetBlackLevelOffset(m_Setup.m_ReadBarCode->m_dBlackOffset);
  const int result = Run(*task);
  if (result == 0 && reader != nullptr) {
    double white[3] = {};
    double black[3] = {};
    reader->GetWhite(white);
    reader->GetBlack(black);
    m_SheetLayout.SetBWLevels(true, white, black);
    m_SheetLayout.SetIT8(reader->GetIT8());
  }
  return result;
}

int CCalibrationWorker::DoCalibrateBasic(bool last) {
  std::unique_ptr<CTaskBase> task = Make("CalibrateBasic");
  if (!m_Setup.m_BasicCalibration) MissingBlock("CalibrateBasic");
  if (auto* basic = dynamic_cast<CTaskCalibrateBasic*>(task.get())) {
    basic->m_Settings = *m_Setup.m_BasicCalibration;
    basic->m_bLastTask = last;
    basic->m_bVerbose = m_bVerbose;
    basic->m_bLogging = m_bLogOn;
  }
  return Run(*task);
}

int CCalibrationWorker::DoCalibrateAlignment(bool last) {
  std::unique_ptr<CTaskBase> task = Make("CalibrateAlignment");
  if (!m_Setup.m_AlignmentCalibration) MissingBlock("CalibrateAlignment");
  const CalibrationSetup::AlignmentCalibration& block = *m_Setup.m_AlignmentCalibration;
  if (auto* alignment = dynamic_cast<CTaskAlignment*>(task.get())) {
    // The amplitude limit goes to the record of the first pass: a run has no resolution
    // list, so that record is the only one the task tests.
    alignment->m_Results[0].m_dLimitAlignmentAmplitude = block.m_dAlignmentValue;
    if (block.m_dTaskSpeed > 1e-6) alignment->m_dMaxOriginalSpeed = block.m_dTaskSpeed;
    alignment->m_iMode = 0;
    alignment->m_bStoreToFlash = last;
  }
  return Run(*task);
}

int CCalibrationWorker::DoOscilloscopeStitchAndAlignment(bool last) {
  std::unique_ptr<CTaskBase> task = Make("OscilloscopeStitchAndAlignment");
  if (!m_Setup.m_OscilloscopeStitchAndAlignment) MissingBlock("OscilloscopeStitchAndAlignment");
  if (auto* osa = dynamic_cast<CTaskOscilloscopeStitchAndAlignment*>(task.get())) {
    osa->ApplySettings(*m_Setup.m_OscilloscopeStitchAndAlignment);
    osa->m_bStoreToFlash = last;
  }
  return Run(*task);
}

int CCalibrationWorker::DoSetColorMatrices(bool last) {
  std::unique_ptr<CTaskBase> task = Make("SetColorMatrices");
  if (!m_Setup.m_SetColorMatrix) MissingBlock("SetColorMatrices");
  if (auto* matrices = dynamic_cast<CTaskSetColorMatrices*>(task.get())) {
    matrices->m_bScannerKey = m_Setup.m_SetColorMatrix->m_bPerCameraTypeKeys;
    matrices->m_MatrixTexts = m_Setup.m_SetColorMatrix->m_Matrices;
    matrices->m_bStoreToFlash = last;
  }
  return Run(*task);
}

int CCalibrationWorker::DoCalibrationColor(bool last) {
  std::unique_ptr<CTaskBase> task = Make("CalibrationColor");
  if (!m_Setup.m_CalibrationColor) MissingBlock("CalibrationColor");
  if (auto* colour = dynamic_cast<CTaskCalibrationColor*>(task.get())) {
    colour->m_iSetupMaxDpi = static_cast<int>(m_Setup.m_CalibrationColor->m_uResolutionLimit);
    colour->m_bSetupAdjustGainOffset = m_Setup.m_CalibrationColor->m_bFlag;
    colour->m_bStoreToFlash = last;
    colour->m_bLogOn = m_bLogOn;
    colour->m_bVerbose = m_bVerbose;
  }
  return Run(*task);
}

int CCalibrationWorker::DoFendrix(bool) {
  std::unique_ptr<CTaskBase> task = Make("Fendrix");
  // No sheet is fed for the dump.
  task->m_bCheckPaper = false;
  task->m_bLoadPaper = false;
  // The dump works in a folder below the host's temporary folder also with logging off,
  // never in a fixed-name folder of whatever the current directory is.
  task->SetTempPath(m_sTempFolder.c_str());
  return Run(*task);
}
