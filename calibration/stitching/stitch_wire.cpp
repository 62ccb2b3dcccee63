/*
 * Finds pairs of dark wires in the colour lines of a scan and computes from their edges where each
 * camera sits across and along the line. DoTest handles one window: FindWires stores the edges,
 * and on the last camera DoCalculate turns them into centres, which DoCalculate_StitchLines turns
 * into stitch values and tilt. The other cameras must therefore be measured first, and the two
 * calculations must keep their order. Negative positions mark missing wires throughout. The
 * buffers of a measurement walk and the printable wire pattern are separate from this path.
 */
#include "calibration/stitching/stitch_wire.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>

#include "calibration/sensor/line_window.h"
#include "calibration/stitching/three_x.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/cont_scan.h"
#include "calibration/toolkit/file_helpers.h"
#include "calibration/toolkit/picture_tiff.h"

using qx_calibration::LinePixels;

// ---- Buffers of a walk ----

void CDoubleBuffer::Initialize(int n) {
  m_iCapacity = std::max(0, n);
  m_dValues.assign(static_cast<std::size_t>(m_iCapacity), 0.0);
  m_iCount = 0;
}

// Only the stored values are relative; minimum, maximum and sum take the value as given. In a
// relative buffer 10, 12.5 and 7 are stored as 0, 2.5 and -3, with a minimum of 7.
void CDoubleBuffer::SetValue(double value) {
  if (m_iCount >= m_iCapacity) return;
  // A count of 0 marks the first value, so after Clear the reference, minimum and maximum start
  // anew.
  if (m_iCount == 0) m_dFirst = m_dMin = m_dMax = value;
  m_dValues[static_cast<std::size_t>(m_iCount++)] = m_bRelative ? value - m_dFirst : value;
  m_dSum += value;
  m_dMin = std::min(m_dMin, value);
  m_dMax = std::max(m_dMax, value);
}

double CDoubleBuffer::GetValue(int i) const {
  // Must come first: with no entries the fallback below would give index -1.
  if (m_iCount <= 0) return 0.0;
  if (i < 0 || i >= m_iCount) i = m_iCount - 1;
  return m_dValues[static_cast<std::size_t>(i)];
}

// Sizes the result buffers of the first `cameras` cameras; those beyond keep the state they had.
// The clamp keeps the loop inside m_Result.
void C3XWalk::Initialize(int cameras, int size) {
  cameras = std::clamp(cameras, 0, kCameras);
  size = std::max(0, size);
  m_piValues.assign(static_cast<std::size_t>(size), 0);
  m_iCameraCount = cameras;
  for (int c = 0; c < cameras; ++c)
    for (C3XWalk_Result& r : m_Result[c])
      for (CDoubleBuffer& b : r.m_Buffer) {
        b.Initialize(size);
        b.m_bRelative = true;
      }
  for (CDoubleBuffer& b : m_Buffer) {
    b.Initialize(size);
    b.m_bRelative = false;
  }
}

// Covers all eight cameras, whatever count was initialised. Capacities stay, and m_Buffer and
// m_piValues are left alone.
void C3XWalk::Reset() {
  for (auto& camera : m_Result)
    for (C3XWalk_Result& r : camera)
      for (CDoubleBuffer& b : r.m_Buffer) b.Clear();
}

// `line` must hold at least `width` bytes, because all of them are copied.
bool CopyLineForSearch(CPicture& copy, const std::uint8_t* line, int width, int dpi) {
  if (line == nullptr || width <= 0) return false;
  if (copy.Data() == nullptr || copy.m_iWidth != width || !copy.IsGrayTone()) {
    if (!copy.Allocate_Pix(width, 1, dpi, PIC_GRAY)) return false;
  }
  std::memcpy(copy.Data(), line, static_cast<std::size_t>(width));
  // Set on each call, since a reused buffer may come with another resolution.
  copy.m_iResolution = dpi;
  copy.m_iHeight = 1;
  copy.m_iReceived = width;
  return true;
}

// ---- Stitch wire ----

namespace {

constexpr double kMissing = -1.0;
constexpr double kNoTilt = -1e9;

// Peels off one array dimension per call until the elements are plain numbers, so one function
// fills arrays of any depth.
template <typename T, std::size_t N>
void FillAll(T (&a)[N], double v) {
  if constexpr (std::is_array_v<T>) {
    for (T& e : a) FillAll(e, v);
  } else {
    for (T& e : a) e = v;
  }
}

}  // namespace

