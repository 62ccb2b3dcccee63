#pragma once

// Reads a JPEG 2000 file (".jp2", ".jpx") as one page of 8-bit gray or 24-bit RGB
// lines through the JPEG 2000 adapter, whose messages go to "File.log".

#include <string>

#include "formats/file_reader.h"
#include "formats/jpeg2000_kit.h"

namespace QX {

class CJPG2000Reader : public CFileReader {
 public:
  CJPG2000Reader() = default;
  ~CJPG2000Reader() override;

  ImageTransferResult OpenPage(int page) override;
  ImageTransferResult SendLine() override;
  ImageTransferResult SendFlush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;
  std::int32_t GetDocumentInfo(FileDocumentInfo& info, const std::string& path) override;

  // Gray (format 1) gives depth 2, RGB (format 0) depth 3, anything else 1090.
  static std::int32_t ReadHeader(CJpeg2000KitReader& reader, ImageTransferHeader& header);
  // Writes one message of the decoder as a line of "File.log".
  static void Jpeg2000KitPutText(const std::string& text);

  // The adapter, for tests and the fuzz harness (its tile limit).
  CJpeg2000KitReader& Adapter() { return m_reader; }

 private:
  ImageTransferHeader m_header;
  CJpeg2000KitReader m_reader;
  std::int32_t m_linesSent = 0;
};

}  // namespace QX
