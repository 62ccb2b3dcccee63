/*
 * Locates the reference areas at the left and right end of a scan line, measures their white and
 * black levels over repeated scans and writes levels, positions and pixel limits to the scanner.
 * Find_Position sets the area limits that Find_Lines, Find_WhitePatchIntensity and Save_StartStop
 * read, so it has to succeed for both sides first. The intensity sums gathered by the scan loop
 * are turned into means only when they are saved. CorrectImagePixelStartStop builds on the left
 * line centre from Find_Lines, while SaveCenteredStartStop reads the area positions back from the
 * scanner and so depends on their having been saved.
 */
#include "calibration/stitching/three_x_kplate.h"

#include <algorithm>
#include <cstring>

#include "calibration/sensor/line_window.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cancel.h"

using qx_calibration::ClippedAverage;
using qx_calibration::LinePixels;

namespace {

constexpr int kNotFound = ERROR_3X_K_NOT_FOUND;
// Scans beyond this stable count are summed; the summing ends with the scan after the
// one that found this many summed before it.
constexpr int kStableScans = 10;
// Bounds the scan loop when the black level never settles. The test is made with > at the start of
// a pass, so at most 1002 scans run.
constexpr int kMaxScans = 1000;
constexpr int kEmptyRead = 100;    // bytes: a shorter read adds nothing

int Code(unsigned id) { return MapOrmTestErrorIDToOrmResult(id); }

// The clamp keeps loops over the cameras inside the arrays of kMaxCameras entries used throughout.
int Cameras(CScanner& scanner) { return std::clamp(scanner.GetCameraCount(), 0, CScanner::kMaxCameras); }

// The CCD black positions of every camera, camera-relative; -1 where the scanner gave none.
void BlackPositions(CScanner& scanner, int* start, int* stop) {
  std::fill(start, start + CScanner::kMaxCameras, -1);
  std::fill(stop, stop + CScanner::kMaxCameras, -1);
  scanner.GetCCDBlackPosition(start, stop);
}

// The integer mean of line[first..last] when that lies inside [0, pixels); false otherwise.
bool WindowMean(const std::uint8_t* line, int pixels, int first, int last, int& mean) {
  // The range is checked in full before averaging, and mean stays untouched on failure.
  if (line == nullptr || first < 0 || last >= pixels || first > last) return false;
  mean = static_cast<int>(GetBufferAverage(line, first, last, 1));
  return true;
}

}  // namespace

C3X_KPlate::C3X_KPlate() { Reset(); }

// The -1 marks an area as not found, which Find_Lines tests for. The sums must start at zero
// because Find_WhitePatchIntensity only adds to them; a second run without a reset averages over
// both runs. The black limit and the expected stable count are not changed here.
void C3X_KPlate::Reset() {
  for (int s = 0; s < 2; ++s) {
    for (int l = 0; l < 2; ++l) m_dLines_Center[s][l] = m_dLines_Start[s][l] = m_dLines_Stop[s][l] = -1.0;
    for (int k = 0; k < 4; ++k) {
      m_dWhitePatchIntensity_Sum[s][k] = 0.0;
      m_iWhitePatchIntensity_Count[s][k] = 0;
    }
  }
  m_iStart_Camera_A = m_iStop_Camera_A = m_iStart_EndCamera = m_iStop_EndCamera = -1;
  for (int c = 0; c < 8; ++c) {
    for (int k = 0; k < 4; ++k) {
      m_dBlackPatchIntensity_Sum[c][k] = 0.0;
      m_iBlackPatchIntensity_Count[c][k] = 0;
    }
  }
}

