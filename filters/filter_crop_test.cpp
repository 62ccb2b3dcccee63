/*
 * Checks the crop stage against independent results and at its limits. Whole pages are compared
 * with ImageMagick's crop, and the 1-bit copy with a plain loop over single bits. Other tests
 * drive the stage call by call into a CaptureReceiver to see when lines leave the ring, which
 * margins are refused and when changed options count. The shared filter contract is then run on a
 * 24-bit and a 1-bit case.
 */
#include "filters/filter_crop.h"

#include <gtest/gtest.h>

#include "testing/capture_receiver.h"
#include "testing/filter_contract.h"
#include "testing/filter_oracle.h"
#include "testing/page_pattern.h"

namespace {

using qx::testing::FilterContract;
using qx::testing::PageHeader;
using qx::testing::PlayThrough;

QX::CFilterCrop Crop(int left, int top, int right, int bottom) {
  QX::CFilterCrop stage;
  stage.m_options = {left, top, right, bottom};
  return stage;
}

TEST(CFilterCrop, MatchesImageMagickCrop) {
  if (!qx::testing::HaveProgram("convert")) GTEST_SKIP() << "ImageMagick is not installed";
  struct Row {
    QX::ColorDepthType depth;
    int width, length, left, top, right, bottom;
  };
  // The 1-bit rows take different copy paths: left 8 is a whole byte and needs no shift, left 3
  // gives 69 bits or 9 bytes for the byte loop, and 600 pixels less 200 give 50 bytes for the
  // sixteen-byte blocks.
  const Row rows[] = {
      {QX::eColorDepthGray8, 100, 40, 10, 5, 10, 5},  {QX::eColorDepthRGB24, 50, 30, 2, 0, 7, 3},
      {QX::eColorDepthBW, 77, 20, 3, 2, 5, 1},        {QX::eColorDepthBW, 64, 12, 8, 1, 13, 0},
      {QX::eColorDepthBW, 13, 9, 0, 0, 1, 2},         {QX::eColorDepthIndexed, 9, 9, 4, 4, 4, 4},
      // Lines of 16 bytes and more: sixteen-byte blocks and an overlapping last block.
      {QX::eColorDepthBW, 600, 6, 100, 1, 100, 1},    {QX::eColorDepthBW, 203, 5, 5, 0, 0, 0},
  };
  for (const Row& r : rows) {
    // The stage must cut the same lines in both cases, although with length 0 it learns where the
    // page ends only when the lines stop.
    for (int length : {r.length, 0}) {  // announced, and open
      QX::CFilterCrop stage = Crop(r.left, r.top, r.right, r.bottom);
      const auto run = PlayThrough(stage, PageHeader(r.depth, r.width, length), r.length);
      ASSERT_EQ(run.result.code, 0);
      const int w = r.width - r.left - r.right, h = r.length - r.top - r.bottom;
      EXPECT_EQ(run.output.width, w);
      EXPECT_EQ(run.output.length, length == 0 ? 0 : h);
      // The geometry is size then offset, so the first row asks for 80x30+10+5; +repage drops the
      // canvas offset that a crop otherwise leaves in the image.
      const auto expected = qx::testing::Magick(qx::testing::LinesToRaster(r.depth, r.width, run.input),
                                                "-crop " + std::to_string(w) + "x" + std::to_string(h) + "+" +
                                                    std::to_string(r.left) + "+" + std::to_string(r.top) + " +repage");
      EXPECT_EQ(qx::testing::CompareRasters(qx::testing::LinesToRaster(r.depth, w, run.lines), expected), "")
          << r.depth << " " << r.width;
    }
  }
}

TEST(CFilterCrop, ClearsTheBitsPastTheWidthOfAOneBitLine) {
  QX::CFilterCrop stage = Crop(3, 0, 0, 0);
  const auto run = PlayThrough(stage, PageHeader(QX::eColorDepthBW, 20, 4), 4);
  ASSERT_EQ(run.lineCount, 4);
  for (int y = 0; y < 4; ++y) EXPECT_EQ(run.lines[y * 3 + 2] & 0x0F, 0) << y;  // 17 bits: 7 unused
  // Bits count from the most significant end, so input bit 3 is reached by shifting right by 4.
  EXPECT_EQ(run.lines[0] >> 7, (run.input[0] >> 4) & 1);  // output bit 0 is input bit 3
}

// Widths up to 1,000 bits cover the byte loop of short copies, the fixed blocks of copies
// up to 80 bytes and the block loop past them.
TEST(CopyBits, MatchesABitByBitCopyForEveryOffsetAndWidth) {
  std::vector<std::uint8_t> source(128);
  // The factor 37 is odd, so all 128 bytes differ and a copy that starts at the wrong byte cannot
  // match by chance.
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (int first = 0; first < 24; ++first) {
    // A step of 7 takes the width through every remainder modulo 8, and the bound of 1000 bits
    // keeps the copy inside the 1024 bits of the source.
    for (int width = 1; width + first <= 1000; width += 7) {
      // The output starts as 0xAA, so a byte that is never written, or unused bits left uncleared,
      // differ from the expected zeros.
      std::vector<std::uint8_t> out((width + 7) / 8, 0xAA), expected((width + 7) / 8, 0);
      for (int i = 0; i < width; ++i) {
        if ((source[(first + i) / 8] >> (7 - (first + i) % 8)) & 1) expected[i / 8] |= 0x80 >> (i % 8);
      }
      QX::CopyBits(out.data(), source.data(), static_cast<std::int64_t>(source.size()), first, width);
      ASSERT_EQ(out, expected) << first << " " << width;
      // With the fit stage's fill, the bits of the last byte past the width are set.
      QX::BitCopyPlan white = QX::PlanBitCopy(static_cast<std::int64_t>(source.size()), first, width);
      // For width 22 the last byte holds 6 used bits: lastMask is 0xFC and the fill 0x03. A width
      // that is a multiple of 8 has mask 0xFF and so no fill.
      white.lastFill = static_cast<unsigned char>(~white.lastMask);
      // Shifting by 8 for a full last byte gives 0, so nothing is added to the expected value
      // there.
      expected.back() |= static_cast<std::uint8_t>(0xFFu >> (width % 8 == 0 ? 8 : width % 8));
      QX::CopyBits(out.data(), source.data(), white);
      ASSERT_EQ(out, expected) << first << " " << width << " white";
    }
  }
}

TEST(CFilterCrop, WithoutAPageLineCallsFailAndNothingGoesDownstream) {
  QX::CFilterCrop stage = Crop(1, 1, 1, 1);
  qx::testing::CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  EXPECT_EQ(stage.GetLine(), nullptr);
  EXPECT_EQ(stage.SubmitLine().code, QX::FilterErrorCode(1017));
  // After a page has closed as well.
  ASSERT_EQ(stage.OpenPage(PageHeader(QX::eColorDepthBW, 20, 4)).code, 0);
  // The lines are submitted without refilling the slot, since only the calls matter here.
  for (int y = 0; y < 4; ++y) ASSERT_EQ(stage.SubmitLine().code, 0);
  ASSERT_EQ(stage.ClosePage().code, 0);
  // The count is taken after ClosePage so that the refused SubmitLine below can be shown to add no
  // downstream call.
  const std::size_t calls = receiver.Calls().size();
  EXPECT_EQ(stage.GetLine(), nullptr);
  EXPECT_EQ(stage.SubmitLine().code, QX::FilterErrorCode(1017));
  EXPECT_EQ(receiver.Calls().size(), calls);
}

TEST(CFilterCrop, SendsTheFirstLineWhenBottomMoreLinesHaveArrived) {
  QX::CFilterCrop stage = Crop(0, 5, 0, 5);
  qx::testing::CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  ASSERT_EQ(stage.OpenPage(PageHeader(QX::eColorDepthGray8, 4, 100)).code, 0);
  EXPECT_EQ(receiver.Headers().back().length, 90);
  // Each line carries its own number in its first byte, which later tells which line came out.
  // These ten equal top + bottom, so all are held or dropped.
  for (int i = 0; i < 10; ++i) {
    stage.GetLine()[0] = static_cast<unsigned char>(i);
    ASSERT_EQ(stage.SubmitLine().code, 0);
  }
  EXPECT_EQ(receiver.LineCount(), 0);
  stage.GetLine()[0] = 10;
  ASSERT_EQ(stage.SubmitLine().code, 0);
  ASSERT_EQ(receiver.LineCount(), 1);
  EXPECT_EQ(receiver.Line(0)[0], 5);
}

TEST(CFilterCrop, RefusesMarginsThatLeaveNothing) {
  struct Row {
    int left, top, right, bottom, length, row;
  };
  // Margins that add up to exactly the width or length are refused as well, since 50 + 50 of 100
  // pixels leaves none. The row with length 0 shows that a negative margin is refused even when
  // the length is open.
  const Row rows[] = {
      {50, 0, 50, 0, 10, 1026}, {-1, 0, 0, 0, 10, 1026}, {0, 0, -1, 0, 10, 1026},
      {0x7FFFFFFF, 0, 0x7FFFFFFF, 0, 10, 1026},  // would wrap in 32 bits
      {0, 5, 0, 5, 10, 1027},   {0, -1, 0, 0, 10, 1027}, {0, 0, 0, -1, 0, 1027},
      {0, 0x7FFFFFFF, 0, 0x7FFFFFFF, 10, 1027},
  };
  for (const Row& r : rows) {
    QX::CFilterCrop stage = Crop(r.left, r.top, r.right, r.bottom);
    qx::testing::CaptureReceiver receiver;
    stage.SetReceiver(&receiver);
    EXPECT_EQ(stage.OpenPage(PageHeader(QX::eColorDepthGray8, 100, r.length)).code, QX::FilterErrorCode(r.row));
    EXPECT_EQ(receiver.Count(qx::testing::Call::OpenPage), 0);
  }
}

TEST(CFilterCrop, AnOpenPageOfExactlyTopPlusBottomLinesSendsNothing) {
  QX::CFilterCrop stage = Crop(0, 2, 0, 3);
  // The header's length is 0, so OpenPage cannot refuse the page and the result depends on the
  // count at ClosePage: 5 lines meet 2 + 3, while the 4 of the second run do not.
  auto run = PlayThrough(stage, PageHeader(QX::eColorDepthGray8, 8, 0), 5);
  EXPECT_EQ(run.result.code, 0);
  EXPECT_EQ(run.lineCount, 0);
  run = PlayThrough(stage, PageHeader(QX::eColorDepthGray8, 8, 0), 4);
  EXPECT_EQ(run.result.code, QX::FilterErrorCode(1027));
}

TEST(CFilterCrop, OptionsTakeEffectAtTheNextPage) {
  QX::CFilterCrop stage = Crop(1, 0, 0, 0);
  qx::testing::CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  ASSERT_EQ(stage.OpenPage(PageHeader(QX::eColorDepthGray8, 4, 1)).code, 0);
  // The open page keeps the byte offset worked out at OpenPage, so its line still loses one pixel;
  // the next header shows the new margin as 4 - 2 = 2.
  stage.m_options.left = 2;
  std::copy_n("\1\2\3\4", 4, stage.GetLine());
  ASSERT_EQ(stage.SubmitLine().code, 0);
  EXPECT_EQ(receiver.Line(0), (std::vector<std::uint8_t>{2, 3, 4}));
  ASSERT_EQ(stage.ClosePage().code, 0);
  ASSERT_EQ(stage.OpenPage(PageHeader(QX::eColorDepthGray8, 4, 1)).code, 0);
  EXPECT_EQ(receiver.Headers().back().width, 2);
}

qx::testing::FilterContractCase CropCase(QX::ColorDepthType depth) {
  qx::testing::FilterContractCase c;
  c.name = depth == QX::eColorDepthBW ? "CropBW" : "CropRGB";
  c.make = [] {
    auto stage = std::make_unique<QX::CFilterCrop>();
    stage->m_options = {3, 1, 2, 2};
    return stage;
  };
  c.page = PageHeader(depth, 21, 0);
  c.lines = 7;
  // Left 3 and right 2 use up all 5 pixels, which is the smallest sum that is refused.
  c.refused = PageHeader(depth, 5, 0);
  c.refusedRow = 1026;
  return c;
}

INSTANTIATE_TEST_SUITE_P(Crop, FilterContract, ::testing::Values(CropCase(QX::eColorDepthRGB24), CropCase(QX::eColorDepthBW)),
                         qx::testing::FilterContractName);

}  // namespace
