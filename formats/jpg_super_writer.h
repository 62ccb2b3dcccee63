#pragma once

// The JPEG writer the automatic writer creates: gray and RGB pages go straight to the
// JPEG writer. Black-and-white and indexed pages need the colour depth converter in
// front (to gray and to RGB); until that stage is part of the library they are refused
// with "jpg-writer invalid arg", as 16-bit pages are.

#include <cstdint>

#include "formats/file_writer.h"
#include "formats/jpg_writer.h"

namespace QX {

class CJPGSuperWriter : public CSinglePageFileWriter {
 public:
  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override { return m_writer.GetLine(); }
  ImageTransferResult SubmitLine() override { return m_writer.SubmitLine(); }
  ImageTransferResult ClosePage() override { return m_writer.ClosePage(); }
  ImageTransferResult CancelPage() override { return m_writer.CancelPage(); }

  std::int32_t quality = 75;

 private:
  CJPGWriter m_writer;
};

}  // namespace QX
