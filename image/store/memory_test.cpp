/*
 * Exercises a page store held in memory by writing, refusing, cancelling, clearing, replaying,
 * saving and loading pages. WritePage feeds pattern lines through the writer, and PageReplay
 * copies them back out of the tiles under the image's mutex. The two sides meet in the image's
 * generation counter: a replay remembers its value at Open and stops as soon as it differs, so a
 * page that was cleared or replaced is not read any further. Pixels are checked by computing the
 * pattern again from line number and seed.
 */
#include "image/store/memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "image/image_result_codes.h"
#include "runtime/port_file.h"
#include "testing/bounded_wait.h"
#include "testing/page_pattern.h"
#include "testing/page_store_budget.h"
#include "testing/temp_dir.h"

namespace QX {
namespace {

using qx::testing::PageHeader;

// Drives a receiver as a line pump does, with lines of the test pattern.
void WritePage(IImageTransferReceiver& receiver, const ImageTransferHeader& header, int lines, int seed,
               bool cancel = false) {
  // ASSERT macros return only from this helper, so after a failure here the calling test still
  // runs on with whatever was stored.
  ASSERT_EQ(receiver.OpenDocument().code, 0);
  ASSERT_EQ(receiver.OpenPage(header).code, 0);
  const std::int64_t lineBytes = LineBytes(header.colorDepth, header.width);
  for (int y = 0; y < lines; ++y) {
    unsigned char* line = receiver.GetLine();
    ASSERT_NE(line, nullptr);
    qx::testing::FillPatternLine(line, lineBytes, y, seed);
    ASSERT_EQ(receiver.SubmitLine().code, 0);
  }
  if (cancel) {
    ASSERT_EQ(receiver.CancelPage().code, 0);
    ASSERT_EQ(receiver.CancelDocument().code, 0);
    return;
  }
  ASSERT_EQ(receiver.Flush().code, 0);
  ASSERT_EQ(receiver.ClosePage().code, 0);
  ASSERT_EQ(receiver.CloseDocument().code, 0);
}

// A stand-in for the memory reader: what a replay does at the page level. It records
// the page's generation at open and, for every line, takes the page lock, stops with
// state 3 when the generation changed and otherwise copies the line from the tiles.
class PageReplay {
 public:
  explicit PageReplay(CAbstractImage& image) : m_image(image) {}

  // Size and generation are read under one lock, so they describe the same page. Fails on an empty
  // store and on a page that is not a CImage8, since the cast gives null for both.
  bool Open() {
    std::lock_guard<std::mutex> lock(m_image.m_mutex);
    m_generation = m_image.m_iGeneration;
    auto* page = dynamic_cast<CImage8*>(m_image.GetImage());
    if (page == nullptr) {
      return false;
    }
    m_width = page->m_header.width;
    m_length = page->m_header.length;
    m_line.assign(static_cast<std::size_t>(m_width), 0);
    m_next = 0;
    return true;
  }

  ImageTransferResult SendLine() {
    // Checked before the generation: once the last line is out, a later clear no longer turns the
    // end into a stop.
    if (m_next == m_length) {
      return {0, eTransferNoMoreLines};
    }
    // Held until the copy is done, so that a writer taking the same mutex cannot replace the tiles
    // halfway through a line.
    std::lock_guard<std::mutex> lock(m_image.m_mutex);
    if (m_image.m_iGeneration != m_generation) {
      return {0, eTransferPageStopped};
    }
    // An unchanged generation stands for the page whose type Open checked, which is why the
    // unchecked cast is enough here.
    auto& storage = static_cast<CImage8*>(m_image.GetImage())->m_storage;
    for (int x = 0; x < m_width; x += kTileWidth) {
      TMemTile<Pixel8>* tile = storage.Tile((m_next / kTileHeight) * storage.m_iColumns + x / kTileWidth);
      // The last column is cut at the page edge: of 5000 pixels its tile gives 904, not 4096, and
      // the line buffer has no room for more.
      const int run = std::min(kTileWidth, m_width - x);
      std::memcpy(m_line.data() + x, tile->Bytes() + (m_next % kTileHeight) * kTileWidth, static_cast<std::size_t>(run));
    }
    // Moved on only after the copy, so Next() - 1 is the number of the line in m_line.
    ++m_next;
    return {0, eTransferLineSent};
  }

  const std::vector<std::uint8_t>& Line() const { return m_line; }
  int Next() const { return m_next; }

 private:
  CAbstractImage& m_image;
  std::int64_t m_generation = 0;
  int m_width = 0;
  int m_length = 0;
  int m_next = 0;
  std::vector<std::uint8_t> m_line;
};

// 5000 by 300 pixels spans two tile columns and two tile rows, so both the copying across a tile
// edge and the shorter last row of 44 lines are covered.
TEST(MemoryWriterTest, WritesAPageIntoTheStore) {
  CMemory memory;
  const ImageTransferHeader header = PageHeader(eColorDepthGray8, 5000, 300);
  WritePage(memory.m_writer, header, 300, 5);
  auto* page = dynamic_cast<CImage8*>(memory.m_image.GetImage());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->m_header.length, 300);
  EXPECT_EQ(page->m_header.width, 5000);
  for (const auto& tile : page->m_storage.m_tiles) {
    EXPECT_TRUE(tile->m_bComplete);
    EXPECT_EQ(qx::testing::CompareTileWithPattern(page->m_storage, *tile, 5), "");
  }

