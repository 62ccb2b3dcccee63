#pragma once

// The page cache file: the file into which the tile store evicts tiles, and which,
// completed with a trailer, holds a saved page.
//
// Layout (all integers 32-bit signed little-endian; S = full tile bytes, B = tile line
// bytes of the page's pixel type):
//   tile slot k at k x S, up to S bytes: the tile's lines top to bottom, B bytes each;
//     a tile of the last, shorter row holds only its lines;
//   indexed pages only: the palette, 3 bytes an entry (red, green, blue), then the
//     palette count;
//   the trailer, the last 20 bytes: colorDepth, width, length, dpiX, dpiY.
// The file has no header and no index: the trailer is found from the end, each tile
// from its number.

#include <cstdint>
#include <cstdio>
#include <string>

#include "image/image_transfer.h"

namespace QX {

constexpr int kCacheTrailerBytes = 20;
constexpr int kCachePaletteCountBytes = 4;
constexpr int kCachePaletteEntryBytes = 3;
constexpr int kCacheMaxPaletteCount = 256;
// The widest page taken from a cache file: 256 tile columns. The trailer is outside
// input, and the line buffer of a loaded page is sized by its width.
constexpr std::int32_t kCacheMaxPageWidth = 256 * 4096;

// Slot and tile-line bytes of a page colour depth in the cache file; false for a depth
// the store does not keep.
bool CacheTileBytes(std::int32_t colorDepth, std::int64_t& fullTileBytes, std::int64_t& tileLineBytes) noexcept;

// Reads the trailer (and the palette of an indexed page) of the cache file at `path`
// into `header`; 0 or a memory error code: 3 the file cannot be opened, 4 it is shorter
// than the trailer or its palette, 5 a read fails or the file does not hold the tiles the
// trailer describes, 6 a palette count outside 0..256, 7 a negative or too large width,
// or a negative length. Fields not in the file keep what the caller put there.
std::int32_t ReadPageCacheProperties(const std::string& path, ImageTransferHeader& header);

// Appends the palette of an indexed page and the trailer of `header` at the end of the
// open file and forces them out of the stream's buffer; 0 or a memory error code: 4 the
// end cannot be reached, 6 a palette count outside 0..256, 8 a write fails.
std::int32_t AppendPageCacheTrailer(std::FILE* file, const ImageTransferHeader& header);

// Opens the cache file empty for reading and writing, private to the user (mode 0600)
// and never through a symbolic link (OpenPrivateFile): an existing file at the path is
// used only when it is the user's own regular file with no other link. Null when it
// cannot.
std::FILE* CreatePageCacheFile(const std::string& path);

}  // namespace QX
