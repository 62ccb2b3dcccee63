#pragma once

// The low-level scanner object the library keeps in g_pScanner: it wraps the transport
// (or the simulated scanner), which it owns. It maps duplicate handles (h | 32, h | 64) to
// their physical handle and keeps their last ASC values apart, answers commands that a
// software scanner replaying a raw file must not send to the firmware, and runs the
// keep-alive thread that keeps software scanners from falling asleep while a host holds
// them open.

#include <atomic>
#include <cstdint>
#include <vector>

#include "access/scanner_table.h"
#include "access/transport/low_level_scanner.h"
#include "runtime/port_thread.h"

class CScannerWrapper : public OrmLowLevelScannerInterface {
 public:
  // Rounds of the keep-alive thread are this far apart.
  static constexpr std::int64_t kKeepAliveIntervalMs = 30000;
  // How long a stop waits for the keep-alive thread: 1000 checks, 10 ms apart.
  static constexpr int kStopChecks = 1000;
  static constexpr std::int64_t kStopCheckMs = 10;
  // A scanner that sleeps after fewer seconds than this gets a keep-alive.
  static constexpr std::int64_t kKeepAliveLimitMs = 65000;

  explicit CScannerWrapper(OrmLowLevelScannerInterface* inner);
  ~CScannerWrapper() override;
  CScannerWrapper(const CScannerWrapper&) = delete;
  CScannerWrapper& operator=(const CScannerWrapper&) = delete;

  // Passed on as they are.
  int scanOpenLib() override { return m_pInner->scanOpenLib(); }
  int scanRescanScsiBus() override { return m_pInner->scanRescanScsiBus(); }
  int scanGetNextScanner(int* h, int* second, int first) override {
    return m_pInner->scanGetNextScanner(h, second, first);
  }
  int scanSetScsiParameters(std::uint32_t value) override {
    return m_pInner->scanSetScsiParameters(value);
  }
  int scanGetScsiParameters(std::uint32_t* value) override {
    return m_pInner->scanGetScsiParameters(value);
  }
  int scanInit(int* value) override { return m_pInner->scanInit(value); }
  int scanGetNextId(int value, std::uint8_t* id) override { return m_pInner->scanGetNextId(value, id); }
  int scanGetError(const std::uint16_t* code) override { return m_pInner->scanGetError(code); }
  int scanClose() override { return m_pInner->scanClose(); }
  int scanGetLineLength(const std::uint8_t* list, int length, int* lineLength, int mode) override {
    return m_pInner->scanGetLineLength(list, length, lineLength, mode);
  }
  int SetExpectedBytesPerLine(int h, int bytesPerLine) override {
    return m_pInner->SetExpectedBytesPerLine(h, bytesPerLine);
  }
  int GetPcIpAndMask(int h, std::uint32_t* address, std::uint32_t* mask) override {
    return m_pInner->GetPcIpAndMask(h, address, mask);
  }
  void SetGigabitScanner(int h, int flag) override { m_pInner->SetGigabitScanner(h, flag); }
  void scanToRawFile(int h, OrmRawFile* file) override { m_pInner->scanToRawFile(h, file); }
  void scanFromRawFile(int h, OrmRawFile* file) override { m_pInner->scanFromRawFile(h, file); }
  int HasNoOfSTIscannersChanged() override { return m_pInner->HasNoOfSTIscannersChanged(); }
  void SetOneTouchReservationKey(int h, const std::uint8_t* key) override {
    m_pInner->SetOneTouchReservationKey(h, key);
  }
  int TestScannerStillReserved(int h) override { return m_pInner->TestScannerStillReserved(h); }
  int scanSupportStatus(const char* text) override { return m_pInner->scanSupportStatus(text); }
  int scanSpeedTest(int h) override { return m_pInner->scanSpeedTest(h); }
  int IsScannerUsb3Connected(int h) override { return m_pInner->IsScannerUsb3Connected(h); }
  int IsAutoConfigured(int h) override { return m_pInner->IsAutoConfigured(h); }

