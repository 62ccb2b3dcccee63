#pragma once

// A synthetic raw-line scanner for the stages that put sensor pixels in image order and
// in time: a known page (the truth) seen by cameras staggered along the paper, with the
// red, green and blue rows of each camera some lines apart and, optionally, the odd and
// even pixels of each camera transferred apart (odd ones first, then even ones, as the
// line mask orders them). RawLine(t) is what the scanner delivers as its line t; a chain
// that undoes the camera delays, the pixel order and the colour delays gives back page
// line j as its output line j.
//
// Gaps: single sensor pixels the scanner does not deliver (never a camera's first or last
// pixel, never two side by side); the page there is the rounded mean of its neighbours,
// which is what filling the gap by interpolation gives back.
//
// The page is defined for every line, also before the first one, so every output line
// has a truth, even those made from the first raw lines.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "access/models/image_parameters.h"
#include "engine/engine_unit.h"

class CCalculation;

namespace qx::testing {

struct tStaggerLayout {
  std::vector<int> pixels;                    // per camera, sensor pixels (gaps included)
  int colours = 3;                            // 1 gray or 3 colour
  std::vector<int> camDelay;                  // per camera, whole lines; empty: none
  std::vector<std::array<int, 3>> lineDelay;  // per camera red, green, blue, whole lines; empty: none
  bool oddEven = false;
  std::vector<int> gaps;  // sensor pixels (across the line) not delivered
};

// A layout of cameras with these pixel counts and colours, no delays, no interleave.
inline tStaggerLayout CameraLayout(std::vector<int> pixels, int colours) {
  tStaggerLayout layout;
  layout.pixels = std::move(pixels);
  layout.colours = colours;
  return layout;
}

class CStaggeredCameras {
 public:
  explicit CStaggeredCameras(tStaggerLayout layout);

  // Sample of colour k of pixel x of page line y (any y), 16-bit scale.
  static std::uint16_t Truth(int x, int y, int colour);
  // Page sample at sensor pixel x: Truth, or the mean of the neighbours at a gap.
  std::uint16_t Page(int x, int y, int colour) const;
  // Page line y, pixel by pixel, `colours` samples each.
  std::vector<std::uint16_t> TruthLine(int y) const;
  // The scanner's raw line t (delivered pixels only).
  std::vector<std::uint16_t> RawLine(int t) const;
  // Raw lines needed for `height` output lines: the delays hold that many back.
  int NrRawLines(int height) const { return height + MaxCamDelay() + MaxLineDelay(); }

  // For every transferred pixel its place in the line (the line mask's list of indices),
  // and the odd/even table (bit i set: pixel i is odd in its camera).
  std::vector<int> ListOfIndices() const;
  std::vector<unsigned char> OddEvenTable() const;

  int Width() const;  // sensor pixels
  // Delivered pixels per camera, and the sensor pixel (across the line) of each delivered one.
  std::vector<int> Delivered() const;
  std::vector<int> SensorPixels() const;
  bool IsGap(int x) const;
  int MaxCamDelay() const;
  int MaxLineDelay() const;
  const tStaggerLayout& Layout() const { return m_layout; }

 private:
  int CamDelay(int cam) const;
  int LineDelay(int cam, int colour) const;

  tStaggerLayout m_layout;
};

// The scan parameters of a raw line of the layout: cameras and their delivered pixels,
// colours, sample size, resolutions and height.
CImPar StaggeredScanParameters(const tStaggerLayout& layout, int dpiX, int dpiY, int height, bool sixteen);

// Hands one line to a stage as its predecessor would (the stage's guarded step); the
// header's codes, last-buffer flag, rewind and sub-mode are those of `header`.
void FeedLine(CCalculation& stage, std::vector<std::uint8_t> bytes, tBuffer header = {});

// Samples as the bytes of a line: 16-bit little-endian, or the low byte of each.
std::vector<std::uint8_t> LineBytes(const std::vector<std::uint16_t>& samples, bool sixteen);

}  // namespace qx::testing
