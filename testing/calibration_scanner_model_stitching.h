#pragma once

// The stitching sheet's diagonals on the calibration scanner model's sheet: below the
// sheet's horizontal line, a short 45-degree line crosses each seam between two cameras,
// falling to the right, so that the automatic stitch's re-check can tell from it how many
// pixels the two cameras share. Worked out per pixel over the pixel's own square (finer
// than the drawn sheet), so a camera sees the line's rows to a fraction of a pixel.
// Used by calibration_scanner_model.cpp only.

#include <vector>

namespace qx::testing {

struct ModelStitchingDiagonals {
  // Inches down the page of the horizontal line's top; 0: the family's sheet has none.
  double lineTop = 0.0;
  // Inches across the page of each seam, where its diagonal is centred.
  std::vector<double> seams;
  // The family's diagonals at `seamsInch`; none without the sheet's horizontal line.
  static ModelStitchingDiagonals For(int family, std::vector<double> seamsInch);
  // The reflectance r of the sheet pixel whose top-left corner lies xInch across and
  // yInch down the page, `pixelInch` square, darkened towards `black` by the part of it a
  // diagonal covers.
  double Darken(double r, double black, double xInch, double yInch, double pixelInch) const;
  // Whether Darken can darken any pixel of the row at yInch (a line's drawing skips it if not).
  bool Touches(double yInch, double pixelInch) const;
};

}  // namespace qx::testing
