// The BMP reader on any bytes, driven as the image chain drives it, into a receiver
// that keeps one line.

#include <cstdint>
#include <vector>

#include "formats/bmp_reader.h"
#include "fuzz/fuzz_input_file.h"

namespace {

// Accepts a page whenever its header gives a usable line size and hands out the same buffer for
// each line, so a new line overwrites the last. A reader that writes more than the header's line
// length runs past the vector, which a memory checker can catch.
class LineSink : public QX::IImageTransferReceiver {
 public:
  QX::ImageTransferResult OpenDocument() override { return {}; }
  QX::ImageTransferResult OpenPage(const QX::ImageTransferHeader& header) override {
    const std::int32_t bytes = QX::UsableLineBytes(header.colorDepth, header.width);
    // The refusal comes before the cast below, which would turn a negative count into a huge size.
    if (bytes <= 0) return {1, 0};
    m_line.assign(static_cast<std::size_t>(bytes), 0);
    return {};
  }
  unsigned char* GetLine() override { return m_line.data(); }
  QX::ImageTransferResult SubmitLine() override { return {}; }
  QX::ImageTransferResult Flush() override { return {}; }
  QX::ImageTransferResult ClosePage() override { return {}; }
  QX::ImageTransferResult CancelPage() override { return {}; }
  QX::ImageTransferResult CloseDocument() override { return {}; }
  QX::ImageTransferResult CancelDocument() override { return {}; }

 private:
  std::vector<unsigned char> m_line;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qx::fuzz::InputFile input;
  QX::FileReaderPathOptions options;
  const std::string path = input.Hold(data, size);
  std::snprintf(options.filePath, sizeof options.filePath, "%s", path.c_str());
  QX::CBMPReader reader;
  LineSink sink;
  reader.SetPathOptions(options);
  reader.SetReceiver(&sink);
  QX::FileDocumentInfo info;
  // The result is not looked at: the page is tried whatever this call reports.
  reader.GetDocumentInfo(info, path);
  if (reader.OpenPage(0).code == 0) {
    for (;;) {
      const QX::ImageTransferResult r = reader.SendLine();
      // The loop has no limit of its own; it ends on an error or on any state other than a sent
      // line.
      if (r.code != 0 || r.state != QX::eTransferLineSent) break;
    }
    reader.ClosePage();
  } else {
    reader.CancelPage();
  }
  return 0;
}
