#pragma once

// The writer of format 0: accepts a page of any depth 1-6, hands out a line buffer and
// drops every line. It ends chains whose result is not a file.

#include <memory>

#include "formats/file_writer.h"
#include "image/line_buffer.h"

namespace QX {

class CVoidWriter : public CSinglePageFileWriter {
 public:
  CVoidWriter() = default;
  ~CVoidWriter() override { Cleanup(); }

  // 1000 for a depth outside 1-6 or a width that gives no bytes.
  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override { return m_line.get(); }
  ImageTransferResult SubmitLine() override { return {}; }
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override { return ClosePage(); }

 private:
  void Cleanup() { m_line.reset(); }

  std::unique_ptr<unsigned char, LineBufferFree> m_line;
};

}  // namespace QX
