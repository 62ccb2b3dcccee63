// Relay mode: the caches that answer some reads without an exchange through the relay.

#include "access/transport/linux_scanner.h"

std::unique_ptr<std::uint8_t[]> LinuxScanner::bInquiryDataBuffer;
bool LinuxScanner::fInquiryDataRead = false;
std::unique_ptr<std::uint8_t[]> LinuxScanner::bSpecialFlashDataBuffer;
int LinuxScanner::iSpecialFlashDataSize = 0;
std::uint32_t LinuxScanner::dwSFFileLen[16] = {};
std::unique_ptr<std::uint8_t[]> LinuxScanner::bScannerStatusDataBuffer;
int LinuxScanner::iScannerStatusDataBytes = 0;
std::int64_t LinuxScanner::iStatusRefreshMs = 0;

void LinuxScanner::OpenRelayCaches(int) {}
void LinuxScanner::ReleaseRelayCaches() {}
bool LinuxScanner::InquiryFromCache(std::uint8_t*, std::uint8_t) { return false; }
bool LinuxScanner::InquiryPageFromCache(std::uint8_t*, std::uint8_t, std::uint8_t) { return false; }
bool LinuxScanner::ReadBufferFromCache(int, std::uint8_t*, std::uint8_t, std::uint32_t,
                                       std::uint32_t) {
  return false;
}
bool LinuxScanner::ReadFromCache(int, std::uint8_t*, std::uint32_t, std::uint8_t, std::uint16_t,
                                 std::uint32_t*, int*) {
  return false;
}
bool LinuxScanner::ReceiveDiagnosticFromCache(int, std::uint8_t*, std::uint16_t) { return false; }
