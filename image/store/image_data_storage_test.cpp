#include "image/store/image_data_storage.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/store/page_image.h"
#include "runtime/port_file.h"
#include "testing/file_size_limit.h"
#include "testing/page_pattern.h"
#include "testing/page_store_budget.h"
#include "testing/temp_dir.h"

namespace QX {
namespace {

using qx::testing::CompareTileWithPattern;
using qx::testing::PageHeader;
using qx::testing::ScopedPageStoreTotalMemory;
using qx::testing::SubmitPatternLines;

// A page written into a CAbstractImage, with its cache file in a private folder.
class StoredPage {
 public:
  // budgetBytes: the page's memory budget (the total memory is set to twice it, the
  // budget being 50 % of it); 0 leaves the machine's memory.
  explicit StoredPage(std::int64_t budgetBytes = 0) {
    if (budgetBytes > 0) {
      m_total = std::make_unique<ScopedPageStoreTotalMemory>(2 * budgetBytes);
    } else if (budgetBytes < 0) {
      m_total = std::make_unique<ScopedPageStoreTotalMemory>(1);  // budget 0
    }
    m_options.SetCachePath(m_dir.File("page.cache"));
  }

  std::int32_t Open(const ImageTransferHeader& header) {
    m_header = header;
    return m_image.OpenPage(m_options, header, false);
  }
  void Submit(int first, int count, int seed = 1) { SubmitPatternLines(m_image, m_header, first, count, seed); }

  template <class T>
  CImageDataStorage<T>& Storage() {
    return dynamic_cast<CImageDataT<T>&>(*m_image.GetImage()).m_storage;
  }
  std::string CachePath() const { return m_options.CachePath(); }

  qx::testing::TempDir m_dir;
  std::unique_ptr<ScopedPageStoreTotalMemory> m_total;
  MemoryWriterOptions m_options;
  ImageTransferHeader m_header;
  CAbstractImage m_image;
};

template <class T>
std::vector<int> QueueSlots(CImageDataStorage<T>& storage) {
  std::vector<int> slots;
  for (const TMemTile<T>& tile : storage.m_queue) {
    slots.push_back(tile.m_iSlot);
  }
  return slots;
}

// Brings a tile back as the read-back does: reload, then count and queue it.
template <class T>
void Reload(CImageDataStorage<T>& storage, TMemTile<T>* tile) {
  storage.ReadFromDisk(tile);
  storage.TileUnCached(tile);
}

// ---------------------------------------------------------------------------------
// Tile geometry, for every stored depth.

struct DepthCase {
  ColorDepthType depth;
  int tileLineBytes;
  int fullTileBytes;
};

void PrintTo(const DepthCase& c, std::ostream* os) { *os << "depth " << c.depth; }

class TileGeometryTest : public ::testing::TestWithParam<DepthCase> {
 protected:
  template <class T>
  void CheckColumns() {
    const DepthCase c = GetParam();
    for (const auto& [width, columns, lastWidth] : {std::tuple{4096, 1, 4096}, {4097, 2, 1}, {8192, 2, 4096}}) {
      StoredPage page;
      ASSERT_EQ(page.Open(PageHeader(c.depth, width)), 0);
      page.Submit(0, 3);
      auto& storage = page.Storage<T>();
      ASSERT_EQ(storage.m_iColumns, columns) << "width " << width;
      ASSERT_EQ(storage.m_iTileCount, columns);
      EXPECT_EQ(storage.m_iLineBytes, LineBytes(c.depth, width));
      EXPECT_EQ(storage.m_tiles.back()->m_iWidth, lastWidth);
      for (const auto& tile : storage.m_tiles) {
        EXPECT_EQ(tile->m_iLines, 3);
        EXPECT_EQ(tile->m_iSize, 3 * c.tileLineBytes);  // the full stride, whatever the width
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(tile->m_pData) % 16, 0u);
        EXPECT_EQ(tile->m_nLevel, 1);
        EXPECT_FALSE(tile->m_bComplete);
        EXPECT_EQ(CompareTileWithPattern(storage, *tile, 1), "");
      }
      EXPECT_EQ(storage.m_iResidentBytes, 0);  // the row being written is not counted
    }
  }

