/*
 * Writes the fixed-offset ICC header fields into a zeroed string, then fills everything after the
 * empty tag table with a pattern.
 */
#include "testing/icc_profile.h"

#include <cstdint>
#include <cstring>

namespace qx::testing {

std::string MakeIccProfile(std::size_t size, const char* colorSpace) {
  std::string p(size < 132 ? 132 : size, '\0');
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    // Most significant byte first: a size of 132 is stored as 00 00 00 84.
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  put32(0, static_cast<std::uint32_t>(p.size()));
  std::memcpy(&p[8], "\x02\x10\x00\x00", 4);  // version 2.1
  std::memcpy(&p[12], "mntr", 4);
  // Copies exactly four bytes, so shorter names need their padding space.
  std::memcpy(&p[16], colorSpace, 4);
  std::memcpy(&p[20], "XYZ ", 4);
  std::memcpy(&p[36], "acsp", 4);
  put32(68, 0x0000F6D6);  // D50 illuminant
  put32(72, 0x00010000);
  put32(76, 0x0000D32D);
  put32(128, 0);  // no tags
  for (std::size_t i = 132; i < p.size(); ++i) p[i] = static_cast<char>((i * 7) % 251);
  return p;
}

}  // namespace qx::testing
