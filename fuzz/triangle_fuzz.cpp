// Arbitrary pre-line windows through the triangle locator: the record's fields come from
// the input as a caller might fill them (including inconsistent ones), the rest of the
// input is the window. Nothing may be read or marked outside the window's bytes, and a
// result, when there is one, lies inside the line.
//
// Input (little-endian): threshold (byte), colours per pixel (byte), bytes per colour
// (byte), pixels per line (int16), bytes per line (int16), then the window bytes.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_records.h"
#include "pipeline/triangle_locator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHeader = 7;
  qx::fuzz::Records in(data, size);
  CTriangleLocator r;
  r.m_Threshold = static_cast<std::uint8_t>(in.UnsignedByte());
  r.m_ColorsPrPixel = in.Byte();
  r.m_BytesPrColor = in.Byte();
  r.m_PixelsPrLine = in.SignedShort();
  r.m_BytesPrLine = in.SignedShort();
  // An exact-size copy, so the sanitizer sees any byte touched past the window.
  std::vector<std::uint8_t> window(size > kHeader ? data + kHeader : data + size, data + size);
  r.m_Buffer = window.empty() ? nullptr : window.data();
  r.m_BufferBytes = static_cast<std::int32_t>(window.size());
  double centre = -1.0;
  if (r.FindCenter(centre) && !(centre >= 0.0 && centre < r.m_PixelsPrLine)) std::abort();
  return 0;
}
