// Special-flash dump files of outside through the restore into the scanner: the whole
// file is checked (records, bounded sizes, the header area, each checksum) before a byte
// moves, and nothing is read past the file.
//
// Input: byte 0 the data type of the restore (eAll, or one record of 0 to 3 or 15);
// the rest is the file.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/calibration_flash_fuzz.h"

namespace em = qx::emulation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int h = qx::fuzz::SpecialFlashHandle();
  if (h < 0 || size < 1) return 0;
  static const eDataType kTypes[] = {eAll, eLPF, eRest, eSF, eFSLP, eHeaders};
  const eDataType type = kTypes[data[0] % 6];
  std::vector<std::uint8_t> file(data + 1, data + size);
  // The scanner takes every write; reads (status polls) find nothing.
  qx::fuzz::Input input{nullptr, 0};
  CKestrelLock lock;
  qx::fuzz::CScriptedScanner scanner(&input, h, 0);
  em::RestoreSpecialFlashBytes(h, type, file.data(), file.size());
  return 0;
}
