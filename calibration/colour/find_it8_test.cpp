/*
 * Tests the IT8 finder against targets drawn in memory, whose patch colours and centres are known,
 * and against small hand-made pictures for its single steps. The whole-target tests pass the
 * picture in through m_ptrPic_Raw and compare the finder's public arrays with the truth filled in
 * by the renderer. The step tests set m_ptrPic, corners or fiducials directly and call one method.
 * Where the result does not show which search ran, the captured log decides, so the wording of
 * those log lines is part of what is tested. The tables are written to a temporary folder and
 * checked by line number.
 */
#include "calibration/colour/find_it8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "calibration/toolkit/calibration_log.h"
#include "testing/calibration_log_capture.h"
#include "testing/it8_target.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::IT8TargetLayout;
using qx::testing::IT8TargetTruth;
using qx::testing::RenderIT8Target;
using qx::testing::TempDir;

using LogCapture = qx::testing::CalibrationLogCapture;

// A final newline adds no empty element, so the size equals the number of lines written. The exact
// counts in the Tables test rely on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// A failed ASSERT leaves only this helper, not the calling test, which then goes on with the
// picture as it is.
void MakeGray(CPicture& picture, int width, int height, int resolution, int value) {
  ASSERT_TRUE(picture.MakePic(resolution, width, height, PIC_GRAY, value, value, value));
}

// Fills x0 to x1 - 1 and y0 to y1 - 1. It takes one byte per pixel and rows of m_iWidth bytes, so
// it suits gray pictures only, and the area must lie inside the picture because nothing is
// clipped.
void FillGray(CPicture& picture, int x0, int y0, int x1, int y1, int value) {
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) picture.Data()[y * picture.m_iWidth + x] = static_cast<std::uint8_t>(value);
}

// Every measured patch as drawn, every centre near the drawn one, the rest zero.
void ExpectMeasured(const CFindIT8& it8, const IT8TargetTruth& truth) {
  for (int row = 0; row < 16; ++row)
    for (int column = 0; column < 24; ++column) {
      // Rows 0 and 13 are not measured, nor are columns 0 and 23 of rows 1 to 12, and those cells
      // must keep their zeros. The gray rows 14 and 15 use all 24 columns.
      const bool colour = row >= 1 && row <= 12 && column >= 1 && column <= 22;
      const bool gray = row == 14 || row == 15;
      SCOPED_TRACE("row " + std::to_string(row) + " column " + std::to_string(column));
      if (!colour && !gray) {
        EXPECT_EQ(it8.m_dRGB[row][column][0], 0.0);
        EXPECT_EQ(it8.m_ptPatchCenter[row][column].x, 0);
        continue;
      }
      // The colour must match almost exactly while the centre may be off by 2.5 pixels: a mean
      // that took in pixels of a neighbouring colour would miss the limit of 1e-9.
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(it8.m_dRGB[row][column][k], truth.rgb[row][column][k], 1e-9);
      EXPECT_NEAR(it8.m_ptPatchCenter[row][column].x, truth.centreX[row][column], 2.5);
      EXPECT_NEAR(it8.m_ptPatchCenter[row][column].y, truth.centreY[row][column], 2.5);
    }
}

