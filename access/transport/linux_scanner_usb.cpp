// The USB side of the command exchange: one vendor control request carries the command
// block, bulk transfers carry the status blocks and the data phase.

#include <algorithm>
#include <cstring>

#include "access/transport/kusb.h"
#include "access/transport/linux_scanner.h"
#include "access/transport/transport_log.h"

namespace {

constexpr int kUsbTimeoutMs = 60000;
constexpr int kBlock = 512;
constexpr int kScratchSize = 516;  // the rest of a data phase is always asked as this much
std::uint8_t g_usbScratch[kScratchSize];

}  // namespace

int LinuxScanner::open_scanner_fd_usb() {
  if (fdScanner > 0) return fdScanner;
  LNX_LOG(0, "Opening scanner fd...");
  fdScanner = kusb_open(nullptr);
  if (fdScanner < 1) {
    LNX_LOG(0, "No scanner found");
  } else {
    LNX_LOG(0, "Scanner fd opened");
  }
  return fdScanner;
}

// A failed read is not repeated on a reopened device: the reopened scanner has lost the
// exchange, so a second read would wait out another time-out or take bytes of another
// phase for this one. The failure ends the command as a connection loss, and the next
// command reopens the device.
int LinuxScanner::bulk_read(std::uint8_t* buffer, int length) {
  return kusb_bulk_read(fdScanner, 1, buffer, length, kUsbTimeoutMs);
}

int LinuxScanner::ExchangeUsb() {
  if (open_scanner_fd_usb() < 1) {
    fdScanner = -1;
    return kOrmNotReachable;
  }
  if (kusb_stream() != 0) {
    const int n = kusb_stream_request(fdScanner, m_cdb, m_eDir == eDirOut, sStatusBlock,
                                      kStatusBlockSize, m_pData, m_dwDataSize);
    if (n < 0) return ConnectionLost(1, n);
    m_dwBytesTransferred = static_cast<std::uint32_t>(n);
    if (!SetStatusFromBlock(sStatusBlock)) return ConnectionLost(2, n);
    return kFinalStatusRead;
  }
  int n = kusb_control_msg(fdScanner, 0x40, 4, 0, 0, m_cdb, kCommandBlockSize, kUsbTimeoutMs);
  if (n != kCommandBlockSize) return ConnectionLost(1, n);
  std::memset(sStatusBlock, 0xCC, sizeof sStatusBlock);
  n = bulk_read(sStatusBlock, kStatusBlockSize);
  if (n != kStatusBlockSize) return ConnectionLost(1, n);
  if (!SetStatusFromBlock(sStatusBlock)) return ConnectionLost(2, n);
  const int early = EvaluatePreStatus();
  if (early != kDataPhase) return early;
  const auto count = static_cast<int>(DataPhaseCount());
  int first = 0;
  bool shortFirst = false;
  if (count > kBlock) {
    const int asked = count - count % kBlock;
    first = m_eDir == eDirIn ? bulk_read(m_pData, asked)
                             : kusb_bulk_write(fdScanner, 2, m_pData, asked, kUsbTimeoutMs);
    LNX_LOG(1, m_eDir == eDirIn ? "First block read: %d" : "First block write: %d", first);
    if (first < 0) return ConnectionLost(3, first);
    shortFirst = first != asked;
  }
  int rest = shortFirst ? 0 : count - first;
  if (!shortFirst) {
    // Only bytes that moved count and reach the caller: a short answer leaves the rest of
    // the buffer as it was instead of filling it from the scratch block.
    if (m_eDir == eDirIn) {
      LNX_LOG(1, "Second block read: %d (%d)", rest, kScratchSize);
      n = bulk_read(g_usbScratch, kScratchSize);
      if (n < 0) return ConnectionLost(4, n);
      rest = std::min(rest, n);
      std::memcpy(m_pData + first, g_usbScratch, static_cast<std::size_t>(rest));
    } else if (rest > 0) {
      std::memset(g_usbScratch, 0, sizeof g_usbScratch);
      std::memcpy(g_usbScratch, m_pData + first, static_cast<std::size_t>(rest));
      const int padded = (rest + 127) / 128 * 128;
      LNX_LOG(1, "Second block write: %d (%d)", rest, padded);
      n = kusb_bulk_write(fdScanner, 2, g_usbScratch, padded, kUsbTimeoutMs);
      if (n < 0) return ConnectionLost(4, n);
      rest = std::min(rest, n);
    }
  }
  m_dwBytesTransferred = static_cast<std::uint32_t>(first + rest);
  std::memset(sStatusBlock, 0xCC, sizeof sStatusBlock);
  n = bulk_read(sStatusBlock, kStatusBlockSize);
  if (n != kStatusBlockSize) return ConnectionLost(5, n);
  if (!SetStatusFromBlock(sStatusBlock)) return ConnectionLost(6, n);
  return kFinalStatusRead;
}
