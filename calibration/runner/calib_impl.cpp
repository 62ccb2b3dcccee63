#include "calibration/runner/calib_impl.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "calibration/runner/calibration_worker.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cancel.h"
#include "calibration/toolkit/toolkit_files.h"
#include "runtime/log_file.h"
#include "runtime/private_path.h"
#include "runtime/result_codes.h"

std::atomic<std::int32_t> CCalibImpl::m_Remaining{0};
std::atomic<std::int32_t> CCalibImpl::m_RemainLow{0};
CPortThread CCalibImpl::m_RemainingThread;

namespace {

std::atomic<QX::IClock*> g_clock{nullptr};
// Wakes the countdown's one-second sleep when the run sets the count to 0.
std::atomic<bool> g_countdownEnd{false};
std::mutex g_countdownLock;
std::condition_variable g_countdownWake;

// The countdown's second: on the system clock one wait that the end of the run cuts
// short, so the thread wakes once a second; on another clock (a test's) its sleeps.
void CountdownSecond(QX::IClock& clock) {
  if (&clock == &QX::SystemClock()) {
    std::unique_lock<std::mutex> hold(g_countdownLock);
    g_countdownWake.wait_for(hold, std::chrono::seconds(1), [] { return g_countdownEnd.load(); });
  } else {
    QX::SleepUntilOrStopped(clock, clock.NowMs() + 1000, g_countdownEnd);
  }
}

std::int64_t NowMs() { return CCalibImpl::Clock().NowMs(); }

}  // namespace

void CalibrationHostLog(const CCalibImpl::tCalibrationInfo* info, int level, const char* format, ...) {
  if (info == nullptr || info->m_Callbacks.fpLog == nullptr) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The host's sink takes a format: the finished text goes through "%s", so a task name
  // or path can never be read as one.
  info->m_Callbacks.fpLog(level, "%s", text);
}

void CCalibImpl::SetClock(QX::IClock* clock) { g_clock.store(clock); }

QX::IClock& CCalibImpl::Clock() {
  QX::IClock* clock = g_clock.load();
  return clock != nullptr ? *clock : QX::SystemClock();
}

// The stores are sequentially consistent, so every thread sees them in this order; a
// fence beside them would add nothing.
void CCalibImpl::SetCountdown(std::int32_t remaining, std::int32_t low) {
  m_Remaining.store(remaining);
  m_RemainLow.store(low);
}

// ---- Thread bodies ----

void CCalibImpl::Calibration(void* info) {
  CCalibImpl run;
  run.DoCalibration(static_cast<tCalibrationInfo*>(info));
}

void CCalibImpl::MechanicalCalibration(void* info) {
  CCalibImpl run;
  run.DoMechanicalCalibration(static_cast<tCalibrationInfo*>(info));
}

void CCalibImpl::Fendrix(void* info) {
  CCalibImpl run;
  run.DoFendrix(static_cast<tCalibrationInfo*>(info));
}

void CCalibImpl::CancelOperation() { CCancel::RequestCancel(); }

// ---- Set-up and task lists ----

void CCalibImpl::SetupWorker(CCalibrationWorker& worker, tCalibrationInfo* info) {
  // What an earlier run (or anything before this one) failed to write is not this run's.
  qx::calibration::TakeWriteFailures();
  worker.SetScannerHandle(info->m_iScannerHandle);
  worker.m_bLogOn = info->m_Callbacks.bLogging != 0;
  worker.m_bVerbose = info->m_Callbacks.bVerbose != 0;
  worker.m_sResultFolder = qx::calibration::FolderWithSlash(info->m_Callbacks.psTraceFolderPath);
  worker.m_sTempFolder = qx::calibration::FolderWithSlash(info->m_Callbacks.psTmpFolderPath);
  // This run's log first: what the set-up says below goes to it, not to the log of an
  // earlier run of the process (in a folder that may be gone).
  if (worker.m_bLogOn) {
    log_Init("pelvane", "pelvane.log", worker.m_sResultFolder.c_str());
    worker.m_sLogFile = worker.m_sResultFolder + "pelvane.log";
  } else {
    log_InitDisable();
    worker.m_sLogFile.clear();
  }
  // A file at the result file's name larger than any result file is no earlier run's
  // record: it is kept apart as the old result file, and this run's results are written
  // anew. Where it cannot be moved the run has no result file, and says so at its end.
  const std::string resultFile = worker.m_sResultFolder + "pelvaneresult.log";
  if (!worker.SetResultFile(resultFile)) {
    const std::string oldFile = worker.m_sResultFolder + "pelvaneresult.old.log";
    const char* folder = worker.m_sResultFolder.empty() ? "." : worker.m_sResultFolder.c_str();
    const bool setAside = QX::MayRemoveFileIn(folder, resultFile.c_str()) &&
                          QX::MayRemoveFileIn(folder, oldFile.c_str()) &&
                          QX::SetAsideAsOld(resultFile.c_str(), oldFile.c_str());
    if (setAside && worker.SetResultFile(resultFile)) {
      CalibrationHostLog(info, 2, "%s was larger than any result file: kept apart as %s", resultFile.c_str(),
                         oldFile.c_str());
    } else {
      CalibrationHostLog(info, 3, "%s is larger than any result file: not read, no results written",
                         resultFile.c_str());
      qx::calibration::NoteWriteFailure(resultFile, EFBIG);
    }
  }
  worker.m_sSetupPath = info->m_szPath;
}

