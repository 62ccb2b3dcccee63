// The first-line measurement of the flat-bed carriage calibration over any small
// picture: pivot of the first inch, row profile, the sheet's start and its first line.
//
// Input: a flags byte (bit 0 RGB), the resolution in dpi (one byte), width and height
// (16-bit little-endian each), then the pixel bytes row by row; missing bytes are paper
// (225). Pictures above 256 KiB are skipped, which bounds the time of one input.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "calibration/basic/first_line_calibration.h"

namespace {

constexpr std::int64_t kMaxBytes = 256 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const bool rgb = (data[0] & 1) != 0;
  const int resolution = data[1];
  const int width = data[2] | data[3] << 8;
  const int height = data[4] | data[5] << 8;
  const std::int64_t bytes = std::int64_t{width} * height * (rgb ? 3 : 1);
  if (width < 1 || height < 1 || bytes > kMaxBytes) return 0;

  CZ4CalibrateFirstLine test;
  // MakePic refuses a resolution of 0; the measurement must refuse it itself.
  if (!test.m_Pic.MakePic(resolution < 1 ? 1 : resolution, width, height, rgb ? PIC_RGB : PIC_GRAY, 225, 225, 225))
    return 0;
  test.m_Pic.m_iResolution = resolution;
  std::memcpy(test.m_Pic.Data(), data + 6, std::min<std::size_t>(size - 6, static_cast<std::size_t>(bytes)));
  test.m_dScanTop = CZ4CalibrateFirstLine::kScanTop;
  const int result = test.DoCalculate();
  if (result == 0 && !std::isfinite(test.m_dOffset)) std::abort();
  return 0;
}
