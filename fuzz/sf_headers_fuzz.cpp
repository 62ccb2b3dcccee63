// Header areas of the special flash as the scanner reports them, through the version
// detection and every header read: entries, sizes and checksums are taken only inside
// the area, whatever its first byte claims.
//
// Input: byte 0 bit 0: the area is read from the scanner (the rest are its scripted
// replies) rather than given; the rest is the area.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/calibration_flash_fuzz.h"

namespace em = qx::emulation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int h = qx::fuzz::SpecialFlashHandle();
  if (h < 0 || size < 1) return 0;
  std::vector<std::uint8_t> area(data + 1, data + size);
  qx::fuzz::Input input{data + 1, size - 1};
  CKestrelLock lock;
  qx::fuzz::CScriptedScanner scanner(&input, h, data[0] >> 1 & 1);
  const std::uint8_t* given = (data[0] & 1) != 0 ? nullptr : area.data();
  const int length = static_cast<int>(area.size());
  em::DetermineSFVersion(h, given, length);
  for (int t = 0; t < 5; ++t) {
    em::tSFHeader header{};
    std::int32_t checksum = 0;
    em::ReadSFHeader(h, static_cast<eDataType>(t), &header, given, length, &checksum);
    char text[em::kTimeStampBytes + 1] = {};
    em::ReadSpecialFlashTimeStamp(h, static_cast<eDataType>(t), text, em::kTimeStampBytes, given, length);
  }
  return 0;
}
