#pragma once

// The centimetre ruler of the calibration sheet as the lens correction scans it: a white
// stripe with a dark horizontal reference line across the sheet and, a fifth of an inch
// above it, short dark vertical marks one centimetre apart; over every camera joint a
// dark stitch wire runs the full height. Cameras lie side by side in the picture, each
// seeing the sheet from its own origin at its own scale, so a camera's centimetre can be
// rendered wider or narrower than nominal. Pixels are box-filtered across the columns, so
// marks land with sub-pixel accuracy, and the truth of every mark is known.

#include <utility>
#include <vector>

#include "calibration/toolkit/picture.h"

namespace qx::testing {

struct RulerCamera {
  int pixels = 0;
  double originCm = 0.0;  // sheet position (cm) seen by the left edge of pixel 0
  double scale = 1.0;     // pixels of a sheet centimetre, relative to dpi / 2.54
  int maskedLeft = 0;     // masked pixels (value 0) at the camera's ends
  int maskedRight = 0;
};

struct RulerStripe {
  int dpi = 200;
  double heightInch = 2.0;
  std::vector<RulerCamera> cameras;
  double lineTopInch = 1.0;     // top of the reference line
  double lineThickInch = 0.02;
  double markWidthMm = 0.3;
  double markLengthInch = 0.06;  // centred a fifth of an inch above the line's top
  double firstMarkCm = 0.5;     // marks at firstMarkCm + k cm on the sheet
  std::vector<double> wiresCm;  // sheet positions of the stitch wires
  double wireWidthMm = 0.4;
  int paper = 225;
  int ink = 20;
  // Picture columns [from, to) where the reference line is broken off.
  std::vector<std::pair<int, int>> lineGaps;
  // Columns per camera without any mark, e.g. a scratch-free stretch, as [from, to) cm.
  std::vector<std::pair<double, double>> gapsCm;
};

// Cameras of `pixels` each, overlapping by `overlapCm`, nominal scale, a wire in the middle
// of every overlap.
RulerStripe NominalRuler(int dpi, int cameras, int pixels, double overlapCm);

// Draws the stripe (gray, camera pixel counts set). False when it cannot be allocated.
bool RenderRulerStripe(const RulerStripe& ruler, CPicture& picture);

// The centres (camera pixels, pixel centres at integers) of the marks camera `camera`
// shows whole, left to right.
std::vector<double> RulerMarkCentres(const RulerStripe& ruler, int camera);

}  // namespace qx::testing
