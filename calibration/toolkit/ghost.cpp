/*
 * Turns switches and masks into send commands for the panel and reads its sensor mask back; the
 * enum type of the command picks the one-byte or the four-byte form.
 */
#include "calibration/toolkit/ghost.h"

#include "runtime/byte_order.h"

namespace {
constexpr unsigned char kPanel = 0x85;
}

int CGhost::SendCommand(BoolCommandType cmd, bool on) {
  const unsigned char data = on ? 1 : 0;
  return m_scanner.ScanSend(&data, 1, kPanel, cmd);
}

int CGhost::SendCommand(MaskCommandType cmd, unsigned int mask) {
  unsigned char data[4];
  QX::PutBe32(data, mask);
  return m_scanner.ScanSend(data, sizeof data, kPanel, cmd);
}

int CGhost::GetRealSensors(unsigned int& sensors) {
  unsigned char data[8] = {};
  int got = 0;
  const int result = m_scanner.ScanRead(data, sizeof data, kPanel, 2, got);
  // Only the first four of the eight bytes make up the mask.
  sensors = result == 0 ? QX::GetBe32(data) : 0xFFFFFFFF;
  return result;
}
