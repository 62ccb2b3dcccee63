#pragma once

// The 28-byte status block as the fake scanners write it, on every transport.

#include <cstdint>
#include <cstring>

#include "access/transport/status_block.h"

namespace qx::testing {

// Fills block[0..27]: the tag, the status, then fixed-format sense data (current error,
// 10 bytes of additional sense) with the sense key byte, information field and ASC/ASCQ.
inline void WriteStatusBlock(std::uint8_t* block, std::uint8_t status, std::uint8_t senseKeyByte,
                             std::uint16_t asc, std::uint32_t information) {
  std::memset(block, 0, QX::kStatusBlockSize);
  std::memcpy(block, QX::kStatusBlockTag, QX::kStatusBlockTagSize);
  block[9] = status;
  block[10] = 0x70;  // fixed format, current error
  block[12] = senseKeyByte;
  block[13] = static_cast<std::uint8_t>(information >> 24);
  block[14] = static_cast<std::uint8_t>(information >> 16);
  block[15] = static_cast<std::uint8_t>(information >> 8);
  block[16] = static_cast<std::uint8_t>(information);
  block[17] = 10;  // additional sense length
  block[22] = static_cast<std::uint8_t>(asc >> 8);
  block[23] = static_cast<std::uint8_t>(asc);
}

}  // namespace qx::testing
