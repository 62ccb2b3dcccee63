#include "formats/file_decoder.h"

#include <cstring>

#include "formats/file_result_codes.h"

namespace QX {

int CDecoderNone::DecodeLine(unsigned char* line) {
  if (m_iLineBytes <= 0) return 0;
  if (m_pFile->Read(line, 1, static_cast<std::size_t>(m_iLineBytes)) != static_cast<std::size_t>(m_iLineBytes)) {
    return FileErrorCode(eFileNoneDecoderCantRead);
  }
  return 0;
}

int CDecoderPackbit::DecodeLine(unsigned char* line) {
  int filled = 0;
  while (filled < m_iLineBytes) {
    const int header = ReadByte();
    if (header < 0) return FileErrorCode(eFilePackbitDecoderCantRead);
    const int h = static_cast<signed char>(header);
    if (h >= 0) {
      const int n = h + 1;
      if (n > m_iLineBytes - filled) return FileErrorCode(eFilePackbitDecoderFormatError);
      if (m_pFile->Read(line + filled, 1, static_cast<std::size_t>(n)) != static_cast<std::size_t>(n)) {
        return FileErrorCode(eFilePackbitDecoderCantRead);
      }
      filled += n;
    } else if (h != -128) {
      const int n = 1 - h;
      if (n > m_iLineBytes - filled) return FileErrorCode(eFilePackbitDecoderFormatError);
      const int value = ReadByte();
      if (value < 0) return FileErrorCode(eFilePackbitDecoderCantRead);
      std::memset(line + filled, value, static_cast<std::size_t>(n));
      filled += n;
    }
  }
  return 0;
}

}  // namespace QX
