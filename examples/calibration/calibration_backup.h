#pragma once

// A host's backup of a scanner's stored calibration around one calibration run, through
// the flat interface alone: before the run the scanner's special flash is saved into a
// file (WRITE BUFFER 0xE6, the file's path as data), and after a run that failed or was
// cancelled it is loaded back from that file (READ BUFFER 0xE6), which the library's
// engine then works from. The entry points take the backup and the restore as plain C
// functions without an argument, so the scanner and the file are set beforehand; one run's
// backup at a time. Used by the calibration example and by the whole-run tests.

#include <string>

// Sets the scanner handle and the file of the next run's backup and forgets any earlier
// run's backup, so a restore never loads a file this run did not write.
void PrepareCalibrationBackup(int handle, const std::string& file);

// The backup callback (tCalibrationHostFunction): the flat interface's result, 0 when the
// file holds the flash.
int BackupCalibrationToFile();

// The restore callback: loads the file back into the scanner when this run's backup was
// taken (the flat interface's result); without one the flash was not touched by a backup
// step either way and nothing is loaded (0).
int RestoreCalibrationFromFile();

// After the run has ended (its thread too): a run whose result is not 0 and that restored
// nothing itself (the mechanical run never does; a full run can fail after its last task)
// gets its backup loaded back here. The restore's result, 0 when none was needed.
int RestoreCalibrationAfterRun(int runResult);

// Since the last PrepareCalibrationBackup: whether the backup was taken, how many restores
// were tried and the last one's result.
bool CalibrationBackupTaken();
int CalibrationRestoreCount();
int LastCalibrationRestoreResult();
