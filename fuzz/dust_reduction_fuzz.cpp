// Arbitrary sub-segment layouts (as a scanner's reply lists them) and black lines through
// the dust walk: any camera count and pixel counts, any number of entries per camera and
// any entry, any span and row length. Nothing may be read or written outside the row or
// the sums, and a flat row must sum to itself.
//
// Input: cameras (0..8), entries per camera (0..15), span (0..31), switches (bit 0
// colour, bit 1 flat row), row pixels (1 byte), four camera pixel counts, then 16-bit
// big-endian entries (as many as the input holds, up to cameras x entries) and the row.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "calibration/basic/pc_aided_basic_calibration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  const int cameras = data[0] % 9;
  const int perCamera = data[1] % 16;
  const bool colour = (data[3] & 1) != 0;
  const bool flat = (data[3] & 2) != 0;
  const int b = colour ? 3 : 1;
  const int span = (data[2] % 32) * b;
  const int rowBytes = (data[4] + 1) * b;
  int pixels[8] = {};
  for (int c = 0; c < 8; ++c) pixels[c] = data[5 + c % 4];
  std::size_t at = 9;
  std::vector<std::uint16_t> layout(static_cast<std::size_t>(cameras * perCamera), 0);
  for (auto& e : layout) {
    if (at + 2 > size) break;
    e = static_cast<std::uint16_t>(data[at] << 8 | data[at + 1]);
    at += 2;
  }
  std::vector<std::uint8_t> row(static_cast<std::size_t>(rowBytes), 99);
  if (!flat)
    for (std::size_t i = 0; i < row.size() && at < size; ++i) row[i] = data[at++];
  std::vector<std::int32_t> sums(row.size(), 0);
  CPCAidedBasicCalibration::DustReduceRow(sums.data(), row.data(), rowBytes, b, pixels, cameras,
                                          layout.empty() ? nullptr : layout.data(), perCamera, span, 0.5);
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (sums[i] < 0 || sums[i] > 255) std::abort();
    if (flat && sums[i] != 99) std::abort();
  }
  return 0;
}
