#include "testing/calibration_scanner_model_ruler.h"

#include <algorithm>
#include <cmath>

#include "testing/calibration_scanner_model_alignment.h"
#include "testing/calibration_scanner_model_motors.h"

namespace qx::testing {

namespace {
// Marks 0.06 inch long, centred a fifth of an inch above the reference line's top.
constexpr double kAboveLineInch = 0.2;
constexpr double kMarkLengthInch = 0.06;
}  // namespace

ModelRuler ModelRuler::For(int family) {
  ModelRuler ruler;
  const ModelMechanicalMarks marks = ModelMechanicalMarks::For(family);
  const ModelAlignmentMarks alignment = ModelAlignmentMarks::For(family);
  double lineTop = marks.lineTop;
  if (marks.lineHeight <= 0.0) {
    if (!alignment.Has()) return ruler;
    // A CIS sheet's reference line is the alignment marks' line. Its marks stand at the
    // whole centimetres, between the alignment's ticks (at the middle of every centimetre),
    // which are too long for the lens correction and which it passes over; the alignment
    // task in turn passes over marks this short.
    lineTop = alignment.lineTop;
    ruler.firstMarkInch = 1.0 / 2.54;
  }
  const double centre = lineTop - kAboveLineInch;
  ruler.markTop = centre - kMarkLengthInch / 2;
  ruler.markBottom = centre + kMarkLengthInch / 2;
  return ruler;
}

double ModelRuler::Darken(double r, double black, double xInch, double yInch, double pixelInch) const {
  if (yInch < markTop || yInch >= markBottom || pixelInch <= 0.0) return r;
  // The nearest mark to the pixel's centre; a pixel is far narrower than the pitch.
  const double k = std::round((xInch + pixelInch / 2 - firstMarkInch) / pitchInch);
  if (k < 0) return r;
  const double centre = firstMarkInch + k * pitchInch;
  const double covered = std::min(xInch + pixelInch, centre + markWidthInch / 2) - std::max(xInch, centre - markWidthInch / 2);
  return covered > 0.0 ? r + (black - r) * std::min(covered / pixelInch, 1.0) : r;
}

}  // namespace qx::testing
