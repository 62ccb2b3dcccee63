/*
 * Declares the one abstract class through which callers send commands to a scanner, with the
 * result codes and connection types that go with it. Callers hold the base type and pass a handle
 * to most calls, so the implementation behind it can be exchanged without changing them. Failures
 * travel in the int results, never in exceptions declared here, and data comes back through
 * buffers the caller passes in.
 */
#pragma once

// The seam between the flat scanner-access interface and whatever answers a SCSI-style
// command: the transport (LinuxScanner), the wrapper the library puts in front of it, or
// the simulated scanner. Results: 0 success; a positive value is the SCSI status (2 check
// condition, 8 busy, 0x22 reservation conflict); -115 not supported; -117 scanner not
// reachable (or no further scanner); -153 the handle is not the open one; -1 other
// failures. Handles of the transport: 1 the scanner on USB, 2 the scanner on the network.

#include <cstdint>

// A declaration is enough, since only pointers to it appear below.
class OrmRawFile;

// Connection types reported by getHardWareType.
enum tOrmHardwareType : int {
  eOrmHardwareUsb = 1,
  eOrmHardwareScsi = 2,
  eOrmHardwareIeee1394 = 3,
  eOrmHardwareNetwork = 4,
};

// Positive, because it is a status the scanner itself sent; the negative codes below stand for
// commands that ended without one.
constexpr int kOrmReservationConflict = 0x22;
constexpr int kOrmNotSupported = -115;
constexpr int kOrmNotReachable = -117;
// No handle is open at all. After a failed open the USB tests get this from a command and from a
// close, while the open itself returns kOrmBadHandle.
constexpr int kOrmNotOpen = -152;
constexpr int kOrmBadHandle = -153;

// Apart from the destructor and scanGetHostName all functions are pure, so adding another pure one
// breaks each implementation until it defines it.
class OrmLowLevelScannerInterface {
 public:
  // Virtual so that deleting through a base pointer runs the destructor of the implementation.
  virtual ~OrmLowLevelScannerInterface() = default;

  virtual int scanOpenLib() = 0;
  virtual int scanCloseLib() = 0;
  virtual int scanRescanScsiBus() = 0;
  virtual int scanOpenScanner(int h) = 0;
  virtual int scanCloseScanner(int h) = 0;
  // The code itself is the return value: 0x2400 after a check condition with that code, 0x4A00
  // after a lost connection.
  virtual int scanGetLastAsc(int h) = 0;
  virtual int scanSetLastAsc(int h, std::uint32_t asc) = 0;
  virtual int scanGetNextScanner(int* h, int* second, int first) = 0;
  virtual int scanGetScannerInfo(int h, int* info1, int* info2, int* info3) = 0;
  virtual int scanGetScannerId(int h, int* id) = 0;
  virtual int scanSetScsiParameters(std::uint32_t value) = 0;
  virtual int scanGetScsiParameters(std::uint32_t* value) = 0;
  virtual int scanInit(int* value) = 0;
  virtual int scanGetNextId(int value, std::uint8_t* id) = 0;
  virtual int scanGetScsiInfo(int h, int* info1, int* info2) = 0;
  virtual int scanTestUnitReady(int h) = 0;
  // The length is one byte wide, so one call can ask for 255 bytes at most; a larger value would
  // be cut to its low eight bits.
  virtual int scanInquiry(int h, std::uint8_t* buffer, std::uint8_t length) = 0;
  virtual int scanInquiryPage(int h, std::uint8_t* buffer, std::uint8_t length,
                              std::uint8_t page) = 0;
  virtual int scanScan(int h, std::uint8_t* windowIds, std::uint8_t length) = 0;
  virtual int scanGetBufferStatus(int h, std::uint8_t* buffer, std::uint16_t length) = 0;
  virtual int scanUseLargeBuffers(int h) = 0;
  // Success does not mean the buffer is full: received tells how many bytes came, for example 600
  // of 1000 with a result of 0.
  virtual int scanRead(int h, std::uint8_t* buffer, std::uint32_t length, std::uint8_t type,
                       std::uint16_t qualifier, std::uint32_t* received) = 0;
  virtual int scanReadImageData(int h, std::uint8_t** buffer, std::uint32_t length,
                                std::uint8_t type, std::uint16_t qualifier,
                                std::uint32_t* count) = 0;
  // There is no count to report, so the result is all a caller learns about the transfer.
  virtual int scanSend(int h, std::uint8_t* buffer, std::uint32_t length, std::uint8_t type,
                       std::uint16_t qualifier) = 0;
  // The 16-bit length limits the data to 65535 bytes.
  virtual int scanSetWindow(int h, std::uint8_t* buffer, std::uint16_t length) = 0;
  virtual int scanSetTiledThr(int h, std::uint8_t* buffer, std::uint16_t length) = 0;
  virtual int scanGetError(const std::uint16_t* code) = 0;
  virtual int scanObjectPosition(int h, std::uint8_t action, std::uint32_t count) = 0;
  virtual int scanWriteBuffer(int h, std::uint8_t* buffer, std::uint8_t mode, std::uint8_t id,
                              std::uint32_t offset, std::uint32_t length) = 0;
  virtual int scanReadBuffer(int h, std::uint8_t* buffer, std::uint8_t mode, std::uint8_t id,
                             std::uint32_t offset, std::uint32_t length) = 0;
  virtual int scanReceiveDiagnostic(int h, std::uint8_t* buffer, std::uint16_t length) = 0;
  virtual int scanSendDiagnostic(int h, std::uint8_t* buffer, std::uint16_t length) = 0;
  virtual int scanClose() = 0;
  virtual int scanReleaseUnit(int h) = 0;
  virtual int scanReserveUnit(int h) = 0;
  virtual int scanGetLineLength(const std::uint8_t* list, int length, int* lineLength,
                                int mode) = 0;
  // Returned as a plain int; the values are those of tOrmHardwareType.
  virtual int getHardWareType(int h) = 0;
  virtual int scanGetHostIp(int h, char* text, int size) = 0;
  // The default reports failure, so an implementation without a host name need not override it.
  virtual int scanGetHostName(int /*h*/, char* /*text*/, int /*size*/) { return -1; }
  virtual int scanUseSafeUSBTransfer(int h, int flag) = 0;
  virtual int SetExpectedBytesPerLine(int h, int bytesPerLine) = 0;
  virtual int GetPcIpAndMask(int h, std::uint32_t* address, std::uint32_t* mask) = 0;
  virtual void SetGigabitScanner(int h, int flag) = 0;
  virtual void scanToRawFile(int h, OrmRawFile* file) = 0;
  virtual void scanFromRawFile(int h, OrmRawFile* file) = 0;
  virtual int HasNoOfSTIscannersChanged() = 0;
  virtual void SetOneTouchReservationKey(int h, const std::uint8_t* key) = 0;
  virtual int TestScannerStillReserved(int h) = 0;
  virtual int scanSupportStatus(const char* text) = 0;
  virtual int scanSpeedTest(int h) = 0;
  virtual int IsScannerUsb3Connected(int h) = 0;
  virtual int IsAutoConfigured(int h) = 0;
};
