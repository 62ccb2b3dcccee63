// The nesting reader on any list and options: the list is laid out and its page read
// into a void writer, at most about 4 M output pixels a page. The first byte chooses
// the options: 0xFF takes the width and gap as raw floats from the next 8 bytes (so
// NaN, infinities and negative gaps come by), any other value a width of
// 0.02 x (1 + byte) inches and a gap of the next byte in hundredths of an inch. The
// list follows and may name the small images of the fixture folder (the current
// directory), of every depth and resolutions from 0 to 1,000 dpi.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "formats/nesting_reader.h"
#include "formats/void_writer.h"
#include "fuzz/fuzz_input_file.h"
#include "fuzz/list_fixture_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qx::fuzz::FixtureFolderScope fixtures;
  static qx::fuzz::InputFile input;
  QX::CNestingReader reader;
  std::size_t at = 0;
  if (size >= 9 && data[0] == 0xFF) {
    std::memcpy(&reader.nestingWidth, data + 1, 4);
    std::memcpy(&reader.nestingGap, data + 5, 4);
    at = 9;
  } else if (size >= 2) {
    reader.nestingWidth = 0.02f * static_cast<float>(1 + data[0]);
    reader.nestingGap = 0.01f * static_cast<float>(data[1]);
    at = 2;
  }
  const std::string path = input.Hold(data + at, size - at);
  QX::FileReaderPathOptions options;
  std::snprintf(options.filePath, sizeof options.filePath, "%s", path.c_str());
  QX::CVoidWriter sink;
  reader.SetPathOptions(options);
  reader.SetReceiver(&sink);
  QX::FileDocumentInfo info;
  reader.GetDocumentInfo(info, path);
  if (reader.OpenPage(0).code != 0) {
    reader.CancelPage();
    return 0;
  }
  const std::int64_t rows = std::max<std::int64_t>(1, (std::int64_t{4} << 20) / std::max(1, info.pages[0].width));
  for (std::int64_t row = 0; row <= rows; ++row) {
    const QX::ImageTransferResult r = reader.SendLine();
    if (r.code != 0) {
      reader.CancelPage();
      return 0;
    }
    if (r.state != QX::eTransferLineSent) break;
  }
  reader.SendFlush();
  reader.ClosePage();
  return 0;
}
