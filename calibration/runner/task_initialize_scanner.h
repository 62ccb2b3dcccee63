#pragma once

// The task "InitializeScanner" every run starts with, right after the backup: it brings
// the scanner into a known, ready and reserved state. It waits for the scanner after
// earlier reboots, ends on a pending diagnostic error, waits for warm-up, drives the
// scanner into its ready mode (rebooting it where needed), checks model and serial
// number, remembers the user settings, switches paper autoload on, optionally clears
// the parameter block and reboots, and reads the scanner's identity for the result file.
//
// Waits pause on the task's clock in fixed steps and honour the cancel request.

#include <list>
#include <string>

#include "calibration/toolkit/calibration_task.h"
#include "runtime/clock.h"

class CTaskInitializeScanner : public CTaskBase {
 public:
  explicit CTaskInitializeScanner(QX::IClock& clock = QX::SystemClock());

  int PreTask() override { return 0; }
  int PostTask() override { return 0; }
  int DoTaskUnsafe() override;
  // The task never changes the paper-move speed.
  int SetMaxSpeed() override { return 0; }
  int SetMaxSpeedAfterReboot() override { return 0; }
  int RestoreMaxSpeed() override { return 0; }
  void SaveResultSpecial() override;
  void SaveResultDbData() override;

  int DoTask_ClassicBoard();
  int DoTask_GenericBoard();
  int OpenScanner(bool bApplyDataProcessing, int iRetrySeconds);
  int OpenScannerTryOnce(bool bApplyDataProcessing);
  int WaitForScannerStatusReady();
  // Stops a scan an earlier host left running (it ended or lost its connection mid-scan):
  // 0 when none runs, else the stop's result.
  int StopScanLeftRunning();
  int WaitForScannerStatusChange(int mode, int limitMs);
  int GetScannerModeStatusEx(int& mode, int limitMs);
  int ReserveIfNeeded();
  int ReleaseIfNeeded();
  int CheckModelAllowed();
  int CheckSerialNumber();
  int ClearParameterBlock();
  int Reboot();
  int ReadInfo();
  int BackupCalibrationData();
  int WriteSerialNumber();
  int GetSerialNumber(std::string& serial);

  void SetWriteSerialNumber(bool on, const std::string& serial) {
    m_bWriteSerialNumber = on;
    m_sSerialNumber = serial;
  }
  void SetWriteMacAddress(bool on, const std::string& address) {
    m_bWriteMacAddress = on;
    m_sMacAddress = address;
  }
  void SetWriteOem(bool on, int oem) {
    m_bWriteOem = on;
    m_iOem = oem;
  }
  bool IsBornOnDateSet();
  // Gives the task a result file and writes its results at once.
  void SaveResult(CResultBase* sink);

  // Identity writes this build does not offer: they do nothing and answer 0.
  int WriteMacAddress() { return 0; }
  int WriteOem() { return 0; }
  int WriteSUVersion() { return 0; }
  int SetScannerHardwareRevision() { return 0; }
  bool HasFactoryAddOn() { return false; }

  int m_hScanner = 0;
  std::string m_sScannerName;
  std::string m_sFirmwareBuild;
  std::string m_sFirmwareRelease;
  bool m_bGenericBoard = false;
  bool m_bBackupCalibrationData = false;
  bool m_bColdBoot = false;
  bool m_bClearParameterBlock = false;
  bool m_bClearErrors = false;
  bool m_bWriteSUVersion = false;
  int m_iHardwareRevision = 0;
  std::list<std::string> m_AllowedModels;
  std::string m_sSerialPattern;
  bool m_bRework = false;
  bool m_bScannerOpen = false;
  bool m_bWriteSerialNumber = false;
  bool m_bWriteMacAddress = false;
  bool m_bWriteOem = false;
  std::string m_sSerialNumber;
  std::string m_sMacAddress;
  std::string m_sHWID;
  int m_iOem = 0;
  bool m_bApplyDataProcessing = false;

  // The scanner object, on the same handle, on which the user settings are remembered;
  // owned by the run's worker. Null: the task remembers nothing.
  CScanner* m_pSettingsScanner = nullptr;

  // A status wait's step, the limit of a wait for a mode change, and the retries of a
  // status read the scanner answered with a passing condition.
  static constexpr int kStepMs = 10;
  static constexpr int kModeChangeLimitMs = 120'000;

 private:
  int Code(int id) const;
  void LogStep(const char* text) const;
  void Pause(std::int64_t ms) { m_clock.SleepMs(ms); }
  // Runs the "clear errors" terminal command (200 ms).
  void ClearErrors();
  int FirstDiagnosticError();

  QX::IClock& m_clock;
};
