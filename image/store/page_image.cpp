/*
 * Stores a page line by line as rows of fixed-size tiles and chooses the page image for a colour
 * depth. The caller fills the buffer from GetLine, and SubmitLine cuts it into one piece per tile
 * column and appends each piece to its tile in m_storage. Full rows are completed and later handed
 * on through TileUnCached; Flush does the same for a short last row. CAbstractImage owns the
 * current page image and forwards to it, so a page must be opened before lines are submitted, and
 * flushed or closed after the last one.
 */
#include "image/store/page_image.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

#include "image/image_result_codes.h"
#include "image/store/fill_line.h"

namespace QX {

template <class T>
CImageDataT<T>::CImageDataT(const MemoryWriterOptions& options, bool load) : m_storage(options, load) {}

template <class T>
CImageDataT<T>::~CImageDataT() = default;

// The old tiles go before the new geometry is set: the last row is found by counting m_iColumns
// slots back from the end of the list, which holds only if every tile was added under the same
// column count.
template <class T>
std::int32_t CImageDataT<T>::OpenPageOfTiles(const ImageTransferHeader& header, bool load) {
  CImageData::OpenPage(header, load);
  m_storage.DeleteTiles();
  m_storage.SetGeometry(header.width);
  m_pLine = NewZeroedBuffer(UsableLineBytes(header.colorDepth, header.width));
  return 0;
}

template <class T>
void CImageDataT<T>::CompleteLastRow() {
  const std::int32_t columns = m_storage.m_iColumns;
  // Tiles are added a whole row at a time, so the last `columns` slots are the last row. The
  // caller makes sure that the list is not empty; otherwise k would start below zero.
  for (std::int32_t k = m_storage.m_iTileCount - columns; k < m_storage.m_iTileCount; ++k) {
    std::lock_guard<std::recursive_mutex> lock(m_storage.m_tilesMutex);
    TMemTile<T>& tile = *m_storage.m_tiles[static_cast<std::size_t>(k)];
    // Only an unfinished tile with its pixels in memory has lines to clear. With 3 lines written,
    // the fill starts at byte 3 x kLine and covers kTileHeight - 3 lines.
    if (!tile.m_bComplete && tile.m_pData != nullptr && !tile.m_bOnDisk && tile.m_iLines < kTileHeight) {
      // The lines a short last row never got: zeros, as in a tile reloaded from the file.
      constexpr std::size_t kLine = PixelTraits<T>::kTileLineBytes;
      std::memset(tile.Bytes() + static_cast<std::size_t>(tile.m_iLines) * kLine, 0,
                  static_cast<std::size_t>(kTileHeight - tile.m_iLines) * kLine);
    }
    m_storage.CompleteTile(tile);
  }
}

template <class T>
void CImageDataT<T>::QueueCompleteTiles() {
  // Walks the whole list from slot 0 and passes over tiles already on disk or still being filled,
  // so repeated calls are harmless to those.
  for (std::int32_t k = 0; k < m_storage.m_iTileCount; ++k) {
    TMemTile<T>* tile = m_storage.Tile(k);  // the list lock is not held into TileUnCached
    if (tile != nullptr && !tile->m_bOnDisk && tile->m_bComplete) {
      m_storage.TileUnCached(tile);
    }
  }
}

template <class T>
void CImageDataT<T>::SubmitLine() {
  constexpr int kTileLineBytes = PixelTraits<T>::kTileLineBytes;
  constexpr int kBitsPerPixel = PixelTraits<T>::kBitsPerPixel;
  const std::int32_t columns = m_storage.m_iColumns;

  const bool rowAdded = m_storage.m_iLines % kTileHeight == 0;
  if (rowAdded && !m_storage.AddRowOfMemTiles(0)) {
    throw std::bad_alloc();
  }

  // One plain copy per tile column; the bytes of a tile line past the page width are
  // zeroed as the line is written. A tile's buffer is not zero-filled first: every line
  // the tile counts is written whole here, and a short last row is completed with zero
  // lines, so the page's bytes are written once (a cleared tile cost a second pass over
  // the whole page).
  const unsigned char* line = m_pLine.get();
  TMemTile<T>* last = nullptr;
  for (std::int32_t c = 0; c < columns; ++c) {
    std::lock_guard<std::recursive_mutex> lock(m_storage.m_tilesMutex);
    TMemTile<T>& tile = *m_storage.m_tiles[static_cast<std::size_t>(m_storage.m_iTileCount - columns + c)];
    // The last column may be narrower than a tile, so it takes only the pixels that remain; the
    // others take kTileWidth.
    const std::int64_t pixels = std::min<std::int64_t>(kTileWidth, m_storage.m_iWidth - static_cast<std::int64_t>(kTileWidth) * c);
    if (tile.m_pData == nullptr) {
      tile.GiveBuffer(false);
    }
    // Rounded up to whole bytes: 9 one-bit pixels take (9 + 7) / 8 = 2 bytes.
    const auto bytes = static_cast<std::size_t>((pixels * kBitsPerPixel + 7) / 8);
    unsigned char* row = tile.Bytes() + static_cast<std::size_t>(tile.m_iLines) * kTileLineBytes;
    std::memcpy(row, line + static_cast<std::size_t>(c) * kTileLineBytes, bytes);
    if (bytes < static_cast<std::size_t>(kTileLineBytes)) {
      std::memset(row + bytes, 0, kTileLineBytes - bytes);
    }
    tile.m_iLines += 1;
    tile.m_iSize = tile.m_iLines * kTileLineBytes;
    last = &tile;
  }
  // Each line adds one to every tile of the row, so the last column's count speaks for all of
  // them. `last` stays null when there are no columns.
  if (last != nullptr && last->m_iLines == kTileHeight) {
    CompleteLastRow();
  }
  m_storage.m_iLines += 1;
  // A row completed by its last line is queued here, when the first line of the next row arrives;
  // the final row has no next line and is left to Flush.
  if (rowAdded) {
    QueueCompleteTiles();
  }
  m_header.length += 1;
}

template <class T>
void CImageDataT<T>::Flush() {
  // Without tiles there is no last row, and CompleteLastRow would index from a negative slot.
  if (m_storage.m_iTileCount == 0) {
    return;
  }
  try {
    CompleteLastRow();
  } catch (const std::system_error&) {
    // A lock that cannot be taken ends only the completion step.
  }
  // Runs even if completion was cut short, so tiles already complete are still handed on.
  QueueCompleteTiles();
}

template <class T>
void CImageDataT<T>::ClosePage() {
  Flush();
  CImageData::Cleanup();
}

template <class T>
std::int32_t CImageDataT<T>::SaveCacheFile() {
  return m_storage.SaveCacheFile(m_header);
}

template <class T>
std::int32_t CImageDataT<T>::LoadCacheFile() {
  return m_storage.LoadCacheFile();
}

// FillLine, FillLineSimple, FillLineNormal and FillLineInterpolated: the line read-back
// (fill_line.h and its sources).


template class CImageDataT<Pixel1>;
template class CImageDataT<Pixel8>;
template class CImageDataT<Pixel24>;

// OpenPage never writes row 0 or the entries with k > d, so their zeros come from this fill.
CImage1::CImage1(const MemoryWriterOptions& options, bool load) : CImageDataT<Pixel1>(options, load) {
  std::memset(m_averageTable, 0, sizeof(m_averageTable));
}
CImage1::~CImage1() = default;

// One operand is widened before the product, which would otherwise overflow int: 100000 x 100000
// gives 10,000,000,000.
std::int64_t CImage1::GetBytes(int pixels, int lines) const {
  return static_cast<std::int64_t>(pixels) * lines;
}

// The table does not depend on the header; it is simply rebuilt at each open. The division
// truncates, so k = 1 of d = 2 gives 127, and k = d gives 255, the largest value a byte holds.
std::int32_t CImage1::OpenPage(const ImageTransferHeader& header, bool load) {
  for (int d = 1; d < 256; ++d) {
    for (int k = 0; k <= d; ++k) {
      m_averageTable[d][k] = static_cast<std::uint8_t>(k * 255 / d);
    }
  }
  return OpenPageOfTiles(header, load);
}

void CImage1::SetAverage(Pixel1* /*out*/, Pixel1* /*samples*/, int* /*weights*/) {
  throw std::runtime_error("The method or operation is not implemented.");
}

CImage8::CImage8(const MemoryWriterOptions& options, bool load) : CImageDataT<Pixel8>(options, load) {}
CImage8::~CImage8() = default;

std::int64_t CImage8::GetBytes(int pixels, int lines) const {
  return static_cast<std::int64_t>(pixels) * lines;
}

std::int32_t CImage8::OpenPage(const ImageTransferHeader& header, bool load) {
  return OpenPageOfTiles(header, load);
}

// Samples and weights pair up by index, and the result is truncated: 10, 20, 30, 40 with weights
// 24576, 8192, 24576, 8192 come to 22.5 and give 22.
void CImage8::SetAverage(Pixel8* out, Pixel8* samples, int* weights) {
  out->value = readback::BlendByte(samples[0].value, samples[1].value, samples[2].value, samples[3].value, weights);
}

CImage24::CImage24(const MemoryWriterOptions& options, bool load) : CImageDataT<Pixel24>(options, load) {}
CImage24::~CImage24() = default;

std::int64_t CImage24::GetBytes(int pixels, int lines) const {
  return 3 * static_cast<std::int64_t>(pixels) * lines;
}

std::int32_t CImage24::OpenPage(const ImageTransferHeader& header, bool load) {
  return OpenPageOfTiles(header, load);
}

void CImage24::SetAverage(Pixel24* out, Pixel24* samples, int* weights) {
  for (int b = 0; b < 3; ++b) {
    out->bytes[b] = readback::BlendByte(samples[0].bytes[b], samples[1].bytes[b], samples[2].bytes[b], samples[3].bytes[b],
                                weights);
  }
}

// Storage, opening and byte counts are those of gray 8; only the read-back overrides differ.
CImageIndexed::CImageIndexed(const MemoryWriterOptions& options, bool load) : CImage8(options, load) {}
CImageIndexed::~CImageIndexed() = default;

CAbstractImage::~CAbstractImage() {
  Cleanup();
  m_pLine.reset();
}

// The new image is built in a local and moved into m_pImage only once its constructor has
// succeeded. An unsupported depth returns before m_pLine is replaced, so an own buffer from an
// earlier open survives and GetLine hands it out.
std::int32_t CAbstractImage::OpenPage(const MemoryWriterOptions& options, const ImageTransferHeader& header,
                                      bool load) {
  Cleanup();
  std::unique_ptr<CImageData> image;
  switch (header.colorDepth) {
    case eColorDepthBW:
      image = std::make_unique<CImage1>(options, load);
      break;
    case eColorDepthGray8:
      image = std::make_unique<CImage8>(options, load);
      break;
    case eColorDepthRGB24:
      image = std::make_unique<CImage24>(options, load);
      break;
    case eColorDepthIndexed:
      image = std::make_unique<CImageIndexed>(options, load);
      break;
    default:
      return MemoryErrorCode(eAbstractImageInvalidColorDepth);
  }
  m_pImage = std::move(image);
  m_pLine = NewZeroedBuffer(UsableLineBytes(header.colorDepth, header.width));
  return m_pImage->OpenPage(header, load);
}

// After ClosePage the page image still exists but its buffer is freed, so this returns null rather
// than falling back to the own buffer.
unsigned char* CAbstractImage::GetLine() {
  return m_pImage != nullptr ? m_pImage->GetLine() : m_pLine.get();
}

void CAbstractImage::SubmitLine() {
  if (m_pImage != nullptr) {
    m_pImage->SubmitLine();
  }
}

void CAbstractImage::Flush() {
  if (m_pImage != nullptr) {
    m_pImage->Flush();
  }
}

void CAbstractImage::ClosePage() {
  m_pLine.reset();
  if (m_pImage != nullptr) {
    m_pImage->ClosePage();
  }
}

// The generation advances even when there is no page, so the first OpenPage counts too, as does
// the destructor.
void CAbstractImage::Cleanup() noexcept {
  m_iGeneration += 1;
  m_pImage.reset();
}

}  // namespace QX
