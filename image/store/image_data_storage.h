#pragma once

// The tile store of one page: its tiles, the least-recently-used queue of the tiles that
// hold pixels, the memory budget and the page cache file that evicted tiles go to.
//
// Locks: m_mutex (queue, eviction, reloads, the read-back's current tile) and the tile
// list's m_tilesMutex, both recursive; when both are held m_mutex is taken first. Both
// come after the page lock of CAbstractImage.

#include <cstdint>
#include <mutex>
#include <string>

#include <boost/intrusive/list.hpp>

#include "image/image_transfer.h"
#include "image/store/image_data.h"
#include "runtime/port_file.h"

namespace QX {

template <class T>
class CImageDataStorage : public TMemTiles<T> {
 public:
  // The least-recently-used queue: least recently used at the front. Linking a tile
  // through its own hook makes moving and removing it cost the same on any page size.
  using TileQueue = boost::intrusive::list<
      TMemTile<T>,
      boost::intrusive::member_hook<TMemTile<T>, boost::intrusive::list_member_hook<>, &TMemTile<T>::m_queueHook>,
      boost::intrusive::constant_time_size<true>>;

  // An empty store: no tiles, cache file closed, the budget from options.memoryPercent.
  // When `load` is set the cache file at options.cachePath is opened for reading;
  // std::runtime_error "Unable to open Memory cache file." when it cannot be.
  CImageDataStorage(const MemoryWriterOptions& options, bool load);
  // Drops the read-back's pin, closes the cache file and deletes it when removeCacheFile
  // is set and this store created it; then frees the queue and the tiles.
  ~CImageDataStorage();

  // `tile` holds pixels (complete, reloaded or reduced): makes it the most recently used,
  // counts its size change and releases least recently used tiles while the resident
  // bytes exceed the budget. std::runtime_error when an evicted tile cannot be written
  // to the cache file; that tile then keeps its pixels.
  void TileUnCached(TMemTile<T>* tile);
  // Takes `tile` out of the queue; the others keep their order.
  void RemoveUncachedTile(TMemTile<T>* tile) noexcept;
  // Opens (creates or truncates) the cache file if it is not open; std::runtime_error
  // "Unable to open Memory cache file." when it cannot.
  void OpenFile(TMemTile<T>* tile);
  // Reloads a tile that has m_bOnDisk with its full pixels from the cache file; does
  // nothing for any other tile. std::runtime_error when the file cannot be opened, or
  // when it does not hold the tile's lines (the tile is then left as it was).
  void ReadFromDisk(TMemTile<T>* tile);
  // Builds the tiles of a page from the cache file, every tile on disk; 0 or a memory
  // error code.
  std::int32_t LoadCacheFile();
  // Writes every tile still only in memory into its slot and appends the palette of an
  // indexed page and the trailer of `header`; 0 or a memory error code.
  std::int32_t SaveCacheFile(const ImageTransferHeader& header);
  // Reads the trailer (and the palette) of the cache file at `path` into `header`;
  // 0 or a memory error code. Independent of T.
  static std::int32_t ReadCacheProperties(const std::string& path, ImageTransferHeader& header);

  // The read-back's current tile: drops its pin and sets it to none.
  void DropCurrentTile() noexcept;

  std::uint8_t m_nLevel = 0;           // read level requested by the read-back
  CPortFile m_file;                    // the page's cache file; closed until first needed
  MemoryWriterOptions m_options;       // cache file path, memory percent, remove flag
  bool m_bLoaded = false;              // the page was built from a cache file
  TileQueue m_queue;                   // tiles that hold pixels and may be released, LRU first
  std::recursive_mutex m_mutex;        // queue, eviction, reloads, the read-back's current tile
  std::int32_t m_iCurrentTile = -1;    // tile the read-back used last; -1 none
  std::int64_t m_iBudget = 0;          // memory budget in bytes
  TMemTile<T>* m_pCurrentTile = nullptr;  // the read-back's current tile, holding one pin
  bool m_bCreatedFile = false;         // this store created (truncated) the file at the cache path
  std::int64_t m_iReloads = 0;         // tiles read back from the cache file (under m_mutex)

 private:
  // Writes a tile's pixels into its slot and forces them out of the stream's buffer;
  // 0, or memory error 4 (positioning) or 8 (write) with the tile unchanged.
  std::int32_t WriteTile(TMemTile<T>& tile);
};

// The memory budget of one page in bytes: the total memory as single-precision float
// times memoryPercent / 100 clamped to 0.01..0.99 (1 % when the percent is 1.0 or less
// or not a number), truncated.
std::int64_t PageMemoryBudget(float memoryPercent);

// The total memory the budget is a share of: the machine's (CSystemDetails), unless
// SetPageStoreTotalMemory has set another figure. Pages opened later use the new figure.
std::uint64_t PageStoreTotalMemory();
// 0 returns to the machine's figure. Tests and benchmarks use it to force eviction.
void SetPageStoreTotalMemory(std::uint64_t bytes) noexcept;

}  // namespace QX
