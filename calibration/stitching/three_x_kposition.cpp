// The K-position: how the K-plate lines appear in the three colours at both ends of the
// camera row, and how the bar pattern near the outer cameras is imaged, on one line of
// an RGB continuous scan; everything enters the K-position averages (m_avgKPos):
//   [0], [1]    left and right colour offset d of the K-plate lines (pixels)
//   [2], [3]    middle of the left and right bar pattern (line pixel)
//   [4], [5]    modulation value of the left and right bar pattern (0..8, see below)
//   [6], [7]    that value as an offset: (value - 4.0) x 0.12 mm, in pixels
//   [8], [9]    left green line 1 and right green line 0 (line pixel)
//   [10], [11]  the pixel the bar pattern's offset belongs to: its middle, as [2], [3]
//   [12], [13]  the outer reference: middle X result of the first and the last camera
// The side's result interpolates the offset along the line between the pattern, where it
// is [6 + side], and the reference, where it is m_dKPosReference[side], at the K-plate
// line [8 + side].
//
// Modulation: the 15 samples alternate between the pattern's bars (eight) and its gaps
// (seven). With their spread S (largest less smallest sample) and the means M8 and M7 of
// the two sets, value = 4 x (1 + (M8 - M7) / S): 4.0 when the sampling grid sits halfway,
// 0 or 8 when it sits exactly on the gaps or on the bars.

#include <algorithm>
#include <cmath>

#include "calibration/sensor/line_window.h"
#include "calibration/stitching/three_x.h"
#include "calibration/toolkit/cont_scan.h"

using qx_calibration::LinePixels;

namespace {

constexpr int kMarkEdge = 1;
constexpr int kMarkLine = 2;
constexpr int kMarkSample = 6;
// A bar pattern whose two sample sets differ by no more than this has no modulation.
constexpr double kMinContrast = 40.0;

int Pixels(double mm, double perMm) { return static_cast<int>(std::lround(mm * perMm)); }

}  // namespace

void C3X::FindKPosition(CContScan* scan) {
  if (scan == nullptr || scan->m_Pic.m_PicData != PIC_RGB) return;
  MeasureKPositionRgb(scan);
}

