// The seven calibration entry points. Each copies its arguments into its own record,
// which lives for the whole process, so a run on the calibration thread reads it after
// the call has returned; at most one asynchronous run exists at a time.

#include <cstring>

#include "calibration/runner/calib_impl.h"
#include "calibration/runner/calibration.h"
#include "calibration/runner/calibration_entry_points.h"

namespace {

using Info = CCalibImpl::tCalibrationInfo;

CPortThread g_CalibrationThread;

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
// every run needs or, for a start, while a run is still on the calibration thread. The
// record, or null when refused.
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
  return &info;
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
  Info* info = Take(eCalibrationEntryPoint::kStartCalibration, true, handle, progress, finished, callbacks);
  if (info == nullptr) return 0;
  SetHostFunctions(*info, clearFlash, backup, restore);
  info->m_iReserved = reserved;
  return StartRun(&CCalibImpl::Calibration, *info, "Calibration");
}

QX_EXPORT void Calibration(int handle, tCalibrationProgressFunction progress, tCalibrationFinishedFunction finished,
                           const char* setupPath, tCallbacks callbacks) {
  Info* info = Take(eCalibrationEntryPoint::kCalibration, false, handle, progress, finished, callbacks);
  if (info == nullptr) return;
  SetPath(*info, setupPath);
  CCalibImpl::Calibration(info);
}

QX_EXPORT int StartMechanicalCalibration(int handle, tCalibrationProgressFunction progress,
                                         tCalibrationFinishedFunction finished, tCalibrationHostFunction clearFlash,
                                         tCalibrationHostFunction backup, tCalibrationHostFunction restore,
                                         tCallbacks callbacks) {
  Info* info = Take(eCalibrationEntryPoint::kStartMechanicalCalibration, true, handle, progress, finished, callbacks);
  if (info == nullptr) return 0;
  SetHostFunctions(*info, clearFlash, backup, restore);
  return StartRun(&CCalibImpl::MechanicalCalibration, *info, "MechanicalCalibration");
}

QX_EXPORT void MechanicalCalibration(int handle, tCalibrationProgressFunction progress,
                                     tCalibrationFinishedFunction finished, const char* setupPath,
                                     tCallbacks callbacks) {
  Info* info = Take(eCalibrationEntryPoint::kMechanicalCalibration, false, handle, progress, finished, callbacks);
  if (info == nullptr) return;
  SetPath(*info, setupPath);
  CCalibImpl::MechanicalCalibration(info);
}

QX_EXPORT int StartFendrix(int handle, tCalibrationProgressFunction progress, tCalibrationFinishedFunction finished,
                           int quiet, tCallbacks callbacks) {
  Info* info = Take(eCalibrationEntryPoint::kStartFendrix, true, handle, progress, finished, callbacks);
  if (info == nullptr) return 0;
  info->m_iQuiet = quiet;
  return StartRun(&CCalibImpl::Fendrix, *info, "Fendrix");
}

QX_EXPORT void Fendrix(int handle, tCalibrationProgressFunction progress, tCalibrationFinishedFunction finished,
                       int quiet, tCallbacks callbacks) {
  Info* info = Take(eCalibrationEntryPoint::kFendrix, false, handle, progress, finished, callbacks);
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

bool CalibrationThreadRunning() { return g_CalibrationThread.IsRunning(); }
