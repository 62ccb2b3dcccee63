#include "testing/calibration_scanner_model_kplate.h"

#include <algorithm>

namespace qx::testing {

ModelKPlate::ModelKPlate(Side side, int blackLast, int plateFirst, int plateLast, int imageFirst, int imageLast,
                         int pixels, int dpi)
    : m_side(side) {
  // Lines 1/75 inch wide: wider than the darkness a position search asks for (dpi / 125
  // pixels) at every resolution.
  m_lineWidth = std::max(3, dpi / 75);
  const int length = plateLast - plateFirst + 1;
  for (int i = 0; i < 2; ++i) m_line[i] = plateFirst + length * (i + 1) / 3 - m_lineWidth / 2;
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
  for (const int line : m_line)
    if (pixel >= line && pixel < line + m_lineWidth) return kKPlateDark;
  return kKPlateWhite;
}

}  // namespace qx::testing
