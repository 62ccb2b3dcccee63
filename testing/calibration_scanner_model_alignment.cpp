#include "testing/calibration_scanner_model_alignment.h"

#include <algorithm>
#include <cmath>

#include "calibration/toolkit/calibration_setup.h"
#include "calibration/toolkit/sheet_layout.h"

namespace qx::testing {
namespace {

constexpr double kMmPerInch = 25.4;
// The ticks (5 mm long, 0.3 mm wide, at the middle of every centimetre) end 2.5 mm above
// the 1 mm line, whose centre lies 16 mm into the ruler's band: the task looks for them
// 5 mm above the line's centre.
constexpr double kTickFromRulerMm = 8.0;
constexpr double kTickMm = 5.0;
constexpr double kTickWidthMm = 0.3;
constexpr double kTickPitchMm = 10.0;
constexpr double kLineFromRulerMm = 15.5;
constexpr double kLineMm = 1.0;
// The slanted lines: 0.5 mm down a column (the task takes 0.01 to 0.03 inch), 2.54 mm
// apart (it takes less than 0.2 inch).
constexpr double kSlantMm = 0.5;
constexpr double kSlantPitchMm = 2.54;

// The dark length in [0, u) of a pattern dark on [start, start + width) of every period.
double DarkBelow(double u, double period, double start, double width) {
  const double cycles = std::floor(u / period);
  return cycles * width + std::clamp(u - cycles * period - start, 0.0, width);
}

}  // namespace

ModelAlignmentMarks ModelAlignmentMarks::For(int family) {
  SheetSetup layout;
  ModelAlignmentMarks marks;
  if (!CalibrationSetup::FillAlignmentCalibration(family) || !layout.SelectFamily(family) ||
      !layout.m_Ruler.m_bValid || !layout.m_SlantedLines.m_bValid)
    return marks;
  const double ruler = layout.m_Ruler.m_dY;
  marks.tickTop = ruler + MM2INCH(kTickFromRulerMm);
  marks.tickBottom = marks.tickTop + MM2INCH(kTickMm);
  marks.lineTop = ruler + MM2INCH(kLineFromRulerMm);
  marks.lineBottom = marks.lineTop + MM2INCH(kLineMm);
  marks.slantTop = layout.m_SlantedLines.m_dY;
  marks.slantBottom = layout.m_SlantedLines.m_dY + layout.m_SlantedLines.m_dHeight;
  return marks;
}

double ModelAlignmentMarks::Darken(double r, double black, double xInch, double yInch, double pixelInch,
                                   double sweptInch) const {
  if (!Has() || yInch < tickTop || yInch >= slantBottom || r < black) return r;
  if (sweptInch > 0.0 && yInch + sweptInch > lineTop && yInch < lineBottom) {
    const double covered = std::min(yInch + sweptInch, lineBottom) - std::max(yInch, lineTop);
    return r + (black - r) * std::min(covered / sweptInch, 1.0);
  }
  const double a = (xInch - pixelInch / 2) * kMmPerInch, b = (xInch + pixelInch / 2) * kMmPerInch;
  double dark = 0.0;
  if (yInch < tickBottom) {
    const double start = (kTickPitchMm - kTickWidthMm) / 2;
    dark = DarkBelow(b, kTickPitchMm, start, kTickWidthMm) - DarkBelow(a, kTickPitchMm, start, kTickWidthMm);
  } else if (yInch >= slantTop) {
    // Dark where (y - x) falls in the first kSlantMm of a pitch: lines falling to the right.
    const double y = yInch * kMmPerInch;
    dark = DarkBelow(y - a, kSlantPitchMm, 0.0, kSlantMm) - DarkBelow(y - b, kSlantPitchMm, 0.0, kSlantMm);
  }
  return r + (black - r) * std::clamp(dark / (b - a), 0.0, 1.0);
}

}  // namespace qx::testing
