/*
 * Builds, inverts and chains rotation-and-shift transforms in single precision, holding the
 * rotation as its sine and cosine.
 */
#include "formats/stitch_mapper.h"

#include <cmath>

namespace QX {

std::int32_t CMapper::Set(int x1, int y1, int x2, int y2, int tx1, int ty1, int tx2, int ty2) {
  const std::int32_t ax = x2 - x1;
  const std::int32_t ay = y2 - y1;
  const std::int32_t bx = tx2 - tx1;
  const std::int32_t by = ty2 - ty1;
  const float lengths = std::sqrt(static_cast<float>(ax * ax + ay * ay)) * std::sqrt(static_cast<float>(bx * bx + by * by));
  if (!(lengths > 0.0f)) return 1;
  // Dot and cross product over both lengths: directions (10, 0) and (0, 20) give 0 / 200 and 200 /
  // 200, a quarter turn.
  m_fCos = static_cast<float>(ax * bx + ay * by) / lengths;
  m_fSin = static_cast<float>(ax * by - ay * bx) / lengths;
  const float fx = static_cast<float>(x1);
  const float fy = static_cast<float>(y1);
  // The shift is what the rotated first point still lacks to reach its target.
  m_fOffsetX = static_cast<float>(tx1) - (m_fCos * fx - m_fSin * fy);
  m_fOffsetY = static_cast<float>(ty1) - (m_fSin * fx + m_fCos * fy);
  return 0;
}

CMapper CMapper::Reverse() const {
  // Turning back negates the sine; the offset has to be turned back as well before it is negated.
  return CMapper(-m_fSin, m_fCos, -(m_fOffsetX * m_fCos + m_fOffsetY * m_fSin), -(m_fOffsetY * m_fCos - m_fOffsetX * m_fSin));
}

CMapper CMapper::Combine(const CMapper& next) const {
  // The angles add up, and this offset passes through `next` like any point.
  return CMapper(m_fSin * next.m_fCos + m_fCos * next.m_fSin, m_fCos * next.m_fCos - m_fSin * next.m_fSin,
                 m_fOffsetX * next.m_fCos - m_fOffsetY * next.m_fSin + next.m_fOffsetX,
                 m_fOffsetX * next.m_fSin + m_fOffsetY * next.m_fCos + next.m_fOffsetY);
}

double CMapper::AngleDegrees() const {
  const float pi = 3.1415927410125732f;
  return std::asin(static_cast<double>(m_fSin)) * 180.0 / static_cast<double>(pi);
}

}  // namespace QX
