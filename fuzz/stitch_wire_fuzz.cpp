// Arbitrary lines and measuring windows through the stitch-wire search
// (CXStitchWire::DoTest: the wires of every colour, the X results, the stitch lines) and
// the wire pattern case of every window (GetCase), also over arbitrary wire centres.
// Nothing may be read outside the scan's lines nor indexed outside the result arrays.
//
// Input: the line scan's header (fuzz/calibration_line_scan.h), switches (byte: bit 0
// K-position, bit 1 a camera-adjustment block), half line spacing (signed byte), four
// windows of camera (signed byte), side (signed byte), from and to (signed shorts), the
// centres and narrowest width of one window (7 signed shorts, tenths of a pixel), then
// the line.

#include <cstdint>

#include "calibration/stitching/three_x.h"
#include "fuzz/calibration_line_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qx::fuzz::Records r(data, size);
  qx::fuzz::LineScan line(r);
  C3X x;
  CSettingsCameraAdjustment settings;
  const int switches = r.UnsignedByte();
  x.m_bMeasureKPosition = (switches & 1) != 0;
  if ((switches & 2) != 0) x.m_pSettingsCameraAdjustment = &settings;
  x.m_bFirstTest = true;
  x.m_X.m_dHalfLineSpacing = r.Byte();
  struct Window {
    int camera, side, from, to;
  } windows[4];
  for (Window& w : windows) {
    w.camera = r.Byte();
    w.side = r.Byte();
    w.from = r.SignedShort();
    w.to = r.SignedShort();
  }
  double centres[7];
  for (double& c : centres) c = r.SignedShort() / 10.0;
  constexpr std::size_t kHeader = 1 + 16 + 2 + 1 + 1 + 16 + 1 + 1 + 32 + 8 + 1 + 1 + 4 * 6 + 7 * 2;
  const std::size_t rest = size > kHeader ? size - kHeader : 0;
  line.Feed(data + (size - rest), rest, 1 << 20);
  for (const Window& w : windows)
    x.m_X.DoTest(&line.scan, &x, w.camera, static_cast<_e3X_Side>(w.side), w.from, w.to);
  for (int c = -1; c <= 8; ++c)
    for (int s = -1; s <= 3; ++s) x.m_X.GetCase(c, s);
  CXStitchWire wire;
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 2; ++i) wire.m_dWireCenter[1][2][k][i] = centres[2 * k + i];
  wire.m_dMinWireWidth[1][2] = centres[6];
  wire.GetCase(1, 2);
  return 0;
}
