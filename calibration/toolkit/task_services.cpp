#include "calibration/toolkit/task_services.h"

#include "calibration/toolkit/picture_tiff.h"

namespace {

// The scanner object's own operations.
class CScannerOperations final : public ITaskScannerOperations {
 public:
  int Get_MaxOriginalMoveSpeed(CScanner& scanner, double& speed) override { return scanner.Get_MaxOriginalMoveSpeed(speed); }
  int Set_MaxOriginalMoveSpeed(CScanner& scanner, double speed, bool bBuffer) override {
    return scanner.Set_MaxOriginalMoveSpeed(speed, bBuffer);
  }
  int GetScannerStatistics(CScanner& scanner, TaskScannerStatistics& statistics) override {
    return scanner.GetScannerStatistics(&statistics);
  }
  int SaveCalibrationValuesToFLASH(CScanner& scanner, const char* text) override {
    return scanner.SaveCalibrationValuesToFLASH(text);
  }
  int Restore_UserSettings(CScanner& scanner) override { return scanner.Restore_UserSettings(); }
  int Cis_Support_Multible_Modes_Count(CScanner& scanner) override { return scanner.Cis_Support_Multible_Modes_Count(); }
  int Get_Multible_Modes_Indexed(CScanner& scanner, int i) override { return scanner.Get_Multible_Modes_Indexed(i); }
  int Cis_SelectMode(CScanner& scanner, int dpi) override { return scanner.Cis_SelectMode(dpi); }
  int EnableAllCalculations(CScanner& scanner, bool on) override { return scanner.EnableAllCalculations(on); }
};

// The toolkit's picture TIFF files.
class CPictureTiffFiles final : public ITaskPictureFiles {
 public:
  bool SavePictureWhole(CPicture& picture, const char* path) override {
    CSavePicAsTiff saver;
    return saver.SavePictureWhole(&picture, path);
  }
  void LoadPicAsTiff(CPicture& picture, const char* path) override { ::LoadPicAsTiff(&picture, path); }
};

}  // namespace

ITaskScannerOperations& DefaultTaskScannerOperations() {
  static CScannerOperations operations;
  return operations;
}

ITaskPictureFiles& DefaultTaskPictureFiles() {
  static CPictureTiffFiles files;
  return files;
}
