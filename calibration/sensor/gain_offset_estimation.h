#pragma once

// The estimating gain/offset calibration of a CIS scanner: sets each camera's analogue
// gain and offset so that the internal reference scans at a black level of about 15 with
// the light off and a white level of about 225 with the light on, without clipping. Each
// step writes its values, takes a short raw 0xE0 scan, averages it into one line per
// colour (CLPF), builds a histogram per camera and colour and turns them into levels
// (CGainOffsetResult); the next values are estimated from earlier steps by linear inter-
// and extrapolation with a plausibility check, and a last stage nudges them by 2 until no
// pixel saturates or touches 0.
//
// Constructed by its owner for one run, driven by FullCalibration in the owner's thread;
// Abort may be called from another. The scratch of the plausibility check and the log
// texts are members, so two objects may run side by side.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/gain_offset.h"
#include "calibration/toolkit/picture.h"
#include "calibration/toolkit/sheet_layout.h"

// The line profile of one measurement: per colour (red, green, blue, gray) one byte a
// pixel, the mean of the lines scanned.
class CLPF {
 public:
  CLPF(int size, int resolution);
  ~CLPF();
  CLPF(const CLPF&) = delete;
  CLPF& operator=(const CLPF&) = delete;
  void Reset(int size, int resolution);

  std::uint8_t* m_pData[4] = {};
  int m_iSize = 0;
  int m_iResolution = 0;
};

// The measurement of one step: per camera and colour a light level and a black level;
// -1.0 until measured.
class CGainOffsetResult {
 public:
  explicit CGainOffsetResult(int cameras);
  void LogValues(CScanner* scanner) const;
  int Cameras() const { return static_cast<int>(m_values.size() / 8); }
  double& Level(int camera, int colour) { return m_values[Slot(camera, colour)]; }
  double& Black(int camera, int colour) { return m_values[Slot(camera, colour) + 1]; }
  double Level(int camera, int colour) const { return m_values[Slot(camera, colour)]; }
  double Black(int camera, int colour) const { return m_values[Slot(camera, colour) + 1]; }

 private:
  std::size_t Slot(int camera, int colour) const { return static_cast<std::size_t>(8 * camera + 2 * colour); }
  std::vector<double> m_values;
};

// Thrown by the plausibility check when no step gives a gain to work from; FullCalibration
// turns it into a failed calibration.
struct tNoGainsInList {};

class CCisGainOffsetCalibration {
 public:
  static constexpr int kCameras = 8;
  static constexpr int kMaxSets = 100;
  // Calibration failures of this engine are this plain code.
  static constexpr int kFailed = 37168;
  static constexpr int kMaxTries = 50;
  static constexpr int kLinesToAverage = 50;
  // Reads in a row that bring no line before the raw read gives up: a scanner that keeps
  // answering without lines must not hold the calibration.
  static constexpr int kMaxEmptyReads = 50;

  explicit CCisGainOffsetCalibration(CScanner* scanner);
  ~CCisGainOffsetCalibration();
  CCisGainOffsetCalibration(const CCisGainOffsetCalibration&) = delete;
  CCisGainOffsetCalibration& operator=(const CCisGainOffsetCalibration&) = delete;

  // ---- The run and its stages ----
  int FullCalibration();
  int TestFullCalibration();
  void Abort() { m_bAbort = true; }
  bool SetUICallback(void (*callback)(const char*));
  int StartEstimate();
  int FirstEstimate();
  int SecondEstimate();
  int TestEstimate(bool& rescan);
  int FullCalibrationWork();
  int AddNewSets();
  void SetStartGain();
  void InitGainOffset();
  int CIS_GetStartValue_Gain(int colour);
  int CIS_GetStartValue_Offset(int colour);
  double InterExtraPolate(int camera, int colour, int gainColour, int stepA, int stepB) const;
  double CheckIfNewGainValueMakesSenseWithPreviousResults(int camera, int firstColour, int lastColour, double old);

