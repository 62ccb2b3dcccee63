#include "testing/slipping_cameras.h"

#include <algorithm>
#include <cmath>

namespace qx::testing {

std::vector<std::int64_t> tSlippingCameras::LeftPixels() const {
  std::vector<std::int64_t> left(static_cast<std::size_t>(cameras), overlap - overlap / 2);
  left[0] = 0;
  return left;
}

std::vector<std::int64_t> tSlippingCameras::RightPixels() const {
  std::vector<std::int64_t> right(static_cast<std::size_t>(cameras), overlap / 2);
  right.back() = 0;
  return right;
}

std::vector<std::int64_t> tSlippingCameras::PixelsPerCamera() const {
  return std::vector<std::int64_t>(static_cast<std::size_t>(cameras), pixelsPerCamera);
}

double tSlippingCameras::Document(double column, double row, int channel) {
  // Incommensurate waves across and along the page: no repeat within a search range,
  // and slow enough along the page (periods above 9 rows) to resample well.
  const double phase = 1.7 * channel;
  return 128.0 + 45.0 * std::sin(0.41 * row + 0.23 * column + phase) +
         35.0 * std::sin(0.23 * row - 0.37 * column + 1.3 + phase) +
         25.0 * std::sin(0.11 * row + 0.05 * column + 0.4) + 15.0 * std::sin(0.67 * row + 0.81 * column + 2.1);
}

std::vector<unsigned char> tSlippingCameras::Row(int row) const {
  std::vector<unsigned char> out(static_cast<std::size_t>(RowPixels() * channels));
  for (int c = 0; c < cameras; ++c) {
    const double documentRow = row + shift(c, row);
    for (int x = 0; x < pixelsPerCamera; ++x) {
      for (int k = 0; k < channels; ++k) {
        const double v = Document(DocumentColumn(c, x), documentRow, k);
        out[static_cast<std::size_t>(((c * pixelsPerCamera) + x) * channels + k)] =
            static_cast<unsigned char>(std::clamp(std::lround(v), 0L, 255L));
      }
    }
  }
  return out;
}

}  // namespace qx::testing
