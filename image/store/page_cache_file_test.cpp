/*
 * Checks the cache file from both sides: files saved by a page store are compared with the layout
 * byte by byte, and files put together by hand are given to ReadPageCacheProperties and to the
 * writer's load. Int32At, Int32Bytes and Trailer convert integers on their own, so a mistake
 * shared by the store's reader and writer would still show. SavedPage writes a patterned page into
 * a temporary directory and leaves the saving to the test. Other tests follow ownership and
 * limits: a loaded page leaves its file alone, and a corrupt trailer must not size an allocation.
 */
#include "image/store/page_cache_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "image/store/memory.h"
#include "image/store/page_image.h"
#include "runtime/memory_hooks.h"
#include "runtime/port_file.h"
#include "testing/file_size_limit.h"
#include "testing/page_pattern.h"
#include "testing/page_store_budget.h"
#include "testing/temp_dir.h"

namespace QX {
namespace {

using qx::testing::CompareTileWithPattern;
using qx::testing::PageHeader;
using qx::testing::TempDir;

constexpr std::int64_t kTile8 = PixelTraits<Pixel8>::kFullTileBytes;

// Goes from the highest byte down; the cast to unsigned char keeps a byte of 0x80 or more from
// being sign-extended into the others.
std::int32_t Int32At(const std::string& bytes, std::size_t offset) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) {
    v = v << 8 | static_cast<unsigned char>(bytes[offset + static_cast<std::size_t>(i)]);
  }
  return static_cast<std::int32_t>(v);
}

std::string Int32Bytes(std::int32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<char>(static_cast<std::uint32_t>(value) >> (8 * i));
  }
  return bytes;
}

std::string Trailer(std::int32_t depth, std::int32_t width, std::int32_t length, std::int32_t dpiX = 300,
                    std::int32_t dpiY = 300) {
  return Int32Bytes(depth) + Int32Bytes(width) + Int32Bytes(length) + Int32Bytes(dpiX) + Int32Bytes(dpiY);
}

// Writes a page of the test pattern through a page store and saves it.
struct SavedPage {
  // Ends with ClosePage; the test calls SaveCacheFile itself, once, twice or not at all. With
  // evict, the default 50 percent of a total memory of 1 byte comes to a budget of 0 while the
  // lines go in, and the setting ends with the constructor.
  SavedPage(const ImageTransferHeader& header, int lines, bool evict = false) {
    std::unique_ptr<qx::testing::ScopedPageStoreTotalMemory> total;
    if (evict) {
      total = std::make_unique<qx::testing::ScopedPageStoreTotalMemory>(1);  // budget 0
    }
    path = dir.File("saved.cache");
    memory.m_writer.m_options.SetCachePath(path);
    memory.m_writer.m_options.removeCacheFile = false;
    EXPECT_EQ(memory.m_writer.OpenPage(header).code, 0);
    qx::testing::SubmitPatternLines(memory.m_image, header, 0, lines, 3);
    memory.m_writer.ClosePage();
  }

  // Declared before memory and so destroyed after it: the store is done with its file before the
  // directory goes.
  TempDir dir;
  std::string path;
  CMemory memory;
};

TEST(PageCacheFileTest, SavedPageHasTheSlotsAndTheTrailerWhereTheLayoutPutsThem) {
  ImageTransferHeader header = PageHeader(eColorDepthGray8, 5000);
  header.dpiX = 600;
  header.dpiY = 400;
  SavedPage page(header, 300);
  ASSERT_EQ(page.memory.SaveCacheFile(), 0);

  // Complete on return, while the page (and its open file) still lives.
  const std::string file = TempDir::Read(page.path);
  // Three slots of full size, 44 lines of 4096 bytes in the last one and the trailer of 20.
  ASSERT_EQ(file.size(), 3325972u);
  const std::size_t trailer = 3 * kTile8 + 180224;
  EXPECT_EQ(trailer, 3325952u);
  EXPECT_EQ(Int32At(file, trailer), 2);
  EXPECT_EQ(Int32At(file, trailer + 4), 5000);
  EXPECT_EQ(Int32At(file, trailer + 8), 300);
  EXPECT_EQ(Int32At(file, trailer + 12), 600);
  EXPECT_EQ(Int32At(file, trailer + 16), 400);

  // Slot k at k x S: row k / 2, column k mod 2, its lines at 4096 bytes each.
  auto& storage = static_cast<CImage8*>(page.memory.m_image.GetImage())->m_storage;
  for (int k = 0; k < 4; ++k) {
    const auto& tile = *storage.m_tiles[static_cast<std::size_t>(k)];
    for (int i = 0; i < tile.m_iLines; ++i) {
      const std::vector<std::uint8_t> expected = qx::testing::ExpectedTileLine(storage, tile, i, 3);
      // Each tile line takes 4096 bytes even in the right column, where only 904 pixels belong to
      // the page.
      ASSERT_EQ(file.compare(static_cast<std::size_t>(k * kTile8 + i * 4096), 4096,
                             reinterpret_cast<const char*>(expected.data()), 4096),
                0)
          << "slot " << k << " line " << i;
    }
  }
  // Slot 2 holds only its 44 lines; the rest of its slot was never written (zeros).
  EXPECT_EQ(file.find_first_not_of('\0', 2 * kTile8 + 180224), 3 * kTile8);
}