  PageReplay replay(memory.m_image);
  ASSERT_TRUE(replay.Open());
  for (int y = 0; y < 300; ++y) {
    ASSERT_EQ(replay.SendLine().state, eTransferLineSent);
    std::vector<std::uint8_t> expected(5000);
    qx::testing::FillPatternLine(expected.data(), 5000, y, 5);
    ASSERT_EQ(replay.Line(), expected) << "line " << y;
  }
  EXPECT_EQ(replay.SendLine().state, eTransferNoMoreLines);
}

TEST(MemoryWriterTest, StartsWithTheDefaultOptions) {
  CAbstractImage image;
  CMemoryWriter writer(image);
  EXPECT_STREQ(writer.m_options.cachePath, "");
  EXPECT_EQ(writer.m_options.memoryPercent, 50.0f);
  EXPECT_TRUE(writer.m_options.removeCacheFile);
}

// An 8-bit page is stored first, so the null image afterwards shows that the refusal drops the old
// page as well as making no new one.
TEST(MemoryWriterTest, RefusesSixteenAndFortyEightBitPagesAndLeavesTheStoreEmpty) {
  for (const ColorDepthType depth : {eColorDepthGray16, eColorDepthRGB48}) {
    CMemory memory;
    WritePage(memory.m_writer, PageHeader(eColorDepthGray8, 10), 3, 1);
    const ImageTransferResult result = memory.m_writer.OpenPage(PageHeader(depth, 10));
    EXPECT_EQ(static_cast<std::uint32_t>(result.code), 0x844C0009u);
    EXPECT_EQ(result.state, 0);
    EXPECT_EQ(memory.m_image.GetImage(), nullptr);
    EXPECT_EQ(memory.SaveCacheFile(), 0);
  }
}

TEST(MemoryWriterTest, CancelledPageStaysStoredAsFarAsItWasWritten) {
  const ImageTransferHeader header = PageHeader(eColorDepthRGB24, 4100, 100);
  CMemory cancelled;
  CMemory closed;
  // Ten lines of a page of a hundred, then cancel; against the same ten lines closed.
  ASSERT_EQ(cancelled.m_writer.OpenPage(header).code, 0);
  qx::testing::SubmitPatternLines(cancelled.m_image, header, 0, 10, 2);
  ASSERT_EQ(cancelled.m_writer.CancelPage().code, 0);
  WritePage(closed.m_writer, header, 10, 2);

  auto& a = static_cast<CImage24*>(cancelled.m_image.GetImage())->m_storage;
  auto& b = static_cast<CImage24*>(closed.m_image.GetImage())->m_storage;
  EXPECT_EQ(cancelled.m_image.GetImage()->m_header.length, 10);
  ASSERT_EQ(a.m_iTileCount, b.m_iTileCount);
  EXPECT_EQ(a.m_iResidentBytes, b.m_iResidentBytes);
  for (int k = 0; k < a.m_iTileCount; ++k) {
    const auto& ta = *a.m_tiles[static_cast<std::size_t>(k)];
    const auto& tb = *b.m_tiles[static_cast<std::size_t>(k)];
    EXPECT_TRUE(ta.m_bComplete);
    EXPECT_EQ(ta.m_iLines, 10);
    EXPECT_EQ(ta.m_iSize, tb.m_iSize);
    // Compares whole tiles, so the bytes after the tenth line must agree too, not just the written
    // ones.
    EXPECT_EQ(std::memcmp(ta.Bytes(), tb.Bytes(), PixelTraits<Pixel24>::kFullTileBytes), 0);
  }
  EXPECT_EQ(cancelled.m_image.GetLine(), nullptr);
}

TEST(MemoryTest, SaveAndClearOfAnEmptyStoreDoNothing) {
  qx::testing::TempDir dir;
  CMemory memory;
  memory.m_writer.m_options.SetCachePath(dir.File("page.cache"));
  const std::int64_t generation = memory.m_image.m_iGeneration;
  EXPECT_EQ(memory.SaveCacheFile(), 0);
  EXPECT_FALSE(CPortFile::Exists(dir.File("page.cache")));
  EXPECT_EQ(memory.Clear(), 0);
  EXPECT_EQ(memory.m_image.m_iGeneration, generation + 1);
}

TEST(MemoryTest, ClearDuringAReplayStopsIt) {
  CMemory memory;
  WritePage(memory.m_writer, PageHeader(eColorDepthGray8, 100), 20, 1);
  PageReplay replay(memory.m_image);
  ASSERT_TRUE(replay.Open());
  EXPECT_EQ(replay.SendLine().state, eTransferLineSent);
  EXPECT_EQ(replay.SendLine().state, eTransferLineSent);
  EXPECT_EQ(memory.Clear(), 0);
  EXPECT_EQ(memory.m_image.GetImage(), nullptr);
  const ImageTransferResult result = replay.SendLine();
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.state, eTransferPageStopped);
}

