// Stitch computation: the overlap of each seam from the diagonal lines crossing it or from
// the vertical lines either side of it, added to the scanner's stitch values and written
// back, per CIS mode where the scanner has several.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "calibration/stitching/auto_stitch.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"

namespace {

constexpr unsigned kStitchValueExceedsLimit = 986;
constexpr unsigned kNoDataInLastScan = 993;
// The largest magnitude accepted either way, so that a value fits the signed byte in which it is
// sent.
constexpr int kLegalStitch = 127;
// The largest sub-segment layout read (values of all cameras together).
constexpr int kMaxSubsegments = 96;

char Letter(int i) { return static_cast<char>('A' + i); }

bool IsPaperMoving(int status) { return status >= 0x20 && status <= 0x23; }

}  // namespace

// One seam fewer than cameras, so 5 cameras have 4. The clamp keeps the loops inside the per-seam
// arrays and gives 0 when no camera is reported.
int CAutoStitch::SeamCount() { return std::clamp(CameraCount() - 1, 0, static_cast<int>(kSeams)); }

// Measures one seam and adds the result to the values in memory; nothing is sent to the scanner. A
// negative position means that the line was not found, which sets ready state 7 and leaves the
// seam's values alone.
bool CAutoStitch::FindStitchFromDiagonalLines(int seam) {
  if (seam < 0 || seam >= kSeams) return false;
  const double left = FindDiagonalLine(seam, eOrmSideLeft);
  const double right = FindDiagonalLine(seam, eOrmSideRight);
  if (left < 0 || right < 0) {
    m_iReadyState = 7;
    return false;
  }
  // On a 45-degree line the right camera's first column lies one row below the left
  // camera's last column.
  const double d = 1.0 + (left - right);
  // Keeps the unrounded, unlimited measurement for StitchWithinLimit and Sorrel_CorrectStitch.
  // Left 120.25 and right 119.75 give 1.5; right exactly one row below left gives 0.
  m_dStitchCorrection[seam] = d;
  Log_Msg_Format(false, "%c%c : Diagonal %6.2f\nLeft = %6.2f\nRight = %6.2f", Letter(seam), Letter(seam + 1), d, left,
                 right);
  ApplyDiagonalCorrection(seam, d);
  return true;
}

void CAutoStitch::ApplyDiagonalCorrection(int seam, double d) {
  if (seam < 0 || seam >= kSeams) return;
  // Entry 0 of the limits serves all seams. The max keeps the upper bound from falling below the
  // lower one, which std::clamp requires. With limits -12 and 14, a correction of 20.3 is applied
  // as 14, while m_dStitch below takes the full 20.3.
  const int n = std::clamp(DoubleToInt(d), m_iStitchLimitMin[0], std::max(m_iStitchLimitMin[0], m_iStitchLimitMax[0]));
  m_iStitchValue[seam] += n;
  m_iStitchDeltaDiagonal[seam] = m_iStitchDelta[seam] = n;
  m_dStitch[seam] += d;
}

bool CAutoStitch::StitchFromDiagonalLines() {
  bool result = false;
  for (int i = 0; i < SeamCount(); ++i) result = FindStitchFromDiagonalLines(i);
  return result;
}

// Stops at the first seam without a line. Seams handled before it keep their changed values in
// memory, so a caller must not write them after false.
bool CAutoStitch::Stitching_FromDiagonalLines() {
  Log_Msg("Stitching with Diagonal lines", false);
  for (int i = 0; i < SeamCount(); ++i) {
    m_iStitchDeltaDiagonal[i] = 0;
    if (!FindStitchFromDiagonalLines(i)) return false;
    Log_Msg_Format(false, "%c%c : %d ( D:%d )", Letter(i), Letter(i + 1), m_iStitchDelta[i], m_iStitchDeltaDiagonal[i]);
  }
  return true;
}

bool CAutoStitch::AutoStitch_UsingDiagonalLines() {
  if (!VerticalAlignment()) return false;
  if (!Stitching_FromDiagonalLines()) return false;
  return SetStitchValues() == 0;
}