TEST(FindIT8, RecognisesARenderedTarget) {
  LogCapture log;
  IT8TargetLayout layout;
  CPicture picture;
  IT8TargetTruth truth;
  ASSERT_TRUE(RenderIT8Target(layout, picture, &truth));
  CFindIT8 it8;
  it8.m_ptrPic_Raw = &picture;
  ASSERT_TRUE(it8.DoRecognize()) << log.Text();
  EXPECT_FALSE(it8.m_bUpsideDown);
  // The recognition worked on the picture owned by the finder, not on the one passed in through
  // m_ptrPic_Raw.
  EXPECT_EQ(it8.m_ptrPic, it8.m_pOwnedPic);
  // The layout is in inches, so multiplying by dpi gives pixels. The frame spans 24 pitches across
  // and 16 down, with corner 0 at the upper left and corner 2 at the lower right.
  const double ox = layout.left * layout.dpi, oy = layout.top * layout.dpi;
  EXPECT_NEAR(it8.m_ptBlackCorners[0].x, ox, 2);
  EXPECT_NEAR(it8.m_ptBlackCorners[0].y, oy, 2);
  EXPECT_NEAR(it8.m_ptBlackCorners[2].x, ox + 24 * truth.pitch, 2);
  EXPECT_NEAR(it8.m_ptBlackCorners[2].y, oy + 16 * truth.pitch, 2);
  ExpectMeasured(it8, truth);
  EXPECT_TRUE(log.Has("Found LeftDown " + std::to_string(it8.m_ptBlackCorners[1].x) + " " +
                      std::to_string(it8.m_ptBlackCorners[1].y)))
      << "corner 1 from the walk along the bottom edge";
  // This heading belongs to the right-edge search, which must not run once the first search has
  // succeeded.
  EXPECT_FALSE(log.Has("FindBlackCornerPoints_LeftRight-----------------------"));
  // The diagnostic marks went into the scanned picture: fiducial 0 is ringed in magenta.
  std::uint8_t r = 0, g = 0, b = 0;
  ASSERT_TRUE(picture.GetPixel(it8.m_ptFiducialCorners[0].x + 1, it8.m_ptFiducialCorners[0].y, r, g, b));
  EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{255, 0, 255}));
}

TEST(FindIT8, TurnsAnUpsideDownTargetAndMeasuresItUpright) {
  LogCapture log;
  IT8TargetLayout layout;
  layout.upsideDown = true;
  // Centred on the page, the turned target lies where the upright one would.
  layout.left = (layout.pageWidth - 24 * 6.5 / 25.4) / 2;
  // In inches the target is 24 * 6.5 / 25.4 = 6.14 wide and 16 * 6.5 / 25.4 = 4.09 high; half of
  // what the page leaves over becomes the margin.
  layout.top = (layout.pageHeight - 16 * 6.5 / 25.4) / 2;
  CPicture picture;
  IT8TargetTruth truth;
  ASSERT_TRUE(RenderIT8Target(layout, picture, &truth));
  CFindIT8 it8;
  it8.m_ptrPic_Raw = &picture;
  ASSERT_TRUE(it8.DoRecognize()) << log.Text();
  EXPECT_TRUE(it8.m_bUpsideDown);
  EXPECT_TRUE(log.Has("Upside down"));
  for (int row : {1, 7, 12, 14, 15})
    for (int column : {1, 11, 22}) {
      // The gray rows end at column 23, so that patch is tested in place of column 22. Only the
      // loop's copy changes, and the next row starts from 1, 11 and 22 again.
      if (row >= 14 && column == 22) column = 23;
      for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(it8.m_dRGB[row][column][k], truth.rgb[row][column][k], 1e-9) << row << " " << column;
    }
  // The corner numbers refer to the turned picture: 0 is again left of 3 and above 1.
  EXPECT_LT(it8.m_ptBlackCorners[0].x, it8.m_ptBlackCorners[3].x);
  EXPECT_LT(it8.m_ptBlackCorners[0].y, it8.m_ptBlackCorners[1].y);
}

TEST(FindIT8, RightEdgeSearchRecoversTheLeftCorners) {
  LogCapture log;
  IT8TargetLayout layout;
  CPicture picture;
  IT8TargetTruth truth;
  ASSERT_TRUE(RenderIT8Target(layout, picture, &truth));
  CFindIT8 it8;
  it8.m_ptrPic_Raw = &picture;
  // All four corners start as not found, so 0 and 1 have to be derived from 3 and 2, as the two
  // log lines below confirm.
  for (IT8Point& p : it8.m_ptBlackCorners) p = {-1, -1};
  ASSERT_TRUE(it8.FindBlackCornerPoints_LeftRight()) << log.Text();
  EXPECT_TRUE(log.Has("Find 0 from 3"));
  EXPECT_TRUE(log.Has("Find 1 from 2"));
  // The search must carry on to the patches by itself, since this test does not call Get_IT8_RGB.
  ExpectMeasured(it8, truth);
}

