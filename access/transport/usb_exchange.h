#pragma once

// The command exchange of an ordinary (not stream-mode) USB scanner: the command block
// by vendor control request, status blocks and data by bulk transfers. Every transfer of
// a data phase but the last is a multiple of 512 bytes: the rest is read as 516 bytes and
// written padded to a multiple of 128.

#include <cstdint>

namespace QX {

constexpr int kUsbEndpointIn = 1;
constexpr int kUsbEndpointOut = 2;

// Sends the 16-byte command block; the bytes sent (16 when it went out) or an error.
int UsbSendCommandBlock(const unsigned char* commandBlock);

// One bulk read from the scanner with the exchange's time-out; bytes read or an error.
// A failure is not retried here: the exchange is lost, and the next command reopens.
int UsbBulkRead(unsigned char* data, int length);

// The outcome of a data phase: bytes moved, and on failure the libusb error of the
// first (failedPart 1) or the second (failedPart 2) transfer.
struct UsbDataPhase {
  std::uint32_t moved = 0;
  int failedPart = 0;
  int error = 0;
};

UsbDataPhase UsbReadData(unsigned char* data, std::uint32_t count);
UsbDataPhase UsbWriteData(const unsigned char* data, std::uint32_t count);

}  // namespace QX
