/*
 * Draws the window by asking IsBright about each pixel and having SetPixel store the level in
 * every colour channel.
 */
#include "testing/triangle_strip.h"

#include <cmath>
#include <cstddef>

namespace qx::testing {

void tTriangleStrip::SetPixel(std::vector<std::uint8_t>& window, int y, int x, int level) const {
  const std::size_t at = (static_cast<std::size_t>(y) * pixels + x) * colours * bytesPerSample;
  for (int c = 0; c < colours; ++c) {
    if (bytesPerSample == 2) {
      // Low byte first: level 200 is stored as 0xC800.
      window[at + 2 * c] = 0;
      window[at + 2 * c + 1] = static_cast<std::uint8_t>(level);
    } else {
      window[at + c] = static_cast<std::uint8_t>(level);
    }
  }
}

bool tTriangleStrip::IsBright(int y, int x) const {
  const double width = y < top ? -1.0 : baseWidth - narrowing * (y - top);
  return width >= 0.0 && std::fabs(x - centre) <= width * 0.5;
}

std::vector<std::uint8_t> tTriangleStrip::Draw() const {
  std::vector<std::uint8_t> window(static_cast<std::size_t>(BytesPerLine()) * lines);
  for (int y = 0; y < lines; ++y) {
    for (int x = 0; x < pixels; ++x) SetPixel(window, y, x, IsBright(y, x) ? bright : dark);
  }
  return window;
}

}  // namespace qx::testing
