#include "access/simulate_scanner.h"

#include "access/models/conf_mgr.h"
#include "access/scanner_table.h"

namespace {

constexpr int kCheckCondition = 2;
constexpr std::uint32_t kEndOfMedium = 0x3B09;
// READ BUFFER 0xA2: the special flash's status of submitted writes; 2 is "failed".
constexpr std::uint8_t kSpecialFlashStatusBuffer = 0xA2;
constexpr std::uint8_t kSpecialFlashWritesFailed = 2;

// Runs a simulation answer of the handle's model configuration: -115 without one, or
// when the configuration throws (its way of reporting a programming error).
template <typename Answer>
int WithConfiguration(int h, Answer answer) {
  if (!IsLegalHandle(h) || g_ScannerInfo[h].pConfMgr == nullptr) return kOrmNotSupported;
  try {
    answer(*g_ScannerInfo[h].pConfMgr);
    return 0;
  } catch (...) {
    return kOrmNotSupported;
  }
}

}  // namespace

int CSimulateScanner::scanGetNextScanner(int*, int* second, int) {
  if (second != nullptr) *second = 0;
  return kOrmNotReachable;
}

int CSimulateScanner::scanInquiryPage(int h, std::uint8_t* buffer, std::uint8_t length,
                                      std::uint8_t page) {
  return WithConfiguration(h, [&](CConfMgr& conf) { conf.SIM_InquiryPage(buffer, length, page); });
}

int CSimulateScanner::scanScan(int h, std::uint8_t*, std::uint8_t) {
  m_uiLastAsc = 0;
  if (tPage* page = Page(h)) page->linesLeft = page->windowLines;
  return 0;
}

int CSimulateScanner::scanSetWindow(int h, std::uint8_t* block, std::uint16_t length) {
  tPage* page = Page(h);
  if (page == nullptr) return 0;
  // The window descriptor behind the 8-byte header: the Y resolution (2 bytes) at 4 and
  // the length in 1/1200 inch (4 bytes) at 18, both big-endian.
  constexpr int kResolutionY = 8 + 4;
  constexpr int kLength = 8 + 18;
  page->windowLines = -1;
  if (block == nullptr || length < kLength + 4) return 0;
  const long long dpiY = block[kResolutionY] << 8 | block[kResolutionY + 1];
  const long long inches1200 = static_cast<long long>(block[kLength]) << 24 | block[kLength + 1] << 16 |
                               block[kLength + 2] << 8 | block[kLength + 3];
  // To the nearest line: the host writes the length truncated to whole 1/1200 inch.
  page->windowLines = (inches1200 * dpiY + 600) / 1200;
  return 0;
}

int CSimulateScanner::scanRead(int h, std::uint8_t* buffer, std::uint32_t length,
                               std::uint8_t type, std::uint16_t qualifier,
                               std::uint32_t* received) {
  tPage* page = Page(h);
  const bool image = type == 0 && qualifier == 0;
  const bool counted = image && page != nullptr && page->linesLeft >= 0 && page->bytesPerLine > 0;
  long long capped = length > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<long long>(length);
  if (counted) {
    if (page->linesLeft == 0) {
      if (received != nullptr) *received = 0;
      if (!IsLegalHandle(h) || g_ScannerInfo[h].pConfMgr == nullptr) return kOrmNotSupported;
      m_uiLastAsc = kEndOfMedium;
      return kCheckCondition;
    }
    // Lines and line length come from the window: compared in lines, never multiplied out.
    if (page->linesLeft < capped / page->bytesPerLine) capped = page->linesLeft * page->bytesPerLine;
  }
  int bytes = 0;
  const int result = WithConfiguration(h, [&](CConfMgr& conf) {
    conf.SIM_ScanRead(buffer, static_cast<int>(capped), type, qualifier, &bytes);
  });
  if (received != nullptr) *received = result == 0 && bytes > 0 ? static_cast<std::uint32_t>(bytes) : 0;
  if (counted && result == 0 && bytes > 0) page->linesLeft -= bytes / page->bytesPerLine;
  return result;
}

int CSimulateScanner::scanReadBuffer(int h, std::uint8_t* buffer, std::uint8_t mode,
                                     std::uint8_t id, std::uint32_t offset,
                                     std::uint32_t length) {
  const int result = WithConfiguration(
      h, [&](CConfMgr& conf) { conf.SIM_ScanReadBuffer(buffer, mode, id, offset, length); });
  // The simulated scanner has no special flash to keep what is written to it: the status
  // of submitted writes says they failed (2), so a write ends at once rather than after a
  // minute of polls of a status that never leaves "busy" (0).
  if (result == 0 && id == kSpecialFlashStatusBuffer && buffer != nullptr && length >= 1) {
    buffer[0] = kSpecialFlashWritesFailed;
  }
  return result;
}

int CSimulateScanner::SetExpectedBytesPerLine(int h, int bytesPerLine) {
  if (tPage* page = Page(h)) page->bytesPerLine = bytesPerLine > 0 ? bytesPerLine : 0;
  return WithConfiguration(
      h, [&](CConfMgr& conf) { conf.SIM_SetExpectedBytesPerLine(h, bytesPerLine); });
}