std::vector<CCalibImpl::Task> CCalibImpl::CreateCalibrationTaskList(const CCalibrationWorker& worker,
                                                                    tCalibrationInfo* info) {
  const CalibrationSetup setup = worker.m_Setup;
  std::vector<Task> tasks;
  tasks.push_back({1, "BackupCalibration", false, &CCalibrationWorker::DoBackupCalibration});
  tasks.push_back({1, "InitializeScanner", false, &CCalibrationWorker::DoInitializeScanner});
  if (info->m_fpClearFlash != nullptr) tasks.push_back({20, "ClearFlash", false, &CCalibrationWorker::DoClearFlash});
  if (setup.m_ReadBarCode) tasks.push_back({3, "ReadBarCode", false, &CCalibrationWorker::DoReadBarCode});
  if (setup.m_BasicCalibration) tasks.push_back({667, "CalibrateBasic", false, &CCalibrationWorker::DoCalibrateBasic});
  if (setup.m_AlignmentCalibration) {
    tasks.push_back({25, "CalibrateAlignment", false, &CCalibrationWorker::DoCalibrateAlignment});
  }
  if (setup.m_OscilloscopeStitchAndAlignment) {
    tasks.push_back({25, "OscilloscopeStitchAndAlignment", false,
                     &CCalibrationWorker::DoOscilloscopeStitchAndAlignment});
  }
  if (setup.m_SetColorMatrix) tasks.push_back({12, "SetColorMatrices", false, &CCalibrationWorker::DoSetColorMatrices});
  if (setup.m_CalibrationColor) tasks.push_back({12, "CalibrationColor", false, &CCalibrationWorker::DoCalibrationColor});
  tasks.back().m_bLast = true;
  return tasks;
}

std::vector<CCalibImpl::Task> CCalibImpl::CreateMechanicalCalibrationTaskList(const CCalibrationWorker& worker) {
  const CalibrationSetup setup = worker.m_Setup;
  std::vector<Task> tasks;
  tasks.push_back({1, "BackupCalibration", false, &CCalibrationWorker::DoBackupCalibration});
  tasks.push_back({1, "InitializeScanner", false, &CCalibrationWorker::DoInitializeScanner});
  if (setup.m_ReadBarCode) tasks.push_back({3, "ReadBarCode", false, &CCalibrationWorker::DoReadBarCode});
  if (setup.m_AlignmentCalibration) {
    tasks.push_back({25, "CalibrateAlignment", false, &CCalibrationWorker::DoCalibrateAlignment});
  }
  if (setup.m_OscilloscopeStitchAndAlignment) {
    tasks.push_back({25, "OscilloscopeStitchAndAlignment", false,
                     &CCalibrationWorker::DoOscilloscopeStitchAndAlignment});
  }
  tasks.back().m_bLast = true;
  return tasks;
}

// ---- Countdown ----

void CCalibImpl::StartCountdown(tCalibrationInfo* info) {
  {
    std::lock_guard<std::mutex> hold(g_countdownLock);
    g_countdownEnd.store(false);
  }
  // The last run's countdown was ended and waited for, so this starts a new one; a
  // countdown that still runs (its host thread slow to end) keeps counting this run.
  m_RemainingThread.Start(&CCalibImpl::DoRemaining, reinterpret_cast<void*>(info->m_fpProgress), "Remaining",
                          eOrmThreadPriorityNormal, -1000);
}

