#pragma once

// A rigid plane transform (a rotation and a shift, never a scale) that tells how one
// partial scan of a wide sheet lies on another. The stitcher builds candidates from two
// point correspondences, inverts them, chains them and maps output pixels through them.

#include <cstdint>

namespace QX {

class CMapper {
 public:
  CMapper() = default;
  CMapper(float fSin, float fCos, float fOffsetX, float fOffsetY)
      : m_fSin(fSin), m_fCos(fCos), m_fOffsetX(fOffsetX), m_fOffsetY(fOffsetY) {}

  // The transform that maps (x1, y1) onto (tx1, ty1) and turns the direction (x1, y1) ->
  // (x2, y2) into (tx1, ty1) -> (tx2, ty2); the lengths are ignored. Two equal points in
  // either pair give no direction: the mapper is then left as it was and 1 is returned
  // (a division by zero would fill it with non-finite values); 0 otherwise.
  std::int32_t Set(int x1, int y1, int x2, int y2, int tx1, int ty1, int tx2, int ty2);
  CMapper Reverse() const;
  // This transform first, then `next`.
  CMapper Combine(const CMapper& next) const;
  void Map(int x, int y, float* X, float* Y) const {
    const float fx = static_cast<float>(x);
    const float fy = static_cast<float>(y);
    *X = m_fCos * fx - m_fSin * fy + m_fOffsetX;
    *Y = m_fSin * fx + m_fCos * fy + m_fOffsetY;
  }
  // The rotation in degrees (asin of the sine), as the stitcher logs it.
  double AngleDegrees() const;

  float m_fSin = 0.0f;
  float m_fCos = 0.0f;
  float m_fOffsetX = 0.0f;
  float m_fOffsetY = 0.0f;
};

}  // namespace QX