// Walks along the green line from the window beside the black area, upwards for the left side and
// downwards for the right, until the third dark line begins. That pixel becomes the inner limit of
// the area, so two complete dark lines lie before it, the number Find_Lines searches for. The area
// members change only on success.
int C3X_KPlate::Find_Position(CContScan* scan, int camera, _e3X_Side side) {
  Log_Msg("C3X_KPlate::Find_Position", true);
  if (scan == nullptr || scan->m_ptrScanner == nullptr || camera < 0 || camera >= CScanner::kMaxCameras) return kNotFound;
  CScanner& scanner = *scan->m_ptrScanner;
  const std::uint8_t* line = scan->GetBuffer(1);
  const int width = LinePixels(*scan);
  const int resolution = scan->m_Pic.m_iResolution;
  const bool left = side == X3_LEFT;
  const int prev = scan->m_Pic.PixSumCameras(camera - 1);
  int blackStart[CScanner::kMaxCameras], blackStop[CScanner::kMaxCameras];
  BlackPositions(scanner, blackStart, blackStop);
  // Shifts the camera-relative positions to positions in the whole line. Where the scanner gave
  // none, both are prev - 1, so the window below would run from prev + 4 to prev - 7 and
  // WindowMean refuses it.
  const int s = blackStart[camera] + prev, e = blackStop[camera] + prev;
  Log_Msg_Format(true, "iCamera %d, eSide %d, iStart %d, iStop %d", camera, static_cast<int>(side), s + 5, e - 5);
  int black = 0;
  if (!WindowMean(line, width, s + 5, e - 6, black)) {
    Log_Msg("C3X_KPlate::Find_Position ERROR_3X_K_NOT_FOUND (black window)", true);
    return kNotFound;
  }
  // Doubles the pixel distances of the white window at high resolution, so that they cover a
  // comparable width there.
  int f = 1;
  if (scanner.IsHarlo()) {
    f = resolution > 1199 ? 2 : 1;
  } else {
    f = resolution == scanner.MaxResolution() ? 2 : 1;
  }
  int w1 = 0, w2 = 0;
  // With a black stop of 60, f = 2 and a factor of 10, the left window is 66 to 85. The right one
  // lies just inside the end of the line: for a width of 5100 and f = 1 it is 5090 to 5094.
  if (left) {
    w1 = blackStop[camera] + 3 * f;
    w2 = w1 + (scanner.Is_oTarn() ? 100 : 10) * f;
  } else {
    w1 = width - 10 * f;
    w2 = width - 5 * f;
  }
  int white = 0;
  if (!WindowMean(line, width, w1, w2 - 1, white)) {
    Log_Msg("C3X_KPlate::Find_Position ERROR_3X_K_NOT_FOUND (white window)", true);
    return kNotFound;
  }
  // Two thirds of the way from black to white: 20 and 200 give 20 + 360 / 3 = 140. Integer
  // division rounds down.
  const int limit = black + (2 * (white - black)) / 3;
  Log_Msg_Format(true, "iBlack[%d..%d] %d, iWhite[%d..%d] %d, iLimit %d", s + 5, e - 6, black, w1, w2, white, limit);
  // So low a limit means there is too little light to tell lines from background: black 5 and
  // white 18 give 13 and are refused.
  if (limit < 15) {
    Log_Msg("C3X_KPlate::Find_Position ERROR_3X_K_NOT_FOUND (iLimit)", true);
    return kNotFound;
  }
  const int step = left ? 1 : -1;
  auto inLine = [width](int i) { return i >= 0 && i < width; };
  // A pixel outside the line counts as not dark, so the look-ahead below can pass the end without
  // reading there.
  auto dark = [&](int i) { return inLine(i) && line[i] <= limit; };
  // Past the dark pixels at the window, at most a resolution's worth.
  int index = w1;
  for (int n = 0; n < resolution && dark(index); ++n) index += step;
  index += step;
  // This many dark pixels in a row are needed for a line to begin, which keeps single dark specks
  // from counting; at 600 it is 4.
  const int n = resolution / 125;
  // The search gives up one resolution's worth of pixels from the black window, or earlier at the
  // end of the line.
  const int bound = s + 5 + (left ? resolution : -resolution);
  int dipsLeft = 3;
  bool inDip = false;
  for (;; index += step) {
    if ((left ? index > bound : index < bound) || !inLine(index)) {
      Log_Msg("C3X_KPlate::Find_Position ERROR_3X_K_NOT_FOUND (1)", true);
      return kNotFound;
    }
    // While inside a dark line nothing is counted; the next start can only be found after this one
    // has ended, so a wide line is not counted twice.
    if (inDip) {
      // A bright gap of one or two pixels inside a dark line does not end it.
      if (!dark(index) && !dark(index + 2 * step)) inDip = false;
      continue;
    }
    bool starts = true;
    for (int j = 0; j < n && starts; ++j) starts = dark(index + j * step);
    if (!starts) continue;
    Log_Msg_Format(true, "Dib_Starting: iDipLeft %d, eSide %d, index %d ", dipsLeft, static_cast<int>(side), index);
    // Leaves before inDip is set, with index on the first dark pixel of the third line.
    if (--dipsLeft == 0) break;
    inDip = true;
  }
  // The left area starts 5 pixels past the black area of the first camera and ends at the third
  // line. On the right the walk went downwards, so index is the start and the last pixel of the
  // line is the stop.
  if (left) {
    m_iStart_Camera_A = blackStop[0] + 5;
    m_iStop_Camera_A = index;
    Log_Msg_Format(true, "m_iStart_Camera_A %d, m_iStop_Camera_A %d", m_iStart_Camera_A, m_iStop_Camera_A);
  } else {
    m_iStart_EndCamera = index;
    m_iStop_EndCamera = width - 1;
    int mode = -1;
    if (scanner.Is_oTarn() && m_iStop_EndCamera > 1000 && scanner.Get_Selected_Modes_Index(mode) == 0 && mode >= 0 &&
        mode <= 2) {
      // Takes 4, 8 or 12 pixels off the end for modes 0, 1 and 2. If the mode cannot be read, the
      // stop stays on the last pixel.
      m_iStop_EndCamera -= 4 * (mode + 1);
    }
    Log_Msg_Format(true, "m_iStart_EndCamera %d, m_iStop_EndCamera %d", m_iStart_EndCamera, m_iStop_EndCamera);
  }
  return 0;
}

