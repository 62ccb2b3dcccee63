// One pass of the three-X measurement on the current buffer of a continuous scan of the
// internal target, the finders of its measuring windows and SWU marks, and the screw
// centring. Every window is cut to the line; a miss is recorded per camera and side and
// later steps skip that side.

#include <algorithm>
#include <cmath>

#include "calibration/sensor/line_window.h"
#include "calibration/stitching/three_x.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/cont_scan.h"

using qx_calibration::LinePixels;

namespace {

// Sums of 10 bytes: forward from x, or backward ending at x; -1 where they leave the line.
struct Means {
  // May be null as long as width is 0: Forward then returns -1 for every x before it reads a byte.
  const std::uint8_t* line;
  int width;
  int Forward(int x) const {
    if (x < 0 || x + 10 > width) return -1;
    int sum = 0;
    for (int i = 0; i < 10; ++i) sum += line[x + i];
    return sum;
  }
  // Covers the bytes x - 9 to x, so the first valid x is 9. Callers have to expect the -1, which
  // compares as darker than any real sum.
  int Backward(int x) const { return Forward(x - 9); }
};

// The marks a pass leaves in the scan's marker line.
constexpr int kMarkEdge = 1;
constexpr int kMarkCentre = 2;
constexpr int kMarkLine = 3;
constexpr int kMarkWire = 4;
constexpr int kMarkWindow = 6;

// A position's stability: its watched values may move this much, for this long.
constexpr double kStableBand = 1.0;
constexpr std::uint32_t kStableMs = 3000;
// Screw centring acts every this many calls.
constexpr int kFixCenterEvery = 30;

}  // namespace

