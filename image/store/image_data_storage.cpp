#include "image/store/image_data_storage.h"

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "image/image_result_codes.h"
#include "image/store/page_cache_file.h"
#include "image/system_details.h"

namespace QX {
namespace {

constexpr const char* kUnableToOpenCache = "Unable to open Memory cache file.";
constexpr const char* kUnableToWriteCache = "Unable to write Memory cache file.";
constexpr const char* kUnableToReadCache = "Unable to read Memory cache file.";

// Pinned tiles one eviction pass moves to the back of the queue after the first.
constexpr int kPinnedTileAllowance = 3;

std::atomic<std::uint64_t> g_totalMemoryOverride{0};

}  // namespace

std::uint64_t PageStoreTotalMemory() {
  const std::uint64_t total = g_totalMemoryOverride.load(std::memory_order_relaxed);
  return total != 0 ? total : CSystemDetails::GetTotalMemory();
}

void SetPageStoreTotalMemory(std::uint64_t bytes) noexcept {
  g_totalMemoryOverride.store(bytes, std::memory_order_relaxed);
}

std::int64_t PageMemoryBudget(float memoryPercent) {
  float factor = 0.01f;  // also for a percent that is not a number
  if (memoryPercent > 1.0f && memoryPercent < 99.0f) {
    factor = memoryPercent / 100.0f;
  } else if (memoryPercent >= 99.0f) {
    factor = 0.99f;
  }
  const float total = static_cast<float>(PageStoreTotalMemory());
  return static_cast<std::int64_t>(total * factor);
}

template <class T>
CImageDataStorage<T>::CImageDataStorage(const MemoryWriterOptions& options, bool load)
    : m_options(options), m_bLoaded(load), m_iBudget(PageMemoryBudget(options.memoryPercent)) {
  if (load && !m_file.Open(m_options.CachePath(), CPortFile::eModeRead, true)) {
    throw std::runtime_error(kUnableToOpenCache);
  }
}

template <class T>
CImageDataStorage<T>::~CImageDataStorage() {
  DropCurrentTile();
  m_file.Close();
  // Only a file this page created goes with it: a page loaded from a saved file, or one
  // that never needed its file, leaves whatever is at the path alone.
  if (m_options.removeCacheFile && m_bCreatedFile) {
    const std::string path = m_options.CachePath();
    if (CPortFile::Exists(path)) {
      CPortFile::Remove(path);
    }
  }
  m_queue.clear();
}

template <class T>
void CImageDataStorage<T>::DropCurrentTile() noexcept {
  if (m_pCurrentTile != nullptr) {
    m_pCurrentTile->m_iPins.fetch_sub(1);
    m_pCurrentTile = nullptr;
  }
  m_iCurrentTile = -1;
}

template <class T>
void CImageDataStorage<T>::RemoveUncachedTile(TMemTile<T>* tile) noexcept {
  if (tile->IsQueued()) {
    m_queue.erase(m_queue.iterator_to(*tile));
  }
}

template <class T>
void CImageDataStorage<T>::OpenFile(TMemTile<T>* /*tile*/) {
  if (m_file.m_pFile != nullptr) {
    return;
  }
  m_file.m_pFile = CreatePageCacheFile(m_options.CachePath());
  if (m_file.m_pFile == nullptr) {
    throw std::runtime_error(kUnableToOpenCache);
  }
  m_bCreatedFile = true;
  // Tiles are written and read whole: a buffer of one full tile.
  std::setvbuf(m_file.m_pFile, nullptr, _IOFBF, PixelTraits<T>::kFullTileBytes);
}

template <class T>
std::int32_t CImageDataStorage<T>::WriteTile(TMemTile<T>& tile) {
  if (tile.m_pData == nullptr) {
    tile.GiveBuffer();
  }
  const off_t offset = static_cast<off_t>(tile.m_iSlot) * PixelTraits<T>::kFullTileBytes;
  if (fseeko(m_file.m_pFile, offset, SEEK_SET) != 0) {
    return MemoryErrorCode(eStorageSeekFail);
  }
  const auto size = static_cast<std::size_t>(tile.m_iSize);
  if (std::fwrite(tile.Bytes(), 1, size, m_file.m_pFile) != size || std::fflush(m_file.m_pFile) != 0) {
    std::clearerr(m_file.m_pFile);
    return MemoryErrorCode(eStorageWriteFail);
  }
  return 0;
}

template <class T>
void CImageDataStorage<T>::TileUnCached(TMemTile<T>* tile) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  RemoveUncachedTile(tile);
  m_queue.push_back(*tile);
  this->AddResidentBytes(tile->m_iSizeDelta);
  tile->m_iSizeDelta = 0;