  template <class T>
  void CheckRows() {
    const DepthCase c = GetParam();
    const int width = 4097;  // two columns
    {
      // 256 lines: the last line completes the row, which is counted but not queued
      // until Flush.
      StoredPage page;
      ASSERT_EQ(page.Open(PageHeader(c.depth, width)), 0);
      page.Submit(0, 256);
      auto& storage = page.Storage<T>();
      EXPECT_EQ(storage.m_iTileCount, 2);
      EXPECT_TRUE(storage.m_tiles[0]->m_bComplete && storage.m_tiles[1]->m_bComplete);
      EXPECT_EQ(storage.m_iResidentBytes, 2LL * c.fullTileBytes);
      EXPECT_TRUE(storage.m_queue.empty());
      page.m_image.Flush();
      EXPECT_EQ(QueueSlots(storage), (std::vector<int>{0, 1}));
      page.m_image.Flush();  // repeated: harmless
      EXPECT_EQ(QueueSlots(storage), (std::vector<int>{0, 1}));
      EXPECT_EQ(storage.m_iResidentBytes, 2LL * c.fullTileBytes);
    }
    {
      // 257 lines: the second row is added and the first is queued in slot order.
      StoredPage page;
      ASSERT_EQ(page.Open(PageHeader(c.depth, width)), 0);
      page.Submit(0, 257);
      auto& storage = page.Storage<T>();
      EXPECT_EQ(storage.m_iTileCount, 4);
      EXPECT_EQ(QueueSlots(storage), (std::vector<int>{0, 1}));
      EXPECT_EQ(storage.m_tiles[2]->m_iLines, 1);
      EXPECT_FALSE(storage.m_tiles[2]->m_bComplete);
      EXPECT_EQ(storage.m_iResidentBytes, 2LL * c.fullTileBytes);
      EXPECT_EQ(page.m_image.GetImage()->m_header.length, 257);
    }
    {
      // 300 lines closed: the second row completes with 44 lines.
      StoredPage page;
      ASSERT_EQ(page.Open(PageHeader(c.depth, width)), 0);
      page.Submit(0, 300);
      page.m_image.ClosePage();
      auto& storage = page.Storage<T>();
      EXPECT_EQ(storage.m_iLines, 300);
      EXPECT_EQ(QueueSlots(storage), (std::vector<int>{0, 1, 2, 3}));
      for (int k : {2, 3}) {
        EXPECT_TRUE(storage.m_tiles[k]->m_bComplete);
        EXPECT_EQ(storage.m_tiles[k]->m_iSize, 44 * c.tileLineBytes);
      }
      EXPECT_EQ(storage.m_iResidentBytes, 2LL * c.fullTileBytes + 2LL * 44 * c.tileLineBytes);
      EXPECT_EQ(page.m_image.GetImage()->GetLine(), nullptr);  // the close freed the line buffer
      for (const auto& tile : storage.m_tiles) {
        EXPECT_EQ(CompareTileWithPattern(storage, *tile, 1), "");
      }
    }
  }