// Finds the bright window between from and to around the brightest 10-byte mean and stores its
// bounds for the camera and side. Without the K-position it walks outward from the peak; with it,
// it comes in from an outer end and also checks the neighbouring bright area on the outer sides.
// The return value is the object's m_eError, so a caller that needs this side's outcome reads
// m_eSideError.
_eERROR_3X C3X::Find_Rough_X(CContScan* scan, int camera, _e3X_Side side, int from, int to) {
  if (scan == nullptr || camera < 0 || camera >= 8) return m_eError;
  const std::uint8_t* green = scan->GetBuffer(1);
  const Means mean{green, green != nullptr ? LinePixels(*scan) : 0};
  from = std::max(from, 0);
  // Keeps every x below to valid for Forward. A null green row has width 0, which makes to
  // negative and ends in the empty-range failure below.
  to = std::min(to, mean.width - 9);
  // Only records the miss. Apart from the empty range, the search goes on after it, so the bounds
  // are still marked, stored and logged for a failed side.
  const auto fail = [&] { SetError(ERROR_3X_ROUGH_X_NOT_FOUND, camera, side); };
  if (from >= to) {
    fail();
    return m_eError;
  }
  const int R = scan->m_Pic.m_iResolution;
  const double pxPerMm = R / 25.4;
  // Means are compared as sums of 10 bytes: a mean exceeds t when its sum exceeds 10 t.
  int p = from, peakSum = -1;
  for (int x = from; x < to; ++x) {
    const int s = mean.Forward(x);
    if (s > peakSum) {
      peakSum = s;
      p = x;
    }
  }
  // With a peak sum of 2300 the peak is 230, the threshold 184, above 1840 and halfPeak 1150. The
  // comparisons stay in whole numbers.
  const int peak = peakSum / 10;
  const int threshold = 8 * peak / 10;
  const int above = 10 * threshold;  // a sum above this is a mean above the threshold
  const int halfPeak = 10 * peak / 2;
  int left = from, right = to;
  if (!m_bMeasureKPosition) {
    // The walk to the left may go 60 % of R, 360 pixels at 600 dpi, but not past from or pixel 10.
    // Ending at that limit means no edge was seen, which is a failure; the walk to the right is
    // held to R / 2 in the same way.
    const int limit = std::max(p - 60 * R / 100, std::max(from, 10));
    left = p;
    while (left - 1 > limit && mean.Backward(left - 1) > above) --left;
    if (left - 1 <= limit) fail();
    const int end = p + R / 2;
    right = p;
    while (right + 1 < end && mean.Forward(right + 1) > above) ++right;
    if (right + 1 >= end) fail();
  } else if (side != X3_RIGHT) {
    // Comes in from the right end to the last mean above 80 % of the peak, then steps 10 pixels
    // further in. For a window of 230 on 100 from 1000 to 1255, x stops at 1249, where three of
    // the ten bytes are dark, and right becomes 1239.
    int x = to;
    while (x > p && mean.Forward(x) <= above) --x;
    right = x - 10;
    if (x <= p || right <= p + 20) fail();
    const int inner = side == X3_LEFT ? halfPeak : above;
    left = from;
    // Starts 3/8 of R inside the right bound, 225 pixels at 600 dpi, so dark spots closer to that
    // bound can't be taken for the left edge. If no mean falls below inner, left stays at from and
    // the next check fails.
    for (x = std::min(right - 3 * R / 8, mean.width - 1); x >= from; --x)
      if (mean.Backward(x) >= 0 && mean.Backward(x) < inner) {
        left = x + 10;
        break;
      }
    if (left - from <= 10) fail();
    if (side == X3_LEFT) {
      // A second bright area lies 2 to 4 mm further left.
      int y = left - 10;
      while (y >= from && !(mean.Backward(y) > halfPeak)) --y;
      const double gap = (left - y) / pxPerMm;
      if (y < from || gap <= 2.0 || gap >= 4.0) fail();
    }
  } else {
    // The mirror of the branch above: the left bound comes from the outer end of the range, the
    // right one from the first mean below half the peak, and the second bright area must lie 2 to
    // 4 mm further right.
    int x = from;
    while (x < p && mean.Backward(x) <= above) ++x;
    left = x + 10;
    if (x >= p || p - left <= 10) fail();
    right = to;
    for (x = std::max(left + 3 * R / 8, 0); x < to; ++x)
      if (mean.Forward(x) >= 0 && mean.Forward(x) < halfPeak) {
        right = x - 10;
        break;
      }
    if (to - right <= 10) fail();
    int y = right + 10;
    while (y < to && !(mean.Forward(y) > halfPeak)) ++y;
    const double gap = (y - right) / pxPerMm;
    if (y >= to || gap <= 2.0 || gap >= 4.0) fail();
  }
  const int kind = m_eSideError[camera][side] != ERROR_3X_ROUGH_X_NOT_FOUND ? kMarkWindow : kMarkEdge;
  scan->MarkBuffer(left, kind);
  scan->MarkBuffer(right, kind);
  m_iWindowStart[camera][side] = left;
  m_iWindowEnd[camera][side] = right;
  // Limits in millimetres. With no shift they are 10 (9 with the K-position) to 15; a shift of 6
  // without the K-position gives 4 to 21, or 94 to 496 pixels at 600 dpi. The lower limit becomes
  // 1 mm when the shift would bring it to 0 or below.
  double lower = (m_bMeasureKPosition ? 9.0 : 10.0) - m_dRoughXShift;
  if (lower <= 0.0) lower = 1.0;
  const double upper = m_dRoughXShift + 15.0;
  const int width = right - left;
  Log_Msg_Format(true, "C3X::Find_Rough_X camera %d, side %d: %d..%d, width %d, limit %d", camera, static_cast<int>(side),
                 left, right, width, threshold);
  if (width < static_cast<int>(lower * pxPerMm) || width > static_cast<int>(upper * pxPerMm)) fail();
  return m_eError;
}