// Measures like FindStitchFromDiagonalLines but changes no stitch value. A result of 0.0 stands
// for a perfect seam as well as for a line not found.
double CAutoStitch::FindDiffInDiagonalLines(int seam) {
  const double left = FindDiagonalLine(seam, eOrmSideLeft);
  const double right = FindDiagonalLine(seam, eOrmSideRight);
  if (left < 0 || right < 0) return 0.0;
  const double d = 1.0 + (left - right);
  Log_Msg_Format(false, "%c%c : Diagonal %6.2f\nLeft = %6.2f\nRight = %6.2f", Letter(seam), Letter(seam + 1), d, left,
                 right);
  return d;
}

// Works on the line centres that FindVerticalLines left for both sides of this seam. The gap
// across the seam should be a whole number of line distances; what is left over is the correction.
bool CAutoStitch::FindStitchFromVerticalLines(int seam) {
  if (seam < 0 || seam >= kSeams) return false;
  Log_Msg_Format(false, "iStitchArea %c%c", Letter(seam), Letter(seam + 1));
  Log_Msg("Left", false);
  if (m_iCountVerticalLinesLeft > kMaxVerticalLines) {
    Log_Msg("m_iCountVerticalLinesLeft > 10", false);
    return false;
  }
  for (int i = 0; i < m_iCountVerticalLinesLeft; ++i) {
    if (i == 0) {
      Log_Msg_Format(false, "%d : %6.2f", i, m_dVerticalLinesLeft[i]);
    } else {
      Log_Msg_Format(false, "%d : %6.2f (%6.2f)", i, m_dVerticalLinesLeft[i],
                     m_dVerticalLinesLeft[i] - m_dVerticalLinesLeft[i - 1]);
    }
  }
  Log_Msg("Right", false);
  if (m_iCountVerticalLinesRight > kMaxVerticalLines) {
    Log_Msg("m_iCountVerticalLinesRight > 10", false);
    return false;
  }
  // With no line on the left, 0.0 serves the log below only, since fewer than two left lines end
  // the method before it is used in the calculation.
  const double lastLeft = m_iCountVerticalLinesLeft > 0 ? m_dVerticalLinesLeft[m_iCountVerticalLinesLeft - 1] : 0.0;
  for (int i = 0; i < m_iCountVerticalLinesRight; ++i) {
    const double previous = i == 0 ? lastLeft : m_dVerticalLinesRight[i - 1];
    Log_Msg_Format(false, "%d : %6.2f (%6.2f)", i, m_dVerticalLinesRight[i], m_dVerticalLinesRight[i] - previous);
  }
  // Two lines on the left are needed for a step and one on the right for the gap. This also makes
  // count at least 1, so the average never divides by zero.
  if (m_iCountVerticalLinesLeft < 2 || m_iCountVerticalLinesRight < 1) return false;
  const int nl = m_iCountVerticalLinesLeft;
  const double step = m_dVerticalLinesLeft[nl - 1] - m_dVerticalLinesLeft[nl - 2];
  const double gap = m_dVerticalLinesRight[0] - lastLeft;
  // Half a centimetre in pixels at the physical resolution, 118.11 at 600 dpi. Added before the
  // reduction and taken off after it, it lets the correction come out negative as well as
  // positive.
  const double offset = m_Pic.m_iResolution > 599 ? m_Scanner.GetPhysicalResolution() / 2.54 / 2.0 : 72.0;
  double sum = 0.0;
  int count = 0;
  for (int i = 1; i < nl; ++i) sum += m_dVerticalLinesLeft[i] - m_dVerticalLinesLeft[i - 1], ++count;
  for (int i = 1; i < m_iCountVerticalLinesRight; ++i) sum += m_dVerticalLinesRight[i] - m_dVerticalLinesRight[i - 1], ++count;
  const double pitch = sum / count;
  Log_Msg_Format(false, "dPixDistOneCM = %6.2f", pitch);
  Log_Msg_Format(false, "dSum = %6.2f  iCount = %d", sum, count);
  // A step that does not move v forward would never end the reduction: the centres are
  // stored in increasing order, so it is positive on any real sheet.
  if (!(step > 0.0)) return false;
  // With step and pitch 236 and offset 118.11, a gap of 241 gives 359.11, reduced once to 123.11,
  // and a correction of 5. A missing line makes the gap 477, which takes two reductions and gives
  // 5 again.
  double v = gap + offset;
  while (pitch < v) v -= step;
  const double delta = v - offset;
  const int n = DoubleToInt(delta);
  m_iStitchDelta[seam] = m_iStitchDeltaVertical[seam] = n;
  // Must come before the integer value is raised on the next line, or the correction would be
  // counted twice.
  m_dStitch[seam] = m_iStitchValue[seam] + delta;
  m_iStitchValue[seam] += n;
  m_dStitchCorrection[seam] = delta;
  return true;
}