TEST(PageCacheFileTest, SavedEvictedAndResidentTilesMakeTheSameFile) {
  const ImageTransferHeader header = PageHeader(eColorDepthGray8, 4100);
  SavedPage resident(header, 260);
  // With a budget of 0 the tiles leave for the file while the page is written; those of the other
  // page go out when it is saved. Slot positions depend on the tile number alone, so both files
  // must match.
  SavedPage evicted(header, 260, true);
  ASSERT_EQ(resident.memory.SaveCacheFile(), 0);
  ASSERT_EQ(evicted.memory.SaveCacheFile(), 0);
  const std::string a = TempDir::Read(resident.path);
  EXPECT_EQ(a.size(), 3u * 1048576 + 4 * 4096 + 20);
  EXPECT_TRUE(a == TempDir::Read(evicted.path));
}

TEST(PageCacheFileTest, IndexedPageStoresItsPaletteRedGreenBlueBeforeTheCount) {
  ImageTransferHeader header = PageHeader(eColorDepthIndexed, 8);
  header.paletteCount = 2;
  header.palette[0] = {1, 2, 3, 0x77};  // blue, green, red, unused
  header.palette[1] = {4, 5, 6, 0x77};
  SavedPage page(header, 1);
  ASSERT_EQ(page.memory.SaveCacheFile(), 0);
  const std::string file = TempDir::Read(page.path);
  // One tile line of 4096 bytes, two palette entries of 3, the count and the trailer.
  ASSERT_EQ(file.size(), 4096u + 6 + 4 + 20);
  EXPECT_EQ(file.substr(4096, 6), std::string("\x03\x02\x01\x06\x05\x04", 6));
  EXPECT_EQ(Int32At(file, 4096 + 6), 2);
  EXPECT_EQ(Int32At(file, 4096 + 10), 4);
}

TEST(PageCacheFileTest, PageWithoutLinesSavesOnlyItsTrailerAndLoadsWithoutTiles) {
  SavedPage page(PageHeader(eColorDepthGray8, 5000), 0);
  ASSERT_EQ(page.memory.SaveCacheFile(), 0);
  EXPECT_EQ(TempDir::Read(page.path), Trailer(2, 5000, 0, 200, 200));

  CMemory loaded;
  MemoryWriterOptions options;
  options.SetCachePath(page.path);
  ASSERT_EQ(loaded.m_writer.LoadCacheFile(options), 0);
  auto& storage = static_cast<CImage8*>(loaded.m_image.GetImage())->m_storage;
  EXPECT_EQ(storage.m_iTileCount, 0);
}

TEST(PageCacheFileTest, SavingTwiceAppendsASecondTrailerThatReadersUse) {
  ImageTransferHeader header = PageHeader(eColorDepthGray8, 10);
  SavedPage page(header, 2);
  ASSERT_EQ(page.memory.SaveCacheFile(), 0);
  ASSERT_EQ(page.memory.SaveCacheFile(), 0);
  // Two tile lines and two trailers of 20 bytes. The reader passes over the first trailer: it
  // looks at the last 20 bytes and needs just 8192 bytes of tiles before them.
  EXPECT_EQ(CPortFile::Size(page.path), 2 * 4096 + 40);
  ImageTransferHeader read;
  ASSERT_EQ(ReadPageCacheProperties(page.path, read), 0);
  EXPECT_EQ(read.length, 2);
}

