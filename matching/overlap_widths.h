#pragma once

// Where adjacent cameras overlap in a line, as the gray and colour matching stages measure
// it: per camera its pixels in the input line and the overlap widths at its two ends. Both
// stages set these up the same way at every scan and refuse the same widths.

#include <vector>

#include "access/models/image_parameters.h"

class CLineMask;
class CScannerData;

namespace qx::matching {

// Result of a set-up whose overlap widths do not fit the cameras.
constexpr int kOverlapDoesNotFit = 0xE004;

struct tOverlapWidths {
  std::vector<int> pixels;  // per camera: pixels in the input line
  std::vector<int> left;    // per camera: overlap at its left end, in pixels
  std::vector<int> right;   // per camera: overlap at its right end, in pixels
  // Width of the overlap between camera c - 1 and camera c.
  int Boundary(int c) const { return left[c] + right[c - 1]; }
};

// Texts of the two output types a matching stage cannot work on, with its class name.
struct tOutputTypeErrors {
  const char* realPixels;
  const char* totalPixels;
};

// Fills `widths` for `cameras` cameras from the input parameters: stitched lines take the
// line mask's random stitch pixels, unstitched ones the difference between the logical
// and the physical image area of each camera scaled to the input resolution; the other
// output types raise their text. Returns 0, or kOverlapDoesNotFit when the two sides of a
// boundary disagree beyond what the cameras hold, when a width is negative, or when a
// boundary is wider than either of its cameras (its pixels would be read from another
// camera or from before the line); the widths are set up either way.
int SetupOverlapWidths(CScannerData& data, CLineMask* mask, CImPar& input, int cameras,
                       const tOutputTypeErrors& errors, tOverlapWidths& widths);

}  // namespace qx::matching
