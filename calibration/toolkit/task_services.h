#pragma once

// What the task framework asks of the scanner object and of the picture files beyond what
// CScanner and CPicture answer today: the transport-speed limit, the statistics record,
// storing the calibration in flash, restoring the remembered user settings, the CIS modes
// with their calculations, and saving and loading pictures as TIFF files. Tasks reach
// them through these two interfaces, so a test hands in its own. The defaults answer an
// honest failure (the flat interface's "not supported", no file saved, nothing loaded)
// until the scanner's storage and gain commands and the picture files are there to call.

#include <cstdint>

class CPicture;
class CScanner;

// The scanner's statistics record, its fields in the order of the scanner's block.
struct TaskScannerStatistics {
  std::uint32_t iNumberOfScans = 0;
  std::uint32_t iNumberOfScansWithExtendedThickness = 0;
  std::uint32_t iTotalLengthOfScannedDocuments_Inch = 0;
  std::uint32_t iTotalLengthDocumentsMovement_Inch = 0;
  std::uint32_t iTotalTime_MotorCurrent_Sec = 0;
  std::uint32_t iTotalTime_LightOn_Sec = 0;
  std::uint32_t iTotalTime_PowerUp_Sec = 0;
  std::uint32_t iTotalTime_PowerDown_Sec = 0;
  std::uint32_t iNumber_OfErrors = 0;
  std::uint16_t iNumber_WritsToFlash = 0;
  std::uint16_t iNumber_Calibrations = 0;
  char txtLastCalibrationTimeStamp[33] = {};
  std::uint32_t iNumber_DocumentLoads = 0;
  std::uint32_t iNumber_ColdBoots = 0;
  std::uint32_t iNumber_WarmBoots = 0;
  std::uint32_t iNumber_Boots = 0;
  char txtBornOnDate[33] = {};
  std::uint32_t iOOB_Time_left = 0;
  // Areas (00-14), (15-19), ... (65-69) and (70-100) of the temperature histogram.
  std::uint16_t iTemperature_Area[13] = {};
  std::uint32_t iSelftest_temperature_accumulated = 0;
  std::uint16_t iNo_of_Selftest_temperature_adds = 0;
};

// The scanner commands a task uses; each returns the scanner object's result code.
class ITaskScannerOperations {
 public:
  virtual ~ITaskScannerOperations() = default;
  // Speeds in inches per second.
  virtual int Get_MaxOriginalMoveSpeed(CScanner& scanner, double& speed) = 0;
  virtual int Set_MaxOriginalMoveSpeed(CScanner& scanner, double speed, bool bBuffer) = 0;
  virtual int GetScannerStatistics(CScanner& scanner, TaskScannerStatistics& statistics) = 0;
  // Stores the calibration values in flash under a time-stamp text.
  virtual int SaveCalibrationValuesToFLASH(CScanner& scanner, const char* text) = 0;
  virtual int Restore_UserSettings(CScanner& scanner) = 0;
  // The number of CIS modes (at least 1) and the dpi of mode i.
  virtual int Cis_Support_Multible_Modes_Count(CScanner& scanner) = 0;
  virtual int Get_Multible_Modes_Indexed(CScanner& scanner, int i) = 0;
  virtual int Cis_SelectMode(CScanner& scanner, int dpi) = 0;
  virtual int EnableAllCalculations(CScanner& scanner, bool on) = 0;
};

// Picture TIFF files of the toolkit.
class ITaskPictureFiles {
 public:
  virtual ~ITaskPictureFiles() = default;
  // True when the whole picture was written to the path.
  virtual bool SavePictureWhole(CPicture& picture, const char* path) = 0;
  // A file that cannot be read leaves the picture without data.
  virtual void LoadPicAsTiff(CPicture& picture, const char* path) = 0;
};

// The process-wide defaults every new task starts with.
ITaskScannerOperations& DefaultTaskScannerOperations();
ITaskPictureFiles& DefaultTaskPictureFiles();