  void Run(void (TileGeometryTest::*gray)(), void (TileGeometryTest::*bw)(), void (TileGeometryTest::*colour)()) {
    switch (GetParam().depth) {
      case eColorDepthBW: (this->*bw)(); break;
      case eColorDepthRGB24: (this->*colour)(); break;
      default: (this->*gray)(); break;
    }
  }
};

TEST_P(TileGeometryTest, SplitsLinesIntoColumnsOf4096PixelsWithTheFullStride) {
  Run(&TileGeometryTest::CheckColumns<Pixel8>, &TileGeometryTest::CheckColumns<Pixel1>,
      &TileGeometryTest::CheckColumns<Pixel24>);
}

TEST_P(TileGeometryTest, CompletesRowsOf256LinesAndTheLastRowAtClose) {
  Run(&TileGeometryTest::CheckRows<Pixel8>, &TileGeometryTest::CheckRows<Pixel1>,
      &TileGeometryTest::CheckRows<Pixel24>);
}

INSTANTIATE_TEST_SUITE_P(EveryStoredDepth, TileGeometryTest,
                         ::testing::Values(DepthCase{eColorDepthBW, 512, 131072},
                                           DepthCase{eColorDepthGray8, 4096, 1048576},
                                           DepthCase{eColorDepthRGB24, 12288, 3145728},
                                           DepthCase{eColorDepthIndexed, 4096, 1048576}),
                         [](const auto& info) { return "depth" + std::to_string(info.param.depth); });

// ---------------------------------------------------------------------------------
// Eviction.

constexpr std::int64_t kTile8 = PixelTraits<Pixel8>::kFullTileBytes;

TEST(TileEvictionTest, ReleasesTheLeastRecentlyQueuedTileWhenARowOverflowsTheBudget) {
  StoredPage page(2 * kTile8);  // one column, a budget of exactly two full tiles
  ASSERT_EQ(page.Open(PageHeader(eColorDepthGray8, 4096)), 0);
  auto& storage = page.Storage<Pixel8>();
  ASSERT_EQ(storage.m_iBudget, 2 * kTile8);
  page.Submit(0, 768);  // three rows complete
  EXPECT_FALSE(CPortFile::Exists(page.CachePath()));  // nothing evicted yet
  page.Submit(768, 1);  // the first line of the fourth row runs the queue pass

  // The pass moved tile 0 to the back, released tile 1, then queued tile 2.
  EXPECT_EQ(QueueSlots(storage), (std::vector<int>{0, 2}));
  EXPECT_NE(storage.m_tiles[0]->m_pData, nullptr);
  EXPECT_NE(storage.m_tiles[2]->m_pData, nullptr);
  const TMemTile<Pixel8>& released = *storage.m_tiles[1];
  EXPECT_EQ(released.m_pData, nullptr);
  EXPECT_TRUE(released.m_bOnDisk);
  EXPECT_EQ(released.m_iSize, 0);
  EXPECT_EQ(released.m_nLevel, kTileLevelNone);
  EXPECT_EQ(storage.m_iResidentBytes, 2 * kTile8);

  // The file holds tile 1 in slot 1, byte for byte.
  page.m_image.ClosePage();
  const std::string file = qx::testing::TempDir::Read(page.CachePath());
  ASSERT_GE(file.size(), static_cast<std::size_t>(2 * kTile8));
  for (int i = 0; i < kTileHeight; ++i) {
    const std::vector<std::uint8_t> expected = qx::testing::ExpectedTileLine(storage, released, i, 1);
    ASSERT_EQ(file.compare(static_cast<std::size_t>(kTile8 + i * 4096), 4096,
                           reinterpret_cast<const char*>(expected.data()), expected.size()),
              0)
        << "line " << i;
  }
}

// Writes a page several times its budget and checks the invariants on the way.
template <class T>
void WritePageSeveralTimesTheBudget(ColorDepthType depth, int width, int lines, int budgetTiles) {
  constexpr std::int64_t kFull = PixelTraits<T>::kFullTileBytes;
  StoredPage page(budgetTiles * kFull);
  ASSERT_EQ(page.Open(PageHeader(depth, width)), 0);
  auto& storage = page.Storage<T>();
  for (int y = 0; y < lines; y += kTileHeight) {
    page.Submit(y, std::min(kTileHeight, lines - y));
    // Enforced once a row: the complete rows fit the budget, the row being written
    // (and one just completed, not yet queued) come on top.
    EXPECT_LE(storage.m_iResidentBytes, budgetTiles * kFull + storage.m_iColumns * kFull);
  }
  page.m_image.ClosePage();
  EXPECT_LE(storage.m_iResidentBytes, budgetTiles * kFull);

  int released = 0;
  for (const auto& tile : storage.m_tiles) {
    if (tile->m_pData == nullptr) {
      ++released;
      EXPECT_TRUE(tile->m_bOnDisk) << "released but not in the file: tile " << tile->m_iSlot;
    }
  }
  EXPECT_GT(storage.m_iTileCount, 3 * budgetTiles);
  EXPECT_GE(released, storage.m_iTileCount - budgetTiles - storage.m_iColumns);

  // Every tile comes back byte-identical on demand, in a scattered order that makes the
  // store evict and reload again and again.
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < storage.m_iTileCount; ++i) {
      TMemTile<T>* tile = storage.m_tiles[static_cast<std::size_t>((i * 7 + pass) % storage.m_iTileCount)].get();
      tile->m_iPins += 1;  // as a reader holds the tile it reads
      if (tile->m_pData == nullptr) {
        Reload(storage, tile);
      }
      ASSERT_EQ(CompareTileWithPattern(storage, *tile, 1), "");
      tile->m_iPins -= 1;
      storage.TileUnCached(tile);
      EXPECT_LE(storage.m_iResidentBytes, budgetTiles * kFull);
    }
  }
}

