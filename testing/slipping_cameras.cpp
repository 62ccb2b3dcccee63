/*
 * Computes scan rows from a mathematical page texture, so a camera can sit at a fractional page
 * row. Row asks shift for each camera's page row, samples Page along it, lets the layout cut that
 * line and keeps one camera's slice. The pixel lists read the same layout, so a changed layout
 * alters rows and lists together.
 */
#include "testing/slipping_cameras.h"

#include <algorithm>
#include <cmath>

namespace qx::testing {

tCameraOverlaps tSlippingCameras::DefaultLayout(int cameras, int linePixelsPerCamera, int randomPixels) {
  tCameraOverlaps layout;
  layout.nrCameras = cameras;
  // The random pixels at both ends are part of the line pixels: the defaults leave 120 - 2 x 30 =
  // 60 here.
  layout.cameraPixels = linePixelsPerCamera - 2 * randomPixels;
  layout.overlap = 0;
  layout.colours = 1;
  layout.bytesPerSample = 1;
  layout.randomPixels = randomPixels;
  return layout;
}

std::vector<std::int64_t> tSlippingCameras::LeftPixels() const {
  std::vector<std::int64_t> left(static_cast<std::size_t>(Cameras()), layout.randomPixels);
  // Needs at least one camera, since front() on an empty vector is undefined. Three cameras with
  // 30 random pixels give 0, 30, 30; RightPixels mirrors this as 30, 30, 0.
  left.front() = 0;
  return left;
}

std::vector<std::int64_t> tSlippingCameras::RightPixels() const {
  std::vector<std::int64_t> right(static_cast<std::size_t>(Cameras()), layout.randomPixels);
  right.back() = 0;
  return right;
}

std::vector<std::int64_t> tSlippingCameras::PixelCounts() const {
  return std::vector<std::int64_t>(static_cast<std::size_t>(Cameras()), PixelsPerCamera());
}

double tSlippingCameras::Page(double column, double row, int colour) {
  // Incommensurate waves across and along the page: no repeat within a search range,
  // and slow enough along the page (periods above 9 rows) to resample well.
  const double phase = 1.7 * colour;
  // The amplitudes sum to 120, so samples stay within 8 to 248 and the clamp in Row cuts no peaks.
  return 128.0 + 45.0 * std::sin(0.41 * row + 0.23 * column + phase) +
         35.0 * std::sin(0.23 * row - 0.37 * column + 1.3 + phase) +
         25.0 * std::sin(0.11 * row + 0.05 * column + 0.4) + 15.0 * std::sin(0.67 * row + 0.81 * column + 2.1);
}

std::vector<std::uint8_t> tSlippingCameras::Row(int row) const {
  const int colours = layout.colours;
  const std::size_t cameraBytes = static_cast<std::size_t>(PixelsPerCamera() * layout.BytesPerPixel());
  std::vector<std::uint8_t> out(cameraBytes * static_cast<std::size_t>(Cameras()));
  std::vector<int> page(static_cast<std::size_t>(layout.PagePixels() * colours));
  // Two-byte samples are the rounded 8-bit level times 256, so 200 becomes 51200.
  const int scale = layout.bytesPerSample == 2 ? 256 : 1;
  for (int c = 0; c < Cameras(); ++c) {
    // The page row this camera sees, cut by the layout; only camera c's part is kept.
    const double pageRow = row + shift(c, row);
    for (int x = 0; x < layout.PagePixels(); ++x) {
      for (int k = 0; k < colours; ++k) {
        const long v = std::clamp(std::lround(Page(x, pageRow, k)), 0L, 255L);
        page[static_cast<std::size_t>(x * colours + k)] = static_cast<int>(v) * scale;
      }
    }
    const std::vector<std::uint8_t> line = layout.CameraLine(page);
    std::copy_n(line.begin() + static_cast<std::ptrdiff_t>(cameraBytes * c), cameraBytes,
                out.begin() + static_cast<std::ptrdiff_t>(cameraBytes * c));
  }
  return out;
}

// The listener member is declared before data, so it is constructed before data receives its
// address and destroyed after it.
tSlippingScanner::tSlippingScanner(int cameras, int dpi) : data(&listener) {
  tDesignData design;
  design.nrCameras = cameras;
  design.dpis = {dpi};
  design.binnings = {1};
  FillScannerData(data, design);
  data.ApplyMode(dpi);
  FillLineMask(mask, data);
  mask.ApplyMode(dpi);
}

}  // namespace qx::testing