// Needs the area from Find_Position for the same side, and treats any side other than the left as
// the right one. Both lines are sought from left to right, and if the second is missing, the
// values of the first have already been stored.
int C3X_KPlate::Find_Lines(CContScan* scan, int camera, _e3X_Side side, int colour) {
  Log_Msg("C3X_KPlate::Find_Lines", true);
  const int s = side == X3_LEFT ? 0 : 1;
  const int start = s == 0 ? m_iStart_Camera_A : m_iStart_EndCamera;
  const int stop = s == 0 ? m_iStop_Camera_A : m_iStop_EndCamera;
  const std::uint8_t* line = scan != nullptr ? scan->GetBuffer(colour) : nullptr;
  const int width = scan != nullptr ? LinePixels(*scan) : 0;
  auto fail = [] {
    Log_Msg_Format(true, "C3X_KPlate::Find_Lines eError %d", kNotFound);
    return kNotFound;
  };
  // An area outside the line (never measured, or from another resolution) finds nothing.
  if (line == nullptr || start < 0 || stop < 0 || start >= width || stop >= width) return fail();
  // Halfway between the darkest and brightest byte of the area, for example 30 and 210 give 120.
  // The fixed 127 serves only when start is not below stop and there are no bytes to compare.
  int limit = 127;
  if (start < stop) {
    const auto [low, high] = std::minmax_element(line + start, line + stop);
    limit = (*low + *high) / 2;
  }
  Log_Msg_Format(true, "iCamera %d, iColor %d, iSide %d, iStart %d, iStop %d, iLimit %d", camera, colour, s, start, stop,
                 limit);
  // The one-line picture is kept between calls and allocated again only when the width changes.
  if (m_Line.Data() == nullptr || m_Line.m_iWidth != width) {
    if (!m_Line.Allocate_Pix(width, 1, scan->m_Pic.m_iResolution, PIC_GRAY)) return fail();
  }
  // The line is copied because the edge search is a method of the picture; height and received
  // bytes are set to describe exactly this one line.
  std::memcpy(m_Line.Data(), line, static_cast<std::size_t>(width));
  m_Line.m_iHeight = 1;
  m_Line.m_iReceived = width;
  double centre = 0.0;
  for (int l = 0, from = start; l < 2; ++l) {
    if (!m_Line.FindCenterOfVerticalLine(0, from, stop, static_cast<std::uint8_t>(limit), centre, 0, -1, -1)) return fail();
    m_dLines_Center[s][l] = centre;
    // The search leaves the edges in m_Line, so they are saved before the next search can replace
    // them.
    m_dLines_Start[s][l] = m_Line.m_dEdgeFirst;
    m_dLines_Stop[s][l] = m_Line.m_dEdgeSecond;
    Log_Msg_Format(true, "m_dLines_Center[%d][0] %f, m_dLines_Start[%d][0] %f, m_dLines_Stop[%d][0] %f", s,
                   m_dLines_Center[s][l], s, m_dLines_Start[s][l], s, m_dLines_Stop[s][l]);
    // Starts the second search past the first centre so that it does not find the same line again:
    // a centre of 120.6 continues at 123.
    from = static_cast<int>(centre + 3.0);
  }
  return 0;
}