CXStitchWire::CXStitchWire() {
  FillAll(m_dWireLeft, kMissing);
  FillAll(m_dWireRight, kMissing);
  FillAll(m_dWireCenter, kMissing);
  FillAll(m_dMinWireWidth, 1000.0);
  FillAll(m_dTilt, kNoTilt);
  for (CRollingDouble& a : m_avgWire) a.SetCount(50);
  for (auto& camera : m_avgSide)
    for (CRollingDouble& a : camera) a.SetCount(10);
}

// The count is public and is also overwritten from the scanner, so it is held to the array size
// before it bounds a loop.
int CXStitchWire::Cameras() const { return std::clamp(m_iCameraCount, 0, kCameras); }

// FindWires may refresh the camera count, so the check for the last camera comes after it. The
// calculations run on each call for that camera and feed the rolling averages each time. The scan
// pointer is set only during the call, which limits when GetCase can save a scan.
void CXStitchWire::DoTest(CContScan* scan, C3X* c3x, int camera, _e3X_Side side, int from, int to) {
  m_pScan = scan;
  m_iCamera = camera;
  m_iSide = side;
  m_iFrom = from;
  m_iTo = to;
  FindWires(scan, c3x);
  if (camera == m_iCameraCount - 1 && c3x != nullptr && scan != nullptr) {
    DoCalculate(c3x, scan->m_Pic.m_iResolution);
    DoCalculate_StitchLines(c3x);
  }
  m_pScan = nullptr;
}

// A scan that is not RGB, or an index outside the arrays, returns before anything is written, so
// earlier edges stay.
void CXStitchWire::FindWires(CContScan* scan, C3X* c3x) {
  if (scan == nullptr || c3x == nullptr || scan->m_Pic.m_PicData != PIC_RGB) return;
  if (scan->m_ptrScanner != nullptr) m_iCameraCount = scan->m_ptrScanner->GetCameraCount();
  const int c = m_iCamera, s = m_iSide;
  if (c < 0 || c >= kCameras || s < 0 || s >= kSides) return;
  const CPicture& pic = scan->m_Pic;
  const int width = LinePixels(*scan);
  // A window wholly outside the line ends with from > to, and its wires stay missing.
  const int from = std::max(m_iFrom, 0);
  const int to = std::min(m_iTo, width - 1);
  // 0.2 mm in pixels: about 4.7 at 600 dpi.
  const double narrowest = pic.m_iResolution * 0.2 / 25.4;
  for (int k = 0; k < kColours; ++k) {
    double* left = m_dWireLeft[c][s][k];
    double* right = m_dWireRight[c][s][k];
    // Cleared before the search, so a missing line or window cannot leave edges of an earlier
    // pass.
    left[0] = left[1] = right[0] = right[1] = kMissing;
    const std::uint8_t* line = scan->GetBuffer(k);
    if (from > to || !CopyLineForSearch(m_Line, line, width, pic.m_iResolution)) continue;
    const auto [low, high] = std::minmax_element(line + from, line + to + 1);
    const int min = *low, max = *high;
    // With the K-position a window counts as flat when its brightest pixel is less than twice its
    // darkest: 170 and 250 give 125 < 170, and no edge is stored.
    const bool flat = c3x->m_bMeasureKPosition && max / 2.0 < min;
    // One third of the way up from the darkest value: 170 and 230 give 190.
    const auto threshold = static_cast<std::uint8_t>(min + (max - min) / 3);
    int start = from;
    for (int w = 0; w < 2 && start <= to; ++w) {
      double centre = 0.0;
      if (!m_Line.FindCenterOfVerticalLine(0, start, to, threshold, centre, 0, -1, -1)) break;
      const double first = m_Line.m_dEdgeFirst, second = m_Line.m_dEdgeSecond;
      if (!flat && second - first >= narrowest) {
        left[w] = first;
        right[w] = second;
      }
      // Goes on behind the right edge. A region that is too narrow still uses up its slot, so slot
      // 0 can be missing while slot 1 is filled.
      start = static_cast<int>(second) + 1;
    }
  }
}

