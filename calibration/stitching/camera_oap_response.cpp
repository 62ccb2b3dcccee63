/*
 * Takes one camera through a series of motor moves and waits, and measures travel against the
 * direction of a move, drift after a stop, response time and end value. Do is a state machine
 * driven by repeated calls, first with start set, then without it until it returns false. Each
 * call takes one reading, then waits, watches the running motor, or counts m_iState down and
 * enters the next state. Measurements go into the results inside the settings, which must outlive
 * the run, and EvaluateResult turns them into fail flags. Progress lives in members, so one object
 * serves one run at a time.
 */
#include "calibration/stitching/camera_oap_response.h"

#include <algorithm>
#include <cmath>

#include "calibration/stitching/three_x.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_scanner.h"

namespace {

// Do lowers the state before acting on it, so the first states carried out are 7 and 17.
constexpr int kShortStart = 8;
constexpr int kFullStart = 18;
constexpr int kSteadyCalls = 25;
constexpr std::uint32_t kSampleMs = 1000;
// A run whose value stays within this of every sample for this many samples is stuck.
constexpr int kStuckSamples = 90;
constexpr double kStuckBand = 0.5;
// The value must move this far from its start before a response time is taken.
constexpr double kResponseStep = 0.5;
// Marks a double as not measured yet. Checks use kUnsetBelow as a threshold, so they don't depend
// on exact equality.
constexpr double kUnset = -1e9;
constexpr double kUnsetBelow = -1e8;

char Letter(int camera) { return static_cast<char>('A' + camera); }

}  // namespace

// Unsigned subtraction keeps the difference right when the 32-bit tick wraps: base 0xFFFFFFF0 and
// now 0x10 give 0x20, 32 ms. The mask keeps the result within 31 bits.
std::uint32_t ThreeXScannerMs(CScanner* scanner) {
  if (scanner == nullptr) return 0;
  const auto now = static_cast<std::uint32_t>(scanner->m_ScannerInterface.Clock().NowMs());
  return (now - scanner->m_uiTickBase) & 0x7FFFFFFFu;
}

