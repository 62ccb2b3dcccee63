/*
 * Checks the size and tag of a raw status block, then copies fixed byte positions into a
 * StatusOutcome, joining multi-byte fields with the most significant byte first.
 */
#include "access/transport/status_block.h"

#include <cstring>

namespace QX {

bool DecodeStatusBlock(const std::uint8_t* block, std::size_t size, StatusOutcome& outcome) {
  if (block == nullptr || size < kStatusBlockSize ||
      std::memcmp(block, kStatusBlockTag, kStatusBlockTagSize) != 0)
    return false;
  outcome.status = block[9] == 0x18 ? 0x22 : block[9];
  outcome.senseKey = block[12];
  // Bytes 0x04 and 0x01 give 0x0401.
  outcome.lastAsc = static_cast<std::uint32_t>(block[22]) << 8 | block[23];
  outcome.information = static_cast<std::uint32_t>(block[13]) << 24 |
                        static_cast<std::uint32_t>(block[14]) << 16 |
                        static_cast<std::uint32_t>(block[15]) << 8 | block[16];
  return true;
}

}  // namespace QX