void CCalibImpl::EndCountdown() {
  SetCountdown(0, 0);
  {
    std::lock_guard<std::mutex> hold(g_countdownLock);
    g_countdownEnd.store(true);
  }
  g_countdownWake.notify_all();
  // The countdown notices within one 10 ms step; the bound only guards against a host
  // thread that never runs the body (its progress callback blocking).
  const std::int64_t deadline = QX::SystemClock().NowMs() + 5000;
  while (m_RemainingThread.IsRunning() && QX::SystemClock().NowMs() < deadline) {
    QX::SystemClock().SleepMs(1);
  }
}

void CCalibImpl::DoRemaining(void* argument) {
  auto progress = reinterpret_cast<tCalibrationProgressFunction>(argument);
  QX::IClock& clock = Clock();
  while (m_Remaining.load() > 0 && !g_countdownEnd.load()) {
    CountdownSecond(clock);
    // The run may set the count (or end it at 0) between this read and the step: the
    // step is taken only from the value read, so it never passes the run's floor or 0.
    std::int32_t current = m_Remaining.load();
    bool stepped = false;
    while (current > 0 && m_RemainLow.load() < current) {
      if (m_Remaining.compare_exchange_weak(current, current - 1)) {
        stepped = true;
        break;
      }
    }
    if (!stepped) continue;
    const std::int32_t value = current - 1;
    // Reaching 0 ends the countdown: the host hears 0 once, from the end call below.
    if (value == 0) break;
    if (progress(value) == 100) break;
  }
  progress(0);
  m_RemainingThread.SetThreadStopped();
}

// ---- Running the list ----

int CCalibImpl::RunTask(CCalibrationWorker& worker, const Task& task) {
  try {
    return (worker.*task.m_fpRun)(task.m_bLast);
  } catch (...) {
    return kTaskException;
  }
}

int CCalibImpl::RunTasks(CCalibrationWorker& worker, tCalibrationInfo* info, const std::vector<Task>& tasks) {
  std::int32_t total = 0;
  for (const Task& task : tasks) total += task.m_iExpectedSeconds;
  SetCountdown(total, tasks.empty() ? 0 : total - tasks.front().m_iExpectedSeconds);
  StartCountdown(info);

  std::int32_t left = total;
  for (const Task& task : tasks) {
    if (CCancel::IsCancelRequested()) return 0;
    const std::int64_t start = NowMs();
    CalibrationHostLog(info, 1, "%s expected %ds remain %ds", task.m_sName.c_str(), task.m_iExpectedSeconds, left);
    const std::int32_t after = left - task.m_iExpectedSeconds;
    SetCountdown(left, after);
    const int result = RunTask(worker, task);
    CalibrationHostLog(info, 1, "%s actual %dms", task.m_sName.c_str(), static_cast<int>(NowMs() - start));
    if (result != 0) return result;
    left = after;
  }
  return 0;
}

int CCalibImpl::RecoverAfterCancelOrError(CCalibrationWorker& worker, tCalibrationInfo* info) {
  const int handle = info->m_iScannerHandle;
  CalibrationHostLog(info, 1, "Stopping scanner");
  int result = scanSend(handle, nullptr, 0, 0x80, 1);
  if (result != 0) CalibrationHostLog(info, 1, "scanSend stop %d", result);

  CalibrationHostLog(info, 1, "Waiting for status ready scanner");
  QX::IClock& clock = Clock();
  const std::int64_t deadline = clock.NowMs() + kStatusLimitMs;
  bool ready = false;
  for (;;) {
    unsigned char status[2] = {0, 0};
    int received = 0;
    result = scanRead(handle, status, 2, 0x80, 0, &received);
    if (result != 0) CalibrationHostLog(info, 1, "scanRead %d", result);
    // The upper four bits of the second byte are 0x2 while the scanner is busy.
    if ((status[1] & 0xF0) != 0x20) {
      ready = true;
      break;
    }
    if (clock.NowMs() >= deadline) break;
    clock.SleepMs(kStatusPauseMs);
  }
  if (!ready) {
    // A scanner that stays busy is not left to hold the run: the restore still runs.
    CalibrationHostLog(info, 1, "Scanner still busy after %ds", static_cast<int>(kStatusLimitMs / 1000));
  } else {
    CalibrationHostLog(info, 1, "Now status ready scanner");
  }
  SetCountdown(30, 1);
  // The user's settings go back before the calibration, so that the restore is the last
  // write: a software scanner keeps some of those settings in its special flash, and their
  // write-back saved the run's data sets over what the restore had put back. The run's
  // result stays the failure or the cancel that ended the list; a write-back the scanner
  // refused is still the host's to know, as its settings are not as before.
  const int restored = worker.RestoreUserSettings();
  if (restored != 0) {
    CalibrationHostLog(info, 3, "Restore of user settings failed. 0x%08x", static_cast<unsigned>(restored));
    Log_Msg_Hex("CCalibImpl::RecoverAfterCancelOrError. Restore of user settings failed", restored);
  }
  int restore = worker.DoRestoreCalibration();
  SetCountdown(1, 0);
  if (!ready && restore == 0) restore = MapOrmTestErrorIDToOrmResult(1012);
  return restore;
}

