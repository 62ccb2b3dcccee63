#pragma once

// The marks a CIS family's calibration sheet carries for the alignment task, in the band
// from the ruler to the end of the slanted lines: centimetre ticks across the ruler, a
// horizontal line below them and, below that, thin lines falling at 45 degrees, so that a
// pixel across shows as a line down. Worked out per pixel (finer than any drawn sheet).
// Used by calibration_scanner_model.cpp and its test.

namespace qx::testing {

struct ModelAlignmentMarks {
  // Inches down the page; all 0 for a family without an alignment task.
  double tickTop = 0.0, tickBottom = 0.0;
  double lineTop = 0.0, lineBottom = 0.0;
  double slantTop = 0.0, slantBottom = 0.0;
  bool Has() const { return slantBottom > slantTop; }
  static ModelAlignmentMarks For(int family);
  // The reflectance r of the sheet point xInch across, yInch down the page, seen by a
  // pixel `pixelInch` wide, with the marks' ink `black`. The horizontal line is worked out
  // over the `sweptInch` of sheet below yInch that passes the pixel during its line (the
  // paper moves on while the sensor collects its light), so its edges fall between rows.
  double Darken(double r, double black, double xInch, double yInch, double pixelInch, double sweptInch) const;
  // Whether Darken can darken any pixel of the row at yInch (a line's drawing skips it if not).
  bool Touches(double yInch) const { return Has() && yInch >= tickTop && yInch < slantBottom; }
};

}  // namespace qx::testing