// Searches the strip beside a rough window for dark lines and takes the middle of a wide gap
// between two of them as the SWU centre. On the left it looks outward from to, on the right
// outward from from, at most 15 mm, so the caller must pass the window's bound at that end.
_eERROR_3X C3X::Find_SWU(CContScan* scan, int camera, _e3X_Side side, int from, int to) {
  if (scan == nullptr || camera < 0 || camera >= 8 || side < X3_LEFT || side > X3_RIGHT) return m_eError;
  const std::uint8_t* green = scan->GetBuffer(1);
  const int width = green != nullptr ? LinePixels(*scan) : 0;
  from = std::max(from, 0);
  to = std::min(to, width - 1);
  const auto fail = [&] {
    SetError(ERROR_3X_SWU_NOT_FOUND, camera, side);
    return m_eError;
  };
  if (from >= to) return fail();
  const int R = scan->m_Pic.m_iResolution;
  const int span15 = static_cast<int>(15.0 * R / 25.4);
  const auto [lo, hi] = std::minmax_element(green + from, green + to + 1);
  const int threshold = (*lo + *hi) / 2;
  int start = to, limit = std::max(from, to - span15), step = -1;
  if (side == X3_LEFT) {
    int e = to;
    while (e > from && green[e] > threshold) --e;
    scan->MarkBuffer(e, kMarkEdge);
    // The mark's outer edges at 26.5 and 1.5 units of 2 x 6 um steps; the factor is kept
    // as the scanners' tables hold it.
    const double u = 2.0 * 0.006000000000000001 * R;
    const int p = e - static_cast<int>(26.5 * u + 0.5);
    scan->MarkBuffer(p, kMarkEdge);
    scan->MarkBuffer(p + static_cast<int>(1.5 * u + 0.5), kMarkEdge);
  } else if (side == X3_RIGHT) {
    int e = from;
    while (e < to && green[e] > threshold) ++e;
    scan->MarkBuffer(e, kMarkEdge);
    start = from;
    limit = std::min(to, from + span15);
    step = 1;
  }
  // Past the bright bytes, then just past the first local minimum.
  const auto past = [&](int x) { return step < 0 ? x < limit : x > limit; };
  // Bytes of at least half the starting brightness are skipped first. A start byte of 0 or 1 makes
  // half 0, which no byte is below, so the walk passes the limit and the side fails.
  const int half = green[start] / 2;
  int x = start;
  while (!past(x) && green[x] >= half) x += step;
  while (!past(x) && x != start && green[x] <= green[x - step]) x += step;
  if (past(x) || x == start) return fail();
  const int minimum = x;
  scan->MarkBuffer(minimum, kMarkLine);

  int a = from, b = to;
  if (side == X3_LEFT) {
    a = limit;
    b = minimum;
  } else if (side == X3_RIGHT) {
    a = minimum;
    b = limit;
  }
  int threshold2 = 127;
  if (a < b) {
    const auto [lo2, hi2] = std::minmax_element(green + a, green + b);
    threshold2 = (*lo2 + *hi2) / 2;
  }
  // On the right, a stands at the minimum and moves back until it has left that dark line, so the
  // whole line is searched. On the left, a stands at the 15 mm limit and moves inward past a dark
  // run cut by it.
  const int move = side == X3_LEFT ? 1 : -1;
  while (a >= 0 && a < b && a < width && green[a] < threshold2) a += move;
  a = std::max(a, 0);
  CPicture& pic = m_LineCopy;
  if (!CopyLineForSearch(pic, green, width, R)) return m_eError;
  const int channel = 0;
  const double gapLimit = 1.8 * R / 83.82;
  double last = -1.0, centre = 0.0;
  // Takes the dark lines from left to right and compares neighbouring centres. At 600 dpi a gap
  // over about 12.9 pixels counts: centres at 100 and 140 give 120. A later wide gap overwrites an
  // earlier one, so the last in the range stays.
  for (int pos = a; pos < b && pic.FindCenterOfVerticalLine(0, pos, b - 1, static_cast<std::uint8_t>(threshold2), centre, channel, -1, -1);) {
    scan->MarkBuffer(static_cast<int>(std::lround(centre)), kMarkLine);
    if (last >= 0.0 && centre - last > gapLimit) {
      m_dSwuCenter[camera][side] = (centre + last) / 2.0;
      scan->MarkBuffer(static_cast<int>(std::lround(m_dSwuCenter[camera][side])), kMarkCentre);
    }
    last = centre;
    // On past the line's dark bytes, two pixels after its centre at least.
    pos = std::max(static_cast<int>(centre) + 2, static_cast<int>(pic.m_dEdgeSecond) + 1);
  }
  Log_Msg_Format(true, "C3X::Find_SWU camera %d, side %d: %f, dLastCenter %f", camera, static_cast<int>(side),
                 m_dSwuCenter[camera][side], last);
  return m_eError;
}

