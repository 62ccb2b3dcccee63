#include "formats/buf_receiver.h"

#include <cstring>

#include "formats/file_result_codes.h"

namespace QX {

ImageTransferResult CBufReceiver::OpenPage(const ImageTransferHeader& header) {
  if (header.colorDepth != eColorDepthGray8 && header.colorDepth != eColorDepthRGB24) {
    return FileError(eFileStitchWriterInvalidArgument);
  }
  const std::int64_t lineBytes = LineBytes(header.colorDepth, header.width);
  // A negative ring size or a ring beyond memory is no ring the owner can read; such
  // a page is refused like a wrong depth rather than sized by the wrapped product.
  if (m_nLines < 0 || lineBytes < 0 || (m_nLines > 0 && lineBytes > INT64_MAX / m_nLines)) {
    return FileError(eFileStitchWriterInvalidArgument);
  }
  Cleanup();
  if (m_nLines != 0) {
    const std::int64_t total = lineBytes * m_nLines;
    m_block.reset(AllocateLineBuffer(total > 0 ? total : 1));
    std::memset(m_block.get(), 0, static_cast<std::size_t>(total > 0 ? total : 1));
    m_ppLines.resize(static_cast<std::size_t>(m_nLines));
    for (std::int32_t i = 0; i < m_nLines; ++i) m_ppLines[static_cast<std::size_t>(i)] = m_block.get() + i * lineBytes;
  }
  m_nReceived = 0;
  return {};
}

unsigned char* CBufReceiver::GetLine() {
  if (m_nLines == 0 || m_ppLines.empty()) return m_pLine;
  return m_ppLines[static_cast<std::size_t>(m_nReceived % static_cast<std::int32_t>(m_ppLines.size()))];
}

ImageTransferResult CBufReceiver::SubmitLine() {
  ++m_nReceived;
  return {};
}

ImageTransferResult CBufReceiver::ClosePage() {
  Cleanup();
  return {};
}

void CBufReceiver::Cleanup() {
  m_ppLines.clear();
  m_block.reset();
}

}  // namespace QX
