// The centimetre-line finder of the lens correction over any small gray picture, and,
// when it succeeds, the gap filling and the area factors of that camera.
//
// Input: a flags byte (bit 0 a scanner without visible-range search, bit 1 the scanner's
// multi-mode flag, bits 2-4 the camera count minus one), the picture's resolution and
// the physical resolution in units of 4 dpi (one byte each), the camera index (one byte,
// modulo 8), width and height (16-bit little-endian each), then the pixel bytes row by
// row; missing bytes are paper (225). Pictures above 256 KiB are skipped, which bounds the
// time of one input.

#include <cstdint>
#include <cstring>
#include <memory>

#include "calibration/basic/lens_correction.h"

namespace {

constexpr std::int64_t kMaxBytes = 256 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  const std::uint8_t flags = data[0];
  const int resolution = data[1] * 4;
  const int physical = data[2] * 4;
  const int camera = data[3] % 8;
  const int width = data[4] | data[5] << 8;
  const int height = data[6] | data[7] << 8;
  if (width < 1 || height < 1 || std::int64_t{width} * height > kMaxBytes || resolution < 1) return 0;

  auto lens = std::make_unique<CLensCorrection>();
  lens->m_Facts.sorrelOrHarlo = (flags & 1) != 0;
  lens->m_Facts.flag124 = (flags & 2) != 0;
  lens->m_Facts.cameras = ((flags >> 2) & 7) + 1;
  lens->m_Facts.physicalResolution = physical;
  lens->m_iCurrentCamera = camera;
  CPicture& pic = lens->m_Data[camera].m_Pic;
  if (!pic.MakePic(resolution, width, height, PIC_GRAY, 225, 225, 225)) return 0;
  pic.SetPixCamera(camera, width);
  const std::size_t n = std::min<std::size_t>(size - 8, static_cast<std::size_t>(width) * height);
  std::memcpy(pic.Data(), data + 8, n);
  if (lens->Analyze_Camera(camera)) {
    lens->Enforce_CM_Rule(camera);
    lens->CalculateCorrection(camera);
  }
  return 0;
}
