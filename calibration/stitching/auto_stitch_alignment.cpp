// Vertical alignment from the stitching sheet: the step of the horizontal line across each
// seam, its limits, the sheet's skew, the tracking of the line in camera B for the next
// scan's window, and the mechanical corrections (camera motors, screw turns).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "calibration/stitching/auto_stitch.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cancel.h"

namespace {

// Test error ids, which Sorrel_CorrectAlign passes through MapOrmTestErrorIDToOrmResult before
// returning them.
constexpr unsigned kRulerNotFound = 201;
constexpr unsigned kUserCancelled = 120;
// An alignment beyond this many rows is no measurement: nothing is moved for it.
constexpr double kPlausibleAlignment = 100.0;
// Bounds the computed turn times in both directions; the fixed times of steps 1 and 2 lie below
// it.
constexpr int kMaxScrewTime = 15000;  // ms

char Letter(int i) { return static_cast<char>('A' + i); }

}  // namespace

// ScanSheet calls this after an undisturbed stitching scan. A seam whose line is not found does
// not stop the others, as the return codes are not looked at here.
void CAutoStitch::AnalyzeStitchPicture() {
  Log_Msg("AnalyzeStitchPicture", false);
  FindGrayPivot();
  MakeSaveBuffers();
  // One seam fewer than cameras, limited to the array size. With no camera the count is -1 and the
  // loop does not run.
  const int seams = std::min(CameraCount() - 1, static_cast<int>(kSeams));
  for (int i = 0; i < seams; ++i) VerticalAlignment(i);
  if (m_Scanner.IsCISScanner()) {
    Log_Msg("Save CIS_Stitch.tif", false);
    Log_Msg_Txt("Path", (std::string(m_szProgramPath) + "CIS_Stitch.tif").c_str());
    // Runs after the loop because it hands over the alignments of all seams at once.
    if (m_bWriteCISAlignment) m_Scanner.SetCISAlignment(m_dVerticalAlignment, true);
  }
  FindPositionOfHorizontalLine();
}

// Measures the tilt of the horizontal line inside camera B alone, where no camera offset can
// disturb it: near its left edge (right side of seam 0) and near its right edge (left side of seam
// 1). The result is in rows per column: mean rows 100 and 103 with 3000 columns between them give
// 0.001.
void CAutoStitch::FindSkew() {
  const int offset = m_Scanner.GetStitchOffset(kScanModeGray);
  const int x1 = m_Pic.PixCameraA() + offset + 5;
  const int x2 = m_Pic.PixCameraAB() + offset - 5;
  // Only lines found count: a failed search (-1) is no row, and its skew would be
  // written to the scanner as alignment.
  double a = 0.0, b = 0.0;
  int foundA = 0, foundB = 0;
  for (int d = 0; d < 10; ++d) {
    const double left = FindHorizontalLine(0, eOrmSideRight, d);
    const double right = FindHorizontalLine(1, eOrmSideLeft, d);
    if (left >= 0) a += left, ++foundA;
    if (right >= 0) b += right, ++foundB;
  }
  // With no line on one side or no distance between the columns the division has no meaning, so a
  // skew of 0 leaves the alignments uncorrected.
  if (foundA == 0 || foundB == 0 || x2 == x1) {
    if (foundA == 0 || foundB == 0) Log_Msg("FindSkew: horizontal line not found in camera B, skew 0", false);
    m_dSkew = 0.0;
    return;
  }
  m_dSkew = (b / foundB - a / foundA) / (x2 - x1);
}