TEST(PageCacheFileTest, LoadedPageHasItsHeaderAndEveryTileOnDisk) {
  ImageTransferHeader header = PageHeader(eColorDepthIndexed, 4097);
  header.dpiX = 150;
  header.dpiY = 75;
  header.paletteCount = 3;
  header.palette[2] = {7, 8, 9, 0xFF};
  SavedPage page(header, 600);
  ASSERT_EQ(page.memory.SaveCacheFile(), 0);

  // The loader keeps its default of 50 percent, so four tiles of total memory make a budget of
  // two.
  qx::testing::ScopedPageStoreTotalMemory total(4 * kTile8);  // budget of two tiles
  CMemory loaded;
  MemoryWriterOptions options;
  options.SetCachePath(page.path);
  ASSERT_EQ(loaded.m_writer.LoadCacheFile(options), 0);
  auto* image = dynamic_cast<CImageIndexed*>(loaded.m_image.GetImage());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->m_header.width, 4097);
  EXPECT_EQ(image->m_header.length, 600);
  EXPECT_EQ(image->m_header.dpiX, 150);
  EXPECT_EQ(image->m_header.dpiY, 75);
  EXPECT_EQ(image->m_header.paletteCount, 3);
  EXPECT_EQ(image->m_header.palette[2].blue, 7);
  EXPECT_EQ(image->m_header.palette[2].green, 8);
  EXPECT_EQ(image->m_header.palette[2].red, 9);

  // Rows of 256, 256 and 88 lines, every tile on disk, none in memory.
  auto& storage = image->m_storage;
  // 4097 pixels need a second column for a single pixel, and 600 lines need three rows.
  ASSERT_EQ(storage.m_iTileCount, 6);
  const int rowLines[] = {256, 256, 88};
  for (const auto& tile : storage.m_tiles) {
    // Slots run row by row with two columns, so slot 5 is in row 5 / 2 = 2, the one with 88 lines.
    EXPECT_EQ(tile->m_iLines, rowLines[tile->m_iSlot / 2]);
    EXPECT_TRUE(tile->m_bOnDisk);
    EXPECT_EQ(tile->m_pData, nullptr);
    EXPECT_FALSE(tile->m_bComplete);
    EXPECT_FALSE(tile->IsQueued());
  }
  EXPECT_EQ(storage.m_iResidentBytes, 0);

  // The pixels come from the file tile by tile, within the loaded page's budget.
  for (const auto& tile : storage.m_tiles) {
    // The compare comes after TileUnCached here, so the pin is held until the tile's bytes have
    // been looked at.
    tile->m_iPins += 1;
    storage.ReadFromDisk(tile.get());
    storage.TileUnCached(tile.get());
    EXPECT_EQ(CompareTileWithPattern(storage, *tile, 3), "");
    tile->m_iPins -= 1;
    EXPECT_LE(storage.m_iResidentBytes, 3 * kTile8);
  }
}

TEST(PageCacheFileTest, LoadedPageNeverWritesOrDeletesItsFile) {
  SavedPage page(PageHeader(eColorDepthGray8, 300), 20);
  ASSERT_EQ(page.memory.SaveCacheFile(), 0);
  const std::string saved = TempDir::Read(page.path);
  {
    CMemory loaded;
    MemoryWriterOptions options;  // removeCacheFile set, as by default
    options.SetCachePath(page.path);
    ASSERT_EQ(loaded.m_writer.LoadCacheFile(options), 0);
    // Saving a loaded page succeeds but adds no second trailer, unlike saving a written page
    // twice.
    EXPECT_EQ(loaded.SaveCacheFile(), 0);
    EXPECT_EQ(loaded.Clear(), 0);
  }
  EXPECT_TRUE(TempDir::Read(page.path) == saved);
}

TEST(PageCacheFileTest, WrittenPageRemovesOnlyAFileItCreated) {
  TempDir dir;
  const std::string path = dir.Write("other.cache", "not this page's");
  {
    CMemory memory;  // removeCacheFile set; the page fits its budget and is not saved
    memory.m_writer.m_options.SetCachePath(path);
    ASSERT_EQ(memory.m_writer.OpenPage(PageHeader(eColorDepthGray8, 10)).code, 0);
    memory.m_writer.ClosePage();
  }
  // The path alone gives no right to the file: the page wrote nothing there, so nothing is
  // removed.
  EXPECT_EQ(TempDir::Read(path), "not this page's");
  {
    CMemory memory;
    memory.m_writer.m_options.SetCachePath(path);
    ASSERT_EQ(memory.m_writer.OpenPage(PageHeader(eColorDepthGray8, 10)).code, 0);
    memory.m_writer.ClosePage();
    ASSERT_EQ(memory.SaveCacheFile(), 0);  // now it is this page's file
  }
  EXPECT_FALSE(CPortFile::Exists(path));
}

// ---------------------------------------------------------------------------------
// Reading the trailer of files made by hand.

struct PropertiesCase {
  const char* name;
  std::string content;
  std::uint32_t code;      // of reading the trailer
  std::uint32_t loadCode;  // of the writer's load
};

