/*
 * Checks the picture measurements against small pictures whose answers can be worked out by hand.
 * Each test builds its pictures with MakePic or MakeGray, changes single bytes through Data()
 * where it needs an outlier, and compares results with exact or near-exact numbers. Refused, empty
 * and unreached cases are tested beside the normal ones, because they answer with different marker
 * values. Output variables are reused between calls, so the order of the calls within a test
 * matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "calibration/toolkit/picture.h"

namespace {

// Fills a gray picture from value(x, y), one byte a pixel. An ASSERT in a helper leaves the helper
// alone, so the calling test would run on after a failed MakePic.
template <typename F>
void MakeGray(CPicture& picture, int width, int height, F value) {
  ASSERT_TRUE(picture.MakePic(300, width, height, PIC_GRAY, 0, 0, 0));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) picture.Data()[y * width + x] = static_cast<std::uint8_t>(value(x, y));
}

TEST(PictureMeasure, AreaAverageInsideOutsideAndEmpty) {
  CPicture picture;
  // The gray level comes from the middle colour argument, hence 200.
  ASSERT_TRUE(picture.MakePic(300, 10, 10, PIC_GRAY, 0, 200, 0));
  double r = 0, g = 0, b = 0;
  ASSERT_TRUE(picture.GetAreaAverage(0, 0, 9, 9, r, g, b));
  EXPECT_EQ(std::vector<double>({r, g, b}), std::vector<double>({200, 200, 200}));
  EXPECT_EQ(picture.GetIntensityAt(0, 0, 10, 10), 200);

  struct Case { int top, left, right, bottom; };
  // Each case is one step outside a 10 x 10 picture; right and bottom are inclusive, so 10 is
  // already too far.
  for (const Case& c : {Case{0, 0, 10, 9}, Case{0, 0, 9, 10}, Case{-1, 0, 9, 9}, Case{0, -1, 9, 9}}) {
    EXPECT_FALSE(picture.GetAreaAverage(c.top, c.left, c.right, c.bottom, r, g, b));
    EXPECT_EQ(std::vector<double>({r, g, b}), std::vector<double>({-1, -1, -1}));
  }
  // Starts inside but reaches column and row 14.
  EXPECT_EQ(picture.GetIntensityAt(5, 5, 10, 10), -1);
  // Top 5 above bottom 4 is an empty rectangle: success with NaN, not a refusal.
  ASSERT_TRUE(picture.GetAreaAverage(5, 0, 9, 4, r, g, b));
  EXPECT_TRUE(std::isnan(r) && std::isnan(g) && std::isnan(b));

  // Geometry that claims more than the data holds is refused, not read.
  picture.m_iReceived = 50;
  EXPECT_FALSE(picture.GetAreaAverage(0, 0, 9, 9, r, g, b));
  double mean = 0;
  EXPECT_FALSE(picture.GetAreaTopAverage_Gray(50, 0, 0, 9, 9, mean));
  // 100 is the pivot's answer when it cannot measure, not a level found here.
  EXPECT_EQ(picture.FindGrayPivot(0, 9, 75, 5), 100);
}

TEST(PictureMeasure, ColourAverageAndIntensity) {
  CPicture picture;
  ASSERT_TRUE(picture.MakePic(300, 4, 4, PIC_RGB, 30, 60, 90));
  double r = 0, g = 0, b = 0, intensity = 0;
  ASSERT_TRUE(picture.GetAreaAverage(1, 1, 3, 3, r, g, b));
  EXPECT_EQ(std::vector<double>({r, g, b}), std::vector<double>({30, 60, 90}));
  ASSERT_TRUE(picture.GetAreaAverage(0, 0, 3, 3, intensity));
  EXPECT_DOUBLE_EQ(intensity, 60.0);
  EXPECT_EQ(picture.GetIntensityAt(2, 2, 2, 2), 60);
}

TEST(PictureMeasure, TopAverage) {
  CPicture picture;
  ASSERT_TRUE(picture.MakePic(300, 10, 1, PIC_GRAY, 0, 200, 0));
  double r = 0, g = 0, b = 0;
  ASSERT_TRUE(picture.GetAreaTopAverage_Gray(10, 0, 0, 8, 0, r));
  EXPECT_EQ(r, 0.0) << "10 x 9 pixels does not reach one";
  // Now 10 x 10 reaches 100, a target of one pixel; its bin is taken whole, which leaves the mean
  // at 200.
  ASSERT_TRUE(picture.GetAreaTopAverage_Gray(10, 0, 0, 9, 0, r));
  EXPECT_EQ(r, 200.0);

  // A gray picture through the three-channel form is read one byte a pixel, never beyond.
  ASSERT_TRUE(picture.GetAreaTopAverage(100, 0, 0, 9, 0, r, g, b));
  EXPECT_EQ(std::vector<double>({r, g, b}), std::vector<double>({200, 200, 200}));

  CPicture colour;
  ASSERT_TRUE(colour.MakePic(300, 10, 2, PIC_RGB, 10, 20, 0));
  colour.Data()[0] = 250;  // one bright red pixel
  ASSERT_TRUE(colour.GetAreaTopAverage(10, 0, 0, 9, 1, r, g, b));
  EXPECT_EQ(r, (250.0 + 19 * 10.0) / 20) << "target of two pixels: the bin of 250, then the whole bin of 10";
  EXPECT_EQ(g, 20.0);
  EXPECT_EQ(b, 0.0) << "level 0 is never added; nothing added divides by 1";
}

TEST(PictureMeasure, DustIsLeftOutSoftValuesKept) {
  CPicture picture;
  MakeGray(picture, 10, 2, [](int x, int) { return x % 2 == 0 ? 100 : 101; });
  double r = 0, g = 0, b = 0;
  ASSERT_TRUE(picture.GetAreaAverage(0, 0, 9, 1, r, g, b));
  EXPECT_DOUBLE_EQ(r, 100.5);
  // The plain mean is 100.5, so both levels lie 0.5 away and pass a limit of 1.
  ASSERT_TRUE(picture.GetAreaAverageIgnorePossibleDust(0, 0, 9, 1, r, g, b, 1));
  EXPECT_DOUBLE_EQ(r, 100.5) << "every value within 0.5 of the mean";
  // The plain mean drops to 1910 / 20 = 95.5; the black pixel is 95.5 away and is left out, the
  // rest stay within 20.
  picture.Data()[0] = 0;
  ASSERT_TRUE(picture.GetAreaAverageIgnorePossibleDust(0, 0, 9, 1, r, g, b, 20));
  EXPECT_DOUBLE_EQ(r, (9 * 100 + 10 * 101) / 19.0);
  EXPECT_DOUBLE_EQ(b, r);
  ASSERT_TRUE(picture.GetAreaAverageIgnorePossibleDust(1, 0, 9, 0, r, g, b, 20));
  EXPECT_TRUE(std::isnan(g));
  EXPECT_EQ(r, -1.0) << "gray: only green becomes NaN";
}

TEST(PictureMeasure, NoiseAndDeviation) {
  CPicture flat;
  ASSERT_TRUE(flat.MakePic(300, 4, 4, PIC_GRAY, 0, 100, 0));
  // Starting values that no call here should return, so an output left unwritten would show.
  double db = -5, deviation = -5;
  ASSERT_TRUE(flat.Get_dB(0, 0, 3, 3, db));
  // Mean 100 becomes 100.001; every pixel deviates by 0.001.
  EXPECT_NEAR(db, -20.0 * std::log10(0.001 / 100.0), 1e-6);
  ASSERT_TRUE(flat.GetStandardDeviation_Gray(0, 0, 3, 3, deviation));
  EXPECT_EQ(deviation, 0.0);
  EXPECT_FALSE(flat.GetStandardDeviation_Gray(0, 0, 4, 3, deviation));
  double r, g, b;
  EXPECT_FALSE(flat.GetStandardDeviation(0, 0, 3, 3, r, g, b)) << "gray is not RGB";

  CPicture two;
  MakeGray(two, 2, 1, [](int x, int) { return x == 0 ? 10 : 20; });
  ASSERT_TRUE(two.GetStandardDeviation_Gray(0, 0, 1, 0, deviation));
  // Two samples: (2 * 500 - 30 * 30) / 2 = 50 under the root.
  EXPECT_DOUBLE_EQ(deviation, std::sqrt(50.0));

  CPicture colour;
  ASSERT_TRUE(colour.MakePic(300, 2, 1, PIC_RGB, 10, 10, 10));
  // Byte 3 is the red value of the second pixel, which makes the reds 10 and 20.
  colour.Data()[3] = 20;
  ASSERT_TRUE(colour.GetStandardDeviation(0, 0, 1, 0, r, g, b));
  EXPECT_DOUBLE_EQ(r, std::sqrt(50.0));
  EXPECT_EQ(g, 0.0);
  ASSERT_TRUE(colour.Get_dB(0, 0, 1, 0, db));
  // Only the red channel deviates, by 5 around 15.
  const double expected = -(20 * std::log10(5 / std::sqrt(300.0)) + 20 * std::log10(5 / std::sqrt(600.0))) / 2;
  EXPECT_NEAR(db, expected, 1e-9);

  CPicture bw;
  // The format is refused before the missing buffer matters.
  bw.m_PicData = PIC_BW;
  EXPECT_FALSE(bw.Get_dB(0, 0, 0, 0, db));
}

TEST(PictureMeasure, PercentUnderAndColumnProfiles) {
  CPicture picture;
  MakeGray(picture, 4, 2, [](int x, int y) { return 10 * x + y; });
  // The levels are 0, 1, 10, 11 and so on; two of eight lie under 10.
  EXPECT_EQ(picture.PercentUnder(10), 25);
  float means[3] = {-1, -1, -1};
  ASSERT_TRUE(picture.AverageCollums_Gray(means, 1, 0, 3, 2));
  EXPECT_EQ(std::vector<float>(means, means + 3), (std::vector<float>{10.5f, 20.5f, 30.5f}));
  // Columns 2 to 4 pass the width of 4; the later refusal passes the height instead.
  EXPECT_FALSE(picture.AverageCollums_Gray(means, 2, 0, 3, 2));
  EXPECT_EQ(means[0], 0.0f) << "zeroed before the test";
  EXPECT_FALSE(picture.AverageCollums_Gray(means, 0, 1, 3, 2));

  CPicture colour;
  ASSERT_TRUE(colour.MakePic(300, 2, 2, PIC_RGB, 1, 2, 3));
  float r[2], g[2], b[2];
  ASSERT_TRUE(colour.AverageCollums_RGB(r, g, b, 0, 0, 2, 2));
  EXPECT_EQ(r[1], 1.0f);
  EXPECT_EQ(b[0], 3.0f);
  // Four of the twelve bytes, the reds, are under 2; 33.3 is cut to 33.
  EXPECT_EQ(colour.PercentUnder(2), 33);
  EXPECT_FALSE(picture.AverageCollums_RGB(r, g, b, 0, 0, 2, 2));
}

TEST(PictureMeasure, PivotOfABand) {
  struct Case { int dark, light, pivot; };
  // One case for each way out of the pivot choice: clear contrast, little contrast in a light
  // band, little contrast in a darker one.
  for (const Case& c : {Case{20, 200, 110}, Case{150, 200, 100}, Case{100, 140, 120}}) {
    CPicture picture;
    // 20 columns: 1 dark (5 %), 4 between, 15 light (75 %).
    MakeGray(picture, 20, 10, [&](int x, int) { return x == 0 ? c.dark : x < 5 ? (c.dark + c.light) / 2 : c.light; });
    EXPECT_EQ(picture.FindGrayPivot(0, 19, 75, 5), c.pivot) << c.dark << "/" << c.light;
  }
  CPicture tiny;
  ASSERT_TRUE(tiny.MakePic(300, 4, 3, PIC_GRAY, 0, 9, 0));
  EXPECT_EQ(tiny.FindGrayPivot(0, 0, 75, 5), 100) << "fewer than 10 samples";
  EXPECT_EQ(tiny.FindGrayPivot(0, 3, 200, 200), 9) << "a target above the band stops at the histogram's end";
  EXPECT_EQ(tiny.FindGrayPivot(1, 4, 75, 5), 100);
}

TEST(PictureMeasure, PivotOfARectangle) {
  CPicture picture;
  MakeGray(picture, 10, 10, [](int x, int) { return x < 5 ? 200 : 202; });
  int light = -1, dark = -1;
  // Bottom 99 is limited to 9. Each 50 per cent share is one level exactly, 202 and 200; too close
  // together, so dark is reported as 0 and the pivot is 202 / 2.
  EXPECT_EQ(picture.FindGrayPivot(0, 9, 0, 99, 50, 50, 0, light, dark), 101);
  EXPECT_EQ(light, 202);
  EXPECT_EQ(dark, 0);

  CPicture contrast;
  MakeGray(contrast, 10, 10, [](int x, int) { return x < 5 ? 20 : 200; });
  EXPECT_EQ(contrast.FindGrayPivot(0, 9, 0, 9, 10, 10, 0, light, dark), 110);
  EXPECT_EQ(dark, 20);
  EXPECT_EQ(contrast.FindGrayPivot(0, 0, 0, 0, 10, 10, 0, light, dark), 0) << "nothing walked";
  // Right is not limited as bottom is, so column 10 is refused.
  EXPECT_EQ(contrast.FindGrayPivot(0, 10, 0, 9, 10, 10, 0, light, dark), 100);
}

TEST(PictureMeasure, PivotLevelsPerChannel) {
  CPicture picture;
  ASSERT_TRUE(picture.MakePic(300, 4, 2, PIC_RGB, 0, 0, 0));
  // A line holds 4 pixels of 3 bytes, so the second begins at byte 12.
  for (int i = 12; i < 24; ++i) picture.Data()[i] = 255;  // second line white
  std::uint8_t levels[3] = {};
  ASSERT_TRUE(picture.FindPivot(levels, 0, 3, 0, 1, 0.25, 0.25, 0.5));
  EXPECT_EQ(std::vector<int>(levels, levels + 3), (std::vector<int>{128, 128, 128}));
  ASSERT_TRUE(picture.FindPivot(levels, 0, 99, 0, 99, 0.25, 0.25, 1.0)) << "right and bottom limited";
  // Weight 1 takes the light level alone.
  EXPECT_EQ(levels[0], 255);
  EXPECT_FALSE(picture.FindPivot(levels, -1, 3, 0, 1, 0.25, 0.25, 0.5));
}

TEST(PictureMeasure, NeighbourhoodDifference) {
  CPicture picture;
  MakeGray(picture, 5, 5, [](int x, int y) { return x * 10 + y; });
  double diff = -1;
  ASSERT_TRUE(picture.DiffSquars(3, 2, 2, 2, 2, diff));
  EXPECT_EQ(diff, 0.0);
  ASSERT_TRUE(picture.DiffSquars(1, 1, 1, 2, 1, diff));
  // Levels 11 and 21 differ by 10; the gray value counts in three channels, so 3 * 100 = 300 over
  // one position.
  EXPECT_DOUBLE_EQ(diff, std::sqrt(300.0));
  ASSERT_TRUE(picture.DiffSquars(-1, 0, 0, 0, 0, diff));
  EXPECT_EQ(diff, 0.0);
  ASSERT_TRUE(picture.DiffSquars(5, 0, 0, 4, 4, diff)) << "neighbourhoods reaching outside the data";
}

}  // namespace
