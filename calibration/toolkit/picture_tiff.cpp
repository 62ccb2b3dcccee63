/*
 * Saves pictures as little-endian TIFF with one uncompressed strip, and loads them back. A save
 * first skips the space kept for header and directory, appends pixels, profile and trailer text,
 * then returns to the start to write header and directory, because the byte count, line count and
 * profile offset are known only then. CTiff carries these values from call to call, so the order
 * of its calls matters. A load takes header, directory, pixels and trailer in turn. The free
 * functions and CSavePicAsTiff move data between a CPicture and a CTiff, and report failed writes.
 */
#include "calibration/toolkit/picture_tiff.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/file_helpers.h"
#include "calibration/toolkit/picture.h"
#include "calibration/toolkit/toolkit_files.h"
#include "formats/endian_helper.h"
#include "formats/tiff_ifd.h"

namespace {

// The files are little-endian whatever the host does with its own numbers.
const QX::CEndianHelper kLittleEndian(false);

// TIFF tag numbers in ascending order. The format wants directory entries sorted by tag, so the
// directory writers below emit them in this same order.
constexpr std::uint16_t kTagNewSubfileType = 254;
constexpr std::uint16_t kTagImageWidth = 256;
constexpr std::uint16_t kTagImageLength = 257;
constexpr std::uint16_t kTagBitsPerSample = 258;
constexpr std::uint16_t kTagCompression = 259;
constexpr std::uint16_t kTagPhotometric = 262;
constexpr std::uint16_t kTagStripOffsets = 273;
constexpr std::uint16_t kTagSamplesPerPixel = 277;
constexpr std::uint16_t kTagRowsPerStrip = 278;
constexpr std::uint16_t kTagStripByteCounts = 279;
constexpr std::uint16_t kTagMinSampleValue = 280;
constexpr std::uint16_t kTagMaxSampleValue = 281;
constexpr std::uint16_t kTagXResolution = 282;
constexpr std::uint16_t kTagYResolution = 283;
constexpr std::uint16_t kTagPlanarConfiguration = 284;
constexpr std::uint16_t kTagResolutionUnit = 296;
constexpr std::uint16_t kTagICCProfile = 34675;

// The tail searched for a trailer when nothing follows the pixels.
constexpr std::int64_t kTrailerSearchBytes = 1000;

// The stream's calls return true on failure, so this negates the result: in this file's own
// helpers true means success, which lets the writers chain with && and stop at the first failure.
bool Put(QX::CofStream& file, const void* data, std::size_t bytes) {
  return !file.write(static_cast<const char*>(data), static_cast<unsigned int>(bytes));
}

bool PutU16(QX::CofStream& file, std::uint16_t value) {
  const std::uint16_t v = kLittleEndian.Convert(value);
  return Put(file, &v, 2);
}

bool PutU32(QX::CofStream& file, std::uint32_t value) {
  const std::uint32_t v = kLittleEndian.Convert(value);
  return Put(file, &v, 4);
}

// A line count: SHORT while it fits the fixed layout, LONG above 65,535.
bool WriteLines(QX::CTiffIFD& ifd, std::uint16_t tag, std::uint32_t lines) {
  return lines <= 0xFFFF ? ifd.WriteUInt16(tag, 1, static_cast<unsigned short>(lines)) : ifd.WriteUInt32(tag, 1, lines);
}

// The number a SHORT or LONG entry of count 1 holds; -1 for any other entry.
std::int64_t EntryNumber(std::uint16_t type, std::uint32_t count, std::uint32_t value) {
  // A larger count means that the value field holds an offset or several packed numbers, not one
  // plain number.
  if (count != 1) return -1;
  // A SHORT sits in the first two of the four value bytes, which are the low 16 bits once read as
  // little-endian; the mask drops whatever fills the other two.
  if (type == QX::eTiffShort) return value & 0xFFFF;
  if (type == QX::eTiffLong) return value;
  return -1;
}

// The integer after `key` and its "=", with its sign. `fallback` when the key is missing
// or no digit follows; values beyond int are clamped.
int SignedKeyValue(const char* text, const char* key, int fallback) {
  // Takes the first match anywhere in the text, so no key may be part of an earlier one.
  const char* p = std::strstr(text, key);
  if (p == nullptr) return fallback;
  p += std::strlen(key);
  while (*p == ' ' || *p == '\t' || *p == '=') ++p;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (*p < '0' || *p > '9') return fallback;
  long long value = 0;
  // Capping at 2^32 on every digit keeps a long run of digits from overflowing the 64-bit value,
  // yet stays above the int range, so the clamp below still turns it into the int limit:
  // "99999999999" becomes 4294967296 here and 2147483647 on return.
  for (; *p >= '0' && *p <= '9'; ++p) value = std::min<long long>(value * 10 + (*p - '0'), 1LL << 32);
  if (negative) value = -value;
  return static_cast<int>(std::clamp<long long>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

void CTiff::ClearText() {
  delete[] m_pText;
  m_pText = nullptr;
}

// The old text is freed before the new one is read, so the argument must not point into m_pText.
// Null just clears. A text without a zero byte is read for kMaxTextLength characters at most.
void CTiff::SetText(const char* text) {
  ClearText();
  if (text == nullptr) return;
  const std::size_t length = strnlen(text, kMaxTextLength);
  m_pText = new char[length + 1];
  std::memcpy(m_pText, text, length);
  m_pText[length] = '\0';
}

// Also resets the height to 0, so SetPictureHeight has to come after this call. Width 0 gives a
// line of 1 byte, which keeps the line size usable as a divisor.
void CTiff::SetPictureWidth(int width) {
  m_iTiffWidth = width;
  m_iLineBytes = width == 0 ? 1 : 3 * width;
  // Bytes that round a line up to a multiple of 4: width 5 gives 15 bytes and a fill of 1, width 4
  // gives 12 bytes and a fill of 0. The fill counts only for m_iBMPSize and the padded line size;
  // the TIFF strip is measured without it.
  m_iLineFill = (4 - m_iLineBytes % 4) % 4;
  m_iTiffHeight = 0;
}

int CTiff::SetPictureWidthAndHeight(int width, int height) {
  SetPictureWidth(width);
  // Worked out in 64 bits and then clamped, so a large height cannot wrap. Width 5 and height 10
  // give 10 * 16 + 54 = 214.
  const std::int64_t size = std::int64_t{height} * (m_iLineBytes + m_iLineFill) + 54;
  m_iBMPSize = static_cast<int>(std::clamp<std::int64_t>(size, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  return m_iLineBytes + m_iLineFill;
}

// Starts a new file: it clears the byte count and puts the profile flag and data offset back to
// the layout without a profile. Settings for an embedded profile must therefore be made after this
// call. The stream is left at the strip's start, with the first 228 bytes still to be filled.
bool CTiff::InitFiles(QX::CofStream& file) {
  m_iDataBytes = 0;
  m_bICC = false;
  m_uiDataOffset = kDataOffset;
  return !file.seekp(kDataOffset);
}

// Writes exactly 8 bytes from the file's start and leaves the stream at offset 8. The directory
// writers rely on that, since they do not seek themselves and compute their offsets for a
// directory at 8.
bool CTiff::MakeTIFF_ImageFileHeader(QX::CofStream& file, std::uint32_t directoryOffset) {
  return !file.seekp(0) && Put(file, "II", 2) && PutU16(file, 42) && PutU32(file, directoryOffset);
}

// Derives the lines from the bytes really appended, not from the height that was set. An RGB
// picture 100 pixels wide has 300 bytes a line, so 60,000 bytes make 200 lines; an incomplete last
// line is not counted.
std::uint32_t CTiff::StripLines(int lineBytes) const {
  return lineBytes < 1 || m_iDataBytes < 1 ? 0 : static_cast<std::uint32_t>(m_iDataBytes / lineBytes);
}

// Writes the X and then the Y resolution, each as numerator and denominator 1, so 300 is stored as
// 300/1. The 16 bytes must land where the two resolution entries point.
bool CTiff::WriteRationals(QX::CofStream& file, int resolution) {
  const auto r = static_cast<std::uint32_t>(resolution);
  return PutU32(file, r) && PutU32(file, 1) && PutU32(file, r) && PutU32(file, 1);
}

bool CTiff::Make_24_bit_TIFF_ImageFileDirectory(QX::CofStream& file, int resolution) {
  // m_bICC has its final value only after WriteICC has run, so the pixels and profile come before
  // this call. The count must match the number of entries written below, or a reader would lose
  // its place.
  const std::uint16_t entries = m_bICC ? 17 : 16;
  // Offset just past the directory: 8 header bytes and the 2-byte count, 12 bytes an entry, and
  // the 4-byte offset of the next directory. For 16 entries that is 10 + 192 + 4 = 206.
  const std::uint32_t bits = 10 + 12u * entries + 4;  // 206, 218 with the profile
  const std::uint32_t lines = StripLines(m_iLineBytes);
  // The directory writer is handed the address of a copy, so the shared constant stays out of its
  // reach. The copy is declared first and so outlives the writer.
  QX::CEndianHelper endian = kLittleEndian;
  QX::CTiffIFD ifd(&file, &endian, false);
  bool ok = PutU16(file, entries) && ifd.WriteUInt32(kTagNewSubfileType, 1, 0) &&
            ifd.WriteUInt32(kTagImageWidth, 1, static_cast<unsigned int>(m_iTiffWidth)) &&
            WriteLines(ifd, kTagImageLength, lines) && ifd.WriteAtOffset(kTagBitsPerSample, QX::eTiffShort, 3, bits) &&
            ifd.WriteUInt16(kTagCompression, 1, 1) && ifd.WriteUInt16(kTagPhotometric, 1, 2) &&
            ifd.WriteUInt16(kTagStripOffsets, 1, static_cast<unsigned short>(m_uiDataOffset)) &&
            ifd.WriteUInt16(kTagSamplesPerPixel, 1, 3) && WriteLines(ifd, kTagRowsPerStrip, lines) &&
            ifd.WriteUInt32(kTagStripByteCounts, 1, static_cast<unsigned int>(m_iDataBytes)) &&
            ifd.WriteUInt16(kTagMinSampleValue, 1, 0) && ifd.WriteUInt16(kTagMaxSampleValue, 1, 255) &&
            ifd.WriteAtOffset(kTagXResolution, QX::eTiffRational, 1, bits + 6) &&
            ifd.WriteAtOffset(kTagYResolution, QX::eTiffRational, 1, bits + 14) &&
            ifd.WriteUInt16(kTagPlanarConfiguration, 1, 1) && ifd.WriteUInt16(kTagResolutionUnit, 1, 2);
  // The profile's tag is the highest number in use, so its entry goes last to keep the order. Its
  // 12 bytes are why a strip with a profile starts at 240 instead of 228.
  if (ok && m_bICC) {
    ok = ifd.WriteAtOffset(kTagICCProfile, QX::eTiffUndefined, static_cast<unsigned int>(m_iICCLength), m_uiICCOffset);
  }
  // The 0 says that no further directory follows. After it come the three sample depths at `bits`
  // (6 bytes) and the resolutions at `bits` + 6 and + 14. With 16 entries this ends at 206 + 6 +
  // 16 = 228, right where the pixels begin.
  return ok && PutU32(file, 0) && PutU16(file, 8) && PutU16(file, 8) && PutU16(file, 8) && WriteRationals(file, resolution);
}

bool CTiff::Make_Gray_TIFF_ImageFileDirectory(QX::CofStream& file, int resolution) {
  const std::uint16_t entries = 15;
  const std::uint32_t bits = 10 + 12u * entries + 4;  // 194
  // Gray has one byte a pixel, so a line is as long as the picture is wide; m_iLineBytes is for
  // three bytes a pixel and would give a third of the lines.
  const std::uint32_t lines = StripLines(m_iTiffWidth);
  QX::CEndianHelper endian = kLittleEndian;
  QX::CTiffIFD ifd(&file, &endian, false);
  // Fills the space up to the strip: 194 + 6 + 16 = 216, and 12 more bytes reach 228. The pixels
  // are already in the file at this point, so a longer filler would overwrite the first of them.
  static const std::uint8_t kPadding[12] = {};
  // The depth 8 is held in its entry here, so no entry points to the three 8s written after the
  // directory; they keep the resolutions at the same distance from `bits` as in the color layout.
  return PutU16(file, entries) && ifd.WriteUInt32(kTagNewSubfileType, 1, 0) &&
         ifd.WriteUInt32(kTagImageWidth, 1, static_cast<unsigned int>(m_iTiffWidth)) &&
         WriteLines(ifd, kTagImageLength, lines) && ifd.WriteUInt16(kTagBitsPerSample, 1, 8) &&
         ifd.WriteUInt16(kTagCompression, 1, 1) && ifd.WriteUInt16(kTagPhotometric, 1, 1) &&
         ifd.WriteUInt16(kTagStripOffsets, 1, static_cast<unsigned short>(m_uiDataOffset)) &&
         ifd.WriteUInt16(kTagSamplesPerPixel, 1, 1) && WriteLines(ifd, kTagRowsPerStrip, lines) &&
         ifd.WriteUInt32(kTagStripByteCounts, 1, static_cast<unsigned int>(m_iDataBytes)) &&
         ifd.WriteUInt16(kTagMinSampleValue, 1, 0) && ifd.WriteUInt16(kTagMaxSampleValue, 1, 255) &&
         ifd.WriteAtOffset(kTagXResolution, QX::eTiffRational, 1, bits + 6) &&
         ifd.WriteAtOffset(kTagYResolution, QX::eTiffRational, 1, bits + 14) &&
         ifd.WriteUInt16(kTagResolutionUnit, 1, 2) && PutU32(file, 0) && PutU16(file, 8) && PutU16(file, 8) &&
         PutU16(file, 8) && WriteRationals(file, resolution) && Put(file, kPadding, sizeof kPadding);
}

// Takes the line count from m_iTiffHeight and not from the strip's bytes, so the height must be
// set beforehand; a negative size is written as 0. Directory and resolutions end at 194 + 16 =
// 210, before the strip.
bool CTiff::Make_BW_TIFF_ImageFileDirectory(QX::CofStream& file, int resolution) {
  const std::uint16_t entries = 15;
  const std::uint32_t rationals = 10 + 12u * entries + 4;  // 194, directly after the directory
  const auto height = static_cast<std::uint32_t>(std::max(m_iTiffHeight, 0));
  QX::CEndianHelper endian = kLittleEndian;
  QX::CTiffIFD ifd(&file, &endian, false);
  return PutU16(file, entries) && ifd.WriteUInt32(kTagNewSubfileType, 1, 0) &&
         WriteLines(ifd, kTagImageWidth, static_cast<std::uint32_t>(std::max(m_iTiffWidth, 0))) &&
         WriteLines(ifd, kTagImageLength, height) && ifd.WriteUInt16(kTagBitsPerSample, 1, 1) &&
         ifd.WriteUInt16(kTagCompression, 1, 1) && ifd.WriteUInt16(kTagPhotometric, 1, 0) &&
         ifd.WriteUInt16(kTagStripOffsets, 1, static_cast<unsigned short>(m_uiDataOffset)) &&
         ifd.WriteUInt16(kTagSamplesPerPixel, 1, 1) && WriteLines(ifd, kTagRowsPerStrip, height) &&
         ifd.WriteUInt32(kTagStripByteCounts, 1, static_cast<unsigned int>(m_iDataBytes)) &&
         ifd.WriteUInt16(kTagMinSampleValue, 1, 0) && ifd.WriteUInt16(kTagMaxSampleValue, 1, 255) &&
         ifd.WriteAtOffset(kTagXResolution, QX::eTiffRational, 1, rationals) &&
         ifd.WriteAtOffset(kTagYResolution, QX::eTiffRational, 1, rationals + 8) &&
         ifd.WriteUInt16(kTagResolutionUnit, 1, 2) && PutU32(file, 0) && WriteRationals(file, resolution);
}

// The one place where strip bytes are written and counted. An empty part succeeds even with null
// data. The sum is checked in 64 bits before writing, and m_iDataBytes grows only after a
// successful write, since the directory's line and byte counts come from it.
bool CTiff::AppendPixels(QX::CofStream& file, const std::uint8_t* data, int bytes) {
  if (bytes < 0 || (bytes > 0 && data == nullptr)) return false;
  if (std::int64_t{m_iDataBytes} + bytes > std::numeric_limits<int>::max()) {
    Log_Msg("CTiff: the strip would pass 2 GiB; part not saved", true);
    return false;
  }
  if (bytes > 0 && !Put(file, data, static_cast<std::size_t>(bytes))) return false;
  m_iDataBytes += bytes;
  return true;
}

// An empty part returns 0 as well, so the result alone does not tell it from a failure.
int CTiff::TIFF_Save24BITPicturePart(QX::CofStream& file, const std::uint8_t* data, int bytes) {
  return AppendPixels(file, data, bytes) ? bytes : 0;
}

int CTiff::TIFF_SaveGrayPicturePart(QX::CofStream& file, const std::uint8_t* data, int bytes) {
  return AppendPixels(file, data, bytes) ? bytes : 0;
}

int CTiff::TIFF_SaveBWPicturePart(QX::CofStream& file, const std::uint8_t* data, int bytes) {
  return AppendPixels(file, data, bytes) ? bytes : 0;
}

// Profile and text follow the pixels on every call, so with either of them set the whole strip has
// to come in one call; otherwise they would end up between two parts. A profile that cannot be
// embedded is logged but does not fail the save.
bool CTiff::SavePicturePart(QX::CofStream& file, const std::uint8_t* data, int bytes) {
  if (!AppendPixels(file, data, bytes)) return false;
  if (!m_strICCPath.empty() && !WriteICC(m_strICCPath.c_str(), file)) {
    Log_Msg(("CTiff: ICC profile not embedded: " + m_strICCPath).c_str(), true);
  }
  // The added 1 writes the closing zero byte of the trailer too.
  if (m_pText != nullptr) return Put(file, m_pText, std::strlen(m_pText) + 1);
  return !file.failed();
}

bool CTiff::WriteICC(const char* iccPath, QX::CofStream& file) {
  // Cleared first, so that each early return leaves the directory writer without a profile entry.
  m_bICC = false;
  if (iccPath == nullptr) return false;
  std::FILE* profile = std::fopen(iccPath, "rb");
  if (profile == nullptr) return false;
  const std::int64_t start = file.tellp();
  std::vector<char> chunk(65536);
  std::int64_t copied = 0;
  bool ok = start >= 0;
  while (ok) {
    const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), profile);
    if (got == 0) break;
    copied += static_cast<std::int64_t>(got);
    // The directory keeps the profile's length as a signed 32-bit count and its offset
    // in 32 bits.
    ok = copied <= std::numeric_limits<int>::max() && start + copied <= 0xFFFFFFFFLL && Put(file, chunk.data(), got);
  }
  // A chunk of length 0 ends the loop both at the end of the file and on a read error, and only
  // ferror tells them apart. An empty profile counts as a failure.
  ok = ok && std::ferror(profile) == 0 && copied > 0;
  std::fclose(profile);
  if (!ok) {
    // Nothing of a profile that could not be embedded whole stays in the file.
    if (start >= 0 && !file.seekp(start)) file.cut(start);
    return false;
  }
  // Set only once the whole profile is copied, so length, offset and flag belong together when the
  // directory is written.
  m_iICCLength = static_cast<int>(copied);
  m_uiICCOffset = static_cast<std::uint32_t>(start);
  m_bICC = true;
  return true;
}

bool CTiff::WriteText(QX::CofStream& file, const char* text) {
  if (text == nullptr) return false;
  m_iTextLength = static_cast<int>(strnlen(text, kMaxTextLength));
  return !file.seekp(m_uiDataOffset) && Put(file, text, static_cast<std::size_t>(m_iTextLength));
}

// Relies on m_iFileSize, which ReadTiffFile sets before the first read. Comparing the length with
// the bytes left after the offset avoids a sum that could overflow. A short read counts as a
// failure.
bool CTiff::ReadAt(std::FILE* file, std::int64_t offset, void* data, std::size_t bytes) const {
  if (offset < 0 || offset > m_iFileSize || static_cast<std::int64_t>(bytes) > m_iFileSize - offset) return false;
  return fseeko(file, offset, SEEK_SET) == 0 && std::fread(data, 1, bytes, file) == bytes;
}

bool CTiff::ReadTIFF_ImageFileHeader(std::FILE* file, int& directoryOffset) {
  std::uint8_t header[8];
  if (!ReadAt(file, 0, header, sizeof header)) return false;
  std::uint16_t magic;
  std::uint32_t offset;
  std::memcpy(&magic, header + 2, 2);
  std::memcpy(&offset, header + 4, 4);
  offset = kLittleEndian.Convert(offset);
  if (header[0] != 'I' || header[1] != 'I' || kLittleEndian.Convert(magic) != 42) return false;
  // An offset beyond int becomes -1 and the header still counts as read; ReadTiffFile then turns
  // the file down because it accepts only 8.
  directoryOffset = offset > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ? -1 : static_cast<int>(offset);
  return true;
}

void CTiff::ReadTIFF_Tag(const std::uint8_t* entry, std::uint16_t& tag, std::uint16_t& type, std::uint32_t& count,
                         std::uint32_t& value) {
  // Copied byte by byte because an entry may start at an address not aligned for 32-bit numbers.
  std::memcpy(&tag, entry, 2);
  std::memcpy(&type, entry + 2, 2);
  std::memcpy(&count, entry + 4, 4);
  std::memcpy(&value, entry + 8, 4);
  tag = kLittleEndian.Convert(tag);
  type = kLittleEndian.Convert(type);
  count = kLittleEndian.Convert(count);
  value = kLittleEndian.Convert(value);
}

bool CTiff::Read_TIFF_ImageFileDirectory(std::FILE* file, int offset) {
  std::uint16_t entries;
  if (!ReadAt(file, offset, &entries, 2)) return false;
  entries = kLittleEndian.Convert(entries);
  // The upper limit also keeps the read below within the 17-entry array.
  if (entries < 15 || entries > 17) return false;
  std::uint8_t directory[17 * 12];
  if (!ReadAt(file, std::int64_t{offset} + 2, directory, 12u * entries)) return false;

  // -1 marks a value not found. Since EntryNumber gives -1 for an unusable entry too, a missing
  // and a malformed entry both fail the range checks after the loop.
  std::int64_t width = -1, height = -1, stripOffset = -1, samples = -1, dataBytes = -1, compression = -1;
  std::int64_t bits = -1, resolutionOffset = -1;
  m_iReadICCOffset = -1;
  m_iReadICCLength = 0;
  for (int i = 0; i < entries; ++i) {
    std::uint16_t tag, type;
    std::uint32_t count, value;
    ReadTIFF_Tag(directory + 12 * i, tag, type, count, value);
    const std::int64_t number = EntryNumber(type, count, value);
    switch (tag) {
      case kTagImageWidth: width = number; break;
      case kTagImageLength: height = number; break;
      case kTagStripOffsets: stripOffset = number; break;
      case kTagSamplesPerPixel: samples = number; break;
      case kTagStripByteCounts: dataBytes = number; break;
      case kTagCompression: compression = number; break;
      case kTagBitsPerSample:
        // Gray keeps its single depth in the entry, while RGB has three depths of 2 bytes each,
        // too many for the 4-byte value field, so there the value is an offset to them.
        if (count == 1) {
          bits = number;
        } else if (count == 3 && type == QX::eTiffShort) {
          std::uint16_t three[3];
          if (ReadAt(file, value, three, sizeof three) && kLittleEndian.Convert(three[0]) == 8 &&
              kLittleEndian.Convert(three[1]) == 8 && kLittleEndian.Convert(three[2]) == 8) {
            bits = 8;
          }
        }
        break;
      case kTagXResolution:
        if (type == QX::eTiffRational && count == 1) resolutionOffset = value;
        break;
      case kTagICCProfile:
        if (type == QX::eTiffUndefined) {
          m_iReadICCOffset = value;
          m_iReadICCLength = count;
        }
        break;
      default: break;
    }
  }
  // The picture keeps three times the width in a signed 32-bit field.
  if (width < 1 || width > std::numeric_limits<int>::max() / 3 || height < 0 || compression != 1 || bits != 8 ||
      (samples != 1 && samples != 3) || stripOffset < 8 || dataBytes < 1 ||
      dataBytes > m_iFileSize - stripOffset || dataBytes > std::numeric_limits<int>::max()) {
    return false;
  }
  // The fields are filled only after the checks have passed. The height may be 0 in the file,
  // because the size of the pixel data comes from the strip's byte count.
  m_iTiffWidth = static_cast<int>(width);
  m_iTiffHeight = static_cast<int>(std::min<std::int64_t>(height, std::numeric_limits<int>::max()));
  m_iReadStripOffset = static_cast<int>(stripOffset);
  m_bReadRGB = samples == 3;
  m_iDataBytes = static_cast<int>(dataBytes);
  std::uint32_t resolution = 0;
  // Reads only the numerator, as the writer stores a denominator of 1. A missing or unreadable
  // resolution gives 0 and does not reject the file.
  if (resolutionOffset >= 0 && ReadAt(file, resolutionOffset, &resolution, 4)) {
    m_uiReadResolution = kLittleEndian.Convert(resolution);
  } else {
    m_uiReadResolution = 0;
  }
  return true;
}

// The new pixels stay in a local pointer until everything has succeeded; only then is the caller's
// buffer released and replaced. A missing trailer is no failure.
bool CTiff::ReadTiffFile(const char* path, std::uint8_t*& buffer) {
  m_iDataBytes = 0;
  m_iTiffWidth = 0;
  m_bReadRGB = false;
  ClearText();
  if (path == nullptr) return false;
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  std::uint8_t* pixels = nullptr;
  bool ok = fseeko(file, 0, SEEK_END) == 0;
  m_iFileSize = ok ? ftello(file) : -1;
  int directoryOffset = -1;
  ok = ok && m_iFileSize > 0 && ReadTIFF_ImageFileHeader(file, directoryOffset) && directoryOffset == 8 &&
       Read_TIFF_ImageFileDirectory(file, directoryOffset);
  if (ok) {
    pixels = AllocatePictureBuffer(m_iDataBytes);
    ok = ReadAt(file, m_iReadStripOffset, pixels, static_cast<std::size_t>(m_iDataBytes));
  }
  if (ok) {
    std::int64_t textStart = std::int64_t{m_iReadStripOffset} + m_iDataBytes;
    // Skips the profile only when it starts right after the pixels and ends inside the file.
    // Without a profile entry the offset is -1, which matches no start.
    if (m_iReadICCOffset == textStart && m_iReadICCLength <= m_iFileSize - textStart) textStart += m_iReadICCLength;
    std::vector<char> text;
    if (textStart < m_iFileSize) {
      // One byte more than the longest text leaves room for its zero; SetText cuts anything
      // longer.
      text.resize(static_cast<std::size_t>(std::min<std::int64_t>(m_iFileSize - textStart, kMaxTextLength + 1)));
      if (!ReadAt(file, textStart, text.data(), text.size())) text.clear();
    } else {
      // The pixels reach the end: the last "ORM" of the file's tail starts the trailer.
      const std::int64_t tail = std::min(m_iFileSize, kTrailerSearchBytes);
      std::vector<char> last(static_cast<std::size_t>(tail));
      if (ReadAt(file, m_iFileSize - tail, last.data(), last.size())) {
        // Runs backwards from the last place where three bytes fit, so the match nearest the end
        // wins. A tail shorter than 3 bytes starts below 0 and skips the loop.
        for (std::int64_t i = tail - 3; i >= 0; --i) {
          if (std::memcmp(last.data() + i, "ORM", 3) == 0) {
            text.assign(last.begin() + i, last.end());
            break;
          }
        }
      }
    }
    if (!text.empty()) {
      // Guarantees an end for SetText even when the file's bytes hold no zero.
      text.push_back('\0');
      SetText(text.data());
      m_iTextLength = static_cast<int>(std::strlen(m_pText));
    }
  }
  std::fclose(file);
  // Width 0 and no data are what LoadPicAsTiff passes on as an empty picture, so values already
  // taken from the directory are cleared again.
  if (!ok) {
    FreePictureBuffer(pixels);
    m_iDataBytes = 0;
    m_iTiffWidth = 0;
    m_bReadRGB = false;
    return false;
  }
  FreePictureBuffer(buffer);
  buffer = pixels;
  return true;
}

namespace {

// A picture the run wanted and did not get is one of its files not written: the run names
// it to its host with the system's reason (a full disk, a file size limit, a pipe at its
// name). A failure that left no reason of the system's is an input/output error.
void NotePictureNotSaved(const char* path, int error) {
  if (path != nullptr) qx::calibration::NoteWriteFailure(path, error != 0 ? error : EIO);
}

}  // namespace

bool SavePicAsTiffWithICC(CPicture* picture, const char* path, const char* iccPath) {
  if (picture == nullptr || picture->Data() == nullptr || picture->m_iWidth < 1 || picture->m_iReceived < 0 ||
      path == nullptr) {
    Log_Msg("SavePicAsTiff: no picture to save", true);
    return false;
  }
  // Black-and-white is saved as 8-bit gray from a converted copy, which leaves the caller's
  // picture unchanged. The profile path is not passed on, as only color pictures get a profile.
  if (picture->IsBW()) {
    CPicture gray;
    if (!gray.MakeCopy(*picture) || !gray.ConvertBWtoGray()) {
      Log_Msg("SavePicAsTiff: black-and-white picture not converted", true);
      return false;
    }
    return SavePicAsTiff(&gray, path);
  }
  QX::CofStream file;
  // Cleared so that a failed open reports its own reason and not one left over from an earlier
  // call.
  errno = 0;
  if (file.open(path)) {
    NotePictureNotSaved(path, errno);
    Log_Msg((std::string("SavePicAsTiff: cannot create ") + path).c_str(), true);
    return false;
  }
  char text[CTiff::kMaxTextLength + 1];
  const int* c = picture->m_BiC;
  // The text has 3 characters plus at most 17 for each of the 8 counts (6 for the line break, key
  // and "=", 11 for a number such as -2147483648), 139 in all, so it is not cut.
  std::snprintf(text, sizeof text, "ORM\nm_iA=%d\nm_iB=%d\nm_iC=%d\nm_iD=%d\nm_iE=%d\nm_iF=%d\nm_iG=%d\nm_iH=%d", c[0],
                c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
  CTiff tiff;
  tiff.SetText(text);
  bool ok = tiff.InitFiles(file);
  // Must follow InitFiles, which resets these fields. The flag is provisional, as WriteICC sets it
  // by its outcome. If embedding fails, the strip stays at 240 and the directory has 16 entries;
  // the strip offset entry still records 240.
  if (picture->IsColor() && iccPath != nullptr && *iccPath != '\0') {
    tiff.m_strICCPath = iccPath;
    tiff.m_bICC = true;
    tiff.m_uiDataOffset = CTiff::kDataOffsetICC;
    ok = ok && !file.seekp(CTiff::kDataOffsetICC);
  }
  tiff.SetPictureWidth(picture->m_iWidth);
  tiff.SetPictureHeight(picture->m_iHeight);
  // Pixels first, then the header, then the directory, which needs the byte count and the
  // profile's place.
  ok = ok && tiff.SavePicturePart(file, picture->Data(), picture->m_iReceived) &&
       tiff.MakeTIFF_ImageFileHeader(file, 8);
  ok = ok && (picture->IsColor() ? tiff.Make_24_bit_TIFF_ImageFileDirectory(file, picture->m_iResolution)
                                 : tiff.Make_Gray_TIFF_ImageFileDirectory(file, picture->m_iResolution));
  int error = 0;
  if (!ok) {
    // Kept before discard, whose own system calls could change errno.
    error = errno;
    file.discard();
  } else if (errno = 0; file.close()) {
    error = errno;
    ok = false;
  }
  if (!ok) {
    NotePictureNotSaved(path, error);
    Log_Msg((std::string("SavePicAsTiff: writing failed, file not saved: ") + path).c_str(), true);
  }
  return ok;
}

bool SavePicAsTiff(CPicture* picture, const char* path) { return SavePicAsTiffWithICC(picture, path, nullptr); }

bool SavePicAsTiff_2(CPicture* picture, const char* folder, const char* name) {
  if (folder == nullptr || name == nullptr) return false;
  // No separator is added, so the folder has to bring its own at the end.
  const std::string path = std::string(folder) + name;
  if (path.size() > 511) {
    Log_Msg("SavePicAsTiff_2: path longer than 511 characters", true);
    return false;
  }
  return SavePicAsTiff(picture, path.c_str());
}

bool SaveTiff(CPicture* picture, const char* name) {
  char folder[kPathBuffer] = {};
  if (name == nullptr || !GetProgramPath(folder)) return false;
  return SavePicAsTiff_2(picture, folder, name);
}

void LoadPicAsTiff(CPicture* picture, const char* path) {
  if (picture == nullptr) return;
  CTiff tiff;
  std::uint8_t* buffer = nullptr;
  const bool read = tiff.ReadTiffFile(path, buffer);
  // The buffer is not freed here, as it is handed over to the picture. After a failed read it is
  // still null, with a size of 0.
  picture->AdoptBuffer(buffer, read ? tiff.m_iDataBytes : 0);
  picture->m_iWidth = tiff.m_iTiffWidth;
  picture->m_iWidth3 = 3 * tiff.m_iTiffWidth;
  picture->m_iResolution = static_cast<int>(std::min<std::uint32_t>(tiff.m_uiReadResolution, std::numeric_limits<int>::max()));
  picture->m_PicData = tiff.m_bReadRGB ? PIC_RGB : PIC_GRAY;
  // The height is worked out by the picture once width, kind and data are in place; the one read
  // from the file is not used.
  picture->CalculateHeight();
  // Without a trailer the picture's counts stay as they were, whereas a key missing from a trailer
  // sets its count to 0.
  if (read && tiff.Text() != nullptr) {
    static const char* const kKeys[8] = {"m_iA", "m_iB", "m_iC", "m_iD", "m_iE", "m_iF", "m_iG", "m_iH"};
    for (int i = 0; i < 8; ++i) picture->m_BiC[i] = SignedKeyValue(tiff.Text(), kKeys[i], 0);
  }
}

bool LoadPictureAsBMP(CPicture*, const char*) { return true; }

bool SavePictureAsBMP(CPicture*, const char*) { return false; }

bool CSavePicAsTiff::SavePictureWhole(CPicture* picture, const char* path) {
  return picture != nullptr && picture->m_iWidth >= 1 && SavePicAsTiff(picture, path);
}

QX::CofStream* CSavePicAsTiff::SavePictureInParts_Initialize(const char* path) {
  // Gives up a file still under way from an earlier start, so one object handles one file at a
  // time.
  m_pFile.reset();
  if (path == nullptr) return nullptr;
  auto file = std::make_unique<QX::CofStream>();
  errno = 0;
  if (file->open(path) || !m_Tiff.InitFiles(*file)) {
    NotePictureNotSaved(path, errno);
    Log_Msg((std::string("CSavePicAsTiff: cannot create ") + path).c_str(), true);
    return nullptr;
  }
  m_pFile = std::move(file);
  m_sPath = path;
  return m_pFile.get();
}

bool CSavePicAsTiff::SavePictureInParts_SavePart(CPicture* picture) {
  if (m_pFile == nullptr || picture == nullptr) return false;
  m_Tiff.SetPictureWidth(picture->m_iWidth);
  // A black-and-white part is accepted but adds nothing to the file; Finalize refuses such a
  // picture, so no file comes of it.
  if (picture->IsBW()) return true;
  if (picture->m_iReceived < 0 || (picture->m_iReceived > 0 && picture->Data() == nullptr)) return false;
  return m_Tiff.SavePicturePart(*m_pFile, picture->Data(), picture->m_iReceived);
}

int CSavePicAsTiff::SavePictureInParts_Finalize(CPicture* picture) {
  if (m_pFile == nullptr) return -1;
  // Taking the stream out of the member leaves the object with no open file on every return, so a
  // second call gives -1.
  std::unique_ptr<QX::CofStream> file = std::move(m_pFile);
  // A file without header and directory is no picture file; it is not put in place.
  bool ok = picture != nullptr && !picture->IsBW();
  if (ok) {
    // The line count is the total of all parts divided by this picture's line size, so its width
    // and kind must be those of the parts. Gray parts of 64,000 and 32,000 bytes at width 320 make
    // 300 lines.
    m_Tiff.SetPictureWidth(picture->m_iWidth);
    m_Tiff.SetPictureHeight(picture->m_iHeight);
    ok = m_Tiff.MakeTIFF_ImageFileHeader(*file, 8) &&
         (picture->IsColor() ? m_Tiff.Make_24_bit_TIFF_ImageFileDirectory(*file, picture->m_iResolution)
                             : m_Tiff.Make_Gray_TIFF_ImageFileDirectory(*file, picture->m_iResolution));
  }
  if (!ok) {
    const int error = errno;
    file->discard();
    // A picture the caller never finished is no write that failed.
    if (picture != nullptr && !picture->IsBW()) NotePictureNotSaved(m_sPath.c_str(), error);
    Log_Msg("CSavePicAsTiff: picture file not finished, not saved", true);
    return -1;
  }
  errno = 0;
  if (file->close()) {
    NotePictureNotSaved(m_sPath.c_str(), errno);
    Log_Msg("CSavePicAsTiff: writing failed, file not saved", true);
    return -1;
  }
  return 0;
}

void Thread_SavePicture(void* record) {
  auto* data = static_cast<tSavePictureThreadData*>(record);
  if (data == nullptr) return;
  try {
    if (data->path != nullptr && data->picture != nullptr) SavePicAsTiff(data->picture, data->path);
  } catch (const std::exception& e) {
    // A thread entry passes nothing on; the caller still waits for the flag.
    Log_Msg((std::string("Thread_SavePicture: ") + e.what()).c_str(), true);
  }
  // Runs whether or not the save worked; the save's result is not kept in the record.
  if (data->picture != nullptr) data->picture->ResetVariables();
  // Has to be last, as the caller may reuse the picture and record once it sees 0. The release
  // order makes the reset visible to a caller that reads the flag with acquire. A null record
  // returns earlier, having no flag to clear.
  data->busy.store(0, std::memory_order_release);
}
