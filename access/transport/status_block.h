#pragma once

// The 28-byte status block every scanner answers a command with, on every transport.

#include <cstddef>
#include <cstdint>

namespace QX {

// Status block: "SCSISENSE", the SCSI status, then fixed-format sense data.
constexpr std::size_t kStatusBlockSize = 28;
constexpr char kStatusBlockTag[] = "SCSISENSE";
constexpr std::size_t kStatusBlockTagSize = 9;

// What a status block says. A status of 0x18 is recorded as 0x22 (reservation conflict).
struct StatusOutcome {
  std::uint8_t status = 0;
  std::uint8_t senseKey = 0;      // sense key in bits 0-3, incorrect-length flag 0x20
  std::uint32_t lastAsc = 0;      // ASC in bits 8-15, ASCQ in bits 0-7
  std::uint32_t information = 0;  // the sense data's information field
};

// False (outcome untouched) for fewer than 28 bytes or a block without its tag.
bool DecodeStatusBlock(const std::uint8_t* block, std::size_t size, StatusOutcome& outcome);

}  // namespace QX
