/*
 * Wraps the flat C scan functions for one scanner handle, so that the calibration objects can pass
 * const data and get one kind of result code. Each command method forwards its arguments and sends
 * the result through GetRealError, which swaps the general check condition for the specific sense
 * code.
 */
#include "calibration/toolkit/scanner_interface.h"

#include "access/scan_api.h"

// The flat interface takes non-const data buffers for its data-out commands, but only
// reads them.
namespace {
// Casting const away is sound only while the callee does not write; do not use it for a buffer
// that a command fills.
unsigned char* Out(const unsigned char* data) { return const_cast<unsigned char*>(data); }
}  // namespace

int CScannerInterface::ScanRead(unsigned char* buffer, int length, unsigned char dataType,
                                unsigned short qualifier, int& got) {
  // Cleared first, so a read that fails before setting the count reports 0 bytes.
  got = 0;
  return GetRealError(scanRead(m_handle, buffer, length, dataType, qualifier, &got));
}

int CScannerInterface::ScanSend(const unsigned char* data, int length, unsigned char dataType,
                                unsigned short qualifier) {
  return GetRealError(scanSend(m_handle, Out(data), length, dataType, qualifier));
}

int CScannerInterface::ScanReadBuffer(unsigned char* buffer, unsigned char mode,
                                      unsigned char bufferId, unsigned int offset,
                                      unsigned int length) {
  return GetRealError(scanReadBuffer(m_handle, buffer, mode, bufferId, offset, length));
}

int CScannerInterface::ScanWriteBuffer(const unsigned char* data, unsigned char mode,
                                       unsigned char bufferId, unsigned int offset,
                                       unsigned int length) {
  return GetRealError(scanWriteBuffer(m_handle, Out(data), mode, bufferId, offset, length));
}

// The length is one byte, so an inquiry can ask for at most 255 bytes.
int CScannerInterface::ScanInquiry(unsigned char* buffer, unsigned char length) {
  return GetRealError(scanInquiry(m_handle, buffer, length));
}

int CScannerInterface::ScanInquiryPage(unsigned char* buffer, unsigned char length,
                                       unsigned char page) {
  return GetRealError(scanInquiryPage(m_handle, buffer, length, page));
}

int CScannerInterface::ScanSendDiagnostic(const unsigned char* data, unsigned short length) {
  return GetRealError(scanSendDiagnostic(m_handle, Out(data), length));
}

int CScannerInterface::ScanReceiveDiagnostic(unsigned char* buffer, unsigned short length) {
  return GetRealError(scanReceiveDiagnostic(m_handle, buffer, length));
}

// A plain code translation that sends no command, so GetRealError is not involved.
int CScannerInterface::ScanDiagnosticsErrorCode2OrmResult(int code) {
  return scanDiagnosticsErrorCode2OrmResult(code);
}

// A refusal with sense code 0x2400 thus reaches callers as 0x2400. The code is the handle's last
// one, so it is fetched right after the failing call, before another command can replace it. Other
// results pass unchanged.
int CScannerInterface::GetRealError(int result) const {
  return result == SCAN_RESULT_CHECK_CONDITION ? scanGetLastAsc(m_handle) : result;
}