TEST(MemoryTest, NewPageDuringAReplayStopsIt) {
  CMemory memory;
  WritePage(memory.m_writer, PageHeader(eColorDepthGray8, 100), 20, 1);
  PageReplay replay(memory.m_image);
  ASSERT_TRUE(replay.Open());
  EXPECT_EQ(replay.SendLine().state, eTransferLineSent);
  // Same size and depth as before: only the generation tells the replay that this is another page.
  WritePage(memory.m_writer, PageHeader(eColorDepthGray8, 100), 20, 2);
  EXPECT_EQ(replay.SendLine().state, eTransferPageStopped);
}

TEST(MemoryTest, ClearFromAnotherThreadStopsAReplayAtALineBoundary) {
  CMemory memory;
  const int kLines = 2000;
  WritePage(memory.m_writer, PageHeader(eColorDepthGray8, 300), kLines, 4);
  PageReplay replay(memory.m_image);
  ASSERT_TRUE(replay.Open());

  std::atomic<bool> started{false};
  ImageTransferResult last;
  // last is a plain variable: the reader thread writes it and this thread looks at it only after
  // join, which orders the two. started is read while the thread runs and so has to be atomic.
  std::thread reader([&] {
    std::vector<std::uint8_t> expected(300);
    for (;;) {
      last = replay.SendLine();
      started = true;
      if (last.state != eTransferLineSent) {
        return;
      }
      // Every line sent is whole: the page cannot go while a line is read.
      qx::testing::FillPatternLine(expected.data(), 300, replay.Next() - 1, 4);
      if (replay.Line() != expected) {
        last = {-1, 0};
        return;
      }
    }
  });
  // Waits for the first SendLine, so that the clear falls into a running replay or after its end,
  // not before its start.
  EXPECT_TRUE(qx::testing::WaitUntil("the replay to start", [&] { return started.load(); }));
  EXPECT_EQ(memory.Clear(), 0);
  reader.join();
  EXPECT_EQ(last.code, 0);
  // Either the replay finished before the clear, or the clear stopped it.
  if (replay.Next() < kLines) {
    EXPECT_EQ(last.state, eTransferPageStopped);
  } else {
    EXPECT_EQ(last.state, eTransferNoMoreLines);
  }
}

TEST(MemoryTest, LoadingAnUnreadableCacheFileLeavesTheStoredPage) {
  qx::testing::TempDir dir;
  CMemory memory;
  WritePage(memory.m_writer, PageHeader(eColorDepthGray8, 100), 20, 1);
  const CImageData* page = memory.m_image.GetImage();
  const std::int64_t generation = memory.m_image.m_iGeneration;
  MemoryWriterOptions options;
  options.SetCachePath(dir.File("missing.cache"));
  EXPECT_EQ(static_cast<std::uint32_t>(memory.m_writer.LoadCacheFile(options)), 0x844C0003u);
  EXPECT_EQ(memory.m_image.GetImage(), page);
  EXPECT_EQ(memory.m_image.m_iGeneration, generation);
}

TEST(MemoryTest, SavedPageLoadsIntoAnotherStoreUnderTheLoadersOptions) {
  qx::testing::TempDir dir;
  const std::string path = dir.File("page.cache");
  const ImageTransferHeader header = PageHeader(eColorDepthBW, 5000, 270);
  {
    // The saver is gone before the load, and removeCacheFile is off so that its file outlives it.
    CMemory saver;
    saver.m_writer.m_options.SetCachePath(path);
    saver.m_writer.m_options.removeCacheFile = false;
    WritePage(saver.m_writer, header, 270, 6);
    ASSERT_EQ(saver.SaveCacheFile(), 0);
  }
  qx::testing::ScopedPageStoreTotalMemory total(1000000);
  CMemory loader;
  MemoryWriterOptions options;
  options.SetCachePath(path);
  options.memoryPercent = 20.0f;
  ASSERT_EQ(loader.m_writer.LoadCacheFile(options), 0);
  auto* page = dynamic_cast<CImage1*>(loader.m_image.GetImage());
  ASSERT_NE(page, nullptr);
  // 20 percent of the 1000000 bytes set above; the saver's own percentage is not in the file.
  EXPECT_EQ(page->m_storage.m_iBudget, 200000);
  EXPECT_TRUE(page->m_storage.m_bLoaded);
  EXPECT_EQ(page->m_averageTable[2][1], 127);  // the loaded 1-bit page is opened too
  for (const auto& tile : page->m_storage.m_tiles) {
    // The tiles of a loaded page start on disk, so each is read in before its bytes are compared.
    page->m_storage.ReadFromDisk(tile.get());
    EXPECT_EQ(qx::testing::CompareTileWithPattern(page->m_storage, *tile, 6), "");
    page->m_storage.TileUnCached(tile.get());
  }
}

}  // namespace
}  // namespace QX
