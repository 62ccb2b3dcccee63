/*
 * Reads classic TIFF and BigTIFF files and feeds their pages, line by line, to the next receiver
 * in a transfer chain. On opening, CIfdParser walks the linked directories, checks them against
 * the file size and fills one page record per directory; strip and description lists wait until a
 * page opens. OpenPage picks a decoder by compression, and SendLine then seeks at strip starts,
 * decodes into the receiver's buffer, undoes prediction and inverts where needed. These calls
 * share the open file, page copy, decoder and line counter, so they must run in order:
 * OpenDocument, OpenPage, SendLine until no lines are left, then close or cancel. GetDocumentInfo
 * parses through a file object of its own and leaves that state alone.
 */
#include "formats/tif_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "formats/decoder_huffman.h"
#include "formats/decoder_lzw.h"
#include "formats/file_result_codes.h"
#include "runtime/file_log.h"

namespace QX {
namespace {

// The parser's int results are 0 for success and one of these codes otherwise, which is what the
// `if (int r = ...) return r;` lines rely on.
int Code(int number) { return FileErrorCode(number); }

// An unsigned number of `size` bytes (2, 4 or 8) at `p`, in the file's byte order.
std::uint64_t DecodeUInt(const CEndianHelper& endian, const unsigned char* p, int size) {
  // memcpy is used because `p` may be unaligned, as with the type field at raw + 2. Any size other
  // than 2 or 4 falls through to the 8-byte read, so callers must rule out a size of 0 first.
  if (size == 2) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return endian.Convert(v);
  }
  if (size == 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return endian.Convert(v);
  }
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return endian.Convert(v);
}

// The bytes of one value of an integer field type; 0 for other types.
int IntegerTypeBytes(std::uint16_t type) {
  // The 0 doubles as a type check: callers turn it into a format error before they use the size to
  // divide, allocate or decode.
  switch (type) {
    case eTiffShort: return 2;
    case eTiffLong: return 4;
    case eTiffLong8: return 8;
    default: return 0;
  }
}

// Reads and checks the directories of one file.
class CIfdParser {
 public:
  CIfdParser(CPortFile& file, CTIFReader::TifDocumentInfo& document) : m_file(file), m_doc(document) {}

  int ReadHeader();
  // Reads the lists of a page whose directory was checked: strips and description.
  int ReadPageLists(CTIFReader::TifPageInfo& page);

 private:
  int ReadIFD(CTIFReader::TifPageInfo& page);
  int ReadIfdEntry(BigIfdEntry& entry);
  int ReadBytes(void* data, std::size_t size) {
    // A short read counts as a failure, so a truncated file never leaves half-filled values that
    // look valid.
    return m_file.Read(data, 1, size) == size ? 0 : Code(eFileTifReaderCantRead);
  }
  int Seek(std::int64_t offset) {
    if (offset < 0 || ::fseeko(m_file.m_pFile, static_cast<off_t>(offset), SEEK_SET) != 0) {
      return Code(eFileTifReaderCantSeek);
    }
    return 0;
  }
  std::int64_t Tell() { return static_cast<std::int64_t>(::ftello(m_file.m_pFile)); }
  // A directory count or offset: 8 bytes in BigTIFF, else `classicBytes` (2 or 4).
  int ReadNumber(int classicBytes, std::uint64_t& value) {
    // In classic files the width differs by use: callers pass 2 for an entry count and 4 for a
    // directory offset. BigTIFF uses 8 for both.
    const int size = m_doc.bigTiff ? 8 : classicBytes;
    unsigned char raw[8];
    if (int r = ReadBytes(raw, static_cast<std::size_t>(size))) return r;
    value = DecodeUInt(m_doc.endian, raw, size);
    return 0;
  }
  std::uint64_t ParseOffset(const BigIfdEntry& entry) const;
  int ParseUInt(const BigIfdEntry& entry, std::uint64_t& value) const;
  // Checks that the entry's `count` values of `size` bytes lie inline or in the file.
  int CheckValues(const BigIfdEntry& entry, int size) const;
  // Reads `count` values of `size` bytes (inline or at the entry's offset) into `data`.
  int ReadValues(const BigIfdEntry& entry, int size, std::vector<unsigned char>& data);
  int ReadListUInt(const BigIfdEntry& entry, std::vector<std::uint64_t>& values);
  int ReadListUInt16(const BigIfdEntry& entry, std::vector<std::uint16_t>& values);
  int ReadAscii(const BigIfdEntry& entry, std::string& text);
  int ReadURational(const BigIfdEntry& entry, std::uint32_t& numerator, std::uint32_t& denominator);
  int ReadColorMap(const BigIfdEntry& entry, ImageTransferHeader& header);
  int FieldBytes() const { return m_doc.bigTiff ? 8 : 4; }

