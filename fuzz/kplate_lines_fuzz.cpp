// Arbitrary lines and K-plate areas through the K-plate line search
// (C3X_KPlate::Find_Lines) in every colour of both sides. Nothing may be read outside
// the scan's lines.
//
// Input: the line scan's header (fuzz/calibration_line_scan.h), then the two areas'
// starts and stops (4 signed shorts), and the line.

#include <cstdint>

#include "calibration/stitching/three_x_kplate.h"
#include "fuzz/calibration_line_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qx::fuzz::Records r(data, size);
  qx::fuzz::LineScan line(r);
  C3X_KPlate kplate;
  kplate.m_iStart_Camera_A = r.SignedShort();
  kplate.m_iStop_Camera_A = r.SignedShort();
  kplate.m_iStart_EndCamera = r.SignedShort();
  kplate.m_iStop_EndCamera = r.SignedShort();
  constexpr std::size_t kHeader = 1 + 16 + 2 + 1 + 1 + 16 + 1 + 1 + 32 + 8 + 8;
  const std::size_t rest = size > kHeader ? size - kHeader : 0;
  line.Feed(data + (size - rest), rest, 1 << 20);
  for (int colour = -1; colour <= 4; ++colour) {
    kplate.Find_Lines(&line.scan, 0, X3_LEFT, colour);
    kplate.Find_Lines(&line.scan, 1, X3_RIGHT, colour);
  }
  return 0;
}