TEST(TileEvictionTest, KeepsAPageSeveralTimesItsBudgetAndReturnsEveryTileIntact) {
  WritePageSeveralTimesTheBudget<Pixel8>(eColorDepthGray8, 4096 + 5, 4 * 256 + 17, 2);
  WritePageSeveralTimesTheBudget<Pixel24>(eColorDepthRGB24, 100, 4 * 256 + 3, 1);
  WritePageSeveralTimesTheBudget<Pixel1>(eColorDepthBW, 3 * 4096 + 9, 9 * 256 + 1, 4);
}

TEST(TileEvictionTest, ReleasesFromTheFrontOfTheQueueAndQueuesReloadedTilesAtTheBack) {
  StoredPage page(3 * kTile8);
  ASSERT_EQ(page.Open(PageHeader(eColorDepthGray8, 4096)), 0);
  page.Submit(0, 6 * 256);
  page.m_image.ClosePage();
  auto& storage = page.Storage<Pixel8>();
  const std::vector<int> before = QueueSlots(storage);
  ASSERT_EQ(before.size(), 3u);

  // A released tile brought back is the most recently used; the front one makes room.
  TMemTile<Pixel8>* reloaded = nullptr;
  for (const auto& tile : storage.m_tiles) {
    if (tile->m_pData == nullptr) {
      reloaded = tile.get();
      break;
    }
  }
  ASSERT_NE(reloaded, nullptr);
  Reload(storage, reloaded);
  EXPECT_EQ(QueueSlots(storage), (std::vector<int>{before[1], before[2], reloaded->m_iSlot}));
  EXPECT_EQ(storage.m_tiles[static_cast<std::size_t>(before[0])]->m_pData, nullptr);

  // Touching a queued tile moves it to the back without a release.
  storage.TileUnCached(storage.m_tiles[static_cast<std::size_t>(before[1])].get());
  EXPECT_EQ(QueueSlots(storage), (std::vector<int>{before[2], reloaded->m_iSlot, before[1]}));
}

