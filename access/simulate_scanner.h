#pragma once

// The stand-in for the transport when no scanner is attached: inquiry pages, reads and
// buffer reads come from the simulation answers of the handle's model configuration;
// every other command succeeds without effect.
//
// A record without a model configuration, or a configuration that throws, gives -115
// (rather than a success with an untouched buffer).

#include <cstdint>

#include "access/transport/low_level_scanner.h"

class CSimulateScanner final : public OrmLowLevelScannerInterface {
 public:
  int scanOpenLib() override { return 0; }
  int scanCloseLib() override { return 0; }
  int scanRescanScsiBus() override { return 0; }
  int scanOpenScanner(int) override { return 0; }
  int scanCloseScanner(int) override { return 0; }
  int scanGetLastAsc(int) override { return static_cast<int>(m_uiLastAsc); }
  int scanSetLastAsc(int, std::uint32_t asc) override {
    m_uiLastAsc = asc;
    return 0;
  }
  int scanGetNextScanner(int*, int* second, int) override;
  int scanGetScannerInfo(int, int*, int*, int*) override { return 0; }
  int scanGetScannerId(int, int*) override { return 0; }
  int scanSetScsiParameters(std::uint32_t) override { return 0; }
  int scanGetScsiParameters(std::uint32_t*) override { return 0; }
  int scanInit(int*) override { return 0; }
  int scanGetNextId(int, std::uint8_t*) override { return 0; }
  int scanGetScsiInfo(int, int*, int*) override { return 0; }
  int scanTestUnitReady(int) override { return 0; }
  int scanInquiry(int, std::uint8_t*, std::uint8_t) override { return 0; }
  int scanInquiryPage(int h, std::uint8_t* buffer, std::uint8_t length,
                      std::uint8_t page) override;
  int scanScan(int h, std::uint8_t*, std::uint8_t) override;
  int scanGetBufferStatus(int, std::uint8_t*, std::uint16_t) override { return 0; }
  int scanUseLargeBuffers(int) override { return 0; }
  int scanRead(int h, std::uint8_t* buffer, std::uint32_t length, std::uint8_t type,
               std::uint16_t qualifier, std::uint32_t* received) override;
  int scanReadImageData(int, std::uint8_t**, std::uint32_t, std::uint8_t, std::uint16_t,
                        std::uint32_t*) override {
    return 0;
  }
  int scanSend(int, std::uint8_t*, std::uint32_t, std::uint8_t, std::uint16_t) override {
    return 0;
  }
  int scanSetWindow(int h, std::uint8_t* block, std::uint16_t length) override;
  int scanSetTiledThr(int, std::uint8_t*, std::uint16_t) override { return 0; }
  int scanGetError(const std::uint16_t*) override { return 0; }
  int scanObjectPosition(int, std::uint8_t, std::uint32_t) override { return 0; }
  int scanWriteBuffer(int, std::uint8_t*, std::uint8_t, std::uint8_t, std::uint32_t,
                      std::uint32_t) override {
    return 0;
  }
  int scanReadBuffer(int h, std::uint8_t* buffer, std::uint8_t mode, std::uint8_t id,
                     std::uint32_t offset, std::uint32_t length) override;
  int scanReceiveDiagnostic(int, std::uint8_t*, std::uint16_t) override { return 0; }
  int scanSendDiagnostic(int, std::uint8_t*, std::uint16_t) override { return 0; }
  int scanClose() override { return 0; }
  int scanReleaseUnit(int) override { return 0; }
  int scanReserveUnit(int) override { return 0; }
  int scanGetLineLength(const std::uint8_t*, int, int*, int) override { return 0; }
  int getHardWareType(int) override { return 0; }
  int scanGetHostIp(int, char*, int) override { return 0; }
  int scanGetHostName(int, char*, int) override { return 0; }
  int scanUseSafeUSBTransfer(int, int) override { return 0; }
  int SetExpectedBytesPerLine(int h, int bytesPerLine) override;
  int GetPcIpAndMask(int, std::uint32_t*, std::uint32_t*) override { return 0; }
  void SetGigabitScanner(int, int) override {}
  void scanToRawFile(int, OrmRawFile*) override {}
  void scanFromRawFile(int, OrmRawFile*) override {}
  int HasNoOfSTIscannersChanged() override { return 0; }
  void SetOneTouchReservationKey(int, const std::uint8_t*) override {}
  int TestScannerStillReserved(int) override { return 1; }
  int scanSupportStatus(const char*) override { return 1; }
  int scanSpeedTest(int) override { return -1; }
  int IsScannerUsb3Connected(int) override { return 0; }
  int IsAutoConfigured(int) override { return 0; }

 private:
  // A page as the scanner scans it: the lines of the last window, handed out as whole
  // lines of the expected length after each SCAN, then the end of the medium (2/0x3B09).
  // Without a window or a line length the image READs run on without an end.
  struct tPage {
    long long windowLines = -1;
    int bytesPerLine = 0;
    long long linesLeft = -1;
  };
  static constexpr int kPages = 128;  // handles 0 to 99 and their duplicates (h | 32, h | 64)
  tPage* Page(int h) { return h >= 0 && h < kPages ? &m_pages[h] : nullptr; }

  std::uint32_t m_uiLastAsc = 0;
  tPage m_pages[kPages];
};
