#pragma once

// The centimetre pattern of the stitch and alignment sheet as the cameras of a scanner
// with adjustment motors see it in a gray scan: white paper and one dark horizontal line.
// Each camera sees the sheet shifted down by its own offset (the height it sits at, the
// same height it has over the adder target) and rising by its own tilt across its width;
// the sheet itself may be skewed. Pixels are box-filtered, so the line's centre lands with
// sub-pixel accuracy where CmLineCentre says.

#include <vector>

#include "calibration/toolkit/picture.h"
#include "testing/calibration_optics_model.h"

namespace qx::testing {

struct CmPattern {
  int dpi = 100;
  std::vector<int> cameraPixels;
  int height = 250;           // rows
  double lineTop = 120.0;     // sheet row of the line's top edge at column 0
  double lineThick = 3.0;     // rows
  double skew = 0.0;          // sheet rows per column
  std::vector<double> offset; // per camera, rows down; missing entries 0
  std::vector<double> tilt;   // per camera, rows over its width; missing entries 0
  // Per camera, its own line thickness (0: the camera sees no line); missing: lineThick.
  std::vector<double> thickness;
  int white = 220;
  int black = 20;
};

// Gray picture, camera pixel counts set. False when it cannot be allocated.
bool RenderCmPattern(const CmPattern& pattern, CPicture& out);

// The line's centre row, in the picture's row indexes, in camera c at camera column x.
double CmLineCentre(const CmPattern& pattern, int camera, double x);

// The offsets of a pattern seen by the cameras at the heights of the adder target (mm),
// at the pattern's resolution.
std::vector<double> CmOffsetsOverTarget(const OpticsSlantTarget& target, int dpi);

}  // namespace qx::testing
