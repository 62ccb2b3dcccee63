/* The calibration entry points of libqx_sdk: a full, mechanical or service-dump run of a
   scanner the host has opened through the flat interface (scan_api.h), on the library's
   calibration thread (Start*) or in the caller's thread. Usable from C and C++.

   Progress: called on the countdown thread "Remaining" at most once a second with the
   seconds left, and once with 0 when the countdown ends; answering 100 ends it early.
   Completion: called on the run's thread once at the end of a full or mechanical run
   with its result; for the dump only when it failed. The result is 0 for success;
   1111 when a cancel stopped the run between two tasks and the scanner was brought back
   (a failed recovery gives its composite code instead); the composite code of
   "User cancelled." (0x80370078) when a task saw the cancel itself or failed after it
   (the task's own code then goes to the log callback at level 3); and a composite
   result code (scan_api.h) for every failure. A failed write-back of the user's
   scanner settings after a cancel or failure does not change the result: it goes to the
   log callback at level 3 as "Restore of user settings failed." with its code.
   Files: each file of the run that could not be written whole (the result file
   "pelvaneresult.log", the log "pelvane.log", the task files; a full disk, a pipe or a
   link at the name, a folder others own) goes to the log callback at level 3 as
   "Cannot write FILE: REASON" with the system's reason; a run whose calibration itself
   succeeded then ends with QX_CALIBRATION_FILES_NOT_WRITTEN (the access library's
   "An operating system error was detected."), a failed run with its own result.
   Clear flash, backup, restore (Start* only): the host's own means for these steps, 0
   for success, called on the run's thread. A null clear flash leaves the clear-flash step
   out. A null backup or restore, and every Calibration and MechanicalCalibration run,
   use the scanner object's own backup and restore with the setup path, which keep
   nothing in this library: no backup is taken (the "BackupCalibration" task still
   succeeds) and nothing is restored. The backup is the run's first task; its failure
   ends the run. The full run calls the restore after a failed or cancelled run, once the
   scanner has been stopped and the user's settings written back, also when the backup
   itself failed or a cancel came before it (a restore loads only a backup this run
   took); the mechanical run never calls it. A host that wants its scanner's stored calibration kept saves the
   special flash into a file of its own (scanWriteBuffer, mode 1, buffer 0xE6, the file's
   path with its zero as data) and loads it back (scanReadBuffer, the same arguments),
   after a failed mechanical run too; the calibration example does so.

   Required: the progress and completion callbacks and, in tCallbacks, the create-thread
   callback for a Start* run, the trace folder (the run's result folder) and the
   temporary folder. A call without one of them is refused: Start* answers 0, the others
   return at once, and no callback is called.

   The host must not start a second run while one is going on: a Start* while a Start*
   run is going on, also one made at the same moment from another thread, answers 0.
   CancelZorvik may be called from any thread at any time and reaches the run going on;
   a run is going on from the moment Start* has returned 1 (or a synchronous entry point
   was called) until its completion call. A request made while no run is going on is
   dropped. */
#ifndef QX_SDK_CALIBRATION_H
#define QX_SDK_CALIBRATION_H

#if defined(__has_include)
#if __has_include("scan_api.h")
#include "scan_api.h"
#else
#include "access/scan_api.h"
#endif
#else
#include "scan_api.h"
#endif

#ifndef QX_EXPORT
#define QX_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* "User cancelled.": the result of a run whose task saw the cancel or failed after it. */
#define QX_CALIBRATION_USER_CANCELLED ((int)0x80370078)
/* The result of a run that calibrated the scanner but could not write all its files. */
#define QX_CALIBRATION_FILES_NOT_WRITTEN ((int)0x8433000E)

typedef int (*tCalibrationProgressFunction)(int remainingSeconds);
typedef void (*tCalibrationFinishedFunction)(int result);
typedef int (*tCalibrationHostFunction)(void);

/* 1 when the calibration thread was started, 0 when not (a run going on, no
   create-thread callback, or a required callback or folder missing). */
QX_EXPORT int StartCalibration(int handle, tCalibrationProgressFunction progress,
                               tCalibrationFinishedFunction finished,
                               tCalibrationHostFunction clearFlash, tCalibrationHostFunction backup,
                               tCalibrationHostFunction restore, tCallbacks callbacks, int reserved);
/* Returns when the run has ended. The setup path (at most 4,095 characters are taken)
   goes to the scanner object's own backup and restore, which keep nothing. */
QX_EXPORT void Calibration(int handle, tCalibrationProgressFunction progress,
                           tCalibrationFinishedFunction finished, const char* setupPath,
                           tCallbacks callbacks);
QX_EXPORT int StartMechanicalCalibration(int handle, tCalibrationProgressFunction progress,
                                         tCalibrationFinishedFunction finished,
                                         tCalibrationHostFunction clearFlash,
                                         tCalibrationHostFunction backup,
                                         tCalibrationHostFunction restore, tCallbacks callbacks);
QX_EXPORT void MechanicalCalibration(int handle, tCalibrationProgressFunction progress,
                                     tCalibrationFinishedFunction finished, const char* setupPath,
                                     tCallbacks callbacks);
/* The service dump; quiet non-zero leaves the failure line out of the host's log. */
QX_EXPORT int StartFendrix(int handle, tCalibrationProgressFunction progress,
                           tCalibrationFinishedFunction finished, int quiet, tCallbacks callbacks);
QX_EXPORT void Fendrix(int handle, tCalibrationProgressFunction progress,
                       tCalibrationFinishedFunction finished, int quiet, tCallbacks callbacks);
/* Asks the run going on to stop; always 0. */
QX_EXPORT int CancelZorvik(void);

#ifdef __cplusplus
}
#endif

#endif
