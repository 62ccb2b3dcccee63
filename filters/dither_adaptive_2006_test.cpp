/*
 * Checks CDitherAdaptive2006 at two levels: its curves directly, against fixed numbers, and its
 * line output by feeding whole pages through Dither. The page tests rely on the dither answering
 * false until it holds four lines, so they look at the output buffer only after a true answer.
 * Most use level -100, and each test builds new dithers, because a dither carries darkness state
 * from line to line.
 */
#include "filters/dither_adaptive_2006.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace QX {
namespace {

// Sub-modes and band offset keep their zero defaults, so the expected numbers below hold for the
// plain mode only.
CDitherAdaptive2006 Make(int width, int level) {
  DitherAdaptive2006Options options;
  options.width = width;
  options.level = level;
  return CDitherAdaptive2006(options);
}

TEST(DitherAdaptive2006, CurvesGiveTheirTableValues) {
  const CDitherAdaptive2006 dark = Make(8, -100);
  const CDitherAdaptive2006 normal = Make(8, 0);
  const int xs[] = {0, 32, 64, 128, 192, 224, 255};
  const int gammaDark[] = {0, 22, 54, 118, 182, 214, 241};
  const int gammaNormal[] = {57, 89, 121, 185, 242, 252, 252};
  // Exact comparison of doubles works because the curves yield whole numbers. At level 0 the curve
  // adds 57 up to 128 (128 gives 185) and then flattens out at 252; at level -100 it takes off 10
  // between 32 and 224.
  for (int k = 0; k < 7; ++k) {
    EXPECT_EQ(dark.ADGamma(xs[k]), gammaDark[k]) << xs[k];
    EXPECT_EQ(normal.ADGamma(xs[k]), gammaNormal[k]) << xs[k];
  }
  const std::pair<int, int> pf[] = {{9, 255}, {30, 187}, {60, 84}, {255, 12}, {256, 1}};
  for (const auto& [x, v] : pf) EXPECT_EQ(CDitherAdaptive2006::ADPf(x), v) << x;
  const std::pair<int, int> pr[] = {{0, 255}, {100, 138}, {1023, 18}};
  for (const auto& [x, v] : pr) EXPECT_EQ(CDitherAdaptive2006::ADPr(x), v) << x;
  const std::pair<int, int> pattern[] = {{0, 255},   {45, 255},  {46, 246},  {100, 138}, {200, 88},
                                         {336, 68},  {598, 48},  {800, 34},  {1021, 18}, {1023, 18}};
  for (const auto& [x, v] : pattern) EXPECT_EQ(dark.ADPrATBS(x), v) << x;
  // A larger level lowers the limit. At level -100 it lies above 255, the largest gray value.
  EXPECT_EQ(dark.BrightLimitInt(), 318);
  EXPECT_EQ(normal.BrightLimitInt(), 185);
}

// The pattern values stay within 18..255 up to level 68 and within a byte up to 82;
// from 83 on some fall below 0.
TEST(DitherAdaptive2006, PatternValuesFitAByteUpToLevel82) {
  for (int level : {-100, -50, 0, 40, 68, 82, 83}) {
    const CDitherAdaptive2006 d = Make(8, level);
    double low = 255;
    for (int x = 0; x < 1024; ++x) {
      const double v = d.ADPrATBS(x);
      ASSERT_LE(v, 255) << level << " " << x;
      low = std::min(low, v);
    }
    // Comparing two truth values tests both directions: at level 82 the lowest value must lie in
    // 0..17, and at 83 it must be negative, so a curve that stays in range too long fails as well.
    EXPECT_EQ(low >= 18, level <= 68) << level;
    EXPECT_EQ(low >= 0, level <= 82) << level;
  }
}

TEST(DitherAdaptive2006, AnswersFromTheFourthLineOn) {
  CDitherAdaptive2006 d = Make(16, -100);
  // 0x5A is a marker: any write during the first three calls would show up.
  std::vector<unsigned char> in(16, 128), out(2, 0x5A);
  for (int k = 0; k < 3; ++k) {
    EXPECT_FALSE(d.Dither(out.data(), in.data()));
    EXPECT_EQ(out, (std::vector<unsigned char>{0x5A, 0x5A}));  // untouched
  }
  EXPECT_TRUE(d.Dither(out.data(), in.data()));
  // A fifth line answers true too: after the start-up, each line fed yields one.
  EXPECT_TRUE(d.Dither(out.data(), in.data()));
  EXPECT_FALSE(d.GetData(out.data()));
}

TEST(DitherAdaptive2006, WhitePageStaysWhiteAndBlackPageKeepsOnlyItsLastFiveWhite) {
  for (int width : {6, 13, 40}) {
    const int bytes = (width + 7) / 8;
    CDitherAdaptive2006 white = Make(width, -100);
    CDitherAdaptive2006 black = Make(width, -100);
    std::vector<unsigned char> w(width, 255), b(width, 0), out(bytes);
    for (int line = 0; line < 10; ++line) {
      if (white.Dither(out.data(), w.data())) {
        for (unsigned char byte : out) ASSERT_EQ(byte, 0xFF);
      }
      if (black.Dither(out.data(), b.data())) {
        // The loop also covers the padding bits of the last byte, which must be white. Width 13
        // takes 2 bytes: pixels 0..7 are black, while 8..12 and the padding 13..15 are set.
        for (int i = 0; i < 8 * bytes; ++i) {
          const bool set = (out[i / 8] >> (7 - i % 8)) & 1;
          ASSERT_EQ(set, i >= width - 5) << "width " << width << " pixel " << i;
        }
      }
    }
  }
}

TEST(DitherAdaptive2006, NarrowLinesDecideOnlyPixelZero) {
  for (int width : {0, 1, 4, 5, 6}) {
    CDitherAdaptive2006 d = Make(width, -100);
    // The extra input byte keeps the buffer non-empty at width 0, where the output is not checked.
    // Output starts at 0, so a result of 0xFF must have been written by the dither.
    std::vector<unsigned char> in(width + 1, 0), out(1, 0);
    for (int line = 0; line < 6; ++line) {
      if (d.Dither(out.data(), in.data()) && width > 0) {
        // Only a 6-pixel line keeps a decided (black) pixel 0.
        EXPECT_EQ(out[0], width == 6 ? 0x7F : 0xFF) << width;
      }
    }
  }
}

// The running darkness belongs to each dither: two dithers fed in turn give what each
// gives alone.
TEST(DitherAdaptive2006, InterleavedDithersDoNotDisturbEachOther) {
  const int width = 64;
  // The fixed seed gives the same two pages on every run, so a failure can be repeated.
  std::mt19937 random(5);
  std::vector<std::vector<unsigned char>> pageA(12, std::vector<unsigned char>(width)), pageB = pageA;
  for (auto* page : {&pageA, &pageB}) {
    for (auto& line : *page) {
      for (auto& v : line) v = static_cast<unsigned char>(random());
    }
  }
  // Reference run: a new dither per page, so nothing carries over from the other page. Twelve
  // lines give nine output lines of 8 bytes.
  auto alone = [&](std::vector<std::vector<unsigned char>>& page) {
    CDitherAdaptive2006 d = Make(width, -100);
    std::vector<unsigned char> out(8), all;
    for (auto& line : page) {
      if (d.Dither(out.data(), line.data())) all.insert(all.end(), out.begin(), out.end());
    }
    return all;
  };
  const std::vector<unsigned char> expectA = alone(pageA), expectB = alone(pageB);
  CDitherAdaptive2006 a = Make(width, -100), b = Make(width, -100);
  std::vector<unsigned char> out(8), gotA, gotB;
  for (std::size_t k = 0; k < pageA.size(); ++k) {
    // Both dithers share `out`, so each line is copied away before the other dither writes.
    if (a.Dither(out.data(), pageA[k].data())) gotA.insert(gotA.end(), out.begin(), out.end());
    if (b.Dither(out.data(), pageB[k].data())) gotB.insert(gotB.end(), out.begin(), out.end());
  }
  EXPECT_EQ(gotA, expectA);
  EXPECT_EQ(gotB, expectB);
}

}  // namespace
}  // namespace QX