TEST(TileEvictionTest, PinnedTilesStayAndAtMostFourAreSkippedInOnePass) {
  StoredPage page(2 * kTile8);
  ASSERT_EQ(page.Open(PageHeader(eColorDepthGray8, 6 * 4096)), 0);  // six columns
  page.Submit(0, 256);  // one complete row, counted, not queued
  auto& storage = page.Storage<Pixel8>();
  for (int k = 0; k < 5; ++k) {
    storage.m_tiles[static_cast<std::size_t>(k)]->m_iPins = 1;
  }
  page.m_image.Flush();

  // Queuing tile 0..4 met only pinned tiles at the front; tile 5 came last, and its
  // pass moved four pinned tiles to the back and stopped, above the budget.
  for (int k = 0; k < 6; ++k) {
    EXPECT_NE(storage.m_tiles[static_cast<std::size_t>(k)]->m_pData, nullptr) << "tile " << k;
  }
  EXPECT_EQ(storage.m_iResidentBytes, 6 * kTile8);
  EXPECT_EQ(QueueSlots(storage).size(), 6u);

  // Unpinned, the front tiles go.
  for (int k = 0; k < 5; ++k) {
    storage.m_tiles[static_cast<std::size_t>(k)]->m_iPins = 0;
  }
  storage.TileUnCached(storage.m_tiles[5].get());
  EXPECT_EQ(storage.m_iResidentBytes, 2 * kTile8);
  EXPECT_EQ(QueueSlots(storage).size(), 2u);
}

TEST(TileEvictionTest, PinnedTileSurvivesAPageWrittenPastTheBudget) {
  StoredPage page(kTile8);
  ASSERT_EQ(page.Open(PageHeader(eColorDepthGray8, 4096)), 0);
  auto& storage = page.Storage<Pixel8>();
  page.Submit(0, 257);
  storage.m_tiles[0]->m_iPins = 1;  // a reader holds tile 0
  page.Submit(257, 5 * 256);
  page.m_image.ClosePage();
  EXPECT_NE(storage.m_tiles[0]->m_pData, nullptr);
  EXPECT_FALSE(storage.m_tiles[0]->m_bOnDisk);  // never written: it never left memory
  EXPECT_EQ(CompareTileWithPattern(storage, *storage.m_tiles[0], 1), "");
  for (int k = 1; k < storage.m_iTileCount - 1; ++k) {
    EXPECT_EQ(storage.m_tiles[static_cast<std::size_t>(k)]->m_pData, nullptr) << "tile " << k;
  }
  storage.m_tiles[0]->m_iPins = 0;
}

TEST(TileEvictionTest, BudgetBelowOneTileReleasesEveryTileAsItIsQueued) {
  StoredPage page(-1);  // budget 0
  ASSERT_EQ(page.Open(PageHeader(eColorDepthBW, 2 * 4096)), 0);
  auto& storage = page.Storage<Pixel1>();
  ASSERT_EQ(storage.m_iBudget, 0);
  // 256 lines: both tiles are counted before either is queued, so the first one's pass
  // releases it and finds the queue empty with the count still above the budget.
  page.Submit(0, 256);
  page.m_image.ClosePage();
  EXPECT_TRUE(storage.m_queue.empty());
  EXPECT_EQ(storage.m_iResidentBytes, 0);
  for (const auto& tile : storage.m_tiles) {
    EXPECT_EQ(tile->m_pData, nullptr);
    EXPECT_TRUE(tile->m_bOnDisk);
    Reload(storage, tile.get());  // released again at once, but read whole first
  }
  EXPECT_EQ(storage.m_iResidentBytes, 0);
}

TEST(TileEvictionTest, ReadFromDiskRestoresAFullTileOnlyForTilesInTheFile) {
  StoredPage page(kTile8);
  ASSERT_EQ(page.Open(PageHeader(eColorDepthGray8, 4096)), 0);
  page.Submit(0, 3 * 256);
  auto& storage = page.Storage<Pixel8>();
  TMemTile<Pixel8>* inMemory = storage.m_tiles[2].get();  // the row being written
  const unsigned char* data = inMemory->Bytes();
  storage.ReadFromDisk(inMemory);
  EXPECT_EQ(inMemory->Bytes(), data);

  TMemTile<Pixel8>* released = storage.m_tiles[0].get();
  ASSERT_EQ(released->m_pData, nullptr);
  storage.ReadFromDisk(released);
  EXPECT_EQ(released->m_nLevel, 1);
  EXPECT_EQ(released->m_iSize, kTile8);
  EXPECT_EQ(released->m_iSizeDelta, kTile8);
  EXPECT_TRUE(released->m_bOnDisk);  // the file still holds it
  EXPECT_EQ(CompareTileWithPattern(storage, *released, 1), "");
  storage.TileUnCached(released);
  EXPECT_EQ(released->m_iSizeDelta, 0);
}

