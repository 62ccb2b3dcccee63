// The seven calibration entry points. Each copies its arguments into its own record,
// which lives for the whole process, so a run on the calibration thread reads it after
// the call has returned; at most one asynchronous run exists at a time.

#include <cstring>
#include <mutex>

#include "calibration/runner/calib_impl.h"
#include "calibration/runner/calibration.h"
#include "calibration/runner/calibration_entry_points.h"
#include "calibration/toolkit/cancel.h"

namespace {

using Info = CCalibImpl::tCalibrationInfo;

CPortThread g_CalibrationThread;

// Two hosts' threads may call the entry points at the same moment: the check that no run
// is going on, the record, the cancel state and the thread's start are one step, or both
// calls would see the thread idle and start a run each. Held only while a call is taken
// over, never while a run goes on.
std::mutex g_takeLock;

Info g_records[6];

Info& Record(eCalibrationEntryPoint entry) { return g_records[static_cast<int>(entry)]; }

// A call that lacks what every run needs is refused before anything is taken over: the
// run would report through a null callback or write its files into "/".
bool Usable(tCalibrationProgressFunction progress, tCalibrationFinishedFunction finished, const tCallbacks& callbacks) {
  return progress != nullptr && finished != nullptr && callbacks.psTraceFolderPath != nullptr &&
         callbacks.psTraceFolderPath[0] != 0 && callbacks.psTmpFolderPath != nullptr &&
         callbacks.psTmpFolderPath[0] != 0;
}

// Takes a call over into its record: the thread callback is installed (a record without
// one leaves the installed one as it is), then the call is refused when it lacks what
// every run needs or, for a start, while a run is still on the calibration thread. A call
// taken over clears the cancel state here, before its run exists, so a cancel made once
// the call has returned reaches that run. The record, or null when refused. The caller
// holds g_takeLock.
Info* Take(eCalibrationEntryPoint entry, bool start, int handle, tCalibrationProgressFunction progress,
           tCalibrationFinishedFunction finished, const tCallbacks& callbacks) {
  if (callbacks.fpCreateThread != nullptr) CPortThread::SetCallBacks(callbacks.fpCreateThread);
  if ((start && g_CalibrationThread.IsRunning()) || !Usable(progress, finished, callbacks)) return nullptr;
  Info& info = Record(entry);
  info = Info{};
  info.m_iScannerHandle = handle;
  info.m_fpProgress = progress;
  info.m_fpFinished = finished;
  info.m_Callbacks = callbacks;
  CCancel::Reset();
  return &info;
}

// A call that runs in the caller's thread holds the lock only while it is taken over.
Info* TakeSynchronous(eCalibrationEntryPoint entry, int handle, tCalibrationProgressFunction progress,
                      tCalibrationFinishedFunction finished, const tCallbacks& callbacks) {
  const std::lock_guard<std::mutex> hold(g_takeLock);
  return Take(entry, false, handle, progress, finished, callbacks);
}

// The host's three calls that only the started full and mechanical runs take.
void SetHostFunctions(Info& info, tCalibrationHostFunction clearFlash, tCalibrationHostFunction backup,
                      tCalibrationHostFunction restore) {
  info.m_fpClearFlash = clearFlash;
  info.m_fpBackupCalibration = backup;
  info.m_fpRestoreCalibration = restore;
}

// The record was just emptied, so the path's last byte stays its end.
void SetPath(Info& info, const char* path) {
  if (path != nullptr) std::strncpy(info.m_szPath, path, sizeof info.m_szPath - 1);
}

int StartRun(void (*entry)(void*), Info& info, const char* name) {
  return g_CalibrationThread.Start(entry, &info, name, eOrmThreadPriorityNormal, -1000) ? 1 : 0;
}

}  // namespace

extern "C" {

QX_EXPORT int StartCalibration(int handle, tCalibrationProgressFunction progress, tCalibrationFinishedFunction finished,
                               tCalibrationHostFunction clearFlash, tCalibrationHostFunction backup,
                               tCalibrationHostFunction restore, tCallbacks callbacks, int reserved) {
  const std::lock_guard<std::mutex> hold(g_takeLock);
  Info* info = Take(eCalibrationEntryPoint::kStartCalibration, true, handle, progress, finished, callbacks);
  if (info == nullptr) return 0;
  SetHostFunctions(*info, clearFlash, backup, restore);
  info->m_iReserved = reserved;
  return StartRun(&CCalibImpl::Calibration, *info, "Calibration");
}

QX_EXPORT void Calibration(int handle, tCalibrationProgressFunction progress, tCalibrationFinishedFunction finished,
                           const char* setupPath, tCallbacks callbacks) {
  Info* info = TakeSynchronous(eCalibrationEntryPoint::kCalibration, handle, progress, finished, callbacks);
  if (info == nullptr) return;
  SetPath(*info, setupPath);
  CCalibImpl::Calibration(info);
}

QX_EXPORT int StartMechanicalCalibration(int handle, tCalibrationProgressFunction progress,
                                         tCalibrationFinishedFunction finished, tCalibrationHostFunction clearFlash,
                                         tCalibrationHostFunction backup, tCalibrationHostFunction restore,
                                         tCallbacks callbacks) {
  const std::lock_guard<std::mutex> hold(g_takeLock);
  Info* info = Take(eCalibrationEntryPoint::kStartMechanicalCalibration, true, handle, progress, finished, callbacks);
  if (info == nullptr) return 0;
  SetHostFunctions(*info, clearFlash, backup, restore);
  return StartRun(&CCalibImpl::MechanicalCalibration, *info, "MechanicalCalibration");
}

QX_EXPORT void MechanicalCalibration(int handle, tCalibrationProgressFunction progress,
                                     tCalibrationFinishedFunction finished, const char* setupPath,
                                     tCallbacks callbacks) {
  Info* info = TakeSynchronous(eCalibrationEntryPoint::kMechanicalCalibration, handle, progress, finished, callbacks);
  if (info == nullptr) return;
  SetPath(*info, setupPath);
  CCalibImpl::MechanicalCalibration(info);
}

QX_EXPORT int StartFendrix(int handle, tCalibrationProgressFunction progress, tCalibrationFinishedFunction finished,
                           int quiet, tCallbacks callbacks) {
  const std::lock_guard<std::mutex> hold(g_takeLock);
  Info* info = Take(eCalibrationEntryPoint::kStartFendrix, true, handle, progress, finished, callbacks);
  if (info == nullptr) return 0;
  info->m_iQuiet = quiet;
  return StartRun(&CCalibImpl::Fendrix, *info, "Fendrix");
}

QX_EXPORT void Fendrix(int handle, tCalibrationProgressFunction progress, tCalibrationFinishedFunction finished,
                       int quiet, tCallbacks callbacks) {
  Info* info = TakeSynchronous(eCalibrationEntryPoint::kFendrix, handle, progress, finished, callbacks);
  if (info == nullptr) return;
  info->m_iQuiet = quiet;
  CCalibImpl::Fendrix(info);
}

QX_EXPORT int CancelZorvik(void) {
  CCalibImpl::CancelOperation();
  return 0;
}

}  // extern "C"

const CCalibImpl::tCalibrationInfo& CalibrationEntryPointRecord(eCalibrationEntryPoint entry) { return Record(entry); }

bool CalibrationThreadRunning() {
  const std::lock_guard<std::mutex> hold(g_takeLock);
  return g_CalibrationThread.IsRunning();
}