// Searches the line at ten distances on each side of the seam and compares the mean rows. Returns
// 0 for an alignment within m_dVerticalAlignmentLimit, 1 for one beyond it, and 2 for a bad seam
// number or a line not found.
int CAutoStitch::VerticalAlignment(int seam) {
  if (seam < 0 || seam >= kSeams) return 2;
  double left[10], right[10];
  double widthLeft = 0.0, widthRight = 0.0;
  const auto searchPairs = [&]() {
    widthLeft = widthRight = 0.0;
    for (int d = 0; d < 10; ++d) {
      left[d] = FindHorizontalLine(seam, eOrmSideLeft, d);
      widthLeft += m_dLineWidthLeft[seam];
      right[d] = FindHorizontalLine(seam, eOrmSideRight, d);
      widthRight += m_dLineWidthRight[seam];
    }
  };
  searchPairs();
  // The fields held the width of a single search until now; from here they hold the mean of the
  // ten.
  m_dLineWidthLeft[seam] = widthLeft / 10.0;
  m_dLineWidthRight[seam] = widthRight / 10.0;
  FindSkew();
  double sumL = 0.0, sumR = 0.0;
  int countL = 0, countR = 0;
  for (int d = 0; d < 10; ++d) {
    // Failed searches give -1 and must not pull the mean down: rows 100, 102 and -1 average to
    // 101. With no hit the mean is 0, and the count, not the mean, decides below.
    if (left[d] > 0) sumL += left[d], ++countL;
    if (right[d] > 0) sumR += right[d], ++countR;
  }
  const double avgL = countL > 0 ? sumL / countL : 0.0;
  const double avgR = countR > 0 ? sumR / countR : 0.0;
  m_dLineLeft[seam] = avgL;
  m_dLineRight[seam] = avgR;
  // Leaves before the assignment, so m_dVerticalAlignment[seam] keeps its earlier value. If both
  // sides are missing, only the left one is named in the log.
  if (countL == 0 || countR == 0) {
    Log_Msg_Format(false,
                   countL == 0 ? "%c%c Left Horizontal Line not found" : "%c%c Right Horizontal Line not found",
                   Letter(seam), Letter(seam + 1));
    Log_Msg_Format(false, "m_iHorizontalLineStart = %d\nm_iHorizontalLineEnd = %d", m_iHorizontalLineStart,
                   m_iHorizontalLineEnd);
    searchPairs();
    if (!m_bScanning) Log_Msg("ERROR:: IDS_COULD_NOT_RECOGNIZE_STITCHING_SHEET (VA2)", false);
    return 2;
  }
  // On a tilted sheet the line drops by ten times the skew over ten columns even between perfectly
  // aligned cameras; adding that amount cancels it. With skew 0.002, left 101.5 and right 100.25
  // the result is 0.02 + 1.25 = 1.27 rows, beyond the default limit of 1.0.
  m_dVerticalAlignment[seam] = 10.0 * m_dSkew + (avgL - avgR);
  m_bAlignmentMeasured = true;
  // A value out of range is still stored and counts as measured; the return code alone tells it
  // apart.
  if (std::fabs(m_dVerticalAlignment[seam]) > m_dVerticalAlignmentLimit) {
    Log_Msg_Format(false,
                   "Warning: Alignment out of range, abs(m_dVerticalAlignment[%d] %.2f) > VerticalAlignmentLimit %.2f",
                   seam, m_dVerticalAlignment[seam], m_dVerticalAlignmentLimit);
    return 1;
  }
  Log_Msg_Format(false,
                 "Alignment within range: abs(m_dVerticalAlignment[%d] %.2f) <= VerticalAlignmentLimit %.2f", seam,
                 m_dVerticalAlignment[seam], m_dVerticalAlignmentLimit);
  return 0;
}

// The quick variant: one search per side at distance 0, with no averaging and no skew correction,
// so its values can differ from those of the overload for a single seam. It stops at the first
// seam without a line; seams after that keep their old values.
bool CAutoStitch::VerticalAlignment() {
  Log_Msg("Vertical alignment", false);
  const int seams = std::min(CameraCount() - 1, static_cast<int>(kSeams));
  for (int i = 0; i < seams; ++i) {
    const double left = m_dLineLeft[i] = FindHorizontalLine(i, eOrmSideLeft, 0);
    const double right = m_dLineRight[i] = FindHorizontalLine(i, eOrmSideRight, 0);
    if (left < 0 || right < 0) {
      std::snprintf(m_szError, sizeof m_szError, "%s", "IDS_COULD_NOT_RECOGNIZE_STITCHING_SHEET (VA)");
      return false;
    }
    m_dVerticalAlignment[i] = left - right;
    m_bAlignmentMeasured = true;
    Log_Msg_Format(false, "%c%c : %6.2f   %s\n", Letter(i), Letter(i + 1), m_dVerticalAlignment[i],
                   m_dVerticalAlignment[i] > 0 ? "anticlockwise" : "clockwise");
  }
  // For a CIS scanner it is enough that every line was found.
  if (m_Scanner.IsCISScanner()) return true;
  for (int i = 0; i < seams; ++i) {
    if (m_dVerticalAlignment[i] > 1.0) {
      std::snprintf(m_szError, sizeof m_szError, "VERTICAL_%c_TOO_BIG", Letter(i));
      return false;
    }
  }
  return true;
}

