#pragma once

// The K-plates: the two reference targets at the outer ends of the camera row (left of
// camera A, right of the last camera). Finds where each K-plate's white area lies and
// the two dark lines on it, averages the K-plate intensity per side and colour and the
// CCD black level per camera and colour over a run of scans, writes positions,
// intensities and black levels, and derives corrected or centred CIS start/stop pixels.
//
// Sides are 0 (left, camera A) and 1 (right, last camera); colours 0 red, 1 green,
// 2 blue, 3 mono. Positions are line pixels. Windows are cut to the line; a window that
// is empty or lies outside it finds nothing (2).

#include "calibration/stitching/three_x_types.h"
#include "calibration/toolkit/cont_scan.h"
#include "calibration/toolkit/picture.h"

class C3X_KPlate {
 public:
  C3X_KPlate();
  C3X_KPlate(const C3X_KPlate&) = delete;
  C3X_KPlate& operator=(const C3X_KPlate&) = delete;

  // Every field but m_dKPlateBlackMaxVal and m_iExpectedStableCount to its reset value.
  void Reset();
  // One K-plate area: 0, or 2 when not found (earlier values stay). Side 0 is left, any
  // other right.
  int Find_Position(CContScan* scan, int camera, _e3X_Side side);
  // The two lines of a K-plate in one colour's line: 0, or 2. `camera` is only logged.
  int Find_Lines(CContScan* scan, int camera, _e3X_Side side, int colour);
  // Scans until the CCD black levels are stable, then sums intensities of twelve scans.
  void Find_WhitePatchIntensity(CContScan* scan);
  // Writes the K-plate intensities and CCD black levels: scanner status or error 990.
  int Save_WhitePatchIntensity(CScanner* scanner);
  // Checks and writes the K-plate positions: scanner status or error 1029.
  int Save_StartStop(CContScan* scan);
  int CorrectImagePixelStartStop(CScanner* scanner);
  int SaveCenteredStartStop(CScanner* scanner);

  double m_dLines_Center[2][2];
  double m_dLines_Start[2][2];
  double m_dLines_Stop[2][2];
  int m_iStart_Camera_A = -1, m_iStop_Camera_A = -1;
  int m_iStart_EndCamera = -1, m_iStop_EndCamera = -1;
  double m_dWhitePatchIntensity_Sum[2][4];
  int m_iWhitePatchIntensity_Count[2][4];
  double m_dBlackPatchIntensity_Sum[8][4];
  int m_iBlackPatchIntensity_Count[8][4];
  double m_dKPlateBlackMaxVal = 50.0;
  int m_iExpectedStableCount = -1;

 private:
  // One line of the scan as a gray picture for the line search, kept between calls.
  CPicture m_Line;
};
