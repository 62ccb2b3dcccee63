// Arbitrary lines and camera layouts through one three-X pass (C3X::DoTest: K-plates,
// rough X, SWU marks, stitch wires, focus, MTF, the level adjustment, the K-position and
// the stability check), then the window level and focus searches over arbitrary windows.
// Nothing may be read or written outside the scan's lines and the object's arrays.
//
// Input: the line scan's header (fuzz/calibration_line_scan.h), switches (byte: bit 0
// K-position, bit 1 level adjustment, bit 2 single camera, bit 3 method 0, bit 4 screw
// centring), rough X shift (signed byte, tenths of a mm), two windows (4 signed shorts),
// then the line.

#include <algorithm>
#include <cstdint>

#include "calibration/stitching/three_x.h"
#include "fuzz/calibration_line_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qx::fuzz::Records r(data, size);
  qx::fuzz::LineScan line(r);
  C3X x;
  CSettingsCameraAdjustment settings;
  x.m_pSettingsCameraAdjustment = &settings;
  const int switches = r.UnsignedByte();
  x.m_bMeasureKPosition = (switches & 1) != 0;
  x.m_bQuickAdjust = (switches & 2) != 0;
  x.m_bSingleCamera = (switches & 4) != 0;
  x.m_iMethod = (switches & 8) != 0 ? 0 : 1;
  x.m_bFixCenterX = (switches & 16) != 0;
  x.m_dRoughXShift = r.Byte() / 10.0;
  const int a = r.SignedShort(), b = r.SignedShort(), c = r.SignedShort(), d = r.SignedShort();
  constexpr std::size_t kHeader = 1 + 16 + 2 + 1 + 1 + 16 + 1 + 1 + 32 + 8 + 1 + 1 + 8;
  const std::size_t rest = size > kHeader ? size - kHeader : 0;
  line.Feed(data + (size - rest), rest, 1 << 20);
  x.DoTest(&line.scan);
  x.DoTest(&line.scan);
  const std::uint8_t* green = line.scan.GetBuffer(1);
  const int width = std::max(0, std::min(line.scan.m_Pic.m_iWidth, line.scan.m_iRawLength));
  if (green != nullptr && a >= 0 && b >= 0 && b <= width) C3X::FindMeridian(green, a, b);
  int peak = 0, valley = 0, lo = 0, hi = 0;
  x.Find_Focus_In_Area(&line.scan, 0, c & 3, X3_LEFT, c, d, peak, valley);
  x.Find_Focus_Middel_Side(&line.scan, 1, 1, a, b, lo, hi);
  x.Find_Rough_X(&line.scan, 2, X3_RIGHT, c, d);
  x.Find_SWU(&line.scan, 3, X3_LEFT, a, b);
  x.Find_SWU(&line.scan, 3, X3_RIGHT, c, d);
  x.FindKPosition(&line.scan);
  return 0;
}