TEST(TileEvictionTest, ShortTileOfTheLastRowReloadsWithZerosPastItsLines) {
  StoredPage page(-1);
  ASSERT_EQ(page.Open(PageHeader(eColorDepthGray8, 100)), 0);
  page.Submit(0, 300);
  page.m_image.ClosePage();
  auto& storage = page.Storage<Pixel8>();
  TMemTile<Pixel8>* last = storage.m_tiles[1].get();
  ASSERT_EQ(last->m_pData, nullptr);
  EXPECT_EQ(CPortFile::Size(page.CachePath()), kTile8 + 44 * 4096);  // the slot holds only its lines
  storage.ReadFromDisk(last);
  EXPECT_EQ(CompareTileWithPattern(storage, *last, 1), "");
  for (std::int64_t b = 44 * 4096; b < kTile8; ++b) {
    ASSERT_EQ(last->Bytes()[b], 0) << b;
  }
  storage.TileUnCached(last);
}

// ---------------------------------------------------------------------------------
// Cache file failures.

TEST(TileEvictionTest, CachePathThatCannotBeCreatedFailsTheFirstEviction) {
  StoredPage page(kTile8);
  page.m_options.SetCachePath(page.m_dir.File("no/such/folder/page.cache"));
  ASSERT_EQ(page.Open(PageHeader(eColorDepthGray8, 4096)), 0);
  page.Submit(0, 2 * 256);
  try {
    page.Submit(2 * 256, 1);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to open Memory cache file.");
  }
  // The line is stored but not counted in the page's length; no tile was lost.
  auto& storage = page.Storage<Pixel8>();
  EXPECT_EQ(storage.m_iLines, 2 * 256 + 1);
  EXPECT_EQ(page.m_image.GetImage()->m_header.length, 2 * 256);
  for (const auto& tile : storage.m_tiles) {
    EXPECT_NE(tile->m_pData, nullptr);
    EXPECT_FALSE(tile->m_bOnDisk);
  }
}

TEST(TileEvictionTest, TileWhoseWriteFailsKeepsItsPixelsAndTheFailureIsRaised) {
  StoredPage page(kTile8);
  ASSERT_EQ(page.Open(PageHeader(eColorDepthGray8, 4000)), 0);
  qx::testing::ScopedFileSizeLimit full(0);  // no write reaches the cache file
  page.Submit(0, 2 * 256);
  try {
    page.Submit(2 * 256, 1);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to write Memory cache file.");
  }
  auto& storage = page.Storage<Pixel8>();
  for (const auto& tile : storage.m_tiles) {
    EXPECT_NE(tile->m_pData, nullptr) << "tile " << tile->m_iSlot;
    EXPECT_FALSE(tile->m_bOnDisk) << "tile " << tile->m_iSlot;
    EXPECT_EQ(CompareTileWithPattern(storage, *tile, 1), "");
  }
}

TEST(TileEvictionTest, ReloadFromACacheFileCutShortIsRefused) {
  StoredPage page(kTile8);
  ASSERT_EQ(page.Open(PageHeader(eColorDepthGray8, 4096)), 0);
  page.Submit(0, 3 * 256);
  page.m_image.ClosePage();
  auto& storage = page.Storage<Pixel8>();
  TMemTile<Pixel8>* released = storage.m_tiles[1].get();
  ASSERT_EQ(released->m_pData, nullptr);
  // Someone cuts the file inside tile 1's slot.
  ASSERT_TRUE(CPortFile::Truncate(page.CachePath(), static_cast<long>(kTile8 + 100 * 4096)));
  try {
    storage.ReadFromDisk(released);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to read Memory cache file.");
  }
  EXPECT_EQ(released->m_pData, nullptr);  // no tile of zeros posing as pixels
  EXPECT_EQ(released->m_iSize, 0);
  EXPECT_EQ(released->m_iSizeDelta, 0);
}

