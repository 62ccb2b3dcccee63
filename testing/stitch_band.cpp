/*
 * Draws the band pixel by pixel from geometry and saves one picture per camera joint. Each pixel
 * is mapped back to sheet coordinates, the covered share of each feature is measured with Overlap,
 * and the largest share sets the gray between white and black. Taking the maximum keeps crossing
 * features from adding up.
 */
#include "testing/stitch_band.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "calibration/toolkit/picture_tiff.h"

namespace qx::testing {

namespace {

// Length of [a, a + 1) inside [from, to).
double Overlap(double a, double from, double to) { return std::max(0.0, std::min(a + 1.0, to) - std::max(a, from)); }

}  // namespace

bool RenderStitchPart(const StitchBand& b, int area, CPicture& part) {
  const int width = 2 * b.dpi;
  const int height = static_cast<int>(b.heightInch * b.dpi);
  if (!part.Allocate_Pix(width, height, b.dpi, PIC_GRAY)) return false;
  // Clear the counts first, so that of these eight just the joint's two cameras hold pixels;
  // together they make up the width.
  for (int c = 0; c < 8; ++c) part.SetPixCamera(c, 0);
  part.SetPixCamera(area, b.dpi);
  part.SetPixCamera(area + 1, b.dpi);
  part.m_bNoCameraPixelInfo = false;
  const double pitch = b.tickPitch > 0 ? b.tickPitch : b.dpi / 2.54;
  const double tickLength = b.tickLength > 0 ? b.tickLength : b.dpi * 5.0 / 25.4;
  const double tickBottom = b.lineTop - b.dpi * 2.5 / 25.4;
  const double tickTop = tickBottom - tickLength;
  std::vector<double> ticks = b.ticks;
  if (ticks.empty()) {
    // Centres the joint between two ticks: at 200 dpi the phase is about 159.1, so tick centres
    // lie about 39.4 pixels either side of column 200.
    const double phase = b.tickPhase >= 0 ? b.tickPhase : b.dpi - pitch / 2 - b.tickWidth / 2;
    for (double t = std::fmod(phase, pitch); t < width + pitch; t += pitch) ticks.push_back(t);
  }
  std::uint8_t* out = part.Data();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool right = x >= b.dpi;
      const double sx = x - (right ? b.overlap : 0.0);
      const double sy = y - (right ? b.offset : 0.0);
      // An offset of 2.5 puts row 202 of the right half at sheet row 199.5, half inside a line
      // starting at 200: gray 120 with the default colours.
      double cover = Overlap(sy, b.lineTop, b.lineTop + b.lineThick);
      const double tickRows = Overlap(sy, tickTop, tickBottom);
      if (tickRows > 0)
        for (double t : ticks) cover = std::max(cover, tickRows * Overlap(sx, t, t + b.tickWidth));
      if (sy >= b.slopeTop) {
        // Rows of line m at this column: [base + m x spacing, + thickness).
        const double spacing = right && b.rightSlopeSpacing > 0 ? b.rightSlopeSpacing : b.slopeSpacing;
        const double u = sy - (sx + 0.5) - b.slopeTop;
        const double m = std::floor(u / spacing);
        for (double j = m - 1; j <= m + 1; ++j)
          cover = std::max(cover, Overlap(u, j * spacing, j * spacing + b.slopeThick));
      }
      cover = std::min(cover, 1.0);
      out[static_cast<std::size_t>(y) * width + x] =
          static_cast<std::uint8_t>(std::lround(b.white - (b.white - b.black) * cover));
    }
  }
  part.m_iReceived = width * height;
  part.CalculateWidth();
  part.CalculateHeight();
  return true;
}

bool WriteStitchLoadScans(const std::vector<StitchBand>& areas, const std::string& folder) {
  for (std::size_t a = 0; a < areas.size(); ++a) {
    CPicture part;
    if (!RenderStitchPart(areas[a], static_cast<int>(a), part)) return false;
    std::string name = folder + "/StitchArea_";
    // Index 0 gives "AB", 1 gives "BC". A failure stops the loop, and parts saved before it stay
    // in the folder.
    name += static_cast<char>('A' + a);
    name += static_cast<char>('B' + a);
    if (!SavePicAsTiff(&part, (name + ".tif").c_str())) return false;
  }
  return true;
}

}  // namespace qx::testing