TEST(FindIT8, OrientationTurnsOnlyAboveADifferenceOf100) {
  for (int probe : {150, 151}) {
    CPicture picture;
    // With a background of 50, a probe of 150 differs by exactly 100 and leaves the picture alone,
    // while 151 differs by 101 and turns it.
    MakeGray(picture, 300, 200, 100, 50);
    // Corners 24 x 16 steps of 10 pixels apart: the probes are the 3 x 3 areas at
    // (13, 13) and (244, 13).
    FillGray(picture, 244, 13, 247, 16, probe);
    CFindIT8 it8;
    it8.m_ptrPic = &picture;
    it8.m_ptBlackCorners[0] = {10, 10};
    it8.m_ptBlackCorners[1] = {10, 170};
    it8.m_ptBlackCorners[2] = {250, 170};
    it8.m_ptBlackCorners[3] = {250, 10};
    it8.FindIT8_SheetDirection();
    // The steps come from the corners: (250 - 10) / 24 = 10 across and (170 - 10) / 16 = 10 down.
    EXPECT_DOUBLE_EQ(it8.m_dColumnStepX, 10.0);
    EXPECT_DOUBLE_EQ(it8.m_dRowStepY, 10.0);
    if (probe == 150) {
      EXPECT_FALSE(it8.m_bUpsideDown);
      EXPECT_EQ(it8.m_ptBlackCorners[0].x, 10);
      EXPECT_EQ(picture.Data()[244 + 13 * 300], probe);
    } else {
      EXPECT_TRUE(it8.m_bUpsideDown);
      // A half turn of the 300 x 200 picture takes (x, y) to (299 - x, 199 - y), and the corners
      // are renumbered to match. Old corner 2 at (250, 170) lands on (49, 29) and becomes corner
      // 0; old corner 0 at (10, 10) lands on (289, 189) and becomes corner 2.
      const int expected[4][2] = {{49, 29}, {49, 189}, {289, 189}, {289, 29}};
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(it8.m_ptBlackCorners[i].x, expected[i][0]) << i;
        EXPECT_EQ(it8.m_ptBlackCorners[i].y, expected[i][1]) << i;
      }
      EXPECT_EQ(picture.Data()[(299 - 244) + (199 - 13) * 300], probe) << "the picture was turned";
    }
  }
}

TEST(FindIT8, PatchRectangles) {
  CFindIT8 it8;
  it8.m_ptFiducialCorners[0] = {100, 200};
  it8.m_dColumnStepX = 10;
  it8.m_dRowStepY = 20;
  it8.m_dRowStepX = 1;
  struct Case {
    int column, row;
    bool valid;
    CRect rect;
  } cases[] = {
      {25, 1, false, {-1, -1, -1, -1}},
      {1, 16, false, {-1, -1, -1, -1}},
      {-1, 3, false, {-1, -1, -1, -1}},
      {3, -1, false, {-1, -1, -1, -1}},
      // The white gray patch: c' = -1, r' = 13: x = 100 - 10 + 13 + 5 + 0.5, y = 200 + 260 + 10.
      {0, 14, true, {108, 470, 119, 490}},
      {24, 15, true, {349, 490, 360, 510}},
      {1, 1, true, {105, 210, 116, 230}},
  };
  // For column 24, row 15 the terms are c' = 23 and r' = 14: x = 100 + 230 + 14 + 5 + 0.5 = 349.5,
  // cut to 349, and y = 200 + 280 + 10 = 490. Column 24 and row 15 are the last ones accepted, 25
  // and 16 the first refused.
  for (const Case& c : cases) {
    // Starting from 7 shows that a refused patch has its rectangle set to -1 by the call, not
    // merely left as it was.
    CRect rect{7, 7, 7, 7};
    EXPECT_EQ(it8.Convert_IT8_To_Pixels(c.column, c.row, rect), c.valid) << c.column << " " << c.row;
    EXPECT_EQ((std::vector<int>{rect.left, rect.top, rect.right, rect.bottom}),
              (std::vector<int>{c.rect.left, c.rect.top, c.rect.right, c.rect.bottom}))
        << c.column << " " << c.row;
  }
}

