// The JPEG 2000 adapter on any bytes: open (header boxes, code stream header, profile
// extraction), then every line. Decoding is held to 32 MiB, so a header that asks for a
// huge tile ends the input instead of the run.

#include <cstdint>
#include <vector>

#include "formats/jpeg2000_kit.h"
#include "fuzz/fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qx::fuzz::InputFile input;
  const std::string path = input.Hold(data, size);
  CJpeg2000KitReader reader;
  reader.SetMaxDecodeBytes(32u << 20);
  if (reader.Open({path, "/dev/null"}, [](const std::string&) {}) == 0) {
    const Jpeg2000KitInfo info = reader.GetInfo();
    std::vector<unsigned char> line(static_cast<std::size_t>(info.width) * (info.format == 0 ? 3 : 1));
    for (std::int32_t y = 0; y < info.height; ++y) {
      if (reader.ReadLine(line.data()) != 0) break;
    }
  }
  reader.Close();
  return 0;
}
