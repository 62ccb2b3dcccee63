// Focus contrast of the target's line pattern beside and between the measuring windows,
// the colour MTF figure per camera, the level of a window and the display-oriented
// flattening of the line levels.

#include <algorithm>
#include <cmath>

#include "calibration/sensor/line_window.h"
#include "calibration/stitching/three_x.h"
#include "calibration/toolkit/cont_scan.h"

using qx_calibration::LinePixels;

namespace {

// The MTF divides the focus contrast by this full-contrast level.
constexpr double kFullContrast = 205.0;
// QuickAdjust brings every window to this level.
constexpr double kTargetLevel = 230.0;
// The fixed windows of unmeasured sides, from the camera's first pixel.
constexpr int kFixedWindow[3][2] = {{450, 700}, {2600, 2850}, {4750, 5000}};

// Alternating local maxima and minima of line[from .. to - 1], a maximum first, into the
// two sample buffers; the medians as peak and valley. False without one of each.
bool FocusMedians(const std::uint8_t* line, int from, int to, std::vector<std::int32_t>& peaks,
                  std::vector<std::int32_t>& valleys, int& peak, int& valley) {
  // The byte taken is the last one before the line turns, so a flat top or bottom gives one sample
  // and equal neighbours are passed over. The last comparison reads line[to - 1], never line[to].
  std::size_t np = 0, nv = 0;
  bool wantPeak = true;
  for (int x = from; x <= to - 2; ++x) {
    if (wantPeak && line[x] > line[x + 1]) {
      // A full buffer drops further samples, but wantPeak still flips, so the search keeps
      // alternating over a long range.
      if (np < peaks.size()) peaks[np++] = line[x];
      wantPeak = false;
    } else if (!wantPeak && line[x] < line[x + 1]) {
      if (nv < valleys.size()) valleys[nv++] = line[x];
      wantPeak = true;
    }
  }
  if (np == 0 || nv == 0) return false;
  const auto median = [](std::vector<std::int32_t>& v, std::size_t n) {
    // Only the first n samples, those written in this call, are reordered; older values behind
    // them take no part. An even count takes the upper middle: of 20, 30, 40, 50 the result is 40.
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n / 2), v.begin() + static_cast<std::ptrdiff_t>(n));
    return v[n / 2];
  };
  peak = median(peaks, np);
  valley = median(valleys, nv);
  return true;
}

