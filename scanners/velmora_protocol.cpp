/*
 * Turns the scanner's raw reply blocks into plain structs, checking the exact length before
 * reading a word, and rounds the final read of a page.
 */
#include "scanners/velmora_protocol.h"

#include <algorithm>

namespace QX {

bool ParseVelmoraInquiry(const std::uint8_t* block, int received, VelmoraInquiry& inquiry) {
  if (received != kVelmoraInquiryBytes) return false;
  inquiry.modelCode = GetVelmoraWord(block, 1);
  const std::uint32_t firmware = GetVelmoraWord(block, 3);
  inquiry.firmwareMajor = static_cast<int>((firmware >> 8) & 0xFF);
  inquiry.firmwareMinor = static_cast<int>(firmware & 0xFF);
  return true;
}

bool ParseVelmoraPaperStatus(const std::uint8_t* block, int received, VelmoraPaperStatus& status) {
  if (received != kVelmoraStatusBytes) return false;
  status.paperFlags = GetVelmoraWord(block, 0);
  status.startKey = (GetVelmoraWord(block, 1) & 0x10) != 0;
  status.state = GetVelmoraWord(block, 2);
  return true;
}

bool ParseVelmoraDataStatus(const std::uint8_t* block, int received, VelmoraDataStatus& status) {
  if (received != kVelmoraDataStatusBytes) return false;
  // The signed view turns 0xFFFFFFFF into -1 and then 0; unsigned, it would pass for gigabytes of
  // waiting data.
  const auto ready = static_cast<std::int32_t>(GetVelmoraWord(block, 0));
  status.ready = std::max<std::int64_t>(ready, 0);
  status.flags = GetVelmoraWord(block, 1);
  return true;
}

std::int64_t VelmoraLastDataCount(std::int64_t ready, std::int64_t size, std::int64_t lineBytes) {
  // Raising a negative size to 0 keeps the clamp's bounds in order.
  const std::int64_t available =
      std::clamp<std::int64_t>(ready, 0, std::max<std::int64_t>(size, 0));
  if (available % 4 == 0) return available;
  if (lineBytes <= 0) return 0;
  // With 1003 bytes available and 100-byte lines, 1003 / 400 * 400 gives 800; fewer than four
  // lines give 0.
  const std::int64_t fourLines = 4 * lineBytes;
  return available / fourLines * fourLines;
}

}  // namespace QX
