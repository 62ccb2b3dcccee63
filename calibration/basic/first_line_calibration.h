#pragma once

// The first scan line of flat-bed scanners: the carriage places it, and the distance
// between the start of a scan and the sheet's first printed line is corrected in the
// scanner by the scan-line correction (inches). CZ4CalibrateFirstLine scans a band
// across the sheet's leading edge, finds the first dark line after the sheet begins and
// writes the correction. It also carries a diagnostic for embossed sheets: three scans
// under different illumination and their difference pictures.

#include <atomic>
#include <string>
#include <vector>

#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/picture.h"
#include "runtime/clock.h"

class CBaseTest {
 public:
  virtual ~CBaseTest() = default;
  // May come from another thread; the measurement steps read it at their start.
  virtual void SetCancel(bool cancel) { m_bCancel = cancel; }

  bool m_bSavePicture = false;
  bool m_bSavePictureOnError = false;
  std::string m_strSavePath;
  bool m_bLoadFromFile = false;
  std::string m_strLoadFile;
  std::atomic<bool> m_bCancel{false};
};

class CZ4CalibrateFirstLine : public CBaseTest {
 public:
  // The scan band: 1.2 inches before the sheet's leading edge, 3 inches high.
  static constexpr double kScanTop = -1.2;
  static constexpr double kScanHeight = 3.0;
  // A scan shorter than this holds no measurable band.
  static constexpr int kMinRows = 100;

  explicit CZ4CalibrateFirstLine(QX::IClock& clock = QX::SystemClock()) : m_clock(clock) {}
  ~CZ4CalibrateFirstLine() override = default;

  int DoTest();
  int DoScan();
  int DoCalculate();
  int SaveCalibration();
  double GetLimit_Min() const { return -m_dLimit; }
  double GetLimit_Max() const { return m_dLimit; }
  bool InsideLimit() const { return GetLimit_Min() < m_dOffset && m_dOffset < GetLimit_Max(); }
  void ScanBraille();
  void SaveBraillePic(const char* path, const char* name);
  void DiffPic(const char* first, const char* second, const char* result);

  int m_iResult = 0;
  double m_dLineNominal = 0.8675;
  CScanner* m_ptrScanner = nullptr;
  CPicture m_Pic;
  bool m_bSaveAsTiff = false;
  bool m_bSaveAsBmp = false;
  // One entry a picture row (and ten spare).
  std::vector<double> m_pdRowAverage;
  double m_dLineCenterRow = 0.0;
  double m_dScanTop = -10000.0;
  double m_dOffset = -10000.0;
  double m_dLimit = 0.5;
  // Largest minus smallest first-line row across the columns (pixels); only the row
  // profile is measured, so it stays 0.
  double m_dSlant = 0.0;

 private:
  bool SupportsScanLineCorrection();
  void SaveTestPicture();
  QX::IClock& m_clock;
};

// The record of Thread_Do_Z4CalibrateFirstLine: the caller fills it, sets running and
// reads the result once running is clear.
struct tFirstLineThreadRecord {
  int m_iResult = 0;
  std::atomic<int> m_iRunning{0};
  CZ4CalibrateFirstLine* m_pTest = nullptr;
};
int Thread_Do_Z4CalibrateFirstLine(void* record);