  // Both references are borrowed. Parsers are built as temporaries for a single call, and the
  // results live on in the document, not here.
  CPortFile& m_file;
  CTIFReader::TifDocumentInfo& m_doc;
};

// The value field of an entry as an offset (4 bytes classic, 8 BigTIFF).
std::uint64_t ParseOffset(const CTIFReader::TifDocumentInfo& doc, const BigIfdEntry& entry) {
  return DecodeUInt(doc.endian, entry.value, doc.bigTiff ? 8 : 4);
}

// Forwards to the free function, which exists separately because CTIFReader::ExtractIcc needs the
// same decoding without a parser.
std::uint64_t CIfdParser::ParseOffset(const BigIfdEntry& entry) const { return QX::ParseOffset(m_doc, entry); }

int CIfdParser::ParseUInt(const BigIfdEntry& entry, std::uint64_t& value) const {
  const int size = IntegerTypeBytes(entry.type);
  // An 8-byte value fits the value field in BigTIFF alone; a classic field has 4 bytes, so that
  // type is refused there. The check also lets the next line decode straight from the entry
  // without following an offset.
  if (entry.count != 1 || size == 0 || (size == 8 && !m_doc.bigTiff)) return Code(eFileTifReaderFormatError);
  value = DecodeUInt(m_doc.endian, entry.value, size);
  return 0;
}

int CIfdParser::CheckValues(const BigIfdEntry& entry, int size) const {
  // No list can hold more than the file: a count beyond it is a broken directory, not
  // an allocation.
  if (entry.count > static_cast<std::uint64_t>(m_doc.fileSize) / static_cast<std::uint64_t>(size) + 1) {
    return Code(eFileTifReaderFormatError);
  }
  // Cannot overflow, because the test above keeps the count near fileSize / size. The + 1 there
  // leaves room for short lists held inline in a very small file.
  const std::uint64_t bytes = entry.count * static_cast<std::uint64_t>(size);
  // Values that fit the field are stored in the entry itself, so there is no offset to check. Two
  // shorts (4 bytes) are inline in a classic file; three (6 bytes) are not.
  if (bytes <= static_cast<std::uint64_t>(FieldBytes())) return 0;
  const std::uint64_t offset = ParseOffset(entry);
  // The size is compared with what is left after the offset, since offset + bytes could wrap
  // around. In a 1000-byte file, offset 900 with 200 bytes fails because 200 > 100.
  if (offset > static_cast<std::uint64_t>(m_doc.fileSize) || bytes > static_cast<std::uint64_t>(m_doc.fileSize) - offset) {
    return Code(eFileTifReaderCantRead);
  }
  return 0;
}

// Delivers the bytes still in file order; callers decode them. The range check comes before the
// resize, so a false count cannot trigger a huge allocation. An empty list succeeds with empty
// data.
int CIfdParser::ReadValues(const BigIfdEntry& entry, int size, std::vector<unsigned char>& data) {
  if (int r = CheckValues(entry, size)) return r;
  const std::size_t bytes = static_cast<std::size_t>(entry.count) * static_cast<std::size_t>(size);
  data.resize(bytes);
  if (bytes == 0) return 0;
  if (bytes <= static_cast<std::size_t>(FieldBytes())) {
    std::memcpy(data.data(), entry.value, bytes);
    return 0;
  }
  const std::uint64_t offset = ParseOffset(entry);
  const std::int64_t back = Tell();
  if (int r = Seek(static_cast<std::int64_t>(offset))) return r;
  if (int r = ReadBytes(data.data(), bytes)) return r;
  // Going back matters while a directory is being read: the next entry, or the offset of the next
  // directory, is read from wherever the file position stands.
  return Seek(back);
}

int CIfdParser::ReadListUInt(const BigIfdEntry& entry, std::vector<std::uint64_t>& values) {
  const int size = IntegerTypeBytes(entry.type);
  if (size == 0) return Code(eFileTifReaderFormatError);
  std::vector<unsigned char> data;
  if (int r = ReadValues(entry, size, data)) return r;
  values.resize(static_cast<std::size_t>(entry.count));
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = DecodeUInt(m_doc.endian, data.data() + i * static_cast<std::size_t>(size), size);
  }
  return 0;
}

int CIfdParser::ReadListUInt16(const BigIfdEntry& entry, std::vector<std::uint16_t>& values) {
  if (entry.type != eTiffShort) return Code(eFileTifReaderFormatError);
  std::vector<std::uint64_t> wide;
  if (int r = ReadListUInt(entry, wide)) return r;
  // Narrowing loses nothing, because the type check above admits 2-byte values alone.
  values.assign(wide.begin(), wide.end());
  return 0;
}

