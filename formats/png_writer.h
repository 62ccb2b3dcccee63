#pragma once

// Writes one page as a PNG file through the PNG encoder: black-and-white, gray, RGB
// and indexed pages, with the page's resolution and an optional colour profile. The file
// is saved whole: a failed or cancelled page leaves the path as it was. Failures are the
// writer's own codes: 1113 when the file cannot be begun, 1098 for the profile, 1117 for
// a failed write.

#include <cstdint>
#include <memory>

#include "formats/file_writer.h"
#include "formats/png_encoder.h"

namespace QX {

class CPNGWriter : public CSinglePageFileWriter {
 public:
  CPNGWriter();
  ~CPNGWriter() override;

  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override { return m_line.get(); }
  ImageTransferResult SubmitLine() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

  // Deflate level handed to the encoder: -1 (zlib's default, no filtering) or 0..9.
  std::int32_t compressionLevel = 6;

 private:
  std::unique_ptr<unsigned char[]> m_line;
  std::unique_ptr<CPNGWriterEx> m_codec;
};

}  // namespace QX
