/*
 * Turns each line into horizontal differences on its way to the next receiver. GetLine hands out
 * that receiver's own buffer and remembers it, the caller fills it, and SubmitLine differences it
 * in place before passing it on. OpenPage has to come first, since its header supplies the depth
 * and width used for each line.
 */
#include "formats/differencing_filter.h"

#include <cstring>

#include "formats/file_result_codes.h"

namespace QX {

bool CDifferencingFilter::DifferenceLine(unsigned char* line, std::int32_t depth, std::int32_t width) {
  if (width <= 0) return depth == eColorDepthGray8 || depth == eColorDepthRGB24 || depth == eColorDepthGray16 ||
                         depth == eColorDepthRGB48;
  switch (depth) {
    case eColorDepthGray8:
    case eColorDepthRGB24: {
      const std::int64_t s = depth == eColorDepthGray8 ? 1 : 3;
      // Going backwards keeps line[i - s] undifferenced until it has been used. Gray bytes 10, 12,
      // 11 become 10, 2, 255: the first pixel stays and differences wrap modulo 256.
      for (std::int64_t i = static_cast<std::int64_t>(width) * s - 1; i >= s; --i) {
        line[i] = static_cast<unsigned char>(line[i] - line[i - s]);
      }
      return true;
    }
    case eColorDepthGray16:
    case eColorDepthRGB48: {
      const std::int64_t s = depth == eColorDepthGray16 ? 1 : 3;
      for (std::int64_t i = static_cast<std::int64_t>(width) * s - 1; i >= s; --i) {
        std::uint16_t a, b;
        std::memcpy(&a, line + 2 * i, 2);
        std::memcpy(&b, line + 2 * (i - s), 2);
        a = static_cast<std::uint16_t>(a - b);
        std::memcpy(line + 2 * i, &a, 2);
      }
      return true;
    }
    default:
      return false;
  }
}

ImageTransferResult CDifferencingFilter::OpenPage(const ImageTransferHeader& header) {
  m_header = header;
  if (header.colorDepth != eColorDepthGray8 && header.colorDepth != eColorDepthRGB24 &&
      header.colorDepth != eColorDepthGray16 && header.colorDepth != eColorDepthRGB48) {
    return FileError(eFileDiffFilterUnsupportedColorDepth);
  }
  m_pLine = nullptr;
  return NextReceiver().OpenPage(header);
}

unsigned char* CDifferencingFilter::GetLine() {
  m_pLine = NextReceiver().GetLine();
  return m_pLine;
}

ImageTransferResult CDifferencingFilter::SubmitLine() {
  // Also catches a submit without a GetLine since OpenPage.
  if (m_pLine == nullptr || !DifferenceLine(m_pLine, m_header.colorDepth, m_header.width)) {
    return FileError(eFileDiffFilterUnsupportedColorDepth);
  }
  return NextReceiver().SubmitLine();
}

}  // namespace QX