bool CCameraOapResponseMeasurementAndAlignment::Do(int camera, C3X* c3x, CScanner* scanner, bool start) {
  if (camera < 0 || camera >= 8 || c3x == nullptr || scanner == nullptr) return false;
  CSettingsCameraAdjustment* settings = c3x->m_pSettingsCameraAdjustment;
  if (start && settings != nullptr) {
    m_pResults = &settings->results;
    m_bFullSequence = m_pResults->bFullSequence;
    m_iState = m_bFullSequence ? kFullStart : kShortStart;
    CResultsCameraAdjustment::tCamera& r = m_pResults->camera[camera];
    r.bMeasured = r.bFailed = false;
    r.iPatternStatus = 0;
    r.iLastState = m_iState;
    // These seven flags start as failed; EvaluateResult recomputes them from the measurements
    // before Do returns.
    r.bFailOver = r.bFailUnder = r.bFailForwardDrift = r.bFailReverseDrift = true;
    r.bFailForwardResponse = r.bFailReverseResponse = r.bFailEndValue = true;
    r.dStartValue = r.dEndValue = kUnset;
    const std::uint32_t now = ThreeXScannerMs(scanner);
    m_dwStart[0] = now;
    m_dwStart[1] = now & 0x80000000u;
    m_dwStateStart = m_dwStateWait = m_dwLastSample = 0;
    m_iSteadyCount = 0;
  }
  if (m_pResults == nullptr || settings == nullptr) return false;
  CResultsCameraAdjustment::tCamera& r = m_pResults->camera[camera];
  bool& motorOn = c3x->m_bCameraMotorOn[camera];

  m_avgValue.SetValue(c3x->m_X.m_dYH[camera][X3_MIDDEL]);
  const double current = m_avgValue.GetValue();
  const std::uint32_t elapsed = ThreeXScannerMs(scanner) - m_dwStart[0];
  auto patternMissing = [&] { return c3x->m_eSideError[camera][X3_MIDDEL] == ERROR_3X_ROUGH_X_NOT_FOUND; };

  // Notes the position only when the motor was running, so a repeated stop keeps the value that
  // drift is measured from.
  auto stop = [&] {
    if (motorOn) m_dStopValue = current;
    scanner->CameraMotorStop(camera);
    motorOn = false;
  };
  // State 0 makes Do return false. The motor isn't touched here; monitor calls stop afterwards.
  auto fail = [&](bool missing) {
    m_iState = 0;
    r.bFailed = true;
    if (missing) r.iPatternStatus = 1;
  };
  auto moveTo = [&](double target) {
    m_dTarget = target;
    m_avgWindow.SetCount(kStuckSamples);
    m_iSamples = 0;
    m_dStartValue = current;
    if (patternMissing() || r.bFailed) {
      // Logged before fail, which sets the state printed here to 0.
      Log_Msg_Format(true, "CameraOapResponse %c, failed start motor request state %d", Letter(camera), m_iState);
      fail(patternMissing());
      return;
    }
    // A target equal to the current value counts as forward. In either direction monitor stops on
    // the first reading strictly past the target.
    m_bDecrease = target < current;
    motorOn = true;
    if (m_bDecrease)
      scanner->CameraMotorReverse(camera);
    else
      scanner->CameraMotorForward(camera);
  };
  bool finished = false;
  // The short run judges only the end value, so it passes false and the other flags don't count.
  auto finish = [&](bool everyFlag) {
    finished = true;
    r.dEndValue = current;
    Log_Msg_Format(true, "CameraOapResponse %c, EndValue, %.2f", Letter(camera), current);
    m_iState = 0;
    EvaluateResult(camera, m_pResults, settings);
    bool failed = r.bFailEndValue;
    if (everyFlag)
      failed = failed || r.bFailOver || r.bFailUnder || r.bFailForwardDrift || r.bFailReverseDrift ||
               r.bFailForwardResponse || r.bFailReverseResponse;
    r.bFailed = r.bFailed || failed;
    scanner->CameraMotorStop(camera);
    motorOn = false;
  };
  auto startValue = [&] {
    if (r.dStartValue < kUnsetBelow) {
      r.dStartValue = current;
      Log_Msg_Format(true, "CameraOapResponse %c, StartValue, %.2f", Letter(camera), current);
    }
  };
  // A count left over means the wait ran out before 25 sightings in a row.
  auto patternCheck = [&] {
    if (m_iSteadyCount != 0)
      fail(true);
    else
      r.iPatternStatus = 2;
  };
  auto monitor = [&] {
    if (motorOn && patternMissing()) {
      Log_Msg_Format(true, "CameraOapResponse %c, failed stopping motor due to missing OAP pattern state %d",
                     Letter(camera), m_iState);
      fail(true);
      stop();
    }
    if (elapsed > m_dwLastSample + kSampleMs) {
      m_dwLastSample = elapsed;
      ++m_iSamples;
      if (motorOn && patternMissing()) {
        fail(true);
        stop();
      }
      // Sample 91 is the first that can trip this, over 90 s into a move, as samples are more than
      // 1000 ms apart. The current value joins the window only afterwards, so it is compared with
      // earlier ones.
      if (motorOn && m_iSamples > kStuckSamples && std::fabs(current - m_avgWindow.GetMinValue()) <= kStuckBand &&
          std::fabs(current - m_avgWindow.GetMaxValue()) <= kStuckBand) {
        Log_Msg_Format(true, "CameraOapResponse %c, stopping motor due to no movement detected state %d",
                       Letter(camera), m_iState);
        fail(false);
        stop();
      }
      m_avgWindow.SetValue(current);
    }
    if (!m_bDecrease) {
      // Backward travel in a forward move: starting at 1.0 and dipping to 0.7 gives 0.3. The
      // largest dip is kept.
      r.dUnder = std::max(r.dUnder, m_dStartValue - current);
      // Only the first crossing is timed, since the flag is cleared with it.
      if (m_bTimeForward && current - m_dStartValue > kResponseStep) {
        r.iForwardResponseMs = static_cast<std::int32_t>(elapsed - m_dwStateStart);
        m_bTimeForward = false;
      }
      if (motorOn && current > m_dTarget) stop();
    } else {
      r.dOver = std::max(r.dOver, current - m_dStartValue);
      if (m_bTimeReverse && m_dStartValue - current > kResponseStep) {
        r.iReverseResponseMs = static_cast<std::int32_t>(elapsed - m_dwStateStart);
        m_bTimeReverse = false;
      }
      if (motorOn && current < m_dTarget) stop();
    }
  };

  if (elapsed <= m_dwStateStart + m_dwStateWait) {
    // The pattern must be seen on this many calls in a row; reaching the count ends the
    // wait at once.
    if (patternMissing()) {
      m_iSteadyCount = kSteadyCalls;
    } else if (m_iSteadyCount > 0 && --m_iSteadyCount == 0) {
      m_dwStateWait = 0;
    }
  } else if (motorOn && !start) {
    // The state can't advance while the motor runs; stop clears motorOn and lets a later call go
    // on.
    monitor();
  } else {
    m_dwStateWait = 0;
    m_dwStateStart = m_dwLastSample = elapsed;
    m_bTimeForward = m_bTimeReverse = false;
    --m_iState;
    // Limited to 0..5 whatever the sign: -7 gives 5.
    const double excursion = std::min(std::fabs(settings->dOapExcursion), 5.0);
    auto wait = [&](std::uint32_t ms) { m_dwStateWait = ms; };
    // The target lies at least 2.0 above the current value, so the move is forward: 0.3 leads to
    // 2.3, and -1.5 to 2.0.
    auto twoUp = [&] { return current > 0.0 ? current + 2.0 : 2.0; };
    if (!m_bFullSequence) {
      switch (m_iState) {
        case 7: m_iSteadyCount = kSteadyCalls; wait(3000); break;
        case 6: patternCheck(); break;
        case 5: startValue(); moveTo(2.0); break;
        case 4: wait(1000); break;
        case 3: moveTo(0.0); break;
        case 2: wait(1000); break;
        // Do still returns true in state 1; the next call reaches state 0 and finishes.
        case 1: r.bMeasured = true; break;
        default: finish(false); break;
      }
    } else {
      switch (m_iState) {
        case 17: m_iSteadyCount = kSteadyCalls; wait(3000); break;
        case 16: patternCheck(); break;
        case 15: startValue(); moveTo(settings->dOapExcursion - 2.0); break;
        case 14: wait(1000); break;
        case 13:
          // Cleared after the first move, so only moves from here on count. EvaluateResult treats
          // these values as failed until they are replaced.
          r.dOver = r.dUnder = -1.0;
          r.dForwardDrift = r.dReverseDrift = r.dEndValue = kUnset;
          r.iForwardResponseMs = r.iReverseResponseMs = -1;
          moveTo(twoUp());
          break;
        case 12: wait(1000); break;
        case 11: moveTo(-excursion); break;
        case 10: wait(1000); break;
        case 9: moveTo(excursion); break;
        case 8: wait(1000); break;
        case 7: moveTo(0.0); break;
        case 6: wait(5000); break;
        case 5:
          // Travel since the last stop, positive when it went on downwards: a stop at -0.1 and a
          // current value of -0.3 give 0.2. Taken before moveTo, because the next stop overwrites
          // m_dStopValue.
          r.dReverseDrift = m_dStopValue - current;
          m_bTimeForward = true;
          moveTo(twoUp());
          break;
        case 4: wait(5000); break;
        case 3:
          // The last move went up, so the operands are swapped and further upward travel is
          // positive.
          r.dForwardDrift = current - m_dStopValue;
          m_bTimeReverse = true;
          moveTo(0.0);
          break;
        case 2: wait(5000); break;
        case 1: r.bMeasured = true; finish(true); break;
        default: finish(true); break;
      }
    }
    if (!finished) monitor();
  }

  r.iLastState = m_iState;
  // Leaves bFailed alone, so a failure recorded by fail stays.
  EvaluateResult(camera, m_pResults, settings);
  Log_Msg_Format(true,
                 "CameraOapResponse %c, state, %d, motor, %d, %d, tick, %u, %u, %d, target, %.2f, %.2f, %.2f, cur, %.2f, %.2f, over, %.2f, under, %.2f, fwd rsp %d, %d, rev rsp %d, %d, ",
                 Letter(camera), m_iState, m_bDecrease ? 1 : 0, motorOn ? 1 : 0, elapsed, m_dwLastSample, m_iSamples,
                 m_dTarget, m_dStartValue, m_dStopValue, current, m_avgValue.GetValue(), r.dOver, r.dUnder,
                 m_bTimeForward ? 1 : 0, r.iForwardResponseMs, m_bTimeReverse ? 1 : 0, r.iReverseResponseMs);
  // A finished run lets go of the host's results.
  if (finished) m_pResults = nullptr;
  return m_iState > 0;
}