// The two searches fill arrays that all seams share, so each seam has to be evaluated before the
// next one is searched.
bool CAutoStitch::Stitching_FromVerticalLines() {
  Log_Msg("Stitching_FromVerticalLines", false);
  for (int i = 0; i < SeamCount(); ++i) {
    FindVerticalLines(i, eOrmSideLeft);
    FindVerticalLines(i, eOrmSideRight);
    if (!FindStitchFromVerticalLines(i)) return false;
    Log_Msg_Format(false, "%c%c : %d ( V:%d )", Letter(i), Letter(i + 1), m_iStitchValue[i], m_iStitchDelta[i]);
  }
  return true;
}

bool CAutoStitch::AutoStitch_UsingVerticalLines() {
  if (!VerticalAlignment()) return false;
  if (!Stitching_FromVerticalLines()) return false;
  return SetStitchValues() == 0;
}

// Once the wait reaches its bound, the values are written even if the paper still reports moving.
// Below five cameras three values are sent, from five on the whole array.
int CAutoStitch::SetStitchValues() {
  // The paper still moving: the values are written once it has settled, within the
  // scanner object's bound.
  const std::int64_t start = m_clock.NowMs();
  while (IsPaperMoving(m_Scanner.G5_GetPaperStatus()) && m_clock.NowMs() - start <= CScanner::kUnboundedWaitLimitMs)
    Pause(200);
  if (CameraCount() < 5) return m_Scanner.SetStitchValues(m_iStitchValue[0], m_iStitchValue[1], m_iStitchValue[2]);
  return m_Scanner.SetStitchValues(m_iStitchValue);
}

// Puts the first seam out of place on purpose, starting from the scanner's own values. Each step
// pushes towards the other sign: 0 goes to -5, -1 and 2, and 12 goes to 7, 3 and 0.
int CAutoStitch::ScrambleStitch() {
  GetStitchValues();
  int& v = m_iStitchValue[0];
  for (int k : {5, 4, 3}) v = v < 0 ? v + k : v - k;
  return SetStitchValues();
}

void CAutoStitch::ZeroOffsets() {
  for (int i = 0; i < 3; ++i) m_iStitchDelta[i] = m_iStitchDeltaVertical[i] = m_iStitchDeltaDiagonal[i] = 0;
}

// A correction exactly at the limit is still within. The loop does not stop at the first seam
// outside, so that outside is filled for each seam. With a single camera it is not written at all.
bool CAutoStitch::StitchWithinLimit(double limit, bool* outside) {
  if (CameraCount() < 2) return true;
  bool within = true;
  for (int i = 0; i < SeamCount(); ++i) {
    const bool out = m_dStitchCorrection[i] < -limit || m_dStitchCorrection[i] > limit;
    if (outside != nullptr) outside[i] = out;
    within = within && !out;
  }
  return within;
}