int CCalibImpl::ReportedResult(tCalibrationInfo* info, int result) {
  if (result == kCancelled) return result;
  const int code = CompositeTaskResult(result);
  if (code == result) return result;
  CalibrationHostLog(info, 3, "Result %d (0x%x) reported as 0x%08x", result, static_cast<unsigned>(result),
                     static_cast<unsigned>(code));
  Log_Msg_Hex("CCalibImpl::ReportedResult. A task ended with a plain value, reported as composite code", code);
  return code;
}

int CCalibImpl::CancelledTaskResult(tCalibrationInfo* info, int result) {
  const int cancelled = MapOrmTestErrorIDToOrmResult(kUserCancelled);
  if (result == 0 || result == cancelled || !CCancel::IsCancelRequested()) return result;
  // A task whose scan the cancel cut short fails with what the cut scan left (an
  // end-of-data sense, a calibration of too few lines), which names a fault the scanner
  // does not have: the host is told of its cancel, and the task's own code is logged.
  CalibrationHostLog(info, 3, "A task ended with 0x%08x after the cancel: reported as the cancel",
                     static_cast<unsigned>(result));
  Log_Msg_Hex("CCalibImpl::CancelledTaskResult. A task failed after the cancel, reported as the cancel", result);
  return cancelled;
}

int CCalibImpl::ResultAfterFileWrites(CCalibrationWorker& worker, tCalibrationInfo* info, int result) {
  std::vector<qx::calibration::WriteFailure> failures = qx::calibration::TakeWriteFailures();
  // A result file that missed a save is whole and current once a last save takes: then
  // nothing of it is missing.
  const std::string resultFile = worker.m_sResultFolder + "pelvaneresult.log";
  const auto missed = std::find_if(failures.begin(), failures.end(),
                                   [&](const qx::calibration::WriteFailure& f) { return f.path == resultFile; });
  if (missed != failures.end() && worker.m_ResultIni.SaveNow()) failures.erase(missed);
  for (const qx::calibration::WriteFailure& failure : failures) {
    CalibrationHostLog(info, 3, "Cannot write %s: %s", failure.path.c_str(), failure.reason.c_str());
    Log_Msg_Format(true, "CCalibImpl::ResultAfterFileWrites. Cannot write %s: %s", failure.path.c_str(),
                   failure.reason.c_str());
  }
  // The lines about the log itself may have failed too: they are not this run's to report.
  qx::calibration::TakeWriteFailures();
  if (failures.empty() || result != 0) return result;
  // The access library's "An operating system error was detected." (row 14, severity 2).
  static_assert(QX_CALIBRATION_FILES_NOT_WRITTEN ==
                ormErrorNS::MakeOrmResult(2, ormErrorNS::eFacilityKestrel, 14));
  return QX_CALIBRATION_FILES_NOT_WRITTEN;
}

// ---- The three runs ----

namespace {

// The run's result once the scanner's reservation is given back: a failed release is
// the result of a run that otherwise succeeded.
int ReleasedAfterRun(CCalibrationWorker& worker, int result) {
  const int released = worker.ReleaseScannerAfterRun();
  return result == 0 ? released : result;
}

}  // namespace

