#pragma once

// Synthetic scanner rows of cameras that slip against one another along the page: a
// smooth document texture seen by cameras side by side, each neighbour pair sharing an
// overlap of document columns, and camera c's row r showing document row
// r + Shift(c, r) (fractional rows are sampled from the texture itself, so no
// interpolation of ours is involved).

#include <cstdint>
#include <functional>
#include <vector>

namespace qx::testing {

struct tSlippingCameras {
  int cameras = 2;
  int pixelsPerCamera = 120;
  int overlap = 60;   // document columns two neighbours both see
  int channels = 1;   // 1 gray, 3 RGB
  // Rows camera c sees ahead of the document at its row r.
  std::function<double(int camera, int row)> shift = [](int, int) { return 0.0; };

  // Random stitch pixels per camera that make up the overlaps: right half at the end of
  // camera c, left half at the start of camera c + 1.
  std::vector<std::int64_t> LeftPixels() const;
  std::vector<std::int64_t> RightPixels() const;
  std::vector<std::int64_t> PixelsPerCamera() const;
  int RowPixels() const { return cameras * pixelsPerCamera; }
  // The document column camera c shows at its pixel x.
  int DocumentColumn(int camera, int x) const { return camera * (pixelsPerCamera - overlap) + x; }

  // The document's sample (0..255 as a real number) at a column and a fractional row.
  static double Document(double column, double row, int channel = 0);
  // Row r of the scan: every camera's pixels, channels interleaved.
  std::vector<unsigned char> Row(int row) const;
};

}  // namespace qx::testing
