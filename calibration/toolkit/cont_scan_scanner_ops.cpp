/*
 * Answers questions about the scanner from its inquiry pages and issues the few commands that set
 * the white point, select a CIS mode or read camera data. The command functions leave their result
 * in m_ErrorNo and return it. Selecting a mode also stores its dpi in the scanner object, and
 * GetPhysicalResolution prefers that value to the page, so the mode has to be selected before the
 * resolution is asked for.
 */
#include "calibration/toolkit/cont_scan_scanner_ops.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "runtime/byte_order.h"

namespace cont_scan_ops {

namespace {

constexpr int kMaxCameras = 8;

// The reported count is held to 0..8 because the buffers below have room for eight cameras.
int Cameras(CScanner& scanner) { return std::clamp(scanner.GetCameraCount(), 0, kMaxCameras); }

}  // namespace

bool IsSoftwareScanner(CScanner& scanner) { return scanner.m_InquiryPages.GetFlag(0xC1, 124, 0, false); }
bool HasRgbCorrection(CScanner& scanner) { return scanner.m_InquiryPages.GetFlag(0xC1, 85, 0, false); }
int ScannerWidth1200(CScanner& scanner) { return scanner.m_InquiryPages.GetInt32(0xC1, 28, 0); }

int GetPhysicalResolution(CScanner& scanner) {
  if (scanner.m_iSelectedCisDpi > 0) return scanner.m_iSelectedCisDpi;
  return scanner.m_InquiryPages.GetInt32(0xC3, 8, 0);
}

int SetAdjustedWhitePoint_255(CScanner& scanner, int a, int b, int c, int d, int e, int f) {
  unsigned char data[24];
  const int values[6] = {a, b, c, d, e, f};
  for (int i = 0; i < 6; ++i) {
    // The cast cuts off the fraction after 0.5 was added: 214 gives 255.5 and is sent as 255, 107
    // gives 128.
    const auto v = static_cast<std::int32_t>(values[i] * 255.0 / 214.0 + 0.5);
    QX::PutLe32(data + 4 * i, static_cast<std::uint32_t>(v));
  }
  return scanner.m_ErrorNo = scanner.m_ScannerInterface.ScanSend(data, 24, 0xFA, 2);
}

namespace {

int ModeBits(CScanner& scanner) { return scanner.m_InquiryPages.GetUInt8(0xC1, 125, 1); }

// A page whose byte 3 is above 135 has a table of 16-bit values from 135 on, so bit 2 is read at
// 139. Shorter pages use the fixed list, and a 0 in the table counts as 600.
int DpiOfBit(CScanner& scanner, int bit) {
  if (scanner.m_InquiryPages.GetUInt8(0xC1, 3, 0) > 135) {
    const int dpi = scanner.m_InquiryPages.GetUInt16(0xC1, static_cast<unsigned char>(135 + 2 * bit), 600);
    return dpi == 0 ? 600 : dpi;
  }
  static constexpr int kShortPage[4] = {300, 600, 1200, 508};
  return bit <= 3 ? kShortPage[bit] : 600;
}

int Cis_SelectMode(CScanner& scanner, int dpi) {
  if (Cis_Support_Multible_Modes_Count(scanner) < 2) return 0;
  scanner.m_iSelectedCisDpi = dpi;
  unsigned char data[2];
  QX::PutBe16(data, static_cast<std::uint16_t>(dpi));
  scanner.m_ErrorNo = scanner.m_ScannerInterface.ScanWriteBuffer(data, 1, 0xE0, 0, 2);
  return scanner.m_ErrorNo;
}

}  // namespace

// No bit set still counts as one mode, so callers never see 0.
int Cis_Support_Multible_Modes_Count(CScanner& scanner) {
  return std::max(__builtin_popcount(static_cast<unsigned>(ModeBits(scanner))), 1);
}

int Get_Multible_Modes_Indexed(CScanner& scanner, int i) {
  const int bits = ModeBits(scanner);
  int index = 0;
  for (int bit = 0; bit < 8; ++bit) {
    if ((bits >> bit & 1) == 0) continue;
    // The index counts set bits only: with bits 0x05, mode 1 is bit 2.
    if (index++ == i) return DpiOfBit(scanner, bit);
  }
  if (scanner.m_InquiryPages.GetUInt8(0xC1, 3, 0) <= 135) return 600;
  const int dpi = scanner.m_InquiryPages.GetUInt16(0xC1, 151, 600);
  return dpi == 0 ? 600 : dpi;
}

int CIS_SelectModeForDPI(CScanner& scanner, int dpi) {
  scanner.m_ErrorNo = 0;
  const int modes = Cis_Support_Multible_Modes_Count(scanner);
  if (modes < 2) return 0;
  int chosen = 0;
  // Runs downwards so that the last match is the one with the lowest index. For modes of 300, 600
  // and 1200 and a request of 400, 1200 is taken first and then replaced by 600.
  for (int i = modes - 1; i >= 0; --i) {
    const int mode = Get_Multible_Modes_Indexed(scanner, i);
    if (mode >= dpi) chosen = mode;
  }
  if (chosen != 0) return Cis_SelectMode(scanner, chosen);
  Log_Msg_Int("ERROR:: illigal DPI mode requested CIS_SelectModeForDPI", dpi);
  // Storing 0 makes GetPhysicalResolution fall back to the page's value.
  return Cis_SelectMode(scanner, 0);
}

int GetCameraPixels(CScanner& scanner, int* p, int max) {
  const int k = std::clamp(std::min(max, Cameras(scanner)), 0, kMaxCameras);
  unsigned char data[2 * kMaxCameras] = {};
  int got = 0;
  scanner.m_ErrorNo = scanner.m_ScannerInterface.ScanRead(data, 2 * k, 0xFF, 2, got);
  // Clears all max entries first, as only the first k are filled from the reply.
  for (int i = 0; i < max; ++i) p[i] = 0;
  for (int i = 0; i < k; ++i) p[i] = QX::GetBe16(data + 2 * i);
  return scanner.m_ErrorNo;
}

int CIS_ReadStartStop(CScanner& scanner, unsigned char* buffer, int len, bool firstPixel) {
  scanner.m_ErrorNo = scanner.m_ScannerInterface.ScanReadBuffer(buffer, 1, firstPixel ? 0x98 : 0x92, 0,
                                                                static_cast<unsigned>(std::max(len, 0)));
  return scanner.m_ErrorNo;
}

int CIS_ReadStartForCamera(CScanner& scanner, int c, int& start, int& stop, bool firstPixel) {
  if (c > 7 || c < 0) {
    Log_Msg_Int("Camera index too big", c);
    return 0x2601;
  }
  unsigned char block[6 * kMaxCameras] = {};
  CIS_ReadStartStop(scanner, block, 6 * Cameras(scanner), firstPixel);
  // Entries are 4 bytes per camera, so camera 1 has its start at byte 4 and its stop at byte 6.
  // The block begins as zeros, so bytes that the read does not fill count as 0.
  start = QX::GetBe16(block + 4 * c);
  stop = QX::GetBe16(block + 4 * c + 2);
  return scanner.m_ErrorNo;
}

}  // namespace cont_scan_ops