// Found by GoogleTest when it prints a parameter, so a failed case shows its name instead of raw
// bytes.
void PrintTo(const PropertiesCase& c, std::ostream* os) { *os << c.name; }

class ReadCachePropertiesTest : public ::testing::TestWithParam<PropertiesCase> {};

// Entry i is the bytes i, i + 1, i + 2, so Palette(2) is 0 1 2 1 2 3.
std::string Palette(int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    bytes += {static_cast<char>(i), static_cast<char>(i + 1), static_cast<char>(i + 2)};
  }
  return bytes;
}

TEST_P(ReadCachePropertiesTest, ReturnsTheCodeOfTheFile) {
  TempDir dir;
  const std::string path = dir.Write("hand.cache", GetParam().content);
  ImageTransferHeader header;
  EXPECT_EQ(static_cast<std::uint32_t>(ReadPageCacheProperties(path, header)), GetParam().code);
  CMemory memory;
  MemoryWriterOptions options;
  options.SetCachePath(path);
  EXPECT_EQ(static_cast<std::uint32_t>(memory.m_writer.LoadCacheFile(options)), GetParam().loadCode);
  // Covers only codes from the trailer itself. Where reading succeeds and the load fails, as for
  // WidthZeroWithLines, the image is not looked at.
  if (GetParam().code != 0) {
    EXPECT_EQ(memory.m_image.GetImage(), nullptr);  // refused before any page was made
  }
}

// The short files at the end work out like this: 8182 tile bytes and a trailer of 20 make 8202,
// which is more than the 8192 needed until the trailer is taken off. The indexed one has 8189 + 6
// + 4 + 20 = 8219 bytes; without the trailer alone 8199 would pass, without all 30 bytes 8189 does
// not. IndexedCountWithoutItsPalette is 30 bytes long, and its count of 3 asks for a seek 33 bytes
// back, hence code 4 and not 5.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadCachePropertiesTest,
    ::testing::Values(
        PropertiesCase{"ShorterThanTheTrailer", std::string(19, '\0'), 0x844C0004, 0x844C0004},
        PropertiesCase{"Empty", "", 0x844C0004, 0x844C0004},
        PropertiesCase{"GrayTrailerAloneWithoutCount", Trailer(2, 10, 0), 0, 0},
        PropertiesCase{"IndexedCount256", Palette(256) + Int32Bytes(256) + Trailer(4, 10, 0), 0, 0},
        PropertiesCase{"IndexedCount300", Palette(300) + Int32Bytes(300) + Trailer(4, 10, 0), 0x844C0006, 0x844C0006},
        PropertiesCase{"IndexedCountNegative", Int32Bytes(-1) + Trailer(4, 10, 0), 0x844C0006, 0x844C0006},
        PropertiesCase{"IndexedCountWithoutItsPalette", Palette(2) + Int32Bytes(3) + Trailer(4, 10, 0), 0x844C0004, 0x844C0004},
        PropertiesCase{"IndexedTrailerWithoutCount", Trailer(4, 10, 0), 0x844C0004, 0x844C0004},
        // A trailer describing more tiles than the file holds.
        PropertiesCase{"LengthPastTheFile", std::string(4096, 'x') + Trailer(2, 4096, 2), 0x844C0005, 0x844C0005},
        PropertiesCase{"HugeLength", Trailer(3, 100, 0x7FFFFFFF), 0x844C0005, 0x844C0005},
        PropertiesCase{"HugeWidth", Trailer(3, 0x7FFFFFFF, 0), 0x844C0007, 0x844C0007},
        PropertiesCase{"NegativeWidth", Trailer(2, -5, 1), 0x844C0007, 0x844C0007},
        PropertiesCase{"NegativeLength", Trailer(2, 5, -1), 0x844C0007, 0x844C0007},
        PropertiesCase{"WidthZeroWithLines", Trailer(2, 0, 5), 0, 0x844C0007},
        PropertiesCase{"SixteenBitPage", Trailer(5, 10, 0), 0, 0x844C0009},
        PropertiesCase{"ExactlyTheTilesItDescribes", std::string(2 * 4096, 'x') + Trailer(2, 100, 2), 0, 0},
        // Short by fewer bytes than the trailer (or the palette block) itself: those
        // bytes are not tile data.
        PropertiesCase{"TilesShortByLessThanTheTrailer", std::string(2 * 4096 - 10, 'x') + Trailer(2, 100, 2),
                       0x844C0005, 0x844C0005},
        PropertiesCase{"IndexedTilesShortByLessThanItsPalette",
                       std::string(2 * 4096 - 3, 'x') + Palette(2) + Int32Bytes(2) + Trailer(4, 100, 2), 0x844C0005,
                       0x844C0005}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadCachePropertiesTest, MissingFileCannotBeOpened) {
  TempDir dir;
  ImageTransferHeader header;
  EXPECT_EQ(ReadPageCacheProperties(dir.File("missing"), header), static_cast<std::int32_t>(0x844C0003));
}

