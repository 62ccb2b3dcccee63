// The calibration data sets restored from bytes of outside (the special flash, a raw scan
// file): whatever the bytes and their count, a restore reads nothing past them and refuses
// a set that needs more than is there.
//
// Input: byte 0 the data type (0 to 3, others moving nothing), byte 1 the stored version
// (-1 to 5), byte 2 bit 0: through the raw file's seam; the rest is the buffer.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/calibration_flash_fuzz.h"

namespace em = qx::emulation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int h = qx::fuzz::SpecialFlashHandle();
  if (h < 0 || size < 3) return 0;
  const auto type = static_cast<eDataType>(data[0] % 6);
  const int version = static_cast<int>(data[1] % 7) - 1;
  const bool seam = (data[2] & 1) != 0;
  // A copy of exactly the bytes given, so the sanitizer sees any read past them.
  std::vector<std::uint8_t> bytes(data + 3, data + size);
  CKestrelLock lock;
  g_ScannerInfo[h].iSpecialFlashVersion = version;
  if (seam) {
    std::uint32_t position = 0;
    std::uint32_t scratch = 0;
    em::Processing().ReadWriteData(h, true, type, 0, bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                                   position, scratch);
    return 0;
  }
  em::tRecordCursor cursor{bytes.data(), 0, static_cast<int>(bytes.size())};
  std::int32_t sums[em::kSFVersions] = {};
  qx::fuzz::TryEngine([&] { em::ReadWriteData(h, true, type, true, cursor, sums); });
  cursor.position = 0;
  qx::fuzz::TryEngine([&] { em::ReadWriteData(h, true, type, false, cursor, sums); });
  return 0;
}
