// Scan window and scan control of the calibration scanner object.

#include <algorithm>
#include <cstring>
#include <vector>

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/cancel.h"
#include "calibration/toolkit/gamma_curve.h"
#include "command/scanner_records.h"
#include "command/set_window_parms.h"

namespace {

constexpr int kBlockBufferSize = 255;
constexpr int kMinimumBitDescriptor = 73;  // a descriptor that reaches byte 80 of the block
constexpr int kDrainChunk = 4 * 1024 * 1024;
// A SEND carries its length in 16 bits: three tables of at most this many entries.
constexpr int kMaxGammaEntries = 0xFFFF / 3;

}  // namespace

int CScanner::SetWindow(unsigned x, unsigned y, unsigned w, unsigned h) {
  m_uiWindowX = x;
  m_uiWindowWidth = w;
  m_uiWindowHeight = h;
  if (Uses_FLASH_2()) {
    m_uiWindowY = y;
    return 1;
  }
  int old = s_windowOffset.load();
  while (!s_windowOffset.compare_exchange_weak(old, (old + 1) % 10)) {
  }
  const int offset = (old + 1) % 10;
  m_uiWindowY = y + static_cast<unsigned>(offset);
  return offset;
}

void CScanner::SetWindow_Resolution(unsigned resolution) {
  m_uiXResolution = resolution;
  m_uiYResolution = resolution;
  if (m_bExtendedYResolution) m_uiYResolution = Uses_FLASH_2() ? 1200 : 800;
  if (m_bPendingYResolution && !IsMiravoScanner()) {
    m_uiYResolution = static_cast<std::uint32_t>(m_iPendingYResolution);
    m_bPendingYResolution = false;
    m_iPendingYResolution = -1;
  }
}

int CScanner::SetWindow(ScanModeType mode, int resolution, unsigned x, unsigned y, unsigned w,
                        unsigned h, unsigned char threshold, unsigned word52, unsigned char,
                        unsigned char, unsigned char, int word56, int byte68) {
  m_ScanMode = ScanModeType{0};
  m_uiXResolution = m_uiYResolution = 0;
  m_uiWindowX = m_uiWindowY = m_uiWindowWidth = m_uiWindowHeight = 0;
  m_ucThreshold = 0;
  m_uiWindowWord52 = 0;
  m_iWindowWord56 = 0;
  m_ucWindowByte68 = m_ucWindowByte76 = m_ucWindowByte82 = 0;

  SetWindow(x, y, w, h);
  m_ScanMode = mode;
  SetWindow_Resolution(static_cast<unsigned>(resolution));
  m_ucThreshold = threshold;
  m_uiWindowWord52 = word52;
  m_iWindowWord56 = word56;
  // Doubled in 64 bits: a negative value must not overflow; the field keeps 32 bits.
  if (IsHarlo() && resolution == 1200 && word56 <= 0x1FFFFF) {
    m_iWindowWord56 = static_cast<std::int32_t>(static_cast<std::int64_t>(word56) * 2);
  }
  m_ucWindowByte68 = static_cast<std::uint8_t>(byte68);
  m_ErrorNo = SendSetWindowCommand();
  return m_ErrorNo;
}

int CScanner::BuildSetWindowBlock(unsigned char* block) {
  using namespace nsTAVI;
  std::memset(block, 0, kBlockBufferSize);
  const int pageLength = m_InquiryPages.GetUInt8(0xC1, 66, 0);
  int descriptor = std::max(pageLength - CSetWindowParms::kHeaderSize, 0);
  if (m_bWindowBit5 || m_bWindowBit6) descriptor = std::max(descriptor, kMinimumBitDescriptor);
  const int length = descriptor + CSetWindowParms::kHeaderSize;

  // The descriptor's named fields come from the one definition of the block; every
  // field this record does not set is 0.
  CSetWindowParms parms(static_cast<std::uint16_t>(length));
  const bool bw = m_ScanMode == kScanModeBlackWhite;
  const bool gray = m_ScanMode == kScanModeGray;
  const bool colour = m_ScanMode == kScanModeColor;
  parms.SetParm(kWinResolutionX, static_cast<std::int32_t>(m_uiXResolution & 0xFFFF));
  parms.SetParm(kWinResolutionY, static_cast<std::int32_t>(m_uiYResolution & 0xFFFF));
  parms.SetParm(kWinOffsetX, static_cast<std::int32_t>(m_uiWindowX));
  parms.SetParm(kWinOffsetY, static_cast<std::int32_t>(m_uiWindowY));
  parms.SetParm(kWinWidth, static_cast<std::int32_t>(m_uiWindowWidth));
  parms.SetParm(kWinLength, static_cast<std::int32_t>(m_uiWindowHeight));
  parms.SetParm(kWinImageComposition, bw ? 0 : gray ? 2 : colour ? 5 : 0);
  parms.SetParm(kWinBitsPerPixel, bw ? 1 : gray ? 8 : colour ? 24 : 0);
  parms.SetParm(kWinVendorField, static_cast<std::int32_t>(m_uiWindowWord52));
  parms.SetParm(kWinBufferSize, m_iWindowWord56);
  parms.SetParm(kWinColourComposition, colour ? 4 : 0);
  parms.SetParm(kWinSpeed, m_ucWindowByte68);
  parms.SetParm(kWinVendorByte, 0);
  parms.SetParm(kWinColourSpace, colour ? m_ucWindowByte76 : 0);
  parms.SetParm(kWinSaturationLevel, colour && pageLength > 68 ? 100 : 0);
  // Byte 80 of the block is the low byte of the bypass selection: the two window bits.
  parms.SetParm(kWinBypassSelection, (m_bWindowBit5 ? 0x20 : 0) | (m_bWindowBit6 ? 0x40 : 0));
  parms.SetParm(kWinRewindLines, 0);
  parms.SetParm(kWinAutoMove, m_ucWindowByte82);
  std::memcpy(block, parms.GetWindowBuffer(), static_cast<std::size_t>(length));
  // The fields the definition does not name: the threshold and the black-and-white flag.
  if (bw) {
    if (length > 31) block[31] = m_ucThreshold;
    if (length > 40) block[40] = 0x80;
  }
  return length;
}