  // Passed on with the physical handle.
  int scanGetScannerInfo(int h, int* a, int* b, int* c) override {
    return m_pInner->scanGetScannerInfo(ConvertHScanner(h), a, b, c);
  }
  int scanGetScannerId(int h, int* id) override {
    return m_pInner->scanGetScannerId(ConvertHScanner(h), id);
  }
  int scanGetScsiInfo(int h, int* a, int* b) override {
    return m_pInner->scanGetScsiInfo(ConvertHScanner(h), a, b);
  }
  int scanTestUnitReady(int h) override { return m_pInner->scanTestUnitReady(ConvertHScanner(h)); }
  int scanInquiry(int h, std::uint8_t* buffer, std::uint8_t length) override {
    return m_pInner->scanInquiry(ConvertHScanner(h), buffer, length);
  }
  int scanInquiryPage(int h, std::uint8_t* buffer, std::uint8_t length, std::uint8_t page) override {
    return m_pInner->scanInquiryPage(ConvertHScanner(h), buffer, length, page);
  }
  int scanGetBufferStatus(int h, std::uint8_t* buffer, std::uint16_t length) override {
    return m_pInner->scanGetBufferStatus(ConvertHScanner(h), buffer, length);
  }
  int scanUseLargeBuffers(int h) override { return m_pInner->scanUseLargeBuffers(ConvertHScanner(h)); }
  int scanReadImageData(int h, std::uint8_t** buffer, std::uint32_t length, std::uint8_t type,
                        std::uint16_t qualifier, std::uint32_t* count) override {
    if (type == kImageDataType && IsDuplicateNotOpen(h)) return SCAN_RESULT_NOT_OPEN;
    return m_pInner->scanReadImageData(ConvertHScanner(h), buffer, length, type, qualifier, count);
  }
  int scanSetTiledThr(int h, std::uint8_t* buffer, std::uint16_t length) override {
    return m_pInner->scanSetTiledThr(ConvertHScanner(h), buffer, length);
  }
  int scanReceiveDiagnostic(int h, std::uint8_t* buffer, std::uint16_t length) override {
    return m_pInner->scanReceiveDiagnostic(ConvertHScanner(h), buffer, length);
  }
  int scanSendDiagnostic(int h, std::uint8_t* buffer, std::uint16_t length) override {
    return m_pInner->scanSendDiagnostic(ConvertHScanner(h), buffer, length);
  }
  int getHardWareType(int h) override { return m_pInner->getHardWareType(ConvertHScanner(h)); }
  int scanGetHostIp(int h, char* text, int size) override {
    return m_pInner->scanGetHostIp(ConvertHScanner(h), text, size);
  }
  int scanGetHostName(int h, char* text, int size) override {
    return m_pInner->scanGetHostName(ConvertHScanner(h), text, size);
  }
  int scanUseSafeUSBTransfer(int h, int flag) override {
    return m_pInner->scanUseSafeUSBTransfer(ConvertHScanner(h), flag);
  }

  // Only when the firmware must answer (MustRequestBeForwardedToFW); else a no-op or a
  // zeroed answer.
  int scanReleaseUnit(int h) override;
  int scanReserveUnit(int h) override;
  int scanRead(int h, std::uint8_t* buffer, std::uint32_t length, std::uint8_t type,
               std::uint16_t qualifier, std::uint32_t* received) override;
  int scanReadBuffer(int h, std::uint8_t* buffer, std::uint8_t mode, std::uint8_t id,
                     std::uint32_t offset, std::uint32_t length) override;
  int scanScan(int h, std::uint8_t* windowIds, std::uint8_t length) override;
  int scanSend(int h, std::uint8_t* buffer, std::uint32_t length, std::uint8_t type,
               std::uint16_t qualifier) override;
  int scanSetWindow(int h, std::uint8_t* buffer, std::uint16_t length) override;
  int scanWriteBuffer(int h, std::uint8_t* buffer, std::uint8_t mode, std::uint8_t id,
                      std::uint32_t offset, std::uint32_t length) override;
  int scanObjectPosition(int h, std::uint8_t action, std::uint32_t count) override;

  int scanOpenScanner(int h) override;
  int scanCloseScanner(int h) override;
  int scanCloseLib() override;
  int scanGetLastAsc(int h) override;
  int scanSetLastAsc(int h, std::uint32_t asc) override;

  // The physical handle of h: h itself for a simulated scanner, else h & 31.
  int ConvertHScanner(int h) const;
  // READ's data type of image data.
  static constexpr std::uint8_t kImageDataType = 0x00;
  // Whether h names a duplicate of an open software scanner (h | 32 or h | 64 of it) that
  // is not open: never opened, or closed. Such a handle has no engine to make the
  // scanner's raw lines an image; its SET WINDOW, SCAN and image READs would start and
  // read a scan of the physical scanner's raw lines under its name, so they are answered
  // with SCAN_RESULT_NOT_OPEN and never reach the scanner. Under the library lock.
  bool IsDuplicateNotOpen(int h) const;
  bool MustRequestBeForwardedToFW(int h) const;
  // Copies the physical handle's last ASC into the entry of a duplicate handle.
  void GetLastAscFromPhysicalScanner(int h);

  void StartKeepAliveThread();
  void StopKeepAliveThread();
  bool KeepAliveRunning() const;
  // Run at the process's exit (registered by the first start), before the library lock
  // and the clocks are destroyed: asks every keep-alive thread still running, the open
  // library's and those left behind, to end, and waits for them (bounded).
  static void EndKeepAlivesAtExit();
  // The keep-alive thread's body; the argument is the thread's state.
  static void CheckAllScannersForKeepAlive(void* state);
  // One round of the keep-alive over handles 0 to 98. False when the thread must end.
  bool KeepAliveRound();
  // The seconds after which the scanner of h falls asleep (bytes 34-37 of its status),
  // or -1.
  int ReadNrSecondsBeforeSleep(int h);
  int SendKeepAlive(int h);

  OrmLowLevelScannerInterface* Inner() const { return m_pInner; }

  // Unit reservations the host-side processing holds on the scanner of h: one count per
  // physical handle, so a duplicate counts with its scanner and two scanners never share.
  // An illegal h has a count of its own that nothing else uses.
  std::uint32_t& ReservationCount(int h);

 private:
  struct KeepAliveState;
  static std::vector<KeepAliveState*>& AbandonedKeepAlives();

  OrmLowLevelScannerInterface* m_pInner;
  // One entry per handle 0 to 99: every legal handle, duplicates of handle 99's physical
  // handle included, has a place.
  std::uint32_t m_dwLastAsc[kScanMaxHandles] = {};
  std::uint32_t m_uiReservationCount[kScanMaxHandles + 1] = {};
  KeepAliveState* m_pKeepAlive;
};