// Works in three passes: mean centre and narrowest wire per window, then the offset between the
// end cameras, then the centres of the single wires, which need the narrowest width over all
// colours.
void CXStitchWire::DoCalculate(C3X* c3x, int resolution) {
  (void)resolution;
  if (c3x == nullptr) return;
  C3X& x = *c3x;
  const int cameras = Cameras();
  for (int c = 0; c < cameras; ++c) {
    for (int s = 0; s < kSides; ++s) {
      double sum = 0.0, narrowest = 1000.0;
      int n = 0;
      bool everyColour = true;
      for (int k = 0; k < kColours; ++k) {
        bool any = false;
        for (int w = 0; w < 2; ++w) {
          const double l = m_dWireLeft[c][s][k][w], r = m_dWireRight[c][s][k][w];
          if (l <= 0.0) continue;
          sum += (l + r) / 2.0;
          narrowest = std::min(narrowest, r - l);
          ++n;
          any = true;
        }
        everyColour = everyColour && any;
      }
      m_dMinWireWidth[c][s] = narrowest;
      const double mean = n > 0 ? sum / n : 0.0;
      // Without the K-position, and for the middle window, whatever wires were found are averaged.
      // An outer window with the K-position needs a wire in each colour, else its centre is 0.
      if (!x.m_bMeasureKPosition || s == X3_MIDDEL) {
        m_dGroup_Center[c][s] = mean;
        if (s == X3_MIDDEL && n == 0) x.m_bFirstTest = false;
      } else {
        m_dGroup_Center[c][s] = everyColour ? mean : 0.0;
      }
    }
  }

  // The passes below read the settings, so without them the K-position is switched off.
  if (x.m_bMeasureKPosition && x.m_pSettingsCameraAdjustment == nullptr) x.m_bMeasureKPosition = false;
  if (x.m_bMeasureKPosition && x.m_bFirstTest && cameras > 0) {
    const CSettingsCameraAdjustment& settings = *x.m_pSettingsCameraAdjustment;
    const int left = x.m_KPlate.m_iStop_Camera_A, right = x.m_KPlate.m_iStart_EndCamera;
    const double first = m_dGroup_Center[0][X3_MIDDEL], last = m_dGroup_Center[cameras - 1][X3_MIDDEL];
    // Half the difference between the right and the left gap. With plates at 100 and 900 and
    // centres at 300 and 704 the gaps are 200 and 196, and the offset is -2.
    m_dOapXOffset = ((right - last) - (first - left)) / 2.0;
    x.m_dStitchValue = settings.dOapScale != 0.0 ? m_dOapXOffset / settings.dOapScale : 0.0;
    Log_Msg_Format(true, "FloationOap left %d->%.1f, right %.1f->%d, OapXOffset %.2f", left, first, last, right,
                   m_dOapXOffset);
    x.m_avgStitch.SetValue(m_dOapXOffset);
    const double average = x.m_avgStitch.GetValue();
    // Too large an average clears the flag for later calls; the shift below is still applied in
    // this one. It moves the window centres, including those left at 0, but not the wire edges.
    if (std::fabs(average) > std::fabs(settings.dOapScale)) x.m_bFirstTest = false;
    for (int c = 0; c < cameras; ++c)
      for (double& centre : m_dGroup_Center[c]) centre += average;
  }

  for (int c = 0; c < cameras; ++c) {
    for (int s = 0; s < kSides; ++s) {
      // The narrowest wire stands for the width of a single one. A region from 100 to 109 with a
      // narrowest width of 7 gets the centres 103.5 and 105.5.
      const double half = m_dMinWireWidth[c][s] / 2.0;
      for (int k = 0; k < kColours; ++k) {
        const double* l = m_dWireLeft[c][s][k];
        const double* r = m_dWireRight[c][s][k];
        double* centre = m_dWireCenter[c][s][k];
        if (l[0] < 0.0) {
          centre[0] = centre[1] = kMissing;
          if (s == X3_MIDDEL) x.m_bFirstTest = false;
        } else if (l[1] >= 0.0) {
          centre[0] = (l[0] + r[0]) / 2.0;
          centre[1] = (l[1] + r[1]) / 2.0;
        } else {
          // Both wires lie in one dark region: each sits half a wire inside its edges.
          centre[0] = l[0] + half;
          centre[1] = r[0] - half;
        }
      }
    }
  }
}

