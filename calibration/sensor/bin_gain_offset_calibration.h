#pragma once

// The stepwise gain/offset calibration of a CIS scanner: a halving search per camera and
// colour. From 128, each offset moves by 64, 32, ... 1 toward a dark level of 15 (scans
// with the light off), then each gain the same way toward a light level of 200 without
// saturation (light on); a last measurement checks each camera's limits. It measures on a
// continuous scan of the internal reference (or, on oTarn scanners, one short raw 0xE0
// scan) over each camera's usable pixels.
//
// Constructed by its owner for one run, driven by DoCalibration in the owner's thread;
// cancels come through CCancel and give the scanner its own values back.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "calibration/toolkit/cont_scan.h"
#include "calibration/toolkit/gain_offset.h"
#include "calibration/toolkit/sheet_layout.h"

class CCisBinGainOffsetCalibration : public CContScan {
 public:
  static constexpr int kCameras = 8;
  static constexpr int kMaxCalls = 100;
  static constexpr int kWarmUpReads = 20;
  // Reads after the warm-up that may fail the noise test before the scan gives up with
  // "No data in last scan.".
  static constexpr int kNoiseRetries = 50;

  // One camera's measurement: per colour (red, green, blue, gray) a histogram, the average,
  // minimum and maximum over the usable pixels.
  struct tMeasure {
    std::uint32_t histogram[4][256];
    double average[4];
    double minimum[4];
    double maximum[4];
  };

  explicit CCisBinGainOffsetCalibration(CScanner* scanner);
  ~CCisBinGainOffsetCalibration();

  int DoCalibration();
  int DoTest();
  int Initialize();
  int DoScan();
  int DoScan_E0();
  int MeasureAverages(CContScan* scan);
  int ReadStartStop(CContScan* scan);
  void GatherData(CContScan* scan);
  void UpdateLastGainOffset();
  void UpdateCurrentGainOffset();
  int UpdateStepSize();
  void CheckCameraLimits();
  int CheckForCancel();
  void LogData();
  void LogGainOffset(int level);
  void LogStartStop(int level);
  void LogMinMax(int level);
  void LogHistograms(int level);

  // Fields, in the order the calibration procedures know them.
  CSheetLayout m_Sheet;
  CScanner* m_pScanner = nullptr;
  std::unique_ptr<CGainOffset> m_pCurrent;
  std::unique_ptr<CGainOffset> m_pSaved;
  tMeasure m_Measure[kCameras] = {};
  int m_iCameraCount = 0;
  int m_iLoop = 0;
  bool m_bColor = true;
  int m_iPhase = 3;
  // Also set by the owner's abort from another thread; polled between steps.
  std::atomic<bool> m_bCancelled{false};
  bool m_bContinuousScan = true;
  int m_iStepGain = 0;
  int m_iStepOffset = 0;
  std::vector<int> m_vStart;
  std::vector<int> m_vStop;
  bool m_bMovePaper = false;
  // The values before the last change.
  std::unique_ptr<CGainOffset> m_pLast;
  // Measurement steps a run may take over all its passes; the procedure's limit unless a
  // test sets a smaller one.
  int m_iMaxCalls = kMaxCalls;

 private:
  void ColourRange(int& first, int& last) const;
  void SetCalculations(bool secondOn);
  int CancelInScan();
  void RestoreSaved();
};
