#pragma once

// The light-current calibration of a CIS scanner: sets the LED current of every colour
// channel of every camera. A black search raises the analogue offsets with the LEDs off
// until every channel's dark signal clears its floor; a white search over the sheet's
// white patch then raises the currents in steps of 10 while the output keeps growing
// unsaturated (maximising), brings each camera's brighter channels down to its darkest
// (coarse) and lifts the darker ones by 1 until the three agree (fine). Each iteration
// analyses the mean of 30 copies of the scanned line, kept in a ring between iterations.
//
// The engine is constructed for one run on its owner's stack, driven by DoCalibration in
// the owner's thread and destroyed; Abort-style cancels come through CCancel.

#include <cstdint>
#include <memory>

#include "calibration/sensor/kept_light_currents.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/cont_scan.h"
#include "calibration/toolkit/gain_offset.h"

// A pixel whose increase was low while maximising: its position in the line and how much
// it grew since the iteration before.
// The white patch of the calibration sheet, the one thing of the sheet this engine reads:
// its vertical position from the leading edge and its height, in inches. The owner copies
// it in from its own sheet layout.
struct tLightCurrentSheet {
  bool bWhitePatchValid = false;
  double dWhitePatchTop = 0.0;
  double dWhitePatchHeight = 0.0;
};

struct tLowValues {
  std::int32_t position = 0;
  double difference = 0.0;
};

class CLightCurrentCalibration {
 public:
  static constexpr int kCameras = 8;
  static constexpr int kChannels = 3;
  static constexpr int kRingEntries = 30;
  // Iterations of either search before it gives up.
  static constexpr int kMaxIterations = 100;
  // Warm-up reads discarded before each collection.
  static constexpr int kWarmUpReads = 20;
  // Reads that may fail the noise test in a row, after the first, before a collection
  // gives up with "No data in last scan.": a sensor that never settles must not hold the
  // calibration forever.
  static constexpr int kNoiseRetries = 50;
  // Light buffer (id 24) and the live and panchromatic buffers (ids 28 and 25).
  static constexpr int kLightBufferSize = 64;
  static constexpr int kLiveBufferSize = 48;

  explicit CLightCurrentCalibration(CScanner* scanner);
  ~CLightCurrentCalibration();
  CLightCurrentCalibration(const CLightCurrentCalibration&) = delete;
  CLightCurrentCalibration& operator=(const CLightCurrentCalibration&) = delete;

  void Reset();
  int DoCalibration();
  int FindBlackLevels();
  int DoTestBlackLevels();
  int FindWhiteLevels();
  int DoTestWhiteLevels();
  int DoScan(bool lampOff);
  int DoScan_E0(bool lampOff);
  int AllocateRingBuffer();
  int AverageRingBuffer();
  void DeleteRingBuffer();
  void CheckForCancel();

  // Black offsets and white-level analysis.
  int InitializeBlackLevels();
  int AnalyzeBlackLevels(CContScan* scan);
  int SendGainOffset();
  int InitializeWhiteLevels(CContScan* scan);
  int AnalyzeWhiteLevels();
  int DoMaximizeChannels();
  void ChannelMeans(int c, double (&means)[kChannels]);
  void FailAtIterationLimit();
  int DoEqualizeCoarseChannels();
  int DoEqualizeFineChannels();
  bool IgnorePossibleDustPixels(int camera, int channel, int pixels);
  static int FindMinimum(const double* values, int n);
  static bool AreEqual(const double* values, int n);

  // Currents to the scanner, panchromatic values and logs.
  int SendLightLevels(CContScan* scan);
  int Send_PanChromatic_ValuesToScanner(CContScan* scan);
  void SetCalibrationFailed() { m_bCalibrationFailed = true; }
  void Log_LightCurrentCalibration();
  void Log_OneVar(const char* name, int (*table)[3]);
  void Log_OneVar(const char* name, double (*table)[3]);
  int Log_PanchromaticValues();