int CIfdParser::ReadAscii(const BigIfdEntry& entry, std::string& text) {
  if (entry.type != eTiffAscii) return Code(eFileTifReaderFormatError);
  std::vector<unsigned char> data;
  if (int r = ReadValues(entry, 1, data)) return r;
  text.assign(data.begin(), data.end());
  // Text ends at the first NUL, so anything stored after it is dropped. Text without a NUL is kept
  // whole.
  const std::size_t end = text.find('\0');
  if (end != std::string::npos) text.resize(end);
  return 0;
}

int CIfdParser::ReadURational(const BigIfdEntry& entry, std::uint32_t& numerator, std::uint32_t& denominator) {
  if (entry.type != eTiffRational || entry.count != 1) return Code(eFileTifReaderFormatError);
  // A rational is two 32-bit numbers, so the entry is re-read as two 4-byte values. Those 8 bytes
  // sit inline in BigTIFF and behind an offset in a classic file, and ReadValues handles both
  // cases.
  BigIfdEntry asLongs = entry;
  asLongs.count = 2;
  std::vector<unsigned char> data;
  if (int r = ReadValues(asLongs, 4, data)) return r;
  std::uint32_t v[2];
  std::memcpy(v, data.data(), 8);
  numerator = m_doc.endian.Convert(v[0]);
  denominator = m_doc.endian.Convert(v[1]);
  return 0;
}

int CIfdParser::ReadColorMap(const BigIfdEntry& entry, ImageTransferHeader& header) {
  // Requires the depth to be set to 8-bit gray already. Tags ascend, so the bits-per-sample entry
  // (258) has been handled before the color map (320) gets here.
  if (entry.type != eTiffShort || header.colorDepth != eColorDepthGray8 || entry.count != 768) {
    return Code(eFileTifReaderFormatError);
  }
  std::vector<std::uint64_t> map;
  if (int r = ReadListUInt(entry, map)) return r;
  header.paletteCount = 256;
  // Stays true if entry i is the gray (i, i, i) throughout. Such a map changes nothing, so the
  // page remains plain gray instead of becoming indexed.
  bool ramp = true;
  for (int i = 0; i < 256; ++i) {
    ImageTransferPaletteEntry& e = header.palette[i];
    // The map holds 256 reds, then 256 greens, then 256 blues, each 16 bits wide. Dividing by 257
    // maps 0..65535 onto 0..255: 65535 gives 255 and 32896 gives 128.
    e.red = static_cast<std::uint8_t>(map[static_cast<std::size_t>(i)] / 257);
    e.green = static_cast<std::uint8_t>(map[static_cast<std::size_t>(256 + i)] / 257);
    e.blue = static_cast<std::uint8_t>(map[static_cast<std::size_t>(512 + i)] / 257);
    if (e.red != i || e.green != i || e.blue != i) ramp = false;
  }
  header.colorDepth = ramp ? eColorDepthGray8 : eColorDepthIndexed;
  return 0;
}

int CIfdParser::ReadIfdEntry(BigIfdEntry& entry) {
  entry = BigIfdEntry();
  // tag (2), type (2), count (4 or 8), value field (4 or 8)
  const int field = FieldBytes();
  // Sized for the larger layout: 4 + 2 * 8 = 20 bytes in BigTIFF, against 4 + 2 * 4 = 12 in a
  // classic file.
  unsigned char raw[20];
  if (int r = ReadBytes(raw, static_cast<std::size_t>(4 + 2 * field))) return r;
  entry.tag = static_cast<std::uint16_t>(DecodeUInt(m_doc.endian, raw, 2));
  entry.type = static_cast<std::uint16_t>(DecodeUInt(m_doc.endian, raw + 2, 2));
  entry.count = DecodeUInt(m_doc.endian, raw + 4, field);
  // The value field is kept in file order, because how to swap it depends on the type: two inline
  // shorts must be converted one by one, an offset as a whole.
  std::memcpy(entry.value, raw + 4 + field, static_cast<std::size_t>(field));
  return 0;
}

// Accepts 1 bit, 8 bits, or three samples of 8 bits. Other layouts give 0, which ReadIFD reports
// as unsupported.
int GetColorDepth(const std::vector<std::uint16_t>& bits) {
  if (bits.size() == 1 && bits[0] == 1) return eColorDepthBW;
  if (bits.size() == 1 && bits[0] == 8) return eColorDepthGray8;
  if (bits.size() == 3 && bits[0] == 8 && bits[1] == 8 && bits[2] == 8) return eColorDepthRGB24;
  return 0;
}

