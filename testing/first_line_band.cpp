/*
 * Paints each row in one value, mixed from platen, sheet and ink by the share of the row's height
 * each covers. The byte form draws into a temporary picture and copies its data, giving no bytes
 * when allocation fails.
 */
#include "testing/first_line_band.h"

#include <algorithm>
#include <cmath>

namespace qx::testing {

bool RenderFirstLineBand(const FirstLineBand& band, CPicture& picture) {
  const int width = static_cast<int>(std::lround(band.widthInch * band.dpi));
  const int height = static_cast<int>(std::lround(band.heightInch * band.dpi));
  if (!picture.MakePic(band.dpi, width, height, band.rgb ? PIC_RGB : PIC_GRAY, band.sheet, band.sheet, band.sheet))
    return false;
  picture.SetPixCamera(0, width);
  // With the defaults this is 19.5, so row 19 is the last full platen row and row 20 the first
  // full sheet row.
  const double edge = band.edgeInch * band.dpi - 0.5;  // row centres at integers
  const double centre = band.lineInch * band.dpi;
  const double half = band.lineThickInch * band.dpi / 2;
  const int bpp = picture.BytePerPixel();
  for (int y = 0; y < height; ++y) {
    // The parts of row y's span [y - 0.5, y + 0.5) before the edge and on the line.
    const double before = std::clamp(edge - (y - 0.5), 0.0, 1.0);
    // With the defaults the line spans 32.25 to 34.25, covering rows 32, 33 and 34 by 0.25, 1 and
    // 0.75; row 32 becomes 174.
    const double onLine =
        band.line ? std::clamp(std::min(centre + half, y + 0.5) - std::max(centre - half, y - 0.5), 0.0, 1.0) : 0.0;
    const double onSheet = 1.0 - before;
    const double v = before * band.platen + onSheet * ((1.0 - onLine) * band.sheet + onLine * band.ink);
    std::fill(picture.Data() + static_cast<std::int64_t>(y) * width * bpp,
              picture.Data() + static_cast<std::int64_t>(y + 1) * width * bpp,
              static_cast<std::uint8_t>(std::lround(v)));
  }
  return true;
}

Bytes FirstLineBandBytes(const FirstLineBand& band) {
  CPicture picture;
  if (!RenderFirstLineBand(band, picture)) return {};
  return Bytes(picture.Data(), picture.Data() + picture.m_iReceived);
}

}  // namespace qx::testing