// Scans until the black level has been acceptable often enough, then sums white and black averages
// over a fixed number of further scans. The means are formed later in Save_WhitePatchIntensity.
// The area limits must come from Find_Position.
void C3X_KPlate::Find_WhitePatchIntensity(CContScan* scan) {
  Log_Msg("C3X_KPlate::Find_WhitePatchIntensity", true);
  if (scan == nullptr || scan->m_ptrScanner == nullptr) return;
  CScanner& scanner = *scan->m_ptrScanner;
  int blackStart[CScanner::kMaxCameras], blackStop[CScanner::kMaxCameras];
  BlackPositions(scanner, blackStart, blackStop);
  const int cameras = Cameras(scanner);
  for (int c = 0; c < cameras; ++c)
    Log_Msg_Format(true, "iStart_BlackPatch[%d] %d, iStop_BlackPatch[%d] %d", c, blackStart[c], c, blackStop[c]);
  const bool oTarn = scanner.Is_oTarn();
  int trimFirst = 0, trimLast = 0;
  // Narrows the areas at both ends, by less at resolution 285, where the same distance takes fewer
  // pixels.
  if (oTarn) {
    trimFirst = scan->m_Pic.m_iResolution == 285 ? 4 : 8;
    trimLast = scan->m_Pic.m_iResolution == 285 ? 2 : 4;
  }
  int stable = 0, summed = 0;
  bool last = false;
  for (int iteration = 0; !last; ++iteration) {
    last = iteration > kMaxScans;
    scan->DoScan_2();
    bool unstable = false;
    if (scan->m_Pic.m_iReceived > kEmptyRead) {
      const bool rgb = scan->m_Pic.IsColor();
      // A colour scan fills the entries 0 to 2 and a mono scan only entry 3, so the sums of the
      // two kinds never mix.
      const int colourFirst = rgb ? 0 : 3, colourEnd = rgb ? 3 : 4;
      const int pixels = LinePixels(*scan);
      // Decided from the scans before this one: the first 11 stable scans are only checked. The
      // count is a total that an unstable scan does not set back.
      const bool summing = stable > kStableScans;
      // The old value of summed is compared, so the scan that finds 11 before it is the twelfth
      // and last one, and it is still summed.
      if (summing && summed++ > kStableScans) last = true;
      for (int side = 0; side < 2; ++side) {
        const int first = (side == 0 ? m_iStart_Camera_A : m_iStart_EndCamera) + trimFirst;
        const int end = (side == 0 ? m_iStop_Camera_A : m_iStop_EndCamera) - trimLast;
        for (int colour = colourFirst; colour < colourEnd; ++colour) {
          const double average = ClippedAverage(scan->GetBuffer(colour), 0, pixels, first, end, 1);
          if (!summing) {
            Log_Msg_Format(true, "iStart %d, iStop %d, WhitePatchIntensity[%d][%d] %.2f", first, end, side, colour, average);
            continue;
          }
          m_dWhitePatchIntensity_Sum[side][colour] += average;
          ++m_iWhitePatchIntensity_Count[side][colour];
          Log_Msg_Format(true, "iStart %d, iStop %d, m_dWhitePatchIntensity_Sum[%d][%d] %.2f, m_iWhitePatchIntensity_Count[%d][%d] %d: %.2f",
                         first, end, side, colour, m_dWhitePatchIntensity_Sum[side][colour], side, colour,
                         m_iWhitePatchIntensity_Count[side][colour], average);
        }
      }
      for (int c = 0; c < cameras; ++c) {
        const int prev = scan->m_Pic.PixSumCameras(c - 1);
        const int first = blackStart[c] + prev + trimFirst, end = blackStop[c] + prev - trimLast;
        // Cuts the camera's range to the pixels the line really has.
        const int camEnd = std::min(scan->m_Pic.PixSumCameras(c), pixels);
        for (int colour = colourFirst; colour < colourEnd; ++colour) {
          const double average = ClippedAverage(scan->GetBuffer(colour), prev, camEnd, first, end, 1);
          if (!summing) {
            // One colour of one camera above the limit is enough to make the whole scan unstable.
            // Once summing has begun this is no longer tested; Save_WhitePatchIntensity applies
            // the same limit to the means instead.
            if (average > m_dKPlateBlackMaxVal) unstable = true;
            Log_Msg_Format(true, "iStart %d, iStop %d, BlackPatchIntensity[%c][%d] %.2f", first, end, 'A' + c, colour, average);
            continue;
          }
          m_dBlackPatchIntensity_Sum[c][colour] += average;
          ++m_iBlackPatchIntensity_Count[c][colour];
          Log_Msg_Format(true, "iStart %d, iStop %d, m_dBlackPatchIntensity_Sum[%c][%d] %.2f, m_iBlackPatchIntensity_Count[%d][%d] %d: %.2f",
                         first, end, 'A' + c, colour, m_dBlackPatchIntensity_Sum[c][colour], c, colour,
                         m_iBlackPatchIntensity_Count[c][colour], average);
        }
      }
    }
    if (!unstable) ++stable;
    Log_Msg_Format(true, "iCount_loop %d, BlackLevelIsStableCount %d", iteration, stable);
  }
  // The count includes the summed scans: if every read delivers data and the scan limit is not
  // reached, it ends at 11 + 12 = 23. A negative expectation turns the check off, and a mismatch
  // is only logged.
  if (m_iExpectedStableCount >= 0 && m_iExpectedStableCount != stable)
    Log_Msg("Warning: Check BlackPatchIntensity values above!", true);
}