TEST(FindIT8, SeekLightTieRules) {
  CPicture picture;
  MakeGray(picture, 10, 10, 100, 0);
  CFindIT8 it8;
  it8.m_ptrPic = &picture;
  struct Case {
    // A pointer to member lets one table drive the four searches, which share this signature.
    bool (CFindIT8::*search)(int&, int&, int, int);
    IT8Point start;
    IT8Point light[2];
    IT8Point expected;
  } cases[] = {
      // Same diagonal x + y = 8: the smaller x.
      {&CFindIT8::SeekLight_UpLeft_to_LowRight, {0, 0}, {{3, 5}, {5, 3}}, {3, 5}},
      {&CFindIT8::SeekLight_LowRight_to_UpLeft, {9, 9}, {{3, 5}, {5, 3}}, {3, 5}},
      // Same diagonal x - y = 2: the larger x.
      {&CFindIT8::SeekLight_LowLeft_to_UpRight, {0, 9}, {{3, 1}, {5, 3}}, {5, 3}},
      // Same diagonal y - x = 2: the larger x.
      {&CFindIT8::SeekLight_UpRight_to_LowLeft, {9, 0}, {{2, 4}, {4, 6}}, {4, 6}},
      // Different diagonals: the one furthest from the start corner.
      {&CFindIT8::SeekLight_UpLeft_to_LowRight, {0, 0}, {{8, 8}, {1, 1}}, {8, 8}},
      {&CFindIT8::SeekLight_LowRight_to_UpLeft, {9, 9}, {{8, 8}, {1, 1}}, {1, 1}},
  };
  for (const Case& c : cases) {
    FillGray(picture, 0, 0, 10, 10, 0);
    // Rows are 10 bytes long. The value 200 lies above the first threshold of 150 but not above
    // the 200 used in the second call.
    for (const IT8Point& p : c.light) picture.Data()[p.y * 10 + p.x] = 200;
    int x = c.start.x, y = c.start.y;
    EXPECT_TRUE((it8.*c.search)(x, y, 10, 150));
    EXPECT_EQ(x, c.expected.x);
    EXPECT_EQ(y, c.expected.y);
    // x and y carry the start in and the result out, so they must be set again before each call.
    x = c.start.x, y = c.start.y;
    (it8.*c.search)(x, y, 10, 200);
    EXPECT_EQ(x, -1) << "strictly above the threshold";
    EXPECT_EQ(y, -1);
    // At threshold 0 the light pixels would qualify, so only the empty search square can make this
    // call find nothing.
    x = c.start.x, y = c.start.y;
    (it8.*c.search)(x, y, 0, 0);
    EXPECT_EQ(x, -1) << "size 0";
  }
  // A square reaching outside the picture finds nothing there.
  FillGray(picture, 0, 0, 10, 10, 0);
  // A square of 100 from (8, 8) would reach far past the last pixel, which is at 9 on both axes.
  int x = 8, y = 8;
  it8.SeekLight_UpLeft_to_LowRight(x, y, 100, 10);
  EXPECT_EQ(x, -1);
}

TEST(FindIT8, TargetWindowByScanWidth) {
  struct Case {
    int width;
    double x, y;
  } cases[] = {{18, 0.1, 0.3}, {24, 0.1, 1.0}, {25, 2.1, 1.0}, {50, 2.1, 1.0}, {36, 0.67, 1.0},
               {40, 2.67, 1.0}, {44, 0.33, 1.0}, {54, 4.1, 1.0}, {30, 3.33, 1.0}, {0, 3.33, 1.0}};
  // Width 0 also yields true and gets the same window as 30. Across the table only the position
  // varies: the size stays 8 by 7, and y differs from 1.0 for width 18 alone.
  for (const Case& c : cases) {
    double x = 0, y = 0, w = 0, h = 0;
    EXPECT_TRUE(GetIT8Position(c.width, x, y, w, h));
    EXPECT_DOUBLE_EQ(x, c.x) << c.width;
    EXPECT_DOUBLE_EQ(y, c.y) << c.width;
    EXPECT_DOUBLE_EQ(w, 8.0);
    EXPECT_DOUBLE_EQ(h, 7.0);
  }
}