// Derives how far each window lies from the wires' crossing, using the first and third colour. The
// window centre cancels out, so only the distance within each pair counts: the first gives h minus
// half its distance, the third half its distance minus h.
void CXStitchWire::DoCalculate_StitchLines(C3X* c3x) {
  if (c3x == nullptr) return;
  C3X& x = *c3x;
  Log_Msg("DoCalculate_StitchLines", true);
  const int cameras = Cameras();
  const double h = m_dHalfLineSpacing;
  bool complete[kCameras];
  for (int c = 0; c < cameras; ++c) {
    complete[c] = true;
    m_dTilt[c] = kNoTilt;
    for (int s = 0; s < kSides; ++s) {
      const double X = m_dGroup_Center[c][s];
      const double* a = m_dWireCenter[c][s][0];
      const double* b = m_dWireCenter[c][s][2];
      double raw = 0.0;
      if (a[0] < 0.0 || b[0] < 0.0) {
        // The raw value stays 0 and still enters the average; the flag keeps the camera from
        // getting a tilt.
        complete[c] = false;
      } else {
        const double A = ((a[0] - X + h) + (h - (a[1] - X))) / 2.0;
        const double B = ((-h - (b[0] - X)) + ((b[1] - X) - h)) / 2.0;
        const double da = std::fabs(a[0] - a[1]), db = std::fabs(b[0] - b[1]);
        // Both estimates are averaged while both pairs are close; otherwise the wider pair
        // decides, as the narrower may have passed the crossing and opened again. With h = 6,
        // distances of 4 and 28 give A = 4 and B = 8, and B is taken.
        if (da / 4.0 < h - 1.0 && db / 4.0 < h - 1.0)
          raw = (A + B) / 2.0;
        else
          raw = db < da ? A : B;
      }
      m_dRawYH[c][s] = m_dYH[c][s] = raw;
      m_avgSide[c][s].SetValue(raw);
    }
    x.m_dStitchLineAvg[c] = m_avgSide[c][X3_MIDDEL].GetValue();
  }
  // Without the K-position m_dYH keeps the raw values and no tilt is set.
  if (!x.m_bMeasureKPosition || x.m_pSettingsCameraAdjustment == nullptr || cameras == 0) return;

  const CSettingsCameraAdjustment& settings = *x.m_pSettingsCameraAdjustment;
  const double kOffset = settings.dKOffset;
  const double yKLeft = x.m_avgKPos[0].GetValue() + kOffset;
  const double yKRight = x.m_avgKPos[1].GetValue() + kOffset;
  // Average height of each end camera's middle window, measured from the K-plate on its side.
  const double oap0 = m_avgSide[0][X3_MIDDEL].GetValue() - yKLeft;
  const double oapN = m_avgSide[cameras - 1][X3_MIDDEL].GetValue() - yKRight;
  const double inner = x.m_dInnerCameraDistance;
  // One camera has no span to tilt the line over.
  const double slope = cameras > 1 && inner != 0.0 ? (oapN - oap0) / (inner * (cameras - 1)) : 0.0;
  const double scale = settings.dLineScale;
  // Entry 0 is the rise over the whole row and entry 1 the value at the first camera, so their sum
  // is the value at the last. The check below thus limits both ends.
  x.m_dStitchLine[0] = scale != 0.0 ? (oapN - oap0) / scale : 0.0;
  x.m_dStitchLine[1] = scale != 0.0 ? oap0 / scale : 0.0;
  if (std::fabs(x.m_dStitchLine[1]) > 1.0 || std::fabs(x.m_dStitchLine[0] + x.m_dStitchLine[1]) > 1.0)
    x.m_bFirstTest = false;

  const double* g = x.m_dStitchLineGeometry;
  // Distance from a camera's middle window to its outer ones; the line is taken off at p - q, p
  // and p + q.
  const double q = ((inner - x.m_dInnerCameraOffset) - 2.0 * g[1] - 2.0 * g[2] - g[0]) * 0.5;
  for (int c = 0; c < cameras; ++c) {
    const double p = c * inner;
    double* yh = m_dYH[c];
    const double* raw = m_dRawYH[c];
    yh[X3_LEFT] = raw[X3_LEFT] - ((p - q) * slope + oap0);
    yh[X3_MIDDEL] = raw[X3_MIDDEL] - (p * slope + oap0);
    yh[X3_RIGHT] = raw[X3_RIGHT] - ((p + q) * slope + oap0);
    // A missing window has a raw value of 0, which would look like a tilt, so an incomplete camera
    // gets the marker instead.
    m_dTilt[c] = complete[c] && q != 0.0 ? (yh[X3_RIGHT] - yh[X3_LEFT]) / (2.0 * q) : kNoTilt;
    Log_Msg_Format(true,
                   " camera; %d; yK; %.2f; %.2f; %.2f; OAP; %.2f; %.2f; %.2f; FloatOAP; %.2f; %.2f; RawYH; %.2f; %.2f; %.2f; YH; %.2f; %.2f; %.2f; aTilt; %.2f",
                   c, yKLeft, yKRight, kOffset, slope, oap0, oapN, x.m_dStitchLine[0], x.m_dStitchLine[1], raw[0],
                   raw[1], raw[2], yh[0], yh[1], yh[2], m_dTilt[c]);
  }
}

