// The BMP reader on any bytes, driven as the image chain drives it, into a void writer.

#include <cstdint>
#include <cstdio>

#include "formats/bmp_reader.h"
#include "formats/void_writer.h"
#include "fuzz/fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qx::fuzz::InputFile input;
  QX::FileReaderPathOptions options;
  const std::string path = input.Hold(data, size);
  std::snprintf(options.filePath, sizeof options.filePath, "%s", path.c_str());
  QX::CBMPReader reader;
  QX::CVoidWriter sink;
  reader.SetPathOptions(options);
  reader.SetReceiver(&sink);
  QX::FileDocumentInfo info;
  reader.GetDocumentInfo(info, path);
  if (reader.OpenPage(0).code == 0) {
    for (;;) {
      const QX::ImageTransferResult r = reader.SendLine();
      if (r.code != 0 || r.state != QX::eTransferLineSent) break;
    }
    reader.ClosePage();
  } else {
    reader.CancelPage();
  }
  return 0;
}
