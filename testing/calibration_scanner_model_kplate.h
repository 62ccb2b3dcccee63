#pragma once

// The K-plates of the calibration scanner model: the two reference plates a CCD scanner
// carries at the outer ends of its camera row, in view of the first camera's sensor left
// of its image pixels and of the last camera's right of them. Each plate is white with
// two dark lines across it, and a dark edge parts it from the page. A plate lies where
// the family's design puts the K-plate area; it spreads from the dark CCD pixels (left)
// or up to the sensor's last pixel (right), and the edge fills the gap to the image
// pixels. The lines are 0.4 mm wide: an upright one 1.5 mm into the design area (from its
// outer end on the right) and a 45-degree one 0.86 mm further out where a camera's row
// lies at the plates' reference height. A row h mm off that height sees the slanted line
// h mm further out (its red row 0.25 mm above green, blue as far below), so the lines'
// spread gives the camera's height against the scanner. Used by
// calibration_scanner_model.cpp only.

#include <optional>

namespace qx::testing {

// Reflectances: the plate's white and its lines and edge.
inline constexpr double kKPlateWhite = 0.88;
inline constexpr double kKPlateDark = 0.03;

// One plate as one camera's sensor sees it at one resolution; pixels are the sensor's
// real pixels (those the design's areas count).
class ModelKPlate {
 public:
  enum class Side { kLeft, kRight };
  // The design's areas of the camera: its dark CCD pixels' last pixel, the K-plate area
  // and the image area; `pixels` real pixels in all; `dpi` the mode's resolution.
  ModelKPlate(Side side, int blackLast, int plateFirst, int plateLast, int imageFirst, int imageLast, int pixels,
              int dpi);
  // What real pixel `pixel` sees in colour `colour` (0 red, 1 green, 2 blue) when it lies
  // on the plate, its lines or its edge, the camera's row `heightMm` off the plates'
  // reference height.
  std::optional<double> Reflectance(int pixel, double heightMm = 0.0, int colour = 1) const;
  // The dark edge's pixel next to the plate: the edge's first pixel on the left, its
  // last on the right.
  int EdgeNextToPlate() const { return m_side == Side::kLeft ? m_edgeFirst : m_edgeLast; }

 private:
  Side m_side;
  int m_plateFirst = 0, m_plateLast = -1;  // the white plate
  int m_edgeFirst = 0, m_edgeLast = -1;    // the dark edge
  int m_designFirst = 0, m_designLast = -1;  // the design's K-plate area
  double m_pixelMm = 0.0;
};

}  // namespace qx::testing
