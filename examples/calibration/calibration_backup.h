#pragma once

// A host's backup of a scanner's stored calibration around one calibration run, through
// the flat interface alone: before the run the scanner's special flash is saved into a
// file (WRITE BUFFER 0xE6, the file's path as data; the library saves it whole), and
// after a run that failed or was cancelled it is loaded back from that file (READ BUFFER
// 0xE6), which the library's engine then works from. The entry points take the backup and
// the restore as plain C functions without an argument, so the scanner and the file are
// set beforehand; one run's backup at a time. Used by the calibration example and by the
// whole-run tests.
//
// A run that never ends (its host killed, crashed or cut off) may leave the scanner with
// its calibration half cleared; a backup of that would replace the only good one. So once
// the backup is in place, a marker beside it ("FILE.unfinished-run", saved whole) says
// that a run may be changing the scanner; it goes only when the run has ended with the
// scanner settled: it succeeded, or only its files were not written, or its restore
// loaded the backup back. While the marker is there, no backup is taken: the file from
// before the unfinished run is kept, and is what a failed run loads back.

#include <string>

// Sets the scanner handle and the file of the next run's backup and forgets any earlier
// run's backup, so a restore never loads a file this run did not write or keep.
void PrepareCalibrationBackup(int handle, const std::string& file);

// Whether a run that took its backup into `file` never ended (its marker is there) and
// the backup it took is still there to be kept.
bool CalibrationRunUnfinished(const std::string& file);

// The backup callback (tCalibrationHostFunction): the flat interface's result, 0 when the
// file holds the flash, or when it is kept from a run that never ended. A link, a pipe or
// anything else than a file at its name is refused before the scanner is read.
int BackupCalibrationToFile();

// The restore callback: loads the file back into the scanner when this run's backup was
// taken or kept (the flat interface's result); without one the flash was not touched by a
// backup step either way and nothing is loaded (0).
int RestoreCalibrationFromFile();

// After the run has ended (its thread too): a run whose calibration did not complete (its
// result is neither 0 nor QX_CALIBRATION_FILES_NOT_WRITTEN) and that restored nothing
// itself (the mechanical run never does; a full run can fail after its last task) gets its
// backup loaded back here. Then the marker goes if the scanner is settled. The restore's
// result, 0 when none was needed.
int RestoreCalibrationAfterRun(int runResult);

// Since the last PrepareCalibrationBackup: whether the backup was taken (or kept), whether
// it was kept from a run that never ended, how many restores were tried and the last
// one's result.
bool CalibrationBackupTaken();
bool CalibrationBackupKept();
int CalibrationRestoreCount();
int LastCalibrationRestoreResult();

// Why the backup was not taken ("FILE: REASON"), or why the last restore was refused (the
// file and what it holds); empty when there was nothing to say.
std::string CalibrationBackupFailure();
std::string CalibrationRestoreFailure();
