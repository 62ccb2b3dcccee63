#pragma once

// What one calibration run works on: the calibration scanner object, the sheet layout,
// the calibration setup of the scanner's family and the result file, with the host's
// clear-flash, backup and restore callbacks. Each task member makes its task through the
// task factory, gives it the run's common settings and its own block of the setup, runs
// it and returns its result. The worker also owns the second scanner object on which the
// initialisation task remembers the user settings, so nothing is left behind the run.

#include <memory>
#include <string>

#include "calibration/runner/calibration.h"
#include "calibration/toolkit/calibration_ini.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/calibration_setup.h"
#include "calibration/toolkit/sheet_layout.h"

class CTaskBase;
class ICalibrationTaskFactory;

class CCalibrationWorker {
 public:
  explicit CCalibrationWorker(QX::IClock& clock = QX::SystemClock());
  ~CCalibrationWorker();
  CCalibrationWorker(const CCalibrationWorker&) = delete;
  CCalibrationWorker& operator=(const CCalibrationWorker&) = delete;

  // ---- Set-up ----
  // Takes the handle, reads the family and fills the setup and the sheet layout for it;
  // an unsupported family leaves both empty, with a line on standard error. A handle
  // that reaches no scanner (not open, or its scanner gone) gives no family and no line.
  void SetScannerHandle(int handle);
  // 0 when the calibration setup knows the scanner's family; else, for a handle that
  // reaches no scanner, that failure as a composite code, and otherwise the
  // initialisation's "not supported by current setup" code (994 for a family without a
  // folder, else 995).
  int FamilyRefusal() const;
  // The flat interface's failure of the family's read (0: the scanner answered).
  int m_iHandleFailure = 0;
  // False when the result file is refused (CIni::Open): the run goes on without one.
  bool SetResultFile(const std::string& path);
  int RememberUserSettings();
  int RestoreUserSettings();
  void InitBasicTask(CTaskBase& task, const std::string& name);
  // The factory the task members use (tests hand in their own; not owned).
  void SetTaskFactory(ICalibrationTaskFactory& factory) { m_pFactory = &factory; }

  // ---- Task members: the task's result; `last` marks the list's last task ----
  int DoBackupCalibration(bool last);
  int DoInitializeScanner(bool last);
  int DoClearFlash(bool last);
  int DoReadBarCode(bool last);
  int DoCalibrateBasic(bool last);
  int DoCalibrateAlignment(bool last);
  int DoOscilloscopeStitchAndAlignment(bool last);
  int DoSetColorMatrices(bool last);
  int DoCalibrationColor(bool last);
  int DoFendrix(bool last);
  // The recovery's restore: the host's callback, else the scanner object's own restore
  // from the setup path, which restores nothing (0). The backup likewise.
  int DoRestoreCalibration();
  // Gives back the reservation the run's initialisation took (release when reserved):
  // 0, or the release's result.
  int ReleaseScannerAfterRun();

  tCalibrationHostFunction m_fpClearFlash = nullptr;
  tCalibrationHostFunction m_fpBackupCalibration = nullptr;
  tCalibrationHostFunction m_fpRestoreCalibration = nullptr;
  CSheetLayout m_SheetLayout;
  CalibrationSetup m_Setup;
  CScanner m_Scanner;
  CIni m_ResultIni;
  std::string m_sSetupPath;
  std::string m_sResultFolder;
  std::string m_sTempFolder;
  std::string m_sLogFile;
  bool m_bFullRun = false;
  bool m_bLogOn = false;
  bool m_bVerbose = false;
  int m_eFamily = -1;
  bool m_bFamilySupported = false;

  // The scanner object on the same handle that keeps the user settings the
  // initialisation task remembered; CTaskBase::m_pScannerThatRemembersSettings points at
  // it while the worker lives.
  CScanner m_SettingsScanner;

 private:
  // Makes the named task.
  std::unique_ptr<CTaskBase> Make(const char* name);
  // Runs a task made and set up by a member.
  static int Run(CTaskBase& task);

  ICalibrationTaskFactory* m_pFactory;
  QX::IClock& m_clock;
};
