#pragma once

// The stored page as tiles: the pixel types a tile holds, one tile, the tile list of a
// page and the abstract per-depth page image that the page store creates for every page.
// The tile store that keeps the tiles within a memory budget is in
// image_data_storage.h; the per-depth images are in page_image.h.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/intrusive/list_hook.hpp>

#include "image/image_transfer.h"
#include "image/line_buffer.h"

namespace QX {

struct MemoryReaderFillLineOptions;  // the read-back request of the memory reader
struct FillBandLine;                 // one line of a band of such requests

// Buffers of the page store (tile pixels, line buffers) come from the host's memory
// hooks when it has set them, as every large allocation of the library does.
using StoreBuffer = std::unique_ptr<unsigned char[], LineBufferFree>;

// A new zero-filled buffer of `bytes` bytes (0 or more); std::bad_alloc when it cannot
// be had.
StoreBuffer NewZeroedBuffer(std::int64_t bytes);

// Options of one stored page, copied whole into every page image.
struct MemoryWriterOptions {
  char cachePath[4096] = {};     // page cache file, NUL-terminated; empty: none
  float memoryPercent = 50.0f;   // budget of one page in percent of the total memory, used clamped to 1..99
  bool removeCacheFile = true;   // the page image deletes its cache file when it goes

  // Sets cachePath; false (and an empty path) when the path does not fit.
  bool SetCachePath(const std::string& path) noexcept;
  // cachePath as text, read only up to the end of the array should the NUL be missing.
  std::string CachePath() const;
};

// Pixel types of the tiles. A tile line holds the bytes of a page line unchanged.
struct Pixel1 {
  std::uint8_t bits;  // eight 1-bit pixels, first pixel in the most significant bit
};
struct Pixel8 {
  std::uint8_t value;  // a gray value or a palette index
};
struct Pixel24 {
  std::uint8_t bytes[3];  // one RGB pixel, the bytes in the line's order
};
static_assert(sizeof(Pixel1) == 1 && sizeof(Pixel8) == 1 && sizeof(Pixel24) == 3);

// Tiles are 4096 pixels wide and 256 lines high, whatever the pixel type.
constexpr int kTileWidth = 4096;
constexpr int kTileHeight = 256;
// Byte alignment of tile pixels.
constexpr int kTileAlignment = 16;

// Byte counts of a pixel type: bits per pixel, bytes of one tile line and of one full
// tile, and the bytes of a page line of w pixels.
template <class T>
struct PixelTraits;

template <>
struct PixelTraits<Pixel1> {
  static constexpr int kBitsPerPixel = 1;
  static constexpr int kTileLineBytes = 512;
  static constexpr int kFullTileBytes = 131072;
};
template <>
struct PixelTraits<Pixel8> {
  static constexpr int kBitsPerPixel = 8;
  static constexpr int kTileLineBytes = 4096;
  static constexpr int kFullTileBytes = 1048576;
};
template <>
struct PixelTraits<Pixel24> {
  static constexpr int kBitsPerPixel = 24;
  static constexpr int kTileLineBytes = 12288;
  static constexpr int kFullTileBytes = 3145728;
};

// Bytes of a page line of `width` pixels of type T: (w + 7) / 8, w or 3 x w. A width
// whose line would not fit the 32-bit byte counts of the store gives 0, so that no row
// of tiles can be made for it.
template <class T>
constexpr std::int32_t PageLineBytes(std::int32_t width) noexcept {
  std::int64_t bytes = 0;
  if constexpr (PixelTraits<T>::kBitsPerPixel == 1) {
    bytes = (static_cast<std::int64_t>(width) + 7) / 8;
  } else {
    bytes = static_cast<std::int64_t>(width) * (PixelTraits<T>::kBitsPerPixel / 8);
  }
  return bytes > INT32_MAX ? 0 : static_cast<std::int32_t>(bytes);
}

// Tile columns of a page of `width` pixels: ceil(w / 4096), by truncating division.
constexpr std::int32_t TileColumns(std::int32_t width) noexcept {
  return static_cast<std::int32_t>((static_cast<std::int64_t>(width) + kTileWidth - 1) / kTileWidth);
}

// Resolution level of a tile that holds no pixels.
constexpr std::uint8_t kTileLevelNone = 99;

// One tile of a page: created and owned by the tile list. While it is in the store's
// least-recently-used queue, m_queueHook links it there.
template <class T>
struct TMemTile {
  T* m_pData = nullptr;                        // first 16-byte aligned address in m_pBuffer; null: no pixels
  StoreBuffer m_pBuffer;                       // the pixels' allocation, 15 bytes more than they need
  std::int32_t m_iSlot = 0;                    // tile number: index in the tile list and slot in the cache file
  std::int32_t m_iWidth = 0;                   // pixels covered: 4096, less in the last column
  std::int32_t m_iLines = 0;                   // lines held (written so far, or the row's height when loaded)
  std::int32_t m_iSize = 0;                    // bytes of pixels held; 0: none in memory
  std::int32_t m_iSizeDelta = 0;               // change of m_iSize not yet counted in the resident bytes
  bool m_bOnDisk = false;                      // the full-resolution pixels are in the cache file
  bool m_bComplete = false;                    // the row is complete; m_iSize is counted in the resident bytes
  std::atomic<std::int32_t> m_iPins{0};        // readers using the tile; a pinned tile is never released
  std::uint8_t m_nLevel = kTileLevelNone;      // 1 full resolution, 2..5 reduced by the read-back, 99 none

