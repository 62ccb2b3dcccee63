#include "testing/calibration_scanner_model_kplate.h"

#include <algorithm>

namespace qx::testing {

namespace {
constexpr double kColourRowMm = 0.25;  // the red row above green, the blue one below
constexpr double kHalfLineMm = 0.2, kUprightMm = 1.5, kApartMm = 0.86;
}  // namespace

ModelKPlate::ModelKPlate(Side side, int blackLast, int plateFirst, int plateLast, int imageFirst, int imageLast,
                         int pixels, int dpi)
    : m_side(side), m_designFirst(plateFirst), m_designLast(plateLast), m_pixelMm(25.4 / dpi) {
  if (side == Side::kLeft) {
    m_plateFirst = blackLast + 1;
    m_plateLast = plateLast;
    m_edgeFirst = plateLast + 1;
    m_edgeLast = imageFirst - 1;
  } else {
    m_edgeFirst = imageLast + 1;
    m_edgeLast = plateFirst - 1;
    m_plateFirst = plateFirst;
    m_plateLast = pixels - 1;
  }
}

std::optional<double> ModelKPlate::Reflectance(int pixel, double heightMm, int colour) const {
  if (pixel >= m_edgeFirst && pixel <= m_edgeLast) return kKPlateDark;
  if (pixel < m_plateFirst || pixel > m_plateLast) return std::nullopt;
  const bool left = m_side == Side::kLeft;
  const double widthMm = (m_designLast - m_designFirst + 1) * m_pixelMm;
  const double h = heightMm + (colour == 0 ? kColourRowMm : colour == 2 ? -kColourRowMm : 0.0);
  const double upright = left ? kUprightMm : widthMm - kUprightMm;
  const double slanted = left ? upright + kApartMm + h : upright - kApartMm - h;
  // The part of the pixel's width that the lines cover.
  const double mm = (pixel - m_designFirst + 0.5) * m_pixelMm;
  const double a = mm - m_pixelMm / 2, b = mm + m_pixelMm / 2;
  double dark = 0.0;
  for (const double c : {upright, slanted}) dark += std::max(0.0, std::min(b, c + kHalfLineMm) - std::max(a, c - kHalfLineMm));
  return kKPlateWhite + (kKPlateDark - kKPlateWhite) * std::min(dark / m_pixelMm, 1.0);
}

}  // namespace qx::testing