// Measures every seam, then follows the row of the horizontal line in camera B from picture to
// picture, so that ScanSheet can shift the next stitching window by the drift.
bool CAutoStitch::AnalysePicture() {
  Log_Msg("AnalysePicture", false);
  FindSkew();
  const int seams = std::min(CameraCount() - 1, static_cast<int>(kSeams));
  for (int i = 0; i < seams; ++i) VerticalAlignment(i);
  double sum = 0.0;
  int found = 0;
  for (int i = 0; i < 10; ++i) {
    const double row = FindHorizontalLine(0, eOrmSideRight, 20);
    if (row > 0) sum += row, ++found;
  }
  // No line in camera B: the reference and the correction stay as they are.
  if (found == 0) return true;
  const int R = Resolution();
  const double avg = sum / found;
  const double limit = 0.1 * R;
  const double diff = avg - m_dCameraB_HorizontalLine_Reference;
  // Only a drift below a tenth of an inch is followed: at 600 dpi the limit is 60 rows, and a
  // drift of 30 adds 0.05 inch. The amount is added up, not assigned, because the stitching window
  // was already shifted by the earlier corrections.
  if (-limit < diff && diff < limit && R > 0) m_dCameraB_HorizontalLine_Correction_Inch += diff / R;
  // A reference below 1.0 means none has been taken yet, and the present row becomes it. Later
  // drifts are measured against this first row.
  if (m_dCameraB_HorizontalLine_Reference < 1.0) m_dCameraB_HorizontalLine_Reference = avg;
  Log_Msg_Format(false, "Camera B\t%3.2f\tDiff\t%3.2f\tLimit\t%3.2f\tOffset\t%3.2f\tm_Pic.m_iResolution = %d", avg,
                 diff, limit, m_dCameraB_HorizontalLine_Correction_Inch, R);
  return true;
}

bool CAutoStitch::IsVerticalAlignmentOK(int seam) const {
  if (seam < 0 || seam >= kSeams) return false;
  return -m_dAlignmentOkLimit < m_dVerticalAlignment[seam] && m_dVerticalAlignment[seam] < m_dAlignmentOkLimit;
}

// Not the opposite of IsVerticalAlignmentOK: by default a value of 0.25 is neither OK (below 0.2)
// nor NOT_OK (above 0.3). A bad seam number counts as not OK in both.
bool CAutoStitch::IsVerticalAlignment_NOT_OK(int seam) const {
  if (seam < 0 || seam >= kSeams) return true;
  const double limit = m_dAlignmentOkLimit + m_dAlignmentNotOkMargin;
  // Compared in the limit's own rounding: 0.2 + 0.1 lies a hair above 0.3.
  return m_dVerticalAlignment[seam] > limit || m_dVerticalAlignment[seam] < -limit;
}

bool CAutoStitch::OK_ToAutoStitch() { return AlignmentWithinLimit(1.0, nullptr); }

// The limit itself still counts as within. The loop does not stop at the first seam outside, so a
// caller's array gets a flag for every seam; it needs room for as many entries.
bool CAutoStitch::AlignmentWithinLimit(double limit, bool* outside) {
  const int seams = std::min(CameraCount() - 1, static_cast<int>(kSeams));
  bool within = true;
  for (int i = 0; i < seams; ++i) {
    const bool out = m_dVerticalAlignment[i] < -limit || m_dVerticalAlignment[i] > limit;
    if (outside != nullptr) outside[i] = out;
    within = within && !out;
  }
  return within;
}

