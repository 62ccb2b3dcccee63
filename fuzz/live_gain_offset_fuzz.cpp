// Arbitrary lines, camera layouts and live gain/offset settings through the adjustment
// pass (CLiveGainOffset::Do_Impl) with its light-profile check, and the learning: even
// phases, measured windows, data widths and section counts of any value. Nothing may be
// read outside the scan's lines and no arithmetic may overflow or divide by zero.
//
// Input: the line scan's header (fuzz/calibration_line_scan.h), then switches (byte:
// bit 0 light-profile check, bit 1 single camera), data width, sections, minimum,
// edge minimum and maximum level (signed shorts), 8 even phases (signed bytes), the
// measured-window flags (byte) with 8 window starts and ends (signed shorts), the
// number of bytes the read delivered (short), and the line.

#include <cstdint>

#include "calibration/sensor/live_gain_offset.h"
#include "fuzz/calibration_line_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qx::fuzz::Records r(data, size);
  qx::fuzz::LineScan line(r);
  CLiveGainOffset lgo(&line.scanner);
  const int switches = r.UnsignedByte();
  lgo.m_bCheckLightProfile = (switches & 1) != 0;
  lgo.m_bSingleCamera = (switches & 2) != 0;
  lgo.m_iDataWidth = r.SignedShort();
  lgo.m_iProfileSections = r.SignedShort();
  lgo.m_iProfileMinLevel = r.SignedShort();
  lgo.m_iProfileMinLevelEdge = r.SignedShort();
  lgo.m_iProfileMaxLevel = r.SignedShort();
  int phases[8];
  for (int& p : phases) p = r.Byte();
  const int windows = r.UnsignedByte();
  for (int c = 0; c < 8; ++c) {
    lgo.m_bUseWindow[c] = (windows >> c & 1) != 0;
    lgo.m_iWinStart[c] = r.SignedShort();
    lgo.m_iWinEnd[c] = r.SignedShort();
  }
  const int received = r.Short();
  constexpr std::size_t kHeader = 1 + 16 + 2 + 1 + 1 + 16 + 1 + 1 + 32 + 8 + 1 + 10 + 8 + 1 + 32 + 2;
  const std::size_t rest = size > kHeader ? size - kHeader : 0;
  line.Feed(data + (size - rest), rest, received);
  tLiveGainOffsetResultBlock block{};
  lgo.m_pResultBlock = &block;
  if (CLiveGainOffset_Data* record = lgo.GetActual(&line.scan)) {
    for (int c = 0; c < 8; ++c) record->m_iEvenIndex_Offset[c] = phases[c];
    lgo.Do_Impl(&line.scan);
    lgo.Do_Impl(&line.scan);
    lgo.Learning_Setup(&line.scan, record);
    lgo.Learning(&line.scan, record);
  }
  for (int call = 0; call < 3; ++call) lgo.Do(&line.scan);
  return 0;
}
