#pragma once

// A synthetic camera line with gaps whose content is known: every camera has a row of
// sensor pixels with given values (the truth); a gap leaves some of them undelivered
// after a delivered pixel. The generator gives the delivered line the missing-pixel stage
// receives, the gap descriptions the line mask hands it, and the line it must put out:
// per gap the left border pixel (when kept), the gap pixels that enter the image, then
// the right border pixel (when kept), each with its truth value. Where the truth runs
// straight across a gap, the stage's interpolation gives exactly that line.
//
// Samples are 16-bit (or 8-bit values in 16-bit slots for an 8-bit line), colour samples
// of a pixel side by side.

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "engine/line_mask.h"

namespace qx::testing {

struct tGapSpec {
  tGapSpec(int cam, int p1, int n, tAction a1 = eKeep, tAction a2 = eKeep, std::vector<bool> in = {})
      : camera(cam), pixel1(p1), missing(n), action1(a1), action2(a2), included(std::move(in)) {}
  int camera = 0;
  int pixel1 = 0;   // delivered index (in the camera) of the pixel before the gap
  int missing = 1;  // sensor pixels not delivered after it
  tAction action1 = eKeep;
  tAction action2 = eKeep;
  std::vector<bool> included;  // per missing pixel; empty: all enter the image
};

struct tMissingPixelsLine {
  int colours = 1;
  std::vector<int> deliveredPerCamera;
  std::vector<int> outputPerCamera;
  std::vector<std::vector<tMissingPixelSet>> sets;  // per camera, in gap order
  std::vector<std::uint16_t> delivered;            // the stage's input line
  std::vector<std::uint16_t> truth;                // the line it must put out

  // The line's sets into the applied mode of the mask (cameras must exist there).
  void AddSetsTo(CLineMask& mask) const;
  // A line of samples as bytes of `bytesPerSample` each (little-endian).
  static std::vector<std::uint8_t> Bytes(const std::vector<std::uint16_t>& samples, int bytesPerSample);
};

// sensorPixels: per camera; value(camera, sensor pixel, colour) gives the truth. Gaps of
// one camera must not overlap and must leave a delivered pixel on both sides.
tMissingPixelsLine MakeMissingPixelsLine(const std::vector<int>& sensorPixels, int colours,
                                         const std::vector<tGapSpec>& gaps,
                                         const std::function<int(int, int, int)>& value);

}  // namespace qx::testing
