#pragma once

// The state object of the three-X camera measurement: repeated continuous scans of the
// scanner's internal target (K-plates at both ends, three measuring windows per camera).
// This file holds the object, its family settings, what it owns, and the operations that
// manage its state; the measurement operations work on its public fields. It also hosts
// the live gain/offset calibration of the basic calibration. One thread: the one that
// drives the continuous scan.

#include <cstdint>
#include <string>
#include <vector>

#include "calibration/sensor/live_gain_offset.h"
#include "calibration/stitching/camera_layout.h"
#include "calibration/stitching/three_x_kplate.h"
#include "calibration/stitching/three_x_parts.h"
#include "calibration/stitching/three_x_types.h"
#include "calibration/toolkit/numeric_helpers.h"

class C3X {
 public:
  C3X();
  ~C3X();
  C3X(const C3X&) = delete;
  C3X& operator=(const C3X&) = delete;

  // Families 28, 29, 30 and 38 change the settings; any other leaves them.
  void SetScannerFamily(int family);
  // Clears the errors of every side for a new test.
  void ReSet();
  // Records the first error of a side (a side already holding one, including the "not
  // measured" state of a new object, keeps it); returns m_eError.
  _eERROR_3X SetError(_eERROR_3X error, int camera, _e3X_Side side);
  // One step of the live gain/offset calibration on the scan's current buffer.
  unsigned int Do_LiveGainOffset(CContScan* scan);
  bool LiveGainOffset_Done(CContScan* scan);
  // Mean of line[start] .. line[end - 1]; 0.0 when start >= end.
  static double GetAbsoluteBlack(const unsigned char* line, int start, int end);

  // ---- The measurement a host runs once per received buffer of a continuous scan of
  // the internal target, its window finders, focus, MTF, levels, K-position and the
  // camera OAP motors (three_x_pass.cpp, three_x_focus.cpp, three_x_kposition.cpp,
  // three_x_oap.cpp) ----
  void DoTest(CContScan* scan);
  _eERROR_3X Find_Rough_X(CContScan* scan, int camera, _e3X_Side side, int from, int to);
  _eERROR_3X Find_SWU(CContScan* scan, int camera, _e3X_Side side, int from, int to);
  void Fix_Center_X(CContScan* scan);
  _eERROR_3X Find_Focus_In_Area(CContScan* scan, int camera, int colour, _e3X_Side side, int from, int to, int& peak,
                                int& valley);
  _eERROR_3X Find_Focus_Middel_Side(CContScan* scan, int camera, int colour, int from, int to, int& minContrast,
                                    int& maxContrast);
  _eERROR_3X Find_Focus_Middel(CContScan* scan, int camera, int colour);
  // curve[from..to] = value, cut to the curve's `size` bytes.
  static void MarkFocusCurve(unsigned char* curve, int size, unsigned char value, int from, int to);
  void CalculateMTF(CContScan* scan, int camera);
  // The level of line[from, to): the mean of the bytes near the median; -1.0 for a
  // negative bound or none near it. The caller keeps the span inside the line.
  static double FindMeridian(const unsigned char* line, int from, int to);
  void QuickAdjust(CContScan* scan);
  // The K-position on an RGB scan (nothing on another). Besides the K-plate colour
  // offsets (m_avgKPos 0, 1, 8, 9) it samples the bar pattern beside the outer cameras:
  // 15 samples alternate between its eight bars and seven gaps; with their spread S and
  // the means M8 and M7 of the two sets the modulation is 4 x (1 + (M8 - M7) / S), 4.0
  // with the samples halfway, 0 or 8 on the gaps or the bars (m_avgKPos 4, 5; -1.0 below
  // a contrast of 40). m_avgKPos 10 and 11 take the pattern's middle (as 2 and 3): the
  // pixel its offset (6, 7) belongs to. The right pattern is measured from the last
  // camera's middle (camera E of five).
  void FindKPosition(CContScan* scan);
  void MeasureKPositionRgb(CContScan* scan);
  void DoCameraOapAlignment(CContScan* scan, bool start);
  void DoCameraOapResponseMeasurementAndAlignment(CContScan* scan, bool start);
  // Passes since the end cameras were last seen steady; the countdown of screw steps.
  int m_iStablePassCount = 0;
  int m_iFixCenterCountdown = 30;
  // Direct motor runs of older scanners: the run lowers the value (started at v > 0)
  // and when it began on the scanner's clock.
  bool m_bDirectMotorDown[8] = {};
  std::uint32_t m_dwDirectMotorStart[8] = {};
  // The one-row copy the SWU and K-position line searches run on.
  CPicture m_LineCopy;

  struct tFocusEdge {
    std::int32_t left;
    std::int32_t right;
  };