TEST(ReadCachePropertiesTest, KeepsTheCallersPaletteBeyondTheFilesEntries) {
  TempDir dir;
  const std::string path = dir.Write("hand.cache", std::string("\x30\x20\x10", 3) + Int32Bytes(1) + Trailer(4, 10, 0));
  ImageTransferHeader header;
  header.palette[0].reserved = 0x42;
  ASSERT_EQ(ReadPageCacheProperties(path, header), 0);
  EXPECT_EQ(header.paletteCount, 1);
  EXPECT_EQ(header.palette[0].red, 0x30);
  EXPECT_EQ(header.palette[0].green, 0x20);
  EXPECT_EQ(header.palette[0].blue, 0x10);
  // The file has no byte for this member, so the caller's value stays.
  EXPECT_EQ(header.palette[0].reserved, 0x42);
  // Entry 1 lies past the file's count of one and keeps the default the header was made with.
  EXPECT_EQ(header.palette[1].red, 0xFF);
}

// Largest block the page store asks of the memory hooks while they are installed.
std::uint64_t g_largestBlock = 0;
// Alloc and realloc note the size before passing the request to the C heap, so one that fails
// counts too.
void* TrackingAlloc(tMemoryType, unsigned int size) {
  g_largestBlock = std::max<std::uint64_t>(g_largestBlock, size);
  return std::malloc(size);
}
void* TrackingRealloc(tMemoryType, void* block, unsigned int size) {
  g_largestBlock = std::max<std::uint64_t>(g_largestBlock, size);
  return std::realloc(block, size);
}
void TrackingFree(tMemoryType, void* block) { std::free(block); }

TEST(ReadCachePropertiesTest, CorruptTrailerAllocatesNothingSizedByIt) {
  TempDir dir;
  g_largestBlock = 0;
  // The hooks are global, so they are set for the loop only and put back to null below. Each
  // CMemory dies inside the loop, while the matching free is still installed.
  g_fpAlloc = TrackingAlloc;
  g_fpRealloc = TrackingRealloc;
  g_fpFree = TrackingFree;
  // The first fails on its width. The second is narrow enough, as 1000000 is below 1048576, but
  // has no tile data at all; the third holds 3 of its 2147483647 lines.
  for (const std::string& content : {Trailer(3, 0x7FFFFFFF, 0), Trailer(3, 1000000, 1000000),
                                     std::string(3 * 12288, 'x') + Trailer(3, 4096, 0x7FFFFFFF)}) {
    const std::string path = dir.Write("corrupt.cache", content);
    CMemory memory;
    MemoryWriterOptions options;
    options.SetCachePath(path);
    EXPECT_NE(memory.m_writer.LoadCacheFile(options), 0);
  }
  g_fpAlloc = nullptr;
  g_fpRealloc = nullptr;
  g_fpFree = nullptr;
  // The bound is the size of one full 8-bit tile.
  EXPECT_LT(g_largestBlock, 1u << 20);
}

TEST(PageCacheFileTest, SaveReportsATileThatCannotBeWritten) {
  TempDir dir;
  CMemory memory;
  memory.m_writer.m_options.SetCachePath(dir.File("page.cache"));
  const ImageTransferHeader header = PageHeader(eColorDepthGray8, 50);
  ASSERT_EQ(memory.m_writer.OpenPage(header).code, 0);
  qx::testing::SubmitPatternLines(memory.m_image, header, 0, 10, 1);
  memory.m_writer.ClosePage();
  {
    qx::testing::ScopedFileSizeLimit full(0);  // no write reaches the cache file
    // Nothing forced the tile out before, so the save is what writes it, and the failure must come
    // back as the save's own result.
    EXPECT_EQ(memory.SaveCacheFile(), static_cast<std::int32_t>(0x844C0008));
  }
  auto& storage = static_cast<CImage8*>(memory.m_image.GetImage())->m_storage;
  EXPECT_FALSE(storage.m_tiles[0]->m_bOnDisk);  // not taken for a tile in the file
  EXPECT_NE(storage.m_tiles[0]->m_pData, nullptr);
}

}  // namespace
}  // namespace QX
