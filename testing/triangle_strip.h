#pragma once

// A synthetic pre-line window with the triangle mark: dark lines of `pixels` pixels with a
// bright triangle narrowing downward, as a camera's black calibration area shows it. The
// mark starts at line `top` with `baseWidth` bright pixels and loses `narrowing` pixels
// per line until fewer than two are left (a line with no run); the lines after it stay
// dark. Brightness levels are 8-bit; 2-byte samples carry level × 256 (little-endian).

#include <cstdint>
#include <vector>

namespace qx::testing {

struct tTriangleStrip {
  int pixels = 120;
  int lines = 40;
  int colours = 1;  // 1 gray, 3 colour
  int bytesPerSample = 1;
  int top = 2;
  double centre = 60.0;  // pixels from the left edge
  double baseWidth = 24.0;
  double narrowing = 1.0;
  int dark = 10;
  int bright = 200;

  int BytesPerLine() const { return pixels * colours * bytesPerSample; }
  // Bright pixels of line y: those with |x − centre| ≤ width / 2 (none above the top).
  std::vector<std::uint8_t> Draw() const;
  // Whether pixel x of line y belongs to the mark.
  bool IsBright(int y, int x) const;
  // Sets pixel x of line y to an 8-bit level in `window`.
  void SetPixel(std::vector<std::uint8_t>& window, int y, int x, int level) const;
};

}  // namespace qx::testing