std::uint8_t Byte(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

// Bad bounds or a missing line leave peak and valley untouched and record nothing, while a window
// without both a peak and a valley fails the side through SetError. The return value is the member
// m_eError, so it can also carry an error recorded before this call.
_eERROR_3X C3X::Find_Focus_In_Area(CContScan* scan, int camera, int colour, _e3X_Side side, int from, int to,
                                   int& peak, int& valley) {
  if (scan == nullptr) return m_eError;
  const std::uint8_t* line = scan->GetBuffer(colour);
  if (line == nullptr || from < 0 || to < 0 || to >= LinePixels(*scan)) return m_eError;
  // The buffers keep their size between calls. Old contents need no clearing, because FocusMedians
  // reads back only what it has just written.
  for (auto& samples : m_vecFocusSamples)
    if (samples.size() != 1000) samples.assign(1000, 0);
  if (!FocusMedians(line, from, to, m_vecFocusSamples[0], m_vecFocusSamples[1], peak, valley))
    SetError(ERROR_3X_FOCUS_NOT_FOUND, camera, side);
  return m_eError;
}

// Both ends are inclusive. After the clipping an empty curve, or a range wholly outside it, leaves
// from above to and nothing is written.
void C3X::MarkFocusCurve(unsigned char* curve, int size, unsigned char value, int from, int to) {
  if (curve == nullptr) return;
  from = std::max(from, 0);
  to = std::min(to, size - 1);
  for (int x = from; x <= to; ++x) curve[x] = value;
}

// Pulls both ends of the gap in to the first dark pixels on the green line, whatever colour is
// asked for, then covers the rest with windows of equal width. The contrasts start at 255 and 0,
// so a gap without a measured window cannot change the minimum and maximum that Find_Focus_Middel
// forms over both gaps.
_eERROR_3X C3X::Find_Focus_Middel_Side(CContScan* scan, int camera, int colour, int from, int to, int& minContrast,
                                       int& maxContrast) {
  minContrast = 255;
  maxContrast = 0;
  if (scan == nullptr) return m_eError;
  const std::uint8_t* green = scan->GetBuffer(1);
  const int width = LinePixels(*scan);
  const int R = scan->m_Pic.m_iResolution;
  if (green == nullptr || from < 0 || to >= width || from >= to) return m_eError;
  // Threshold halfway between the darkest and brightest byte of [a, b], cut to the line.
  const auto middle = [&](int a, int b, int& threshold) {
    a = std::max(a, 0);
    b = std::min(b, width - 1);
    if (a > b) return false;
    const auto [lo, hi] = std::minmax_element(green + a, green + b + 1);
    threshold = (*lo + *hi) / 2;
    return true;
  };
  int threshold = 0;
  // The threshold comes from a stretch well inside the gap, then the search runs inward from the
  // edge. At a resolution of 600 the stretch is from + 300 to from + 450 and the search ends at
  // from + 300. If no byte is dark enough, the end stays where it was.
  const int s = from + R / 2;
  if (middle(s, s + R / 4, threshold))
    for (int x = from; x <= std::min(s, width - 1); ++x)
      if (green[x] <= threshold) {
        from = x;
        break;
      }
  // The distances differ on the right: at 600 the stretch is to - 450 to to - 150, and the search
  // runs back from the edge as far as to - 450.
  const int e = to - R / 4;
  if (middle(e - R / 2, e, threshold))
    for (int x = to; x >= std::max(e - R / 2, 0); --x)
      if (green[x] <= threshold) {
        to = x;
        break;
      }
  scan->MarkBuffer(from, 1);
  scan->MarkBuffer(to, 1);
  // The window width follows the resolution: at 600 it is 143.16, cut to 143 pixels. A gap too
  // short for one window keeps the contrasts 255 and 0.
  const int w = static_cast<int>(R / 25.4 * 40.0 / 6.6);
  if (w <= 0 || from + w >= to) return m_eError;
  std::vector<std::uint8_t>& curve = m_vecFocusCurve[std::clamp(colour, 0, 2)];
  const std::uint8_t* line = scan->GetBuffer(colour);
  if (line == nullptr) return m_eError;
  for (auto& samples : m_vecFocusSamples)
    if (samples.size() != 1000) samples.assign(1000, 0);
  // Each window as Find_Focus_In_Area measures it on the left side; a miss leaves the
  // contrasts as they are.
  const auto window = [&](int a, int b) {
    int peak = 0, valley = 0;
    if (!FocusMedians(line, a, b, m_vecFocusSamples[0], m_vecFocusSamples[1], peak, valley)) {
      SetError(ERROR_3X_FOCUS_NOT_FOUND, camera, X3_LEFT);
      return;
    }
    const int contrast = peak - valley;
    minContrast = std::min(minContrast, contrast);
    maxContrast = std::max(maxContrast, contrast);
    // The curve is painted up to and including b, so windows that advance by w + 1 leave no
    // unpainted pixel between them.
    MarkFocusCurve(curve.data(), static_cast<int>(curve.size()), Byte(contrast), a, b);
  };
  int x = from;
  for (; x + w < to; x += w + 1) window(x, x + w);
  // A last window set against the right end takes in the remainder and may overlap the one before.
  // With from 0, to 500 and w 143 the windows start at 0, 144 and 288, and this one covers 356 to
  // 499.
  window(to - 1 - w, to - 1);
  return m_eError;
}

// One side without a rough position rejects the whole camera before anything is stored, because
// the gaps are bounded by the windows of all three sides.
_eERROR_3X C3X::Find_Focus_Middel(CContScan* scan, int camera, int colour) {
  if (camera < 0 || camera >= 8 || colour < 0 || colour > 2) return m_eError;
  for (const _eERROR_3X e : m_eSideError[camera])
    if (e == ERROR_3X_ROUGH_X_NOT_FOUND) return ERROR_3X_ROUGH_X_NOT_FOUND;
  int min1 = 255, max1 = 0, min2 = 255, max2 = 0;
  Find_Focus_Middel_Side(scan, camera, colour, m_iWindowEnd[camera][X3_LEFT], m_iWindowStart[camera][X3_MIDDEL], min1,
                         max1);
  Find_Focus_Middel_Side(scan, camera, colour, m_iWindowEnd[camera][X3_MIDDEL], m_iWindowStart[camera][X3_RIGHT], min2,
                         max2);
  // If neither gap could be measured, the stored values are a maximum of 0 and a minimum of 255.
  m_iFocusMax[camera][colour] = std::max(max1, max2);
  m_iFocusMin[camera][colour] = std::min(min1, min2);
  return m_eError;
}

void C3X::CalculateMTF(CContScan* scan, int camera) {
  if (camera < 0 || camera >= 8) return;
  // Set before the checks, so a camera whose focus vectors are missing or differ in size reports a
  // minimum of 0 and keeps its old maximum.
  m_dMtfMin[camera] = 0.0;
  const std::size_t size = m_vecFocusMask.size();
  if (scan == nullptr || size == 0) return;
  for (const auto& curve : m_vecFocusCurve)
    if (curve.size() != size) return;
  m_dMtfMax[camera] = 0.0;
  // A start value above any possible ratio, since 255 / 205 is about 1.24; the first measured
  // pixel replaces it.
  m_dMtfMin[camera] = 100.0;
  const CPicture& pic = scan->m_Pic;
  const int first = std::max(pic.PixSumCameras(camera - 1), 0);
  const int end = std::min(pic.PixSumCameras(camera), static_cast<int>(size));
  for (int x = first; x < end; ++x) {
    // Zero in the first curve marks a pixel outside the measured windows. It repeats the mask
    // value on its left, which the ascending loop has already settled.
    if (m_vecFocusCurve[0][static_cast<std::size_t>(x)] == 0) {
      m_vecFocusMask[static_cast<std::size_t>(x)] = x > 0 ? m_vecFocusMask[static_cast<std::size_t>(x - 1)] : 0;
      continue;
    }
    const double r = m_vecFocusCurve[0][static_cast<std::size_t>(x)] / kFullContrast;
    const double g = m_vecFocusCurve[1][static_cast<std::size_t>(x)] / kFullContrast;
    const double b = m_vecFocusCurve[2][static_cast<std::size_t>(x)] / kFullContrast;
    const double m = (r + g + b) / 3.0;
    const double deviation = std::max({std::fabs(r - m), std::fabs(g - m), std::fabs(b - m)});
    // The mask holds the largest distance from the mean in hundredths, cut to an integer.
    // Contrasts 205, 205 and 164 give 1, 1 and 0.8 with mean 0.933, so 0.133 is stored as 13.
    m_vecFocusMask[static_cast<std::size_t>(x)] = Byte(static_cast<int>(deviation * 100.0));
    m_dMtfMax[camera] = std::max(m_dMtfMax[camera], deviation);
    m_dMtfMin[camera] = std::min({m_dMtfMin[camera], r, g, b});
  }
}

// Averages only the bytes near the median level, so a few outliers do not pull the result. Bytes
// 100, 100, 104 and 180 have the median level 100; the band 92 to 110 leaves out 180 and the mean
// is 101.33. An empty range returns -1, which QuickAdjust takes as no level.
double C3X::FindMeridian(const unsigned char* line, int from, int to) {
  if (line == nullptr || from < 0 || to < 0) return -1.0;
  int histogram[256] = {};
  for (int x = from; x < to; ++x) ++histogram[line[x]];
  const int half = (to - from) / 2;
  int m = 0;
  for (int cumulative = 0; m < 256; ++m) {
    cumulative += histogram[m];
    if (cumulative >= half) break;
  }
  long long sum = 0;
  int n = 0;
  for (int level = std::max(m - 8, 0); level <= std::min(m + 10, 255); ++level) {
    sum += static_cast<long long>(level) * histogram[level];
    n += histogram[level];
  }
  return n > 0 ? static_cast<double>(sum) / n : -1.0;
}

void C3X::QuickAdjust(CContScan* scan) {
  if (scan == nullptr) return;
  const CPicture& pic = scan->m_Pic;
  const int width = LinePixels(*scan);
  const int cameras = std::clamp(pic.GetCameraCount(), 0, 8);
  for (int c = 0; c < cameras; ++c) {
    const int s0 = std::max(pic.PixSumCameras(c - 1), 0);
    const int s1 = std::min(pic.PixSumCameras(c), width);
    if (s1 <= s0) continue;
    for (int j = 0; j < 3; ++j) {
      // Only sides without a rough position get the fixed window; measured windows stay as they
      // are.
      if (m_eSideError[c][j] != ERROR_3X_ROUGH_X_NOT_FOUND) continue;
      // The fixed windows suit a camera of 5,000 pixels and more; a narrower one keeps
      // what lies inside it.
      m_iWindowStart[c][j] = std::min(s0 + kFixedWindow[j][0], s1);
      m_iWindowEnd[c][j] = std::min(s0 + kFixedWindow[j][1], s1);
    }
    for (int k = 0; k < 3; ++k) {
      std::uint8_t* line = scan->GetBuffer(k);
      if (line == nullptr) continue;
      double L[3];
      for (int j = 0; j < 3; ++j) {
        const int a = std::clamp(m_iWindowStart[c][j], 0, width), b = std::clamp(m_iWindowEnd[c][j], 0, width);
        L[j] = m_dWindowLevel[c][k][j] = a < b ? FindMeridian(line, a, b) : -1.0;
      }
      // One missing level leaves this colour's line unchanged, though the levels found are already
      // stored in m_dWindowLevel.
      if (L[0] <= 0.0 || L[1] <= 0.0 || L[2] <= 0.0) continue;
      const int w = s1 - s0, t = w / 3, mid = s0 + t;
      const double leftCentre = (m_iWindowStart[c][X3_LEFT] + m_iWindowEnd[c][X3_LEFT]) / 2.0;
      if (t <= 0 || mid == leftCentre) continue;
      // Stretches the level difference between the window centre and the first third out to the
      // camera's edge. With 5100 pixels and a left centre of 575, f is 1700 / 1125 = 1.511; levels
      // 200 and 220 then give 189.8 at the edge and a gain g0 of 1.212.
      const double f = t / (mid - leftCentre);
      const double g1 = kTargetLevel / L[1];
      const double g0 = kTargetLevel / (L[1] - (L[1] - L[0]) * f);
      const double g2 = kTargetLevel / (L[1] - f * (L[1] - L[2]));
      // A steep slope can extrapolate to a level of zero or less, whose gain would be infinite or
      // negative.
      if (!std::isfinite(g0) || !std::isfinite(g2) || g0 < 0.0 || g2 < 0.0) continue;
      // A product past 255 stays white rather than wrapping to a dark byte.
      const auto apply = [&](int x, double gain) { line[x] = Byte(static_cast<int>(std::min(line[x] * gain, 255.0))); };
      // The gain runs linearly from g0 to g1, stays at g1 over the middle and runs on to g2, so
      // there is no visible step where the thirds meet.
      for (int x = s0; x < mid; ++x) apply(x, g0 + (g1 - g0) * (x - s0) / t);
      for (int x = mid; x < std::min(mid + t, s1); ++x) apply(x, g1);
      const int third = s0 + 2 * w / 3;
      for (int x = third; x < s1; ++x) apply(x, g1 + (g2 - g1) * (x - third) / t);
    }
  }
}
