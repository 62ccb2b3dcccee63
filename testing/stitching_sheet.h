#pragma once

// The stitching sheet as a row of cameras scans it, for the automatic-stitch tests and
// benchmark: a dark horizontal line across all seams, a short 45-degree diagonal crossing
// each seam below it, and a row of vertical lines one centimetre apart above it.
//
// Each camera sees the sheet shifted against its left neighbour: at seam i the right
// camera sees it `overlap[i]` pixels further right (the stitch correction that mends it)
// and `alignment[i]` rows higher (left line row minus right line row). Pixels are
// sampled through a blur (`blur` pixels wide, 1: each pixel's own area), so fractional
// shifts land with sub-pixel accuracy.

#include <cstdint>
#include <vector>

#include "calibration/toolkit/picture.h"

class CScanner;

namespace qx::testing {

struct StitchingSheet {
  int dpi = 200;
  std::vector<int> cameraPixels = {600, 600, 600};
  std::vector<double> overlap;    // per seam, pixels; missing entries 0
  std::vector<double> alignment;  // per seam, rows; missing entries 0
  double heightInch = 2.0;
  double lineTop = -1.0;        // sheet row of the horizontal line's top; -1: one inch
  double lineThick = -1.0;      // rows; -1: dpi / 50
  double diagonalDrop = -1.0;   // rows from the line's top to the diagonal at the seam; -1: 0.26 x dpi
  double diagonalThick = -1.0;  // rows, measured down a column; -1: dpi / 50
  double diagonalHalf = -1.0;   // columns either side of the seam; -1: dpi / 10
  std::vector<double> extraDiagonals;  // sheet columns of further diagonals (as at a seam)
  double verticalPitch = -1.0;  // pixels; -1: one centimetre
  double verticalWidth = 4.0;   // pixels
  // Sheet column of one vertical line; -1: half a pitch left of the first seam.
  double verticalPhase = -1.0;
  bool verticalLines = true;
  double blur = 3.0;  // pixels
  int white = 220;
  int black = 20;
};

// The sheet's picture: gray, one byte a pixel, camera pixel counts set, every byte
// received. False when it cannot be allocated.
bool RenderStitchingSheet(const StitchingSheet& sheet, CPicture& picture);

// The same rows as one scanned page.
std::vector<std::uint8_t> StitchingSheetBytes(const StitchingSheet& sheet);

// The inquiry pages of a sheet-fed scanner that the automatic stitch reads, set on the
// scanner object so that analysis runs need no device.
struct SheetScannerPages {
  int cameras = 3;
  double widthInch = 36.0;
  int dpi = 200;           // physical resolution
  int family = 0;          // software-scanner family (0: none of the named models)
  bool cis = false;        // scanner type 7 (CIS) instead of 2
  bool software = false;   // page 0xC1 byte 124 bit 0
  int transfer = 65536;    // bytes a read may carry
  int generation = 0;
  std::vector<int> modeDpis;  // CIS modes, lowest bit first (none: one mode)
};
void DescribeSheetScanner(const SheetScannerPages& pages, CScanner& scanner);

}  // namespace qx::testing