// Writes the white means first, then checks the black means and writes them. If a black level is
// too high, the white values have therefore already gone to the scanner.
int C3X_KPlate::Save_WhitePatchIntensity(CScanner* scanner) {
  if (scanner == nullptr) return Code(990);
  int intensityResult = 0;
  for (int side = 0; side < 2; ++side) {
    double mean[4];
    for (int k = 0; k < 4; ++k) {
      // Avoids a division by zero for channels that were never summed, such as mono after a colour
      // scan; their mean becomes 0.
      if (m_iWhitePatchIntensity_Count[side][k] == 0) m_iWhitePatchIntensity_Count[side][k] = 1;
      mean[k] = m_dWhitePatchIntensity_Sum[side][k] / m_iWhitePatchIntensity_Count[side][k];
    }
    const int r = scanner->SetKPlateIntensity(side == 0 ? eOrmSideLeft : eOrmSideRight, mean[0], mean[1], mean[2], mean[3]);
    if (intensityResult == 0) intensityResult = r;
  }
  // Every camera's levels are divided by camera A's counts: all cameras are summed over
  // the same scans.
  if (m_iBlackPatchIntensity_Count[0][0] == 0) m_iBlackPatchIntensity_Count[0][0] = 1;
  if (m_iBlackPatchIntensity_Count[0][3] == 0) m_iBlackPatchIntensity_Count[0][3] = 1;
  const int colourCount = m_iBlackPatchIntensity_Count[0][0], monoCount = m_iBlackPatchIntensity_Count[0][3];
  // Ordered by colour first and camera second, so that each row can be passed on as one colour's
  // array. Entries past the camera count stay 0.
  double levels[4][CScanner::kMaxCameras] = {};
  const int cameras = Cameras(*scanner);
  for (int c = 0; c < cameras; ++c) {
    for (int k = 0; k < 4; ++k) levels[k][c] = m_dBlackPatchIntensity_Sum[c][k] / (k == 3 ? monoCount : colourCount);
    Log_Msg_Format(true, "Camera %c", 'A' + c);
    Log_Msg_Format(true, "Black Patch Value R:%3.2f G:%3.2f B:%3.2f M:%3.2f", levels[0][c], levels[1][c], levels[2][c],
                   levels[3][c]);
    Log_Msg_Double("Used limit value, m_dKPlateBlackMaxVal", m_dKPlateBlackMaxVal);
    for (int k = 0; k < 4; ++k) {
      // The first level above the limit marks its camera as failed and returns before any black
      // level is written.
      if (levels[k][c] > m_dKPlateBlackMaxVal) {
        Log_Msg_Double("ERROR_K_PLATE_CALIBRATION_BLACK_PATCH_TOO_HIGH, m_dKPlateBlackMaxVal", m_dKPlateBlackMaxVal);
        CCamera::SetGlobalCameraFailed(c);
        return Code(990);
      }
    }
  }
  const int blackResult = scanner->SetCCDBlackLevels(levels[0], levels[1], levels[2], levels[3]);
  // An intensity write the scanner refused is not a success either.
  return blackResult != 0 ? blackResult : intensityResult;
}