TEST(TileEvictionTest, CacheFileIsPrivateAndGoesWithItsPage) {
  std::string path;
  {
    StoredPage page(kTile8);
    ASSERT_EQ(page.Open(PageHeader(eColorDepthGray8, 4096)), 0);
    page.Submit(0, 3 * 256);
    path = page.CachePath();
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    page.m_image.Cleanup();
    EXPECT_FALSE(CPortFile::Exists(path));
  }
}

TEST(TileEvictionTest, CacheFileIsNotCreatedThroughASymbolicLink) {
  qx::testing::TempDir dir;
  const std::string victim = dir.Write("victim", "keep me");
  const std::string link = dir.File("page.cache");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  ScopedPageStoreTotalMemory total(2 * kTile8);
  MemoryWriterOptions options;
  options.SetCachePath(link);
  CAbstractImage image;
  const ImageTransferHeader header = PageHeader(eColorDepthGray8, 4096);
  ASSERT_EQ(image.OpenPage(options, header, false), 0);
  SubmitPatternLines(image, header, 0, 2 * 256, 1);
  EXPECT_THROW(SubmitPatternLines(image, header, 2 * 256, 1, 1), std::runtime_error);
  EXPECT_EQ(qx::testing::TempDir::Read(victim), "keep me");
}

// What another user (or an earlier run) may have left at the cache path. The page's
// pixels go only into a file that is the user's own, has no other link and is made
// private before anything is written; anything else is refused and left as it was.
TEST(TileEvictionTest, ExistingFileAtTheCachePathIsUsedOnlyWhenItCanBeMadePrivate) {
  enum Lying { kReadableFile, kHardLinkedFile, kOtherUsersFile, kPipe };
  struct Case {
    const char* name;
    Lying lying;
    bool used;
  };
  const Case cases[] = {
      {"our world-readable file", kReadableFile, true},
      {"a second link to a file", kHardLinkedFile, false},
      {"another user's file", kOtherUsersFile, false},
      {"a named pipe", kPipe, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.lying == kOtherUsersFile && ::geteuid() != 0) {
      continue;  // only root can give a file away
    }
    qx::testing::TempDir dir;
    const std::string path = dir.File("page.cache");
    const std::string other = dir.File("elsewhere");
    if (c.lying == kPipe) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    } else {
      dir.Write("page.cache", "old content");
      ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    }
    if (c.lying == kHardLinkedFile) {
      ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
    }
    if (c.lying == kOtherUsersFile) {
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }

    ScopedPageStoreTotalMemory total(2 * kTile8);
    MemoryWriterOptions options;
    options.SetCachePath(path);
    options.removeCacheFile = false;
    CAbstractImage image;
    const ImageTransferHeader header = PageHeader(eColorDepthGray8, 4096);
    ASSERT_EQ(image.OpenPage(options, header, false), 0);
    SubmitPatternLines(image, header, 0, 2 * 256, 1);
    struct stat info {};
    if (c.used) {
      SubmitPatternLines(image, header, 2 * 256, 1, 1);  // evicts a tile into the file
      ASSERT_EQ(::stat(path.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0600u);
      const std::string file = qx::testing::TempDir::Read(path);
      EXPECT_GE(file.size(), static_cast<std::size_t>(kTile8));  // the tile, not the old bytes
      EXPECT_NE(file.substr(0, 11), "old content");
    } else {
      EXPECT_THROW(SubmitPatternLines(image, header, 2 * 256, 1, 1), std::runtime_error);
      ASSERT_EQ(::stat(path.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0644u);
      if (c.lying != kPipe) {
        EXPECT_TRUE(qx::testing::TempDir::Read(path) == "old content") << "the old file was written";
      }
    }
  }
}

}  // namespace
}  // namespace QX