// A value exactly at its limit passes. An unset one fails whatever the limit: -1 has a magnitude
// of only 1, so under a larger limit it is the sign test that catches it. Drift and end value can
// be negative when measured, so they are tested against kUnsetBelow instead.
void CCameraOapResponseMeasurementAndAlignment::EvaluateResult(int camera, CResultsCameraAdjustment* results,
                                                                CSettingsCameraAdjustment* settings) {
  if (results == nullptr || settings == nullptr || camera < 0 || camera >= 8) return;
  CResultsCameraAdjustment::tCamera& r = results->camera[camera];
  const CSettingsCameraAdjustment& s = *settings;
  r.bFailOver = std::fabs(r.dOver) > s.dLimitOver || r.dOver < 0.0;
  r.bFailUnder = std::fabs(r.dUnder) > s.dLimitUnder || r.dUnder < 0.0;
  r.bFailForwardDrift = std::fabs(r.dForwardDrift) > s.dLimitForwardDrift || r.dForwardDrift < kUnsetBelow;
  r.bFailReverseDrift = std::fabs(r.dReverseDrift) > s.dLimitReverseDrift || r.dReverseDrift < kUnsetBelow;
  r.bFailForwardResponse = std::abs(r.iForwardResponseMs) > s.iLimitForwardResponseMs || r.iForwardResponseMs < 0;
  r.bFailReverseResponse = std::abs(r.iReverseResponseMs) > s.iLimitReverseResponseMs || r.iReverseResponseMs < 0;
  r.bFailEndValue = std::fabs(r.dEndValue) > s.dLimitEndValue || r.dEndValue < kUnsetBelow;
}
