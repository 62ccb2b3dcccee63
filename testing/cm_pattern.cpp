/*
 * Draws one dark line on white across cameras side by side and tells where its centre lies.
 * RenderCmPattern and CmLineCentre both take the line's edge from Top, so the expected centre
 * follows the drawn one when skew, offset or tilt change.
 */
#include "testing/cm_pattern.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "testing/camera_picture.h"

namespace qx::testing {

namespace {

double At(const std::vector<double>& v, int i, double otherwise) {
  return i >= 0 && static_cast<std::size_t>(i) < v.size() ? v[static_cast<std::size_t>(i)] : otherwise;
}

// With camera equal to the number of cameras this is the width of the whole picture.
int FirstColumn(const CmPattern& p, int camera) {
  int first = 0;
  for (int c = 0; c < camera; ++c) first += p.cameraPixels[static_cast<std::size_t>(c)];
  return first;
}

// The line's top edge in camera c at camera column x (evaluated at the pixel's middle).
double Top(const CmPattern& p, int camera, double x) {
  const double pixels = p.cameraPixels[static_cast<std::size_t>(camera)];
  return p.lineTop + p.skew * (FirstColumn(p, camera) + x + 0.5) + At(p.offset, camera, 0.0) +
         At(p.tilt, camera, 0.0) * (x + 0.5) / pixels;
}

}  // namespace

bool RenderCmPattern(const CmPattern& p, CPicture& out) {
  if (!AllocateCameraPicture(p.cameraPixels, p.height, p.dpi, out)) return false;
  const int cameras = static_cast<int>(p.cameraPixels.size());
  const int width = FirstColumn(p, cameras);
  std::uint8_t* data = out.Data();
  for (int c = 0; c < cameras; ++c) {
    const int first = FirstColumn(p, c);
    const double thick = At(p.thickness, c, p.lineThick);
    for (int x = 0; x < p.cameraPixels[static_cast<std::size_t>(c)]; ++x) {
      const double top = Top(p, c, x);
      for (int y = 0; y < p.height; ++y) {
        // The share of row y that the line covers; a row it misses gives a negative difference,
        // held at 0. With top 120.5 and thickness 3, rows 120 and 123 are half covered and become
        // 120 (white 220, black 20), while rows 121 and 122 become 20.
        const double cover = std::max(0.0, std::min(y + 1.0, top + thick) - std::max<double>(y, top));
        data[static_cast<std::size_t>(y) * width + first + x] =
            static_cast<std::uint8_t>(std::lround(p.white - (p.white - p.black) * std::min(cover, 1.0)));
      }
    }
  }
  return true;
}

double CmLineCentre(const CmPattern& p, int camera, double x) {
  // Row y covers [y, y + 1); its index names it, so the centre is half a row less.
  return Top(p, camera, x) + At(p.thickness, camera, p.lineThick) / 2.0 - 0.5;
}

std::vector<double> CmOffsetsOverTarget(const OpticsSlantTarget& target, int dpi) {
  std::vector<double> offsets;
  // Millimetres to rows at 25.4 mm per inch: 2.54 mm at 100 dpi is 10 rows.
  for (double y : target.y) offsets.push_back(y * dpi / 25.4);
  return offsets;
}

}  // namespace qx::testing