int CAutoStitch::Sorrel_CorrectStitch(double) {
  const int R = m_Pic.m_iResolution;
  // R is the divisor of the scale factor below, so a picture without a resolution has to be turned
  // away first.
  if (R < 1) {
    Log_Msg("Sorrel_CorrectStitch: no picture measured", false);
    return MapOrmTestErrorIDToOrmResult(kNoDataInLastScan);
  }
  // The correction was measured in pixels of this resolution, so the current values must be read
  // in the same mode before the two are added.
  m_Scanner.CIS_SelectModeForDPI(R);
  int current[kSeams] = {};
  m_Scanner.GetStitchValues(current);
  const int modes = m_Scanner.Cis_Support_Multible_Modes_Count();
  int result = 0;
  for (int m = 0; m < modes; ++m) {
    const int p = m_Scanner.Get_Multible_Modes_Indexed(m);
    m_Scanner.Cis_SelectMode(p);
    // Pixels grow with the resolution: a stitch of 20 measured at 600 dpi becomes 10 for the 300
    // dpi mode and 40 for 1200.
    const double factor = static_cast<double>(p) / R;
    int values[kSeams];
    // Seams beyond SeamCount keep the scanner's value, since the write passes the whole array.
    std::copy(current, current + kSeams, values);
    for (int i = 0; i < SeamCount(); ++i) {
      const double stitch = current[i] + m_dStitchCorrection[i] - m_dVerticalAlignment[i];
      values[i] = DoubleToInt(stitch * factor);
      // Tested before this mode is written. Modes written earlier in the loop keep their new
      // values.
      if (values[i] < -kLegalStitch || values[i] > kLegalStitch) {
        Log_Msg("ALIGN_AND_STITCH_ERROR_STITCH_VALUE_EXCEED_LIMIT", false);
        Log_Msg_Int("Error: DPI", p);
        Log_Msg_Int("Error: StitchArea", i);
        Log_Msg_Int("Error: StitchValue", values[i]);
        Log_Msg_Int("Error: StitchValue_Original", current[i]);
        Log_Msg_Double("Error: dStitch", stitch);
        Log_Msg_Double("Error: m_dVerticalAlignment", m_dVerticalAlignment[i]);
        Log_Msg_Double("Error: dFactor", factor);
        return MapOrmTestErrorIDToOrmResult(kStitchValueExceedsLimit);
      }
    }
    const int written = m_Scanner.SetStitchValues(values);
    // A refused write is reported; "limited to the scanner's range" (-100) is not a failure.
    if (written != 0 && written != -100 && result == 0) result = written;
  }
  m_Scanner.CIS_SelectModeForDPI(R);
  return result;
}

// Only measures and logs; no correction is stored or sent. The last camera is not visited, and
// neither is the end of a camera's last sub-segment, which is the seam itself.
int CAutoStitch::SubSegmentTranssitionCorrection() {
  const int cameras = std::clamp(CameraCount(), 0, static_cast<int>(CScanner::kMaxCameras));
  unsigned char startStop[6 * CScanner::kMaxCameras] = {};
  m_Scanner.CIS_ReadStartStop(startStop, 6 * std::max(cameras, 1), false);
  int count = 0;
  std::uint16_t widths[kMaxSubsegments] = {};
  const int code = m_Scanner.ReadSubsegmentLayout(count, widths, kMaxSubsegments);
  if (code != 0 || count < 1) return code;
  const auto start = [&](int c) { return startStop[4 * c] << 8 | startStop[4 * c + 1]; };
  const int startA = start(0);
  for (int c = 0; c + 1 < cameras; ++c) {
    // The layout holds count widths per camera in one array, so this keeps the index inside it.
    // With 32 sub-segments, the fourth camera would need 128 entries and the loop ends.
    if ((c + 1) * count > kMaxSubsegments) break;
    auto x = static_cast<std::uint16_t>(widths[c * count] - startA + m_Pic.PixSumCameras(c - 1));
    double sum = 0.0;
    for (int k = 0; k + 1 < count; ++k) {
      if (k > 0) x = static_cast<std::uint16_t>(x + widths[c * count + k]);
      int row = 0;
      const int first = m_Pic.PixSumCameras(c - 1), end = m_Pic.PixSumCameras(c);
      // x has already moved on, so skipping a transition does not shift the ones after it.
      if (!FindHorizontalLineAtPixelColumn(x, row) || x < first || x >= end) continue;
      double error = 0.0;
      // Five pairs of columns either side of the transition are averaged. On an unbroken 45-degree
      // line the right one lies 2j+1 rows lower, so rows 100 and 105 for j = 2 add nothing.
      for (int j = 2; j <= 6; ++j)
        error += 2 * j + 1 + FindDiagonalLine_Impl(x - j, eOrmSideLeft) - FindDiagonalLine_Impl(x + j, eOrmSideRight);
      error /= 5.0;
      sum += error;
      Log_Msg_Format(false, "Camera %c SubSegment %2d   Error %6.2f    ( Sum %6.2f )  ( Pix %d )", Letter(c), k, error,
                     sum, static_cast<int>(x));
    }
  }
  return code;
}