// Reads one directory from the current position and leaves the file just after its last entry,
// where ReadHeader expects the next offset. Fields are gathered in the loop; the resolution,
// compression and size checks that combine several tags follow it.
int CIfdParser::ReadIFD(CTIFReader::TifPageInfo& page) {
  const int formatError = Code(eFileTifReaderFormatError);
  std::uint64_t entries;
  if (int r = ReadNumber(2, entries)) return r;
  // Bounds the loop by what the file could hold: at 12 bytes an entry, a 1200-byte classic file
  // has room for at most 100.
  if (entries > static_cast<std::uint64_t>(m_doc.fileSize) / (m_doc.bigTiff ? 20 : 12)) return formatError;
  page.stripOffsetsEntry = BigIfdEntry();
  page.stripByteCountsEntry = BigIfdEntry();
  page.descriptionEntry = BigIfdEntry();
  page.rowsPerStrip = 0;
  page.header.colorDepth = eColorDepthBW;
  page.predictor = 1;
  // Defaults for a directory without resolution tags: 300 / 1 with unit 2 gives 300 dpi.
  std::uint32_t numerator = 300, denominator = 1;
  std::uint64_t unit = 2;
  std::uint64_t width = 0, length = 0, rowsPerStrip = 0;
  bool haveRowsPerStrip = false;
  bool haveCompression = false;
  int previousTag = 0;
  for (std::uint64_t i = 0; i < entries; ++i) {
    BigIfdEntry entry;
    if (int r = ReadIfdEntry(entry)) return r;
    // Strictly ascending tags rule out duplicates and also tag 0, so elsewhere a stored entry with
    // tag 0 can mean "not present". Several cases below also rely on a lower tag having been
    // handled first.
    if (entry.tag <= previousTag) return formatError;
    previousTag = entry.tag;
    std::uint64_t value = 0;
    switch (entry.tag) {
      case 256:
        if (int r = ParseUInt(entry, width)) return r;
        break;
      case 257:
        if (int r = ParseUInt(entry, length)) return r;
        break;
      case 258: {
        std::vector<std::uint16_t> bits;
        if (int r = ReadListUInt16(entry, bits)) return r;
        for (const std::uint16_t b : bits) page.sampleBits = std::max(page.sampleBits, b);
        const int depth = GetColorDepth(bits);
        if (depth == 0) return Code(eFileTifReaderUnsupportedFormat);
        page.header.colorDepth = static_cast<ColorDepthType>(depth);
        page.header.paletteCount = 0;
        break;
      }
      case 259:
        if (int r = ParseUInt(entry, value)) return r;
        // An oversized value becomes -1 rather than being cut to 32 bits, where it could pass for
        // a known scheme. The switch after the loop then rejects it as unsupported.
        page.compression = value > 0xFFFF ? -1 : static_cast<std::int32_t>(value);
        haveCompression = true;
        break;
      case 262:
        if (int r = ParseUInt(entry, value)) return r;
        // Clamped because a plain cast would wrap: 65536 would turn into 0, which SendLine takes
        // as WhiteIsZero and inverts.
        page.photometric = static_cast<std::int16_t>(value > 0x7FFF ? 0x7FFF : value);
        break;
      // The lists are checked here and read when the page opens: directories that
      // all name one long list would otherwise make the document hold it once each.
      case 270:
        if (entry.type != eTiffAscii) return formatError;
        if (int r = CheckValues(entry, 1)) return r;
        page.descriptionEntry = entry;
        break;
      case 273:
        if (IntegerTypeBytes(entry.type) == 0) return formatError;
        if (int r = CheckValues(entry, IntegerTypeBytes(entry.type))) return r;
        page.stripOffsetsEntry = entry;
        break;
      case 278:
        if (int r = ParseUInt(entry, rowsPerStrip)) return r;
        haveRowsPerStrip = true;
        break;
      case 279:
        // The offsets (273) come first in tag order, so their count is known here. Both lists must
        // have the same length because ReadPageLists pairs them by index.
        if (entry.count != page.stripOffsetsEntry.count || IntegerTypeBytes(entry.type) == 0) return formatError;
        if (int r = CheckValues(entry, IntegerTypeBytes(entry.type))) return r;
        page.stripByteCountsEntry = entry;
        break;
      case 282:
        if (int r = ReadURational(entry, numerator, denominator)) return r;
        break;
      case 283: {
        std::uint32_t n, d;
        if (int r = ReadURational(entry, n, d)) return r;
        // Vertical resolution must repeat the horizontal fraction exactly, so 300/1 against 600/2
        // is refused. This is why a single dpi value can serve both axes below.
        if (n != numerator || d != denominator) return formatError;
        break;
      }
      case 284:
        if (int r = ParseUInt(entry, value)) return r;
        // Samples must be interleaved by pixel; separate color planes are unsupported, and
        // SendLine's RGB predictor depends on this.
        if (value != 1) return Code(eFileTifReaderUnsupportedFormat);
        break;
      case 292:
        if (int r = ParseUInt(entry, value)) return r;
        page.t4Options = static_cast<std::uint32_t>(value);
        break;
      case 296:
        if (int r = ParseUInt(entry, unit)) return r;
        if (unit < 1 || unit > 3) return formatError;
        break;
      case 317:
        if (int r = ParseUInt(entry, value)) return r;
        if (value != 1 && value != 2) return formatError;
        page.predictor = static_cast<std::int16_t>(value);
        break;
      case 320:
        if (int r = ReadColorMap(entry, page.header)) return r;
        break;
      case 34675:
        if (entry.type != eTiffUndefined) return formatError;
        // Stored without a range check. ExtractIcc checks the offset and count before it copies,
        // so use this entry through that method.
        page.iccEntry = entry;
        break;
      default:
        break;
    }
  }
  // A resolution without a denominator is no resolution.
  if (denominator == 0) return formatError;
  // Stays 0 for unit 1, which gives no absolute scale.
  int dpi = 0;
  if (unit == 2) {
    // Adding half the denominator rounds to nearest: 599/2 becomes (599 + 1) / 2 = 300.
    dpi = static_cast<int>((static_cast<std::uint64_t>(numerator) + denominator / 2) / denominator);
  } else if (unit == 3) {
    // Converts dots per centimeter to dots per inch: 118 * 2.54 = 299.72, which rounds to 300.
    dpi = static_cast<int>(std::lround(static_cast<double>(numerator) * 2.54 / denominator));
  }
  page.header.dpiX = dpi;
  page.header.dpiY = dpi;
  if (!haveCompression) return Code(eFileTifReaderUnsupportedFormat);
  // decoderKind selects the class that OpenPage creates: 0 uncompressed, 1 LZW, 2 the CCITT
  // schemes, 3 PackBits.
  switch (page.compression) {
    case 1: page.decoderKind = 0; break;
    case 5: page.decoderKind = 1; break;
    case 2:
    case 3:
    case 4: page.decoderKind = 2; break;
    case 32773: page.decoderKind = 3; break;
    default: return Code(eFileTifReaderUnsupportedFormat);
  }
  // Sizes the chain's 32-bit header and line fields can carry.
  if (width == 0 || length > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return formatError;
  if (width > CTIFReader::kMaxWidth) return Code(eFileTifReaderUnsupportedFormat);
  page.header.width = static_cast<std::int32_t>(width);
  // A length of 0 is let through: such a page needs no strips, and SendLine would report the end
  // at once.
  page.header.length = static_cast<std::int32_t>(length);
  page.lineBytes = UsableLineBytes(page.header.colorDepth, page.header.width);
  if (page.lineBytes <= 0) return formatError;
  // Without RowsPerStrip (or with 0) the page is one strip, as TIFF's default says.
  if (!haveRowsPerStrip || rowsPerStrip == 0 || rowsPerStrip > length) rowsPerStrip = length > 0 ? length : 1;
  // Now between 1 and the larger of length and 1, so it fits 32 bits. SendLine divides by it and
  // relies on it never being 0.
  page.rowsPerStrip = static_cast<std::int32_t>(rowsPerStrip);
  // Every line must lie in a strip the directory lists.
  const std::uint64_t needed = (length + rowsPerStrip - 1) / rowsPerStrip;
  // `needed` is rounded up: 1000 lines at 300 per strip give 1299 / 300 = 4 strips, the last one
  // short. Extra strips in the list are tolerated.
  if (page.stripOffsetsEntry.count < needed) return formatError;
  return 0;
}

int CIfdParser::ReadPageLists(CTIFReader::TifPageInfo& page) {
  page.strips.clear();
  page.description.clear();
  if (page.descriptionEntry.tag != 0) {
    if (int r = ReadAscii(page.descriptionEntry, page.description)) return r;
  }
  std::vector<std::uint64_t> values;
  if (int r = ReadListUInt(page.stripOffsetsEntry, values)) return r;
  page.strips.resize(values.size());
  // Offsets and counts are unsigned in the file but signed in the strip record. Clamping keeps a
  // huge value huge instead of letting it turn negative.
  auto clamp = [](std::uint64_t v) {
    return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
  };
  for (std::size_t s = 0; s < values.size(); ++s) page.strips[s].offset = clamp(values[s]);
  // Byte counts are optional. Without them the strips keep the byteCount they were constructed
  // with.
  if (page.stripByteCountsEntry.tag != 0) {
    if (int r = ReadListUInt(page.stripByteCountsEntry, values)) return r;
    for (std::size_t s = 0; s < values.size() && s < page.strips.size(); ++s) page.strips[s].byteCount = clamp(values[s]);
  }
  return 0;
}

int CIfdParser::ReadHeader() {
  m_doc.pages.clear();
  const int formatError = Code(eFileTifReaderFormatError);
  char order[2];
  if (int r = ReadBytes(order, 2)) return r;
  // The byte order must be settled first, since every number that follows is decoded through
  // m_doc.endian.
  if (order[0] == 'I' && order[1] == 'I') {
    m_doc.endian = CEndianHelper(false);
  } else if (order[0] == 'M' && order[1] == 'M') {
    m_doc.endian = CEndianHelper(true);
  } else {
    return formatError;
  }
  std::uint16_t magic;
  if (int r = ReadBytes(&magic, 2)) return r;
  magic = m_doc.endian.Convert(magic);
  if (magic == 42) {
    m_doc.bigTiff = false;
  } else if (magic == 43) {
    m_doc.bigTiff = true;
    std::uint16_t words[2];
    if (int r = ReadBytes(words, 4)) return r;
    // BigTIFF states its offset size here, which must be 8, followed by a zero word. The parser
    // assumes 8-byte offsets from this point on.
    if (m_doc.endian.Convert(words[0]) != 8 || m_doc.endian.Convert(words[1]) != 0) return formatError;
  } else {
    return formatError;
  }
  // Offsets of directories already read, used to detect a chain that loops.
  std::set<std::uint64_t> visited;
  for (;;) {
    std::uint64_t offset;
    if (int r = ReadNumber(4, offset)) return r;
    // Offset 0 ends the chain. If it is the very first offset, the result is a valid document with
    // no pages.
    if (offset == 0) return 0;
    // A chain that leads back to a directory read before, or on without end, is broken.
    if (!visited.insert(offset).second || m_doc.pages.size() >= CTIFReader::kMaxPages) return formatError;
    if (offset > static_cast<std::uint64_t>(m_doc.fileSize)) return Code(eFileTifReaderCantSeek);
    m_doc.pages.emplace_back();
    if (int r = Seek(static_cast<std::int64_t>(offset))) return r;
    // Leaves the position at the next directory's offset, which the top of the loop reads. One bad
    // directory fails the whole document.
    if (int r = ReadIFD(m_doc.pages.back())) return r;
  }
}

void InvertBytes(unsigned char* line, std::size_t bytes) {
  // Whole bytes are flipped, so in a 1-bit line the unused bits at the end of the last byte change
  // too.
  for (std::size_t i = 0; i < bytes; ++i) line[i] = static_cast<unsigned char>(~line[i]);
}

}  // namespace

