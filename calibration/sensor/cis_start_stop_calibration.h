#pragma once

// The CIS start/stop calibration: scans the calibration target with every CIS camera
// (raw 0xE0 scans, or continuous scans), feeds one start/stop record per CIS mode and
// colour type, checks the white, black and second white patch intensities against their
// limits, and writes start/stop values, patch windows and intensities into the scanner
// and the mean lines into light-profile files.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "calibration/sensor/cis_start_stop.h"
#include "calibration/toolkit/cont_scan.h"
#include "calibration/toolkit/picture.h"
#include "runtime/clock.h"

class CScanner;

class CCISStartStopCalibration {
 public:
  // A patch of the printed sheet, in inches: the third value is its vertical position
  // from the leading edge, the fourth its height. Only these two are read here.
  struct PatchPosition {
    bool valid = false;
    double x = 0.0, width = 0.0, y = 0.0, height = 0.0;
  };
  // The basic calibration's result record: per CIS mode index its resolution and the
  // patch intensities per camera and colour.
  struct ModeResults {
    int resolution = 0;
    double white[4][8] = {}, black[4][8] = {}, white2[4][8] = {};
  };

  static constexpr int kMaxModes = 8;
  // The raw-scan buffer is twice the scanner's buffer size (page 0xC1, byte 24); a size
  // that is not positive or whose double passes this limit is refused before anything
  // is allocated.
  static constexpr int kMaxRawBuffer = 64 * 1024 * 1024;
  static constexpr std::uint32_t kBadRawBuffer = 0xFFFFFFF5u;
  // Reads in a row that bring no line before a scan pass gives up (calibration error 993).
  static constexpr int kMaxEmptyReads = 50;

  // The clock times the pause after the run.
  explicit CCISStartStopCalibration(QX::IClock& clock = QX::SystemClock());
  ~CCISStartStopCalibration();
  CCISStartStopCalibration(const CCISStartStopCalibration&) = delete;
  CCISStartStopCalibration& operator=(const CCISStartStopCalibration&) = delete;

  void Abort() { m_bAbort = true; }
  void Reset();
  int DoCalibration();
  int DoRawSignalScan();
  bool Use_E0_Scan() const { return true; }
  int InitScan();
  int DoScan();
  int DoScan_2();
  int InitScan_E0();
  int DoScan_E0();
  bool CheckWhitePatch(CCISStartStop* record, int colour, int camera);
  bool CheckBlackPatch(CCISStartStop* record, int colour, int camera);
  bool CheckWhitePatch_2(CCISStartStop* record, int colour, int camera);
  void CheckForSaturatedPixels(int cameras);
  void Save_LPF(CCISStartStop* record, bool colour, int dpi);
  int SaveResultInScanner();

  // The record of a mode and pass (colour 0, gray 1); null outside the array. The dark
  // pass of a scanner without black patch feeds the same record first.
  CCISStartStop* Record(int mode, int pass);
  int ModeCount() const { return m_iRecordCount / 2; }

  // The high-resolution start/stop table of a scanner, kept per serial number: even start
  // of camera c in entry c, even end in entry 8 + c; dpi 0 until measured.
  struct HighDpiTable {
    int dpi = 0;
    int startStop[16] = {};
  };
  static HighDpiTable GetHighDpiTable(const std::string& serial);
  static void ForgetHighDpiTables();

  // Fields in the engine's order.
  int m_iError = 0;
  std::uint32_t m_iResult = 0;
  std::vector<ModeResults>* m_pResults = nullptr;
  bool m_bDeadSubCISSeen = false;
  std::uint8_t m_aStartStopBuffer[48] = {};
  std::uint8_t m_aWhiteBlackBuffer[864] = {};
  bool m_bSavedToScanner = false;
  bool m_bUseWhitePatch_2 = false;
  bool m_bRawSignalRun = false;
  bool m_bStop = false;
  int m_iRecordCount = 0;
  std::unique_ptr<CCISStartStop[]> m_pRecords;
  bool m_bDarkPass = false;
  bool m_bSkipDarkPass = false;
  bool m_bAtBlackPatch = false;
  bool m_bWhitePatch2Present = false;
  double m_dWhite_2_MinLimit = 50.0, m_dWhite_2_MaxLimit = 255.0;
  double m_dWhiteMinLimit = 50.0, m_dWhiteMaxLimit = 255.0;
  double m_dBlackMinLimit = 0.0, m_dBlackMaxLimit = 255.0;
  CCISStartStop* m_pCISStartStop = nullptr;
  CScanner* m_pScanner = nullptr;
  bool m_bFromBasicCalibration = false;
  bool m_bScanUsing_E0 = true;
  CContScan m_ContScan;
  bool m_bScanning = false;
  int m_bGray = 0;
  CPicture m_Pic;
  std::vector<std::uint8_t> m_buffer;
  int m_iResolution = 0;
  int m_iScanMode = 2;
  std::string m_szFolder;
  // Set by Abort from another thread, polled by the scan loops.
  std::atomic<bool> m_bAbort{false};
  PatchPosition m_WhitePatch;
  PatchPosition m_BlackPatch;
  std::vector<std::uint8_t> m_pRed, m_pGreen, m_pBlue;
  // The first scan error of the run: the scanner write is then skipped.
  int m_iScanError = 0;

 private:
  QX::IClock& m_clock;
  int RunModes(bool withChecks);
  int ScanPass();
  void InitRecord(CCISStartStop* record, CPicture* picture);
  bool FeedLine(const std::uint8_t* red, const std::uint8_t* green, const std::uint8_t* blue,
                const std::uint8_t* gray, int width);
  void MapRecordError(const CCISStartStop* record);
  void CopyAndCheck(CCISStartStop* record, int mode, int resolution, bool checks);
  void ModeRange(int& first, int& last);
  bool PatchCheck(CCISStartStop* record, int colour, int camera, int which);
};

// Thread bodies for hosts: the start record's first member receives the result, its
// second is cleared when the body ends, its fourth points at the engine.
struct CISStartStopThreadStart {
  int result = 0;
  volatile bool running = false;
  void* reserved = nullptr;
  CCISStartStopCalibration* engine = nullptr;
};
extern "C" unsigned long Thread_CISStartStopCalibration(void* start);
extern "C" unsigned long Thread_RawSignalScan(void* start);
