#include "access/simulate_scanner.h"

#include "access/models/conf_mgr.h"
#include "access/scanner_table.h"

namespace {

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

int CSimulateScanner::scanRead(int h, std::uint8_t* buffer, std::uint32_t length,
                               std::uint8_t type, std::uint16_t qualifier,
                               std::uint32_t* received) {
  int bytes = 0;
  const int result = WithConfiguration(h, [&](CConfMgr& conf) {
    const int capped = length > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(length);
    conf.SIM_ScanRead(buffer, capped, type, qualifier, &bytes);
  });
  if (received != nullptr) *received = result == 0 && bytes > 0 ? static_cast<std::uint32_t>(bytes) : 0;
  return result;
}

int CSimulateScanner::scanReadBuffer(int h, std::uint8_t* buffer, std::uint8_t mode,
                                     std::uint8_t id, std::uint32_t offset,
                                     std::uint32_t length) {
  return WithConfiguration(
      h, [&](CConfMgr& conf) { conf.SIM_ScanReadBuffer(buffer, mode, id, offset, length); });
}

int CSimulateScanner::SetExpectedBytesPerLine(int h, int bytesPerLine) {
  return WithConfiguration(
      h, [&](CConfMgr& conf) { conf.SIM_SetExpectedBytesPerLine(h, bytesPerLine); });
}
