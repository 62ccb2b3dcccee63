#include "formats/jpg_super_writer.h"

#include <cstring>

namespace QX {

CJPGSuperWriter::CJPGSuperWriter() { m_converter.SetReceiver(&m_writer); }

ImageTransferResult CJPGSuperWriter::OpenPage(const ImageTransferHeader& header) {
  FilterColorDepthOptions options;
  switch (header.colorDepth) {
    case eColorDepthBW: options.colorDepth = eColorDepthGray8; break;
    case eColorDepthIndexed: options.colorDepth = eColorDepthRGB24; break;
    default: options.colorDepth = header.colorDepth; break;  // pass-through
  }
  m_converter.options = options;
  std::memcpy(m_writer.filePath, filePath, sizeof filePath);
  std::memcpy(m_writer.iccProfilePath, iccProfilePath, sizeof iccProfilePath);
  m_writer.commitFile = commitFile;
  m_writer.quality = quality;
  return m_converter.OpenPage(header);
}

}  // namespace QX
