/*
 * Serves strip bytes from the file through one read-ahead buffer and turns them into whole lines,
 * either copied as they stand or expanded from PackBits packets. SeekStrip positions the file and
 * empties the buffer; DecodeLine then pulls bytes through ReadByte and ReadBytes, which call Fill
 * when the buffer is used up. m_stripLeft, set by the seek and reduced by Fill, decides how much
 * the next read asks for.
 */
#include "formats/file_decoder.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "formats/file_result_codes.h"

namespace QX {
namespace {

constexpr std::int64_t kStripBufferCap = 1 << 20;  // bytes read ahead at most
constexpr std::int64_t kBlockBytes = 16 << 10;     // beyond a strip's declared bytes

}  // namespace

bool IFileDecoder::SeekStrip(std::int64_t offset, std::int64_t bytes) {
  // Equal pointers force a refill, so bytes read ahead at the old position cannot end up in the
  // new strip.
  m_next = m_end = nullptr;
  m_stripLeft = std::max<std::int64_t>(bytes, 0);
  const bool moved =
      m_pFile->m_pFile != nullptr && offset >= 0 && ::fseeko(m_pFile->m_pFile, static_cast<off_t>(offset), SEEK_SET) == 0;
  NextStrip();
  return moved;
}

bool IFileDecoder::Fill() {
  if (m_pFile->m_pFile == nullptr) return false;
  // A strip of 2,500,000 bytes is asked for as 1,048,576, 1,048,576 and 402,848 bytes, and after
  // that in blocks of 16,384.
  const std::int64_t want = m_stripLeft > 0 ? std::min(m_stripLeft, kStripBufferCap) : kBlockBytes;
  if (m_buffer.size() < static_cast<std::size_t>(want)) m_buffer.resize(static_cast<std::size_t>(want));
  const std::size_t got = std::fread(m_buffer.data(), 1, static_cast<std::size_t>(want), m_pFile->m_pFile);
  m_stripLeft = std::max<std::int64_t>(m_stripLeft - static_cast<std::int64_t>(got), 0);
  m_next = m_buffer.data();
  m_end = m_next + got;
  return got > 0;
}

std::size_t IFileDecoder::ReadBytes(unsigned char* out, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    if (m_next == m_end && !Fill()) break;
    const std::size_t n = std::min(count - done, static_cast<std::size_t>(m_end - m_next));
    std::memcpy(out + done, m_next, n);
    m_next += n;
    done += n;
  }
  return done;
}

int CDecoderNone::DecodeLine(unsigned char* line) {
  if (m_iLineBytes <= 0) return 0;
  if (ReadBytes(line, static_cast<std::size_t>(m_iLineBytes)) != static_cast<std::size_t>(m_iLineBytes)) {
    return FileErrorCode(eFileNoneDecoderCantRead);
  }
  return 0;
}

int CDecoderPackbit::DecodeLine(unsigned char* line) {
  int filled = 0;
  while (filled < m_iLineBytes) {
    const int header = ReadByte();
    if (header < 0) return FileErrorCode(eFilePackbitDecoderCantRead);
    // The header counts as signed: 2 copies three literal bytes, 254 (-2) repeats the next byte
    // three times, and 128 (-128) is skipped.
    const int h = static_cast<signed char>(header);
    if (h >= 0) {
      const int n = h + 1;
      if (n > m_iLineBytes - filled) return FileErrorCode(eFilePackbitDecoderFormatError);
      if (ReadBytes(line + filled, static_cast<std::size_t>(n)) != static_cast<std::size_t>(n)) {
        return FileErrorCode(eFilePackbitDecoderCantRead);
      }
      filled += n;
    } else if (h != -128) {
      const int n = 1 - h;
      // Checked before the fill, so a run cannot write past the line.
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