// Feeds the selected camera's centre into a rolling average and turns its screw on every thirtieth
// call. The countdown counts calls, and DoTest makes one for each camera it measures, not one for
// each pass.
void C3X::Fix_Center_X(CContScan* scan) {
  if (scan == nullptr || scan->m_ptrScanner == nullptr) return;
  const int camera = scan->m_iSelectedCamera;
  const int side = m_iFixCenterSide;
  if (camera < 0 || camera >= 8 || side < X3_LEFT || side > X3_RIGHT) return;
  if (m_avgFixCenter.GetCount() < 1) m_avgFixCenter.SetCount(10);
  m_avgFixCenter.SetValue(m_X.m_dGroup_Center[camera][side]);
  if (--m_iFixCenterCountdown > 0) return;
  m_iFixCenterCountdown = kFixCenterEvery;
  const double v = m_avgFixCenter.GetValue();
  int ms = 1000;
  // Close to the centre, one last turn in proportion to the error ends the centring: 0.25 gives
  // 500 ms, 0.125 gives 250. Further away the turn is a fixed 1000 ms and centring goes on.
  if (std::fabs(v) <= 0.25) {
    ms = static_cast<int>(std::fabs(v) * 4000.0) / 2;
    m_bFixCenterX = false;
  }
  // The screw command counts in the same steps as these milliseconds.
  const auto screw = static_cast<unsigned char>(camera);
  if (v > 0.0)
    scan->m_ptrScanner->CameraScrew_TurnRight(screw, ms);
  else
    scan->m_ptrScanner->CameraScrew_TurnLeft(screw, ms);
}

