#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/stitching/three_x.h"
#include "testing/calibration_log_capture.h"
#include "testing/live_gain_offset_fixture.h"
#include "testing/three_x_target.h"

namespace {

using qx::testing::Bytes;
using qx::testing::SendCommand;
using qx::testing::ThreeXTarget;
using Commands = std::vector<std::string>;

class ThreeXPassTest : public qx::testing::LineScanTest {
 protected:
  void SetUp() override {
    LineScanTest::SetUp();
    target.pixels = {kPixels, kPixels};
    // An RGB line spacing of 8 lines: the stitch wire's half spacing is 4.
    Bytes c4(255, 0);
    c4[3] = 250;
    c4[56] = 8;
    scanner.m_InquiryPages.SetBuffer(0xC4, c4);
  }
  void FeedTarget() { Feed(true, target.dpi, target.pixels, target); }
  // The centres of the dark runs of the green row around the SWU gap that starts at
  // `first` and ends before `end`: the last one before it and the first one after it.
  double GapCentre(int first, int end) const {
    const auto dark = [&](int x) { return target.Level(x, 1) < 100; };
    int a = first - 1;
    while (!dark(a)) --a;
    int a0 = a;
    while (dark(a0 - 1)) --a0;
    int b = end;
    while (!dark(b)) ++b;
    int b1 = b;
    while (dark(b1 + 1)) ++b1;
    return ((a0 + a) / 2.0 + (b + b1) / 2.0) / 2.0;
  }
  static constexpr int kPixels = 5100;
  ThreeXTarget target;
  C3X x;
};

// A bright window of `width` pixels from 1000 on a background of 100 in camera A.
struct Window {
  int width;
  int operator()(int, int p, int) const { return p >= 1000 && p < 1000 + width ? 230 : 100; }
};

TEST_F(ThreeXPassTest, ARoughXOfNineAndAHalfMillimetresPassesOnlyWithTheKPosition) {
  // Measured, both widths are 224 pixels (9.5 mm at 600 dpi): the plain search ends 7
  // pixels inside the window's right edge, the one from the outer end 17 and 15 inside.
  struct Row {
    bool measureK;
    int window;
    _eERROR_3X expected;
  };
  for (const Row row : {Row{false, 231, ERROR_3X_ROUGH_X_NOT_FOUND}, Row{true, 256, ERROR_3X_NONE},
                        Row{false, 250, ERROR_3X_NONE}}) {
    C3X fresh;
    fresh.m_bMeasureKPosition = row.measureK;
    Feed(true, 600, target.pixels, Window{row.window});
    fresh.ReSet();
    qx::testing::CalibrationLogCapture log;
    EXPECT_EQ(fresh.Find_Rough_X(&scan, 0, X3_MIDDEL, 800, 1600), row.expected) << row.window;
    const int width = fresh.m_iWindowEnd[0][X3_MIDDEL] - fresh.m_iWindowStart[0][X3_MIDDEL];
    if (row.window != 250) {
      EXPECT_EQ(width, 224) << row.window;
    }
    EXPECT_NE(log.Text().find("C3X::Find_Rough_X camera 0, side 1: "), std::string::npos);
  }
}

TEST_F(ThreeXPassTest, RoughXFailsWithoutAWindowOrBeyondTheWidthLimits) {
  struct Row {
    int window;
    int from, to;
    double shift;
  };
  // Empty range; a window wider than 15 mm; a window wider than the search reaches; the
  // range beyond the line.
  for (const Row row : {Row{231, 900, 900, 0.0}, Row{400, 800, 1600, 0.0}, Row{800, 800, 2400, 0.0},
                        Row{250, 2 * kPixels - 5, 3 * kPixels, 0.0}, Row{250, 800, 1600, 6.0}}) {
    C3X fresh;
    fresh.m_dRoughXShift = row.shift;  // 10 - 6 = 4 mm to 21 mm: 250 pixels pass
    Feed(true, 600, target.pixels, Window{row.window});
    fresh.ReSet();
    EXPECT_EQ(fresh.Find_Rough_X(&scan, 1, X3_LEFT, row.from, row.to),
              row.shift > 0.0 ? ERROR_3X_NONE : ERROR_3X_ROUGH_X_NOT_FOUND)
        << row.window << ' ' << row.from;
  }
}

TEST_F(ThreeXPassTest, APassFindsTheWindowsSwuMarksAndWiresOfEveryCamera) {
  for (auto& camera : target.rowOffset)
    for (double& side : camera) side = 8.0;
  FeedTarget();
  x.DoTest(&scan);
  EXPECT_EQ(x.m_X.m_dHalfLineSpacing, 4.0);
  EXPECT_DOUBLE_EQ(x.m_dPixelsPerMm, 600 / 25.4);
  for (const auto& [c, s] : {std::pair{0, 1}, std::pair{0, 2}, std::pair{1, 0}, std::pair{1, 1}}) {
    EXPECT_EQ(x.m_eSideError[c][s], ERROR_3X_NONE) << c << s;
    EXPECT_EQ(x.m_iWindowStart[c][s], target.WindowFirst(c, s)) << c << s;
    // The window ends where a 10-pixel mean is still 80 % bright: 5 to 7 pixels inside.
    EXPECT_NEAR(x.m_iWindowEnd[c][s], target.WindowEnd(c, s) - 6, 1) << c << s;
    EXPECT_NEAR(x.m_X.m_dGroup_Center[c][s], target.WindowCentre(c, s), 0.6) << c << s;
    EXPECT_NEAR(x.m_X.m_dRawYH[c][s], 8.0, 0.6) << c << s;
  }
  const double mm = target.Mm();
  const int from = static_cast<int>(std::lround(target.swuGapFromWindowMm * mm));
  const int gap = static_cast<int>(std::lround(target.swuGapMm * mm));
  const int left = target.WindowFirst(1, 0) - from;
  EXPECT_NEAR(x.m_dSwuCenter[1][X3_LEFT], GapCentre(left - gap, left), 1.0);
  EXPECT_EQ(x.m_iStart_Calc[1], static_cast<int>(x.m_dSwuCenter[1][X3_LEFT]));
  EXPECT_EQ(x.m_iStop_Calc[1], x.m_iStart_Calc[1] + static_cast<int>(214.5 * mm));
  const int right = target.WindowEnd(0, 2) + from;
  EXPECT_NEAR(x.m_dSwuCenter[0][X3_RIGHT], GapCentre(right, right + gap), 1.0);
  // Focus beside the outer windows and between them, and the MTF of equal colours.
  EXPECT_EQ(x.m_FocusEdge[1][1].left, target.focusLight - target.focusDark);
  EXPECT_EQ(x.m_iFocusMax[1][2], target.focusLight - target.focusDark);
  EXPECT_NEAR(x.m_dMtfMax[1], 0.0, 1e-12);
  EXPECT_DOUBLE_EQ(x.m_dMtfMin[1], 80 / 205.0);
  // The wire centres are marked.
  const int wire = static_cast<int>(x.m_X.m_dWireCenter[1][1][1][0]);
  EXPECT_EQ(scan.MarkerBuffer()[wire], 4);
}

TEST_F(ThreeXPassTest, ACameraWhoseMiddleFailsGetsNoXResult) {
  target.windowMmOf[1][X3_MIDDEL] = 5.0;  // below the 10 mm a window needs
  FeedTarget();
  x.DoTest(&scan);
  EXPECT_EQ(x.m_eSideError[1][X3_MIDDEL], ERROR_3X_ROUGH_X_NOT_FOUND);
  EXPECT_EQ(x.m_X.m_dGroup_Center[1][X3_MIDDEL], -100000000.0);
  EXPECT_NEAR(x.m_X.m_dGroup_Center[1][X3_LEFT], target.WindowCentre(1, X3_LEFT), 0.6);
  EXPECT_NEAR(x.m_X.m_dGroup_Center[0][X3_MIDDEL], target.WindowCentre(0, X3_MIDDEL), 0.6);
}

TEST_F(ThreeXPassTest, TheEndCamerasBecomeStableAfterThreeSecondsOfUnchangedValues) {
  CSettingsCameraAdjustment settings;
  settings.dOapScale = settings.dLineScale = 1e6;  // no value limits the floating OAP here
  x.m_pSettingsCameraAdjustment = &settings;
  x.m_bMeasureKPosition = true;
  // With the K-position a wire must be darker than half the window.
  target.wireLevel = 60;
  FeedTarget();
  struct Step {
    int advanceMs;
    bool stable;
  };
  // Pass 1 finds no last middle wires before the last camera's middle is measured (its
  // outer sides come first), so it is no first test, and pass 2 has none before it;
  // pass 3 stores the watched values; 3000 ms later they have not moved, but only
  // beyond 3000 ms does the position count as stable.
  int pass = 0;
  for (const Step step : {Step{0, false}, Step{0, false}, Step{0, false}, Step{3000, false}, Step{1, true}}) {
    clock.Advance(step.advanceMs);
    x.DoTest(&scan);
    ++pass;
    EXPECT_TRUE(x.m_bEndCamerasOk) << pass;
    EXPECT_EQ(x.m_bPositionStable, step.stable) << pass;
  }
  EXPECT_EQ(x.m_iStablePassCount, 0);
  EXPECT_EQ(x.m_dLastKPos[1], x.m_dStitchLineAvg[0]);
  // A failing end camera starts over after four passes.
  target.windowMmOf[0][X3_MIDDEL] = 20.0;
  FeedTarget();
  for (int i = 0; i < 4; ++i) x.DoTest(&scan);
  EXPECT_FALSE(x.m_bEndCamerasOk);
  EXPECT_EQ(x.m_iStablePassCount, 4);
  EXPECT_FALSE(x.m_bPositionStable);
  EXPECT_EQ(x.m_dLastKPos[0], -1e9);
}

TEST_F(ThreeXPassTest, ScrewCentringTurnsOnEveryThirtiethCall) {
  struct Row {
    double average;
    Commands sent;
    bool stillCentring;
  };
  // Steps of 1000 per millisecond: 500 ms left are 500,000 = 0x0007A120; a right turn
  // sends the negated count.
  const Row rows[] = {
      {0.25, {SendCommand(0xF8, 0, {1, 0xFF, 0xF8, 0x5E, 0xE0})}, false},
      {-0.25, {SendCommand(0xF8, 0, {1, 0x00, 0x07, 0xA1, 0x20})}, false},
      {0.3, {SendCommand(0xF8, 0, {1, 0xFF, 0xF0, 0xBD, 0xC0})}, true},
      {-0.125, {SendCommand(0xF8, 0, {1, 0x00, 0x03, 0xD0, 0x90})}, false},
  };
  FeedTarget();
  scan.m_iSelectedCamera = 1;
  for (const Row& row : rows) {
    C3X fresh;
    fresh.m_bFixCenterX = true;
    fresh.m_X.m_dGroup_Center[1][X3_MIDDEL] = row.average;
    EXPECT_TRUE(Issued([&] {
                  for (int call = 1; call < 30; ++call) fresh.Fix_Center_X(&scan);
                }).empty());
    EXPECT_EQ(Issued([&] { fresh.Fix_Center_X(&scan); }), row.sent) << row.average;
    EXPECT_EQ(fresh.m_bFixCenterX, row.stillCentring) << row.average;
    // The next turn comes thirty calls later.
    EXPECT_TRUE(Issued([&] { fresh.Fix_Center_X(&scan); }).empty());
  }
}

TEST_F(ThreeXPassTest, TheKPositionTakesTheKPlateLinesAndTheBarPattern) {
  const double mm = target.Mm();
  const double reference = 3500.0;
  target.barPattern = true;
  target.barLeft = static_cast<int>(reference - 105 * mm);
  target.barRight = static_cast<int>(reference - 75 * mm);
  // Two K-plate lines of 10 pixels per colour in camera A's K-plate (100..400), green
  // 0.86 mm + 5 pixels apart, blue's second line right of red's.
  scanner.kPlateStart[0] = 100;
  scanner.kPlateStop[0] = 400;
  const int g0 = 150, g1 = g0 + static_cast<int>(std::lround(0.86 * mm)) + 5;
  const int lines[3][2] = {{g0 - 4, g1 - 4}, {g0, g1}, {g0 + 4, g1 + 4}};
  const auto level = [&](int camera, int p, int colour) {
    if (camera == 0 && p >= 60 && p < 450) {
      const int k = colour == 3 ? 1 : colour;
      for (int l = 0; l < 2; ++l)
        if (p >= lines[k][l] && p < lines[k][l] + 10) return 20;
      return 220;
    }
    return target(camera, p, colour);
  };
  // A gray scan measures nothing.
  Feed(false, 600, target.pixels, level);
  x.FindKPosition(&scan);
  EXPECT_EQ(x.m_avgKPos[0].GetValue(), 0.0);
  Feed(true, 600, target.pixels, level);
  x.m_X.m_dGroup_Center[0][X3_MIDDEL] = reference;
  x.m_X.m_dGroup_Center[1][X3_MIDDEL] = 7000.0;
  x.m_X.m_dGroup_Center[4][X3_MIDDEL] = 9999.0;
  x.m_dKPosReference[0] = 0.0;
  x.FindKPosition(&scan);
  // On two cameras the right pattern is measured from the last camera, not camera E.
  EXPECT_EQ(x.m_avgKPos[13].GetValue(), 7000.0);
  // Green's lines are 5 pixels farther apart than 0.86 mm; blue's second line lies right
  // of red's, so no sign change.
  const double d = (g1 + 4.5 - (g0 + 4.5)) - 0.86 * mm;
  EXPECT_NEAR(x.m_avgKPos[0].GetValue(), d, 0.01);
  EXPECT_NEAR(x.m_avgKPos[8].GetValue(), g1 + 4.5, 0.5);
  EXPECT_EQ(x.m_dKPosWork[0], x.m_avgKPos[0].GetValue());
  // The bar pattern's bars sit on the eight samples: modulation 0.
  EXPECT_NEAR(x.m_avgKPos[4].GetValue(), 0.0, 1e-12);
  EXPECT_NEAR(x.m_avgKPos[6].GetValue(), -4.0 * 0.12 * mm, 1e-12);
  EXPECT_EQ(x.m_avgKPos[12].GetValue(), reference);
  const double middle = x.m_avgKPos[2].GetValue();
  EXPECT_NEAR(middle, reference - 90 * mm, 0.5 * mm);
  EXPECT_EQ(x.m_avgKPos[10].GetValue(), middle);
  const double slope = (0.0 - x.m_avgKPos[6].GetValue()) / (x.m_avgKPos[12].GetValue() - middle);
  EXPECT_DOUBLE_EQ(x.m_dKPosValue[0], x.m_avgKPos[8].GetValue() * slope + (x.m_avgKPos[6].GetValue() - middle * slope));
  // Without contrast between bars and gaps there is no modulation.
  target.barDark = target.barFrame;
  Feed(true, 600, target.pixels, level);
  C3X flat;
  flat.m_X.m_dGroup_Center[0][X3_MIDDEL] = reference;
  flat.FindKPosition(&scan);
  EXPECT_EQ(flat.m_avgKPos[4].GetValue(), -1.0);
}

}  // namespace
