#pragma once

// The centimetre ruler of the calibration scanner model's sheet, which the lens correction
// measures: short dark vertical marks one centimetre apart across the sheet, a fifth of an
// inch above the top of the sheet's horizontal line (the mechanical marks' line, which is
// the ruler's reference line; on a CIS sheet the alignment marks' line, with the marks at
// the whole centimetres between the alignment's longer ticks). The marks are worked out per pixel at the pixel's own width,
// finer than the drawn sheet, so a camera sees their centres to a fraction of a pixel.
// Used by calibration_scanner_model.cpp and its test.

namespace qx::testing {

struct ModelRuler {
  // The marks' rows, inches down the sheet; none when bottom is not below top.
  double markTop = 0.0, markBottom = 0.0;
  double firstMarkInch = 0.5 / 2.54;  // the first mark's centre from the sheet's left edge
  double pitchInch = 1.0 / 2.54;
  double markWidthInch = 0.3 / 25.4;
  // The family's ruler: above its sheet's horizontal line, none without one.
  static ModelRuler For(int family);
  // The reflectance r of the sheet point at xInch (the pixel's left edge, `pixelInch` wide)
  // and yInch, darkened towards `black` by the part of the pixel a mark covers.
  double Darken(double r, double black, double xInch, double yInch, double pixelInch) const;
  // Whether Darken can darken any pixel of the row at yInch (a line's drawing skips it if not).
  bool Touches(double yInch, double pixelInch) const {
    return pixelInch > 0.0 && yInch >= markTop && yInch < markBottom;
  }
};

}  // namespace qx::testing
