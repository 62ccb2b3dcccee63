#pragma once

// The automatic stitch as the continuous-scan stitch and alignment test uses it for its
// last step: one scan of the centimetre pattern through an automatic-stitch object of its
// own, then that object's vertical alignment per join and its stitch from the pattern's
// diagonal lines. The test owns the sequence and every decision (limits, codes, the
// values written per CIS mode); the object behind this seam only scans and measures.
//
// The seam keeps the test apart from the automatic stitch's own files: the test uses
// CAutoStitchOsaCheck, its tests a double.

#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/picture.h"
#include "calibration/toolkit/sheet_layout.h"

class IOsaStitchCheck {
 public:
  virtual ~IOsaStitchCheck() = default;

  // Creates the automatic-stitch object on the scanner of `handle`: its vertical-
  // alignment limit, the sheet layout (null: none), opened by handle, initialised, 600
  // dpi selected on its scanner and its centimetre-pattern flag set. 0 or a failure; the
  // other calls are made only after a 0, and End after every Begin.
  virtual int Begin(int handle, double verticalAlignmentLimit, const CSheetLayout* layout) = 0;
  // The scanner's own adjustment and stitch, through the object's adjust command (gray-
  // only scanners).
  virtual int AdjustAndStitch() = 0;
  // Scans the stitching sheet (here the centimetre pattern); 0 or the scan's failure.
  virtual int ScanSheet() = 0;
  // The object's picture of the last scan; null before one.
  virtual CPicture* Picture() = 0;
  // Seven stitch values the analysis starts from (the scanner's current ones).
  virtual void SetStitch(const int* seven) = 0;
  // False when the picture is not the chart.
  virtual bool AnalysePicture() = 0;
  // The vertical alignment of join j (0 .. 6), pixels.
  virtual double VerticalAlignment(int join) = 0;
  virtual void StitchFromDiagonalLines() = 0;
  // The stitch of join j (0 .. 6) at the picture's resolution.
  virtual double Stitch(int join) = 0;
  // Destroys the object.
  virtual void End() = 0;
};
