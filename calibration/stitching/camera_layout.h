#pragma once

// What the scanner itself stores about the geometry of its cameras, gathered in one go:
// physical resolution, camera count, each camera's usable pixels, CCD black area,
// the two K-plates and the stored stitch values. Filled entirely by the constructor;
// nothing is cached between two layouts.

#include "calibration/toolkit/calibration_scanner.h"

class CSorrelCameraLayout {
 public:
  static constexpr int kMaxCameras = CScanner::kMaxCameras;
  static constexpr int kStitchValues = 7;

  // The reads run in this order: physical resolution, camera count, CIS start/stop,
  // CCD black positions, K-plate left, K-plate right, stitch values. Each records its
  // own error in the scanner object; a caller that must know asks the scanner.
  explicit CSorrelCameraLayout(CScanner* scanner);

  int m_iDPI = -1;
  // As the scanner reports it. A count outside 1..8 leaves every per-camera entry -1
  // (the scanner object refuses such reads): callers index at most kMaxCameras.
  int m_iCameraCount = -1;
  int m_iCisStart[kMaxCameras];
  int m_iCisStop[kMaxCameras];
  // Counted from the camera's own first pixel; stop inclusive.
  int m_iBlackStart[kMaxCameras];
  int m_iBlackStop[kMaxCameras];
  // Index 0 the left K-plate (in camera A), 1 the right one (in the last camera, counted
  // from that camera's first pixel); stop inclusive.
  int m_iKPlateStart[2];
  int m_iKPlateStop[2];
  // Signed; a failed read leaves all seven at -1.
  int m_iStitchValues[kStitchValues];
};
