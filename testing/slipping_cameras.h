#pragma once

// Synthetic scanner rows of cameras that slip against one another along the page, built
// on the camera layout of camera_overlaps.h: a smooth page texture, cut into cameras
// side by side, where camera c's row r shows page row r + shift(c, r). Fractional rows
// are sampled from the texture itself, so no interpolation of ours is involved.
//
// The layout has no live-stitch overlap and `randomPixels` random stitch pixels at both
// camera ends, so the last 2 x randomPixels pixels of camera c and the first
// 2 x randomPixels of camera c + 1 show the same page pixels: the overlap parts that
// live alignment compares.

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/line_mask.h"
#include "engine/scanner_data.h"
#include "testing/camera_overlaps.h"
#include "testing/design_data.h"

namespace qx::testing {

struct tSlippingCameras {
  tCameraOverlaps layout = DefaultLayout();
  // Rows camera c sees ahead of the page at its row r.
  std::function<double(int camera, int row)> shift = [](int, int) { return 0.0; };

  // Three 8-bit gray cameras of 120 line pixels with 60-pixel overlap parts.
  static tCameraOverlaps DefaultLayout(int cameras = 2, int linePixelsPerCamera = 120, int randomPixels = 30);

  int Cameras() const { return layout.nrCameras; }
  int PixelsPerCamera() const { return layout.LinePixelsPerCamera(); }
  int RowPixels() const { return Cameras() * PixelsPerCamera(); }
  // Random stitch pixels per camera as the live alignment stage takes them from the line
  // mask: none at the outer ends of the line.
  std::vector<std::int64_t> LeftPixels() const;
  std::vector<std::int64_t> RightPixels() const;
  std::vector<std::int64_t> PixelCounts() const;

  // The page's sample (0..255 as a real number) at a page column and a fractional row.
  static double Page(double column, double row, int colour = 0);
  // Row r of the scan, as the cameras deliver it.
  std::vector<std::uint8_t> Row(int row) const;
};

// The synthetic scanner of `cameras` cameras with a single mode at `dpi` (its widest line
// holds cameras x 480 x dpi / 150 pixels), and its line mask in that mode.
struct tSlippingScanner {
  tSlippingScanner(int cameras, int dpi);
  tSlippingScanner(const tSlippingScanner&) = delete;
  tSlippingScanner& operator=(const tSlippingScanner&) = delete;
  CountingListener listener;
  CScannerData data;
  CLineMask mask;
};

}  // namespace qx::testing
