// READ BUFFER, WRITE BUFFER and SEND of a software scanner with any mode, buffer id or data
// type, offset or qualifier, length and bytes: every host reply and every layout the host
// reads must stay inside the caller's buffer, which is exactly `length` long.
//
// Input: byte 0 bits 0-1 the command (0 READ BUFFER, 1 WRITE BUFFER, 2 SEND), bit 2 a
// client tool; byte 1 the mode; byte 2 the buffer id or data type; bytes 3-6 the offset
// (big-endian; its low 16 bits the SEND qualifier); bytes 7-8 the length; the rest fills
// the buffer (zeros after).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "access/scanner_table.h"
#include "emulation/host_processing_impl.h"
#include "fuzz/software_scanner_handle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHeader = 9;
  if (size < kHeader) return 0;
  const int h = qx::fuzz::SoftwareScannerHandle();
  const int command = data[0] & 3;
  g_bCalledBy_WM_WT_RV = (data[0] & 4) != 0;
  const std::uint8_t mode = data[1];
  const std::uint8_t id = data[2];
  const std::uint32_t offset = (std::uint32_t{data[3]} << 24) | (std::uint32_t{data[4]} << 16) |
                               (std::uint32_t{data[5]} << 8) | data[6];
  const std::uint32_t length = (std::uint32_t{data[7]} << 8) | data[8];
  std::vector<std::uint8_t> buffer(length, 0);
  for (std::size_t i = kHeader; i < size && i - kHeader < length; ++i) buffer[i - kHeader] = data[i];
  std::uint8_t* b = buffer.empty() ? nullptr : buffer.data();
  bool forward = true;
  CKestrelLock lock;
  qx::emulation::CHostProcessing& processing = qx::emulation::Processing();
  if (command == 0) {
    processing.Corvane_scanReadBuffer(h, b, mode, id, offset, length, &forward);
  } else if (command == 1) {
    // WRITE BUFFER 0xE8 runs the engine's timed performance test (seconds of real
    // waiting); it reads nothing but its one count byte.
    if (mode == 1 && id == 0xE8) return 0;
    processing.Corvane_scanWriteBuffer(h, b, mode, id, offset, length, &forward);
  } else {
    processing.Corvane_scanSend(h, b, static_cast<int>(length), id, static_cast<std::uint16_t>(offset), &forward,
                                nullptr);
  }
  return 0;
}
