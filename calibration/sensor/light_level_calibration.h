#pragma once

// The light-level calibration of a CIS scanner: brings every colour channel of every
// camera to one mean intensity on the internal white reference. All levels start at 200;
// the first measurement fixes one target for all cameras (the darkest channel mean, at
// most 150); a channel above it goes down by 10 a measurement until it first reaches the
// target, then up by 1 while below it, for at most 10 more measurements. The settled
// levels go to the scanner with derived panchromatic levels, then a saturation check
// follows every pixel over 20 scans.
//
// Constructed by its owner for one run, driven by DoCalibration in the owner's thread;
// cancels come through CCancel. MeasureSteadyData is a separate measurement a caller
// drives read by read.

#include <cstdint>
#include <memory>
#include <vector>

#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/cont_scan.h"

// The per-pixel sums of one level of the steady-state measurement.
class CLightLevelCalibration_Data {
 public:
  CLightLevelCalibration_Data() = default;
  ~CLightLevelCalibration_Data();
  CLightLevelCalibration_Data(const CLightLevelCalibration_Data&) = delete;
  CLightLevelCalibration_Data& operator=(const CLightLevelCalibration_Data&) = delete;

  int m_iStepLevel = 0;
  int m_iLinePixels = 0;
  // Per channel and pixel the sum of the reads, then their mean; owned.
  float* m_pPixelSum[3] = {};
  int m_iSumCount = 0;
  double m_dCameraMean[8][3] = {};
};

// The saturation check's statistics: per byte of a line (pixel p, channel k at
// channels x p + k) the integer sum and sum of squares of the samples added. Integer sums
// of up to 2^15 samples of 0..255 are exact, so a pixel that never moves has a deviation
// of exactly 0.0, and the sample deviation equals the running-record form's.
class CSaturationStatistics {
 public:
  // Sizes the sums for `bytes` bytes a line (0 and below: none) and empties them.
  void Reset(int bytes);
  void Add(const std::uint8_t* line);
  int Samples() const { return m_samples; }
  int Bytes() const { return static_cast<int>(m_sum.size()); }
  // Sample standard deviation of byte i; 0.0 below two samples.
  double StdDev(int i) const;
  double Mean(int i) const;

 private:
  std::vector<std::uint32_t> m_sum;
  std::vector<std::uint32_t> m_squares;
  int m_samples = 0;
};

class CLightLevelCalibration {
 public:
  static constexpr int kCameras = 8;
  static constexpr int kChannels = 3;
  static constexpr int kMaxIterations = 100;
  static constexpr int kSteadyRecords = 25;
  static constexpr int kSteadyLevels = 20;
  static constexpr int kSaturationSamples = 20;
  // Reads after the wait scans that may fail the noise test before the measurement goes
  // on with the last buffer.
  static constexpr int kNoiseRetries = 50;
  static constexpr int kLightBufferSize = 64;
  static constexpr int kLiveBufferSize = 48;

  explicit CLightLevelCalibration(CScanner* scanner);
  ~CLightLevelCalibration();
  CLightLevelCalibration(const CLightLevelCalibration&) = delete;
  CLightLevelCalibration& operator=(const CLightLevelCalibration&) = delete;

  int DoCalibration();
  int Initialize(CContScan* scan);
  int SendDefaultGainOffset(CContScan* scan);
  int WaitScans(CContScan* scan);
  bool BufferWithoutCISNoise(CContScan* scan);
  int ReadStartStop();
  int MeasureAverages(CContScan* scan);
  int SendValuesToScanner(CContScan* scan);
  int Send_PanChromatic_ValuesToScanner(CContScan* scan);
  void CheckForCancel();
  int CheckForSaturatedCalibration(CContScan* scan);
  int MeasureSteadyData(CContScan* scan);

  // The usable pixels [first, end) of camera c in the scan's line of all cameras, held
  // inside the first `limit` pixels (the values come from the device).
  void CameraRange(const CContScan* scan, int camera, int limit, int& first, int& end) const;

  // Fields, in the order the calibration procedures know them.
  CScanner* m_pScanner = nullptr;
  CContScan* m_pContScan = nullptr;
  bool m_bOwnContScan = false;
  bool m_bStdDevUse = true;
  double m_dStdDevLimit = 0.2;
  int m_iStdDevLimit_Count = 100;
  std::uint32_t m_iResult = 0;
  int m_iWaitScans = 15;
  bool m_bDone = false;
  bool m_bCameraDone[kCameras] = {};
  bool m_bCancelled = false;
  std::uint8_t m_bySavedLevels[kLightBufferSize] = {};
  bool m_bSavedLevelsValid = false;
  int m_iLevel[kCameras][kChannels] = {};
  int m_iCameraCount = 0;
  std::unique_ptr<int[]> m_pStart;
  std::unique_ptr<int[]> m_pStop;
  int m_iMaxLevel = 200;
  int m_iTargetCap = 150;
  double m_dAverage[kCameras][kChannels] = {};
  bool m_bReached[kCameras][kChannels] = {};
  int m_iFineSteps[kCameras][kChannels] = {};
  double m_dTarget[kCameras] = {};
  int m_iRefChannel[kCameras] = {4, 4, 4, 4, 4, 4, 4, 4};
  bool m_bTargetSet = false;
  CLightLevelCalibration_Data m_Steady[kSteadyRecords];
  int m_iSteadyLevels = 0;
  int m_iSteadyCalls = 0;
  bool m_bSteadyComplete = false;
  int m_iPanchromatic[kCameras][kChannels] = {};
  // Iterations the search may take; the procedure's limit unless a test sets a smaller one.
  int m_iMaxIterations = kMaxIterations;

 private:
  bool m_bSavedLevelsRead = false;
};
