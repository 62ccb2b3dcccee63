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

// A record without a create-thread callback leaves the installed one as it is.
void InstallThreadCallback(const tCallbacks& callbacks) {
  if (callbacks.fpCreateThread != nullptr) CPortThread::SetCallBacks(callbacks.fpCreateThread);
}

void Fill(Info& info, int handle, tCalibrationProgressFunction progress, tCalibrationFinishedFunction finished,
          const tCallbacks& callbacks) {
  info = Info{};
  info.m_iScannerHandle = handle;
  info.m_fpProgress = progress;
  info.m_fpFinished = finished;
  info.m_Callbacks = callbacks;
}

void SetPath(Info& info, const char* path) {
  std::memset(info.m_szPath, 0, sizeof info.m_szPath);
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
  Info& info = Record(eCalibrationEntryPoint::kStartCalibration);
  InstallThreadCallback(callbacks);
  if (g_CalibrationThread.IsRunning() || !Usable(progress, finished, callbacks)) return 0;
  Fill(info, handle, progress, finished, callbacks);
  info.m_fpClearFlash = clearFlash;
  info.m_fpBackupCalibration = backup;
  info.m_fpRestoreCalibration = restore;
  info.m_iReserved = reserved;
  return StartRun(&CCalibImpl::Calibration, info, "Calibration");
}

QX_EXPORT void Calibration(int handle, tCalibrationProgressFunction progress, tCalibrationFinishedFunction finished,
                           const char* setupPath, tCallbacks callbacks) {
  Info& info = Record(eCalibrationEntryPoint::kCalibration);
  InstallThreadCallback(callbacks);
  if (!Usable(progress, finished, callbacks)) return;
  Fill(info, handle, progress, finished, callbacks);
  SetPath(info, setupPath);
  CCalibImpl::Calibration(&info);
}

QX_EXPORT int StartMechanicalCalibration(int handle, tCalibrationProgressFunction progress,
                                         tCalibrationFinishedFunction finished, tCalibrationHostFunction clearFlash,
                                         tCalibrationHostFunction backup, tCalibrationHostFunction restore,
                                         tCallbacks callbacks) {
  Info& info = Record(eCalibrationEntryPoint::kStartMechanicalCalibration);
  InstallThreadCallback(callbacks);
  if (g_CalibrationThread.IsRunning() || !Usable(progress, finished, callbacks)) return 0;
  Fill(info, handle, progress, finished, callbacks);
  info.m_fpClearFlash = clearFlash;
  info.m_fpBackupCalibration = backup;
  info.m_fpRestoreCalibration = restore;
  return StartRun(&CCalibImpl::MechanicalCalibration, info, "MechanicalCalibration");
}

QX_EXPORT void MechanicalCalibration(int handle, tCalibrationProgressFunction progress,
                                     tCalibrationFinishedFunction finished, const char* setupPath,
                                     tCallbacks callbacks) {
  Info& info = Record(eCalibrationEntryPoint::kMechanicalCalibration);
  InstallThreadCallback(callbacks);
  if (!Usable(progress, finished, callbacks)) return;
  Fill(info, handle, progress, finished, callbacks);
  SetPath(info, setupPath);
  CCalibImpl::MechanicalCalibration(&info);
}

QX_EXPORT int StartFendrix(int handle, tCalibrationProgressFunction progress, tCalibrationFinishedFunction finished,
                           int quiet, tCallbacks callbacks) {
  Info& info = Record(eCalibrationEntryPoint::kStartFendrix);
  InstallThreadCallback(callbacks);
  if (g_CalibrationThread.IsRunning() || !Usable(progress, finished, callbacks)) return 0;
  Fill(info, handle, progress, finished, callbacks);
  info.m_iQuiet = quiet;
  return StartRun(&CCalibImpl::Fendrix, info, "Fendrix");
}

QX_EXPORT void Fendrix(int handle, tCalibrationProgressFunction progress, tCalibrationFinishedFunction finished,
                       int quiet, tCallbacks callbacks) {
  Info& info = Record(eCalibrationEntryPoint::kFendrix);
  InstallThreadCallback(callbacks);
  if (!Usable(progress, finished, callbacks)) return;
  Fill(info, handle, progress, finished, callbacks);
  info.m_iQuiet = quiet;
  CCalibImpl::Fendrix(&info);
}

QX_EXPORT int CancelZorvik(void) {
  CCalibImpl::CancelOperation();
  return 0;
}

}  // extern "C"

const CCalibImpl::tCalibrationInfo& CalibrationEntryPointRecord(eCalibrationEntryPoint entry) { return Record(entry); }

bool CalibrationThreadRunning() { return g_CalibrationThread.IsRunning(); }
