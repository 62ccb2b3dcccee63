// The scanner that exists only in software: the command object sends every primitive of
// access-library handle 0 here instead of to the flat interface.
#pragma once

#include <cstdint>

namespace nsTAVI {

class CDemoScanner {
 public:
  CDemoScanner();
  ~CDemoScanner();
  CDemoScanner(const CDemoScanner&) = delete;
  CDemoScanner& operator=(const CDemoScanner&) = delete;

  // Each answer: 0 good, 2 CHECK CONDITION with the reason left as the pending sense, or
  // another failure code. The command object judges handle 0 by the pending sense alone.
  int scanInquiry(std::uint8_t* buffer, std::uint8_t length);
  int scanInquiryPage(std::uint8_t* buffer, std::uint8_t length, std::uint8_t pageCode);
  int scanSetWindow(std::uint8_t* block, std::uint16_t length);
  int scanScan(std::uint8_t* buffer, std::uint8_t length);
  int scanRead(std::uint8_t* buffer, int length, std::uint8_t dataType, std::uint16_t qualifier,
               int* count);
  int scanSend(std::uint8_t* data, int length, std::uint8_t dataType, std::uint16_t qualifier);
  int scanReceiveDiagnostic(std::uint8_t* buffer, std::uint16_t length);
  int scanObjectPosition(int type, int count);
  int scanReadBuffer(std::uint8_t* buffer, std::uint8_t mode, std::uint8_t bufferId,
                     std::uint32_t offset, std::uint32_t length);
  int scanWriteBuffer(const std::uint8_t* data, std::uint8_t mode, std::uint8_t bufferId,
                      std::uint32_t offset, std::uint32_t length);
  // ASC * 256 + ASCQ of the pending sense, which it clears.
  int scanGetLastAsc();
  // Prepares the inquiry pages, status and statistics from the demo image and the setup.
  void defineScannerProperties();
  void resetScan();
};

// The one process-wide simulated scanner.
extern CDemoScanner g_DemoScanner;

}  // namespace nsTAVI
