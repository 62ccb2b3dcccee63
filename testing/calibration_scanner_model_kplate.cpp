#include "testing/calibration_scanner_model_kplate.h"

#include <algorithm>

namespace qx::testing {

ModelKPlate::ModelKPlate(Side side, int blackLast, int plateFirst, int plateLast, int imageFirst, int imageLast,
                         int pixels, int dpi)
    : m_side(side) {
  // Lines 1/75 inch wide: wider than the darkness a position search asks for (dpi / 125
  // pixels) at every resolution, and than the 0.3 mm a line of the mechanical
  // calibration must exceed; 0.86 mm apart, centre to centre.
  m_lineWidth = std::max(3.0, dpi / 75.0);
  m_line[0] = plateFirst + (plateLast - plateFirst + 1) / 3 + 0.5;
  m_line[1] = m_line[0] + kKPlateLineSpacingMm * dpi / 25.4;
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

std::optional<double> ModelKPlate::Reflectance(int pixel) const {
  if (pixel >= m_edgeFirst && pixel <= m_edgeLast) return kKPlateDark;
  if (pixel < m_plateFirst || pixel > m_plateLast) return std::nullopt;
  double covered = 0.0;
  for (const double centre : m_line)
    covered += std::max(0.0, std::min(pixel + 1.0, centre + m_lineWidth / 2) - std::max(pixel + 0.0, centre - m_lineWidth / 2));
  return kKPlateWhite + (kKPlateDark - kKPlateWhite) * std::min(covered, 1.0);
}

}  // namespace qx::testing
