#pragma once

// The stitch band of the calibration sheet as one camera joint shows it, for the
// alignment tests: from the top a white margin, centimetre ticks (vertical strokes 5 mm
// long, 1 cm apart), a white band, the dark horizontal line and a field of thin lines
// sloping one line down per pixel to the right. The part is 2 x dpi pixels wide, its
// left half camera `area`, its right half camera `area + 1`.
//
// The right camera sees the sheet shifted: `overlap` pixels to the right (the stitching
// correction that mends it) and `offset` lines down (the alignment correction). Pixels
// are box-filtered, so fractional features and shifts land with sub-pixel accuracy.

#include <string>
#include <vector>

#include "calibration/toolkit/picture.h"

namespace qx::testing {

struct StitchBand {
  int dpi = 200;
  double heightInch = 2.0;
  double overlap = 0.0;  // pixels
  double offset = 0.0;   // lines
  double lineTop = 200.0;     // sheet row of the horizontal line's top edge
  double lineThick = 4.0;     // rows
  double tickPitch = -1.0;    // pixels; -1: one centimetre
  double tickWidth = 3.0;
  double tickLength = -1.0;   // rows; -1: five millimetres
  // Sheet column of a tick; the others follow at the pitch. -1: half a pitch left of the
  // joint, so that no tick lies on it.
  double tickPhase = -1.0;
  // When not empty, the only tick columns (sheet pixels).
  std::vector<double> ticks;
  double slopeTop = 220.0;    // first sheet row of the sloped lines
  double slopeSpacing = 30.0; // rows between sloped lines
  double slopeThick = 4.0;    // rows
  // Spacing of the lines the right camera sees; -1: slopeSpacing. Another spacing makes
  // the row differences across the joint wander (an alignment amplitude).
  double rightSlopeSpacing = -1.0;
  int white = 220;
  int black = 20;
};

// Draws the part into `part` (gray, camera pixel counts set). False when it cannot be
// allocated.
bool RenderStitchPart(const StitchBand& band, int area, CPicture& part);

// Renders the parts of `areas` joints and saves them as the alignment task's stored
// scans ("StitchArea_AB.tif", ...) in `folder`. False when one cannot be written.
bool WriteStitchLoadScans(const std::vector<StitchBand>& areas, const std::string& folder);

}  // namespace qx::testing
