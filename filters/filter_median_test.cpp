/*
 * Checks the median routines on their own and then the two stages built on them. The routines are
 * compared with a plain sort on random input and on all inputs of zeros and ones. The stages are
 * tested for the order of their refusals, against ImageMagick, on small pages with known results
 * and through the shared filter contract. In the stage tests a CaptureReceiver or PlayThrough
 * collects the lines sent, so the lines the vertical stage holds back until Flush are counted as
 * well.
 */
#include "filters/filter_median.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "filters/median_kernels.h"
#include "testing/capture_receiver.h"
#include "testing/filter_contract.h"
#include "testing/filter_oracle.h"
#include "testing/line_feeder.h"
#include "testing/page_pattern.h"

namespace {

using qx::testing::FilterContract;
using qx::testing::PageHeader;

// The median of `taps` source lines at every position, by sorting.
std::vector<std::uint8_t> BruteMedian(const std::vector<std::vector<std::uint8_t>>& sources, int n) {
  // Takes one byte from each source at position x and sorts them; the number of sources is odd, so
  // index size / 2 is the single middle value, for example index 2 of 5.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
  for (int x = 0; x < n; ++x) {
    std::vector<std::uint8_t> v;
    for (const auto& s : sources) v.push_back(s[static_cast<std::size_t>(x)]);
    std::sort(v.begin(), v.end());
    out[static_cast<std::size_t>(x)] = v[v.size() / 2];
  }
  return out;
}

TEST(MedianKernels, EqualBruteForceForEveryTapCountAndWidth) {
  // The fixed seed gives the same input on each run, so a failure can be repeated.
  std::mt19937 random(3);
  for (int taps : {3, 5, 7, 9}) {
    // The widths run from less than one 16-byte register to four full ones, with every possible
    // remainder in between, so the ends of lines are tested as well as whole blocks.
    for (int n = 1; n <= 64; ++n) {
      for (int round = 0; round < 4; ++round) {
        std::vector<std::vector<std::uint8_t>> sources(static_cast<std::size_t>(taps));
        // Round 0 draws from 0 and 1, round 1 from 0 to 3, and the other two from all byte values.
        const std::uint32_t span = round == 0 ? 2 : round == 1 ? 4 : 256;  // ties and all values
        for (auto& s : sources) {
          s.resize(static_cast<std::size_t>(n));
          for (auto& b : s) b = static_cast<std::uint8_t>(random() % span);
        }
        const std::uint8_t* pointers[9];
        for (int k = 0; k < taps; ++k) pointers[k] = sources[static_cast<std::size_t>(k)].data();
        std::vector<std::uint8_t> scalar(static_cast<std::size_t>(n)), sse(static_cast<std::size_t>(n));
        QX::MedianBytesScalar(pointers, taps, scalar.data(), n);
        QX::MedianBytesSSE(pointers, taps, sse.data(), n);
        const auto expected = BruteMedian(sources, n);
        ASSERT_EQ(scalar, expected) << taps << " taps, width " << n;
        // The scalar result has just matched the sort, so this shows both that the SSE routine is
        // right and that the two routines agree.
        ASSERT_EQ(sse, scalar) << taps << " taps, width " << n;
      }
    }
  }
}

TEST(MedianKernels, EveryZeroOneInputGivesItsMedian) {
  // A min/max network that picks the median of every 0/1 input picks it of every input.
  for (int taps : {3, 5, 7, 9}) {
    // One position for each combination of zeros and ones, from 8 positions for 3 taps to 512 for
    // 9. Bit k of x is the value of source k: x = 5 gives 1, 0, 1, whose median is 1. The rule
    // holds because minimum and maximum give the same outcome whether a threshold is applied
    // before or after them.
    const int n = 1 << taps;
    std::vector<std::vector<std::uint8_t>> sources(static_cast<std::size_t>(taps),
                                                   std::vector<std::uint8_t>(static_cast<std::size_t>(n)));
    for (int x = 0; x < n; ++x) {
      for (int k = 0; k < taps; ++k) sources[static_cast<std::size_t>(k)][static_cast<std::size_t>(x)] = (x >> k) & 1;
    }
    const std::uint8_t* pointers[9];
    for (int k = 0; k < taps; ++k) pointers[k] = sources[static_cast<std::size_t>(k)].data();
    std::vector<std::uint8_t> sse(static_cast<std::size_t>(n));
    QX::MedianBytesSSE(pointers, taps, sse.data(), n);
    EXPECT_EQ(sse, BruteMedian(sources, n)) << taps;
  }
}

// Returns the stage by value, so the stage types must stay movable although they own buffers.
template <class Stage>
Stage Median(int radius) {
  Stage stage;
  stage.m_options.radius = radius;
  return stage;
}

TEST(CFilterMedian, RefusesDepthThenRadiusThenProcessor) {
  struct Row {
    int depth, radius;
    QX::CpuFeatures cpu;
    int horizontal, vertical;
  };
  // Most rows break more than one rule, which pins the order of the checks: RGB24 with radius 0
  // reports the depth, and radius 5 without processor features reports the radius. In the last row
  // a single missing feature is enough for the refusal.
  const Row rows[] = {
      {QX::eColorDepthRGB24, 0, QX::CpuFeatures::All(), 1095, 1097},
      {QX::eColorDepthGray8, 0, QX::CpuFeatures::All(), 1094, 1096},
      {QX::eColorDepthGray8, 5, QX::CpuFeatures::None(), 1094, 1096},
      {QX::eColorDepthGray8, 4, QX::CpuFeatures::None(), 1098, 1099},
      {QX::eColorDepthGray8, 4, QX::CpuFeatures{true, false, true, true}, 1098, 1099},
  };
  for (const Row& row : rows) {
    const QX::ImageTransferHeader header = PageHeader(static_cast<QX::ColorDepthType>(row.depth), 40, 10);
    qx::testing::CaptureReceiver receiver;
    auto h = Median<QX::CFilterMedianHorizontal>(row.radius);
    h.SetCpuFeatures(row.cpu);
    h.SetReceiver(&receiver);
    EXPECT_EQ(h.OpenPage(header).code, QX::FilterErrorCode(row.horizontal));
    auto v = Median<QX::CFilterMedianVertical>(row.radius);
    v.SetCpuFeatures(row.cpu);
    v.SetReceiver(&receiver);
    EXPECT_EQ(v.OpenPage(header).code, QX::FilterErrorCode(row.vertical));
    // Both stages share this receiver, so one count shows that neither passed a refused page on.
    EXPECT_EQ(receiver.Count(qx::testing::Call::OpenPage), 0);
  }
}

// Both stages against ImageMagick's median of a 1-pixel-high or -wide window, whose
// pixels beyond the page repeat the edge pixels.
TEST(CFilterMedian, MatchImageMagickMedian) {
  if (!qx::testing::HaveProgram("convert")) GTEST_SKIP() << "ImageMagick is not installed";
  for (int radius = 1; radius <= 4; ++radius) {
    // With width 1 the horizontal window consists only of copies of the one pixel, so margins
    // wider than the line itself are tested too.
    for (int width : {1, 61}) {  // the routines' widths are covered by brute force
      const int length = 23;
      const std::string taps = std::to_string(2 * radius + 1);
      auto h = Median<QX::CFilterMedianHorizontal>(radius);
      // The 23 lines exceed the widest window of 9, so the page has full windows in the middle as
      // well as clamped ones at both ends.
      const auto across = qx::testing::PlayThrough(h, PageHeader(QX::eColorDepthGray8, width, length), length, 9);
      ASSERT_EQ(across.result.code, 0);
      const auto input = qx::testing::LinesToRaster(QX::eColorDepthGray8, width, across.input);
      EXPECT_EQ(qx::testing::CompareRasters(qx::testing::LinesToRaster(QX::eColorDepthGray8, width, across.lines),
                                            qx::testing::Magick(input, "-statistic median " + taps + "x1")),
                "")
          << "horizontal r " << radius << " width " << width;
      // The reference below is computed from the input recorded in the horizontal run, so
      // PlayThrough must feed the same page for the same header.
      auto v = Median<QX::CFilterMedianVertical>(radius);
      const auto along = qx::testing::PlayThrough(v, PageHeader(QX::eColorDepthGray8, width, length), length, 9);
      ASSERT_EQ(along.result.code, 0);
      // The stage sends its last lines only at Flush; a missing flush would show here as r lines
      // too few.
      EXPECT_EQ(along.lineCount, length);
      EXPECT_EQ(qx::testing::CompareRasters(qx::testing::LinesToRaster(QX::eColorDepthGray8, width, along.lines),
                                            qx::testing::Magick(input, "-statistic median 1x" + taps)),
                "")
          << "vertical r " << radius << " width " << width;
    }
  }
}

TEST(CFilterMedian, RemoveAnIsolatedDarkPixelAndAShortSegment) {
  for (int radius = 1; radius <= 4; ++radius) {
    qx::testing::Lines lines(7, std::vector<std::uint8_t>(32, 200));
    lines[3][10] = 0;
    // A run of r dark pixels is the longest the filter must remove: with r = 4 a window of 9 holds
    // at most 4 zeros against 5 values of 200, so the median stays 200.
    for (int x = 20; x < 20 + radius; ++x) lines[5][static_cast<std::size_t>(x)] = 0;
    for (bool vertical : {false, true}) {
      qx::testing::CaptureReceiver receiver;
      auto h = Median<QX::CFilterMedianHorizontal>(radius);
      auto v = Median<QX::CFilterMedianVertical>(radius);
      // The two operands have different types, so one is cast to the base class to make the
      // expression a reference to CFilter that works for either stage.
      QX::CFilter& stage = vertical ? static_cast<QX::CFilter&>(v) : h;
      stage.SetReceiver(&receiver);
      ASSERT_EQ(qx::testing::FeedPage(stage, PageHeader(QX::eColorDepthGray8, 32, 7), lines).code, 0);
      ASSERT_EQ(receiver.LineCount(), 7);
      const auto line3 = receiver.Line(3);
      EXPECT_EQ(line3[10], 200) << radius << vertical;
      // The pixel at 20 is the first of the run; with r = 4 its window covers 16 to 23 and 24,
      // which includes the whole run.
      if (!vertical) {
        EXPECT_EQ(receiver.Line(5)[20], 200) << radius;
      }
    }
  }
}

TEST(CFilterMedianVertical, PagesShorterThanTheRadiusKeepTheirLinesAndFlushTwiceSendsNothingMore) {
  // With radius 4 a page of up to 4 lines is sent entirely by Flush. From 5 lines on, SubmitLine
  // sends the first ones.
  for (int lines = 1; lines <= 6; ++lines) {
    qx::testing::Lines page;
    for (int y = 0; y < lines; ++y) page.push_back(std::vector<std::uint8_t>(20, static_cast<std::uint8_t>(10 * y)));
    qx::testing::CaptureReceiver receiver;
    auto v = Median<QX::CFilterMedianVertical>(4);
    v.SetReceiver(&receiver);
    ASSERT_EQ(v.OpenPage(PageHeader(QX::eColorDepthGray8, 20, lines)).code, 0);
    for (const auto& line : page) {
      // GetLine moves the ring forward, so it is called just once for each line copied in.
      std::copy(line.begin(), line.end(), v.GetLine());
      ASSERT_EQ(v.SubmitLine().code, 0);
    }
    ASSERT_EQ(v.Flush().code, 0);
    // The second Flush must add no lines, which the line count below confirms.
    ASSERT_EQ(v.Flush().code, 0);
    ASSERT_EQ(v.ClosePage().code, 0);
    ASSERT_EQ(receiver.LineCount(), lines);
    // Line y's window is lines y - 4 .. y + 4 clamped to the page.
    for (int y = 0; y < lines; ++y) {
      std::vector<int> window;
      // For 3 lines and y = 1 the window is 0 0 0 0 10 20 20 20 20, whose fifth value is 10. Line
      // values rise with y, so each line is expected to come out unchanged.
      for (int k = y - 4; k <= y + 4; ++k) window.push_back(10 * std::clamp(k, 0, lines - 1));
      std::sort(window.begin(), window.end());
      EXPECT_EQ(receiver.Line(y)[0], window[4]) << lines << " " << y;
    }
  }
}

qx::testing::FilterContractCase HorizontalCase() {
  return {"Horizontal",
          [] {
            auto stage = std::make_unique<QX::CFilterMedianHorizontal>();
            stage->m_options.radius = 4;
            // The conversion is written out so that the lambda returns a pointer to the base
            // class, not to the concrete stage.
            return std::unique_ptr<QX::CFilter>(std::move(stage));
          },
          PageHeader(QX::eColorDepthGray8, 40, 12),
          12,
          PageHeader(QX::eColorDepthRGB24, 40, 12),
          1095};
}

// Radius 2 on 12 lines makes SubmitLine send ten of them and Flush the last two, so the contract
// also covers a stage that holds lines back.
qx::testing::FilterContractCase VerticalCase() {
  return {"Vertical",
          [] {
            auto stage = std::make_unique<QX::CFilterMedianVertical>();
            stage->m_options.radius = 2;
            return std::unique_ptr<QX::CFilter>(std::move(stage));
          },
          PageHeader(QX::eColorDepthGray8, 40, 12),
          12,
          PageHeader(QX::eColorDepthBW, 40, 12),
          1097};
}

// Runs the shared contract tests once for each of the two stages.
INSTANTIATE_TEST_SUITE_P(Median, FilterContract, ::testing::Values(HorizontalCase(), VerticalCase()),
                         qx::testing::FilterContractName);

}  // namespace