  boost::intrusive::list_member_hook<> m_queueHook;

  TMemTile(std::int32_t slot, std::int32_t width, std::int32_t lines) noexcept
      : m_iSlot(slot), m_iWidth(width), m_iLines(lines) {}
  TMemTile(const TMemTile&) = delete;
  TMemTile& operator=(const TMemTile&) = delete;

  // Replaces the pixels by a new buffer of `dataBytes` bytes whose start is 16-byte
  // aligned, zero-filled unless `zeroed` is false; the old buffer is freed. Sizes and
  // level are the caller's.
  void SetBuffer(std::size_t dataBytes, bool zeroed = true);
  // A zero-filled full tile at full resolution; with `zeroed` false its bytes are left
  // for the writer, who fills every line it counts (see CImageDataT::SubmitLine).
  void GiveBuffer(bool zeroed = true) {
    SetBuffer(PixelTraits<T>::kFullTileBytes, zeroed);
    m_nLevel = 1;
  }
  // Frees the pixels: no data, size 0, level 99.
  void ReleasePixels() noexcept;
  // The tile's pixels as bytes.
  unsigned char* Bytes() const noexcept { return reinterpret_cast<unsigned char*>(m_pData); }
  bool IsQueued() const noexcept { return m_queueHook.is_linked(); }
};

// The tile list of one page: every tile, row-major, tile k at index k.
template <class T>
class TMemTiles {
 public:
  TMemTiles() = default;
  ~TMemTiles();
  TMemTiles(const TMemTiles&) = delete;
  TMemTiles& operator=(const TMemTiles&) = delete;

  // Appends one row of m_iColumns tiles of `lines` lines each; false (and nothing
  // changes) when the page has no line bytes or no tile columns.
  bool AddRowOfMemTiles(int lines);
  // Sets the page width, line bytes and tile columns from a width in pixels.
  void SetGeometry(std::int32_t width) noexcept;
  // Deletes every tile and empties the list (the counts stay).
  void DeleteTiles();
  // Tile k, taken under m_tilesMutex; null when there is no such tile.
  TMemTile<T>* Tile(std::int32_t index);
  // Marks a tile's row complete and counts its size (once).
  void CompleteTile(TMemTile<T>& tile) noexcept;
  // m_iResidentBytes += delta, but never below 0.
  void AddResidentBytes(std::int64_t delta) noexcept;

  std::int32_t m_iLineBytes = 0;      // bytes of one page line
  std::int32_t m_iWidth = 0;          // page width in pixels
  std::int32_t m_iLines = 0;          // lines of the page stored so far
  std::int32_t m_iTileCount = 0;      // tiles created: a whole number of rows
  std::int32_t m_iColumns = 0;        // tiles per row
  std::int64_t m_iResidentBytes = 0;  // bytes counted against the memory budget
  std::vector<std::unique_ptr<TMemTile<T>>> m_tiles;
  std::recursive_mutex m_tilesMutex;  // guards appending to and reading from m_tiles
};

// The page image of one page, as the page store sees it: abstract over the pixel type.
class CImageData {
 public:
  CImageData() = default;
  virtual ~CImageData();
  CImageData(const CImageData&) = delete;
  CImageData& operator=(const CImageData&) = delete;

  // Bytes FillLine writes for that many pixels and lines of output.
  virtual std::int64_t GetBytes(int pixels, int lines) const = 0;
  // Starts the page: copies the header, and for a written page (load false) sets its
  // length to 0, the store counting the lines as they come. Returns 0.
  virtual std::int32_t OpenPage(const ImageTransferHeader& header, bool load) = 0;
  virtual unsigned char* GetLine() = 0;
  virtual void SubmitLine() = 0;
  virtual void Flush() = 0;
  virtual void ClosePage() = 0;
  // Writes the pixels of one output line of the memory reader from the tiles.
  virtual void FillLine(unsigned char* out, const MemoryReaderFillLineOptions& request) = 0;
  // Writes several output lines, each exactly as FillLine would; a page image may read
  // them in whatever order gets its tiles fewest times. This one fills them one by one.
  virtual void FillBand(const FillBandLine* lines, std::int32_t count);
  // Whether FillLine and FillBand write every pixel a request counts (the page holds
  // pixels to read); the caller then need not lay background under them first.
  virtual bool WritesEveryPixel() const { return false; }
  // Whether every tile holds its full-resolution pixels in memory, so a read at scale 1
  // reloads nothing whatever its order.
  virtual bool HoldsEveryTile() { return false; }
  virtual std::int32_t SaveCacheFile() = 0;
  virtual std::int32_t LoadCacheFile() = 0;

  // Frees the line buffer.
  void Cleanup() noexcept { m_pLine.reset(); }

  ImageTransferHeader m_header;                // of the stored page
  StoreBuffer m_pLine;                         // the line buffer GetLine hands out, SubmitLine stores
};

}  // namespace QX
