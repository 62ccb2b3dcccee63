// The virtual slots of the calibration scanner object that answer from the scanner's
// start/stop, K-plate, stitch and CIS-mode data, and the one check of a camera count
// taken from the pages before it sizes a per-camera buffer.

#include <bit>
#include <cstring>

#include "calibration/toolkit/calibration_scanner.h"
#include "command/scanner_records.h"
#include "runtime/byte_order.h"

namespace {

constexpr int kMode = nsTAVI::kBufferMode;
constexpr unsigned char kItems = nsTAVI::kBufferTaggedItems;
constexpr unsigned char kItemKPlatePosition0 = 0x02;
constexpr unsigned char kItemKPlatePosition1 = 0x04;
constexpr unsigned char kItemCCDBlackPosition = 0x06;
constexpr unsigned char kBufferStartStop = 0x92;
constexpr unsigned char kBufferPhysicalPixels = 0x9C;

int Be16(const unsigned char* p) { return QX::GetBe16(p); }

}  // namespace

// A refused count also zeroes n, so a caller's loop over n does nothing. The upper bound matters
// because callers index arrays that hold kMaxCameras entries.
int CScanner::CheckedCameraCount(int& n) {
  n = GetCameraCount();
  if (n >= 1 && n <= kMaxCameras) return 0;
  n = 0;
  return kBadCameraCount;
}

int CScanner::GetCameraPhysicalPixels(int* p) {
  // All kMaxCameras entries are cleared first, so p must have room for that many, however few
  // cameras there are.
  for (int c = 0; c < kMaxCameras; ++c) p[c] = 0;
  const int cameras = GetCameraCount();
  if (Uses_FLASH_2() || cameras >= 5) {
    int n = 0;
    if (CheckedCameraCount(n) != 0) return m_ErrorNo = kBadCameraCount;
    unsigned char pixels[8] = {};
    m_ErrorNo = m_ScannerInterface.ScanReadBuffer(pixels, kMode, kBufferPhysicalPixels, 0, sizeof pixels);
    // The reply has one count, the big-endian word in bytes 6 and 7, and each of the n cameras
    // gets it. Bytes 0x13 0x88 give 5000.
    for (int c = 0; c < n; ++c) p[c] = Be16(pixels + 6);
    return m_ErrorNo;
  }
  for (int c = 0; c < 4; ++c) p[c] = m_InquiryPages.GetUInt16(0xC6, static_cast<unsigned char>(15 + 2 * c), 0);
  return m_ErrorNo;
}

int CScanner::GetCCDBlackPosition(int* start, int* stop) {
  int n = 0;
  if (CheckedCameraCount(n) != 0) return m_ErrorNo = kBadCameraCount;
  // The item code goes in with the buffer, in byte 1, so it must be set before the read. The
  // camera data follow from byte 2: three cameras need 4 * 3 + 2 = 14 bytes.
  unsigned char item[2 + 4 * kMaxCameras] = {0x00, kItemCCDBlackPosition};
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(item, kMode, kItems, 0, static_cast<unsigned>(4 * n + 2));
  // Positions travel as start and length.
  for (int c = 0; c < n; ++c) {
    start[c] = Be16(item + 2 + 4 * c);
    // Stop is the last pixel inside the range: start 10 and length 20 give 29, and length 1 gives
    // a stop equal to start.
    stop[c] = start[c] + Be16(item + 4 + 4 * c) - 1;
  }
  return m_ErrorNo;
}

int CScanner::GetKPlatePosition(int side, int& start, int& stop) {
  // Side 0 selects the first plate item and any other value the second.
  unsigned char item[6] = {0x00, side == 0 ? kItemKPlatePosition0 : kItemKPlatePosition1};
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(item, kMode, kItems, 0, sizeof item);
  start = Be16(item + 2);
  stop = start + Be16(item + 4) - 1;
  return m_ErrorNo;
}

int CScanner::CIS_ReadStartStop(int* start, int* stop, int n) {
  // n sizes the read: the same 1 to 8 as a camera count of the pages.
  if (n < 1 || n > kMaxCameras) return m_ErrorNo = kBadCameraCount;
  unsigned char entries[4 * kMaxCameras] = {};
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(entries, kMode, kBufferStartStop, 0, static_cast<unsigned>(4 * n));
  for (int c = 0; c < n; ++c) {
    // Here the stop travels as a position of its own, so no length is added: 0x0F 0xB0 is simply
    // 4016.
    start[c] = Be16(entries + 4 * c);
    stop[c] = Be16(entries + 4 * c + 2);
  }
  return m_ErrorNo;
}

int CScanner::GetStitchValues(int* seven) {
  unsigned char values[7] = {};
  m_ErrorNo = m_ScannerInterface.ScanReadBuffer(values, kMode, nsTAVI::kBufferStitchOffsets, 0, sizeof values);
  // The bytes are signed offsets. Without the cast 0xFB would come out as 251 and not as -5.
  for (int i = 0; i < 7; ++i) seven[i] = static_cast<signed char>(values[i]);
  return m_ErrorNo;
}

int CScanner::Cis_Support_Multible_Modes_Count() {
  const int modes = std::popcount(static_cast<unsigned>(m_InquiryPages.GetUInt8(0xC1, 125, 1)));
  // One bit stands for one mode, so 0x0D counts as 3. A page with no bit set still means one mode.
  return modes < 1 ? 1 : modes;
}

int CScanner::GetPhysicalResolution() {
  // A selected dpi overrides the page; zero or less means that none is selected.
  if (m_iSelectedCisDpi > 0) return m_iSelectedCisDpi;
  return m_InquiryPages.GetInt32(0xC3, 8, 0);
}
