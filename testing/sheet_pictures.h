#pragma once

// What a host's scans of the calibration scanner model's sheet show: bands of the sheet
// scanned through the flat interface alone (the window block as long as inquiry page 0xC1
// says, SET WINDOW, SCAN, READ until the end of the medium), and what they are measured
// for: each camera's white and black, the white's flatness across the page, the marks that
// cross the joins between the cameras (the horizontal line, the ruler's ticks, the 45°
// lines), whole-pixel jumps of the 45° lines away from the joins and the colour target's
// gray patches. Used by the whole calibration runs (calibration/runner/whole_run_test.cpp).

#include <array>
#include <string>
#include <vector>

#include "testing/netpbm.h"

namespace qx::testing {

class CalibrationScannerModel;

// A band of the sheet as the host received it: 8-bit RGB at `dpi` both ways, from the
// sheet's left edge and `topInch` down it.
struct SheetBand {
  int dpi = 0;
  double topInch = 0.0;
  Raster picture;
};

// Scans the band [topInch, topInch + heightInch) of the sheet across the scanner's whole
// width in 24-bit colour at `dpi`. Empty (width 0) on a failure, with the failing call and
// its result in `error`.
SheetBand ScanSheetBand(int handle, int dpi, double topInch, double heightInch, std::string& error);

// The centres of the dark marks that cross rows [y0, y1) of a picture, in pixels from its
// left edge: per mark the darkness-weighted mean of its columns (darkness against the
// picture's paper, summed over the rows).
std::vector<double> MarkCentres(const Raster& picture, int y0, int y1);

// The measures of a sheet's pictures. Levels are 8-bit; positions and steps in pixels of
// the picture's resolution; a step is the right camera's minus the left camera's.
struct SheetPictureFigures {
  int dpi = 0;
  std::vector<double> joinsPx;  // where the cameras meet in the picture
  std::vector<std::array<double, 3>> white, black;  // per camera, red, green, blue
  double whiteFlatness = 0.0;  // largest less smallest green mean of 1/8 inch columns
  // Largest less smallest camera in any channel: white and black.
  double whiteCameras = 0.0, blackCameras = 0.0;
  // Largest distance of a channel from its camera's mean of the three: white and black.
  double whiteCast = 0.0, blackCast = 0.0;
  std::array<double, 3> meanBlack{};  // the band's black over every camera
  std::vector<double> lineStep;   // per join: the horizontal line's centre row
  std::vector<double> tickStep;   // per join: the ticks' span across it less the same span elsewhere
  std::vector<double> slantStep;  // per join: the 45° lines' place (none on a sheet without)
  // The 45° lines at the second resolution (0: not scanned): the columns where they all
  // jump by a whole pixel away from the joins.
  int slantDpi = 0;
  std::vector<double> jumpsAwayPx;
  // The colour target's gray patches: the largest less smallest channel of a patch (none
  // on a sheet without a target).
  double grayTint = -1.0;
  int grayPatches = 0;
};

// Scans the family's sheet as laid out for its model (white and black patches, the marks'
// band, the 45° lines at `slantDpi` too when not 0, the colour target's gray patches) at
// `dpi` and measures it; false with `error` when a scan fails. The joins are `joinsPx`
// (pixels at `dpi`); with none given they are found in the white where the model puts
// them, which needs cameras whose levels differ (an uncalibrated scanner's). With
// `pictureFolder` not empty the bands are written there as PPM files named `prefix` and the
// band.
bool MeasureSheetPictures(int handle, const CalibrationScannerModel& model, int dpi, int slantDpi,
                          const std::vector<double>& joinsPx, SheetPictureFigures& figures, std::string& error,
                          const std::string& pictureFolder = "", const std::string& prefix = "");

// Per join (pixels along the band), how far the marks right of it stand from where those
// left of it put them: the span from the nearest mark left of the join's guard to the
// nearest right of it, less the median span of as many marks away from the joins that
// starts on a mark of the same kind (every other mark). A CIS sheet's marks' band alternates
// the ruler's marks and the alignment's ticks, whose centres need not stand exactly half a
// pitch apart; against a single pitch that offset would read as a step at a join where the
// marks go on without one. `centres` are the marks' centres in ascending order, at `dpi`;
// NAN where a join lacks a mark on a side or a like span elsewhere.
std::vector<double> MarkStepsAcrossJoins(const std::vector<double>& centres, const std::vector<double>& joinsPx,
                                         int dpi);

// The figures as one line each for the record.
std::string DescribeSheetPictures(const SheetPictureFigures& figures);

}  // namespace qx::testing
