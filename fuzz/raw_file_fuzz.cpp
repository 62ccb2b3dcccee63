// Raw scan files as outside input: the input is read both as a file (open for reading,
// calibration block, image data to the end) and as a header delivered through the host's
// read callback, with a data-set loader that walks the calibration block set by set.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "access/raw_file.h"
#include "fuzz/fuzz_input_file.h"

namespace {

const std::uint8_t* g_data = nullptr;
std::size_t g_size = 0;
std::size_t g_at = 0;

std::uint32_t ReadInput(std::uint8_t* destination, std::uint32_t n) {
  const std::size_t moved = std::min<std::size_t>(n, g_size - g_at);
  if (moved > 0) std::memcpy(destination, g_data + g_at, moved);
  g_at += moved;
  return static_cast<std::uint32_t>(moved);
}

// Each set starts with its length (4 bytes), like a loader that trusts nothing it reads.
int LoadSet(int, bool load, eDataType, int, std::uint8_t* buffer, std::uint32_t size,
            std::uint32_t& position, std::uint32_t& scratch) {
  if (!load) return -1;
  if (size < 4 || position > size - 4) return -1;
  std::uint32_t length = 0;
  std::memcpy(&length, buffer + position, 4);
  if (length > size - position - 4) return -1;
  for (std::uint32_t i = 0; i < length; ++i) scratch += buffer[position + 4 + i];
  position += 4 + length;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qx::fuzz::InputFile input;
  const std::string path = input.Hold(data, size);
  if (path.empty()) return 0;

  OrmRawFile file;
  file.SetFileName(path.c_str());
  if (file.Open(false)) {
    std::vector<std::uint8_t> calib;
    std::uint32_t length = 0;
    if (file.GetCalibData(calib, &length) && calib.size() != length) __builtin_trap();
    std::uint8_t lines[4096];
    while (file.ReadImageData(lines, sizeof lines) > 0) {
    }
    file.Close();
  }

  g_data = data;
  g_size = size;
  g_at = 0;
  OrmRawFile header;
  header.SetRef(LoadSet, 0);
  if (header.HeaderReader(ReadInput) &&
      header.GetHeaderLength() != OrmRawFile::kFixedHeaderLength +
                                      OrmRawFile::kSettingsLength + header.GetCalibDataLength()) {
    __builtin_trap();
  }
  return 0;
}
