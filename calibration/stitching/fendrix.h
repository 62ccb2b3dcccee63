#pragma once

// The service dump collector: it writes service data of a scanner (oscilloscope scans,
// the statistics text, an error text, light profiles) as files into a temporary folder,
// registers every file it writes, and finally gathers the registered files into one dump
// file: a text header naming each file and its size, then the files' bytes back to back.
// The calibration runner's dump task drives it on one thread.

#include <cstdint>
#include <string>
#include <vector>

#include "calibration/stitching/fendrix_exports.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "runtime/clock.h"

class CContScan;
class CWholeFile;

// The start record of the collector's thread entries: pFendrix points to a CFendrix.
// The entries are not exported: a host has no means to make a collector, and takes its
// dump through the runner's entry points.
typedef struct tFendrixThreadRecord {
  int iResult;
  int bRunning;  // set before the start, cleared (atomically) at the end
  void* pReserved;
  void* pFendrix;
} tFendrixThreadRecord;

// Collect the service data, or wait until the collector's scanner is in its normal state,
// then clear bRunning; both return 0, and nothing happens without a collector.
extern "C" int ThreadDoFendrix(void* record);
extern "C" int ThreadWaitForNormalScanner(void* record);

// The statistics text of a statistics block (byte 0 its length, then big-endian values).
// Only the first 256 bytes count; bytes the block does not hold read as 0. The header
// lines come first.
std::string FendrixStatisticsText(const std::string& scannerName, const std::string& serialNumber,
                                  const std::string& firmwareVersion, const std::string& firmwareBuild,
                                  const unsigned char* block, std::size_t size);

// Writes the dump of `files` into `out` (already created): the "[Fendrix]" header with one
// "name=size" line per file that opens as a regular file, then those files' bytes in the
// same order. Each file is read once, so header and data agree even when a file changes
// meanwhile; a file that yields fewer bytes than it had fails the dump. `copied` receives
// the paths that went into the dump. False when writing or reading failed.
bool WriteFendrixDump(CWholeFile& out, const std::vector<std::string>& files, std::vector<std::string>* copied);

// One element of a dump file name: letters, digits, '-' and '_' kept, every other
// character '_', at most maxLength characters; "Unknown" when nothing is left.
std::string FendrixNamePart(const std::string& text, std::size_t maxLength);

// "Oscil_adjust" / "Oscil_unadjust", "_Gray" for a gray scan, and "_<dpi>" when the
// scanner has several CIS modes (285 named 300, 570 named 600), in the temporary folder.
std::string FendrixOscilloscopePath(const std::string& folder, bool adjusted, bool colour, int modeCount, int dpi);

class CFendrix {
 public:
  static constexpr int kMaxRegisteredFiles = 512;
  static constexpr int kPathChars = 512;
  // The longest ExecuteCorrection(true) follows the scanner's busy state: a scanner that
  // never reports busy five times is released after this.
  static constexpr std::int64_t kCorrectionWaitLimitMs = 60'000;

  explicit CFendrix(QX::IClock& clock = QX::SystemClock());
  virtual ~CFendrix();
  CFendrix(const CFendrix&) = delete;
  CFendrix& operator=(const CFendrix&) = delete;

  void SetScanner(CScanner* scanner) { m_pScanner = scanner; }
  // Copies at most kPathChars - 1 characters; a null folder is ignored.
  void SetSaveDirectory(const char* folder);
  // The folder of the intermediate files (ending in '/'). The error text and the
  // calibration log move into it: "Fendrix.txt" is begun there and "Fendrix.log" becomes
  // the calibration log until the collector ends.
  void SetTempDirectory(const char* folder);

  bool IsCanceled();
  const char* Get_ErrorTextFileName();
  void InitSaveErrorText(const char* title);
  // Appends " text" and a newline; the file is registered with its first text.
  void SaveErrorText(const char* text);
  // Registers a copy of the path; beyond kMaxRegisteredFiles nothing is registered.
  void Reg_FileName(const char* path);
  int RegisteredFileCount() const { return m_iRegFileCount; }
  const char* RegisteredFile(int i) const { return i >= 0 && i < m_iRegFileCount ? m_pRegFiles[i] : nullptr; }

  void DoFendrix();
  bool MakeFendrixDirectory() { return !IsCanceled(); }
  bool MakeOscilloscope();
  bool MakeOscilloscope_Unadjusted() { return OscilloscopeSeries(false); }
  bool MakeOscilloscope_Adjusted() { return OscilloscopeSeries(true); }
  bool DoOscilScan(CContScan* scan);
  bool SaveOscilloscopeScan(bool adjusted, CContScan* scan);
  void GetStatistics();
  bool GetLastErrorText() { return !IsCanceled(); }
  bool GetOrmandProgramInfo() { return !IsCanceled(); }
  bool Get_WM_LOG() { return !IsCanceled(); }

  bool Make_E0_Oscilloscope(bool adjusted);
  bool MakeLightProfiles();
  void ExecuteCorrection(bool on);

  // Writes the dump into the save folder (the runtime's private folder when none is set)
  // and, except on a cancel, copies its name and folder into the two optional buffers,
  // each of at least kPathChars bytes.
  bool GatherFile(char* nameOut, char* folderOut);

  // Without a caller in the library; kept as they are offered.
  void Log_Error(int, const char*) {}
  void CopyJWLogFile() {}
  void CopyJWCalibrationLogFiles() {}
  int FindSubFolders(const char*, char**) { return 0; }
  int FindFolderFiles(const char*, char**) { return 0; }
  void WaitForAdjustTofinish() { CopyJWLogFile(); }
  void NoExtendedThickness() { CopyJWCalibrationLogFiles(); }
  void RemoveFendrixDirectory() {}
  void DeleteRegFileArray();

  bool m_bE0Oscilloscope = false;
  bool m_bHasScannerID = false;
  char m_szScannerID[kPathChars] = {};
  bool m_bKeepFiles = false;
  char m_szTempDir[kPathChars] = {};
  char m_szSaveDir[kPathChars] = {};
  bool m_bSaveDirSet = false;
  bool m_bTempDirSet = false;
  char m_szErrorTextFile[kPathChars] = {};
  CScanner* m_pScanner = nullptr;
  char m_szSerialNumber[200] = {};
  std::string m_strScannerName = "Unknown";
  char* m_pRegFiles[kMaxRegisteredFiles] = {};
  int m_iRegFileCount = 0;

 protected:
  // What the statistics text needs of the scanner; false when there is no open scanner.
  struct tScannerFacts {
    std::string name, serial, firmwareVersion, firmwareBuild;
    std::vector<unsigned char> statistics;
  };
  virtual bool ReadScannerFacts(tScannerFacts& facts);
  // The scanner's 21-byte status (READ type 0x80); 0 or the read's error, with a
  // check condition resolved to its sense (0x3A81 counts as read).
  virtual int ReadScannerStatus(unsigned char* status);
  virtual int SwitchCorrection(bool on);
  QX::IClock& Clock() { return m_clock; }

 private:
  bool OscilloscopeSeries(bool adjusted);
  // Passes of a series and whether the first is gray.
  int OscilloscopePasses(bool& firstGray);

  QX::IClock& m_clock;
  std::string m_previousLog;
  bool m_bErrorTextRegistered = false;
};
