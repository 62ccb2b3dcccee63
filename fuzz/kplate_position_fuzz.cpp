// Arbitrary lines, camera layouts, CCD black and K-plate positions through the K-plate
// search (C3X_KPlate::Find_Position), followed by the line search over the area it found.
// Nothing may be read outside the scan's lines.
//
// Input: the line scan's header (fuzz/calibration_line_scan.h), then camera (signed
// byte), side (byte, modulo 3), colour (byte, modulo 5), and the line.

#include <cstdint>

#include "calibration/stitching/three_x_kplate.h"
#include "fuzz/calibration_line_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qx::fuzz::Records r(data, size);
  qx::fuzz::LineScan line(r);
  const int camera = r.Byte();
  const auto side = static_cast<_e3X_Side>(r.UnsignedByte() % 3);
  const int colour = r.UnsignedByte() % 5;
  constexpr std::size_t kHeader = 1 + 16 + 2 + 1 + 1 + 16 + 1 + 1 + 32 + 8 + 3;
  const std::size_t rest = size > kHeader ? size - kHeader : 0;
  line.Feed(data + (size - rest), rest, 1 << 20);
  C3X_KPlate kplate;
  kplate.Find_Position(&line.scan, camera, side);
  kplate.Find_Lines(&line.scan, camera, side, colour);
  kplate.Find_Position(&line.scan, camera, side == X3_LEFT ? X3_RIGHT : X3_LEFT);
  kplate.Find_Lines(&line.scan, camera, side == X3_LEFT ? X3_RIGHT : X3_LEFT, colour);
  return 0;
}