TEST(FindIT8, NoFrameFailsBothSearches) {
  LogCapture log;
  CPicture picture;
  // An evenly light picture has no dark frame at which a walk could stop, so both searches leave
  // their full trace on row 150, half of the height of 300.
  ASSERT_TRUE(picture.MakePic(100, 400, 300, PIC_RGB, 230, 230, 230));
  CFindIT8 it8;
  it8.m_ptrPic_Raw = &picture;
  EXPECT_FALSE(it8.DoRecognize());
  EXPECT_TRUE(log.Has("FindBlackCornerPoints"));
  EXPECT_TRUE(log.Has("FindBlackCornerPoints_LeftRight-----------------------"));
  EXPECT_FALSE(log.Has("Find Black Border: iGray = 127"));
  // The left-edge walk marked the middle row in yellow from 0 to width - 15, the
  // right-edge one from width - 10 down to 10.
  std::uint8_t r = 0, g = 0, b = 0;
  // The left walk ends at 400 - 15 = 385 and the right one starts at 400 - 10 = 390, so pixels
  // from 391 on keep their 230.
  for (int x : {0, 385, 390}) {
    ASSERT_TRUE(picture.GetPixel(x, 150, r, g, b));
    EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{255, 255, 0})) << x;
  }
  for (int x : {391, 399}) {
    ASSERT_TRUE(picture.GetPixel(x, 150, r, g, b));
    EXPECT_EQ(g, 230) << x;
  }
  ASSERT_TRUE(picture.GetPixel(200, 151, r, g, b));
  EXPECT_EQ(g, 230) << "only the middle row is walked";
  // A failed search leaves the patch values unwritten, here still at zero.
  EXPECT_EQ(it8.m_dRGB[14][0][0], 0.0);
}

TEST(FindIT8, EmptyAndMissingPicturesFail) {
  // The first finder has no picture at all, the second a picture object that MakePic never gave a
  // size. Both must end in a plain false.
  CFindIT8 none;
  EXPECT_FALSE(none.DoRecognize());
  CPicture empty;
  CFindIT8 it8;
  it8.m_ptrPic_Raw = &empty;
  EXPECT_FALSE(it8.DoRecognize());
  EXPECT_FALSE(it8.Get_IT8_RGB());
}

TEST(FindIT8, LowResolutionThresholds) {
  LogCapture log;
  CPicture picture;
  // The resolution is 18 here, against 100 in NoFrameFailsBothSearches, where the line for 127
  // must be absent. The band offers a dark edge but no frame, so the recognition still fails after
  // both gray limits are logged.
  MakeGray(picture, 200, 100, 18, 240);
  FillGray(picture, 40, 0, 80, 100, 10);  // a dark band across the whole height
  CFindIT8 it8;
  it8.m_ptrPic_Raw = &picture;
  EXPECT_FALSE(it8.DoRecognize());
  EXPECT_TRUE(log.Has("Find Black Border: iGray = 127")) << log.Text();
  EXPECT_TRUE(log.Has("Find Black Border: iGray = 192")) << log.Text();
}

TEST(FindIT8, SizeTestFailsAtTheFirstShortSide) {
  LogCapture log;
  CPicture picture;
  // Only the resolution matters: the corners are set by hand and lie outside these 10 x 10 pixels.
  // At 100 dpi one pixel of distance is a hundredth of an inch.
  MakeGray(picture, 10, 10, 100, 0);
  CFindIT8 it8;
  it8.m_ptrPic = &picture;
  // Each case passes the sides tested before the one it names. In the second, side 0,3 is 600
  // pixels or 6 inches and passes, while side 1,2 is 550 and fails. In the fourth, side 0,1 passes
  // with 380 pixels and side 2,3 fails with 379, so the lower limit for the height is 3.8 inches.
  struct Case {
    IT8Point c[4];
    const char* message;
  } cases[] = {
      {{{100, 100}, {100, 500}, {650, 500}, {650, 100}}, "Error: IT8 Black Corner 0,3. x-dist < 6 inch"},
      {{{100, 100}, {100, 500}, {650, 500}, {700, 100}}, "Error: IT8 Black Corner 1,2. x-dist < 6 inch"},
      {{{100, 100}, {100, 479}, {700, 500}, {700, 100}}, "Error: IT8 Black Corner 0,1. y-dist < 4 inch"},
      {{{100, 100}, {100, 480}, {700, 479}, {700, 100}}, "Error: IT8 Black Corner 2,3. y-dist < 4 inch"},
      // 3.9 inches pass although the message speaks of 4.
      {{{100, 100}, {100, 490}, {700, 490}, {700, 100}}, nullptr},
  };
  for (const Case& c : cases) {
    std::copy(std::begin(c.c), std::end(c.c), it8.m_ptBlackCorners);
    EXPECT_EQ(it8.ValidateBlackCornerPoints(), c.message == nullptr);
    if (c.message != nullptr) {
      EXPECT_TRUE(log.Has(c.message)) << c.message;
    }
  }
  EXPECT_TRUE(log.Has("m_ptBlackCorners[3].x = 650"));
}

