#pragma once

// Writes one page as an uncompressed Windows bitmap (file header and the 40-byte info
// header) of 1, 8 or 24 bits. Rows go top-down (a negative height) or bottom-up; a
// bottom-up page of unknown length is written top-down and turned over at ClosePage.
// The file is saved whole: it replaces the path at ClosePage only when every write of
// the page succeeded; a failed or cancelled page leaves the path as it was.

#include <cstdint>
#include <memory>

#include "formats/file_writer.h"
#include "runtime/whole_file.h"

namespace QX {

class CBMPWriter : public CSinglePageFileWriter {
 public:
  CBMPWriter() = default;
  ~CBMPWriter() override;

  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override { return m_line.get(); }
  ImageTransferResult SubmitLine() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

  // Completes the file size, the row order and the height: 0 or a composite code.
  std::int32_t UpdateHeader();
  void DeleteBuffer() { m_line.reset(); }

  bool bmpTopDown = true;

 private:
  std::int32_t WriteFailed(std::int32_t number);

  CWholeFile m_file;
  std::int32_t m_failure = 0;  // the first failed write or seek of the page: its file is damaged
  ImageTransferHeader m_header;
  std::int32_t m_lineBytes = 0;
  std::int32_t m_stride = 0;
  std::int32_t m_dataOffset = 0;
  std::int32_t m_linesWritten = 0;
  std::uint32_t m_maxLines = 0;
  std::unique_ptr<unsigned char[]> m_line;
};

}  // namespace QX