void C3X::DoTest(CContScan* scan) {
  if (scan == nullptr || scan->m_ptrScanner == nullptr) return;
  CScanner& scanner = *scan->m_ptrScanner;
  scan->ResetMarkerBuffer();
  ReSet();
  // Kept for the stability check at the end, which needs the flag to have survived both the
  // previous pass and this one.
  const bool previousFirstTest = m_bFirstTest;
  m_bFirstTest = true;
  m_X.m_dHalfLineSpacing = scanner.GetRgbLineSpacing() * 0.5;
  const int cameras = std::clamp(scanner.GetCameraCount(), 0, 8);
  const int R = scan->m_Pic.m_iResolution;
  const double inner = m_dInnerCameraDistance / 25.4 * R;
  m_dPixelsPerMm = R / 25.4;
  if (m_ptrLayout == nullptr) m_ptrLayout = new CSorrelCameraLayout(&scanner);
  const CPicture& pic = scan->m_Pic;
  const int width = LinePixels(*scan);

  for (int c = 0; c < cameras; ++c) {
    if (m_bSingleCamera && c != scan->m_iSelectedCamera) continue;
    // A negative black stop counts as -1, so the range then begins at the camera's first pixel.
    int start = pic.PixSumCameras(c - 1) + std::max(m_ptrLayout->m_iBlackStop[c], -1) + 1;
    int end = pic.PixSumCameras(c) - 1;
    // The thirds are fixed before the K-plates narrow start and end, so the middle range doesn't
    // shift. A start of 0 and an end of 5099 give 1699 and 3398.
    const int a = start + (end - start) / 3;
    const int b = a + (end - start) / 3;

    const auto kPlate = [&](_e3X_Side side, int errorCamera) {
      int error = m_KPlate.Find_Position(scan, errorCamera, side);
      // A plate that is found pulls start or end in, so the window search and the focus strips
      // leave it out. The plate's error codes are cast directly, so they must share the numbering
      // of _eERROR_3X.
      if (error == 0) {
        if (side == X3_LEFT)
          start = m_KPlate.m_iStop_Camera_A;
        else
          end = m_KPlate.m_iStart_EndCamera;
        error = m_KPlate.Find_Lines(scan, errorCamera, side, 1);
        const int s = side == X3_LEFT ? 0 : 1;
        if (error == 0)
          for (int l = 0; l < 2; ++l) {
            scan->MarkBuffer(static_cast<int>(std::lround(m_KPlate.m_dLines_Start[s][l])), kMarkEdge);
            scan->MarkBuffer(static_cast<int>(std::lround(m_KPlate.m_dLines_Stop[s][l])), kMarkEdge);
          }
      }
      if (error != 0) SetError(static_cast<_eERROR_3X>(error), errorCamera, side);
    };
    if (c == 0) kPlate(X3_LEFT, 0);
    if (c == cameras - 1) {
      kPlate(X3_RIGHT, c);
      // Needs both end plates, so it waits for the last camera, but it runs before that camera's
      // windows are searched in this pass.
      if (m_bMeasureKPosition && m_eSideError[0][X3_LEFT] == ERROR_3X_NONE && m_eSideError[c][X3_RIGHT] == ERROR_3X_NONE)
        FindKPosition(scan);
    }

    Find_Rough_X(scan, c, X3_LEFT, start, a);
    Find_Rough_X(scan, c, X3_MIDDEL, a, b);
    Find_Rough_X(scan, c, X3_RIGHT, b, end);

    if (m_iMethod != 0) {
      if (m_eSideError[c][X3_LEFT] == ERROR_3X_NONE) {
        Find_SWU(scan, c, X3_LEFT, start, m_iWindowStart[c][X3_LEFT]);
        // Checked again because Find_SWU may just have failed this side. The calculated stop lies
        // the inner camera distance further on: 214.5 mm are 5066 pixels at 600 dpi.
        if (m_eSideError[c][X3_LEFT] == ERROR_3X_NONE) {
          m_iStart_Calc[c] = static_cast<int>(m_dSwuCenter[c][X3_LEFT]);
          m_iStop_Calc[c] = m_iStart_Calc[c] + static_cast<int>(inner);
          scan->MarkBuffer(m_iStop_Calc[c], kMarkEdge);
          m_dSwuCenter[c][X3_MIDDEL] = m_dSwuCenter[c][X3_LEFT] + inner;
        }
      }
      if (m_eSideError[c][X3_RIGHT] == ERROR_3X_NONE) Find_SWU(scan, c, X3_RIGHT, m_iWindowEnd[c][X3_RIGHT], end);
    }

    for (const _e3X_Side side : {X3_LEFT, X3_RIGHT, X3_MIDDEL})
      if (m_eSideError[c][side] == ERROR_3X_NONE)
        m_X.DoTest(scan, this, c, side, m_iWindowStart[c][side], m_iWindowEnd[c][side]);
    // Lets readers tell a failed middle from a measured column.
    if (m_eSideError[c][X3_MIDDEL] != ERROR_3X_NONE) m_X.m_dGroup_Center[c][X3_MIDDEL] = CXStitchWire::kNoXResult;

    for (const auto& side : m_X.m_dWireCenter[c])
      for (const auto& colour : side)
        for (const double centre : colour)
          if (centre >= 0.0 && centre < width) scan->MarkBuffer(static_cast<int>(centre), kMarkWire);

    // The focus buffers span the whole line, so they are sized once, before the first camera draws
    // into them. Buffers that already fit keep their contents.
    if (c == 0) {
      if (m_bQuickAdjust) QuickAdjust(scan);
      const auto size = static_cast<std::size_t>(width);
      for (auto& curve : m_vecFocusCurve)
        if (curve.size() != size) curve.assign(size, 0);
      if (m_vecFocusMask.size() != size) m_vecFocusMask.assign(size, 0);
    }

    for (int k = 0; k < 3; ++k) {
      std::vector<std::uint8_t>& curve = m_vecFocusCurve[k];
      const int curveSize = static_cast<int>(curve.size());
      int peak = 0, valley = 0;
      Find_Focus_In_Area(scan, c, k, X3_LEFT, start, m_iWindowStart[c][X3_LEFT], peak, valley);
      // Stored as the full difference; only the byte drawn into the curve is clamped to 0..255.
      m_FocusEdge[c][k].left = peak - valley;
      MarkFocusCurve(curve.data(), curveSize, static_cast<unsigned char>(std::clamp(peak - valley, 0, 255)), start,
                     m_iWindowStart[c][X3_LEFT]);
      peak = valley = 0;
      Find_Focus_In_Area(scan, c, k, X3_RIGHT, m_iWindowEnd[c][X3_RIGHT], end, peak, valley);
      m_FocusEdge[c][k].right = peak - valley;
      MarkFocusCurve(curve.data(), curveSize, static_cast<unsigned char>(std::clamp(peak - valley, 0, 255)),
                     m_iWindowEnd[c][X3_RIGHT], end);
      Find_Focus_Middel(scan, c, k);
    }

    CalculateMTF(scan, c);
    if (m_bFixCenterX) Fix_Center_X(scan);
  }

  if (m_bMeasureKPosition && cameras > 0) {
    const int last = cameras - 1;
    if (m_eSideError[0][X3_MIDDEL] == ERROR_3X_NONE && m_eSideError[last][X3_MIDDEL] == ERROR_3X_NONE) {
      m_bEndCamerasOk = true;
      // The count is 0 only after two good passes in a row. Any other pass adds one, and up to
      // three of them leave the stability state as it was.
      if (previousFirstTest && m_bFirstTest)
        m_iStablePassCount = 0;
      else
        ++m_iStablePassCount;
    } else {
      m_bEndCamerasOk = false;
      ++m_iStablePassCount;
    }
    const std::uint32_t now = ThreeXScannerMs(&scanner);
    // The fourth such pass drops the stable state. Values of -1e9 make the next comparison count
    // as a move, which restarts the time.
    if (m_iStablePassCount > 3) {
      m_iStablePassCount = 4;
      m_bPositionStable = false;
      for (double& v : m_dLastKPos) v = -1e9;
      m_dwStableSince = now;
    } else if (m_iStablePassCount == 0 && !m_bPositionStable) {
      const double watched[3] = {m_avgStitch.GetValue(), m_dStitchLineAvg[0], m_dStitchLineAvg[last]};
      bool moved = false;
      for (int i = 0; i < 3; ++i) moved = moved || std::fabs(watched[i] - m_dLastKPos[i]) > kStableBand;
      if (moved) {
        std::copy(watched, watched + 3, m_dLastKPos);
        m_dwStableSince = now;
      } else if (((now - m_dwStableSince) & 0x7FFFFFFFu) > kStableMs) {
        m_bPositionStable = true;
      }
    }
  }

  // Runs after the camera loop and the stability update, so the alignment comes after every
  // measurement of the pass.
  if (m_bOapAlignmentActive) DoCameraOapAlignment(scan, false);
  if (m_bDoLiveGainOffset) Do_LiveGainOffset(scan);
}