int CCalibImpl::RunListKeepingUserSettings(CCalibrationWorker& worker, tCalibrationInfo* info,
                                           const std::vector<Task>& tasks) {
  // A family the setup does not know would run only the tasks that need no block and end
  // 0 with nothing calibrated: the host is told before anything is sent to the scanner.
  if (const int refused = worker.FamilyRefusal(); refused != 0) {
    if (worker.m_iHandleFailure != 0) {
      CalibrationHostLog(info, 3, "Scanner %d does not answer (%d): no family read: 0x%08x", info->m_iScannerHandle,
                         worker.m_iHandleFailure, static_cast<unsigned>(refused));
    } else {
      CalibrationHostLog(info, 3, "Scanner family %d is not supported by the calibration: 0x%08x", worker.m_eFamily,
                         static_cast<unsigned>(refused));
    }
    Log_Msg_Hex("CCalibImpl::RunListKeepingUserSettings. Scanner family not supported", refused);
    return refused;
  }
  std::string names;
  for (const Task& task : tasks) names += task.m_sName + ", ";
  CalibrationHostLog(info, 0, "Tasks: %s", names.c_str());

  int result = worker.RememberUserSettings();
  if (result != 0) return result;
  result = RunTasks(worker, info, tasks);
  if (result == 0 && !CCancel::IsCancelRequested()) return worker.RestoreUserSettings();
  result = CancelledTaskResult(info, result);
  const bool cancelled = result == 0;
  const int recovery = RecoverAfterCancelOrError(worker, info);
  if (cancelled) result = recovery == 0 ? kCancelled : recovery;
  return result;
}

void CCalibImpl::DoCalibration(tCalibrationInfo* info) {
  CCalibrationWorker worker(Clock());
  SetupWorker(worker, info);
  worker.m_fpClearFlash = info->m_fpClearFlash;
  worker.m_fpBackupCalibration = info->m_fpBackupCalibration;
  worker.m_fpRestoreCalibration = info->m_fpRestoreCalibration;
  worker.m_bFullRun = true;

  int result =
      ReleasedAfterRun(worker, RunListKeepingUserSettings(worker, info, CreateCalibrationTaskList(worker, info)));
  if (!worker.m_bVerbose) RemoveRunWorkingFiles(worker.m_sResultFolder);
  result = ResultAfterFileWrites(worker, info, result);
  EndCountdown();
  info->m_fpFinished(ReportedResult(info, result));
}

void CCalibImpl::DoMechanicalCalibration(tCalibrationInfo* info) {
  CCalibrationWorker worker(Clock());
  SetupWorker(worker, info);
  worker.m_fpClearFlash = info->m_fpClearFlash;
  worker.m_fpBackupCalibration = info->m_fpBackupCalibration;
  // The mechanical run never restores the calibration through the host.
  worker.m_fpRestoreCalibration = nullptr;

  const int result = ResultAfterFileWrites(
      worker, info,
      ReleasedAfterRun(worker, RunListKeepingUserSettings(worker, info, CreateMechanicalCalibrationTaskList(worker))));
  EndCountdown();
  info->m_fpFinished(ReportedResult(info, result));
}

void CCalibImpl::DoFendrix(tCalibrationInfo* info) {
  CCalibrationWorker worker(Clock());
  SetCountdown(kFendrixSeconds, 1);
  StartCountdown(info);
  SetupWorker(worker, info);
  worker.m_bVerbose = false;

  const std::int64_t start = NowMs();
  if (CCancel::IsCancelRequested()) {
    EndCountdown();
    return;
  }
  CalibrationHostLog(info, 1, "%s expects %d remain %ds", "Fendrix", kFendrixSeconds, kFendrixSeconds);
  // The set-up may have taken seconds of the plan: the dump itself starts from it again.
  SetCountdown(kFendrixSeconds, 1);
  const int result = RunTask(worker, Task{kFendrixSeconds, "Fendrix", false, &CCalibrationWorker::DoFendrix});
  if (result != 0 && info->m_iQuiet == 0) {
    CalibrationHostLog(info, 3, "task failed 0x%08x; continue", static_cast<unsigned>(result));
  }
  CalibrationHostLog(info, 1, "%s actual %dms", "Fendrix", static_cast<int>(NowMs() - start));
  EndCountdown();
  if (result != 0) info->m_fpFinished(ReportedResult(info, result));
}
