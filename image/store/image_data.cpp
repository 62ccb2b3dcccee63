/*
 * Keeps a page's pixels as rows of fixed-size tiles and does the byte accounting behind its memory
 * budget. SetGeometry has to run before AddRowOfMemTiles, which appends tiles without pixels;
 * GiveBuffer or SetBuffer attaches those later. CompleteTile then counts a tile's size once into
 * the resident bytes. The list mutex covers the vector alone, not the counts or the tiles'
 * contents.
 */
#include "image/store/image_data.h"

#include <algorithm>
#include <cstring>

#include "image/store/memory_reader_options.h"

namespace QX {

StoreBuffer NewZeroedBuffer(std::int64_t bytes) {
  StoreBuffer buffer(AllocateLineBuffer(bytes));
  std::memset(buffer.get(), 0, static_cast<std::size_t>(std::max<std::int64_t>(bytes, 1)));
  return buffer;
}

bool MemoryWriterOptions::SetCachePath(const std::string& path) noexcept {
  // The longest path that fits is 4095 bytes, leaving one for the NUL. An embedded NUL is refused
  // because CachePath would stop reading there.
  if (path.size() >= sizeof(cachePath) || path.find('\0') != std::string::npos) {
    cachePath[0] = '\0';
    return false;
  }
  std::memcpy(cachePath, path.c_str(), path.size() + 1);
  return true;
}

std::string MemoryWriterOptions::CachePath() const {
  return std::string(cachePath, strnlen(cachePath, sizeof(cachePath)));
}

template <class T>
void TMemTile<T>::SetBuffer(std::size_t dataBytes, bool zeroed) {
  const std::int64_t bytes = static_cast<std::int64_t>(dataBytes) + kTileAlignment - 1;
  StoreBuffer buffer = zeroed ? NewZeroedBuffer(bytes) : StoreBuffer(AllocateLineBuffer(bytes));
  const auto address = reinterpret_cast<std::uintptr_t>(buffer.get());
  // Rounds up to a multiple of 16: address 4105 gives (4105 + 15) & ~15 = 4112, at most 15 bytes
  // in, which the extra allocation covers.
  const std::uintptr_t aligned = (address + kTileAlignment - 1) & ~static_cast<std::uintptr_t>(kTileAlignment - 1);
  // The old pixels go only now, so an allocation that throws leaves the tile as it was.
  m_pBuffer = std::move(buffer);
  m_pData = reinterpret_cast<T*>(aligned);
}

// Leaves the page's resident bytes alone; a caller that needs m_iSize to adjust them must read it
// first.
template <class T>
void TMemTile<T>::ReleasePixels() noexcept {
  m_pBuffer.reset();
  m_pData = nullptr;
  m_iSize = 0;
  m_iSizeDelta = 0;
  m_nLevel = kTileLevelNone;
}

template <class T>
TMemTiles<T>::~TMemTiles() {
  DeleteTiles();
  m_iLineBytes = 0;
  m_iWidth = 0;
}

template <class T>
void TMemTiles<T>::SetGeometry(std::int32_t width) noexcept {
  m_iWidth = width;
  m_iLineBytes = PageLineBytes<T>(width);
  m_iColumns = TileColumns(width);
}

template <class T>
bool TMemTiles<T>::AddRowOfMemTiles(int lines) {
  if (m_iLineBytes <= 0 || m_iColumns <= 0) {
    return false;
  }
  for (std::int32_t c = 0; c < m_iColumns; ++c) {
    // A page 5000 pixels wide has two columns, the last covering 5000 - 4096 = 904.
    const std::int32_t width = c == m_iColumns - 1 ? m_iWidth - kTileWidth * (m_iColumns - 1) : kTileWidth;
    auto tile = std::make_unique<TMemTile<T>>(m_iTileCount + c, width, lines);
    std::lock_guard<std::recursive_mutex> lock(m_tilesMutex);
    m_tiles.push_back(std::move(tile));
  }
  m_iTileCount += m_iColumns;
  m_iLines += lines;
  return true;
}

template <class T>
void TMemTiles<T>::DeleteTiles() {
  std::lock_guard<std::recursive_mutex> lock(m_tilesMutex);
  m_tiles.clear();
}

template <class T>
TMemTile<T>* TMemTiles<T>::Tile(std::int32_t index) {
  std::lock_guard<std::recursive_mutex> lock(m_tilesMutex);
  if (index < 0 || static_cast<std::size_t>(index) >= m_tiles.size()) {
    return nullptr;
  }
  // Stays valid while rows are appended, since the vector moves only the owning pointers;
  // DeleteTiles ends it.
  return m_tiles[static_cast<std::size_t>(index)].get();
}

template <class T>
void TMemTiles<T>::CompleteTile(TMemTile<T>& tile) noexcept {
  if (tile.m_bComplete) {
    return;
  }
  tile.m_bComplete = true;
  // Counts lines held, not the full buffer: 100 lines of Pixel8 give 409600 bytes.
  tile.m_iSize = tile.m_iLines * PixelTraits<T>::kTileLineBytes;
  AddResidentBytes(tile.m_iSize);
  tile.m_iSizeDelta = 0;
}

template <class T>
void TMemTiles<T>::AddResidentBytes(std::int64_t delta) noexcept {
  m_iResidentBytes = std::max<std::int64_t>(m_iResidentBytes + delta, 0);
}

// The member templates are defined here, so other files can link against them only for these three
// pixel types.
template struct TMemTile<Pixel1>;
template struct TMemTile<Pixel8>;
template struct TMemTile<Pixel24>;
template class TMemTiles<Pixel1>;
template class TMemTiles<Pixel8>;
template class TMemTiles<Pixel24>;

CImageData::~CImageData() = default;

void CImageData::FillBand(const FillBandLine* lines, std::int32_t count) {
  for (std::int32_t k = 0; k < count; ++k) {
    FillLine(lines[k].out, lines[k].request);
  }
}

std::int32_t CImageData::OpenPage(const ImageTransferHeader& header, bool load) {
  m_header = header;
  if (!load) {
    m_header.length = 0;
  }
  return 0;
}

}  // namespace QX
