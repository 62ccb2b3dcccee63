// What the calibration layer reads out of scanner replies: inquiry pages (their length
// byte and every typed field), the diagnostic error list, the vendor-identification
// buffer, and the identification, model and SET WINDOW decisions taken from the pages.
// Input: four 255-byte pages (0xC0, 0xC1, 0xC4, 0xC7; short input is zero-filled), then
// the reply of the list and buffer readers.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/diagnostics.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kPage = 255;
  const std::uint8_t codes[4] = {0xC0, 0xC1, 0xC4, 0xC7};
  // No library is open: a command the object would issue fails at once.
  CScanner scanner;
  for (int p = 0; p < 4; ++p) {
    std::vector<unsigned char> page(kPage, 0);
    const std::size_t at = static_cast<std::size_t>(p) * kPage;
    if (at < size) std::memcpy(page.data(), data + at, std::min(kPage, size - at));
    scanner.m_InquiryPages.SetBuffer(codes[p], page);
  }
  const std::size_t rest = std::min(size, 4 * kPage);
  const std::uint8_t* reply = data + rest;
  const std::size_t replySize = size - rest;

  CInquiryPages& pages = scanner.m_InquiryPages;
  for (int offset = 0; offset < 256; ++offset) {
    const auto o = static_cast<unsigned char>(offset);
    pages.GetUInt8(0xC1, o, 1);
    pages.GetUInt16(0xC1, o, 2);
    pages.GetInt32(0xC4, o, 3);
    pages.GetFlag(0xC0, o, static_cast<unsigned char>(offset & 7), true);
    pages.GetString(0xC7, o, 40, "Not found");
    pages.GetData(0xC0, o, 8, {});
    pages.SetUInt32(0xC4, o, 0x01020304);
  }
  scanner.GetSoftwareScannerFamily();
  scanner.GetFirmwareVersion();
  scanner.GetFirmwareBuild();
  scanner.IsVyScanner();
  scanner.Has_Motor();
  scanner.GetScanWidthInch();
  scanner.m_bWindowBit5 = replySize > 0 && (reply[0] & 1) != 0;
  unsigned char block[255];
  scanner.SetWindow(ScanModeType(replySize > 0 ? reply[0] % 4 : 3), 1200, 1, 2, 3, 4, 5, 6, 0, 0, 0,
                    7, 8);
  scanner.BuildSetWindowBlock(block);

  CDiagnostics::ParseErrorList(reply, replySize);
  char id[32];
  for (int i = 0; i < 8; ++i) CScanner::CopyVendorIDString(reply, replySize, i, id);
  return 0;
}
