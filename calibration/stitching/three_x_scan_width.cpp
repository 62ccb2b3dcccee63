// The classic scan-width measurement: on one line of the camera-adjustment target, how
// wide a camera's image is against the width it should have, and where its middle lies
// against the centre of its usable pixels. Three rolling averages per camera feed the
// host's display while the operator adjusts the cameras.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "calibration/stitching/three_x.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/cont_scan.h"
#include "calibration/toolkit/toolkit_files.h"
#include "runtime/port_functions.h"

namespace {

constexpr int kDarkest = 5;            // values at or below are no picture
constexpr int kContrastHighest = 39;   // the brightest must exceed this
constexpr int kContrastLowest = 71;    // the darkest above kDarkest must be below this

// A non-negative setting replaces the object's value; a negative one receives it.
template <typename T>
void Exchange(T& setting, T& value) {
  if (setting >= 0) {
    value = setting;
  } else {
    setting = value;
  }
}

// One edge window read in search direction: index i is the i-th pixel from the camera's
// end inward. Values outside the picture read as 0.
struct tEdgeWindow {
  const CPicture& picture;
  int origin;      // the camera's end pixel the window starts at
  int direction;   // +1 from the left end, -1 from the right end
  int length;      // pixels
  int channel;
  int operator()(int i) const {
    return std::max(picture.GetPixelColorValue(origin + direction * i, 0, channel), 0);
  }
};

struct tEdge {
  double position = -1.0;  // index in the window, -1 when not found
  int firstPicture = -1;   // first index above kDarkest
  double width = -1.0;     // from the first picture pixel to the edge
  int steps = 0;           // half millimetres between the edge and the dark line (method 1)
};

// The white line's first side in the window, or nothing when the window has no contrast
// or holds no white line wider than minWidth. Method 0 refines it to the steepest rise
// within refineSpan after the bright part; method 1 measures the width from the nearest
// dark line in whole half millimetres.
tEdge FindEdge(const tEdgeWindow& w, double factor, int method, double minWidth, double refineSpan,
               double halfMm) {
  const bool refine = method == 0;
  tEdge edge;
  int highest = 0;
  int lowest = 256;
  for (int i = 0; i < w.length; ++i) {
    const int v = w(i);
    highest = std::max(highest, v);
    if (v > kDarkest) {
      lowest = std::min(lowest, v);
      if (edge.firstPicture < 0) edge.firstPicture = i;
    }
  }
  if (highest <= kContrastHighest || lowest >= kContrastLowest) return edge;
  const double threshold = (highest + lowest) / 2.0 * factor;
  int i = edge.firstPicture;
  while (i < w.length && w(i) < threshold) ++i;
  // The first white run wider than minWidth; narrower ones (specks, wires) are passed.
  while (i < w.length) {
    int end = i;
    while (end < w.length && w(end) > threshold) ++end;
    if (end - i > minWidth) break;
    i = end;
    while (i < w.length && w(i) <= threshold) ++i;
  }
  if (i >= w.length) return edge;
  const int before = i > 0 ? w(i - 1) : 0;
  const int at = w(i);
  double position = at == before ? i : (i - 1) + (threshold - before) / static_cast<double>(at - before);
  if (refine) {
    int k = i;
    while (k < w.length && w(k) >= 2 * lowest) ++k;
    int best = -1;
    int rise = 0;
    for (int j = std::max(k, 1); j < std::min<int>(w.length, k + static_cast<int>(refineSpan) + 1); ++j) {
      if (w(j) - w(j - 1) > rise) {
        rise = w(j) - w(j - 1);
        best = j;
      }
    }
    if (best > 0) position = best;
  }
  edge.position = position;
  edge.width = position - edge.firstPicture;
  if (method != 0 && halfMm > 0.0) {
    const double mid = (highest + lowest) / 2.0;
    int j = edge.firstPicture;
    while (j < w.length && w(j) >= mid) ++j;
    int stop = j;
    while (stop < w.length && w(stop) < mid) ++stop;
    if (j < w.length) {
      const double centre = (j + stop - 1) / 2.0;
      edge.steps = static_cast<int>(std::abs(position - centre) / halfMm);
      edge.width = (edge.steps + 0.5) * halfMm + centre - edge.firstPicture;
    }
  }
  return edge;
}

}  // namespace

void C3X::UpdateLiftErrorCorrectionFactor() {
  if (m_pSettingsCameraAdjustment == nullptr) return;
  Exchange(m_pSettingsCameraAdjustment->dLiftErrorCorrectionFactor, m_dLiftErrorCorrectionFactor);
}

