/*
 * Builds the table either as a straight line or as a power curve, and rounds it to bytes on
 * request. The constructor ends in SetGamma, so a table is filled from the start.
 */
#include "calibration/toolkit/gamma_curve.h"

#include <algorithm>
#include <cmath>

CGammaCurve::CGammaCurve(int count) : m_table(static_cast<std::size_t>(std::max(count, 0)), 0.0) {
  SetGamma(1.0);
}

void CGammaCurve::SetGamma(double gamma) {
  // Must be stored before the curve is calculated, which reads m_gamma.
  m_gamma = std::clamp(gamma, 0.1, 9.0);
  if (std::fabs(gamma - 1.0) <= 0.00001) {
    MakeLinear();
  } else {
    CalculateGammaCurve();
  }
}

void CGammaCurve::MakeLinear() {
  const double n = static_cast<double>(m_table.size());
  for (std::size_t i = 0; i < m_table.size(); ++i) m_table[i] = static_cast<double>(i) * 256.0 / n;
}

void CGammaCurve::CalculateGammaCurve() {
  // A table of one entry has no span: its entry is the start of the curve.
  const double last = std::max<double>(static_cast<double>(m_table.size()) - 1.0, 1.0);
  for (std::size_t i = 0; i < m_table.size(); ++i) {
    // With 256 entries and gamma 2, entry 64 becomes sqrt(64 / 255) * 255, about 127.7, and leaves
    // GetGammaCurve as 128.
    const double v = std::pow(static_cast<double>(i) / last, 1.0 / m_gamma) * 255.0;
    m_table[i] = std::clamp(v, 0.0, 255.0);
  }
}

void CGammaCurve::GetGammaCurve(unsigned char* out) const {
  for (std::size_t i = 0; i < m_table.size(); ++i) {
    out[i] = static_cast<unsigned char>(std::clamp(m_table[i] + 0.5, 0.0, 255.0));
  }
}

void CGammaCurve::GetBCCurve(unsigned char* out, int brightness, int contrast) const {
  // 255 - 2 contrast is odd for every integer contrast, so never 0.
  const double span = 255.0 - 2.0 * contrast;
  for (std::size_t i = 0; i < m_table.size(); ++i) {
    // Contrast 20 gives a span of 215: entry 20 maps to 0 and entry 235 to 255, before brightness
    // shifts both.
    const double v = (m_table[i] - contrast) * 255.0 / span + brightness + 0.5;
    out[i] = v < 0 ? 0 : v > 255 ? 255 : static_cast<unsigned char>(v);
  }
}
