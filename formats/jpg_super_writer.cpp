#include "formats/jpg_super_writer.h"

#include <cstring>


namespace QX {

ImageTransferResult CJPGSuperWriter::OpenPage(const ImageTransferHeader& header) {
  std::memcpy(m_writer.filePath, filePath, sizeof filePath);
  std::memcpy(m_writer.iccProfilePath, iccProfilePath, sizeof iccProfilePath);
  m_writer.commitFile = commitFile;
  m_writer.quality = quality;
  // The writer itself refuses every depth but gray and RGB.
  return m_writer.OpenPage(header);
}

}  // namespace QX
