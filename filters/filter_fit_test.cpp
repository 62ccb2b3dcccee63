/*
 * Checks the fit stage by playing small pages through it and comparing what reaches the receiver.
 * Sizes and padding are held against ImageMagick's result for the same geometry, while the edge
 * cases use expected bytes worked out by hand. The last part hands the stage to the shared filter
 * contract suite, once for each line routine.
 */
#include "filters/filter_fit.h"

#include <gtest/gtest.h>

#include "testing/capture_receiver.h"
#include "testing/filter_contract.h"
#include "testing/filter_oracle.h"
#include "testing/page_pattern.h"

namespace {

using qx::testing::FilterContract;
using qx::testing::PageHeader;
using qx::testing::PlayThrough;

QX::CFilterFit Fit(int left, int top, int width, int length) {
  QX::CFilterFit stage;
  // The values follow the field order of FilterFitOptions. They take effect at OpenPage, so
  // setting them on a fresh stage is enough.
  stage.m_options = {left, top, width, length};
  return stage;
}

TEST(CFilterFit, MatchesImageMagickExtentWithWhitePadding) {
  if (!qx::testing::HaveProgram("convert")) GTEST_SKIP() << "ImageMagick is not installed";
  struct Row {
    QX::ColorDepthType depth;
    int inWidth, inLength, left, top, width, length;
  };
  // A width or length of 0 keeps the input's. In the second row top 5 skips 4 of 40 lines, so 36
  // are kept and 14 white ones follow to reach 50.
  const Row rows[] = {
      {QX::eColorDepthGray8, 100, 40, 10, 0, 80, 0},   {QX::eColorDepthGray8, 100, 40, 10, 5, 100, 50},
      {QX::eColorDepthRGB24, 30, 20, 3, 1, 40, 15},    {QX::eColorDepthIndexed, 12, 10, 0, 3, 5, 12},
      {QX::eColorDepthBW, 20, 10, 3, 0, 24, 0},        {QX::eColorDepthBW, 20, 10, 0, 0, 27, 14},
      {QX::eColorDepthBW, 77, 12, 13, 2, 50, 9},       {QX::eColorDepthBW, 77, 12, 8, 0, 100, 12},
      // Lines of 16 bytes and more: sixteen-byte blocks and an overlapping last block.
      {QX::eColorDepthBW, 600, 4, 3, 0, 597, 0},       {QX::eColorDepthBW, 203, 4, 11, 0, 300, 0},
  };
  for (const Row& r : rows) {
    QX::CFilterFit stage = Fit(r.left, r.top, r.width, r.length);
    const auto run = PlayThrough(stage, PageHeader(r.depth, r.inWidth, r.inLength), r.inLength);
    ASSERT_EQ(run.result.code, 0);
    const int w = r.width != 0 ? r.width : r.inWidth;
    // The stage counts lines from 1 but ImageMagick's offset counts from 0, so top 5 becomes
    // offset 4, and top 0 and 1 both become 0.
    const int skipped = r.top > 1 ? r.top - 1 : 0;
    const int h = r.length != 0 ? r.length : r.inLength - skipped;
    EXPECT_EQ(run.output.width, w);
    EXPECT_EQ(run.lineCount, h);
    // An extent with an offset cuts the page from that point and fills whatever lies outside the
    // picture with the background, which is the same skip, cut and pad in one step.
    const auto expected = qx::testing::Magick(
        qx::testing::LinesToRaster(r.depth, r.inWidth, run.input),
        "-background white -extent " + std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(r.left) +
            "+" + std::to_string(skipped));
    EXPECT_EQ(qx::testing::CompareRasters(qx::testing::LinesToRaster(r.depth, w, run.lines), expected), "")
        << r.depth << " " << r.inWidth << " " << r.width;
  }
}

TEST(CFilterFit, PadsOneBitLinesWhiteInsideTheLastInputByte) {
  // 20 input pixels fitted to 24: output bits 17..23 (input bits 20..23 of the last
  // input byte are not pixels) are white whatever the input byte held there.
  QX::CFilterFit stage = Fit(3, 0, 24, 0);
  qx::testing::CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  ASSERT_EQ(stage.OpenPage(PageHeader(QX::eColorDepthBW, 20, 1)).code, 0);
  unsigned char* in = stage.GetLine();
  // The four bits after pixel 19 are black here on purpose. If they were copied as pixels, output
  // bits 17 to 20 would be 0 and the last byte would not be 0x7F.
  in[0] = 0x00, in[1] = 0x00, in[2] = 0x00;
  ASSERT_EQ(stage.SubmitLine().code, 0);
  EXPECT_EQ(receiver.Line(0), (std::vector<std::uint8_t>{0x00, 0x00, 0x7F}));
}

TEST(CFilterFit, DefaultsPassEveryLineUnchanged) {
  QX::CFilterFit stage;
  const auto run = PlayThrough(stage, PageHeader(QX::eColorDepthRGB24, 13, 6), 6);
  EXPECT_EQ(run.output.width, 13);
  EXPECT_EQ(run.output.length, 6);
  EXPECT_EQ(run.lines, run.input);
}

TEST(CFilterFit, DropsLinesPastTheLengthAndPadsShortPages) {
  // The short page gets 100 white lines from the flush; the long one has its last 100 lines
  // accepted but not sent.
  for (auto [lines, sent] : {std::pair{400, 500}, {600, 500}}) {
    QX::CFilterFit stage = Fit(0, 0, 0, 500);
    const auto run = PlayThrough(stage, PageHeader(QX::eColorDepthGray8, 3, lines), lines);
    ASSERT_EQ(run.lineCount, sent);
    // A line is 3 gray pixels, 3 bytes, so 400 kept lines are 1200 of the 1500 output bytes. For
    // 600 lines the kept part is the whole output and the white check below runs over an empty
    // range.
    const std::size_t kept = static_cast<std::size_t>(std::min(lines, 500)) * 3;
    EXPECT_TRUE(std::equal(run.lines.begin(), run.lines.begin() + kept, run.input.begin()));
    EXPECT_TRUE(std::all_of(run.lines.begin() + kept, run.lines.end(), [](std::uint8_t b) { return b == 0xFF; }));
  }
}

TEST(CFilterFit, TopCountsFromOne) {
  for (auto [top, dropped] : {std::pair{0, 0}, {1, 0}, {5, 4}}) {
    QX::CFilterFit stage = Fit(0, top, 0, 0);
    const auto run = PlayThrough(stage, PageHeader(QX::eColorDepthGray8, 2, 10), 10);
    EXPECT_EQ(run.lineCount, 10 - dropped);
    // Two bytes a line: with top 5 the output must start at input byte 8, the fifth line.
    EXPECT_TRUE(std::equal(run.lines.begin(), run.lines.end(), run.input.begin() + 2 * dropped)) << top;
  }
}

TEST(CFilterFit, RefusesDepthsAndOptionsOutsideThePageAsInvalidArgument) {
  struct Row {
    QX::ColorDepthType depth;
    int left, width, length;
  };
  // The first two rows fail on depth, the others on one option each. Left 101 is the first refused
  // value for a 100-pixel line, as 100 is still accepted.
  const Row rows[] = {{QX::eColorDepthGray16, 0, 0, 0}, {QX::eColorDepthRGB48, 0, 0, 0},
                      {QX::eColorDepthGray8, -1, 0, 0},  {QX::eColorDepthGray8, 101, 0, 0},
                      {QX::eColorDepthGray8, 0, -5, 0},  {QX::eColorDepthGray8, 0, 0, -1}};
  for (const Row& r : rows) {
    QX::CFilterFit stage = Fit(r.left, 0, r.width, r.length);
    qx::testing::CaptureReceiver receiver;
    stage.SetReceiver(&receiver);
    const QX::ImageTransferResult result = stage.OpenPage(PageHeader(r.depth, 100, 10));
    EXPECT_EQ(result.code, QX::FilterErrorCode(4));
    EXPECT_STREQ(QX::FilterErrorMessage(4), "Fit-filter invalid argument");
    // The checks come before the next receiver is opened, so a refused page must leave no trace
    // there.
    EXPECT_EQ(receiver.Count(qx::testing::Call::OpenPage), 0);
  }
}

qx::testing::FilterContractCase FitCase(QX::ColorDepthType depth) {
  qx::testing::FilterContractCase c;
  c.name = depth == QX::eColorDepthBW ? "FitBW" : "FitGray";
  c.make = [] {
    auto stage = std::make_unique<QX::CFilterFit>();
    // Against the 21 by 6 page below, these options use each kind of change at once: 18 pixels are
    // kept and 12 added to a line, one line is dropped at the top, and 4 white lines follow the 5
    // sent.
    stage->m_options = {3, 2, 30, 9};
    return stage;
  };
  c.page = PageHeader(depth, 21, 6);
  c.lines = 6;
  c.refused = PageHeader(QX::eColorDepthGray16, 21, 6);
  c.refusedRow = 4;
  return c;
}

// Gray goes through the whole-byte routine and BW through the 1-bit one, so the contract covers
// both.
INSTANTIATE_TEST_SUITE_P(Fit, FilterContract, ::testing::Values(FitCase(QX::eColorDepthGray8), FitCase(QX::eColorDepthBW)),
                         qx::testing::FilterContractName);

}  // namespace
