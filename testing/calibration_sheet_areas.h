#pragma once

// The calibration sheet down the page as the optics model images it: areas of their own
// reflectance (the white and black areas, the white and black patches) over the paper,
// and column faults across them: dust specks and scratches, coloured and level stripes,
// saturated and dead columns. Positions down the sheet are inches from its leading edge;
// columns are pixels of the whole line (all cameras).
//
// Also the sub-segment layout reply (READ BUFFER 231) that a scanner gives for its
// cameras, so a test serves the layout the dust reduction walks.

#include <cstdint>
#include <vector>

#include "testing/fake_network_scanner.h"

namespace qx::testing {

struct SheetArea {
  double top = 0.0, height = 0.0;
  double reflectance = 0.0;
};

enum class SheetDefectKind {
  kDust,          // the reflectance times `factor` in a speck of `height` inches
  kScratch,       // the reflectance times `factor` down the defect's whole height
  kColourStripe,  // one channel (`channel`) times `factor`
  kLevelStripe,   // every channel times `factor`
  kSaturated,     // the sensor column is stuck at 255
  kDead,          // the sensor column gives no signal: the offset alone
};

struct SheetDefect {
  SheetDefectKind kind = SheetDefectKind::kDust;
  int column = 0;
  int width = 1;  // columns
  double top = 0.0, height = 1e9;
  int channel = 0;  // colour stripes: 0 red, 1 green, 2 blue (gray follows green)
  double factor = 1.0;
};

class CalibrationSheetAreas {
 public:
  // What the model draws for a pixel: a reflectance, or the column's stuck level.
  enum class Column { kLit, kSaturated, kDead };

  double paper = 0.85;
  std::vector<SheetArea> areas;  // a later area is drawn over an earlier one
  std::vector<SheetDefect> defects;

  // The reflectance at `y` inches of line column `column` in `colour` (0..2, 3 gray),
  // and whether the column is stuck.
  double Reflectance(double y, int column, int colour, Column& state) const;

  // The sheet the basic calibration expects: a white area from `whiteTop` of
  // `whiteHeight` inches, the black area right after it of `blackHeight` inches.
  static CalibrationSheetAreas WhiteThenBlack(double whiteTop, double whiteHeight, double blackHeight,
                                              double white = 0.90, double black = 0.03);
};

// READ BUFFER 231's reply: cameras, segments and sub-segments per segment, then per camera
// its number and one pixel count per segment and sub-segment (all 16-bit big-endian).
Bytes SubsegmentLayoutReply(const std::vector<std::vector<int>>& countsPerCamera, int segments, int subsegments);

}  // namespace qx::testing
