// The classic (centre-of-camera) start/stop procedure of the three-X measurement: per
// camera the pixels of the continuous scan line that belong to the picture, the rest of
// the line blanked, and on the host's request the start/stop checked and saved.

#include <algorithm>
#include <cmath>

#include "calibration/stitching/three_x.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cont_scan.h"

namespace {

constexpr unsigned kValuesNotSaved = 997;  // "CCD Start/Stop. Values not saved."

// Blanks [from, to) of a line of `length` pixels, `bytes` bytes a pixel.
void Blank(std::uint8_t* line, int length, int bytes, int from, int to) {
  if (line == nullptr) return;
  from = std::clamp(from, 0, length);
  to = std::clamp(to, from, length);
  std::fill(line + static_cast<std::ptrdiff_t>(from) * bytes, line + static_cast<std::ptrdiff_t>(to) * bytes, 0);
}

}  // namespace

void C3X::CutToPicSize(CContScan* scan) {
  Log_Msg("C3X::CutToPicSize", true);
  if (scan == nullptr || scan->m_ptrScanner == nullptr) return;
  CScanner& scanner = *scan->m_ptrScanner;
  CPicture& picture = scan->m_Pic;
  const int resolution = picture.m_iResolution;
  if (resolution != m_iCutResolution || !m_bCutReadDone) {
    m_bCutReadDone = false;
    m_iCutResolution = resolution;
    m_iCutCameraCount = scanner.GetCameraCount();
    const int status = scanner.CIS_ReadStartStop(m_iCutStart, m_iCutStop, m_iCutCameraCount);
    if (status != 0) {
      if (m_piResult != nullptr) *m_piResult = status;
      Log_Msg("ERROR: CIS_ReadStartStop failed. Start stop not saved", true);
      return;
    }
    m_bCutReadDone = true;
    Log_Msg_Int("New dpi", resolution);
  }
  if (m_ptrLayout == nullptr) m_ptrLayout = new CSorrelCameraLayout(&scanner);
  const int cameras = std::clamp(m_iCutCameraCount, 0, CScanner::kMaxCameras);
  bool found[CScanner::kMaxCameras];
  std::fill(std::begin(found), std::end(found), true);

  if (scanner.IsSorrelOrHarlo() || scanner.IsHarloOrNewer()) {
    const auto pixels = [resolution](double mm) { return mm * resolution / 25.4; };
    int layoutTotal = 0;
    int middleTotal = 0;
    const int last = cameras - 1;
    for (int c = 0; c < cameras; ++c) {
      const char letter = static_cast<char>('A' + c);
      const int before = picture.PixSumCameras(c - 1);
      const int centre = (before + m_ptrLayout->m_iBlackStop[c] + picture.PixSumCameras(c)) / 2;
      const bool end = c == 0 || c == last;
      const int width = DoubleToInt(pixels(end ? m_dEndCameraDistance : m_dInnerCameraDistance));
      int start = centre - width / 2 - before;
      int stop = start + width - 1;
      if (m_bHarlo60) {
        const int half = DoubleToInt(pixels(m_dInnerCameraDistance) * 0.5);
        if (c == 0) {
          stop = centre + half - 1;
          start = stop - width;
        } else if (c == last) {
          start = centre - half - before;
          stop = start + width - 1;
        }
      }
      Log_Msg_Format(true, "Layout:      camera %c, start %3d, stop %4d, pixels %4d", letter, start, stop,
                     stop - start + 1);
      layoutTotal += stop - start + 1;

      const double h = pixels(m_dInnerCameraDistance) / 2.0;
      const double e = pixels(m_dEndCameraDistance - m_dInnerCameraDistance / 2.0);
      // Places an end camera on x: camera A ends half an inner distance right of it, the
      // last camera starts there.
      const auto place = [&](double x, int& s, int& t) {
        if (c == 0) {
          s = static_cast<int>(x - e + 0.5);
          t = s + DoubleToInt(h + e);
        } else if (c == last) {
          s = static_cast<int>(x - h + 0.5) - before;
          t = s + DoubleToInt(e + h);
        } else {
          s = static_cast<int>(x - h + 0.5) - before;
          t = s + DoubleToInt(2.0 * h);
        }
      };
      const int x = DoubleToInt(m_X.m_dGroup_Center[c][X3_MIDDEL]);
      found[c] = m_eSideError[c][X3_MIDDEL] != ERROR_3X_ROUGH_X_NOT_FOUND && std::abs(x - centre) < resolution;
      if (found[c]) {
        place(x, start, stop);
        Log_Msg_Format(true, "X3_MIDDEL:   start %3d, stop %4d, pixels %4d", start, stop, stop - start + 1);
        middleTotal += stop - start + 1;
      } else {
        m_bFirstTest = false;
        if (end) {
          place(centre, start, stop);
          Log_Msg_Format(true, "WARNING! X3_MIDDEL of camera %c not found: start %3d, stop %4d", letter, start, stop);
        } else {
          Log_Msg_Format(true, "WARNING! X3_MIDDEL of camera %c not found", letter);
        }
      }
      m_iStart_Calc[c] = m_iCutStart[c] = start;
      m_iStop_Calc[c] = m_iCutStop[c] = stop;
    }
    Log_Msg_Format(true, "Total pixels:  layout %d, X3_middle %d", layoutTotal, middleTotal);
  }

  if (m_bCutToPicSize) {
    if (std::all_of(found, found + cameras, [](bool f) { return f; })) {
      int status = Set_Classic_OAP_Start_Stop(scan);
      if (status == 0) status = scanner.SaveCalibrationValuesToFLASH_2();
      // The host sets "values not saved" before asking; any other result is its own.
      if (m_piResult != nullptr && *m_piResult == MapOrmTestErrorIDToOrmResult(kValuesNotSaved)) *m_piResult = status;
    } else {
      Log_Msg("ERROR: Unable to save. Not all start/stop values found.", true);
    }
    m_bCutToPicSize = false;
  }

  // The channel lines hold one byte a pixel; the picture its own layout (gray or colour).
  const int lineLength = scan->RawLength();
  const int bytes = picture.BytePerPixel();
  const int pictureLength =
      std::min(std::max(picture.m_iWidth, 0), picture.Data() != nullptr ? std::max(picture.m_iReceived, 0) / bytes : 0);
  for (int c = 0; c < cameras; ++c) {
    const int before = picture.PixSumCameras(c - 1);
    const int after = picture.PixSumCameras(c);
    const int ranges[2][2] = {{before, m_iCutStart[c] + before}, {m_iCutStop[c] + before + 1, after}};
    for (const auto& range : ranges) {
      for (int channel = 0; channel < 3; ++channel) Blank(scan->GetBuffer(channel), lineLength, 1, range[0], range[1]);
      Blank(picture.Data(), pictureLength, bytes, range[0], range[1]);
    }
  }
}
