#pragma once

// The base of every calibration task. The runner builds a task, sets its options and
// calls DoTask, which fixes the life cycle all tasks share: the result-file marker, the
// progress file, cancel checks, the transport-speed limit, paper handling, the three
// phases (PreTask, DoTaskUnsafe, PostTask), exception handling, the time taken and the
// result keys. The base also offers the waits and services tasks share: paper status and
// paper waits, the wait for the scanner after a reboot, the warm-up wait, storing the
// calibration in flash, saved and loaded scans, help masks and scanner statistics.
//
// Results are composite result codes, 0 for success. Waits pause on the task's clock
// and poll the cancel request; a cancel ends them with the user-cancel code.

#include <cstdint>
#include <string>

#include "calibration/toolkit/sheet_layout.h"
#include "calibration/toolkit/task_services.h"
#include "runtime/clock.h"

class CIniProgress;
class CLogger;
class CPicture;
class CResultBase;
class CResultDbDataStructure;
class CScanner;

// The runner's notification record: the remaining-time callback and its user data.
struct tTaskNotification {
  void (*pRemainingSeconds)(void* user, int seconds) = nullptr;
  void* pUser = nullptr;
};

class CTaskBase {
 public:
  CTaskBase();
  virtual ~CTaskBase();
  CTaskBase(const CTaskBase&) = delete;
  CTaskBase& operator=(const CTaskBase&) = delete;

  // ---- The life cycle ----
  virtual int DoTask();
  // A nonzero result ends the task.
  virtual int PreTask() = 0;
  // Runs after DoTaskUnsafe, also when it threw.
  virtual int PostTask() = 0;
  virtual int DoTaskUnsafe() = 0;
  virtual int SetMaxSpeed();
  virtual int SetMaxSpeedAfterReboot();
  virtual int RestoreMaxSpeed();
  // The task's own result keys, into its section of the result sink.
  virtual void SaveResultSpecial() = 0;
  // The task's fields of the result-database record; none in the base.
  virtual void SaveResultDbData() {}

  // ---- Options ----
  // Every option except the logger.
  void CopyOptions(const CTaskBase& other);
  // Each stores the folder with a "/" at its end unless it is empty or already ends in a
  // slash or a backslash.
  void SetPath(const char* folder);
  void SetTempPath(const char* folder);
  void SetLoadScansPath(const char* folder);
  void SetSaveResult(bool on, CResultBase* sink) { m_pSaveResult = on ? sink : nullptr; }
  bool CreateStoragePath();
  // The process-wide calibration log's file and level.
  static void SetLog(const char* fileName, int level);
  // The clock the task's waits pause on and its time is taken from (the system's at
  // start); tests hand in their own.
  void SetClock(QX::IClock& clock) { m_pClock = &clock; }
  void SetScannerOperations(ITaskScannerOperations& operations) { m_pScannerOperations = &operations; }
  void SetPictureFiles(ITaskPictureFiles& files) { m_pPictureFiles = &files; }

  // ---- Results ----
  // The base keys ("OrmResult    ", "ErrorMessage ", "RetryCount   ", "TimeInSeconds"),
  // then, unless base-keys-only or the result is a cancel, the task's own keys; one save.
  void SaveResult(bool bBaseKeysOnly);

  // ---- Paper and scanner waits ----
  int GetPaperStatus(int& status);
  int WaitForOriginalStatusChange(int status, int timeoutMs);
  int WaitForOriginalStatusReady();
  int LoadPaper();
  static int GetScannerModeStatus(CScanner* scanner, int& mode);
  // Pauses on the scanner's clock. Polls that run out without the scanner becoming ready
  // answer the last failed read, else the not-ready code.
  static int WaitForScannerReadyAfterReboot(CScanner* scanner, int seconds, bool bIgnoreSafeMode);
  int RebootAndWait(int seconds);
  int RebootNeeded_Release_RebootAndWait_Reserve(int seconds);
  int CheckForScannerWarm();
  // -1: no count-down is running.
  void NotifyRemainingSeconds(int seconds);
  int StoreToFlash(bool bRebootAfterwards);
  int EnableDefaultTestCalculations();

  // ---- Help mask: one nibble per camera, camera A highest ----
  void SetHelpMaskCameraFailed(int camera);
  void SetHelpMaskCameraSectionFailed(int camera, int section);
  void SetHelpMaskStitchAreaFailed(int area);
  void PostMessageTaskHelp() {}
  void SignalLimitExceeded() {}

  // ---- Scans ----
  // Into the storage folder, when one is set; a scan that cannot be saved is logged.
  void SaveScan(const char* name, CPicture* picture);
  void SaveScan(const char* name, CPicture& picture) { SaveScan(name, &picture); }
  // From the load-scans folder; the code of id 922 when none is set or nothing loads.
  int LoadScan(const char* name, CPicture& picture);

  // Reads the statistics; with bWrite their keys go into the task's section, with
  // bCheck implausible counters fail with the code of id 1030.
  int GetStatistics(TaskScannerStatistics& statistics, bool bWrite, bool bCheck);

  // ---- Options and state, in the order the runner knows them ----
  CScanner* m_pScanner = nullptr;  // not owned
  std::uint64_t m_ui64TaskWord = 0;
  std::string m_sPath;  // storage folder
  std::string m_sTempPath;
  CResultBase* m_pSaveResult = nullptr;  // not owned
  std::string m_sTaskName;               // also the task's section in the result file
  std::string m_sLoadScansPath;
  bool m_bSaveScans = false;
  CLogger* m_pLogger;
  CSheetLayout m_SheetLayout;  // a copy of the calibration sheet's layout
  bool m_bCheckPaper = true;
  bool m_bLoadPaper = false;
  bool m_bLoadPaperAgain = false;
  bool m_bSpare = false;
  std::uint64_t m_ui64TaskOption = 0;
  tTaskNotification* m_pNotification = nullptr;
  // Inches per second; values not above 0.000001 leave the speed as it is.
  double m_dMaxOriginalSpeed = 0.0;
  double m_dSavedOriginalSpeed = 0.0;
  CResultDbDataStructure* m_pResultDbData = nullptr;
  std::uint32_t m_uiTaskId = 0;
  CIniProgress* m_pIniProgress = nullptr;  // not owned
  bool m_bReserveAroundReboot = true;
  bool m_bTestMode = false;
  bool m_bRebootNeeded = false;
  bool m_bBackupDone = false;
  bool m_bSkipWarmUp = false;
  int m_iTaskValue = 0;
  int m_Result = 0;
  // Wall time of the run, from the start to the results.
  double m_dTimeInSeconds = 0.0;
  std::uint32_t m_uiHelpMask = 0;
  std::string m_sErrorText;
  bool m_bTaskFlag = false;
  int m_iRetryCount = 0;

  // The scanner whose remembered user settings are restored before the calibration is
  // stored in flash; set by the runner.
  static CScanner* m_pScannerThatRemembersSettings;

  // Rounds of WaitForOriginalStatusReady (a load or a change of the paper status each)
  // before it gives up: a sheet that is loaded, moved and made ready takes a few.
  static constexpr int kPaperReadyRounds = 20;

 private:
  bool ResultSinkBound() const;
  bool ProgressBound() const;
  void Trace(const char* text);
  void Pause(std::int64_t ms) { m_pClock->SleepMs(ms); }
  int Refined(int code) const;
  int ReleaseAroundReboot();
  int ReserveAfterReboot();

  QX::IClock* m_pClock;
  ITaskScannerOperations* m_pScannerOperations;
  ITaskPictureFiles* m_pPictureFiles;
};
