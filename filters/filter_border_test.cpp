/*
 * Runs pages through the border stage and checks what the next receiver gets. Where ImageMagick is
 * installed, three depths are compared with its own framing, white and with repeated edges; the
 * other tests work out line counts, bytes and result codes by hand. Options are set before a page
 * opens, because the stage reads them at OpenPage. The contract suite at the end runs one white
 * and one edge stage.
 */
#include "filters/filter_border.h"

#include <gtest/gtest.h>

#include "testing/capture_receiver.h"
#include "testing/filter_contract.h"
#include "testing/filter_oracle.h"
#include "testing/page_pattern.h"

namespace {

using qx::testing::FilterContract;
using qx::testing::PageHeader;
using qx::testing::PlayThrough;

// The braces fill FilterBorderOptions in declaration order, so a swapped margin would still
// compile.
QX::CFilterBorder Border(int left, int top, int right, int bottom, bool edges) {
  QX::CFilterBorder stage;
  stage.m_options = {left, top, right, bottom, edges};
  return stage;
}

TEST(CFilterBorder, MatchesImageMagickWhiteSpliceAndEdgeViewport) {
  if (!qx::testing::HaveProgram("convert")) GTEST_SKIP() << "ImageMagick is not installed";
  struct Row {
    QX::ColorDepthType depth;
    int width, length, left, top, right, bottom;
  };
  const Row rows[] = {
      {QX::eColorDepthGray8, 100, 50, 3, 1, 2, 4},
      {QX::eColorDepthRGB24, 31, 20, 1, 0, 5, 2},
      {QX::eColorDepthIndexed, 9, 7, 0, 3, 4, 0},
  };
  for (const Row& r : rows) {
    for (bool edges : {false, true}) {
      QX::CFilterBorder stage = Border(r.left, r.top, r.right, r.bottom, edges);
      const auto run = PlayThrough(stage, PageHeader(r.depth, r.width, r.length), r.length);
      ASSERT_EQ(run.result.code, 0);
      const int w = r.width + r.left + r.right, h = r.length + r.top + r.bottom;
      EXPECT_EQ(run.output.width, w);
      EXPECT_EQ(run.output.length, h);
      // Edge mode asks for a viewport of the output size that starts left and top pixels outside
      // the image; white mode splices the upper left corner, then the lower right. The first row,
      // 100 x 50 with margins 3, 1, 2, 4, gives 105 x 55 either way, with the viewport at -3-1.
      const std::string options =
          edges ? "-virtual-pixel edge -set option:distort:viewport " + std::to_string(w) + "x" + std::to_string(h) +
                      "-" + std::to_string(r.left) + "-" + std::to_string(r.top) + " -filter point -distort SRT 0 +repage"
                : "-background white -gravity northwest -splice " + std::to_string(r.left) + "x" +
                      std::to_string(r.top) + " -gravity southeast -splice " + std::to_string(r.right) + "x" +
                      std::to_string(r.bottom);
      const auto expected = qx::testing::Magick(qx::testing::LinesToRaster(r.depth, r.width, run.input), options);
      EXPECT_EQ(qx::testing::CompareRasters(qx::testing::LinesToRaster(r.depth, w, run.lines), expected), "")
          << r.depth << (edges ? " edges" : " white");
    }
  }
}

TEST(CFilterBorder, FramesSixteenBitPagesWhiteAndRefusesEdgesAtTheFirstLine) {
  QX::CFilterBorder white = Border(1, 1, 1, 1, false);
  auto run = PlayThrough(white, PageHeader(QX::eColorDepthGray16, 4, 2), 2);
  ASSERT_EQ(run.result.code, 0);
  ASSERT_EQ(run.lineCount, 4);
  EXPECT_EQ(run.lines[12], 0xFF);  // line 1 starts with one 0xFFFF sample
  EXPECT_EQ(run.lines[13], 0xFF);
  EXPECT_EQ(std::vector<std::uint8_t>(run.lines.begin() + 14, run.lines.begin() + 22),
            std::vector<std::uint8_t>(run.input.begin(), run.input.begin() + 8));
  QX::CFilterBorder edges = Border(1, 1, 1, 1, true);
  qx::testing::CaptureReceiver receiver;
  edges.SetReceiver(&receiver);
  // The page opens even in edge mode; the refusal comes when the first line has to be framed,
  // before a fill line has gone out.
  ASSERT_EQ(edges.OpenPage(PageHeader(QX::eColorDepthGray16, 4, 2)).code, 0);
  EXPECT_EQ(edges.SubmitLine().code, QX::FilterErrorCode(1007));
  EXPECT_EQ(receiver.LineCount(), 0);
}

TEST(CFilterBorder, KeepsAnOpenLengthOpenAndStillFrames) {
  QX::CFilterBorder stage = Border(2, 2, 2, 2, false);
  const auto run = PlayThrough(stage, PageHeader(QX::eColorDepthGray8, 5, 0), 3);
  // A length of 0 must stay 0, not become the 4 margin lines, while the 3 lines fed still grow to
  // 7.
  EXPECT_EQ(run.output.length, 0);
  EXPECT_EQ(run.lineCount, 7);
}

TEST(CFilterBorder, SendsTheBottomLinesOnceWhetherOrNotFlushCame) {
  for (bool flushFirst : {false, true}) {
    QX::CFilterBorder stage = Border(0, 0, 0, 3, false);
    qx::testing::CaptureReceiver receiver;
    stage.SetReceiver(&receiver);
    ASSERT_EQ(stage.OpenPage(PageHeader(QX::eColorDepthGray8, 2, 1)).code, 0);
    stage.GetLine()[0] = 1;
    ASSERT_EQ(stage.SubmitLine().code, 0);
    if (flushFirst) {
      ASSERT_EQ(stage.Flush().code, 0);
    }
    ASSERT_EQ(stage.ClosePage().code, 0);
    // One page line and three bottom lines in both rounds: after a flush the close must not repeat
    // the margin, and without one it has to send both margin and flush.
    EXPECT_EQ(receiver.LineCount(), 4);
    EXPECT_EQ(receiver.Count(qx::testing::Call::Flush), 1);
  }
}

TEST(CFilterBorder, RefusesOneBitPagesAndNegativeOrOversizedMargins) {
  struct Row {
    QX::ColorDepthType depth;
    int left, top, right, bottom;
  };
  // The first row is refused for its depth alone, without margins. The large margins overflow a
  // 32-bit size once the page is added: 0x7FFFFFF0 is 15 below the maximum, and the page is 100
  // wide.
  const Row rows[] = {{QX::eColorDepthBW, 0, 0, 0, 0},   {QX::eColorDepthGray8, -1, 0, 0, 0},
                      {QX::eColorDepthGray8, 0, -1, 0, 0}, {QX::eColorDepthGray8, 0, 0, 0, -2},
                      {QX::eColorDepthGray8, 0x7FFFFFFF, 0, 1, 0}, {QX::eColorDepthGray8, 0, 0x7FFFFFFF, 0, 1},
                      {QX::eColorDepthRGB48, 0x7FFFFFF0, 0, 0, 0}};
  for (const Row& r : rows) {
    QX::CFilterBorder stage = Border(r.left, r.top, r.right, r.bottom, false);
    qx::testing::CaptureReceiver receiver;
    stage.SetReceiver(&receiver);
    EXPECT_EQ(stage.OpenPage(PageHeader(r.depth, 100, 10)).code, QX::FilterErrorCode(1007));
    EXPECT_EQ(receiver.Count(qx::testing::Call::OpenPage), 0);
  }
}

qx::testing::FilterContractCase BorderCase(bool edges) {
  qx::testing::FilterContractCase c;
  c.name = edges ? "BorderEdges" : "BorderWhite";
  c.make = [edges] {
    auto stage = std::make_unique<QX::CFilterBorder>();
    stage->m_options = {2, 1, 3, 2, edges};
    return stage;
  };
  c.page = PageHeader(QX::eColorDepthRGB24, 11, 4);
  c.lines = 4;
  c.refused = PageHeader(QX::eColorDepthBW, 11, 4);
  c.refusedRow = 1007;
  return c;
}

INSTANTIATE_TEST_SUITE_P(Border, FilterContract, ::testing::Values(BorderCase(false), BorderCase(true)),
                         qx::testing::FilterContractName);

}  // namespace
