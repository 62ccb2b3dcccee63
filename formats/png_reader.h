#pragma once

// Reads a PNG file as one page through the PNG decoder: black-and-white, gray, RGB or
// indexed lines, whatever the file's sample depth, alpha or interlacing.

#include <cstdint>
#include <memory>
#include <string>

#include "formats/file_reader.h"
#include "formats/png_decoder.h"

namespace QX {

// The page depth of a decoder output format: format + 1 for 0..3, else 0.
std::int32_t GetColorDepth(CPNGReaderEx::tColorDepth format);

class CPNGReader : public CFileReader {
 public:
  CPNGReader();
  ~CPNGReader() override;

  ImageTransferResult OpenPage(int page) override;
  ImageTransferResult SendLine() override;
  ImageTransferResult SendFlush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;
  std::int32_t GetDocumentInfo(FileDocumentInfo& info, const std::string& path) override;

  // Closes an image left open: the decoder's answer.
  std::int32_t Cleanup();
  static std::int32_t ReadHeader(CPNGReaderEx* codec, ImageTransferHeader& header);

 private:
  std::unique_ptr<CPNGReaderEx> m_codec;
  ImageTransferHeader m_header;
  std::int32_t m_linesSent = 0;
};

}  // namespace QX
