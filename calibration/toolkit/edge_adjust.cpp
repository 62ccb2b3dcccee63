/*
 * Moves the four values to and from the scanner as one 8-byte block. Remember keeps a copy in this
 * object, so a procedure calls it before changing the values and Restore afterwards to write them
 * back.
 */
#include "calibration/toolkit/edge_adjust.h"

#include "calibration/toolkit/calibration_result_codes.h"
#include "runtime/byte_order.h"

namespace {
constexpr unsigned char kMode = 1;
constexpr unsigned char kFlashId = 0x08;
constexpr unsigned char kNoFlashId = 0x48;  // kept in RAM only, on scanners that have it
constexpr int kBytes = 8;
}  // namespace

int CEdgeAdjust::Set(int a, int b, int c, int d) {
  unsigned char data[kBytes];
  const int values[4] = {a, b, c, d};
  for (int i = 0; i < 4; ++i) QX::PutBe16(data + 2 * i, static_cast<std::uint16_t>(values[i]));
  const bool noFlash = m_pages.GetUInt8(0xC1, 115, 0) != 0 && !m_pages.GetFlag(0xC1, 124, 0, false);
  return m_scanner.ScanWriteBuffer(data, kMode, noFlash ? kNoFlashId : kFlashId, 0, kBytes);
}

int CEdgeAdjust::Get(int& a, int& b, int& c, int& d) {
  unsigned char data[kBytes] = {};
  const int result = m_scanner.ScanReadBuffer(data, kMode, kFlashId, 0, kBytes);
  int* out[4] = {&a, &b, &c, &d};
  // The 16-bit cast brings back the sign: -2 is sent as FF FE, which reads as 65534 before the
  // cast and -2 after it.
  for (int i = 0; i < 4; ++i) *out[i] = static_cast<std::int16_t>(QX::GetBe16(data + 2 * i));
  return result;
}

int CEdgeAdjust::Remember() {
  m_remembered = {};
  m_bRemembered = true;
  return Get(m_remembered);
}

int CEdgeAdjust::Restore() {
  if (!m_bRemembered) return MapOrmTestErrorIDToOrmResult(1035);
  return Set(m_remembered);
}