  // ---- The measurement ----
  int DoScanning();
  int InitScan_E0();
  int DoScan_E0();
  void DoCalculate();
  // Adds `count` lines of `lineBytes` bytes into `sums` (one 32-bit sum per byte of a
  // line, in the line's order); `partial` is scratch of lineBytes 16-bit sums.
  static void AccumulateLines(const std::uint8_t* lines, int count, int lineBytes, std::uint16_t* partial,
                              std::int32_t* sums);
  // The profile of `lines` lines from their sums, rounded half up: the gray array, or the
  // red, green and blue arrays from interleaved sums.
  static void ProfileFromSums(const std::int32_t* sums, int lines, int width, bool gray, CLPF& profile);
  double GetAverage(int camera, int colour) const;
  double GetAverage_Black(int camera, int colour);
  void GetIntensities(CGainOffsetResult* record);
  int TestBlackValues();
  void Reset();

  // The passes of the scanner: 0 colour (colours 0..2, values in colour 0), 1 gray
  // (colour 3).
  std::vector<int> Passes();
  // The colours GetIntensities and TestBlackValues look at, [first, last].
  void MeasuredColours(int& first, int& last);
  // Gain or offset of a camera in a pass of step s (even word; odd is kept equal).
  int Gain(int step, int camera, int pass) const;
  int Offset(int step, int camera, int pass) const;
  void SetGain(int step, int camera, int pass, int value);
  void SetOffset(int step, int camera, int pass, int value);

  // ---- Fields of the measurement ----
  std::uint32_t* m_Hist[4][kCameras] = {};
  bool m_bStopScan = false;
  std::unique_ptr<CLPF> m_pLPF;
  bool m_bScanning = false;
  int m_iColorPass = 0;
  CPicture m_Pic;
  // The raw read buffer (m_Pic.m_iLength bytes) and the camera edges of the last read in
  // pixels: camera c covers [m_iCameraEdge[c], m_iCameraEdge[c + 1]).
  std::vector<std::uint8_t> m_buffer;
  int m_iCameraEdge[kCameras + 1] = {};

  // ---- Fields of the estimation ----
  CScanner* m_pScanner = nullptr;
  int m_iEstimateDivisor = 4;
  bool m_bOldEstimate = false;
  bool m_bLightOff = false;
  bool m_bTooDark = false;
  bool m_bTooBright = false;
  bool m_bAllInWishedRange = false;
  bool m_bCurrentModeOnly = false;
  // Set by Abort from another thread, polled between reads, passes, modes and stages.
  std::atomic<bool> m_bAbort{false};
  std::uint8_t m_byMaxGain[2] = {255, 255};
  std::unique_ptr<CGainOffset> m_pGainOffset[kMaxSets];
  CGainOffset** m_ppFinalGainOffset = nullptr;
  int m_iMaxSets = kMaxSets;
  int m_iStepNumber = -1;
  int m_iFirstLightStep = -1;
  std::string m_szStep;
  std::unique_ptr<CGainOffsetResult> m_pResult[kMaxSets];
  CGainOffsetResult m_TestResult{kCameras};
  void (*m_pUICallback)(const char*) = nullptr;
  bool m_bCalibrationFailed = false;
  CSheetLayout m_Sheet;
  int m_iCameraErrors[kCameras] = {};

 private:
  int CameraCount() const { return m_pGainOffset[0] ? m_pGainOffset[0]->Count() : 0; }
  int Measure(const char* title);
  void Callback();
  // TestFullCalibration sets the divisor and method of each of its runs.
  bool m_bTestRun = false;
  // The plausibility check's four candidates (gain, step) and its log line.
  struct tCandidate {
    int gain;
    int step;
  };
  std::vector<tCandidate> m_Candidates[4];
  std::string m_szLine;
};

// The record the exported thread routines take: the result, the running flag the routine
// clears when done, two words they leave alone and the object to run.
struct tCisGainOffsetThreadStart {
  std::int32_t result = 0;
  volatile bool running = false;
  void* reserved[2] = {};
  CCisGainOffsetCalibration* engine = nullptr;
};
extern "C" unsigned long Thread_CisGainOffsetCalibration(void* start);
extern "C" unsigned long Thread_CisGainOffsetCalibration_FirstEstimate(void* start);
extern "C" unsigned long Thread_CisGainOffsetCalibration_SecondEstimate(void* start);
extern "C" unsigned long Thread_CisGainOffsetCalibration_TestEstimate(void* start);
extern "C" unsigned long Thread_CisGainOffsetCalibration_FullCalibration(void* start);
extern "C" unsigned long Thread_CisGainOffset_Scan(void* start);