int CScanner::SendSetWindowCommand() {
  unsigned char block[kBlockBufferSize];
  const int length = BuildSetWindowBlock(block);
  m_ErrorNo = scanSetWindow(m_hScanner, block, static_cast<unsigned short>(length));
  m_bWindowBit5 = false;
  m_bWindowBit6 = false;
  return m_ErrorNo;
}

int CScanner::SendScanCommand(unsigned char windowId) {
  unsigned char list[1] = {windowId};
  m_ErrorNo = scanScan(m_hScanner, list, 1);
  if (m_hScanner != 0) GetRealError(m_ErrorNo);
  if (m_ErrorNo == 0x3B09) {
    m_ErrorNo = MapOrmTestErrorIDToOrmResult(1199);
  } else if (m_ErrorNo == 0x3A85) {
    m_ErrorNo = 0;
  }
  return m_ErrorNo;
}

int CScanner::Scan(unsigned char* buffer, int length, int& received) {
  return m_ScannerInterface.ScanRead(buffer, length, nsTAVI::kDataImage, 0, received);
}

int CScanner::StopScanning() {
  m_ErrorNo = m_ScannerInterface.ScanSend(nullptr, 0, nsTAVI::kDataStop, 1);
  Log_Msg("StopScan", true);
  const int drained = EnsureScanIsStopped();
  if (m_ErrorNo == 0) m_ErrorNo = drained;
  return m_ErrorNo;
}

int CScanner::ResetScanSystem() {
  m_ErrorNo = m_ScannerInterface.ScanSend(nullptr, 0, nsTAVI::kDataStop, 2);
  Log_Msg("ResetScanSystem", true);
  const int drained = EnsureScanIsStopped();
  if (m_ErrorNo == 0) m_ErrorNo = drained;
  return m_ErrorNo;
}

int CScanner::EnsureScanIsStopped() {
  // The paper is busy (loading, moving, positioning, ejecting, scanning) while the upper
  // four bits of the second status byte are 0x2; "ready" (0x30) shares bit 0x20 with
  // them, so the bit alone would drain a stopped scanner too.
  const auto scanning = [this] {
    unsigned char status[2] = {0x80, 0x80};
    int got = 0;
    scanRead(m_hScanner, status, 2, nsTAVI::kDataStatus, 0, &got);
    return (status[1] & 0xF0) == 0x20;
  };
  if (!scanning()) return 0;
  std::vector<unsigned char> chunk(kDrainChunk);
  const std::int64_t start = m_clock.NowMs();
  // A read that fails or brings nothing ends the drain; the limit and the cancel end a
  // scanner that keeps sending without ever leaving the busy state. Either way the
  // scanner has not been seen to stop, so the stop does not answer success: after a
  // cancel it says so, as the limit does.
  for (;;) {
    int got = 0;
    const int result = scanRead(m_hScanner, chunk.data(), kDrainChunk, nsTAVI::kDataImage, 0, &got);
    if (result != 0 || got <= 0) return 0;
    if (CCancel::IsCancelRequested()) {
      Log_Msg("A cancel ends the drain while the scanner still sends", true);
      return MapOrmTestErrorIDToOrmResult(120);
    }
    if (m_clock.NowMs() - start > kUnboundedWaitLimitMs) {
      Log_Msg("The scanner still sends after the wait limit: the drain gives up", true);
      return MapOrmTestErrorIDToOrmResult(1185);
    }
    if (!scanning()) return 0;
  }
}

int CScanner::MakeGammaCurve(double gamma, int brightness, int contrast) {
  int n = m_InquiryPages.GetInt32(0xC4, 36, 0);
  if (n < 512) n = 512;
  // The size comes from the scanner: one whose three tables a SEND cannot carry is refused
  // before anything is allocated.
  if (n > kMaxGammaEntries) return m_ErrorNo = SCAN_RESULT_NOT_SUPPORTED;
  CGammaCurve table(n);
  table.SetGamma(gamma);
  std::vector<unsigned char> curve(static_cast<std::size_t>(n));
  table.GetBCCurve(curve.data(), brightness, contrast);
  std::vector<unsigned char> all(static_cast<std::size_t>(3 * n), 0);
  const bool three = IsColorScanner() || m_InquiryPages.GetFlag(0xC1, 85, 0, false);
  for (int copy = 0; copy < (three ? 3 : 1); ++copy) {
    std::copy(curve.begin(), curve.end(), all.begin() + copy * n);
  }
  m_ErrorNo = m_ScannerInterface.ScanSend(all.data(), 3 * n, nsTAVI::kDataGamma, 0);
  return m_ErrorNo;
}
