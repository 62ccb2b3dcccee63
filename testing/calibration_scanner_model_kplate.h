#pragma once

// The K-plates of the calibration scanner model: the two reference plates a CCD scanner
// carries at the outer ends of its camera row, in view of the first camera's sensor left
// of its image pixels and of the last camera's right of them. Each plate is white with
// two dark vertical lines across it, and a dark edge parts it from the page. A plate
// lies where the family's design puts the K-plate area; it spreads from the dark CCD
// pixels (left) or up to the sensor's last pixel (right), the first line sits at a third
// of the design area and the second 0.86 mm right of it (the spacing of a camera at its
// place: the mechanical calibration reads a camera's height from how far the spacing
// differs), and the edge fills the gap to the image pixels. A line covers the pixels it
// crosses in part, so its centre lies between pixels. Used by
// calibration_scanner_model.cpp only.

#include <optional>

namespace qx::testing {

// Reflectances: the plate's white and its lines and edge.
inline constexpr double kKPlateWhite = 0.88;
inline constexpr double kKPlateDark = 0.03;
inline constexpr double kKPlateLineSpacingMm = 0.86;

// One plate as one camera's sensor sees it at one resolution; pixels are the sensor's
// real pixels (those the design's areas count).
class ModelKPlate {
 public:
  enum class Side { kLeft, kRight };
  // The design's areas of the camera: its dark CCD pixels' last pixel, the K-plate area
  // and the image area; `pixels` real pixels in all; `dpi` the mode's resolution.
  ModelKPlate(Side side, int blackLast, int plateFirst, int plateLast, int imageFirst, int imageLast, int pixels,
              int dpi);
  // What real pixel `pixel` sees when it lies on the plate, its lines or its edge.
  std::optional<double> Reflectance(int pixel) const;
  // The dark edge's pixel next to the plate: the edge's first pixel on the left, its
  // last on the right.
  int EdgeNextToPlate() const { return m_side == Side::kLeft ? m_edgeFirst : m_edgeLast; }

 private:
  Side m_side;
  int m_plateFirst = 0, m_plateLast = -1;  // the white plate
  int m_edgeFirst = 0, m_edgeLast = -1;    // the dark edge
  double m_line[2] = {0.0, 0.0};  // the lines' centres, in pixels from pixel 0's left edge
  double m_lineWidth = 1.0;
};

}  // namespace qx::testing
