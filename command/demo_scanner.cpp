#include "command/demo_scanner.h"

namespace nsTAVI {

// Until the simulated scanner is built every command fails with a pending "logical unit
// not supported" sense (ASC 0x25), so the command object reports a failure, never a scan.
namespace {
constexpr int kNotSupportedSense = 0x2500;
constexpr int kCheckCondition = 2;
}  // namespace

CDemoScanner g_DemoScanner;

CDemoScanner::CDemoScanner() = default;
CDemoScanner::~CDemoScanner() = default;

int CDemoScanner::scanInquiry(std::uint8_t*, std::uint8_t) { return kCheckCondition; }
int CDemoScanner::scanInquiryPage(std::uint8_t*, std::uint8_t, std::uint8_t) {
  return kCheckCondition;
}
int CDemoScanner::scanSetWindow(std::uint8_t*, std::uint16_t) { return kCheckCondition; }
int CDemoScanner::scanScan(std::uint8_t*, std::uint8_t) { return kCheckCondition; }
int CDemoScanner::scanRead(std::uint8_t*, int, std::uint8_t, std::uint16_t, int* count) {
  if (count != nullptr) *count = 0;
  return kCheckCondition;
}
int CDemoScanner::scanSend(std::uint8_t*, int, std::uint8_t, std::uint16_t) {
  return kCheckCondition;
}
int CDemoScanner::scanReceiveDiagnostic(std::uint8_t*, std::uint16_t) { return kCheckCondition; }
int CDemoScanner::scanObjectPosition(int, int) { return kCheckCondition; }
int CDemoScanner::scanReadBuffer(std::uint8_t*, std::uint8_t, std::uint8_t, std::uint32_t,
                                 std::uint32_t) {
  return kCheckCondition;
}
int CDemoScanner::scanWriteBuffer(const std::uint8_t*, std::uint8_t, std::uint8_t, std::uint32_t,
                                  std::uint32_t) {
  return kCheckCondition;
}
int CDemoScanner::scanGetLastAsc() { return kNotSupportedSense; }
void CDemoScanner::defineScannerProperties() {}
void CDemoScanner::resetScan() {}

}  // namespace nsTAVI
