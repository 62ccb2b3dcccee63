#pragma once

// A synthetic contact-sensor scan for the line gain/offset stages: every camera's line
// holds dark sensor pixels ("CCD BL"), a white patch at its left ("DW L"), its image
// pixels, and a black and a white patch at its right ("DB R", "DW R"). The scan starts
// with the patch pre-lines: `brightLines` lines where everything sees the bright area,
// then `blackLines` where everything sees the black calibration area, with the triangle
// mark (tTriangleStrip, its lines and pixels counted from the black area's first line and
// the line's first pixel) in the middle of the middle camera. Document lines follow: the
// patches see the white and black references, the image pixels `document` plus
// `documentRamp` per image pixel of the camera.
//
// Each camera has its own drift: raw level = offset + gain × scene level (8-bit levels,
// clamped to 0 … 255); 16-bit samples carry the level × 256, rounded.

#include <cstdint>
#include <vector>

#include "engine/line_mask.h"
#include "engine/scanner_data.h"
#include "pipeline/calculation.h"
#include "testing/design_data.h"
#include "testing/line_sink.h"
#include "testing/triangle_strip.h"

namespace qx::testing {

// Pixels of each camera (its own indices, ends inclusive).
struct tPreLineLayout {
  int pixelsPerCamera = 100;
  int darkStart = 0, darkEnd = 3;
  int whiteLeftStart = 4, whiteLeftEnd = 11;
  int imageStart = 14, imageEnd = 83;
  int blackRightStart = 86, blackRightEnd = 89;
  int whiteRightStart = 90, whiteRightEnd = 99;
  bool whiteLeft = true;  // false: the camera has no left patch
};

struct tCameraDrift {
  double gain = 1.0;
  double offset = 0.0;
};

struct tPreLineStrip {
  tPreLineLayout layout;
  int cameras = 3;
  int colours = 1;
  int bytesPerSample = 2;
  int brightLines = 40;
  int blackLines = 60;
  double white = 200.0;  // scene levels
  double black = 0.0;
  double document = 120.0;
  double documentRamp = 0.0;
  std::vector<tCameraDrift> drift;  // per camera; missing entries: no drift
  bool triangle = true;
  tTriangleStrip mark{.pixels = 0, .lines = 0, .top = 35, .centre = 150.0, .baseWidth = 24.0, .narrowing = 1.0,
                      .dark = 0, .bright = 200};

  int PixelsPerLine() const { return cameras * layout.pixelsPerCamera; }
  int BytesPerLine() const { return PixelsPerLine() * colours * bytesPerSample; }
  // Scene level of pixel x (of the whole line) in line y, before the camera's drift.
  double Scene(int y, int x) const;
  // The raw level of a scene level in camera `cam` (8-bit levels, clamped).
  double Raw(int cam, double scene) const;
  // Line y as the scanner sends it (colour samples interleaved, 16-bit little-endian).
  std::vector<std::uint8_t> Line(int y) const;
};

// The strip's areas in a line mask of one mode at `dpi`, every pixel transferred.
void FillPreLineMask(CLineMask& mask, const tPreLineStrip& strip, int dpi);

// Runs one line gain/offset stage over a strip: the synthetic scanner's data with one mode
// at `dpi` (so dpi_x = dpi_y = the optical resolution), references white × 256 and
// black × 256 for every patch and colour, the strip's mask, and a line sink behind the
// stage.
class CStripRig {
 public:
  explicit CStripRig(const tPreLineStrip& strip, int dpi = 150);

  // The scan's input parameters: the strip's cameras, colours and depth at `dpi`.
  CImPar Parameters(int height, int offsetY = 0) const;
  // Initialises the stage (16-bit calculation and output, SSE2, input depth of the strip)
  // and sets it up for a scan of `height` lines; the set-up's result.
  int Setup(CCalculation& stage, int height, int offsetY = 0);
  // Feeds line y of the strip (or `line` when given).
  void Feed(CCalculation& stage, int y);
  void Feed(CCalculation& stage, const std::vector<std::uint8_t>& line);
  // Output sample j of buffer b, 16-bit.
  int Sample(std::size_t b, int j) const;

  tPreLineStrip strip;
  int dpi;
  CountingListener listener;
  CScannerData data{&listener};
  CLineMask mask;
  CLineSink sink{1 << 16};
};

}  // namespace qx::testing
