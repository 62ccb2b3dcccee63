#pragma once

// The band a flat-bed scanner sees across the sheet's leading edge when it calibrates its
// first scan line: the dark carriage area before the sheet, the sheet from `edgeInch` on,
// and the sheet's first printed line, a dark band across the whole width centred at
// `lineInch` (inches from the band's top). Rows are box-filtered, so the line's centre
// lands with sub-pixel accuracy.

#include "calibration/toolkit/picture.h"
#include "testing/fake_network_scanner.h"

namespace qx::testing {

struct FirstLineBand {
  int dpi = 100;
  double widthInch = 2.0;
  double heightInch = 3.0;
  double edgeInch = 0.2;
  double lineInch = 0.3325;
  double lineThickInch = 0.02;
  int platen = 30;
  int sheet = 225;
  int ink = 20;
  bool rgb = true;
  bool line = true;  // false: a sheet without a first line
};

// Draws the band into `picture` (one camera). False when it cannot be allocated.
bool RenderFirstLineBand(const FirstLineBand& band, CPicture& picture);
// The band's bytes row by row, as the fake scanner hands out a scan page.
Bytes FirstLineBandBytes(const FirstLineBand& band);

}  // namespace qx::testing
