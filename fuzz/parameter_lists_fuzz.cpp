// The configuration lists of buffers 0xEA and 0xEB, applied and filled in place on a
// software scanner: an entry must never be read or written past the list, a text entry's
// zero must lie inside it, and ids and lengths from the caller size nothing.
//
// Input: byte 0 picks the walker (apply or fill, 0xEA or 0xEB); the rest is the list,
// copied into a buffer exactly as long.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "emulation/emulation.h"
#include "fuzz/software_scanner_handle.h"

namespace em = qx::emulation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 4096) return 0;
  const int h = qx::fuzz::SoftwareScannerHandle();
  std::vector<std::uint8_t> list(data + 1, data + size);
  std::uint8_t* p = list.empty() ? nullptr : list.data();
  const int length = static_cast<int>(list.size());
  CKestrelLock lock;
  try {
    switch (data[0] % 4) {
      case 0: em::ApplyList(h, p, length); break;
      case 1: em::FillInList(h, p, length); break;
      case 2: em::ApplySecretList(h, p, length); break;
      default: em::FillInSecretList(h, p, length); break;
    }
  } catch (const char*) {
    // The engine refuses a value with a text; the command entry turns it into -115.
  }
  return 0;
}
