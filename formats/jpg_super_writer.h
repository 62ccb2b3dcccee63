#pragma once

// The JPEG writer the automatic writer creates: a colour depth converter in front of
// the JPEG writer, so black-and-white pages are written as gray and indexed pages as
// RGB. Gray and RGB pages pass straight through; every other depth reaches the JPEG
// writer unchanged and is refused there with "jpg-writer invalid arg".

#include <cstdint>

#include "filters/filter_color_depth.h"
#include "formats/file_writer.h"
#include "formats/jpg_writer.h"

namespace QX {

class CJPGSuperWriter : public CSinglePageFileWriter {
 public:
  CJPGSuperWriter();

  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override { return m_converter.GetLine(); }
  ImageTransferResult SubmitLine() override { return m_converter.SubmitLine(); }
  ImageTransferResult ClosePage() override { return m_converter.ClosePage(); }
  ImageTransferResult CancelPage() override { return m_converter.CancelPage(); }

  std::int32_t quality = 75;

 private:
  CJPGWriter m_writer;
  CFilterColorDepth m_converter;  // the head of the chain; its receiver is m_writer
};

}  // namespace QX