void C3X::FindClassicScanWidth(CContScan* scan, int camera) {
  if (m_pSettingsCameraAdjustment == nullptr || scan == nullptr || camera < 0 || camera >= CScanner::kMaxCameras) return;
  CSettingsCameraAdjustment& settings = *m_pSettingsCameraAdjustment;
  CScanner* scanner = scan->m_ptrScanner;
  const bool harlo = scanner != nullptr && scanner->IsHarloOrNewer();
  UpdateLiftErrorCorrectionFactor();
  if (harlo) {
    m_iMethod = 0;
    m_dClassicFactor = 0.7;
  }
  Exchange(settings.iMethod, m_iMethod);
  Exchange(settings.dClassicFactor, m_dClassicFactor);
  for (int i = 0; i < 3; ++i) Exchange(settings.dClassicLimit[i], m_dClassicLimit[i]);
  if (settings.bCameraWidthCsv && m_pCameraWidthCsv == nullptr) {
    std::string path = settings.szFolder;
    if (!path.empty() && path.back() != '/') path += '/';
    path += "CameraWidth.csv";
    m_pCameraWidthCsv = new CCsvWriter;
    m_pCameraWidthCsv->m_sPath = path;
    m_pCameraWidthCsv->m_pFile = qx::calibration::OpenFileForAppend(path);
    m_pCameraWidthCsv->m_dwCreatedMs = GetTickCount();
  }

  m_dEdge_Left[camera] = m_dEdge_Right[camera] = -1.0;
  // A wire centre lies at a positive column: 0.0 is what a window without wire and a
  // camera not measured at all hold, so neither counts as a result.
  if (!(m_X.m_dGroup_Center[camera][X3_LEFT] > 0.0)) return;
  m_bClassicBusy[camera] = true;
  const CPicture& picture = scan->m_Pic;
  const int resolution = picture.m_iResolution;
  const double perMm = resolution / 25.4;
  const int cameras = picture.GetCameraCount();
  const bool end = camera == 0 || camera == cameras - 1;
  m_dWidth_Teoretical[camera] = perMm * (end ? m_dEndCameraOffset : m_dInnerCameraOffset) +
                                resolution * m_dLiftErrorCorrectionFactor *
                                    (end ? m_dEndCameraDistance : m_dInnerCameraDistance) / 25.4;

  const int first = picture.PixSumCameras(camera - 1);
  const int last = picture.PixSumCameras(camera) - 1;
  const int window = std::max(0, static_cast<int>((harlo ? 0.75 : 2.0) * resolution));
  const int channel = picture.IsColor() ? 1 : 0;
  const tEdgeWindow left{picture, first, 1, window, channel};
  const tEdgeWindow right{picture, last, -1, window, channel};
  const tEdge l = FindEdge(left, m_dClassicFactor, m_iMethod, perMm, 1.5 * perMm, perMm / 2.0);
  const tEdge r = FindEdge(right, m_dClassicFactor, m_iMethod, perMm, 1.5 * perMm, perMm / 2.0);
  if (l.position >= 0.0) {
    m_dEdge_Left[camera] = first + l.position;
    m_dWidth_Left[camera] = l.width;
    m_iClassicEdgeSteps[0] = l.steps;
  }
  if (r.position >= 0.0) {
    m_dEdge_Right[camera] = last - r.position;
    m_dWidth_Right[camera] = r.width;
    m_iClassicEdgeSteps[1] = r.steps;
  }
  const char letter = static_cast<char>('A' + camera);
  if (l.position >= 0.0 && r.position >= 0.0) {
    const double value = m_dWidth_Left[camera] + m_dWidth_Right[camera] - m_dWidth_Teoretical[camera];
    Log_Msg_Format(true,
                   "FindClassicScanWidth m_rdWidth camera %c m_dWidth_Left %f + m_dWidth_Right %f - m_dWidth_Teoretical %f = dValue %f ",
                   letter, m_dWidth_Left[camera], m_dWidth_Right[camera], m_dWidth_Teoretical[camera], value);
    m_rdWidth[camera].SetValue(value);

    const int blackStop = m_ptrLayout != nullptr ? m_ptrLayout->m_iBlackStop[camera] : 0;
    const int centre = (picture.PixSumCameras(camera) + first + blackStop + 1) / 2;
    const double centreError = m_X.m_dGroup_Center[camera][X3_MIDDEL] - static_cast<double>(centre);
    Log_Msg_Format(true,
                   "FindClassicScanWidth camera %c (iStopCamera %d + (iStartCamera %d + m_ptrLayout->m_iBlackStop %d) ) / 2 = iCenter %d ",
                   letter, picture.PixSumCameras(camera), first, blackStop, centre);
    Log_Msg_Format(true,
                   "FindClassicScanWidth m_rdCenter camera %c m_X.m_dGroup_Center[iCamera][X3_MIDDEL] %f - double(iCenter) %f = dValue %f ",
                   letter, m_X.m_dGroup_Center[camera][X3_MIDDEL], static_cast<double>(centre), centreError);
    m_rdCenter[camera].SetValue(centreError);
    if (m_bMeasureKPosition) {
      Log_Msg_Format(true, "FindClassicScanWidth m_aTilt camera %c %.4f ", letter, m_X.m_dTilt[camera]);
      m_aTilt[camera].SetValue(m_X.m_dTilt[camera]);
    }
    if (m_pCameraWidthCsv != nullptr && m_pCameraWidthCsv->m_pFile != nullptr) {
      std::fprintf(m_pCameraWidthCsv->m_pFile, "%u%c%c%c%.3f%c%.3f\n", GetTickCount() - m_pCameraWidthCsv->m_dwCreatedMs,
                   m_pCameraWidthCsv->m_cSeparator, letter, m_pCameraWidthCsv->m_cSeparator, value,
                   m_pCameraWidthCsv->m_cSeparator, centreError);
      std::fflush(m_pCameraWidthCsv->m_pFile);
    }
  }
  m_bClassicBusy[camera] = false;
}
