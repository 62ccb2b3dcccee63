/*
 * Moves a command block and its data phase over the kusb layer, all on the one device behind
 * kUsbDescriptor. A data phase above 512 bytes is cut in two: whole 512-byte blocks go directly
 * between the caller's buffer and kusb, the remainder through a scratch buffer on the stack. The
 * caller has to compare moved with its count, since a short transfer sets neither failedPart nor
 * error.
 */
#include "access/transport/usb_exchange.h"

#include <cstring>

#include "access/transport/kusb.h"

namespace QX {

namespace {

constexpr std::uint32_t kBlock = 512;
// Also sizes the scratch buffers, so it must not drop below kBlock: a count of exactly 512 is all
// remainder.
constexpr int kRestRead = 516;
constexpr std::uint32_t kWritePadding = 128;

}  // namespace

int UsbSendCommandBlock(const unsigned char* commandBlock) {
  unsigned char block[16];
  std::memcpy(block, commandBlock, sizeof block);
  return kusb_control_msg(kUsbDescriptor, 0x40, 4, 0, 0, block, sizeof block, kUsbTimeoutMs);
}

int UsbBulkRead(unsigned char* data, int length) {
  return kusb_bulk_read(kUsbDescriptor, kUsbEndpointIn, data, length, kUsbTimeoutMs);
}

UsbDataPhase UsbReadData(unsigned char* data, std::uint32_t count) {
  UsbDataPhase phase;
  std::uint32_t first = 0;
  if (count > kBlock) {
    // A count of 1000 gives 512 here and a rest of 488; 1024 gives 1024 and a rest of 0.
    first = count / kBlock * kBlock;
    const int result = UsbBulkRead(data, static_cast<int>(first));
    KusbLog(0, "First block read: %d", result);
    if (result < 0) {
      phase.failedPart = 1;
      phase.error = result;
      return phase;
    }
    // A short first part ends the phase without a second read; failedPart stays 0, so only moved
    // shows it.
    if (static_cast<std::uint32_t>(result) != first) {
      phase.moved = static_cast<std::uint32_t>(result);
      return phase;
    }
  }
  const std::uint32_t rest = count - first;
  unsigned char scratch[kRestRead];
  // Runs even when the rest is 0; nothing is copied then, but a failure still counts as part 2.
  const int result = UsbBulkRead(scratch, kRestRead);
  KusbLog(0, "Second block read: %d (%d)", static_cast<int>(rest), kRestRead);
  if (result < 0) {
    phase.moved = first;
    phase.failedPart = 2;
    phase.error = result;
    return phase;
  }
  // Only what the scanner sent reaches the caller; a short answer leaves the rest alone.
  const std::uint32_t got = static_cast<std::uint32_t>(result) < rest
                                ? static_cast<std::uint32_t>(result) : rest;
  if (got > 0) std::memcpy(data + first, scratch, got);
  phase.moved = first + got;
  return phase;
}

UsbDataPhase UsbWriteData(const unsigned char* data, std::uint32_t count) {
  UsbDataPhase phase;
  std::uint32_t first = 0;
  if (count > kBlock) {
    first = count / kBlock * kBlock;
    const int result = kusb_bulk_write(kUsbDescriptor, kUsbEndpointOut, data,
                                       static_cast<int>(first), kUsbTimeoutMs);
    KusbLog(0, "First block write: %d", result);
    if (result < 0) {
      phase.failedPart = 1;
      phase.error = result;
      return phase;
    }
    if (static_cast<std::uint32_t>(result) != first) {
      phase.moved = static_cast<std::uint32_t>(result);
      return phase;
    }
  }
  const std::uint32_t rest = count - first;
  if (rest > 0) {
    unsigned char scratch[kRestRead] = {};
    std::memcpy(scratch, data + first, rest);
    // Rounds up: a rest of 130 goes out as 256 bytes, 488 as 512. The bytes past the data are the
    // zeros scratch was initialised with.
    const std::uint32_t padded = (rest + kWritePadding - 1) / kWritePadding * kWritePadding;
    const int result = kusb_bulk_write(kUsbDescriptor, kUsbEndpointOut, scratch,
                                       static_cast<int>(padded), kUsbTimeoutMs);
    KusbLog(0, "Second block write: %d (%d)", static_cast<int>(rest), static_cast<int>(padded));
    if (result < 0) {
      phase.moved = first;
      phase.failedPart = 2;
      phase.error = result;
      return phase;
    }
    // A padded write that went out short moved only the data bytes it carried.
    const std::uint32_t sent = static_cast<std::uint32_t>(result);
    phase.moved = first + (sent < rest ? sent : rest);
    return phase;
  }
  phase.moved = first;
  return phase;
}

}  // namespace QX
