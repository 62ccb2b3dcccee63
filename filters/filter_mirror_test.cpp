/*
 * Checks the mirroring stage as a whole and the line routines beneath it. MirrorLine is first
 * pinned to rows written out by hand; after that it serves as the reference for the SSE routine
 * and for whole pages played through the stage. Further tests drive the stage call by call, to see
 * what the next receiver gets when a page is refused or when the option changes during a page. The
 * last lines register the stage with the shared contract suite.
 */
#include "filters/filter_mirror.h"

#include <gtest/gtest.h>

#include "testing/capture_receiver.h"
#include "testing/filter_contract.h"
#include "testing/filter_oracle.h"
#include "testing/page_pattern.h"

namespace {

using qx::testing::FilterContract;
using qx::testing::PageHeader;
using qx::testing::PlayThrough;

TEST(CFilterMirror, MatchesImageMagickFlop) {
  if (!qx::testing::HaveProgram("convert")) GTEST_SKIP() << "ImageMagick is not installed";
  // Odd widths have a middle pixel that must stay where it is; the even width has none.
  for (auto [depth, width] : {std::pair{QX::eColorDepthGray8, 101}, {QX::eColorDepthRGB24, 64}, {QX::eColorDepthIndexed, 7}}) {
    QX::CFilterMirror stage;
    stage.mirror = true;
    const auto run = PlayThrough(stage, PageHeader(depth, width, 9), 9);
    ASSERT_EQ(run.result.code, 0);
    const auto expected = qx::testing::Magick(qx::testing::LinesToRaster(depth, width, run.input), "-flop");
    EXPECT_EQ(qx::testing::CompareRasters(qx::testing::LinesToRaster(depth, width, run.lines), expected), "")
        << depth;
  }
}

TEST(CFilterMirror, ReversesPixelsKeepingTheirBytes) {
  struct Row {
    QX::ColorDepthType depth;
    int width;
    std::vector<std::uint8_t> in, out;
  };
  // Whole pixels change places while the bytes inside a pixel keep their order: the 16-bit row
  // reads as (1,2) (3,4) (5,6) and becomes (5,6) (3,4) (1,2).
  const Row rows[] = {
      {QX::eColorDepthGray8, 5, {1, 2, 3, 4, 5}, {5, 4, 3, 2, 1}},
      {QX::eColorDepthRGB24, 2, {1, 2, 3, 4, 5, 6}, {4, 5, 6, 1, 2, 3}},
      {QX::eColorDepthGray16, 3, {1, 2, 3, 4, 5, 6}, {5, 6, 3, 4, 1, 2}},
      {QX::eColorDepthRGB48, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {7, 8, 9, 10, 11, 12, 1, 2, 3, 4, 5, 6}},
      {QX::eColorDepthGray8, 1, {9}, {9}},
  };
  for (const Row& row : rows) {
    std::vector<std::uint8_t> line = row.in;
    QX::MirrorLine(line.data(), row.width, QX::BitsPerPixel(row.depth) / 8);
    EXPECT_EQ(line, row.out) << row.depth;
  }
}

TEST(CFilterMirror, SseAndSimpleRoutinesGiveTheSameLines) {
  if (!QX::CpuFeatures::Detected().HasSseRoutines()) GTEST_SKIP() << "no SSE4.1 on this processor";
  for (int pixelBytes : {1, 2, 3, 6}) {
    std::vector<int> widths;
    // At one byte per pixel these widths include lines shorter than a 16-byte register and every
    // remainder after whole registers.
    for (int w = 1; w <= 64; ++w) widths.push_back(w);
    widths.push_back(72001);
    for (int width : widths) {
      std::vector<std::uint8_t> simple(static_cast<std::size_t>(width) * pixelBytes);
      // 131 is odd, so the values of a line repeat only after 256 bytes and a misplaced block
      // shows up.
      for (std::size_t i = 0; i < simple.size(); ++i) simple[i] = static_cast<std::uint8_t>(i * 131 + width);
      std::vector<std::uint8_t> sse = simple;
      QX::MirrorLine(simple.data(), width, pixelBytes);
      QX::MirrorLineSse(sse.data(), width, pixelBytes);
      ASSERT_EQ(sse, simple) << pixelBytes << " " << width;
    }
  }
}

TEST(CFilterMirror, RunsTheSimpleRoutineWithoutSse) {
  // The expected page comes from the simple routine in both rounds, so the choice of processor
  // features may not change a byte.
  for (QX::CpuFeatures cpu : {QX::CpuFeatures::None(), QX::CpuFeatures::Detected()}) {
    QX::CFilterMirror stage;
    stage.mirror = true;
    stage.SetCpuFeatures(cpu);
    const auto run = PlayThrough(stage, PageHeader(QX::eColorDepthRGB24, 100, 2), 2);
    std::vector<std::uint8_t> expected = run.input;
    QX::MirrorLine(expected.data(), 100, 3);
    // The second line starts 300 bytes in, 100 pixels of 3 bytes with no padding between lines.
    QX::MirrorLine(expected.data() + 300, 100, 3);
    EXPECT_EQ(run.lines, expected);
  }
}

TEST(CFilterMirror, WithoutTheOptionPassesLinesInPlaceUnchanged) {
  QX::CFilterMirror stage;
  const auto run = PlayThrough(stage, PageHeader(QX::eColorDepthGray16, 33, 4), 4);
  EXPECT_EQ(run.lines, run.input);
}

TEST(CFilterMirror, RefusesOneBitEvenWhenNotMirroring) {
  QX::CFilterMirror stage;
  qx::testing::CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  EXPECT_EQ(stage.OpenPage(PageHeader(QX::eColorDepthBW, 16, 1)).code, QX::FilterErrorCode(1001));
  // The refusal has to come before the page is announced further down the chain.
  EXPECT_EQ(receiver.Count(qx::testing::Call::OpenPage), 0);
}

TEST(CFilterMirror, TheOptionTakesEffectAtTheNextPage) {
  QX::CFilterMirror stage;
  qx::testing::CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  ASSERT_EQ(stage.OpenPage(PageHeader(QX::eColorDepthGray8, 3, 1)).code, 0);
  unsigned char* line = stage.GetLine();
  line[0] = 1, line[1] = 2, line[2] = 3;
  stage.mirror = true;  // during the page: not yet
  ASSERT_EQ(stage.SubmitLine().code, 0);
  EXPECT_EQ(receiver.Line(0), (std::vector<std::uint8_t>{1, 2, 3}));
  ASSERT_EQ(stage.ClosePage().code, 0);
  ASSERT_EQ(stage.OpenPage(PageHeader(QX::eColorDepthGray8, 3, 1)).code, 0);
  // The buffer is asked for again, since the earlier pointer belongs to the closed page.
  line = stage.GetLine();
  line[0] = 1, line[1] = 2, line[2] = 3;
  ASSERT_EQ(stage.SubmitLine().code, 0);
  EXPECT_EQ(receiver.Line(0), (std::vector<std::uint8_t>{3, 2, 1}));
}

// Mirroring is switched on here, so the contract runs on the path that changes lines; 17 pixels
// also leave a middle one.
qx::testing::FilterContractCase MirrorCase() {
  qx::testing::FilterContractCase c;
  c.name = "Mirror";
  c.make = [] {
    auto stage = std::make_unique<QX::CFilterMirror>();
    stage->mirror = true;
    return stage;
  };
  c.page = PageHeader(QX::eColorDepthRGB24, 17, 5);
  c.lines = 5;
  c.refused = PageHeader(QX::eColorDepthBW, 17, 5);
  c.refusedRow = 1001;
  return c;
}

INSTANTIATE_TEST_SUITE_P(Mirror, FilterContract, ::testing::Values(MirrorCase()), qx::testing::FilterContractName);

}  // namespace
