// The wire pattern case (CXStitchWire::GetCase) over arbitrary wire centres and narrowest
// widths, NaN and infinities included, and arbitrary camera and side indexes. Nothing may
// be indexed outside the result arrays; with no scan attached nothing is saved.
//
// Input: camera and side (signed bytes), then the six centres (colour 0..2, wire 0..1)
// and the narrowest width as IEEE 754 doubles in the machine's byte order; missing bytes
// are zeros.

#include <cstdint>
#include <cstring>

#include "calibration/stitching/stitch_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint8_t bytes[2 + 7 * sizeof(double)] = {};
  std::memcpy(bytes, data, size < sizeof bytes ? size : sizeof bytes);
  const int camera = static_cast<std::int8_t>(bytes[0]);
  const int side = static_cast<std::int8_t>(bytes[1]);
  double values[7];
  std::memcpy(values, bytes + 2, sizeof values);
  CXStitchWire wire;
  for (int c = 0; c < CXStitchWire::kCameras; ++c)
    for (int s = 0; s < CXStitchWire::kSides; ++s) {
      for (int k = 0; k < 3; ++k)
        for (int w = 0; w < 2; ++w) wire.m_dWireCenter[c][s][k][w] = values[2 * k + w];
      wire.m_dMinWireWidth[c][s] = values[6];
    }
  const int result = wire.GetCase(camera, side);
  if (result < -1 || result > 5) __builtin_trap();
  return 0;
}
