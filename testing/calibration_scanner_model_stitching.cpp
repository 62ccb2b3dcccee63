#include "testing/calibration_scanner_model_stitching.h"

#include <cmath>
#include <utility>

#include "testing/calibration_scanner_model_motors.h"

namespace qx::testing {

namespace {

// The stitching sheet's proportions (as testing/stitching_sheet.h draws it for the
// automatic stitch's own tests): at its seam the diagonal lies 0.26 inch below the line's
// top, 0.02 inch thick down a column, and reaches a tenth of an inch either side. The
// re-check looks for it from 0.16 inch below the line's bottom, so a seam may lie some
// 0.08 inch left or 0.1 inch right of where it is drawn.
constexpr double kDropInch = 0.26;
constexpr double kThickInch = 0.02;
constexpr double kHalfInch = 0.1;

// The share of a pixel square h wide in which (y - x), taken from the pixel's centre, lies
// below z: x and y spread evenly over the pixel, so their difference spreads as a triangle
// over [-h, h].
double BelowOnSquare(double z, double h) {
  if (z <= -h) return 0.0;
  if (z >= h) return 1.0;
  return z <= 0.0 ? (z + h) * (z + h) / (2 * h * h) : 1.0 - (h - z) * (h - z) / (2 * h * h);
}

}  // namespace

ModelStitchingDiagonals ModelStitchingDiagonals::For(int family, std::vector<double> seamsInch) {
  ModelStitchingDiagonals diagonals;
  const ModelMechanicalMarks marks = ModelMechanicalMarks::For(family);
  if (!marks.Has()) return diagonals;
  diagonals.lineTop = marks.lineTop;
  diagonals.seams = std::move(seamsInch);
  return diagonals;
}

bool ModelStitchingDiagonals::Touches(double yInch, double pixelInch) const {
  if (lineTop <= 0.0 || pixelInch <= 0.0 || seams.empty()) return false;
  const double row = lineTop + kDropInch;  // the diagonal's top at its seam
  return yInch + pixelInch >= row - kHalfInch && yInch <= row + kHalfInch + kThickInch;
}

double ModelStitchingDiagonals::Darken(double r, double black, double xInch, double yInch, double pixelInch) const {
  if (r < black || !Touches(yInch, pixelInch)) return r;
  const double row = lineTop + kDropInch;
  const double x = xInch + pixelInch / 2, y = yInch + pixelInch / 2;
  for (const double seam : seams) {
    if (std::fabs(x - seam) > kHalfInch) continue;
    // Dark where the point lies 0 to kThickInch below the line falling to the right.
    const double u = y - row - (x - seam);
    const double covered = BelowOnSquare(kThickInch - u, pixelInch) - BelowOnSquare(-u, pixelInch);
    return r + (black - r) * covered;
  }
  return r;
}

}  // namespace qx::testing
