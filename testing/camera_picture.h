#pragma once

// A gray picture laid out as a row of cameras scans it, for the renderers of test sheets.
// Header-only: the benchmarks that render the sheets list their test sources one by one.

#include <cstddef>
#include <numeric>
#include <vector>

#include "calibration/toolkit/picture.h"

namespace qx::testing {

// Allocates `picture` gray at `dpi`, the cameras' pixel counts side by side (at most 8
// cameras) and `height` rows, every byte counted as received; the bytes are the caller's
// to draw. False when the picture cannot be allocated or there are no 1 to 8 cameras.
inline bool AllocateCameraPicture(const std::vector<int>& cameraPixels, int height, int dpi, CPicture& picture) {
  const int cameras = static_cast<int>(cameraPixels.size());
  if (cameras < 1 || cameras > 8) return false;
  const int width = std::accumulate(cameraPixels.begin(), cameraPixels.end(), 0);
  if (!picture.Allocate_Pix(width, height, dpi, PIC_GRAY)) return false;
  for (int c = 0; c < 8; ++c) picture.SetPixCamera(c, c < cameras ? cameraPixels[static_cast<std::size_t>(c)] : 0);
  picture.m_bNoCameraPixelInfo = false;
  picture.m_iReceived = width * height;
  picture.CalculateWidth();
  picture.CalculateHeight();
  return true;
}

}  // namespace qx::testing