TEST(FindIT8, ApproximationNeedsAProductBelowTheLimit) {
  // Corner 0 to 3 runs along x; corner 2 to 3 has an x share of 1/32 exactly (a solution
  // of y^2 - 1023 x^2 = 1 large enough that the rounding lands on 1/32).
  for (int extra : {0, 1}) {
    LogCapture log;
    CFindIT8 it8;
    // From corner 3 to corner 2 the distance is 16764929 in x and 536215712 + extra in y. As side
    // 0,3 lies along x, the product of the two directions is just the x share: 1/32 for extra = 0,
    // which is refused, and slightly less for extra = 1, which is accepted.
    it8.m_ptBlackCorners[0] = {1, 1};
    it8.m_ptBlackCorners[3] = {16764931, 1};
    it8.m_ptBlackCorners[2] = {2, 1 + 536215712 + extra};
    it8.m_ptBlackCorners[1] = {-1, -1};
    it8.ApproximateLeftDown();
    if (extra == 0) {
      EXPECT_TRUE(log.Has("Approximation Failed")) << log.Text();
      EXPECT_EQ(it8.m_ptBlackCorners[1].x, -1);
    } else {
      // The missing corner completes the parallelogram, corner 0 + corner 2 - corner 3, on each
      // axis.
      EXPECT_EQ(it8.m_ptBlackCorners[1].x, 1 + 2 - 16764931);
      EXPECT_EQ(it8.m_ptBlackCorners[1].y, 1 + 536215714 - 1);
    }
  }
}

TEST(FindIT8, AFailedPatchMeasurementFailsTheRecognition) {
  CPicture picture;
  ASSERT_TRUE(picture.MakePic(100, 200, 200, PIC_RGB, 100, 100, 100));
  CFindIT8 it8;
  it8.m_ptrPic = &picture;
  // Steps of 10 pixels from (20, 20): columns up to 23 fit, the gray rows at y 160 ... 170 do too.
  it8.m_ptFiducialCorners[0] = {20, 20};
  it8.m_ptFiducialCorners[3] = {250, 20};
  it8.m_ptFiducialCorners[1] = {20, 150};
  // Has to run again after a fiducial is moved, because the steps that place the patches follow
  // from the fiducials.
  it8.ValidateFiducialCornerPoints();
  EXPECT_FALSE(it8.Get_IT8_RGB()) << "the last columns lie outside the picture";
  // A patch that could not be measured is marked with -1, unlike the 0 of a cell that is not
  // measured at all.
  EXPECT_EQ(it8.m_dRGB[1][22][0], -1.0);
  // The upper fiducials are now 138 instead of 230 pixels apart, which brings the last columns
  // inside the width of 200.
  it8.m_ptFiducialCorners[3] = {158, 20};
  it8.ValidateFiducialCornerPoints();
  EXPECT_TRUE(it8.Get_IT8_RGB());
  EXPECT_EQ(it8.m_dRGB[15][23][2], 100.0);
  EXPECT_EQ(it8.m_dRGB[13][5][0], 0.0);
  EXPECT_EQ(it8.m_dRGB[5][0][0], 0.0);
  EXPECT_EQ(it8.m_dRGB[5][23][0], 0.0);
}

