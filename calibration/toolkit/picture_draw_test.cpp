/*
 * Checks the drawing and clean-up methods of CPicture on small pictures whose expected bytes can
 * be worked out by hand. Each test builds its own pictures with MakePic or MakeGray, calls the
 * method and reads single pixels back, so the tests share no state. The clipping cases pass
 * coordinates outside the picture and also look at pixels that must stay unchanged. For Adjust, a
 * plain version working column by column computes the expected bytes, which are compared with the
 * blocked walk over whole pictures.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "calibration/toolkit/picture.h"

namespace {

// Fills a one-byte picture from a function of x and y. A failed ASSERT here leaves only this
// helper, not the test that called it.
template <typename F>
void MakeGray(CPicture& picture, int width, int height, F value) {
  ASSERT_TRUE(picture.MakePic(300, width, height, PIC_GRAY, 0, 0, 0));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) picture.Data()[y * width + x] = static_cast<std::uint8_t>(value(x, y));
}

// Reads channel 0, which on a gray picture is the whole pixel.
int At(const CPicture& picture, int x, int y) { return picture.GetPixelColorValue(x, y, 0); }

TEST(PictureDraw, DottedFrameAroundTheRectangleOnly) {
  CPicture picture;
  ASSERT_TRUE(picture.MakePic(300, 20, 20, PIC_GRAY, 0, 100, 0));
  picture.MarkAround(10, 10, 12, 12);
  EXPECT_EQ(At(picture, 9, 9), 0);
  EXPECT_EQ(At(picture, 10, 9), 255);
  // The right side of the frame stands at x = 13: the sum 13 + 12 = 25 is odd and gives white,
  // while 24 one line higher gives black.
  EXPECT_EQ(At(picture, 13, 12), 255);
  EXPECT_EQ(At(picture, 13, 11), 0);
  for (int y = 10; y <= 12; ++y)
    for (int x = 10; x <= 12; ++x) EXPECT_EQ(At(picture, x, y), 100) << x << "," << y;
  EXPECT_EQ(At(picture, 14, 10), 100);

  // A frame at the corner of the picture stays inside it.
  CPicture small;
  ASSERT_TRUE(small.MakePic(300, 3, 3, PIC_RGB, 7, 7, 7));
  // None of these calls may change the picture: the frame falls on -1 and 3, column 3 is one past
  // the last, and the stitch line is skipped on a colour picture.
  small.MarkAround(0, 0, 2, 2);
  small.Mark_Black(-1, 5);
  small.SetCollumn(3, 9);
  small.MarkStitchLine(0, 10);
  EXPECT_EQ(small.GetPixelColorValue(1, 1, 2), 7);
}

TEST(PictureDraw, LinesAreClippedToThePicture) {
  CPicture picture;
  ASSERT_TRUE(picture.MakePic(300, 6, 4, PIC_RGB, 0, 0, 0));
  EXPECT_TRUE(picture.MarkLine(9, -3, 4, 1, 2, 3, 99));
  EXPECT_EQ(picture.GetPixelColorValue(0, 3, 1), 2) << "line limited to the last";
  EXPECT_EQ(picture.GetPixelColorValue(3, 3, 2), 3);
  EXPECT_EQ(picture.GetPixelColorValue(4, 3, 0), 0) << "right end excluded";
  EXPECT_TRUE(picture.MarkColumn(2, -5, 99, 4, 5, 6, 99));
  EXPECT_EQ(picture.GetPixelColorValue(2, 0, 0), 4);
  EXPECT_EQ(picture.GetPixelColorValue(2, 2, 0), 4);
  // The red value 1 comes from the line drawn before, which shows that the column stopped above
  // it.
  EXPECT_EQ(picture.GetPixelColorValue(2, 3, 0), 1) << "bottom limited to height - 1, excluded";

  CPicture gray;
  ASSERT_TRUE(gray.MakePic(300, 4, 4, PIC_GRAY, 0, 0, 0));
  EXPECT_TRUE(gray.MarkLine(1, 0, 3, 10, 20, 30, 77));
  EXPECT_EQ(At(gray, 2, 1), 77);
  gray.m_iReceived = 5;  // lines beyond the data stop the mark
  EXPECT_FALSE(gray.MarkLine(2, 0, 3, 0, 0, 0, 1));
  CPicture none;
  // A picture that was never made has no buffer, which is reported as false.
  EXPECT_FALSE(none.MarkColumn(0, 0, 1, 0, 0, 0, 0));
}

TEST(PictureDraw, DigitsOfTheFontAndUnknownCharacters) {
  CPicture picture;
  ASSERT_TRUE(picture.MakePic(300, 130, 60, PIC_GRAY, 0, 128, 0));
  picture.WriteText("12:5", 0, 255, 100, 50);
  // Each glyph's first line: '1' is .#., '2' is ###, ':' is ..., '5' is ###.
  std::string drawn;
  // The four letters start at x = 100, 104, 108 and 112, so their top row spans 4 * 4 + 3 columns
  // with the trailing gap included. The foreground is 0, hence '#' for black.
  for (int x = 100; x < 100 + 4 * 4 + 3; ++x) drawn += At(picture, x, 50) == 0 ? '#' : '.';
  EXPECT_EQ(drawn.substr(0, 3), ".#.");
  EXPECT_EQ(drawn.substr(4, 3), "###");
  EXPECT_EQ(drawn.substr(8, 3), "...");
  EXPECT_EQ(drawn.substr(12, 3), "###");
  EXPECT_EQ(At(picture, 109, 51), 0) << "the colon's upper dot";
  EXPECT_EQ(At(picture, 99, 49), 255) << "background frame one pixel around";
  EXPECT_EQ(At(picture, 98, 49), 128);

  // The font has no 'A', so even the background box, x 9 to 13 and y 9 to 15, must stay at 128.
  picture.WriteText("A", 0, 255, 10, 10);
  for (int y = 9; y <= 15; ++y)
    for (int x = 9; x <= 13; ++x) ASSERT_EQ(At(picture, x, y), 128);
  picture.WriteText(nullptr, 0, 255, 10, 10);
  // Letters start at 125 and 129; the third would start at 133, beyond the width of 130, and ends
  // the text.
  picture.WriteText("8888", 0, 255, 125, 57);  // runs off the right and bottom edges
}

TEST(PictureDraw, FilledRectangleInInches) {
  CPicture picture;
  ASSERT_TRUE(picture.MakePic(100, 10, 10, PIC_RGB, 0, 0, 0));
  ASSERT_TRUE(picture.Rectangle(0.05, 0.02, 1.0, 0.03, 9, 8, 7));
  // x0 5, y0 2, width 100 cut to 5, height 3.
  EXPECT_EQ(picture.GetPixelColorValue(5, 2, 0), 9);
  EXPECT_EQ(picture.GetPixelColorValue(9, 4, 2), 7);
  EXPECT_EQ(picture.GetPixelColorValue(4, 2, 0), 0);
  EXPECT_EQ(picture.GetPixelColorValue(5, 5, 0), 0);
}

TEST(PictureDraw, BlackColumnsFilledWithAValueOrTheirNeighbour) {
  auto make = [](CPicture& picture) {
    // Column 7 holds 0 to 10, so its brightest byte equals the threshold of 10 and the column
    // still counts as black.
    MakeGray(picture, 10, 11, [](int x, int y) { return x == 7 ? y : 100 + x; });
  };
  CPicture filled;
  make(filled);
  filled.RemoveBlackColumns(10, 255);
  for (int y = 0; y < 11; ++y) ASSERT_EQ(At(filled, 7, y), 255);
  EXPECT_EQ(At(filled, 6, 3), 106);

  CPicture copied;
  make(copied);
  copied.RemoveBlackColumns(10, -1);
  // The first line has no copied value in this mode; it is set to 0.
  EXPECT_EQ(At(copied, 7, 0), 0);
  for (int y = 1; y < 11; ++y) {
    ASSERT_EQ(At(copied, 7, y), 106);
    ASSERT_EQ(At(copied, 8, y), 106) << "the right neighbour takes the value too";
  }
}

TEST(PictureDraw, DustReplacedSoftEdgeKept) {
  CPicture picture;
  // The dark pixel at 6 has neighbours 4 and 8, both 200, so it misses their mean by 200 and is
  // replaced. Pixels 4 and 8 see the dark one as a neighbour, but the large difference widens
  // their range.
  MakeGray(picture, 20, 1, [](int x, int) { return x == 6 ? 0 : 200; });
  picture.RemoveDust(20, 2, 0, 0, 20, 1);
  EXPECT_EQ(At(picture, 6, 0), 200);

  CPicture edge;
  // The ramp spans 20 levels in all and a deviation must exceed 20, so no pixel can be flagged.
  MakeGray(edge, 20, 1, [](int x, int) { return x < 8 ? 100 : x > 12 ? 120 : 100 + 4 * (x - 8); });
  std::vector<int> before;
  for (int x = 0; x < 20; ++x) before.push_back(At(edge, x, 0));
  edge.RemoveDust(20, 2, 0, 0, 20, 1);
  for (int x = 0; x < 20; ++x) EXPECT_EQ(At(edge, x, 0), before[x]) << x;

  // Bands reaching outside the picture are clipped, not followed.
  picture.RemoveDust(20, 2, -5, -3, 100, 100);
  picture.RemoveDust(20, 2, 0, 0, 0, 1);
}

TEST(PictureDraw, NeighbourIndexesTurnAtTheBandEnds) {
  std::int64_t before = 0, after = 0;
  CPicture::GetPrePostIndex(before, after, 1, 0, 0, 30, 1, 10, 2);
  EXPECT_EQ(before, 8);
  EXPECT_EQ(after, 12);
  // Before would be -1, so it becomes after + 2 = 3 + 2 = 5, and both neighbours lie behind the
  // position.
  CPicture::GetPrePostIndex(before, after, 1, 0, 0, 30, 1, 1, 2);
  EXPECT_EQ(before, 5) << "before the start: mirrored behind";
  // Before is 27 - 12 + 1 = 16. After would be 40, beyond the last pixel at 27, and becomes 16 -
  // 12 = 4.
  CPicture::GetPrePostIndex(before, after, 2, 1, 0, 30, 3, 27, 6);
  EXPECT_EQ(before, 16);
  EXPECT_EQ(after, 4) << "past the end: mirrored in front";
}

TEST(PictureDraw, AdjustStretchesEveryColumn) {
  CPicture picture;
  // Column x runs from 0 to 100 + x over 101 lines.
  MakeGray(picture, 4, 101, [](int x, int y) { return y * (100 + x) / 100; });
  // Two percent of 101 lines is a target of 2. In column 0 the levels 100 and 99 complete it,
  // white becomes 98, and level 50 maps to 50 * 255 / 98 = 130.
  picture.Adjust(255, 2, 0, false, -1);
  for (int x = 0; x < 4; ++x) {
    EXPECT_EQ(At(picture, x, 100), 255) << x;
    EXPECT_EQ(At(picture, x, 98), 255) << "the white level is one below the completing bin";
    EXPECT_LT(At(picture, x, 50), 140);
    EXPECT_EQ(At(picture, x, 0), 0);
  }

  CPicture stretch;
  MakeGray(stretch, 1, 200, [](int, int y) { return 50 + y / 2; });  // 50..149, two lines each
  stretch.Adjust(255, 5, 5, true, -1);
  // Black: bins 50..54 reach 10 lines, k = 54, black 50; white: bins 149..145 reach 10, white 144.
  EXPECT_EQ(At(stretch, 0, 0), 0);
  EXPECT_EQ(At(stretch, 0, 199), 255);
  EXPECT_EQ(At(stretch, 0, 100), (100 - 50) * 255 / (144 - 50));

  // Overlapping walks: black k 13 -> 9, white completes at 10 -> 9; equal, so white 19.
  CPicture overlap;
  MakeGray(overlap, 1, 100, [](int, int y) { return y < 50 ? 10 : 13; });
  // Both targets are 60 lines, more than either level holds alone, so each walk has to continue to
  // the other level. With black 9 and white 19, level 10 gives 25 and level 13 gives 102.
  overlap.Adjust(255, 60, 60, true, -1);
  EXPECT_EQ(At(overlap, 0, 0), 1 * 255 / 10);
  EXPECT_EQ(At(overlap, 0, 99), 4 * 255 / 10);
}

// The stretch as stated, one column at a time: the oracle of the blocked walk.
void ReferenceAdjust(std::vector<std::uint8_t>& bytes, int width, int height, int bpp, int gain, int whitePercent,
                     int blackPercent, bool blackStretch, int lines) {
  const std::int64_t stride = std::int64_t{width} * bpp;
  for (std::int64_t column = 0; column < stride; ++column) {
    std::int64_t bins[256] = {};
    for (int y = 0; y < lines; ++y) ++bins[bytes[static_cast<std::size_t>(y * stride + column)]];
    int white = 255, black = 0;
    if (std::int64_t{whitePercent} * height > 99) {
      white = 1;
      std::int64_t sum = 0;
      for (int level = 255; level >= 0; --level) {
        if ((sum += bins[level]) >= std::int64_t{whitePercent} * height / 100) {
          white = std::max(level - 1, 1);
          break;
        }
      }
    }
    if (blackStretch && std::int64_t{blackPercent} * height > 99) {
      std::int64_t sum = 0;
      int k = 0;
      for (int level = 0; level <= 254; ++level) {
        k = level;
        if ((sum += bins[level]) >= std::int64_t{blackPercent} * height / 100) break;
      }
      black = std::max(k + 1, 5) - 5;
      if (black == white) white = black + 10;
    }
    for (int y = 0; y < height; ++y) {
      std::uint8_t& b = bytes[static_cast<std::size_t>(y * stride + column)];
      b = static_cast<std::uint8_t>(std::clamp<std::int64_t>(std::int64_t{b - black} * gain / (white - black), 0, 255));
    }
  }
}

TEST(PictureDraw, AdjustEqualsTheColumnByColumnStretch) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(20261215);
  struct Case {
    PICTURE_DATA kind;
    int width, height, gain, white, black;
    bool stretch;
    int lines;
  };
  // The sizes exercise the 32-byte blocks: lines of 150, 210 and 129 bytes end in blocks of 22, 18
  // and 1, and a line of 9 bytes is a single narrow one. Two cases count fewer lines than the
  // height, and the 5-line picture is shorter than the prefetch distance.
  for (const Case& c : {Case{PIC_GRAY, 150, 37, 255, 3, 4, true, -1}, Case{PIC_RGB, 70, 23, 200, 10, 0, false, 11},
                        Case{PIC_RGB, 3, 300, 255, 1, 1, true, 300}, Case{PIC_GRAY, 129, 5, 240, 50, 50, true, 2}}) {
    CPicture picture;
    ASSERT_TRUE(picture.MakePic(300, c.width, c.height, c.kind, 0, 0, 0));
    const int bpp = c.kind == PIC_RGB ? 3 : 1;
    std::vector<std::uint8_t> expected(static_cast<std::size_t>(c.width) * c.height * bpp);
    for (auto& b : expected) b = static_cast<std::uint8_t>(random() % 256);
    std::copy(expected.begin(), expected.end(), picture.Data());
    // Runs on its own copy of the bytes, because both versions overwrite their input.
    ReferenceAdjust(expected, c.width, c.height, bpp, c.gain, c.white, c.black, c.stretch,
                    c.lines == -1 ? c.height : c.lines);
    picture.Adjust(c.gain, c.white, c.black, c.stretch, c.lines);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), picture.Data())) << c.width << "x" << c.height;
  }
}

TEST(PictureDraw, AdjustCountsAColumnOfMoreThan65535EqualBytes) {
  // 69,000 bytes of 200 over 1,000 of 100: the 5 % white point lies in the 200s only when
  // all of them are counted.
  constexpr int kHeight = 70000;
  CPicture picture;
  ASSERT_TRUE(picture.MakePic(300, 2, kHeight, PIC_GRAY, 0, 0, 0));
  std::vector<std::uint8_t> expected(2 * static_cast<std::size_t>(kHeight));
  // Multiples of 70 are even and so fall in column 0, which gets 2,000 bytes of 100 and 68,000 of
  // 200. The target is 3,500; a 16-bit count that wrapped would show only 2,464 and push the white
  // point down to the 100s.
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i % 70 == 0 ? 100 : 200;
  std::copy(expected.begin(), expected.end(), picture.Data());
  ReferenceAdjust(expected, 2, kHeight, 1, 255, 5, 5, true, kHeight);
  picture.Adjust(255, 5, 5, true, -1);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), picture.Data()));
}

TEST(PictureDraw, QuickAdjustAndWhiteBlackPoint) {
  CPicture picture;
  ASSERT_TRUE(picture.MakePic(300, 2, 2, PIC_RGB, 100, 100, 100));
  // One factor for each of the 6 bytes in a line: 3.0 takes 100 to 300 and is limited to 255,
  // while -1.0 and NaN both end at 0.
  const double factors[6] = {0.5, 1.0, 3.0, -1.0, 1.5, std::numeric_limits<double>::quiet_NaN()};
  ASSERT_TRUE(picture.QuickAdjust(factors));
  std::vector<int> line;
  // Offset 6 is the start of the second line, which shows that the factors begin anew on each
  // line.
  for (int i = 0; i < 6; ++i) line.push_back(picture.Data()[6 + i]);
  EXPECT_EQ(line, (std::vector<int>{50, 100, 255, 0, 150, 0}));
  CPicture gray;
  ASSERT_TRUE(gray.MakePic(300, 2, 2, PIC_GRAY, 0, 100, 0));
  EXPECT_FALSE(gray.QuickAdjust(factors)) << "three bytes a pixel would run past a gray buffer";
  int white = 7, black = 8;
  EXPECT_TRUE(picture.Find_White_Black_Point(white, black));
  EXPECT_EQ(white, 7);
  EXPECT_EQ(black, 8);
}

}  // namespace
