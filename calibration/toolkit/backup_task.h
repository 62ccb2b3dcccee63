#pragma once

// The task that backs the scanner's calibration up into a folder named after its serial
// number before a calibration changes it. It runs without paper handling.

#include <string>

#include "calibration/toolkit/calibration_task.h"

class CTaskBackupCalibration : public CTaskBase {
 public:
  CTaskBackupCalibration() { m_bCheckPaper = false; }

  int PreTask() override { return 0; }
  int PostTask() override { return 0; }
  // The scanner's backup into BackupFolder(); its result unchanged.
  int DoTaskUnsafe() override;
  // "TaskBackupCalibration" = 1, after a failed backup too.
  void SaveResultSpecial() override;

  // The application path, "Backup_SN_", the serial number and a "/". A serial that
  // cannot stand as a name (other characters than letters, digits, '-' and '_') or
  // cannot be read is left out.
  static std::string BackupFolder(const char* applicationPath, const char* serial);
};
