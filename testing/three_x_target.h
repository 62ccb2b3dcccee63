#pragma once

// The scanner's internal target as one scan row sees it for the three-X measurement.
// Per camera (camera-relative pixels, the first `firstPixel` of them dark) the usable
// span is cut in thirds; in the middle of each third lies a bright measuring window with
// an "X" of two thin wires crossing at its centre. A colour row `offset` pixels below the
// crossing sees the wires at centre -+ |offset| (slope 1 in pixels); the green row of side
// s of camera c lies `rowOffset[c][s]` below it, red `halfLineSpacing` above green, blue
// as far below. Where two wires meet they form one dark region.
//
// Between the windows runs the focus pattern (dark and light lines); beside the outer
// windows a plain SWU gap without lines lies `swuGapFromWindowMm` away from the window,
// `swuGapMm` wide. Optionally a bar pattern inside a light frame with dark borders: 15
// segments, bars in the even ones, its first pixel `barShift` pixels to the right.

#include <cstdint>
#include <vector>

namespace qx::testing {

struct ThreeXTarget {
  int dpi = 600;
  std::vector<int> pixels;       // per camera
  int firstPixel = 41;           // camera-relative first usable pixel
  double rowOffset[8][3] = {};   // pixels, per camera and side
  double halfLineSpacing = 4.0;  // pixels
  double windowMm = 12.0;
  double windowMmOf[8][3] = {};  // a window's own width; 0 for windowMm
  int wirePixels = 7;
  int windowLevel = 230, wireLevel = 170;
  int focusDark = 60, focusLight = 140;
  double focusPeriodMm = 0.5;
  int gapLevel = 120;
  bool swuGaps = true;
  double swuGapFromWindowMm = 3.0;
  double swuGapMm = 8.0;
  // The bar pattern: borders at line pixels (absolute) barLeft and barRight.
  bool barPattern = false;
  int barLeft = 0, barRight = 0;
  double barShift = 0.0;
  int barFrame = 220, barDark = 150, border = 20;

  double Mm() const { return dpi / 25.4; }
  int Camera(int x) const;        // camera of an absolute pixel
  int CameraFirst(int c) const;   // absolute first pixel of a camera
  int Width() const;
  // The thirds of a camera as the measurement cuts them (absolute pixels).
  int SpanStart(int c) const { return CameraFirst(c) + firstPixel; }
  int SpanEnd(int c) const { return CameraFirst(c) + pixels[static_cast<std::size_t>(c)] - 1; }
  double WindowCentre(int c, int side) const;
  int WindowFirst(int c, int side) const;
  int WindowEnd(int c, int side) const;  // exclusive
  // Line pixels (absolute) of the wires of a colour: left and right wire's first pixel.
  void Wires(int c, int side, int colour, int& first0, int& first1) const;
  // Level of an absolute pixel in a colour (0 red, 1 green, 2 blue, 3 gray as green).
  int Level(int x, int colour) const;
  // The level for LineScanTest::Feed (camera-relative pixel).
  int operator()(int camera, int x, int colour) const { return Level(CameraFirst(camera) + x, colour); }
};

}  // namespace qx::testing