// Seam 0 is corrected with its left camera and the other seams with their right one, as
// AutoVerticalAlignment_Linear picks them, so the same error needs opposite directions: +0.5 gives
// 1 at seam 0 and 0 at seam 2.
int CAutoStitch::TurnCamera(int seam) const {
  if (seam < 0 || seam >= kSeams) return 0;
  return seam == 0 ? (m_dVerticalAlignment[0] > 0 ? 1 : 0) : (m_dVerticalAlignment[seam] <= 0 ? 1 : 0);
}

int CAutoStitch::Sorrel_CorrectAlign(double limit) {
  if (!m_Scanner.IsSorrelOrHarlo()) return 0;
  const int cameras = std::min(CameraCount(), static_cast<int>(CScanner::kMaxCameras));
  if (cameras < 2) return 0;
  const int R = Resolution();
  if (R < 1) {
    Log_Msg("Sorrel_CorrectAlign: no picture measured", false);
    return 0;
  }
  // Camera 0 stays put, so each camera must make up the sum of all steps to its left: alignments
  // of 2.0 and -0.5 give 2.0 for camera 1 and 1.5 for camera 2. The plausibility test is finished
  // before the first motor starts.
  double c[kSeams] = {};
  double sum = 0.0;
  for (int i = 0; i + 1 < cameras; ++i) {
    if (m_dVerticalAlignment[i] < -kPlausibleAlignment || m_dVerticalAlignment[i] > kPlausibleAlignment)
      return MapOrmTestErrorIDToOrmResult(kRulerNotFound);
    sum += m_dVerticalAlignment[i];
    c[i] = sum;
  }
  std::int64_t runMs[CScanner::kMaxCameras] = {};
  bool running[CScanner::kMaxCameras] = {};
  int result = 0;
  const std::int64_t cap = std::int64_t{m_iMaxMotorSeconds} * 1000;
  const std::int64_t start = m_clock.NowMs();
  for (int camera = 1; camera < cameras; ++camera) {
    const double ci = c[camera - 1];
    // At 600 dpi one row takes 4000 ms of motor time, at 1200 dpi half of that: 2 rows give 8000
    // or 4000 ms. The time carries no sign; the direction is chosen from ci below.
    runMs[camera] = std::min<std::int64_t>(
        static_cast<std::int64_t>(std::fabs(std::trunc(ci * 10000.0 / ((R / 600.0) * 2.5)))), cap);
    if (ci >= -limit && ci <= limit) continue;
    result = ci > 0 ? m_Scanner.CameraMotorForward(camera) : m_Scanner.CameraMotorReverse(camera);
    running[camera] = true;
  }
  // The motors run side by side, and each is stopped in the first pass after its own time is up.
  // The loop must not be left with a motor still running, which is why a cancel stops them all
  // before returning.
  for (;;) {
    bool any = false;
    const std::int64_t elapsed = m_clock.NowMs() - start;
    for (int camera = 1; camera < cameras; ++camera) {
      if (!running[camera]) continue;
      if (elapsed >= runMs[camera]) {
        m_Scanner.CameraMotorStop(camera);
        running[camera] = false;
      } else {
        any = true;
      }
    }
    if (!any) break;
    if (CCancel::IsCancelRequested()) {
      m_Scanner.CameraMotorStopAll();
      CCancel::SetCancelled();
      Log_Msg("CCancel::IsCancelRequested()", false);
      return MapOrmTestErrorIDToOrmResult(kUserCancelled);
    }
    Pause(kMotorPollMs);
  }
  return result;
}

