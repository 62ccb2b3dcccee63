/*
 * Checks the searches of CPicture on small made-up pictures whose edges can be worked out by hand.
 * A typical test fills a picture, runs a search that walks over its pixels, and compares the out
 * parameters, the fields the search leaves behind and sometimes the pixels it painted. The edge
 * searches interpolate between two neighbouring pixels, so their expected positions are fractions,
 * while others give whole columns or lines. Some searches paint the picture they read, so a test
 * that needs clean pixels builds a new one. Failed calls matter too: some set their outputs to -1,
 * others leave them as they were.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/picture.h"
#include "testing/temp_dir.h"

namespace {

// Pixels lie line by line, one byte each, so (x, y) is at y * width + x. `value` has to give
// 0..255, because the cast keeps the low eight bits and 256 would turn into 0.
template <typename F>
void MakeGray(CPicture& picture, int width, int height, F value) {
  // A failing ASSERT returns from this helper alone; the calling test goes on with whatever the
  // picture then holds.
  ASSERT_TRUE(picture.MakePic(300, width, height, PIC_GRAY, 0, 0, 0));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) picture.Data()[y * width + x] = static_cast<std::uint8_t>(value(x, y));
}

// A black line on lines 10..12 of a white picture.
void HorizontalLine(CPicture& picture) {
  MakeGray(picture, 8, 60, [](int, int y) { return y >= 10 && y <= 12 ? 0 : 255; });
}

TEST(PictureSearch, CentreAndWidthOfAHorizontalLine) {
  CPicture picture;
  HorizontalLine(picture);
  double centre = -1;
  ASSERT_TRUE(picture.FindCenterOfHorizontalLine(3, 0, 50, 128, centre, 0));
  EXPECT_DOUBLE_EQ(picture.m_dEdgeFirst, 9 + 127.0 / 255);
  EXPECT_DOUBLE_EQ(picture.m_dEdgeSecond, 12 + 128.0 / 255);
  EXPECT_DOUBLE_EQ(centre, 11.0);
  EXPECT_DOUBLE_EQ(picture.m_dLineWidth, 3 + 1.0 / 255);
  double width = -1;
  ASSERT_TRUE(picture.FindWidthOfHorizontalLine(3, 0, 50, 128, width));
  EXPECT_DOUBLE_EQ(width, 3 + 1.0 / 255);

  EXPECT_FALSE(picture.FindCenterOfHorizontalLine(3, 11, 50, 128, centre, 0)) << "started inside the line";
  EXPECT_FALSE(picture.FindCenterOfHorizontalLine(3, 0, 11, 128, centre, 0)) << "line ends past the end line";
  EXPECT_FALSE(picture.FindCenterOfHorizontalLine(3, 5, 5, 128, centre, 0));
  EXPECT_FALSE(picture.FindCenterOfHorizontalLine(3, -4, 50, 128, centre, 0));
  EXPECT_FALSE(picture.FindCenterOfHorizontalLine(8, 0, 50, 128, centre, 0)) << "column outside";

  CPicture top;
  MakeGray(top, 4, 20, [](int, int y) { return y <= 2 ? 0 : 255; });
  // The walk starts on line 1, inside the line: its first edge lies between two equal
  // pixels, which is taken halfway rather than dividing by zero.
  ASSERT_TRUE(top.FindWidthOfHorizontalLine(1, 0, 19, 128, width));
  EXPECT_DOUBLE_EQ(width, 2 + 128.0 / 255 - 0.5);
}

TEST(PictureSearch, LineAtAColumnAndAtARow) {
  CPicture picture;
  HorizontalLine(picture);
  int line = -1;
  ASSERT_TRUE(picture.FindHorizontalLineAtPixelColumn(0, 0, 8, 10, line, true));
  EXPECT_EQ(line, 10);
  ASSERT_TRUE(picture.FindHorizontalLineAtPixelColumn(0, 99, 8, 10, line, false));
  EXPECT_EQ(line, 12) << "start limited to the last line, walking up";
  EXPECT_FALSE(picture.FindHorizontalLineAtPixelColumn(0, 13, 8, 10, line, true));
  EXPECT_FALSE(picture.FindHorizontalLineAtPixelColumn(4, 0, 8, 10, line, true)) << "count runs past the width";

  CPicture columns;
  MakeGray(columns, 10, 6, [](int x, int) { return x == 6 ? 5 : 200; });
  int column = -1;
  ASSERT_TRUE(columns.FindVerticalLineAtPixelRow(0, 0, 6, 10, column, 0));
  EXPECT_EQ(column, 6);
  ASSERT_TRUE(columns.FindVerticalLineAtPixelRow(5, 2, 6, 10, column, 0));
  EXPECT_EQ(column, 2) << "no line left to look at";
  // Column 10 is one past the last, so there is nowhere to start.
  EXPECT_FALSE(columns.FindVerticalLineAtPixelRow(0, 10, 6, 10, column, 0));
}

TEST(PictureSearch, VerticalLineWithWidthLimits) {
  CPicture picture;
  // A 3-pixel line at 5..7 and a 2-pixel line at 12..13.
  MakeGray(picture, 20, 3, [](int x, int) { return (x >= 5 && x <= 7) || x == 12 || x == 13 ? 0 : 255; });
  double centre = -1;
  // With -1 for both width limits the first line met is taken: edges at 4 + 127 / 255 and 7 + 128
  // / 255, centre 6.
  ASSERT_TRUE(picture.FindCenterOfVerticalLine(1, 0, 19, 128, centre, 0, -1, -1));
  EXPECT_DOUBLE_EQ(centre, 6.0);
  // The results fit a wanted width of 2 with 1 either way. The first line measures 3 + 1 / 255,
  // which is off by slightly more than 1 and is passed over; the second measures 2 + 1 / 255 and
  // is taken.
  ASSERT_TRUE(picture.FindCenterOfVerticalLine(1, 0, 19, 128, centre, 0, 2, 1));
  EXPECT_DOUBLE_EQ(centre, 12.5);
  ASSERT_TRUE(picture.FindCenterOfVerticalLine(1, 19, 0, 128, centre, 0, -1, -1)) << "leftward";
  EXPECT_DOUBLE_EQ(centre, 12.5);
  // The walk came from the right and met the other edge sooner, yet the first edge is still the
  // left one.
  EXPECT_DOUBLE_EQ(picture.m_dEdgeFirst, 11 + 127.0 / 255);
  // With a wanted width of 1 even the narrower line is off by 1 + 1 / 255, so both are passed
  // over.
  EXPECT_FALSE(picture.FindCenterOfVerticalLine(1, 0, 19, 128, centre, 0, 1, 1));
  double width = -1;
  ASSERT_TRUE(picture.FindWidthOfVerticallLine(1, 0, 19, 128, width));
  EXPECT_DOUBLE_EQ(width, 3 + 1.0 / 255);
  double left = 0, right = 0;
  // Starting at column 8, behind the first line, makes the second one the next to be met.
  ASSERT_TRUE(picture.FindVerticalLineSidesAtPixelRow(0, 8, 19, 128, 0, left, right));
  EXPECT_DOUBLE_EQ(left, 11 + 127.0 / 255);
  EXPECT_DOUBLE_EQ(right, 13 + 128.0 / 255);
  // For a white line the walk may start on black: from column 5 it leaves the first line at 7 +
  // 128 / 255 and meets the second at 11 + 127 / 255, so the sides are those of the gap.
  ASSERT_TRUE(picture.FindVerticalWhiteLineSidesAtPixelRow(0, 5, 19, 128, 0, left, right));
  EXPECT_DOUBLE_EQ(left, 7 + 128.0 / 255);
  EXPECT_DOUBLE_EQ(right, 11 + 127.0 / 255);
  EXPECT_FALSE(picture.FindVerticalLineSidesAtPixelRow(0, 14, 19, 128, 0, left, right));
  // A failed search overwrites the side found before with -1, so an old value can't pass for a new
  // one.
  EXPECT_EQ(left, -1.0);
}

TEST(PictureSearch, WrongKindAndBadRowsAreLogged) {
  qx::testing::TempDir dir;
  const std::string log = dir.File("cal.log");
  SetLogFile(log);
  CPicture bw;
  // The kind is all that is set here, with no pixels made, so the refusal has to come from the
  // check of the kind.
  bw.m_PicData = PIC_BW;
  int line = 0;
  double value = 0;
  EXPECT_FALSE(bw.FindHorizontalLineAtPixelColumn(0, 0, 1, 1, line, true));
  EXPECT_FALSE(bw.FindWidthOfHorizontalLine(0, 0, 1, 1, value));
  CPicture gray;
  HorizontalLine(gray);
  EXPECT_FALSE(gray.FindCenterOfVerticalLine(-1, 0, 5, 128, value, 0, -1, -1));
  EXPECT_FALSE(gray.FindCenterOfVerticalLine(0, -1, 5, 128, value, 0, -1, -1));
  SetLogFile("");
  // The messages stand in the order of the calls. The second block names the centre search
  // although the width was asked for, because FindWidthOfHorizontalLine gets its result through
  // that search.
  EXPECT_EQ(qx::testing::TempDir::Read(log),
            "AfxMessageBox\nNot RGB or Gray picture\nCPicture::FindHorizontalLineAtPixelColumn() not valid\n"
            "AfxMessageBox\nNot RGB or Gray picture\nCPicture::FindCenterOfHorizontalLine() not valid\n"
            "WARNING FindCenterOfVerticalLine :: iSearchRow < 0\n"
            "WARNING FindCenterOfVerticalLine :: iStartColumn < 0\n");
}

TEST(PictureSearch, LevelCrossingsOnColour) {
  CPicture picture;
  ASSERT_TRUE(picture.MakePic(300, 10, 1, PIC_RGB, 0, 0, 0));
  const int green[10] = {200, 200, 200, 100, 0, 0, 0, 50, 250, 250};
  // Writes channel 1 alone, the second of three bytes per pixel; the other channels stay 0 and
  // would show no crossing.
  for (int x = 0; x < 10; ++x) picture.Data()[3 * x + 1] = static_cast<std::uint8_t>(green[x]);
  double position = 0;
  // Level 150 lies midway between 200 at column 2 and 100 at column 3, hence 2.5. The rise from 50
  // at column 7 to 250 at column 8 gives 7.5 in the same way. Seen from the right, the two places
  // swap roles: the rise at 7.5 becomes the cut and the cut at 2.5 the rise.
  ASSERT_TRUE(picture.GetBlackCutFromLeft_SingelColor(1, 0, 9, 0, 150.0, position));
  EXPECT_DOUBLE_EQ(position, 2.5);
  ASSERT_TRUE(picture.GetBlackRiseFromLeft_SingelColor(1, 4, 9, 0, 150.0, position));
  EXPECT_DOUBLE_EQ(position, 7.5);
  ASSERT_TRUE(picture.GetBlackCutFromRight_SingelColor(1, 9, 0, 0, 150.0, position));
  EXPECT_DOUBLE_EQ(position, 7.5);
  ASSERT_TRUE(picture.GetBlackRiseFromRight_SingelColor(1, 5, 0, 0, 150.0, position));
  EXPECT_DOUBLE_EQ(position, 2.5);
  // Columns 4 to 6 are all 0, so the level is never crossed and the position becomes -1.
  EXPECT_FALSE(picture.GetBlackCutFromLeft_SingelColor(1, 4, 6, 0, 150.0, position));
  EXPECT_EQ(position, -1.0);
  EXPECT_FALSE(picture.GetBlackCutFromLeft_SingelColor(1, 5, 3, 0, 150.0, position));
  EXPECT_FALSE(picture.GetBlackCutFromLeft_SingelColor(1, 5, 30, 0, 150.0, position)) << "walks off the line";
  CPicture gray;
  HorizontalLine(gray);
  EXPECT_FALSE(gray.GetBlackCutFromLeft_SingelColor(0, 0, 5, 0, 150.0, position)) << "RGB only";
}

TEST(PictureSearch, CoverageReportsTheFirstOfTheRun) {
  CPicture picture;
  // Lines 5, 7, 8, 9 dark over the whole width; line 6 light.
  MakeGray(picture, 10, 20, [](int, int y) { return y == 5 || (y >= 7 && y <= 9) ? 10 : 240; });
  struct Case { int x0, x1, y0, y1; CPicture::eFindLineMethod method; int count; int expected; };
  for (const Case& c : {Case{0, 9, 0, 19, CPicture::eLinesDarker, 1, 5}, Case{0, 9, 0, 19, CPicture::eLinesDarker, 3, 7},
                        Case{0, 9, 19, 0, CPicture::eLinesDarker, 3, 9}, Case{0, 9, 5, 19, CPicture::eLinesLighter, 1, 6},
                        Case{0, 9, 0, 19, CPicture::eLinesDarker, 4, -1}, Case{0, 9, 0, 4, CPicture::eColumnsDarker, 1, -1},
                        Case{0, 9, 5, 9, CPicture::eColumnsDarker, 2, 0}, Case{9, 0, 5, 9, CPicture::eColumnsLighter, 1, -1},
                        Case{-1, 9, 0, 19, CPicture::eLinesDarker, 1, -1}, Case{0, 9, 0, 20, CPicture::eLinesDarker, 1, -1}}) {
    EXPECT_EQ(picture.FindLine(c.x0, c.x1, c.y0, c.y1, std::uint8_t{128}, c.method, c.count, 0.8), c.expected)
        << c.x0 << " " << c.x1 << " " << c.y0 << " " << c.y1 << " method " << c.method << " count " << c.count;
  }
  // With this range, level and count eLinesDarker gives 5, so the -1 is due to the method value
  // and not to the pixels.
  EXPECT_EQ(picture.FindLine(0, 9, 0, 19, std::uint8_t{128}, static_cast<CPicture::eFindLineMethod>(4), 1, 0.8), -1);
}

TEST(PictureSearch, GrayBarsOfASheet) {
  CPicture picture;
  // At 80 dpi: white, then bars of 20 lines at 10..29 and 50..69, white between.
  MakeGray(picture, 10, 100, [](int, int y) { return (y >= 10 && y < 30) || (y >= 50 && y < 70) ? 20 : 230; });
  // Changes the scale without touching the pixels: a fifth of an inch is now 80 / 5 = 16 lines,
  // which the bars of 20 lines exceed.
  picture.m_iResolution = 80;
  std::vector<int> tops, bottoms;
  ASSERT_TRUE(picture.FindGrayBars(tops, bottoms, 2, 0, 9, 0, 99));
  EXPECT_EQ(tops, (std::vector<int>{10, 50}));
  // A bottom is the first line after the bar, so bottom minus top is its height, 30 - 10 = 20.
  EXPECT_EQ(bottoms, (std::vector<int>{30, 70}));
  EXPECT_FALSE(picture.FindGrayBars(tops, bottoms, 3, 0, 9, 0, 99));
  // A fifth of an inch is now 200 / 5 = 40 lines, twice the height of the bars, so not even one is
  // found.
  picture.m_iResolution = 200;  // a bar shorter than a fifth of an inch
  EXPECT_FALSE(picture.FindGrayBars(tops, bottoms, 1, 0, 9, 0, 99));
}

TEST(PictureSearch, BlackCorners) {
  CPicture white;
  ASSERT_TRUE(white.MakePic(300, 12, 12, PIC_GRAY, 0, 255, 0));
  int cx = -1, cy = -1;
  // The search goes out from the start corner diagonal by diagonal. Limit 4 covers x + y = 0 to 3,
  // and the pixels looked at are painted, which reads as 0 in a gray picture. Pixel (4, 0) is on
  // the next diagonal and stays 255.
  EXPECT_FALSE(white.FindBlackCorner_TopLeft(0, 0, 4, 128, cx, cy));
  for (int d = 0; d < 4; ++d)
    for (int k = 0; k <= d; ++k) EXPECT_EQ(white.GetPixelColorValue(d - k, k, 0), 0);
  EXPECT_EQ(white.GetPixelColorValue(4, 0, 0), 255);
  // A search without a result leaves the corner outputs as they were.
  EXPECT_EQ(cx, -1);
  EXPECT_FALSE(white.FindBlackCorner_DownRight(11, 11, 30, 128, cx, cy)) << "diagonals leaving the picture";

  struct Case { int startX, startY; bool (CPicture::*search)(int, int, int, int, int&, int&); int x, y; };
  // In each case the expected corner is the one nearest the start, 3 columns and 3 lines away.
  // That puts it on diagonal 6, within the limit of 12.
  for (const Case& c : {Case{0, 0, &CPicture::FindBlackCorner_TopLeft, 3, 3},
                        Case{11, 0, &CPicture::FindBlackCorner_TopRight, 8, 3},
                        Case{0, 11, &CPicture::FindBlackCorner_DownLeft, 3, 8},
                        Case{11, 11, &CPicture::FindBlackCorner_DownRight, 8, 8}}) {
    // The searches paint what they pass, so each case needs a fresh picture.
    CPicture picture;
    // A black square in the middle, columns and lines 3..8.
    MakeGray(picture, 12, 12, [](int x, int y) { return x >= 3 && x <= 8 && y >= 3 && y <= 8 ? 0 : 255; });
    ASSERT_TRUE((picture.*c.search)(c.startX, c.startY, 12, 128, cx, cy));
    EXPECT_EQ(cx, c.x);
    EXPECT_EQ(cy, c.y);
  }
}

TEST(PictureSearch, DarkestAndLightestPoints) {
  CPicture picture;
  MakeGray(picture, 10, 10, [](int x, int y) { return x == 4 && y == 6 ? 3 : x == 7 && y == 2 ? 254 : 100; });
  int x = 5, y = 5;
  EXPECT_EQ(picture.GetDarkestPoint(x, y, 4, 4), 3);
  EXPECT_EQ(x, 4);
  EXPECT_EQ(y, 6);
  EXPECT_EQ(picture.GetPixelColorValue(3, 3, 0), 0) << "painted (0, 255, 0): red in a gray picture";
  x = y = 5;
  // An empty window gives 256, one more than a byte can hold, so it can't be mistaken for a level.
  EXPECT_EQ(picture.GetDarkestPoint(x, y, 0, 3), 256);
  EXPECT_EQ(x, -1);
  EXPECT_EQ(y, -1);
  CPicture edge;
  MakeGray(edge, 10, 10, [](int x, int y) { return 100 + x + y; });
  x = y = 9;
  // A size of 6 reaches 3 to each side of (9, 9), and the part inside the picture is 6..9. Its
  // darkest pixel is 100 + 6 + 6 = 112.
  EXPECT_EQ(edge.GetDarkestPoint(x, y, 6, 6), 112) << "window partly outside: (6, 6) is darkest";
  EXPECT_EQ(x, 6);

  picture.Data()[2 * 10 + 8] = 255;  // saturated, never chosen
  x = 6;
  y = 1;
  EXPECT_EQ(picture.GetLightestPoint(x, y, 3, 3), 254);
  EXPECT_EQ(x, 7);
  EXPECT_EQ(y, 2);
  // The point found is painted with red 255 and the start point with red 0; before the call they
  // held 254 and 100.
  EXPECT_EQ(picture.GetPixelColorValue(7, 2, 0), 255);
  EXPECT_EQ(picture.GetPixelColorValue(6, 1, 0), 0);
  x = y = 0;
  // For the lightest point the empty result is -1, below the range of a byte.
  EXPECT_EQ(picture.GetLightestPoint(x, y, 0, 1), -1);
}

}  // namespace

namespace {

TEST(PictureSearch, ProfileTopsOfTheFirstLine) {
  CPicture picture;
  // A plateau: 10 up to column 9, 200 from 10 to 19, 10 after.
  MakeGray(picture, 30, 1, [](int x, int) { return x >= 10 && x < 20 ? 200 : 10; });
  int rise = 0, fall = 0;
  // Compares pixels 2 apart and wants a step of 50. The first rise is the pair (8, 10) and the
  // first fall the pair (18, 20); the column reported is the dark one of each pair.
  ASSERT_TRUE(picture.FindTopFromLeftSide(50, 2, 0, 29, rise, fall));
  EXPECT_EQ(rise, 8);
  EXPECT_EQ(fall, 20);
  // Walking from the right, the pair (21, 19) shows the fall first, so its dark column is 21
  // instead of 20.
  ASSERT_TRUE(picture.FindTopFromRightSide(50, 2, 0, 29, rise, fall, false));
  EXPECT_EQ(fall, 21);
  EXPECT_EQ(rise, 9) << "the pair (11, 9) is the first rise met from the right";
  EXPECT_FALSE(picture.FindTopFromLeftSide(50, 2, 28, 29, rise, fall));
  EXPECT_EQ(rise, -1);
  ASSERT_TRUE(picture.FindTopFromLeftSide(50, 2, 0, 90, rise, fall)) << "an end past the line stops at it";
  EXPECT_EQ(fall, 20);
  EXPECT_FALSE(picture.FindTopFromRightSide(50, 2, 0, 90, rise, fall, false)) << "its walk would start outside";
  CPicture flat;
  MakeGray(flat, 30, 1, [](int, int) { return 100; });
  EXPECT_FALSE(flat.FindTopFromRightSide(50, 2, 0, 29, rise, fall, true));
}

TEST(PictureSearch, LitPixelsOfACamera) {
  CPicture picture;
  MakeGray(picture, 40, 2, [](int x, int) { return x >= 23 && x <= 35 ? 150 : 2; });
  picture.m_iResolution = 5;
  // MakePic gives the whole line to camera 0. Splitting it makes camera 1 own columns 20..39, and
  // the results are counted from the start of the line, not of the camera.
  picture.SetPixCamera(0, 20);
  picture.SetPixCamera(1, 20);
  int first = 0, last = 0;
  ASSERT_TRUE(picture.FindVisibelePixelsInLPF(1, 0, first, last, 1));
  EXPECT_EQ(first, 23);
  EXPECT_EQ(last, 35);
  EXPECT_FALSE(picture.FindVisibelePixelsInLPF(0, 0, first, last, 1)) << "camera A is dark";
  EXPECT_FALSE(picture.FindVisibelePixelsInLPF(1, 0, first, last, 10));
}

TEST(PictureSearch, TracingABlackLine) {
  CPicture picture;
  // A diagonal-ish black line from (10, 40) up to (14, 15), one column right every 5 lines.
  MakeGray(picture, 30, 60, [](int x, int y) { return y >= 15 && y <= 40 && x == 10 + (40 - y) / 5 ? 0 : 255; });
  int ex = -1, ey = -1;
  ASSERT_TRUE(picture.SeekBlackUp(10, 40, ex, ey, 128));
  EXPECT_EQ(ex, 15);
  EXPECT_EQ(ey, 15);
  ASSERT_TRUE(picture.SeekBlackDown(15, 15, ex, ey, 128));
  EXPECT_EQ(ex, 10);
  EXPECT_EQ(ey, 40);
  CPicture edge;
  MakeGray(edge, 20, 20, [](int, int y) { return y == 5 ? 0 : 255; });
  // The line runs over the full width, so the traces end at the first and last columns, 0 and 19.
  ASSERT_TRUE(edge.SeekBlackLeft(12, 5, ex, ey, 128));
  EXPECT_EQ(ex, 0);
  ASSERT_TRUE(edge.SeekBlackRight(3, 5, ex, ey, 128));
  EXPECT_EQ(ex, 19);
  EXPECT_FALSE(edge.SeekBlackRight(30, 5, ex, ey, 128));
  EXPECT_FALSE(edge.SeekBlackUp(3, 5, ex, ey, 128)) << "above line 11 is off limits";
}

}  // namespace

namespace {

TEST(PictureSearch, FollowingADarkLineEnds) {
  // Colour, so that painted pixels read 85 and stay above a level of 80.
  auto make = [](CPicture& picture) {
    // Painting writes (0, 255, 0), whose mean is 85. At level 80 the trail is therefore not dark,
    // and a walk can't mistake it for the line.
    ASSERT_TRUE(picture.MakePic(300, 20, 40, PIC_RGB, 255, 255, 255));
    for (int y = 10; y <= 30; ++y) picture.SetPixel(5, y, 0, 0, 0);
  };
  CPicture up;
  make(up);
  int x = 5, y = 30;
  std::uint8_t level = 80;
  ASSERT_TRUE(up.LineSeek_FindDarkUp(x, y, level));
  EXPECT_EQ(y, 10);
  EXPECT_EQ(level, 80);
  CPicture down;
  make(down);
  // Position and level are passed by reference and moved by the walk, so they are set again before
  // the next one.
  x = 5;
  y = 10;
  ASSERT_TRUE(down.LineSeek_FindDarkDown(x, y, level));
  EXPECT_EQ(y, 30);

  struct Case { int x, y; bool (CPicture::*seek)(int&, int&, std::uint8_t&); };
  // These starts are at line or column 0, or one past the last (40 and 20), where there is nothing
  // left to follow; that counts as success.
  for (const Case& c : {Case{5, 0, &CPicture::LineSeek_FindDarkUp}, Case{5, 40, &CPicture::LineSeek_FindDarkDown},
                        Case{0, 5, &CPicture::LineSeek_FindDarkLeft}, Case{20, 5, &CPicture::LineSeek_FindDarkRight}}) {
    CPicture picture;
    make(picture);
    int px = c.x, py = c.y;
    EXPECT_TRUE((picture.*c.seek)(px, py, level)) << "already at the end";
  }

  // A gray picture reads its painted pixels as 0, so a walk on white runs on to the
  // picture's edge and fails there rather than looping.
  CPicture gray;
  ASSERT_TRUE(gray.MakePic(300, 20, 20, PIC_GRAY, 0, 255, 0));
  x = 10;
  y = 10;
  level = 128;
  EXPECT_FALSE(gray.LineSeek_FindDarkLeft(x, y, level));
  x = 10;
  y = 10;
  EXPECT_FALSE(gray.LineSeek_FindDarkRight(x, y, level));
  // Pixels exactly at the level: the walk steps back and forth and must still end.
  CPicture level_line;
  // Background and painted pixels both read 85 here, so painting changes nothing the walk could
  // notice. The result is not checked, as the point is that the call returns.
  ASSERT_TRUE(level_line.MakePic(300, 20, 20, PIC_RGB, 85, 85, 85));
  x = 10;
  y = 10;
  level = 84;
  level_line.LineSeek_FindDarkUp(x, y, level);
}

}  // namespace

namespace {

TEST(PictureSearch, StitchLinesEitherSideOfACamera) {
  CPicture picture;
  // Cameras of 50 and 50 pixels; dark lines at columns 30 and 70 (channel 1 of a gray
  // picture is the byte of the pixel to the right, so the lines read one column early).
  MakeGray(picture, 100, 20, [](int x, int) { return x == 30 || x == 31 || x == 70 || x == 71 ? 0 : 220; });
  picture.SetPixCamera(0, 50);
  picture.SetPixCamera(1, 50);
  double left = 0, right = 0;
  // Channel 1 reads one byte to the right, so the dark columns 30 and 31 show up as 29 and 30,
  // with their middle at 29.5; 70 and 71 give 69.5. The search lies on both sides of the seam at
  // column 50.
  ASSERT_TRUE(picture.FindStitchLines(left, right, 0, 5));
  EXPECT_DOUBLE_EQ(left, 29.5);
  EXPECT_DOUBLE_EQ(right, 69.5);
  EXPECT_STREQ(picture.m_szMessage, "iGrayPivot = 5 ( +5 )") << "the dark level 0 finds nothing darker";

  CPicture blank;
  MakeGray(blank, 100, 20, [](int, int) { return 220; });
  blank.SetPixCamera(0, 50);
  blank.SetPixCamera(1, 50);
  // An evenly light picture has no line at any threshold, so the loop over thresholds has to stop
  // by itself, also with a negative step.
  EXPECT_FALSE(blank.FindStitchLines(left, right, 0, -3)) << "every threshold tried, then it ends";
  EXPECT_EQ(left, -1.0);
}

}  // namespace
