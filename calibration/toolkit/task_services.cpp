#include "calibration/toolkit/task_services.h"

#include "access/scan_api.h"

namespace {

// Every command answers "not supported" and changes nothing, so a task that needs one
// fails with a code instead of going on as if the scanner had done it.
class CUnavailableScannerOperations final : public ITaskScannerOperations {
 public:
  int Get_MaxOriginalMoveSpeed(CScanner&, double&) override { return SCAN_RESULT_NOT_SUPPORTED; }
  int Set_MaxOriginalMoveSpeed(CScanner&, double, bool) override { return SCAN_RESULT_NOT_SUPPORTED; }
  int GetScannerStatistics(CScanner&, TaskScannerStatistics&) override { return SCAN_RESULT_NOT_SUPPORTED; }
  int SaveCalibrationValuesToFLASH(CScanner&, const char*) override { return SCAN_RESULT_NOT_SUPPORTED; }
  int Restore_UserSettings(CScanner&) override { return SCAN_RESULT_NOT_SUPPORTED; }
  int Cis_Support_Multible_Modes_Count(CScanner&) override { return 1; }
  int Get_Multible_Modes_Indexed(CScanner&, int) override { return 600; }
  int Cis_SelectMode(CScanner&, int) override { return SCAN_RESULT_NOT_SUPPORTED; }
  int EnableAllCalculations(CScanner&, bool) override { return SCAN_RESULT_NOT_SUPPORTED; }
};

// Nothing is written and nothing is read: a save reports that it did not save, a load
// leaves the picture empty, which the task reports as a scan it could not load.
class CUnavailablePictureFiles final : public ITaskPictureFiles {
 public:
  bool SavePictureWhole(CPicture&, const char*) override { return false; }
  void LoadPicAsTiff(CPicture&, const char*) override {}
};

}  // namespace

ITaskScannerOperations& DefaultTaskScannerOperations() {
  static CUnavailableScannerOperations operations;
  return operations;
}

ITaskPictureFiles& DefaultTaskPictureFiles() {
  static CUnavailablePictureFiles files;
  return files;
}