// Makes sure the areas lie outside the image pixels the scanner has stored, then saves their
// positions. An overlap is moved away on an Is_oTarn scanner and is an error on others, in which
// case no position is written.
int C3X_KPlate::Save_StartStop(CContScan* scan) {
  if (scan == nullptr || scan->m_ptrScanner == nullptr) return Code(1029);
  CScanner& scanner = *scan->m_ptrScanner;
  const int cameras = Cameras(scanner);
  int start[CScanner::kMaxCameras] = {}, stop[CScanner::kMaxCameras] = {};
  const int read = scanner.CIS_ReadStartStop(start, stop, cameras);
  Log_Msg("C3X_KPlate::Save_StartStop", true);
  // Checking against start/stop values the scanner never sent would fail for nothing.
  if (read != 0) return read;
  const bool oTarn = scanner.Is_oTarn();
  if (m_iStop_Camera_A > start[0]) {
    if (oTarn) {
      // The member itself is changed, so later readers see the shortened area too; on the right
      // only the local rightStart moves.
      m_iStop_Camera_A = start[0] - 1;
    } else {
      Log_Msg("ERROR::iStop_First_KPlate > iStart_read[0]", true);
      Log_Msg_Int("ERROR::K-plate left stop", m_iStop_Camera_A);
      Log_Msg_Int("ERROR::First Camera Start", start[0]);
      CCamera::SetGlobalCameraFailed(0);
      return Code(1029);
    }
  }
  const bool right = cameras > 1 || oTarn;
  // The right area is stored relative to the last camera, so the pixels of the cameras before it
  // are taken off. With two cameras of 5100 pixels, position 10000 becomes 4900.
  const int offset = right ? scan->m_Pic.PixSumCameras(cameras - 2) : 0;
  int rightStart = m_iStart_EndCamera - offset;
  if (right && rightStart < stop[cameras - 1]) {
    if (oTarn) {
      rightStart = stop[cameras - 1] + 10;
    } else {
      Log_Msg("ERROR::iStart_Last_KPlate < iStop_read[iCameraCount-1]", true);
      Log_Msg_Int("ERROR::K-plate right start", rightStart);
      Log_Msg_Int("ERROR::Last Camera Stop", stop[cameras - 1]);
      CCamera::SetGlobalCameraFailed(cameras - 1);
      return Code(1029);
    }
  }
  int result = scanner.SetKPlatePosition(eOrmSideLeft, m_iStart_Camera_A, m_iStop_Camera_A);
  Log_Msg_Format(true, "SetKPlatePosition left: m_iStart_Camera_A %d, m_iStop_Camera_A %d", m_iStart_Camera_A,
                 m_iStop_Camera_A);
  if (right) {
    result = scanner.SetKPlatePosition(eOrmSideRight, rightStart, m_iStop_EndCamera - offset);
    Log_Msg_Format(true, "SetKPlatePosition right: m_iStart_Camera_A %d, m_iStop_Camera_A %d", rightStart,
                   m_iStop_EndCamera - offset);
  }
  return result;
}

