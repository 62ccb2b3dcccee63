// Arbitrary simulated bad-pixel lists: decimal numbers separated by anything, of any
// length (also numbers past any integer). Every index handed out must lie inside the
// profile it is applied to.
//
// Input: the profile length (2 bytes, big-endian), then the list text.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "calibration/basic/pc_aided_basic_calibration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int total = data[0] << 8 | data[1];
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  for (int n : CPCAidedBasicCalibration::ParseBadPixelList(text, total))
    if (n < 0 || n >= total) std::abort();
  return 0;
}