  CCsvWriter* m_pCameraWidthCsv = nullptr;
  CCsvWriter* m_pStartStopCsv = nullptr;
  CXStitchWire m_X;
  C3XWalk m_Walk;
  bool m_bDoLiveGainOffset = false;
  bool m_bSingleCamera = false;
  bool m_bCutToPicSize = false;
  bool m_bFixCenterX = false;
  int m_iClassicEdgeSteps[2] = {0, 0};
  int m_iModeIndex = 0;
  CRollingDouble m_avgKPos[14];
  CRollingDouble m_rdWidth[8];
  CRollingDouble m_rdCenter[8];
  CRollingDouble m_aTilt[8];
  _eERROR_3X m_eSideError[8][3];
  bool m_bClassicBusy[8] = {};
  bool m_bCameraMotorOn[8] = {};
  int m_iFocusMax[8][3] = {};
  int m_iFocusMin[8][3] = {};
  tFocusEdge m_FocusEdge[8][3] = {};
  double m_dMtfMax[8] = {};
  double m_dMtfMin[8] = {};
  double m_dSwuCenter[8][3] = {};
  double m_dKPosReference[2] = {-1.0, -1.0};
  double m_dWidth_Left[8] = {};
  double m_dWidth_Right[8] = {};
  double m_dWidth_Teoretical[8] = {};
  double m_dEdge_Left[8] = {};
  double m_dEdge_Right[8] = {};
  tLiveGainOffsetSettings* m_pLiveGainOffsetSettings = nullptr;
  tLiveGainOffsetResults* m_pCalibrationResults = nullptr;
  CSettingsCameraAdjustment* m_pSettingsCameraAdjustment = nullptr;
  int* m_piResult = nullptr;
  CLiveGainOffset* m_pLiveGainOffset = nullptr;
  CSorrelCameraLayout* m_ptrLayout = nullptr;
  std::vector<std::uint8_t> m_vecFocusCurve[3];
  std::vector<std::uint8_t> m_vecFocusMask;
  bool m_bOapAlignmentActive = false;
  bool m_bMeasureKPosition = false;
  bool m_bEndCamerasOk = false;
  bool m_bFirstTest = false;
  bool m_bPositionStable = false;
  std::uint32_t m_dwStableSince = 0;
  double m_dLastKPos[3] = {-1e9, -1e9, -1e9};
  double m_dStitchValue = 0.0;
  CRollingDouble m_avgStitch;
  double m_dStitchLine[2] = {0.0, 0.0};
  double m_dStitchLineAvg[8] = {};
  CCameraOapResponseMeasurementAndAlignment m_Oap[8];
  _eERROR_3X m_eError = ERROR_3X_NONE;
  C3X_KPlate m_KPlate;
  int m_iFixCenterSide = X3_MIDDEL;
  CRollingDouble m_avgFixCenter;
  bool m_bHarlo60 = false;
  bool m_bQuickAdjust = false;
  double m_dStitchLineGeometry[3] = {12.7, 3.0, 3.0};
  double m_dEndCameraDistance = 211.65;
  double m_dInnerCameraDistance = 214.5;
  double m_dEndCameraOffset = 6.65;
  double m_dInnerCameraOffset = 9.5;
  double m_dLiftErrorCorrectionFactor = 0.0008;
  double m_dClassicLimit[3] = {10.0, 20.0, 0.02};
  double m_dPixelsPerMm = 0.0;
  double m_dRoughXShift = 0.0;
  int m_iMethod = 1;
  double m_dClassicFactor = 1.0;
  bool m_bStartStopSaved[3] = {};
  int m_iStartStopSaved[3] = {-1, -1, -1};
  int m_iStartSaved[3][8] = {};
  int m_iStopSaved[3][8] = {};
  int m_iWindowStart[8][3] = {};
  int m_iWindowEnd[8][3] = {};
  double m_dKPosValue[2] = {};
  double m_dKPosWork[4] = {-1.0, -1.0, -1.0, -1.0};
  double m_dWindowLevel[8][3][3] = {};
  int m_iStart_Calc[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  int m_iStop_Calc[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  std::vector<std::int32_t> m_vecFocusSamples[2];

  // ---- The classic (centre-of-camera) procedure: start/stop check and save, the cut to
  // the picture, the scan-width measurement ----
  static void LogStartStopValues(std::string title, const int* start, const int* stop, int count);
  int Set_Classic_OAP_Start_Stop(CContScan* scan);
  bool HasStartStopBeenSaved(CScanner* scanner);
  int Update_StartStop_IfNeeded(CScanner* scanner);
  void CutToPicSize(CContScan* scan);
  void FindClassicScanWidth(CContScan* scan, int camera);
  void UpdateLiftErrorCorrectionFactor();
  // The scanner's start/stop as CutToPicSize last read it (camera-relative), valid while
  // the scan resolution stays m_iCutResolution.
  int m_iCutResolution = -1;
  int m_iCutCameraCount = 1;
  bool m_bCutReadDone = false;
  int m_iCutStart[8] = {};
  int m_iCutStop[8] = {};
};