TEST(FindIT8, Tables) {
  TempDir dir;
  CFindIT8 it8;
  for (IT8Point& p : it8.m_ptBlackCorners) p = {-1, -1};
  // One patch with values of its own shows that colour and centre reach the right line of each
  // table.
  it8.m_dRGB[1][1][0] = 7.5;
  it8.m_ptPatchCenter[1][1] = {123, 45};
  const std::string shortTable = dir.File("short.txt");
  it8.SaveResult(shortTable.c_str());
  const std::vector<std::string> lines = Lines(TempDir::Read(shortTable));
  // 13 lines up to the column heads, 108 measures, a blank line, 4 white and black patches, a
  // blank line and 48 gray lines make 175.
  ASSERT_EQ(lines.size(), 175u);
  EXPECT_EQ(lines[0], "IT8Points");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "---Name---\tx(pix)\ty(pix)");
  EXPECT_EQ(lines[3], "IT8Corner\t   -1\t   -1");
  EXPECT_EQ(lines[7], "IT8Fidus\t    0\t    0");
  EXPECT_EQ(lines[12], "---Name---\tRow\tColumn\tx(pix)\ty(pix)\tRed\tGreen\tBlue");
  EXPECT_EQ(lines[13], "IT8Measure\t 1\t 1\t  123\t   45\t 7.50\t 0.00\t 0.00");
  int measures = 0;
  for (const std::string& l : lines)
    if (l.rfind("IT8Measure\t", 0) == 0) {
      ++measures;
      // The column number starts at character 14: eleven for the label with its tab, two for the
      // row and one more tab.
      const int column = std::stoi(l.substr(14, 2));
      EXPECT_TRUE(column <= 11 && column % 4 != 0) << l;
    }
  EXPECT_EQ(measures, 108);
  EXPECT_EQ(lines[121], "");
  EXPECT_EQ(lines[122].rfind("IT8WhitePatchA\t14\t 0\t", 0), 0u);
  EXPECT_EQ(lines[125].rfind("IT8BlackPatchB\t15\t23\t", 0), 0u);
  EXPECT_EQ(lines[127].rfind("IT8GrayScale\t14\t 0\t", 0), 0u);
  EXPECT_EQ(lines[128].rfind("IT8GrayScale\t15\t 0\t", 0), 0u);

  const std::string full = dir.File("full.txt");
  it8.SaveResult_Vertical_All(full.c_str(), "IT8_A.txt");
  std::vector<std::string> all = Lines(TempDir::Read(full));
  // 2 lines for the reference, 11 for the points, 2 blank lines, the heads, 22 * 12 = 264 cells
  // and 24 gray patches make 304.
  ASSERT_EQ(all.size(), 304u);
  EXPECT_EQ(all[0], "IT8 Reference file : IT8_A.txt");
  EXPECT_EQ(all[1], "");
  EXPECT_EQ(all[2], "IT8Points");
  EXPECT_EQ(all[14], "");
  EXPECT_EQ(all[15], "---Name---\tCell\tRow\tColumn\tx(pix)\ty(pix)\tRed\tGreen\tBlue");
  EXPECT_EQ(all[16], "IT8Measure\tA1\t 1\t 1\t  123\t   45\t 7.50\t 0.00\t 0.00");
  // Rows run fastest: A1 is at index 16, so L1 is at 16 + 11 = 27 and the second column starts at
  // 28.
  EXPECT_EQ(all[27].rfind("IT8Measure\tL1\t12\t 1\t", 0), 0u);
  EXPECT_EQ(all[28].rfind("IT8Measure\tA2\t 1\t 2\t", 0), 0u);
  EXPECT_EQ(all[279].rfind("IT8Measure\tL22\t12\t22\t", 0), 0u);
  EXPECT_EQ(all[280].rfind("IT8GrayScale\tGS0\t14\t 0\t", 0), 0u);
  EXPECT_EQ(all[303].rfind("IT8GrayScale\tGS23\t14\t23\t", 0), 0u);

  // Writing to the same path replaces the earlier table. Without a reference its line and the
  // blank one after it are gone, which leaves 302.
  it8.SaveResult_Vertical_All(full.c_str(), nullptr);
  all = Lines(TempDir::Read(full));
  ASSERT_EQ(all.size(), 302u);
  EXPECT_EQ(all[0], "IT8Points");

  // Nothing written without a path or a folder to write in.
  it8.SaveResult(nullptr);
  it8.SaveResult_Vertical_All(nullptr, "x");
  it8.SaveResult(dir.File("missing/short.txt").c_str());
  // The folder holds just short.txt and full.txt, so neither the refused calls nor the finished
  // ones left another file behind.
  EXPECT_EQ(dir.Names().size(), 2u);
}

}  // namespace
