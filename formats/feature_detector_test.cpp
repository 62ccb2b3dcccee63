/*
 * Feeds small synthetic gray pages through the IIR filter and the corner detector, and checks both
 * the lines that come out at the far end and the features collected. A page is a list of byte rows
 * made by Constant or Squares; Gray supplies the header whose resolution, times the limit in
 * inches, sets the width of the detector's band. FeedPage drives the first stage of a chain, a
 * CaptureReceiver at its end records headers, lines and calls, and detector.features is read
 * afterwards. Receivers and limits must be set before the page opens, because the detector reads
 * its limits at that point.
 */
#include "formats/feature_detector.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "formats/file_result_codes.h"
#include "formats/filter_iir.h"
#include "testing/capture_receiver.h"
#include "testing/line_feeder.h"

namespace {

using qx::testing::CaptureReceiver;
using qx::testing::FeedPage;
using qx::testing::Lines;
using QX::CFeatureDetector;

QX::ImageTransferHeader Gray(int width, int length, int dpi) {
  QX::ImageTransferHeader h = qx::testing::MakeHeader(QX::eColorDepthGray8, width, length);
  h.dpiX = dpi;
  h.dpiY = dpi;
  return h;
}

Lines Constant(int width, int length, std::uint8_t value) {
  return Lines(static_cast<std::size_t>(length), std::vector<std::uint8_t>(static_cast<std::size_t>(width), value));
}

// White with black squares whose top-left corners are given.
Lines Squares(int width, int length, const std::vector<std::pair<int, int>>& corners, int side) {
  // Squares are clipped at the right and bottom edges alone, so the corners given must not be
  // negative.
  Lines lines = Constant(width, length, 230);
  for (const auto& [cx, cy] : corners) {
    for (int y = cy; y < cy + side && y < length; ++y) {
      for (int x = cx; x < cx + side && x < width; ++x) lines[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = 20;
    }
  }
  return lines;
}

TEST(FilterIIR, ConstantPageStaysConstantAndTheChainFindsNoFeature) {
  for (std::uint8_t value : {0, 1, 128, 254, 255}) {
    QX::CFilterIIR iir;
    CFeatureDetector detector;
    CaptureReceiver sink;
    CaptureReceiver direct;
    // A negative limit makes the whole page the band, so a false feature in any scored column
    // would show.
    detector.SetLimits(-1.0f, false);
    iir.SetReceiver(&direct);
    ASSERT_EQ(FeedPage(iir, Gray(40, 30, 300), Constant(40, 30, value)).code, 0);
    const std::vector<std::uint8_t> bytes = direct.Bytes();
    ASSERT_EQ(bytes.size(), 40u * 30u);
    for (std::uint8_t b : bytes) ASSERT_EQ(b, value) << int(value);
    // The same filter object takes the page a second time, now with the detector behind it, so it
    // must also start afresh after a completed page.
    iir.SetReceiver(&detector);
    detector.SetReceiver(&sink);
    ASSERT_EQ(FeedPage(iir, Gray(40, 30, 300), Constant(40, 30, value)).code, 0);
    EXPECT_TRUE(detector.features.empty());
  }
}

TEST(FilterIIR, SmoothsAStepWithoutOvershootAndDelaysItDownwards) {
  // A page black above line 10 and white from there: each column rises monotonically,
  // and the low-pass has not reached white one line after the step.
  Lines lines = Constant(8, 30, 0);
  for (int y = 10; y < 30; ++y) lines[static_cast<std::size_t>(y)].assign(8, 255);
  QX::CFilterIIR iir;
  CaptureReceiver sink;
  iir.SetReceiver(&sink);
  ASSERT_EQ(FeedPage(iir, Gray(8, 30, 300), lines).code, 0);
  int previous = 0;
  for (int y = 0; y < 30; ++y) {
    const int v = sink.Line(y)[4];
    EXPECT_GE(v, previous) << y;
    previous = v;
  }
  EXPECT_EQ(sink.Line(9)[4], 0);
  EXPECT_LT(sink.Line(10)[4], 128);
  EXPECT_GE(sink.Line(29)[4], 250);
  // OpenPage is called directly with a colour header: the refusal must come before the next
  // receiver is opened.
  const QX::ImageTransferHeader bad = qx::testing::MakeHeader(QX::eColorDepthRGB24, 8, 30);
  CaptureReceiver untouched;
  iir.SetReceiver(&untouched);
  EXPECT_EQ(iir.OpenPage(bad).code, QX::FileErrorCode(1102));
  EXPECT_EQ(untouched.Count(qx::testing::Call::OpenPage), 0);
}

TEST(FeatureDetector, CornersOfSquaresAreFoundAtTheirPoints) {
  // 300 dpi with a band of 0.2 inch: 60 columns at the right edge of a 100-column page.
  const std::vector<std::pair<int, int>> corners = {{55, 20}, {60, 70}};
  // The squares cover columns 55 to 74 and 60 to 79, so all eight corners lie inside the band,
  // which starts at 100 - 60 = 40.
  const int side = 20;
  CFeatureDetector detector;
  CaptureReceiver sink;
  detector.SetReceiver(&sink);
  detector.SetLimits(0.2f, false);
  ASSERT_EQ(FeedPage(detector, Gray(100, 120, 300), Squares(100, 120, corners, side)).code, 0);
  EXPECT_EQ(detector.BandStart(), 40);
  EXPECT_EQ(detector.BandEnd(), 100);
  // Every corner of both squares, and nothing else. The window is 3 x 3 around the pixel
  // and a feature's y is one above the line of its scores.
  std::vector<std::pair<int, int>> expected;
  // The square at (55, 20) gives x 55 and 74 with y 19 and 38: its last row is 39, and one is
  // taken off for the offset of y.
  for (const auto& [cx, cy] : corners) {
    for (int dx : {0, side - 1}) {
      for (int dy : {0, side - 1}) expected.push_back({cx + dx, cy + dy - 1});
    }
  }
  // The equal count matters as much as the search below: the expected points lie far more than one
  // pixel apart, so eight features that cover eight points leave no room for a duplicate or a
  // stray one.
  ASSERT_EQ(detector.features.size(), expected.size());
  for (const auto& [ex, ey] : expected) {
    bool found = false;
    for (const auto& f : detector.features) {
      if (std::abs(f.x - ex) <= 1 && std::abs(f.y - ey) <= 1) found = true;
      EXPECT_EQ(f.count, 1);
      EXPECT_GT(f.strength, 6);
    }
    EXPECT_TRUE(found) << ex << "," << ey;
  }
  // The diagnostic image: RGB, four lines shorter; red is the centre line.
  ASSERT_EQ(sink.Headers().size(), 1u);
  EXPECT_EQ(sink.Headers()[0].colorDepth, QX::eColorDepthRGB24);
  EXPECT_EQ(sink.Headers()[0].length, 116);
  EXPECT_EQ(sink.LineCount(), 116);
  // Output line k shows input line k + 2, since two lines are lost at each end of the page. Column
  // 56 is inside the first square, and its red byte is at 3 * 56.
  EXPECT_EQ(sink.Line(18 /* input line 20 */)[3 * 56], 20);
  EXPECT_EQ(sink.Line(18)[3 * 56 + 1] > 0, true);  // the band's largest score
  EXPECT_EQ(sink.Line(18)[3 * 10 + 1], 0);          // outside the band
}

TEST(FeatureDetector, BandLimits) {
  struct Case {
    const char* name;
    int dpi;
    float limit;
    int length;
    std::size_t features;  // of one square fully in the band
  } cases[] = {
      {"band of 8 at 200 dpi: no search", 200, 0.04f, 14, 0},
      {"band of 12 at 300 dpi, found at the 14th line", 300, 0.04f, 14, 1},
      {"13 lines: too short", 300, 0.04f, 13, 0},
  };
  // With the band at the left edge, a width of 12 covers columns 0 to 11. The square spans columns
  // 6 to 35 and is cut off by the end of the page, so its top-left corner is the one corner the
  // band can hold.
  for (const Case& c : cases) {
    CFeatureDetector detector;
    CaptureReceiver sink;
    detector.SetReceiver(&sink);
    detector.SetLimits(c.limit, true);
    // A corner at column 6 of the band, line 7 (y 6 when found).
    ASSERT_EQ(FeedPage(detector, Gray(40, c.length, c.dpi), Squares(40, c.length, {{6, 7}}, 30)).code, 0) << c.name;
    EXPECT_EQ(detector.features.size(), c.features) << c.name;
    if (!detector.features.empty()) {
      EXPECT_EQ(detector.features[0].x, 6) << c.name;
      EXPECT_EQ(detector.features[0].y, 6) << c.name;
    }
  }
}

TEST(FeatureDetector, RefusesPagesItCannotScore) {
  struct Case {
    const char* name;
    QX::ImageTransferHeader header;
    float limit;
  } cases[] = {
      {"colour", qx::testing::MakeHeader(QX::eColorDepthRGB24, 40, 40), 0.04f},
      {"bilevel", qx::testing::MakeHeader(QX::eColorDepthBW, 40, 40), 0.04f},
      {"band under one pixel", Gray(40, 40, 200), 0.001f},
      {"no pixels", Gray(0, 40, 200), 0.04f},
  };
  // The narrow band comes to 200 x 0.001 = 0.2 pixel, which truncates to 0. No lines are fed, as
  // the refusal has to come from OpenPage itself.
  for (const Case& c : cases) {
    CFeatureDetector detector;
    CaptureReceiver sink;
    detector.SetReceiver(&sink);
    detector.SetLimits(c.limit, false);
    EXPECT_EQ(detector.OpenPage(c.header).code, QX::FileErrorCode(1102)) << c.name;
    EXPECT_EQ(sink.Count(qx::testing::Call::OpenPage), 0) << c.name;
  }
}

TEST(FeatureDetector, ReduceToBestSpreadsTheQuotaOverCells) {
  // A band of 12 and 30 lines: (6 + 30) / 12 = 3 cells of 10 lines.
  CFeatureDetector detector;
  CaptureReceiver sink;
  detector.SetReceiver(&sink);
  detector.SetLimits(0.04f, false);
  // The blank page is there to give the detector its band width and cell layout; the features are
  // then written by hand into the public vector.
  ASSERT_EQ(FeedPage(detector, Gray(40, 30, 300), Constant(40, 30, 9)).code, 0);
  const auto fill = [&](int perCell0, int perCell1, int perCell2) {
    detector.features.clear();
    int n = 0;
    for (int cell = 0; cell < 3; ++cell) {
      const int count = cell == 0 ? perCell0 : cell == 1 ? perCell1 : perCell2;
      for (int k = 0; k < count; ++k, ++n) {
        CFeatureDetector::tFeatureInfo f;
        f.x = n;
        // 7 and 10 share no factor, so ten successive k reach all ten lines of a cell, in the
        // order 0, 7, 4, 1 and so on. The input is therefore unsorted, which gives the later order
        // checks something to prove.
        f.y = cell * 10 + (k * 7) % 10;
        // 37 is odd, so 256 successive k give each strength from 0 to 255 once before the sequence
        // repeats.
        f.strength = static_cast<std::uint8_t>((k * 37) % 256);
        detector.features.push_back(f);
      }
    }
  };
  fill(300, 100, 600);  // sizes out of order: the small cell is served first
  // The quota of 300 gives each of the three cells 100; the middle one holds exactly that many and
  // has no share to pass on.
  detector.ReduceToBest(100 + 100 + 100);
  int perCell[3] = {};
  int weakestKept[3] = {255, 255, 255};
  for (const auto& f : detector.features) {
    ++perCell[f.y / 10];
    weakestKept[f.y / 10] = std::min<int>(weakestKept[f.y / 10], f.strength);
  }
  EXPECT_EQ(perCell[0], 100);
  EXPECT_EQ(perCell[1], 100);
  EXPECT_EQ(perCell[2], 100);
  // Among 600 features each strength occurs at least twice, so the best 100 go no lower than 206,
  // well above this bound.
  EXPECT_GE(weakestKept[2], 150);  // the strongest of 600 were kept
  EXPECT_TRUE(std::is_sorted(detector.features.begin(), detector.features.end(), CFeatureDetector::YLessThanPredictor));
  // These 200 features are fewer than the quota of 300, so nothing may be dropped, but the result
  // must still come out sorted by y.
  fill(50, 100, 50);
  detector.ReduceToBest(300);
  EXPECT_EQ(detector.features.size(), 200u);
  EXPECT_TRUE(std::is_sorted(detector.features.begin(), detector.features.end(), CFeatureDetector::YLessThanPredictor));
}

}  // namespace
