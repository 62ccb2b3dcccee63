/*
 * Builds one directory entry in memory and appends it to the stream in a single write. The public
 * methods bring the value into the file's byte order and pass its bytes to the private Write,
 * which converts tag, type and count itself. The stream's calls return true on failure, so Write
 * inverts the result to make true mean written.
 */
#include "formats/tiff_ifd.h"

#include <cstring>

namespace QX {

bool CTiffIFD::Write(std::uint16_t tag, std::uint16_t type, unsigned int count, const unsigned char* value,
                     int valueBytes) {
  unsigned char entry[20] = {};
  const std::uint16_t t = m_pEndian->Convert(tag);
  const std::uint16_t y = m_pEndian->Convert(type);
  std::memcpy(entry, &t, 2);
  std::memcpy(entry + 2, &y, 2);
  int size;
  if (m_bBigTiff) {
    const std::uint64_t c = m_pEndian->Convert(static_cast<std::uint64_t>(count));
    std::memcpy(entry + 4, &c, 8);
    // The value sits at the start of its field and a longer one is cut to the field. Shorter
    // values rely on the zeroed entry for the remaining bytes.
    std::memcpy(entry + 12, value, static_cast<std::size_t>(valueBytes > 8 ? 8 : valueBytes));
    size = 20;
  } else {
    const std::uint32_t c = m_pEndian->Convert(static_cast<std::uint32_t>(count));
    std::memcpy(entry + 4, &c, 4);
    std::memcpy(entry + 8, value, static_cast<std::size_t>(valueBytes > 4 ? 4 : valueBytes));
    size = 12;
  }
  return !m_pStream->write(reinterpret_cast<const char*>(entry), static_cast<unsigned int>(size));
}

bool CTiffIFD::WriteUInt16(IfdIdType tag, unsigned int count, unsigned short value) {
  const std::uint16_t v = m_pEndian->Convert(static_cast<std::uint16_t>(value));
  return Write(tag, eTiffShort, count, reinterpret_cast<const unsigned char*>(&v), 2);
}

bool CTiffIFD::WriteUInt32(IfdIdType tag, unsigned int count, unsigned int value) {
  const std::uint32_t v = m_pEndian->Convert(static_cast<std::uint32_t>(value));
  return Write(tag, eTiffLong, count, reinterpret_cast<const unsigned char*>(&v), 4);
}

bool CTiffIFD::WriteUInt64or32(IfdIdType tag, unsigned int count, std::uint64_t value) {
  if (m_bBigTiff) {
    const std::uint64_t v = m_pEndian->Convert(value);
    return Write(tag, eTiffLong8, count, reinterpret_cast<const unsigned char*>(&v), 8);
  }
  return WriteUInt32(tag, count, static_cast<unsigned int>(value));
}

bool CTiffIFD::WriteAscii(IfdIdType tag, unsigned int count, const std::string& text) {
  unsigned char value[8] = {};
  const std::size_t field = m_bBigTiff ? 8 : 4;
  // Strictly less keeps room for the terminating zero: a classic entry takes three characters, a
  // BigTIFF entry seven. The 8 passed below is cut to 4 by Write in a classic file.
  if (text.size() < field) std::memcpy(value, text.data(), text.size());
  return Write(tag, eTiffAscii, count, value, 8);
}

bool CTiffIFD::WriteURational(IfdIdType tag, unsigned int count, unsigned short numerator,
                              unsigned short denominator) {
  const std::uint16_t v[2] = {m_pEndian->Convert(static_cast<std::uint16_t>(numerator)),
                              m_pEndian->Convert(static_cast<std::uint16_t>(denominator))};
  return Write(tag, eTiffRational, count, reinterpret_cast<const unsigned char*>(v), 4);
}

bool CTiffIFD::WriteUndefined(IfdIdType tag, unsigned int count, unsigned short value) {
  const std::uint16_t v = m_pEndian->Convert(static_cast<std::uint16_t>(value));
  return Write(tag, eTiffUndefined, count, reinterpret_cast<const unsigned char*>(&v), 2);
}

bool CTiffIFD::WriteAtOffset(IfdIdType tag, TiffFieldType type, unsigned int count, std::uint64_t offset) {
  if (m_bBigTiff) {
    const std::uint64_t v = m_pEndian->Convert(offset);
    return Write(tag, type, count, reinterpret_cast<const unsigned char*>(&v), 8);
  }
  // Checked before Write so that a refusal leaves the stream position unchanged; 0xFFFFFFFF is the
  // last offset accepted.
  if (offset > 0xFFFFFFFFULL) return false;
  const std::uint32_t v = m_pEndian->Convert(static_cast<std::uint32_t>(offset));
  return Write(tag, type, count, reinterpret_cast<const unsigned char*>(&v), 4);
}

// Counts back from the stream position, so it holds only until something else is written or the
// stream is moved. For a classic entry at 0 the position is 12, the value field 8 and the count
// field 4; in BigTIFF they are 20, 12 and 4.
std::int64_t CTiffIFD::GetLastValueOffset() const { return m_pStream->tellp() - (m_bBigTiff ? 8 : 4); }

std::int64_t CTiffIFD::GetLastCountOffset() const { return GetLastValueOffset() - (m_bBigTiff ? 8 : 4); }

}  // namespace QX
