#pragma once

// The one place the calibration layer's command objects reach the flat interface: every
// command is issued on the handle as it is at the time of the call (the owner may change
// it after the objects were built), and a check condition is answered with the scanner's
// sense value. Waits of the command objects sleep on the interface's clock, so tests can
// hand in one whose sleeps take no real time.

#include "runtime/clock.h"

class CScannerInterface {
 public:
  explicit CScannerInterface(int& handle, QX::IClock& clock = QX::SystemClock())
      : m_handle(handle), m_clock(&clock) {}

  int ScanRead(unsigned char* buffer, int length, unsigned char dataType, unsigned short qualifier,
               int& got);
  int ScanSend(const unsigned char* data, int length, unsigned char dataType,
               unsigned short qualifier);
  int ScanReadBuffer(unsigned char* buffer, unsigned char mode, unsigned char bufferId,
                     unsigned int offset, unsigned int length);
  int ScanWriteBuffer(const unsigned char* data, unsigned char mode, unsigned char bufferId,
                      unsigned int offset, unsigned int length);
  int ScanInquiry(unsigned char* buffer, unsigned char length);
  int ScanInquiryPage(unsigned char* buffer, unsigned char length, unsigned char page);
  int ScanSendDiagnostic(const unsigned char* data, unsigned short length);
  int ScanReceiveDiagnostic(unsigned char* buffer, unsigned short length);
  static int ScanDiagnosticsErrorCode2OrmResult(int code);
  // 2 (check condition) becomes the sense value: ASC in the high byte, ASCQ in the low.
  int GetRealError(int result) const;

  int Handle() const { return m_handle; }
  QX::IClock& Clock() const { return *m_clock; }
  void SetClock(QX::IClock& clock) { m_clock = &clock; }

 private:
  int& m_handle;
  QX::IClock* m_clock;
};