  int pinnedAllowance = kPinnedTileAllowance;
  while (this->m_iResidentBytes > m_iBudget) {
    // The count can stay above the budget with nothing left to release: tiles of a
    // complete row that is not queued yet are counted before they are queued.
    if (m_queue.empty()) {
      break;
    }
    TMemTile<T>* front = &m_queue.front();
    if (front->m_iPins.load() != 0) {
      RemoveUncachedTile(front);
      m_queue.push_back(*front);
      if (pinnedAllowance == 0) {
        break;
      }
      --pinnedAllowance;
      continue;
    }
    if (!front->m_bOnDisk) {
      // A tile is released only once the file holds it; otherwise its pixels would be
      // lost. It stays at the front, in memory, and the failure ends the page.
      OpenFile(front);
      if (WriteTile(*front) != 0) {
        throw std::runtime_error(kUnableToWriteCache);
      }
    }
    front->m_bOnDisk = true;
    if (front->m_iPins.load() == 0) {
      this->AddResidentBytes(front->m_iSizeDelta);
      front->m_iSizeDelta = 0;
      this->AddResidentBytes(-static_cast<std::int64_t>(front->m_iSize));
      RemoveUncachedTile(front);
      front->ReleasePixels();
    }
  }
}

template <class T>
void CImageDataStorage<T>::ReadFromDisk(TMemTile<T>* tile) {
  if (!tile->m_bOnDisk) {
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  OpenFile(tile);
  constexpr std::size_t kFullTileBytes = PixelTraits<T>::kFullTileBytes;
  const off_t offset = static_cast<off_t>(tile->m_iSlot) * static_cast<off_t>(kFullTileBytes);
  if (fseeko(m_file.m_pFile, offset, SEEK_SET) != 0) {
    throw std::runtime_error(kUnableToReadCache);
  }
  TMemTile<T> reloaded(tile->m_iSlot, tile->m_iWidth, tile->m_iLines);
  reloaded.SetBuffer(kFullTileBytes);
  const std::size_t got = m_file.Read(reloaded.m_pData, 1, kFullTileBytes);
  if (got < kFullTileBytes) {
    // The slot of a tile of the last row ends early; its missing part stays zero.
    if (std::feof(m_file.m_pFile)) {
      std::fputs("EOF \n", stderr);
    } else if (std::ferror(m_file.m_pFile)) {
      std::perror("read error");
    }
    std::clearerr(m_file.m_pFile);
    // But a file that does not hold the tile's own lines has lost pixels.
    if (got < static_cast<std::size_t>(tile->m_iLines) * PixelTraits<T>::kTileLineBytes) {
      throw std::runtime_error(kUnableToReadCache);
    }
  }
  ++m_iReloads;
  tile->m_pBuffer = std::move(reloaded.m_pBuffer);
  tile->m_pData = reloaded.m_pData;
  tile->m_iSizeDelta += static_cast<std::int32_t>(kFullTileBytes) - tile->m_iSize;
  tile->m_iSize = static_cast<std::int32_t>(kFullTileBytes);
  tile->m_nLevel = 1;
}

template <class T>
std::int32_t CImageDataStorage<T>::ReadCacheProperties(const std::string& path, ImageTransferHeader& header) {
  return ReadPageCacheProperties(path, header);
}

template <class T>
std::int32_t CImageDataStorage<T>::LoadCacheFile() {
  ImageTransferHeader header;
  const std::int32_t code = ReadCacheProperties(m_options.CachePath(), header);
  if (code != 0) {
    return code;
  }
  this->SetGeometry(header.width);
  for (std::int64_t row = 0; row < header.length; row += kTileHeight) {
    const int lines = static_cast<int>(std::min<std::int64_t>(kTileHeight, header.length - row));
    if (!this->AddRowOfMemTiles(lines)) {
      return MemoryErrorCode(eStorageUnableToAddMemtileRow);
    }
  }
  for (std::int32_t k = 0; k < this->m_iTileCount; ++k) {
    std::lock_guard<std::recursive_mutex> lock(this->m_tilesMutex);
    this->m_tiles[static_cast<std::size_t>(k)]->m_bOnDisk = true;
  }
  return 0;
}

template <class T>
std::int32_t CImageDataStorage<T>::SaveCacheFile(const ImageTransferHeader& header) {
  if (m_bLoaded) {
    return 0;
  }
  for (TMemTile<T>& tile : m_queue) {
    if (tile.m_bOnDisk) {
      continue;
    }
    OpenFile(&tile);
    // A tile is flagged as in the file only once it is; a failure is reported.
    const std::int32_t code = WriteTile(tile);
    if (code != 0) {
      return code;
    }
    tile.m_bOnDisk = true;
  }
  if (m_file.m_pFile == nullptr) {
    m_file.m_pFile = CreatePageCacheFile(m_options.CachePath());
    if (m_file.m_pFile == nullptr) {
      return MemoryErrorCode(eStorageUnableToOpenCache);
    }
    m_bCreatedFile = true;
  }
  return AppendPageCacheTrailer(m_file.m_pFile, header);
}

template class CImageDataStorage<Pixel1>;
template class CImageDataStorage<Pixel8>;
template class CImageDataStorage<Pixel24>;

}  // namespace QX