void C3X::MeasureKPositionRgb(CContScan* scan) {
  if (scan == nullptr || scan->m_ptrScanner == nullptr || scan->m_Pic.m_PicData != PIC_RGB) return;
  if (m_ptrLayout == nullptr) m_ptrLayout = new CSorrelCameraLayout(scan->m_ptrScanner);
  CPicture& pic = scan->m_Pic;
  const int width = LinePixels(*scan);
  const std::uint8_t* green = scan->GetBuffer(1);
  if (width <= 0 || green == nullptr) return;
  scan->ResetMarkerBuffer();
  const double P = pic.m_iResolution / 25.4;
  const int cameras = std::clamp(scan->m_ptrScanner->GetCameraCount(), 1, 8);

  // The two lines of each K-plate in each colour; -1.0 where not found.
  const double minWidth = pic.m_iResolution * 0.3 / 25.4 * 0.75;
  double lines[2][3][2];
  for (auto& side : lines)
    for (auto& colour : side) colour[0] = colour[1] = -1.0;
  const int shift = std::max(pic.PixSumCameras(cameras - 2), 0);
  for (int s = 0; s < 2; ++s) {
    const int offset = s == 0 ? 0 : shift;
    const int first = std::max(m_ptrLayout->m_iKPlateStart[s] + 10 + offset, 0);
    const int last = std::min(m_ptrLayout->m_iKPlateStop[s] - 10 + offset, width - 1);
    if (m_ptrLayout->m_iKPlateStart[s] < 0 || first >= last) continue;
    for (int k = 0; k < 3; ++k) {
      const std::uint8_t* line = scan->GetBuffer(k);
      if (!CopyLineForSearch(m_LineCopy, line, width, pic.m_iResolution)) continue;
      const auto [lo, hi] = std::minmax_element(line + first, line + last + 1);
      const auto limit = static_cast<std::uint8_t>((*lo + *hi) / 2);
      double centre = 0.0;
      int n = 0;
      for (int from = first; n < 2 && from < last && m_LineCopy.FindCenterOfVerticalLine(0, from, last, limit, centre, 0, -1, -1);) {
        const double right = m_LineCopy.m_dEdgeSecond;
        if (m_LineCopy.m_dLineWidth > minWidth) {
          lines[s][k][n++] = centre;
          scan->MarkBuffer(static_cast<int>(std::lround(centre)), kMarkLine);
        }
        from = static_cast<int>(right) + 1;
      }
    }
  }
  const double nominal = 0.86 * P;
  const auto found = [](const double* v, int n) {
    for (int i = 0; i < n; ++i)
      if (v[i] < 0.0) return false;
    return true;
  };
  {
    const double R1 = lines[0][0][1], G0 = lines[0][1][0], G1 = lines[0][1][1], B1 = lines[0][2][1];
    const double need[4] = {R1, G0, G1, B1};
    if (found(need, 4)) {
      double d = (G1 - G0) - nominal;
      if (B1 < R1) d = -d;
      if (G1 < R1 && G1 < B1) d = -(R1 - B1) / 2.0;
      m_avgKPos[8].SetValue(G1);
      m_avgKPos[0].SetValue(d);
      m_dKPosWork[0] = d;
    }
  }
  {
    const double R0 = lines[1][0][0], G0 = lines[1][1][0], G1 = lines[1][1][1], B0 = lines[1][2][0];
    const double need[4] = {R0, G0, G1, B0};
    if (found(need, 4)) {
      double d = (G1 - G0) - nominal;
      if (R0 < B0) d = -d;
      if (R0 < G0 && B0 < G0) d = (R0 - B0) / 2.0;
      m_avgKPos[9].SetValue(G0);
      m_avgKPos[1].SetValue(d);
      m_dKPosWork[1] = d;
    }
  }

  // The bar patterns beside the outer cameras: camera A's on the left, the last camera's
  // on the right (camera E on the five-camera scanners the pattern was drawn for).
  for (int s = 0; s < 2; ++s) {
    const int refCamera = s == 0 ? 0 : cameras - 1;
    const double reference = m_X.m_dGroup_Center[refCamera][X3_MIDDEL];
    if (reference <= 0.0) continue;
    m_avgKPos[12 + s].SetValue(reference);
    const auto mean = [&](int a, int n) {
      a = std::clamp(a, 0, width - 1);
      n = std::min(n, width - a);
      if (n <= 0) return 0.0;
      int sum = 0;
      for (int i = 0; i < n; ++i) sum += green[a + i];
      return static_cast<double>(sum) / n;
    };
    int x1 = std::clamp(static_cast<int>(reference + (s == 0 ? -80.0 : 100.0) * P), 0, width - 1);
    const double half1 = mean(x1, 10) / 2.0;
    while (x1 < width - 1 && green[x1] > half1) ++x1;
    int x2 = std::clamp(static_cast<int>(reference + (s == 0 ? -100.0 : 80.0) * P), std::min(100, width - 1), width - 1);
    const double half2 = mean(x2 - 10, 10) / 2.0;
    while (x2 > 0 && green[x2] > half2) --x2;
    scan->MarkBuffer(x1, kMarkEdge);
    scan->MarkBuffer(x2, kMarkEdge);
    const int begin = x2 + Pixels(s == 0 ? 5.5 : 4.9, P);
    const int finish = x1 - Pixels(s == 0 ? 4.9 : 5.5, P);
    if (finish - begin < 30) continue;
    const double middle = (begin + finish) / 2.0;
    m_avgKPos[2 + s].SetValue(middle);
    m_avgKPos[10 + s].SetValue(middle);
    const double segment = (finish - begin) / 15.0;
    const int halfSegment = std::max(1, static_cast<int>(segment / 2.0));
    double sets[2] = {0.0, 0.0}, lo = 255.0, hi = 0.0;
    for (int set = 0; set < 2; ++set) {
      const int count = set == 0 ? 8 : 7;
      for (int k = 0; k < count; ++k) {
        const int at = begin + static_cast<int>((set == 0 ? 0.25 : 1.25) * segment + 2.0 * k * segment);
        const double v = mean(at, halfSegment);
        scan->MarkBuffer(at, kMarkSample);
        sets[set] += v / count;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    }
    double value = -1.0;
    if (std::fabs(sets[0] - sets[1]) > kMinContrast && hi > lo) value = 4.0 * (1.0 + (sets[0] - sets[1]) / (hi - lo));
    m_avgKPos[4 + s].SetValue(value);
    m_avgKPos[6 + s].SetValue((value - 4.0) * 0.12 * P);
    const double span = m_avgKPos[12 + s].GetValue() - m_avgKPos[10 + s].GetValue();
    if (span == 0.0) continue;
    const double slope = (m_dKPosReference[s] - m_avgKPos[6 + s].GetValue()) / span;
    m_dKPosValue[s] = m_avgKPos[8 + s].GetValue() * slope + (m_avgKPos[6 + s].GetValue() - m_avgKPos[10 + s].GetValue() * slope);
  }
}
