/*
 * Moves signed 32-bit scaling corrections to and from the scanner with buffer reads and writes.
 * The methods that take a type choose the route: plain 4-byte values for the calibration's and the
 * other X correction, a 6-byte block with a selector for the user's, and the first per-mode entry
 * for the calibration's Y. The percent getters sit on top and divide by 1000. Nothing is cached,
 * so a call that passes its checks goes to the scanner and returns its code.
 */
#include "calibration/toolkit/scaling.h"

#include <vector>

#include "access/scan_api.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "runtime/byte_order.h"

namespace {
constexpr unsigned char kMode = 1;
constexpr unsigned char kPerModeId = 0x00;
constexpr unsigned char kHorizontalId = 0x03;
constexpr unsigned char kMultiPurposeId = 0xEB;

int InvalidType() { return MapOrmTestErrorIDToOrmResult(1187); }
}  // namespace

int CScaling::GetX_ThousandsOfAPercent_Other(int& value, int offset) {
  unsigned char data[4] = {};
  const int result = m_scanner.ScanReadBuffer(data, kMode, kHorizontalId,
                                              static_cast<unsigned>(offset), 4);
  // Assigned whatever the result is, so a caller has to check the code before using the value, as
  // GetX_Percent does.
  value = static_cast<int>(QX::GetBe32(data));
  return result;
}

int CScaling::SetX_ThousandsOfAPercent_Calibration(int value) {
  unsigned char data[4];
  QX::PutBe32(data, static_cast<std::uint32_t>(value));
  return m_scanner.ScanWriteBuffer(data, kMode, kHorizontalId, 0, 4);
}

int CScaling::GetUser(unsigned char selector, int& value) {
  unsigned char data[6] = {0x00, selector, 0, 0, 0, 0};
  const int result = m_scanner.ScanReadBuffer(data, kMode, kMultiPurposeId, 0, 6);
  value = static_cast<int>(QX::GetBe32(data + 2));
  return result;
}

int CScaling::SetUser(unsigned char selector, int value) {
  unsigned char data[6] = {0x00, selector};
  // Big-endian behind the two leading bytes: 1500 for selector 7 gives 00 07 00 00 05 DC.
  QX::PutBe32(data + 2, static_cast<std::uint32_t>(value));
  return m_scanner.ScanWriteBuffer(data, kMode, kMultiPurposeId, 0, 6);
}

int CScaling::GetY_PerMode_ThousandsOfAPercent(int* values, int n) {
  // Checked before 4 * n becomes an unsigned size, where a negative n would turn huge; the largest
  // n, 64, gives 256 bytes.
  if (n <= 0 || n > kMaxModes) return SCAN_RESULT_NOT_SUPPORTED;
  std::vector<unsigned char> data(static_cast<std::size_t>(4 * n), 0);
  const int result =
      m_scanner.ScanReadBuffer(data.data(), kMode, kPerModeId, 0, static_cast<unsigned>(data.size()));
  for (int i = 0; i < n; ++i) values[i] = static_cast<int>(QX::GetBe32(&data[4 * i]));
  return result;
}

int CScaling::SetY_PerMode_ThousandsOfAPercent(const int* values, int n) {
  if (n <= 0 || n > kMaxModes) return SCAN_RESULT_NOT_SUPPORTED;
  std::vector<unsigned char> data(static_cast<std::size_t>(4 * n));
  for (int i = 0; i < n; ++i) QX::PutBe32(&data[4 * i], static_cast<std::uint32_t>(values[i]));
  return m_scanner.ScanWriteBuffer(data.data(), kMode, kPerModeId, 0,
                                   static_cast<unsigned>(data.size()));
}

int CScaling::GetX_ThousandsOfAPercent(int& value, int type) {
  switch (type) {
    // The second 32-bit value of the same buffer, behind the calibration's at offset 0. It can be
    // read here, but SetX_ThousandsOfAPercent has no case for it.
    case kOther: return GetX_ThousandsOfAPercent_Other(value, 4);
    case kCalibration: return GetX_ThousandsOfAPercent_Other(value, 0);
    case kUser: return GetX_ThousandsOfAPercent_User(value);
    default: return InvalidType();
  }
}

int CScaling::SetX_ThousandsOfAPercent(int value, int type) {
  switch (type) {
    case kCalibration: return SetX_ThousandsOfAPercent_Calibration(value);
    case kUser: return SetX_ThousandsOfAPercent_User(value);
    default: return InvalidType();
  }
}

int CScaling::GetY_ThousandsOfAPercent(int& value, int type) {
  switch (type) {
    // The single int serves as an array of one, so just entry 0 is read.
    case kCalibration: return GetY_PerMode_ThousandsOfAPercent(&value, 1);
    case kUser: return GetY_ThousandsOfAPercent_User(value);
    default: return InvalidType();
  }
}

int CScaling::SetY_ThousandsOfAPercent(int value, int type) {
  switch (type) {
    case kCalibration: return SetY_PerMode_ThousandsOfAPercent(&value, 1);
    case kUser: return SetY_ThousandsOfAPercent_User(value);
    default: return InvalidType();
  }
}

int CScaling::GetX_Percent(double& value, int type) {
  int thousandths = 0;
  const int result = GetX_ThousandsOfAPercent(thousandths, type);
  // On failure the caller's value stays as it was, unlike in the integer getters.
  if (result == 0) value = thousandths / 1000.0;
  return result;
}

int CScaling::GetY_Percent(double& value, int type) {
  int thousandths = 0;
  const int result = GetY_ThousandsOfAPercent(thousandths, type);
  if (result == 0) value = thousandths / 1000.0;
  return result;
}
