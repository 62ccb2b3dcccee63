/*
 * Builds synthetic camera lines together with the mask and scan parameters that describe them. All
 * three are derived from the same fields of tReferenceLines, so change those fields before calling
 * any of them, or mask and data no longer agree.
 */
#include "testing/reference_lines.h"

#include <algorithm>
#include <cmath>

#include "engine/scan_parameters.h"

namespace qx::testing {

void MakeAllPixelsMask(CLineMask& mask, int cameras, int pixels, const std::function<void(CLineMask&, int)>& areas) {
  mask.SetNrModes(1);
  mask.SetNrCam(cameras);
  mask.ApplyModeByIndex(0);
  mask.SetOpticalResolution(300);
  for (int c = 0; c < cameras; ++c) {
    mask.SetNrPixels(c, pixels);
    mask.SetNrTotalPixels(c, pixels);
    mask.MaskAll(c);
    // Runs once per camera, after its pixel counts are set and before the areas are indexed.
    areas(mask, c);
  }
  mask.AllPixelsRequested(true);
  mask.IndexAreas(0);
}

void tReferenceLines::MakeMask(CLineMask& mask) const {
  // With 64 pixels the image covers 30 to 51 and the right K-plate 54 to 63.
  MakeAllPixelsMask(mask, cameras, pixels, [&](CLineMask& m, int c) {
    m.SetArea(c, eCCD_BL, kDarkFirst, kDarkLast);
    m.SetArea(c, eKP_L, kLeftFirst, kLeftLast);
    m.SetArea(c, eIM, kImageFirst, ImageLast());
    m.SetArea(c, eKP_R, RightFirst(), pixels - 1);
  });
}

CImPar tReferenceLines::Parameters(int outputType) const {
  CImPar p;
  p.m_iNrColors = colours;
  p.m_iBytesPerSample = bytesPerSample;
  p.SetNrCam(cameras);
  for (int c = 0; c < cameras; ++c) p.SetPixelsPerCamera(c, pixels);
  ScanPar::OutputType(p) = outputType;
  ScanPar::DpiY(p) = 300;
  return p;
}

std::vector<std::uint8_t> tReferenceLines::Line(const tLevel& level) const {
  std::vector<std::uint8_t> line(static_cast<std::size_t>(BytesPerLine()));
  std::size_t at = 0;
  for (int c = 0; c < cameras; ++c)
    for (int x = 0; x < pixels; ++x)
      for (int k = 0; k < colours; ++k) {
        const double v = level(c, x, k);
        if (bytesPerSample == 1) {
          line[at++] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
        } else {
          // Level 100.5 becomes 25728, or 0x6480, stored as 0x80 then 0x64; level 256 is limited
          // to 65535. This branch writes two bytes a sample, so bytesPerSample must be 1 or 2.
          const auto s = static_cast<std::uint16_t>(std::clamp(std::lround(v * 256.0), 0L, 65535L));
          line[at++] = static_cast<std::uint8_t>(s & 0xFF);
          line[at++] = static_cast<std::uint8_t>(s >> 8);
        }
      }
  return line;
}

}  // namespace qx::testing