  // The usable pixels of every camera in the line of all cameras, [first, end), from the
  // scanner's start/stop values and the scan's camera widths, held inside the first
  // `limit` pixels of the line being analysed (the values come from the device).
  void ReadCameraRanges(int limit);
  // The ring and its averages for a line of `pixels` pixels (at most the picture limit).
  int AllocateRing(int pixels);
  // The ring average alone: per channel the mean of byte 3p + k over the entries, into
  // average[k][p]. `sums` is scratch of 3 x pixels 16-bit counters.
  static void AverageRing(std::uint8_t* const* ring, int entries, int pixels, std::uint16_t* sums,
                          double* const* average);

  // Fields, in the order the calibration procedures know them.
  CScanner* m_pScanner = nullptr;
  bool m_bCalibrationFailed = false;
  tLightCurrentSheet m_Sheet;
  bool m_bUseContScan = true;
  CContScan m_ContScan;
  CContScan* m_pContScan = nullptr;
  bool m_bOwnContScan = false;
  std::uint32_t m_iResult = 0;
  bool m_bLevelsOK = true;
  bool m_bCameraOK[kCameras] = {};
  bool m_bCancelled = false;
  int m_iLightCurrent[kCameras][kChannels] = {};
  int m_iCurrentStep[kCameras][kChannels] = {};
  bool m_bChannelDone[kCameras][kChannels] = {};
  int m_iCameraCount = 0;
  bool m_bFirstScan = false;
  double m_dAvgIntensity[kCameras][kChannels] = {};
  double m_dMin[kCameras][kChannels] = {};
  double m_dMax[kCameras][kChannels] = {};
  double m_dMinDiff[kCameras][kChannels] = {};
  int m_iNrMinDiff[kCameras][kChannels] = {};
  double m_dMaxDiff[kCameras][kChannels] = {};
  double m_dAvgDiff[kCameras][kChannels] = {};
  CGainOffset* m_pGainOffset = nullptr;
  bool m_bBlackDone = false;
  bool m_bMaximized = false;
  bool m_bCoarseDone = false;
  bool m_bFineDone = false;
  bool m_bBlackInitialized = false;
  bool m_bWhiteInitialized = false;
  int m_iRefChannel[kCameras] = {-1, -1, -1, -1, -1, -1, -1, -1};
  int m_iPanchromatic[kCameras][kChannels] = {};
  std::uint8_t** m_ppRing = nullptr;
  double* m_pAverage[kChannels] = {};
  double* m_pPrevAverage[kChannels] = {};
  int m_iPixelCount = 0;
  int m_iRingEntrySize = 0;
  bool m_bAveraged = false;

  // Usable pixels per camera, [m_iFirstPixel, m_iEndPixel) (ReadCameraRanges).
  int m_iFirstPixel[kCameras] = {};
  int m_iEndPixel[kCameras] = {};
  // Iterations either search may take; the limit of the procedure unless a test sets a
  // smaller one to reach it quickly.
  int m_iMaxIterations = kMaxIterations;
  // Set false to analyse with the ranges as they are (a test or a replay sets them).
  bool m_bReadRanges = true;

 private:
  // Gives the gain/offset and the stored, live and panchromatic light buffers back as
  // they were before the run; true when the light buffers were written back.
  bool RestoreLightBuffer();
  // The scan's result as a calibration code: scanner codes and calibration codes pass,
  // a bare calibration error id becomes its code (0 for an unknown id).
  static std::uint32_t MapScanResult(int result);
  int CancelInScan();
  void FinishScan();
  void SetCalculations(bool secondOn);

  std::uint16_t* m_pSums = nullptr;
  // The light and panchromatic buffers as the run found them, and the scanner's serial;
  // also kept at the scanner's m_sKeptLightCurrentsPath while the run goes on.
  KeptLightCurrents::Record m_Saved;
  bool m_bLightSaved = false;
  // The gain/offset the black search replaces (green and blue at 0), given back with the
  // currents; null when the scanner's could not be read.
  std::unique_ptr<CGainOffset> m_pSavedGainOffset;
};