int CTIFReader::ReadHeader(CPortFile& file, TifDocumentInfo& document) {
  // The size must be known before parsing, because the range checks compare against it. If it
  // cannot be determined it stays 0, and then any nonzero directory offset is rejected.
  document.fileSize = 0;
  if (file.m_pFile != nullptr && ::fseeko(file.m_pFile, 0, SEEK_END) == 0) {
    document.fileSize = static_cast<std::int64_t>(::ftello(file.m_pFile));
    ::fseeko(file.m_pFile, 0, SEEK_SET);
  }
  return CIfdParser(file, document).ReadHeader();
}

CTIFReader::CTIFReader() { FileLogW("TIFr CONSTRUCT %p\n", static_cast<void*>(this)); }

CTIFReader::~CTIFReader() {
  FileLogW("TIFr DESTRUCT %p\n", static_cast<void*>(this));
  Cleanup();
}

// Drops the document and the decoder but leaves m_page and m_linesSent as they were. A later
// OpenPage fails on the empty page list, and SendLine fails on the null decoder if lines were
// still due.
void CTIFReader::Cleanup() {
  m_document = TifDocumentInfo();
  m_decoder.reset();
}

ImageTransferResult CTIFReader::OpenDocument() {
  FileLogW("TIFr OpenDocument %s %p\n", m_pathOptions.filePath, static_cast<void*>(this));
  // Discards what an earlier document left behind, so a failed open cannot leave its pages
  // reachable.
  Cleanup();
  if (!m_file.Open(m_pathOptions.filePath, CPortFile::eModeRead, true)) return FileError(eFileTifReaderCantOpen);
  if (int r = ReadHeader(m_file, m_document)) return {r, 0};
  return NextReceiver().OpenDocument();
}

