#pragma once

// One calibration run for the record an entry point filled: the full calibration, the
// mechanical calibration or the service dump. The run sets up a worker, builds its task
// list from the family's calibration setup, runs the tasks one after another while the
// countdown thread "Remaining" feeds the host's progress callback, brings the scanner back
// to a known state after a failure or a cancel, removes its working files and reports
// through the completion callback.
//
// The countdown thread and the run's thread share only the two atomic counters. The
// countdown is ended and waited for before the completion callback, so the host's last
// progress call (0) never follows the completion and a run started right after the last
// one gets a countdown of its own.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "calibration/runner/calibration.h"
#include "runtime/clock.h"
#include "runtime/port_thread.h"

class CCalibrationWorker;

class CCalibImpl {
 public:
  // What an entry point hands its run; the entry point's own static copy lives for the
  // whole process, so a run on the calibration thread reads it after the call returned.
  struct tCalibrationInfo {
    std::int32_t m_iScannerHandle = 0;
    tCalibrationProgressFunction m_fpProgress = nullptr;
    tCalibrationFinishedFunction m_fpFinished = nullptr;
    tCalibrationHostFunction m_fpClearFlash = nullptr;
    tCalibrationHostFunction m_fpBackupCalibration = nullptr;
    tCalibrationHostFunction m_fpRestoreCalibration = nullptr;
    tCallbacks m_Callbacks{};
    std::int32_t m_iQuiet = 0;
    std::int32_t m_iReserved = 0;
    char m_szPath[4096] = {};
  };

  // One entry of a task list.
  struct Task {
    std::int32_t m_iExpectedSeconds = 0;
    std::string m_sName;
    bool m_bLast = false;
    int (CCalibrationWorker::*m_fpRun)(bool last) = nullptr;
  };

  // The thread bodies the entry points start (argument: the record).
  static void Calibration(void* info);
  static void MechanicalCalibration(void* info);
  static void Fendrix(void* info);

  void DoCalibration(tCalibrationInfo* info);
  void DoMechanicalCalibration(tCalibrationInfo* info);
  void DoFendrix(tCalibrationInfo* info);

  static void SetupWorker(CCalibrationWorker& worker, tCalibrationInfo* info);
  static std::vector<Task> CreateCalibrationTaskList(const CCalibrationWorker& worker, tCalibrationInfo* info);
  static std::vector<Task> CreateMechanicalCalibrationTaskList(const CCalibrationWorker& worker);
  static int RunTasks(CCalibrationWorker& worker, tCalibrationInfo* info, const std::vector<Task>& tasks);
  static int RunTask(CCalibrationWorker& worker, const Task& task);
  // Stops the scanner, waits for it, writes the user settings back (a refusal goes to the
  // logs only) and restores the calibration; the restore's result.
  static int RecoverAfterCancelOrError(CCalibrationWorker& worker, tCalibrationInfo* info);
  // Logs the list, remembers the user settings, runs the list and restores the settings,
  // after a failure or cancel through the recovery; the run's result.
  static int RunListKeepingUserSettings(CCalibrationWorker& worker, tCalibrationInfo* info,
                                        const std::vector<Task>& tasks);
  // What the host's completion call receives for a run's result: 0, 1111 and composite
  // codes as they are; a value a task passed on as a lower layer gave it (a flat-interface
  // return code, a sense value, a plain number) as its composite code of the access
  // library or the scanner, else as "Unknown Error.", logged with the value it came as.
  static int ReportedResult(tCalibrationInfo* info, int result);
  // A task that failed after the host's cancel: "User cancelled." (logged with the task's
  // own code); any other result as it is.
  static int CancelledTaskResult(tCalibrationInfo* info, int result);
  // Tells the host of every file of the run that could not be written (level 3, the file
  // and the system's reason); a run that otherwise succeeded then ends with
  // QX_CALIBRATION_FILES_NOT_WRITTEN, a failed one keeps its result.
  static int ResultAfterFileWrites(CCalibrationWorker& worker, tCalibrationInfo* info, int result);
  // The countdown thread's body (argument: the progress callback).
  static void DoRemaining(void* progress);
  static void CancelOperation();

  // The clock the countdown, the recovery's status wait and the run's times use; tests
  // hand in their own (null: the system's).
  static void SetClock(QX::IClock* clock);
  static QX::IClock& Clock();

  // A task's exception, reported as the run's result (facility 0x37, code 111, severity
  // field 2).
  static constexpr std::int32_t kTaskException = static_cast<std::int32_t>(0x8437006Fu);
  // A list stopped by a cancel whose recovery succeeded: a plain number, no result code.
  static constexpr std::int32_t kCancelled = 1111;
  // "User cancelled.": what a task that sees the cancel ends with.
  static constexpr unsigned kUserCancelled = 120;
  // The recovery's status wait: a read every 100 ms for at most two minutes.
  static constexpr std::int64_t kStatusPauseMs = 100;
  static constexpr std::int64_t kStatusLimitMs = 120'000;
  // Seconds the dump is expected to take.
  static constexpr int kFendrixSeconds = 111;

  static std::atomic<std::int32_t> m_Remaining;
  static std::atomic<std::int32_t> m_RemainLow;
  static CPortThread m_RemainingThread;

 private:
  // Sets both counters (a full fence after each write).
  static void SetCountdown(std::int32_t remaining, std::int32_t low);
  static void StartCountdown(tCalibrationInfo* info);
  // Sets the count to 0, wakes the countdown and waits until its thread has ended.
  static void EndCountdown();
};

// The host's log callback of the record, when it has one.
void CalibrationHostLog(const CCalibImpl::tCalibrationInfo* info, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The run's working files in the result folder: regular ".ovk" files, and the
// "ColorCalibration" folder's regular files whose names hold a dot, then the folder when
// it is empty. Nothing is followed through a symbolic link, and links are left as they
// are; in a folder others can write to only files of our own are removed. An empty
// folder name removes nothing.
void RemoveRunWorkingFiles(const std::string& resultFolder);