// x1 and x2 must differ, as their difference is the divisor. The points (1, 3) and (3, 7) give
// slope 2 and intercept 1.
void CXStitchWire::CalculateLine(double x1, double y1, double x2, double y2, double& slope, double& intercept) {
  slope = (y2 - y1) / (x2 - x1);
  intercept = y1 - slope * x1;
}

// Classifies a window by the wire distance in each colour. Distances 30, 20, 10 with a narrowest
// wire of 5 give case 1; with 5 as the last distance it is case 2, since the comparison is strict.
int CXStitchWire::GetCase(int camera, int side) {
  if (camera < 0 || camera >= kCameras || side < 0 || side >= kSides) return -1;
  double d[kColours];
  for (int k = 0; k < kColours; ++k) {
    const double* centre = m_dWireCenter[camera][side][k];
    d[k] = centre[0] < 0.0 || centre[1] < 0.0 ? -1.0 : std::fabs(centre[1] - centre[0]);
  }
  const double m = m_dMinWireWidth[camera][side];
  const bool miss0 = d[0] < 0.0, miss1 = d[1] < 0.0, miss2 = d[2] < 0.0;
  if ((miss0 && miss1) || (miss1 && miss2)) return -1;
  if (miss0 && d[1] > d[2] && d[2] > 0.0) return 0;
  if (d[0] >= 0.0 && miss2 && d[1] > d[0] && d[0] > 0.0) return 0;
  if (d[0] > d[1] && d[1] > d[2]) return d[2] > m ? 1 : 2;
  if (d[0] > d[1] && d[2] > d[1]) return 3;
  if (d[2] > d[1] && d[1] > d[0]) return d[0] > m ? 5 : 4;
  // Reached when no pattern fits, for example with three equal distances. The scan is saved under
  // a file name not yet taken, and the result is -1 either way.
  if (m_pScan != nullptr) {
    char folder[kPathBuffer] = {};
    char name[kPathBuffer] = "XStitchWire_FailCase.ovk";
    if (GetProgramPath(folder) && IncrementFileName(folder, name)) {
      const std::string path = std::string(folder) + name;
      m_pScan->SaveOscillScan(path.c_str(), false, "test", 1, 1, 1, 1, 1, 1, "");
    }
  }
  return -1;
}

bool CXStitchWire::DrawSheet(CPicture& picture) {
  // Pixels per inch, so the sheet is 12,600 by 2,400 pixels.
  constexpr int R = 300;
  if (!picture.MakePic(R, 42 * R, 8 * R, PIC_GRAY, 255, 255, 255)) return false;
  const int width = picture.m_iWidth;
  // The centre mark widens downwards by half a pixel a row.
  for (int y = 0; y < 18 * R / 25; ++y)
    for (int x = width / 2 - y / 4; x <= width / 2 + y / 4; ++x) picture.SetPixel(x, y, 0, 0, 0);
  // Each cross: the two diagonals of a 2R square.
  for (const int offset : {0, 12 * R, 14 * R, 26 * R, 28 * R, 40 * R}) {
    // The crosses fill rows 600 to 1199. At i = 0 the two upper corners are set, and the last
    // cross ends in column 12,599, the last of the picture.
    for (int i = 0; i < 2 * R; ++i) {
      picture.SetPixel(offset + i, 2 * R + i, 0, 0, 0);
      picture.SetPixel(offset + 2 * R - 1 - i, 2 * R + i, 0, 0, 0);
    }
  }
  return true;
}

bool CXStitchWire::MakeSheet() {
  CPicture picture;
  // Nothing is saved when the picture could not be made.
  return DrawSheet(picture) && SaveTiff(&picture, "_X-Stitch.tif");
}
