#pragma once

// Writes one TIFF directory entry at a time at the stream's position, in the classic
// layout (12 bytes) or the BigTIFF layout (20 bytes), every number in the file's byte
// order and every byte the value leaves free zero. The TIFF writer writes the entry
// count, the next-directory link and all out-of-line data itself and patches the count
// and value fields it records through GetLastCountOffset and GetLastValueOffset.

#include <cstdint>
#include <string>

#include "formats/endian_helper.h"
#include "formats/of_stream.h"

namespace QX {

using IfdIdType = std::uint16_t;

// TIFF field types used here.
enum TiffFieldType : std::uint16_t {
  eTiffAscii = 2,
  eTiffShort = 3,
  eTiffLong = 4,
  eTiffRational = 5,
  eTiffUndefined = 7,
  eTiffLong8 = 16,
};

// One entry with numbers in host order, except the value field, which keeps the file's
// bytes. A classic entry is widened into it (its value field in the first 4 bytes).
struct BigIfdEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint64_t count = 0;
  unsigned char value[8] = {};
};

class CTiffIFD {
 public:
  CTiffIFD(CofStream* stream, CEndianHelper* endian, bool bigTiff)
      : m_pStream(stream), m_pEndian(endian), m_bBigTiff(bigTiff) {}

  // Each returns true when the entry was written.
  bool WriteUInt16(IfdIdType tag, unsigned int count, unsigned short value);
  bool WriteUInt32(IfdIdType tag, unsigned int count, unsigned int value);
  // LONG8 in BigTIFF, else LONG with the low 32 bits.
  bool WriteUInt64or32(IfdIdType tag, unsigned int count, std::uint64_t value);
  // The text inline when it fits with its terminating zero, else a zero field.
  bool WriteAscii(IfdIdType tag, unsigned int count, const std::string& text);
  bool WriteURational(IfdIdType tag, unsigned int count, unsigned short numerator, unsigned short denominator);
  bool WriteUndefined(IfdIdType tag, unsigned int count, unsigned short value);
  // An entry of any type whose values lie elsewhere in the file: the value field holds
  // `offset` (LONG8-wide in BigTIFF, 32-bit in a classic file, where an offset beyond
  // 4 GiB is refused with false and nothing written).
  bool WriteAtOffset(IfdIdType tag, TiffFieldType type, unsigned int count, std::uint64_t offset);

  // File offsets of the value field and the count field of the entry just written.
  std::int64_t GetLastValueOffset() const;
  std::int64_t GetLastCountOffset() const;

 private:
  bool Write(std::uint16_t tag, std::uint16_t type, unsigned int count, const unsigned char* value, int valueBytes);

  CofStream* m_pStream;
  CEndianHelper* m_pEndian;
  bool m_bBigTiff;
};

}  // namespace QX
