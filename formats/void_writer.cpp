/*
 * Readies one zeroed line buffer when a page opens and frees it when the page closes.
 */
#include "formats/void_writer.h"

#include <cstring>

#include "formats/file_result_codes.h"

namespace QX {

ImageTransferResult CVoidWriter::OpenPage(const ImageTransferHeader& header) {
  const std::int32_t bytes = UsableLineBytes(header.colorDepth, header.width);
  if (bytes <= 0) return FileError(eFileVoidWriterUnsupportedColorDepth);
  // A page opened again without a close gives up its earlier buffer here.
  m_line.reset(AllocateLineBuffer(bytes));
  std::memset(m_line.get(), 0, static_cast<std::size_t>(bytes));
  return {};
}

ImageTransferResult CVoidWriter::ClosePage() {
  Cleanup();
  return {};
}

}  // namespace QX