ImageTransferResult CTIFReader::OpenPage(int index) {
  FileLogW("TIFr OpenPage %d %p\n", index, static_cast<void*>(this));
  if (index < 0 || static_cast<std::size_t>(index) >= m_document.pages.size() || m_file.m_pFile == nullptr) {
    return FileError(eFileTifReaderInvalidArgument);
  }
  // Works on a copy: ReadPageLists fills the strips and description of m_page, so the document
  // does not gather the lists of all pages opened so far.
  m_page = m_document.pages[static_cast<std::size_t>(index)];
  if (int r = CIfdParser(m_file, m_document).ReadPageLists(m_page)) return {r, 0};
  if (int r = ExtractIcc()) return {r, 0};
  switch (m_page.decoderKind) {
    case 0: m_decoder = std::make_unique<CDecoderNone>(m_page.lineBytes, &m_file); break;
    case 1: m_decoder = std::make_unique<CDecoderLZW>(m_page.lineBytes, &m_file); break;
    case 3: m_decoder = std::make_unique<CDecoderPackbit>(m_page.lineBytes, &m_file); break;
    default: {
      auto huffman = std::make_unique<CDecoderHuffman>(m_page.lineBytes, &m_file);
      // Maps compression 2, 3 and 4 to scheme values 0, 1 and 2, so the enum's order must match.
      const auto scheme = static_cast<HuffmanCompressionType>(m_page.compression - 2);
      // The CCITT schemes code black and white runs, so another depth is refused. Bit 0 of the T4
      // options selects two-dimensional coding.
      if (m_page.header.colorDepth != eColorDepthBW ||
          !huffman->SetOptions(scheme, m_page.header.width, (m_page.t4Options & 1) != 0)) {
        return FileError(eFileTifReaderInvalidArgument);
      }
      m_decoder = std::move(huffman);
      break;
    }
  }
  m_linesSent = 0;
  return NextReceiver().OpenPage(m_page.header);
}