// Moves the image limits of all cameras to the right when the image would begin before the left
// line centre plus the stored offset. It needs the left centre from Find_Lines, and without a
// positive offset nothing is written.
int C3X_KPlate::CorrectImagePixelStartStop(CScanner* scanner) {
  if (scanner == nullptr) return 0;
  const int centre = DoubleToInt(m_dLines_Center[0][0]);
  Log_Msg_Format(true, "K-plate Center ( %d DPI ) = %d", scanner->GetPhysicalResolution(), centre);
  int offset = 0;
  const int status = scanner->GetKPLateLeftToZeroOffset(offset);
  if (offset <= 0) return status;
  const int cameras = Cameras(*scanner);
  int start[CScanner::kMaxCameras] = {}, stop[CScanner::kMaxCameras] = {};
  if (scanner->CIS_ReadStartStop(start, stop, cameras) != 0) return status;
  // With a centre at 120, an offset of 80 and a start of 190 the error is 10, and every start and
  // stop grows by 10. Limits that already begin far enough right are never moved back.
  const int error = centre + offset - start[0];
  if (error <= 0) return status;
  // The same shift for start and stop keeps the width of each camera's range.
  for (int c = 0; c < cameras; ++c) {
    start[c] += error;
    stop[c] += error;
  }
  Log_Msg_Format(true, "C3X_KPlate::CorrectImagePixelStartStop iPixelError %d", error);
  return scanner->CIS_SaveStartStop(start, stop, cameras);
}

// Centres the image range between the two stored areas, for scanners with fewer than two cameras;
// others return 0 unchanged. A camera count of 0 is handled as one camera.
int C3X_KPlate::SaveCenteredStartStop(CScanner* scanner) {
  if (scanner == nullptr) return 0;
  const int cameras = Cameras(*scanner);
  if (cameras >= 2) return 0;
  int start[CScanner::kMaxCameras] = {}, stop[CScanner::kMaxCameras] = {};
  const int read = scanner->CIS_ReadStartStop(start, stop, std::max(cameras, 1));
  // If the scanner leaves these values as they are, the midpoint is 0 and the start becomes
  // negative, so the check against leftStop below refuses the result.
  int leftStart = 0, leftStop = -1, rightStart = 0, rightStop = -1;
  scanner->GetKPlatePosition(eOrmSideLeft, leftStart, leftStop);
  scanner->GetKPlatePosition(eOrmSideRight, rightStart, rightStop);
  if (read != 0) return read;
  const int last = std::max(cameras, 1) - 1;
  const int mid = (leftStop + rightStart) / 2;
  // Nine times the resolution on each side. At 600, with a left stop of 200 and a right start of
  // 11200, the midpoint is 5700 and the range 300 to 11099, which is 10800 pixels.
  const int half = 9 * scanner->GetPhysicalResolution();
  start[0] = mid - half;
  stop[last] = mid + half - 1;
  // Even a shared pixel counts as an overlap, on this side and on the right. Both checks come
  // before the save, so a refused range leaves the scanner's limits as they were.
  if (start[0] <= leftStop) {
    Log_Msg("ERROR::iStop_First_KPlate > iStart", true);
    Log_Msg_Int("ERROR::K-plate left stop", leftStop);
    Log_Msg_Int("ERROR::First Camera Start", start[0]);
    CCamera::SetGlobalCameraFailed(0);
    return Code(1029);
  }
  if (stop[last] >= rightStart) {
    Log_Msg("ERROR::iStart_Last_KPlate < iStop[iCameraCount-1]", true);
    Log_Msg_Int("ERROR::K-plate right start", rightStart);
    Log_Msg_Int("ERROR::Last Camera Stop", stop[last]);
    CCamera::SetGlobalCameraFailed(last);
    return Code(1029);
  }
  return scanner->CIS_SaveStartStop(start, stop, std::max(cameras, 1));
}
