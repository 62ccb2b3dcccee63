// The PNG decoder on any bytes: open, size, palette, every line, close. Each input is
// read as it is and then once more with its chunk CRCs recomputed, so mutations reach
// the chunk handlers, inflate, the filters and the interlace passes instead of
// stopping at the CRC check.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "formats/png_decoder.h"
#include "fuzz/fuzz_input_file.h"

namespace {

void FixCrcs(std::vector<std::uint8_t>& file) {
  std::size_t at = 8;
  while (at + 12 <= file.size()) {
    const std::uint32_t length = (std::uint32_t(file[at]) << 24) | (std::uint32_t(file[at + 1]) << 16) |
                                 (std::uint32_t(file[at + 2]) << 8) | file[at + 3];
    if (length > file.size() - at - 12) return;
    const uLong crc = crc32(0, &file[at + 4], 4 + length);
    for (int i = 0; i < 4; ++i) file[at + 8 + length + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    at += 12 + length;
  }
}

}  // namespace

namespace {

void Decode(qx::fuzz::InputFile& input, const std::vector<std::uint8_t>& file) {
  const std::string path = input.Hold(file.data(), file.size());
  CPNGReaderEx reader;
  // The embedded profile goes nowhere, but the extraction runs.
  if (reader.OpenImage(path.c_str(), "/dev/null") == 0) {
    CPNGReaderEx::TypeImageSize info{};
    reader.GetImageSize(&info);
    unsigned char r, g, b;
    for (std::uint32_t i = 0; i < info.paletteCount; ++i) reader.GetPaletteEntry(static_cast<int>(i), &r, &g, &b);
    std::vector<unsigned char> line((static_cast<std::uint64_t>(info.width) * CPNGReaderEx::FormatBits(info.format) + 7) / 8);
    for (std::uint32_t y = 0; y < info.height; ++y) {
      if (reader.GetLine(line.data()) != 0) break;
    }
  }
  reader.CloseImage();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qx::fuzz::InputFile input;
  std::vector<std::uint8_t> file(data, data + size);
  Decode(input, file);
  FixCrcs(file);
  if (!std::equal(file.begin(), file.end(), data)) Decode(input, file);
  return 0;
}