int CTIFReader::ExtractIcc() {
  // Extraction is optional: without a target path, or without a profile in the page, this succeeds
  // and writes nothing.
  if (m_pathOptions.iccProfilePath[0] == '\0' || m_page.iccEntry.tag == 0) return 0;
  const BigIfdEntry& entry = m_page.iccEntry;
  const std::uint64_t field = m_document.bigTiff ? 8 : 4;
  std::uint64_t offset = 0;
  if (entry.count > field) {
    // Up to 4 bytes (8 in BigTIFF) the field holds the profile itself, so it is read as an offset
    // only for larger counts.
    offset = ParseOffset(m_document, entry);
    // The profile's bytes must lie in the file: its count is never copied blindly.
    const auto size = static_cast<std::uint64_t>(m_document.fileSize);
    if (offset > size || entry.count > size - offset) return Code(eFileTifReaderFormatError);
  }
  CPortFile target;
  // Opened after the range check, so a directory with a bad profile entry does not touch the
  // target.
  if (!target.Open(m_pathOptions.iccProfilePath, CPortFile::eModeWrite, true)) return Code(eFileTifReaderCantOpenIcc);
  if (entry.count <= field) {
    const std::size_t n = static_cast<std::size_t>(entry.count);
    if (std::fwrite(entry.value, 1, n, target.m_pFile) != n) return Code(eFileTifReaderCantWriteIcc);
    // Close is checked because buffered data may reach the disk only then, and a full disk can
    // first show up here.
    return target.Close() ? 0 : Code(eFileTifReaderCantWriteIcc);
  }
  const std::int64_t back = static_cast<std::int64_t>(::ftello(m_file.m_pFile));
  if (::fseeko(m_file.m_pFile, static_cast<off_t>(offset), SEEK_SET) != 0) return Code(eFileTifReaderCantSeek);
  unsigned char block[4096];
  std::uint64_t left = entry.count;
  while (left > 0) {
    // Copies in blocks so memory use does not depend on the profile's size: 10000 bytes go as
    // 4096, 4096 and 1808.
    const std::size_t n = static_cast<std::size_t>(left < sizeof(block) ? left : sizeof(block));
    if (m_file.Read(block, 1, n) != n) return Code(eFileTifReaderCantRead);
    if (std::fwrite(block, 1, n, target.m_pFile) != n) return Code(eFileTifReaderCantWriteIcc);
    left -= n;
  }
  if (!target.Close()) return Code(eFileTifReaderCantWriteIcc);
  if (::fseeko(m_file.m_pFile, static_cast<off_t>(back), SEEK_SET) != 0) return Code(eFileTifReaderCantSeek);
  return 0;
}

