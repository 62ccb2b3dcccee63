/*
 * Writes and reads what follows the tiles in a page cache file: the trailer and, for an indexed
 * page, the palette and its count. Reading works backwards from the end of the file, trailer
 * first, then count, then palette, since the place of each depends on what was read before it. The
 * geometry read is then checked against the size of the file, with the tile sizes that
 * CacheTileBytes gives for the colour depth. Appending writes the same parts forwards and flushes
 * the stream.
 */
#include "image/store/page_cache_file.h"

#include <unistd.h>

#include <cstring>

#include "image/image_result_codes.h"
#include "image/store/image_data.h"
#include "runtime/port_file.h"
#include "runtime/private_path.h"

namespace QX {
namespace {

// Shifting an unsigned copy fixes the byte order whatever the host's: 5000, or 0x1388, becomes 88
// 13 00 00.
void PutInt32(unsigned char* out, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  out[0] = static_cast<unsigned char>(bits);
  out[1] = static_cast<unsigned char>(bits >> 8);
  out[2] = static_cast<unsigned char>(bits >> 16);
  out[3] = static_cast<unsigned char>(bits >> 24);
}

std::int32_t GetInt32(const unsigned char* in) {
  const std::uint32_t bits = static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
                             static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
  return static_cast<std::int32_t>(bits);
}

// Bytes the tile slots of a page take in its cache file up to the end of the last
// slot's lines: (N - 1) x S + (lines of the last row) x B.
std::int64_t TileDataBytes(const ImageTransferHeader& header, std::int64_t fullTileBytes, std::int64_t tileLineBytes) {
  const std::int64_t columns = TileColumns(header.width);
  // Rounds up in 64 bits, so a length near the 32-bit limit does not overflow. A gray page of 5000
  // by 300 has 2 columns and 2 rows, the last of 44 lines: 3 x 1048576 + 44 x 4096 = 3325952
  // bytes.
  const std::int64_t rows = (static_cast<std::int64_t>(header.length) + kTileHeight - 1) / kTileHeight;
  const std::int64_t lastRowLines = header.length - (rows - 1) * kTileHeight;
  return (columns * rows - 1) * fullTileBytes + lastRowLines * tileLineBytes;
}

// The trailer's page must be one the store can hold and the file must hold its tiles,
// so that no allocation is sized by the file beyond what the file backs.
std::int32_t CheckTrailerGeometry(std::FILE* file, const ImageTransferHeader& header, std::int64_t trailerBlockBytes) {
  // Comes before the shortcut for empty pages, so a huge width is refused even with length 0. It
  // also bounds the column count, which keeps the byte count in TileDataBytes within 64 bits.
  if (header.width < 0 || header.width > kCacheMaxPageWidth || header.length < 0) {
    return MemoryErrorCode(eStorageUnableToAddMemtileRow);
  }
  std::int64_t fullTileBytes = 0;
  std::int64_t tileLineBytes = 0;
  // There are no tile bytes to check here; a depth the store does not keep passes and is left to
  // the caller.
  if (header.length == 0 || header.width == 0 || !CacheTileBytes(header.colorDepth, fullTileBytes, tileLineBytes)) {
    return 0;
  }
  if (fseeko(file, 0, SEEK_END) != 0) {
    return MemoryErrorCode(eStorageSeekFail);
  }
  const std::int64_t fileBytes = ftello(file);
  if (fileBytes < 0) {
    return MemoryErrorCode(eStorageSeekFail);
  }
  // The trailer block is taken off first: a file short by 10 tile bytes would otherwise pass on
  // its 20 trailer bytes.
  if (TileDataBytes(header, fullTileBytes, tileLineBytes) > fileBytes - trailerBlockBytes) {
    return MemoryErrorCode(eStorageReadFail);
  }
  return 0;
}

}  // namespace

bool CacheTileBytes(std::int32_t colorDepth, std::int64_t& fullTileBytes, std::int64_t& tileLineBytes) noexcept {
  switch (colorDepth) {
    case eColorDepthBW:
      fullTileBytes = PixelTraits<Pixel1>::kFullTileBytes;
      tileLineBytes = PixelTraits<Pixel1>::kTileLineBytes;
      return true;
    case eColorDepthGray8:
    case eColorDepthIndexed:
      fullTileBytes = PixelTraits<Pixel8>::kFullTileBytes;
      tileLineBytes = PixelTraits<Pixel8>::kTileLineBytes;
      return true;
    case eColorDepthRGB24:
      fullTileBytes = PixelTraits<Pixel24>::kFullTileBytes;
      tileLineBytes = PixelTraits<Pixel24>::kTileLineBytes;
      return true;
    default:
      return false;
  }
}

// The header is filled before the values are checked, so after an error it may hold part of what
// the file said.
std::int32_t ReadPageCacheProperties(const std::string& path, ImageTransferHeader& header) {
  CPortFile file;  // closed again on every path
  if (!file.Open(path, CPortFile::eModeRead, true)) {
    return MemoryErrorCode(eStorageUnableToOpenCache);
  }
  // Seeking to before the start of the file fails, which is how a file under 20 bytes is caught.
  if (fseeko(file.m_pFile, -kCacheTrailerBytes, SEEK_END) != 0) {
    return MemoryErrorCode(eStorageSeekFail);
  }
  unsigned char trailer[kCacheTrailerBytes];
  if (file.Read(trailer, sizeof(trailer), 1) != 1) {
    return MemoryErrorCode(eStorageReadFail);
  }
  header.colorDepth = static_cast<ColorDepthType>(GetInt32(trailer));
  header.width = GetInt32(trailer + 4);
  header.length = GetInt32(trailer + 8);
  header.dpiX = GetInt32(trailer + 12);
  header.dpiY = GetInt32(trailer + 16);
  if (header.colorDepth != eColorDepthIndexed) {
    return CheckTrailerGeometry(file.m_pFile, header, kCacheTrailerBytes);
  }

  const int countEnd = kCacheTrailerBytes + kCachePaletteCountBytes;
  if (fseeko(file.m_pFile, -countEnd, SEEK_END) != 0) {
    return MemoryErrorCode(eStorageSeekFail);
  }
  unsigned char count[kCachePaletteCountBytes];
  if (file.Read(count, sizeof(count), 1) != 1) {
    return MemoryErrorCode(eStorageReadFail);
  }
  header.paletteCount = GetInt32(count);
  // Taken as unsigned, so a negative count is refused too.
  if (static_cast<std::uint32_t>(header.paletteCount) > kCacheMaxPaletteCount) {
    return MemoryErrorCode(eStorageInvalidLutSize);
  }
  // Measured from the end: three entries give 24 + 9 = 33 bytes. The count was bounded above, so
  // the loop stays within the palette array.
  const std::int64_t paletteEnd = countEnd + static_cast<std::int64_t>(kCachePaletteEntryBytes) * header.paletteCount;
  if (fseeko(file.m_pFile, -paletteEnd, SEEK_END) != 0) {
    return MemoryErrorCode(eStorageSeekFail);
  }
  for (int i = 0; i < header.paletteCount; ++i) {
    unsigned char entry[kCachePaletteEntryBytes];
    if (file.Read(entry, sizeof(entry), 1) != 1) {
      return MemoryErrorCode(eStorageReadFail);
    }
    header.palette[i].red = entry[0];
    header.palette[i].green = entry[1];
    header.palette[i].blue = entry[2];
  }
  return CheckTrailerGeometry(file.m_pFile, header, paletteEnd);
}

std::int32_t AppendPageCacheTrailer(std::FILE* file, const ImageTransferHeader& header) {
  // Goes after whatever the file holds, an earlier trailer included; readers find the last one.
  if (fseeko(file, 0, SEEK_END) != 0) {
    return MemoryErrorCode(eStorageSeekFail);
  }
  if (header.colorDepth == eColorDepthIndexed) {
    // Entries past the palette's 256 do not exist; a reader would refuse such a count.
    if (static_cast<std::uint32_t>(header.paletteCount) > kCacheMaxPaletteCount) {
      return MemoryErrorCode(eStorageInvalidLutSize);
    }
    for (int i = 0; i < header.paletteCount; ++i) {
      const unsigned char entry[kCachePaletteEntryBytes] = {header.palette[i].red, header.palette[i].green,
                                                            header.palette[i].blue};
      if (std::fwrite(entry, sizeof(entry), 1, file) != 1) {
        return MemoryErrorCode(eStorageWriteFail);
      }
    }
    unsigned char count[kCachePaletteCountBytes];
    PutInt32(count, header.paletteCount);
    if (std::fwrite(count, sizeof(count), 1, file) != 1) {
      return MemoryErrorCode(eStorageWriteFail);
    }
  }
  unsigned char trailer[kCacheTrailerBytes];
  PutInt32(trailer, header.colorDepth);
  PutInt32(trailer + 4, header.width);
  PutInt32(trailer + 8, header.length);
  PutInt32(trailer + 12, header.dpiX);
  PutInt32(trailer + 16, header.dpiY);
  if (std::fwrite(trailer, sizeof(trailer), 1, file) != 1) {
    return MemoryErrorCode(eStorageWriteFail);
  }
  // A saved page is complete on return, not only once the page image is destroyed, and
  // a write that fails only when the buffer goes out is reported here.
  if (std::fflush(file) != 0) {
    return MemoryErrorCode(eStorageWriteFail);
  }
  return 0;
}

std::FILE* CreatePageCacheFile(const std::string& path) {
  const int fd = OpenPrivateFile(path.c_str());
  if (fd < 0) {
    return nullptr;
  }
  // fdopen does not truncate, even with this mode; the emptying rests with OpenPrivateFile. From
  // here on, closing the stream also closes the descriptor.
  std::FILE* file = ::fdopen(fd, "w+b");
  // No stream took the descriptor over, so it is closed here.
  if (file == nullptr) {
    ::close(fd);
  }
  return file;
}

}  // namespace QX