// Makes one screw turn per call. The caller has to measure the alignment again between steps,
// since steps 3 and 4 judge the previous turn by the change it made. A seam or camera out of range
// does nothing, and the return value is true in every case.
bool CAutoStitch::AutoVerticalAlignment_Linear(int seam, int step) {
  if (seam < 0 || seam >= kSeams) return true;
  const int camera = seam == 0 ? 0 : seam + 1;
  if (camera >= CScanner::kMaxCameras) return true;
  if (step >= 0 && step <= 3) {
    for (int i = 0; i < 3; ++i) m_iHistoryCount[i] = 0;
    m_bCameraStuck = false;
  }
  const double a = m_dVerticalAlignment[seam];
  const int dir = TurnCamera(seam);
  // A reference into the object: the time set in one step is the starting point for the next call
  // on the same camera.
  int& t = m_iScrewTime[camera];
  const auto turn = [&](bool rightTurn) {
    if (rightTurn) {
      m_Scanner.CameraScrew_TurnRight(static_cast<unsigned char>(camera), t);
    } else {
      m_Scanner.CameraScrew_TurnLeft(static_cast<unsigned char>(camera), t);
    }
  };
  // The time that turns the screw from the last alignment to zero, from the change the
  // last turn made. No change leaves the time as it was.
  const auto scaled = [&](double reference) {
    if (reference == a) return t;
    // A 2000 ms turn that took the alignment from 3.0 to 1.0 moved one row per 1000 ms, so the
    // remaining 1.0 needs 1000 ms. The clamp comes before the cast, so a tiny change with a huge
    // quotient still fits an int.
    const double perUnit = std::trunc(t / (reference - a));
    const double next = std::trunc(perUnit * a);
    return static_cast<int>(std::clamp(next, -static_cast<double>(kMaxScrewTime), static_cast<double>(kMaxScrewTime)));
  };
  const auto log = [&](int n) {
    static const char* const kDiff[4] = {"Step 1: dDiff = %3.2f", "Step 2: dDiff = %3.2f", "Step 3: dDiff = %3.2f",
                                         "Step 4: dDiff = %3.2f"};
    static const char* const kTime[4] = {"Step 1: iTime[%d] = %d", "Step 2: iTime[%d] = %d", "Step 3: iTime[%d] = %d",
                                         "Step 4: iTime[%d] = %d"};
    Log_Msg_Format(false, kDiff[n - 1], a);
    Log_Msg_Format(false, kTime[n - 1], camera, t);
  };
  switch (step) {
    case 1:
      t = 10000;
      log(1);
      turn(dir == 0);
      break;
    case 2:
      t = 2000;
      // Stored before the turn, as step 3 needs the alignment from before it.
      m_dScrewStart[camera] = a;
      log(2);
      turn(dir != 0);
      break;
    case 3:
      m_dScrewPrevious[camera] = a;
      t = scaled(m_dScrewStart[camera]);
      log(3);
      turn(dir != 0);
      break;
    case 4: {
      // The time must be computed before the previous alignment is replaced; otherwise the
      // reference would equal the present value and the time would never change.
      t = scaled(m_dScrewPrevious[camera]);
      m_dScrewPrevious[camera] = a;
      // Every later time is scaled from this one, so a 0 would stay 0 for good.
      if (t == 0) {
        Log_Msg("iTime modification", false);
        t = dir == 0 ? 25 : -25;
      }
      log(4);
      turn(dir != 0);
      const int index = m_iHistoryCount[seam];
      m_History[seam][index] = {a, t};
      // The index stops at the last slot, which is then overwritten by each further turn, so it
      // never leaves the array.
      m_iHistoryCount[seam] = std::min(index + 1, kHistory - 1);
      if (index + 1 >= 5) {
        // Stuck means that five turns in a row of at least 10000 ms each, in either direction,
        // left the alignment less than one row from where it was at the first of them.
        bool stuck = std::fabs(m_History[seam][index].alignment - m_History[seam][index - 4].alignment) < 1.0;
        for (int k = 0; k < 5 && stuck; ++k) stuck = std::abs(m_History[seam][index - k].time) >= 10000;
        if (stuck) {
          m_bCameraStuck = true;
          m_cStuckCamera = static_cast<char>(camera);
        }
      }
      break;
    }
    default: break;
  }
  return true;
}
