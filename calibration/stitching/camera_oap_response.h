#pragma once

// The OAP response of a camera with a motorised adjustment: one state machine per camera
// runs a scripted sequence of motor moves on the running continuous scan and measures how
// the camera's OAP value (the middle side's stitch-line value of the stitch wire) answers:
// start value, overshoot both ways, drift after a stop, response times, end value. Each
// is judged against the host's limits. One step per received buffer; times are on the
// scanner's clock.

#include <cstdint>

#include "calibration/toolkit/numeric_helpers.h"

class C3X;
class CScanner;
struct CSettingsCameraAdjustment;

// The scanner object's millisecond clock (31 bits); 0 without a scanner.
std::uint32_t ThreeXScannerMs(CScanner* scanner);

// The results half of the host's camera-adjustment block (it follows the settings).
struct CResultsCameraAdjustment {
  double dKPosLeft = 0.0;   // K-position averages, left and right end
  double dKPosRight = 0.0;
  bool bFullSequence = false;  // the full response measurement instead of the short one
  struct tCamera {
    bool bMeasured = false;
    bool bFailed = false;
    std::int32_t iPatternStatus = 0;  // 0 none, 1 failed or pattern missing, 2 pattern present
    std::int32_t iLastState = 0;
    double dOver = -1.0;
    double dUnder = -1.0;
    double dForwardDrift = -1e9;
    double dReverseDrift = -1e9;
    std::int32_t iForwardResponseMs = -1;
    std::int32_t iReverseResponseMs = -1;
    double dStartValue = -1e9;
    double dEndValue = -1e9;
    bool bFailOver = false;
    bool bFailUnder = false;
    bool bFailForwardDrift = false;
    bool bFailReverseDrift = false;
    bool bFailForwardResponse = false;
    bool bFailReverseResponse = false;
    bool bFailEndValue = false;
  } camera[8];
};

class CCameraOapResponseMeasurementAndAlignment {
 public:
  // One step for `camera`; true while the run goes on (state above 0).
  bool Do(int camera, C3X* c3x, CScanner* scanner, bool start);
  // The camera's seven failure flags from its values and the limits.
  static void EvaluateResult(int camera, CResultsCameraAdjustment* results, CSettingsCameraAdjustment* settings);

  // Elapsed ms = scanner ms - m_dwStart[0]; the second word keeps a start's top bit.
  std::uint32_t m_dwStart[2] = {0, 0};
  CResultsCameraAdjustment* m_pResults = nullptr;
  int m_iState = 0;
  std::uint32_t m_dwStateStart = 0;
  std::uint32_t m_dwStateWait = 0;
  std::uint32_t m_dwLastSample = 0;
  double m_dTarget = 0.0;
  bool m_bDecrease = false;
  double m_dStartValue = 0.0;
  double m_dStopValue = 0.0;
  CRollingDouble m_avgWindow;
  int m_iSamples = 0;
  bool m_bTimeForward = false;
  bool m_bTimeReverse = false;
  CRollingDouble m_avgValue = Ring(10);
  int m_iSteadyCount = 0;

 private:
  static CRollingDouble Ring(int n) {
    CRollingDouble r;
    r.SetCount(n);
    return r;
  }
  bool m_bFullSequence = false;
};
