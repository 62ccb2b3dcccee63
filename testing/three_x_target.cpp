/*
 * Computes the level of a target pixel from the struct's geometry, with no stored image. Level
 * finds the camera, then tests the regions in a fixed order: dark pixels, bar pattern, windows
 * with their wires, gaps and last the focus lines, so an earlier region covers a later one. Window
 * and wire positions both start from WindowCentre.
 */
#include "testing/three_x_target.h"

#include <cmath>

namespace qx::testing {

// Takes off each camera's width until x falls inside one: with widths 100 and 100, x = 150 becomes
// 50 and gives camera 1. Past the last camera the result is -1.
int ThreeXTarget::Camera(int x) const {
  for (std::size_t c = 0; c < pixels.size(); ++c) {
    if (x < pixels[c]) return static_cast<int>(c);
    x -= pixels[c];
  }
  return -1;
}

int ThreeXTarget::CameraFirst(int c) const {
  int first = 0;
  for (int i = 0; i < c; ++i) first += pixels[static_cast<std::size_t>(i)];
  return first;
}

int ThreeXTarget::Width() const { return CameraFirst(static_cast<int>(pixels.size())); }

double ThreeXTarget::WindowCentre(int c, int side) const {
  const int start = SpanStart(c), end = SpanEnd(c);
  // The centres lie at 1/6, 3/6 and 5/6 of the span: a span of 600 pixels gives offsets 100, 300
  // and 500.
  return start + (end - start) * (2.0 * side + 1.0) / 6.0;
}

static double WidthMm(const ThreeXTarget& t, int c, int side) {
  const double own = t.windowMmOf[c][side];
  return own > 0.0 ? own : t.windowMm;
}

int ThreeXTarget::WindowFirst(int c, int side) const {
  return static_cast<int>(std::lround(WindowCentre(c, side) - WidthMm(*this, c, side) * Mm() / 2.0));
}

int ThreeXTarget::WindowEnd(int c, int side) const {
  return static_cast<int>(std::lround(WindowCentre(c, side) + WidthMm(*this, c, side) * Mm() / 2.0));
}

void ThreeXTarget::Wires(int c, int side, int colour, int& first0, int& first1) const {
  const int k = colour == 3 ? 1 : colour;
  // With a row offset of 10 and a spacing of 4, red gets 6, green and gray 10, blue 14.
  const double d = std::fabs(rowOffset[c][side] + (k - 1) * halfLineSpacing);
  const double centre = WindowCentre(c, side);
  first0 = static_cast<int>(std::lround(centre - d - wirePixels / 2.0));
  first1 = static_cast<int>(std::lround(centre + d - wirePixels / 2.0));
}

int ThreeXTarget::Level(int x, int colour) const {
  const int c = Camera(x);
  if (c < 0) return 0;
  if (x < CameraFirst(c) + firstPixel) return 5;
  const double mm = Mm();
  if (barPattern) {
    const int borderPixels = static_cast<int>(std::lround(2.0 * mm));
    if (x >= barLeft - borderPixels && x < barLeft) return border;
    if (x >= barRight && x < barRight + borderPixels) return border;
    if (x >= barLeft && x < barRight) {
      // The pattern as the measurement cuts it: from the last border pixel + 5.5 mm to
      // the first right border pixel - 4.9 mm, 15 segments.
      const int begin = barLeft - 1 + static_cast<int>(std::lround(5.5 * mm));
      const int end = barRight - static_cast<int>(std::lround(4.9 * mm));
      const double segment = (end - begin) / 15.0;
      const double at = x - begin - barShift;
      // The test for at >= 0 is needed because the cast truncates towards zero: -0.5 would count
      // as segment 0 and draw a bar before the shifted start.
      if (x >= begin && x < end && at >= 0.0 && static_cast<int>(at / segment) % 2 == 0) return barDark;
      return barFrame;
    }
  }
  for (int side = 0; side < 3; ++side) {
    if (x < WindowFirst(c, side) || x >= WindowEnd(c, side)) continue;
    int w0 = 0, w1 = 0;
    Wires(c, side, colour, w0, w1);
    if ((x >= w0 && x < w0 + wirePixels) || (x >= w1 && x < w1 + wirePixels)) return wireLevel;
    return windowLevel;
  }
  if (swuGaps) {
    const int from = static_cast<int>(std::lround(swuGapFromWindowMm * mm));
    const int gap = static_cast<int>(std::lround(swuGapMm * mm));
    const int left = WindowFirst(c, 0) - from;
    const int right = WindowEnd(c, 2) + from;
    if ((x >= left - gap && x < left) || (x >= right && x < right + gap)) return gapLevel;
  }
  const double period = focusPeriodMm * mm;
  // The phase counts from absolute pixel 0, so the lines do not restart at a camera.
  return std::fmod(static_cast<double>(x), period) < period / 2.0 ? focusDark : focusLight;
}

}  // namespace qx::testing
