#pragma once

// The contact-image-sensor side of the calibration scanner model: which families image
// through CIS boards, how their inquiry page says so, how their analogue front end takes
// the gain/offset words, and the centimetre ruler their lens correction measures. Used by
// calibration_scanner_model.cpp only.

#include "testing/calibration_optics_model.h"
#include "testing/calibration_scanner_model_motors.h"

namespace qx::testing {

// The scanner type the family's inquiry page 0xC1 carries at byte 4: 7 for a sheet-fed
// CIS scanner, 8 for a CIS flat-bed; 0 for the CCD families, whose page stays as it is.
int ModelCisScannerType(int family);

// The CIS front end: one record (red) drives all three colours of a colour scan, as the
// light-current calibration writes it; offset code o gives a level (o - 86) / 2, so the
// search's start code 120 puts the dark level (with the truth's few levels) above the
// search's floor of 18, and the estimating calibration's steps of a few codes move the
// dark level by more than its measurement's rounding; gain code g a factor 0.5 + g / 128.
CalibrationOpticsModel::FrontEndWords ModelCisFrontEndWords();

// The sheet's centimetre ruler as the lens correction reads it: its reference line is the
// sheet's horizontal line (darkened here too, as the drawn bar code's paper covers the
// line in the last camera's strip), with short marks 0.3 mm wide and 0.06 inch tall, one
// every centimetre across the sheet from 0.5 cm on, centred a fifth of an inch above the
// line's top. Worked out per pixel at the pixel's own width, as the marks are finer than
// the drawn sheet; none for a family whose sheet has no horizontal line.
struct ModelCisRuler {
  double markTop = 0.0, markBottom = 0.0;  // inches down the sheet
  double lineTop = 0.0, lineBottom = 0.0;
  bool Has() const { return markBottom > markTop; }
  static ModelCisRuler For(int family);
  // The reflectance r of a sheet point darkened by the marks: xInch across the page, yInch
  // down it, a pixel `pixelInch` wide.
  double Darken(double r, double black, double xInch, double yInch, double pixelInch) const;
};

}  // namespace qx::testing