// Produces one line per call. A line that cannot be decoded is logged or blanked, but still
// submitted, so the page keeps its announced length. Errors are returned for a missing decoder or
// buffer.
ImageTransferResult CTIFReader::SendLine() {
  if (m_linesSent >= m_page.header.length) return {0, eTransferNoMoreLines};
  if (!m_decoder) return FileError(eFileTifReaderInvalidArgument);
  // The buffer belongs to the receiver and is decoded into directly. It must hold at least
  // m_page.lineBytes, which the steps below read and write.
  unsigned char* line = NextReceiver().GetLine();
  if (line == nullptr) return FileError(eFileNextBufferNull);
  bool failed = false;
  if (m_linesSent % m_page.rowsPerStrip == 0) {
    const std::size_t strip = static_cast<std::size_t>(m_linesSent / m_page.rowsPerStrip);
    if (strip >= m_page.strips.size()) {
      failed = true;
      m_decoder->NextStrip();
    } else {
      failed = !m_decoder->SeekStrip(m_page.strips[strip].offset, m_page.strips[strip].byteCount);
    }
  }
  if (!failed) {
    const int r = m_decoder->DecodeLine(line);
    if (r != 0) {
      failed = true;
      FileLogW("TIFr line %d not decoded: %x\n", m_linesSent, static_cast<unsigned>(r));
    }
  }
  const std::size_t bytes = static_cast<std::size_t>(m_page.lineBytes);
  const int depth = m_page.header.colorDepth;
  if (failed) {
    // Clears whatever a partial decode left in the buffer. The corrections below are skipped, so
    // the line stays zero, which is black in a 1-bit page because a set bit is white.
    std::memset(line, 0, bytes);
  } else if (depth == eColorDepthRGB24) {
    if (m_page.predictor == 2) {
      // Samples are stored as differences from the same color in the pixel to the left, so the sum
      // must run left to right. Bytes 10 20 30 1 2 3 become 10 20 30 11 22 33; sums wrap at 256.
      for (std::size_t i = 3; i < bytes; ++i) line[i] = static_cast<unsigned char>(line[i] + line[i - 3]);
    }
  } else if (depth == eColorDepthBW) {
    // The chain's set bit is white. CCITT data decodes white runs as set bits, which
    // WhiteIsZero (0) means; uncompressed data holds sample values, which BlackIsZero
    // (1) means.
    const bool ccitt = m_page.decoderKind == 2;
    // Inverts when exactly one condition holds: uncompressed WhiteIsZero data or CCITT data marked
    // BlackIsZero. CCITT with WhiteIsZero passes unchanged.
    if ((m_page.photometric == 0) != ccitt) InvertBytes(line, bytes);
  } else {
    if (m_page.predictor == 2) {
      // One sample per pixel, so the neighbor is the previous byte: 5 1 255 becomes 5 6 5, since 6
      // + 255 wraps to 5.
      for (std::size_t i = 1; i < bytes; ++i) line[i] = static_cast<unsigned char>(line[i] + line[i - 1]);
    }
    // Must follow the predictor, whose differences refer to the stored values. Indexed pages are
    // not inverted, because their bytes are palette positions rather than brightness.
    if (depth == eColorDepthGray8 && m_page.photometric == 0) InvertBytes(line, bytes);
  }
  // Counts failed lines as well, so the strip index computed from it stays in step with the page.
  ++m_linesSent;
  return NextReceiver().SubmitLine();
}

ImageTransferResult CTIFReader::SendFlush() { return NextReceiver().Flush(); }

ImageTransferResult CTIFReader::ClosePage() {
  FileLogW("TIFr ClosePage %p\n", static_cast<void*>(this));
  return NextReceiver().ClosePage();
}

ImageTransferResult CTIFReader::CancelPage() {
  FileLogW("TIFr CancelPage %p\n", static_cast<void*>(this));
  return NextReceiver().CancelPage();
}

ImageTransferResult CTIFReader::CloseDocument() {
  FileLogW("TIFrCloseDocument %p\n", static_cast<void*>(this));
  // Releases the file and the parsed pages before passing the call on, so they are gone whatever
  // the receiver returns.
  m_file.Close();
  Cleanup();
  return NextReceiver().CloseDocument();
}

ImageTransferResult CTIFReader::CancelDocument() {
  FileLogW("TIFr CancelDocument %p\n", static_cast<void*>(this));
  m_file.Close();
  Cleanup();
  return NextReceiver().CancelDocument();
}

std::int32_t CTIFReader::GetDocumentInfo(FileDocumentInfo& info, const std::string& path) {
  CPortFile file;
  if (!file.Open(path, CPortFile::eModeRead, true)) return Code(eFileTifReaderCantOpen);
  TifDocumentInfo document;
  if (int r = ReadHeader(file, document)) return r;
  info.formatType = eFileFormatTIF;
  // Gives the full number of pages, even when it exceeds the kFileDocumentInfoPages records filled
  // below. Readers of `pages` must apply the same limit.
  info.pageCount = static_cast<std::int32_t>(document.pages.size());
  for (std::size_t i = 0; i < document.pages.size() && i < kFileDocumentInfoPages; ++i) {
    const ImageTransferHeader& h = document.pages[i].header;
    // One resolution is enough, since ReadIFD sets dpiX and dpiY to the same value.
    info.pages[i] = {h.colorDepth, h.dpiX, h.width, h.length};
  }
  file.Close();
  return 0;
}

}  // namespace QX
