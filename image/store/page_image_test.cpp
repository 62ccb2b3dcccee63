/*
 * Checks the page images and their CAbstractImage holder from the outside: the memory budget, the
 * image type chosen for each depth, who owns the line buffer at each stage, line counting, and the
 * arithmetic of sample blending and the 1-bit average table. Most tests open small pages through
 * CAbstractImage; the arithmetic ones build a page image directly, since GetBytes and SetAverage
 * need no open page. Where the budget matters, a scoped object fixes the total memory first, so
 * that the expected figures do not depend on the machine.
 */
#include "image/store/page_image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "image/image_result_codes.h"
#include "testing/page_pattern.h"
#include "testing/page_store_budget.h"
#include "testing/temp_dir.h"

namespace QX {
namespace {

using qx::testing::PageHeader;
using qx::testing::ScopedPageStoreTotalMemory;

// Values below 1 count as 1 percent and values above 99 as 99, so 0.5 gives 1,000,000 bytes and
// 150 gives 99,000,000. NaN falls to the lower limit, which a clamp built on plain comparisons has
// to arrange on purpose, because every ordered comparison with NaN is false.
TEST(PageMemoryBudgetTest, ClampsThePercentToOneToNinetyNine) {
  // 10^8 bytes: every product below is exact or rounds to the figure given.
  ScopedPageStoreTotalMemory total(100000000);
  const struct {
    float percent;
    std::int64_t budget;
  } cases[] = {
      {0.5f, 1000000},   {1.0f, 1000000},  {-5.0f, 1000000}, {std::numeric_limits<float>::quiet_NaN(), 1000000},
      {25.0f, 25000000}, {50.0f, 50000000}, {99.0f, 99000000}, {150.0f, 99000000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PageMemoryBudget(c.percent), c.budget) << "percent " << c.percent;
  }
}

// The budget is set by the constructor, so no page is opened: 25 percent of 100,000,000 is
// 25,000,000.
TEST(PageMemoryBudgetTest, EveryPageImageTakesItsBudgetFromItsOptions) {
  ScopedPageStoreTotalMemory total(100000000);
  MemoryWriterOptions options;
  options.memoryPercent = 25.0f;
  CImage24 image(options, false);
  EXPECT_EQ(image.m_storage.m_iBudget, 25000000);
}

TEST(AbstractImageTest, CreatesThePageImageOfEachStoredDepth) {
  CAbstractImage image;
  MemoryWriterOptions options;
  const std::int64_t generation = image.m_iGeneration;
  ASSERT_EQ(image.OpenPage(options, PageHeader(eColorDepthBW, 9), false), 0);
  EXPECT_NE(dynamic_cast<CImage1*>(image.GetImage()), nullptr);
  ASSERT_EQ(image.OpenPage(options, PageHeader(eColorDepthGray8, 9), false), 0);
  EXPECT_NE(dynamic_cast<CImage8*>(image.GetImage()), nullptr);
  // CImageIndexed derives from CImage8, so the cast to CImage8 alone would also accept an indexed
  // page.
  EXPECT_EQ(dynamic_cast<CImageIndexed*>(image.GetImage()), nullptr);
  ASSERT_EQ(image.OpenPage(options, PageHeader(eColorDepthRGB24, 9), false), 0);
  EXPECT_NE(dynamic_cast<CImage24*>(image.GetImage()), nullptr);
  ASSERT_EQ(image.OpenPage(options, PageHeader(eColorDepthIndexed, 9), false), 0);
  EXPECT_NE(dynamic_cast<CImageIndexed*>(image.GetImage()), nullptr);
  // Every page discards the one before and advances the generation.
  EXPECT_EQ(image.m_iGeneration, generation + 4);
}

// The first page is opened and closed on purpose: that leaves a page image in place for the
// refused open to discard, while the own line buffer is already freed. Each depth starts with a
// new CAbstractImage, so no state carries over.
TEST(AbstractImageTest, RefusesSixteenAndFortyEightBitPagesAndLeavesNoPage) {
  for (const std::int32_t depth : {0, 5, 6, 7}) {
    CAbstractImage image;
    MemoryWriterOptions options;
    ASSERT_EQ(image.OpenPage(options, PageHeader(eColorDepthGray8, 100), false), 0);
    image.ClosePage();
    ASSERT_EQ(image.GetLine(), nullptr);  // the closed page has no line buffer

    ImageTransferHeader header = PageHeader(eColorDepthGray8, 100);
    // The raw number is cast because some of the depths tried may have no enumerator of their own.
    header.colorDepth = static_cast<ColorDepthType>(depth);
    EXPECT_EQ(image.OpenPage(options, header, false), static_cast<std::int32_t>(0x844C0009)) << "depth " << depth;
    EXPECT_EQ(image.GetImage(), nullptr);
    // Without a page the own line buffer is handed out: here the one the first page's
    // open made and its close freed.
    EXPECT_EQ(image.GetLine(), nullptr);
    image.SubmitLine();  // nothing happens without a page
    image.Flush();
    image.ClosePage();
  }
}

// The first page is not closed here, so its own buffer is still there when the second open is
// refused. The refusal discards the page but returns before a new buffer is made, and the same
// pointer comes back.
TEST(AbstractImageTest, KeepsItsOwnLineBufferForTheTimeWithoutAPage) {
  CAbstractImage image;
  MemoryWriterOptions options;
  EXPECT_EQ(image.GetLine(), nullptr);
  ASSERT_EQ(image.OpenPage(options, PageHeader(eColorDepthGray8, 100), false), 0);
  unsigned char* own = image.m_pLine.get();
  ASSERT_NE(own, nullptr);
  EXPECT_NE(image.GetLine(), own);  // with a page, the page image's buffer
  ImageTransferHeader header = PageHeader(eColorDepthGray8, 100);
  header.colorDepth = eColorDepthGray16;
  ASSERT_NE(image.OpenPage(options, header, false), 0);
  EXPECT_EQ(image.GetLine(), own);
}

// A page opened for writing starts at length 0 whatever its header says, here 500, and each
// submitted line adds one. A page opened for loading keeps the 500, since its lines are not
// submitted again.
TEST(AbstractImageTest, WrittenPageCountsItsLinesAndLoadedPageKeepsItsLength) {
  CAbstractImage image;
  MemoryWriterOptions options;
  const ImageTransferHeader header = PageHeader(eColorDepthGray8, 10, 500);
  ASSERT_EQ(image.OpenPage(options, header, false), 0);
  EXPECT_EQ(image.GetImage()->m_header.length, 0);
  qx::testing::SubmitPatternLines(image, header, 0, 3, 1);
  EXPECT_EQ(image.GetImage()->m_header.length, 3);

  // Built with load false, so the constructor looks for no cache file; only OpenPage is told that
  // the page is being loaded.
  CImage8 loaded(options, false);  // OpenPage with load set keeps the header's length
  ASSERT_EQ(loaded.OpenPage(header, true), 0);
  EXPECT_EQ(loaded.m_header.length, 500);
}

TEST(AbstractImageTest, PageOfWidthZeroHasNoColumnsAndCannotTakeALine) {
  CAbstractImage image;
  MemoryWriterOptions options;
  ASSERT_EQ(image.OpenPage(options, PageHeader(eColorDepthGray8, 0), false), 0);
  // The static cast holds because a gray 8 header creates a CImage8. The reference stays valid as
  // long as the page is not discarded.
  auto& storage = static_cast<CImage8*>(image.GetImage())->m_storage;
  EXPECT_EQ(storage.m_iColumns, 0);
  EXPECT_EQ(storage.m_iLineBytes, 0);
  EXPECT_THROW(image.SubmitLine(), std::bad_alloc);
  image.Flush();  // a page without lines: nothing to do
  EXPECT_EQ(storage.m_iTileCount, 0);
}

// The page image's constructor throws before the image is moved into m_pImage, and the previous
// page was already discarded, so the holder is left empty.
TEST(AbstractImageTest, LoadingAMissingCacheFileThrowsAndLeavesNoPage) {
  qx::testing::TempDir dir;
  CAbstractImage image;
  MemoryWriterOptions options;
  ASSERT_TRUE(options.SetCachePath(dir.File("missing.cache")));
  try {
    image.OpenPage(options, PageHeader(eColorDepthGray8, 10, 10), true);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to open Memory cache file.");
  }
  EXPECT_EQ(image.GetImage(), nullptr);
}

// The count is of bytes read back, not stored: a 1-bit page packs eight pixels into a byte but
// gives one byte per pixel here, and RGB 24 gives three.
TEST(PageImageTest, GetBytesCountsTheBytesTheReadBackWrites) {
  MemoryWriterOptions options;
  const CImage1 bw(options, false);
  const CImage8 gray(options, false);
  const CImageIndexed indexed(options, false);
  const CImage24 colour(options, false);
  EXPECT_EQ(bw.GetBytes(1, 1), 1);
  EXPECT_EQ(gray.GetBytes(1, 1), 1);
  EXPECT_EQ(indexed.GetBytes(1, 1), 1);
  EXPECT_EQ(colour.GetBytes(1, 1), 3);
  // In 64-bit arithmetic: the product exceeds 32 bits.
  EXPECT_EQ(gray.GetBytes(100000, 100000), 10000000000LL);
  EXPECT_EQ(bw.GetBytes(100000, 100000), 10000000000LL);
  EXPECT_EQ(colour.GetBytes(100000, 100000), 30000000000LL);
}

TEST(PageImageTest, SetAverageWeighsFourSamples) {
  MemoryWriterOptions options;
  CImage8 gray(options, false);
  CImageIndexed indexed(options, false);
  // Each set of weights adds up to 65536, so the result is the weighted sum divided by 65536. In
  // the third case 245,760 + 163,840 + 737,280 + 327,680 = 1,474,560, which is 22.5 and becomes
  // 22. Equal samples must come back unchanged, as 255 and 254 do.
  const struct {
    std::uint8_t samples[4];
    int weights[4];
    std::uint8_t expected;
  } cases[] = {
      {{255, 255, 255, 255}, {16384, 16384, 16384, 16384}, 255},  // 0xFF0000 is above 0xFEFFFF
      {{10, 20, 30, 40}, {65536, 0, 0, 0}, 10},
      {{10, 20, 30, 40}, {24576, 8192, 24576, 8192}, 22},  // truncated, not rounded
      {{254, 254, 254, 254}, {16384, 16384, 16384, 16384}, 254},
  };
  for (const auto& c : cases) {
    Pixel8 samples[4] = {{c.samples[0]}, {c.samples[1]}, {c.samples[2]}, {c.samples[3]}};
    int weights[4] = {c.weights[0], c.weights[1], c.weights[2], c.weights[3]};
    Pixel8 out{0};
    gray.SetAverage(&out, samples, weights);
    EXPECT_EQ(out.value, c.expected);
    // The indexed image inherits the gray 8 blend, so the same results are expected when it is
    // called directly.
    Pixel8 outIndexed{0};
    indexed.SetAverage(&outIndexed, samples, weights);
    EXPECT_EQ(outIndexed.value, c.expected);
  }
}

TEST(PageImageTest, SetAverageOfColourWeighsEachByteApart) {
  MemoryWriterOptions options;
  CImage24 colour(options, false);
  // Only samples 0 and 2 carry weight, one half each. The first byte is (0 + 255) / 2 = 127.5,
  // truncated to 127; the second is 100 on both sides; the third is (200 + 0) / 2 = 100 exactly.
  Pixel24 samples[4] = {{{0, 100, 200}}, {{0, 100, 200}}, {{255, 100, 0}}, {{255, 100, 0}}};
  int weights[4] = {32768, 0, 32768, 0};  // halfway along the line
  Pixel24 out{};
  colour.SetAverage(&out, samples, weights);
  EXPECT_EQ(out.bytes[0], 127);
  EXPECT_EQ(out.bytes[1], 100);
  EXPECT_EQ(out.bytes[2], 100);
}

// The message is compared as well as the type, because std::runtime_error is also thrown for other
// failures, such as a cache file that cannot be opened.
TEST(PageImageTest, SetAverageOfBlackAndWhiteIsNotImplemented) {
  MemoryWriterOptions options;
  CImage1 bw(options, false);
  Pixel1 samples[4] = {};
  int weights[4] = {65536, 0, 0, 0};
  Pixel1 out{};
  try {
    bw.SetAverage(&out, samples, weights);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The method or operation is not implemented.");
  }
}

// The single entries show the edges: 255 x 1 / 2 truncates to 127, 255 x 254 / 255 is exactly 254,
// and cells outside the filled triangle keep the constructor's zero.
TEST(PageImageTest, BlackAndWhitePageFillsItsAverageTable) {
  MemoryWriterOptions options;
  CImage1 bw(options, false);
  EXPECT_EQ(bw.m_averageTable[1][1], 0);  // zero until a page is opened
  ASSERT_EQ(bw.OpenPage(PageHeader(eColorDepthBW, 100), false), 0);
  EXPECT_EQ(bw.m_averageTable[1][1], 255);
  EXPECT_EQ(bw.m_averageTable[2][1], 127);
  EXPECT_EQ(bw.m_averageTable[255][254], 254);
  EXPECT_EQ(bw.m_averageTable[3][0], 0);
  EXPECT_EQ(bw.m_averageTable[0][0], 0);  // row 0 and k > d stay 0
  EXPECT_EQ(bw.m_averageTable[3][4], 0);
  // Repeats the whole triangle in floating point. The floor agrees with integer division because
  // nothing is negative, and a quotient that is not whole lies at least 1/255 from the next
  // integer, far more than a double's rounding error.
  for (int d = 1; d < 256; ++d) {
    for (int k = 0; k <= d; ++k) {
      ASSERT_EQ(bw.m_averageTable[d][k], static_cast<int>(std::floor(255.0 * k / d))) << d << "," << k;
    }
  }
}

}  // namespace
}  // namespace QX
