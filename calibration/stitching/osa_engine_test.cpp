/*
 * Checks the stitch and alignment engine without a scanner, from single helpers up to the motor
 * sequences. Pictures are built in memory as one row of pixels, or line positions are written
 * straight into the engine's lists, so each stage can be tested alone before the rendered-target
 * test chains detection, filtering, analysis and positioning. Two subclasses replace the hardware
 * hooks: one scripts the scan results, the other records motor commands and holds a clock that
 * moves when a test moves it. The expectations are worked out by hand at 10 pixels a millimetre,
 * so changing the resolution or the line constants shifts most of the numbers.
 */
#include "calibration/stitching/osa_engine.h"

#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/toolkit/calibration_result_codes.h"
#include "testing/calibration_optics_model.h"
#include "testing/osa_doubles.h"

namespace {

constexpr int kDpi = 254;  // 10 pixels a millimetre, 100 a centimetre
constexpr int kWhite = 198;
// Level 66 is midway between this 132 and black. A line of 5 dark pixels from 40 has its edge
// pixels at 39 and 45, so the crossings fall at 39.5 and 44.5 and the measured width equals the
// number of dark pixels.
constexpr int kEdge = 132;  // with a window threshold of 66 each edge lies half a pixel out

// An engine whose scan steps are scripted: each step answers its result and bytes.
class ScriptedEngine : public COscilloscopeStitchAndAlignment {
 public:
  struct Step {
    int result;
    int received;
  };
  // Once the script is used up, each further scan succeeds with 100 bytes, so a test lists just
  // the steps that matter to it.
  std::vector<Step> steps;
  int scans = 0;
  bool six = false;
  // Counts keep-alive calls, which Act makes once a step, so zero means that DoTest never got as
  // far as the motor adjustment.
  int acts = 0;

 protected:
  int ScanStep(CContScan*, int& received) override {
    // The entry is copied before the counter moves, so scans is both the script position and the
    // number of scans made.
    const Step step = scans < static_cast<int>(steps.size()) ? steps[scans] : Step{0, 100};
    ++scans;
    received = step.received;
    return step.result;
  }
  bool SixBuffersPerTest(CContScan*) override { return six; }
  // Sends DoTest to Act and not to ActHarlo.
  bool SorrelOrHarlo(CContScan*) override { return false; }
  void MotorsKeepAlive(CContScan*) override { ++acts; }
};

// A one-row RGB line of `cameras` cameras of `pixels` each, white, with a marker line.
struct Line {
  CContScan scan;
  // The camera widths and the raw length must agree with the picture, because the engine finds
  // each camera's pixels by summing the widths of the cameras before it.
  Line(int cameras, int pixels) {
    scan.m_Pic.MakePic(kDpi, cameras * pixels, 1, PIC_RGB, kWhite, kWhite, kWhite);
    for (int c = 0; c < cameras; ++c) scan.m_Pic.SetPixCamera(c, pixels);
    scan.m_iRawLength = cameras * pixels;
  }
  // `dark` black pixels from x in the colours of `mask` (bit k colour k), edges at kEdge.
  void Dark(int x, int dark, int mask = 7) {
    // Runs one pixel past each end to place the edge pixels, so x must be at least 1 and x + dark
    // must still lie inside the row.
    for (int i = -1; i <= dark; ++i) {
      std::uint8_t v[3];
      for (int k = 0; k < 3; ++k) {
        const int old = scan.m_Pic.GetPixelColorValue(x + i, 0, k);
        const int want = (i < 0 || i == dark) ? kEdge : 0;
        // Taking the darker value lets lines overlap or touch without one's edge lightening the
        // other, and leaves colours outside the mask as they were.
        v[k] = static_cast<std::uint8_t>((mask >> k) & 1 ? std::min(old, want) : old);
      }
      scan.m_Pic.SetPixel(x + i, 0, v[0], v[1], v[2]);
    }
  }
};

// The 10 is the unused margin at a camera's ends: with two cameras of 1000 pixels the usable ends
// at the join are 990 and 1010, which the stitch expectations rely on.
std::unique_ptr<CSorrelCameraLayout> Layout(int cameras, int pixels) {
  return qx::testing::ModelCameraLayout(kDpi, cameras, pixels, 10, 150);
}

void AddLines(COSA_Data_Color& colour, const std::vector<double>& centres) {
  for (double c : centres) colour.AddLine(c, c - 3.0, c + 3.0);
}

// The script is 9 empty scans, one with data, then 11 empty. The first 19 calls end on the ninth
// empty scan of the second row, still a success; call 20 is the tenth and fails. Without the reset
// by the data scan, the failure would come at call 11.
TEST(OsaEngineTest, TenEmptyScansInARowFailAndDataResetsTheCount) {
  Line line(1, 100);
  ScriptedEngine engine;
  engine.steps.assign(9, {0, 0});
  engine.steps.push_back({0, 10});
  engine.steps.insert(engine.steps.end(), 11, {0, 0});
  for (int i = 0; i < 19; ++i) EXPECT_EQ(engine.DoScan(&line.scan), 0) << "scan " << i;
  EXPECT_EQ(engine.EmptyScans(), 9);
  // The code has its top bit set and DoScan returns a signed int, so it is cast before the
  // comparison.
  EXPECT_EQ(static_cast<std::uint32_t>(engine.DoScan(&line.scan)), 0x843703E1u);
  EXPECT_EQ(engine.m_dwResult, 0x843703E1u);
  // A run past ten still fails: the count is not only checked at exactly ten.
  engine.m_dwResult = 0;
  EXPECT_EQ(static_cast<std::uint32_t>(engine.DoScan(&line.scan)), 0x843703E1u);
  engine.Initialize(&line.scan);
  EXPECT_EQ(engine.EmptyScans(), 0);
}

// With 2 retries, runs 0 and 1 report 0 and runs 2 and 3 report the error; with -1 or 0 the first
// run already reports it. A cleared failure still counts, hence four failed runs in each case.
TEST(OsaEngineTest, RetriesClearOnlyTheFirstFailures) {
  Line line(1, 100);
  for (int retries : {-1, 0, 2}) {
    ScriptedEngine engine;
    engine.SetLayout(Layout(1, 100));
    engine.m_iMaxRetries = retries;
    engine.steps.assign(5, {-7, 0});
    std::vector<std::uint32_t> results;
    for (int i = 0; i < 4; ++i) results.push_back(engine.DoTest(&line.scan));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(results[i] == 0, i < retries) << "retries " << retries << " run " << i;
    EXPECT_EQ(engine.FailedRuns(), 4);
    EXPECT_EQ(engine.acts, 0);
  }
}

// The empty script makes each scan succeed, so the scan counter shows how many buffers one DoTest
// takes before it returns.
TEST(OsaEngineTest, NewerFamiliesScanSixBuffersPerTest) {
  Line line(1, 100);
  for (bool six : {false, true}) {
    ScriptedEngine engine;
    engine.SetLayout(Layout(1, 100));
    engine.six = six;
    EXPECT_EQ(engine.DoTest(&line.scan), 0u);
    EXPECT_EQ(engine.scans, six ? 6 : 1);
  }
}

TEST(OsaEngineTest, InitialValues) {
  COscilloscopeStitchAndAlignment engine;
  // The offset is the sum 8.2 + 0.45, which in double arithmetic falls just below the literal
  // 8.65. The exact comparisons keep that rounding, both in the initial value and after
  // CalculateSlantLines, so writing 8.65 in either place would fail here.
  EXPECT_EQ(engine.m_dOffset[1], 8.649999999999999);
  EXPECT_NE(engine.m_dOffset[1], 8.65);
  engine.CalculateSlantLines();
  EXPECT_EQ(engine.m_dOffset[1], 8.649999999999999);
  EXPECT_EQ(engine.m_dOffset[0], -0.45);
  EXPECT_EQ(engine.m_dAlignDiff_Pre[6], -1e9);
  EXPECT_EQ(engine.m_rdKPlateDiff.GetCount(), 50);
  EXPECT_STREQ(COscilloscopeStitchAndAlignment::StatusName(OSA_CA_STATUS_MEASURE_START), "MEASURE_ST");
  // 11 is one past the last state. Both names are ten characters long: one is cut to fit, the
  // other padded with a space.
  EXPECT_STREQ(COscilloscopeStitchAndAlignment::StatusName(11), "-invalid- ");
  Line line(1, 100);
  engine.Initialize(&line.scan);
  // 8.2 mm at 10 pixels a millimetre; before Initialize the field holds -1.0.
  EXPECT_DOUBLE_EQ(engine.m_dLineDistance, 82.0);
}

// The width limit is strict: a line of exactly 5.0 is dropped. The line from 100 has its edges at
// 99.5 and 105.5, which gives the centre 102.5 and the width 6.0.
TEST(OsaEngineTest, DetectLinesTakesOnlyLinesWiderThanFivePixels) {
  Line line(1, 600);
  line.Dark(40, 5);   // edges 39.5 .. 44.5: exactly 5.0 wide
  line.Dark(100, 6);  // 6.0 wide
  COscilloscopeStitchAndAlignment engine;
  engine.SetLayout(Layout(1, 600));
  engine.DetectLines(&line.scan);
  for (int k = 0; k < 3; ++k) {
    const COSA_Data_Color& list = engine.m_Data[0][0].m_pColor[k];
    ASSERT_EQ(list.m_iLines, 1) << "colour " << k;
    EXPECT_DOUBLE_EQ(list.m_pLines[0].centre, 102.5);
    EXPECT_DOUBLE_EQ(list.m_pLines[0].right - list.m_pLines[0].left, 6.0);
  }
  EXPECT_TRUE(engine.m_Data[0][0].m_bInPlace);
  EXPECT_EQ(line.scan.MarkerBuffer()[103], 2);
}

// The distance must be below 2.0 on either side of red, so 102.0 and 98.0 fail while 101.99 and
// 98.01 pass. Blue is reported even when green is missing, so a caller must use the return value
// and not a single index.
TEST(OsaEngineTest, RedLineMatchesGreenAndBlueCloserThanTwoPixels) {
  struct Case {
    double green;
    bool match;
  };
  for (const Case& c : {Case{102.0, false}, Case{101.99, true}, Case{98.01, true}, Case{98.0, false}}) {
    COSA_Data side;
    AddLines(side.m_pColor[0], {100.0});
    AddLines(side.m_pColor[1], {c.green});
    AddLines(side.m_pColor[2], {100.5});
    int green = 0, blue = 0;
    EXPECT_EQ(side.IsRedVerticalLine(0, green, blue), c.match) << c.green;
    EXPECT_EQ(green, c.match ? 0 : -1);
    EXPECT_EQ(blue, 0);
  }
}

TEST(OsaEngineTest, SpacingFilterRemovesTheTripleOffTheHalfCentimetre) {
  Line line(1, 600);
  COscilloscopeStitchAndAlignment engine;
  engine.SetLayout(Layout(1, 600));
  COSA_Data& side = engine.m_Data[0][0];
  for (int k = 0; k < 3; ++k) AddLines(side.m_pColor[k], {100.0, 150.0, 200.0, 280.0});
  engine.FilterLines(&line.scan);
  EXPECT_DOUBLE_EQ(engine.m_dPixPerCm, 100.0);
  ASSERT_EQ(side.m_iTriples, 3);
  EXPECT_EQ(side.m_pTriples[2].index[0], 2);
}

TEST(OsaEngineTest, RemoveLineShiftsAndClearsTheLastRecord) {
  COSA_Data_Color colour;
  AddLines(colour, {1.0, 2.0, 3.0});
  colour.RemoveLine(3);
  colour.RemoveLine(-1);
  EXPECT_EQ(colour.m_iLines, 3);
  colour.RemoveLine(0);
  ASSERT_EQ(colour.m_iLines, 2);
  EXPECT_EQ(colour.m_pLines[0].centre, 2.0);
  EXPECT_EQ(colour.m_pLines[2].centre, -1.0);
}

// The flag starts as the opposite of the expected value in each case, so a SetPlacement that left
// it alone would fail. Red at 3.0 against 1.0, a difference of exactly 2.0, clears it; blue at
// 2.99 sets it.
TEST(OsaEngineTest, PlacementFromTheIntervalDifferences) {
  struct Case {
    double r, g, b;
    bool before, after;
  };
  for (const Case& c : {Case{3.0, 1.0, 1.0, true, false}, Case{1.0, 1.0, 2.99, false, true},
                        Case{-1.0, 1.0, 1.0, true, false}, Case{-3.0, 1.0, 1.0, false, true}}) {
    COSA_Data side;
    side.m_bInPlace = c.before;
    COscilloscopeStitchAndAlignment::SetPlacement(side, c.r, c.g, c.b);
    EXPECT_EQ(side.m_bInPlace, c.after) << c.r << " " << c.g << " " << c.b;
  }
}

// Blue has no lines here. The side keeps its earlier height of 7.0 and no error is raised, so a
// missing colour leaves the last good value standing.
TEST(OsaEngineTest, AnalysisSkipsASideMissingAColour) {
  Line line(1, 600);
  COscilloscopeStitchAndAlignment engine;
  engine.SetLayout(Layout(1, 600));
  COSA_Data& side = engine.m_Data[0][0];
  side.m_dSideHeight = 7.0;
  AddLines(side.m_pColor[0], {100.0, 150.0, 200.0, 250.0});
  AddLines(side.m_pColor[1], {100.0, 150.0, 200.0, 250.0});
  engine.AnalyzeLines(&line.scan);
  EXPECT_EQ(side.m_dSideHeight, 7.0);
  EXPECT_EQ(engine.m_dwResult, 0u);
}

TEST(OsaEngineTest, StitchWrapsIntoHalfACentimetreAndDistancesChainFromTheKPlate) {
  Line line(2, 1000);
  COscilloscopeStitchAndAlignment engine;
  engine.SetLayout(Layout(2, 1000));
  COSA_Data& right = engine.m_Data[0][1];
  COSA_Data& left = engine.m_Data[1][0];
  // Join lines (index 2 of each colour): usable ends at 990 and 1010.
  for (int k = 0; k < 3; ++k) {
    AddLines(right.m_pColor[k], {900.0, 950.0, 980.0});
    AddLines(left.m_pColor[k], {1010.0, 1030.0, 980.0 + 59.0 + 20.0});
  }
  for (COSA_Data* side : {&right, &left}) {
    // Zero offsets and first index 0 with the flag set mark a matched line; the default flag of -1
    // would leave the joint without a stitch. The braced list lives until the end of the full
    // expression, so the copy may read from it.
    std::copy_n(std::begin({0, 0, 0, 0, 1}), 5, side->m_iLineInfo);
    side->m_bInPlace = true;
  }
  engine.m_dKPlateDiff[0] = 1.25;
  right.m_dSideHeight = 4.0;
  left.m_dSideHeight = 6.5;
  engine.FindPosition(&line.scan);
  // (1059 - 1010) - (980 - 990) + 1 = 60 pixels, 0.6 cm: reported as -0.4 cm.
  EXPECT_TRUE(engine.m_bStitchValid[0]);
  EXPECT_DOUBLE_EQ(engine.m_dStitch[0], -40.0);
  // Camera 1 is the last one, so no joint follows it.
  EXPECT_FALSE(engine.m_bStitchValid[1]);
  EXPECT_EQ(engine.m_dDist[0], 1.25);
  // The side heights across the joint differ by 6.5 - 4.0 = 2.5, which is added to camera 0's
  // distance, itself the K-plate difference.
  EXPECT_DOUBLE_EQ(engine.m_dDist[1], 1.25 + 2.5);
  // A side without a matched line gives no stitch.
  left.m_iLineInfo[4] = -1;
  engine.FindPosition(&line.scan);
  EXPECT_FALSE(engine.m_bStitchValid[0]);
}

// Red and blue have centres 42 and 62, green 42 and 72. The second picture gives blue a single
// line, and then the earlier difference of 5.0 must survive.
TEST(OsaEngineTest, KPlateDifferenceNeedsTwoLinesInEveryColour) {
  Line line(1, 600);
  line.Dark(40, 5);
  line.Dark(60, 5, 0b101);  // red and blue
  line.Dark(70, 5, 0b010);  // green: G1 - G0 = 30
  COscilloscopeStitchAndAlignment engine;
  engine.SetLayout(Layout(1, 600));
  engine.DetectKPlates(&line.scan);
  // (30 - 8.6), R1 < G1, B1 < G1, B1 = R1: no flip.
  EXPECT_NEAR(engine.m_dKPlateDiff[0], 21.4, 1e-9);
  EXPECT_NEAR(engine.m_rdKPlateDiff.GetValue(), 21.4, 1e-9);
  Line single(1, 600);
  single.Dark(40, 5);
  single.Dark(70, 5, 0b011);
  engine.m_dKPlateDiff[0] = 5.0;
  engine.DetectKPlates(&single.scan);
  EXPECT_EQ(engine.m_dKPlateDiff[0], 5.0);
}

TEST(OsaEngineTest, SingleLineHeightTakesTheConsistentSlantLine) {
  COscilloscopeStitchAndAlignment engine;
  struct Case {
    double x[3];
    double height[3];
    bool lineOne;
  };
  // Heights 3.1, 3.0, 2.9 mm on slant line 0 (x = h + 0.45) and on line 1 (x = 8.65 - h).
  for (const Case& c : {Case{{3.55, 3.45, 3.35}, {3.1, 3.0, 2.9}, false},
                        Case{{5.55, 5.65, 5.75}, {3.1, 3.0, 2.9}, true}}) {
    COSA_Data side;
    double line0[3], line1[3];
    EXPECT_TRUE(engine.FindSingelLineHeight(c.x[0], c.x[1], c.x[2], line0, line1, &side));
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(side.m_dHeightRGB[k], c.height[k], 1e-12) << k;
      EXPECT_EQ(side.m_dColorPos[k], c.x[k]);
      EXPECT_EQ(line0[k] < 0.0, c.lineOne) << k;
      EXPECT_EQ(line1[k] < 0.0, !c.lineOne) << k;
    }
  }
  // No case with both differences positive: the heights stay.
  COSA_Data side;
  side.m_dHeightRGB[0] = 9.0;
  double line0[3], line1[3];
  engine.FindSingelLineHeight(3.0, 3.0, 3.0, line0, line1, &side);
  EXPECT_EQ(side.m_dHeightRGB[0], 9.0);
  // 3.0 - 0.45 is still written to the output although no line was chosen, so a filled output does
  // not mean a height was found.
  EXPECT_DOUBLE_EQ(line0[0], 2.55);
}

// A quarter of 8.2 is 2.05. 7.0 becomes 9.05 and wraps by 8.2 to 0.85, while 1.0 becomes 3.05 and
// stays. 6.0 becomes 8.05 and wraps as well, to -0.15, so a result may lie slightly below zero.
TEST(OsaEngineTest, DisplaceHalfCmPositionShiftsByAQuarterLineDistance) {
  COscilloscopeStitchAndAlignment engine;
  double a[3] = {7.0, 1.0, 0.5};
  engine.DisplaceHalfCmPosition(a);
  EXPECT_NEAR(a[0], 0.85, 1e-12);
  EXPECT_NEAR(a[1], 3.05, 1e-12);
  EXPECT_NEAR(a[2], 2.55, 1e-12);
  double b[3] = {0.0, 6.5, 6.0};
  engine.DisplaceHalfCmPosition(b);
  EXPECT_NEAR(b[0], 2.05, 1e-12);
  EXPECT_NEAR(b[1], 0.35, 1e-12);
  EXPECT_NEAR(b[2], -0.15, 1e-12);
}

// Vertical lines every 5 mm from 100 px, each followed by the slant line at x mm (per
// colour) in the plain cells and a quarter line distance (2.05 mm) lower in the raised
// second one, at `redSecond` mm for red there.
void TargetLines(COSA_Data& side, double redSecond) {
  const double x[3] = {3.55, 3.45, 3.35};
  for (int k = 0; k < 3; ++k) {
    std::vector<double> centres;
    for (int cell = 0; cell < 4; ++cell) {
      centres.push_back(100.0 + 50.0 * cell);
      const double raised = k == 0 ? redSecond : x[k] - 2.05;
      if (cell < 3) centres.push_back(100.0 + 50.0 * cell + 10.0 * (cell == 1 ? raised : x[k]));
    }
    AddLines(side.m_pColor[k], centres);
  }
}

TEST(OsaEngineTest, AnalysisTurnsTheSlantLineIntervalsIntoTheSideHeight) {
  Line line(1, 600);
  COscilloscopeStitchAndAlignment engine;
  engine.SetLayout(Layout(1, 600));
  COSA_Data& side = engine.m_Data[0][0];
  TargetLines(side, 3.55 - 2.05);
  engine.FilterLines(&line.scan);
  // The red and blue slant lines lie 2.0 pixels apart, outside the strict matching limit, so just
  // the four vertical lines form triples.
  ASSERT_EQ(side.m_iTriples, 4);
  engine.AnalyzeLines(&line.scan);
  EXPECT_EQ(engine.m_dwResult, 0u);
  EXPECT_EQ(std::vector<int>(side.m_iLineInfo, side.m_iLineInfo + 5), (std::vector<int>{0, 0, 0, 0, 1}));
  EXPECT_DOUBLE_EQ(side.m_pColor[1].m_dSpan, 50.0);
  // The plain cells give heights 3.1, 3.0 and 2.9 mm. The raised cell gives 1.05, 0.95 and 0.85,
  // which the quarter-distance shift brings to the same values. Their mean of 3.0 mm is 30 pixels.
  EXPECT_NEAR(side.m_dSideHeight, 30.0, 1e-9);
  EXPECT_TRUE(side.m_bInPlace);
  // Red's second interval off the others: the analysis refuses the lines.
  COscilloscopeStitchAndAlignment refused;
  refused.SetLayout(Layout(1, 600));
  // Red's second slant line now lies at 195, while green and blue stay at 164 and 163.
  TargetLines(refused.m_Data[0][0], 4.5);
  refused.AnalyzeLines(&line.scan);
  EXPECT_EQ(refused.m_dwResult, static_cast<std::uint32_t>(MapOrmTestErrorIDToOrmResult(1025)));
}

}  // namespace

namespace {

// Overlaps stay within 5 mm either way because the stitch wraps into half a centimetre. An overlap
// of 2.3 mm must give 2.3 * 10 + 1 = 24 pixels, the 1 being the pixel added in the stitch sum.
TEST(OsaEngineTest, RenderedTargetGivesTheCameraOffsetAndOverlap) {
  struct Case {
    double x0, y0, y1, overlap;
  };
  // The first four keep the first whole cell of both windows of the join a plain one; in
  // the others one window or both start in a raised cell, as a sheet fed a few millimetres
  // aside or cameras further apart put them.
  for (const Case& t : {Case{0.0, 3.2, 3.3, 2.3}, Case{0.0, 3.4, 3.15, -0.3}, Case{0.0, 3.25, 3.35, 1.0},
                        Case{0.4, 3.2, 3.2, 0.3}, Case{0.0, 3.2, 3.3, -2.7}, Case{0.0, 3.4, 3.15, 4.7},
                        Case{5.4, 3.2, 3.2, 0.3}, Case{2.5, 3.25, 3.35, 1.0}}) {
    Line line(2, 1000);
    // Camera 0 ends (usable pixel 990) at x0 + 99.0; camera 1 starts (pixel 10) overlapping.
    qx::testing::OpticsCameraLayout paper;
    paper.pixels = paper.usableEnd = 1000;
    qx::testing::CalibrationOpticsModel model({paper, paper});
    qx::testing::OpticsSlantTarget target;
    target.dpi = kDpi;
    // Pixel 10 of camera 1 then sees the paper at x0 + 99.0 - overlap, which is the overlap short
    // of camera 0's usable end.
    target.x0 = {t.x0, t.x0 + 98.0 - t.overlap};
    target.y = {t.y0, t.y1};
    model.SetSlantTarget(target);
    const qx::testing::Bytes rgb = model.Line(true);
    // 2000 pixels of three bytes; the size is asserted first because the copy below writes as many
    // bytes as the model returns.
    ASSERT_EQ(rgb.size(), 6000u);
    std::copy(rgb.begin(), rgb.end(), line.scan.m_Pic.Data());
    COscilloscopeStitchAndAlignment engine;
    engine.SetLayout(Layout(2, 1000));
    // The stages must run in this order, as each reads what the one before left in m_Data. The
    // K-plate step is left out, so only the difference between the two distances is compared.
    engine.DetectLines(&line.scan);
    engine.FilterLines(&line.scan);
    engine.AnalyzeLines(&line.scan);
    engine.FindPosition(&line.scan);
    ASSERT_EQ(engine.m_dwResult, 0u) << t.x0 << " " << t.overlap;
    EXPECT_NEAR(engine.m_dDist[1] - engine.m_dDist[0], (t.y1 - t.y0) * 10.0, 0.05) << t.x0 << " " << t.overlap;
    ASSERT_TRUE(engine.m_bStitchValid[0]);
    EXPECT_NEAR(engine.m_dStitch[0], t.overlap * 10.0 + 1.0, 0.05) << t.x0 << " " << t.overlap;
  }
}

}  // namespace

namespace {

// An engine whose motors and clock are recorded and scripted.
class MotorEngine : public COscilloscopeStitchAndAlignment {
 public:
  struct Command {
    int camera;
    int command;
    bool operator==(const Command&) const = default;
  };
  // Holds each command in the order given, so comparing the whole vector also proves that no
  // further command was sent.
  std::vector<Command> commands;
  // Starts away from zero and stands still during Act and the recorded sleeps; a test adds to it
  // to let time pass.
  std::uint32_t now = 5000;
  int keepAlives = 0;
  explicit MotorEngine(int cameras) {
    // The qualified name is needed because the engine's own Layout() getter would otherwise hide
    // the helper function.
    SetLayout(::Layout(cameras, 100));
    for (int c = 0; c < cameras; ++c) m_bCameraEnabled[c] = true;
  }
  void Steps(CContScan* scan, int n) {
    for (int i = 0; i < n; ++i) Act(scan);
  }

 protected:
  void Motor(CContScan*, int camera, eMotor command) override { commands.push_back({camera, command}); }
  void MotorsKeepAlive(CContScan*) override { ++keepAlives; }
  int MotorState(CContScan*, int) override { return 0; }
  std::uint32_t NowMs(CContScan*) override { return now; }
  void MotorStep(CContScan*, int camera, int steps) override { stepped.push_back({camera, steps}); }
  void SleepMs(CContScan*, std::uint32_t ms) override { sleeps.push_back(ms); }

 public:
  std::vector<Command> stepped;
  std::vector<std::uint32_t> sleeps;
};

// These repeat the first and third values of eMotor, which is protected and out of reach of the
// tests; they must follow any change in its order.
constexpr int kForward = 0, kStop = 2;

// The distance is judged on the fiftieth value: after 49 steps the camera is still measuring, and
// step 50 ends it. The keep-alive goes out on each step, even when no motor turns.
TEST(OsaMotorTest, ACameraWithinTheStartLimitEndsWithoutAMotorCommand) {
  Line line(1, 100);
  MotorEngine engine(1);
  engine.m_dDist[0] = 0.04;
  engine.Steps(&line.scan, 49);
  EXPECT_EQ(engine.m_iStatus[0], OSA_CA_STATUS_MEASURE_START);
  engine.Steps(&line.scan, 1);
  EXPECT_EQ(engine.m_iStatus[0], OSA_CA_STATUS_DONE);
  EXPECT_FALSE(engine.m_bCameraEnabled[0]);
  EXPECT_TRUE(engine.commands.empty());
  EXPECT_EQ(engine.keepAlives, 50);
}

// 51 steps cover the fifty measurements and the motor start. At 3.5 camera B starts alongside
// camera A, but at 0.5 it parks with no command of its own. Once A is marked done, two more steps
// take B out of parking and into a short pulse.
TEST(OsaMotorTest, ANearCameraWaitsParkedUntilTheCamerasBeforeItEnd) {
  Line line(2, 100);
  MotorEngine engine(2);
  engine.m_dDist[0] = 3.0;
  engine.m_dDist[1] = 3.5;  // camera B's own distance is 0.5 above camera A's chain
  engine.Steps(&line.scan, 51);
  EXPECT_EQ(engine.m_iStatus[0], OSA_CA_STATUS_MOTOR_RUNNING);
  EXPECT_EQ(engine.m_iStatus[1], OSA_CA_STATUS_MOTOR_RUNNING);
  MotorEngine near(2);
  near.m_dDist[0] = 3.0;
  near.m_dDist[1] = 0.5;
  near.Steps(&line.scan, 51);
  EXPECT_EQ(near.m_iStatus[1], OSA_CA_STATUS_PARKED);
  EXPECT_EQ(near.commands, (std::vector<MotorEngine::Command>{{0, kForward}}));
  near.Steps(&line.scan, 3);
  EXPECT_EQ(near.m_iStatus[1], OSA_CA_STATUS_PARKED);
  near.m_iStatus[0] = OSA_CA_STATUS_DONE;
  near.Steps(&line.scan, 2);
  EXPECT_EQ(near.m_iStatus[1], OSA_CA_STATUS_MOTOR_X_SEC);
  EXPECT_EQ(near.commands.back(), (MotorEngine::Command{1, kForward}));
}

TEST(OsaMotorTest, ARawDistanceBeyondTheActiveLimitStopsEveryMotor) {
  Line line(1, 100);
  MotorEngine engine(1);
  engine.m_dWWW_Margin = 5.0;
  engine.m_dDist[0] = 3.0;
  engine.Steps(&line.scan, 51);  // running, limit timer started
  ASSERT_TRUE(engine.m_bMotorRunning[0]);
  // The limit becomes active more than two seconds after the timer started. It is then the
  // camera's distance plus the margin, 3.0 + 5.0 = 8.0.
  engine.now += 2001;
  engine.Steps(&line.scan, 1);
  ASSERT_TRUE(engine.m_bLimitActive);
  EXPECT_DOUBLE_EQ(engine.m_dWWW_Limit[0], 8.0);
  engine.m_dDist[0] = 8.5;  // one raw value: the mean stays near 3
  engine.Steps(&line.scan, 1);
  EXPECT_EQ(engine.m_dwResult, 0x8037040Eu);
  EXPECT_EQ(engine.commands.back(), (MotorEngine::Command{0, kStop}));
  EXPECT_EQ(engine.m_iStatus[0], OSA_CA_STATUS_ENDED);
  EXPECT_TRUE(engine.m_bCameraFailed[0]);
  EXPECT_FALSE(engine.m_bMotorRunning[0]);
}

// A distance of exactly 2.0 gets the short pulse of 200 ms and 2.01 the long one of 2000 ms. The
// stop comes when the time is exceeded, not when it is reached, so the motor still runs at exactly
// 200 and stops at 201.
TEST(OsaMotorTest, PulsesLastTwoHundredMillisecondsUpToTwoPixels) {
  Line line(1, 100);
  for (double v : {2.0, 2.01}) {
    MotorEngine engine(1);
    engine.m_iStatus[0] = OSA_CA_STATUS_MEASURE_50;
    engine.m_iMeasureCount[0] = 50;
    engine.m_bDirectionPositive[0] = true;
    engine.m_dDist[0] = v;
    // The state is set up as if fifty values had been measured, but the rolling mean is empty, so
    // the single new value v is the mean that decides the pulse.
    engine.m_rdDist[0].SetCount(50);
    engine.Steps(&line.scan, 1);
    ASSERT_EQ(engine.m_iStatus[0], OSA_CA_STATUS_MOTOR_X_SEC) << v;
    const std::uint32_t pulse = v > 2.0 ? 2000 : 200;
    engine.now += pulse;
    engine.Steps(&line.scan, 1);
    EXPECT_EQ(engine.m_iStatus[0], OSA_CA_STATUS_MOTOR_X_SEC) << v;
    engine.now += 1;
    engine.Steps(&line.scan, 1);
    EXPECT_EQ(engine.m_iStatus[0], OSA_CA_STATUS_MEASURE_50) << v;
    EXPECT_EQ(engine.commands, (std::vector<MotorEngine::Command>{{0, kForward}, {0, kStop}})) << v;
  }
}

// The first step is recorded and then step 1001, so 1001 steps give two pictures. The camera is
// disabled, which shows that recording does not depend on a running adjustment.
TEST(OsaMotorTest, EveryThousandthStepIsRecorded) {
  Line line(1, 100);
  MotorEngine engine(1);
  engine.m_bCameraEnabled[0] = false;
  engine.Steps(&line.scan, 1001);
  ASSERT_EQ(engine.RecordedCount(), 2);
  EXPECT_EQ(engine.Recorded(1)->m_iWidth, 100);
  EXPECT_EQ(engine.Recorded(2), nullptr);
}

// With the default of no retries, the first failing scan ends the run. DoTest must then stop the
// motors itself, since no later step would do it.
TEST(OsaMotorTest, AnErrorThatEndsTheRunStopsTheRunningMotors) {
  Line line(1, 100);
  ScriptedEngine engine;
  engine.SetLayout(Layout(1, 100));
  engine.m_bMotorRunning[0] = true;
  engine.steps.assign(1, {-7, 0});
  EXPECT_NE(engine.DoTest(&line.scan), 0u);
  EXPECT_FALSE(engine.m_bMotorRunning[0]);
  EXPECT_EQ(engine.m_iStatus[0], OSA_CA_STATUS_ENDED);
}

}  // namespace

namespace {

// The sign of the step follows the sign of the distance: at 0.6 from the target the step is 200,
// at 0.4 it is 50. With means of -0.4 and -0.45 the two cameras nearly agree, so camera A gets a
// stop and measures again.
TEST(OsaHarloTest, MeasuringStepsBy200FarFromTheTargetAnd50Near) {
  Line line(2, 100);
  struct Case {
    double u, other;
    int steps;  // 0: stopped and measured again
  };
  // Camera A at u; camera B's mean sets mid (and the reference camera).
  for (const Case& t : {Case{-0.6, -0.6, -200}, Case{-0.4, 1.0, -50}, Case{-0.4, -0.45, 0}, Case{0.6, 0.6, 200},
                        Case{0.4, -1.0, 50}}) {
    MotorEngine engine(2);
    engine.m_TargetStopLimit = 0.0;
    engine.m_iHarloPhase = 0;
    for (int c = 0; c < 2; ++c) {
      // A failed camera is not moved, but its mean still enters the comparison, which lets camera
      // B serve as a fixed partner.
      engine.m_iStatus[c] = c == 0 ? OSA_CA_STATUS_MEASURE_50 : OSA_CA_STATUS_FAILED;
      engine.m_rdDist[c].SetCount(50);
    }
    engine.m_dDist[0] = t.u;
    engine.m_dDist[1] = t.other;
    // The first step starts the time base; the camera's wait ends before the second.
    engine.m_iStatus[0] = OSA_CA_STATUS_FAILED;
    engine.ActHarlo(&line.scan);
    engine.m_iStatus[0] = OSA_CA_STATUS_MEASURE_50;
    engine.now += 10;
    engine.ActHarlo(&line.scan);
    if (t.steps == 0) {
      EXPECT_TRUE(engine.stepped.empty()) << t.u << " " << t.other;
      EXPECT_EQ(engine.m_iStatus[0], OSA_CA_STATUS_MEASURE_50);
      EXPECT_EQ(engine.commands, (std::vector<MotorEngine::Command>{{0, kStop}}));
    } else {
      EXPECT_EQ(engine.stepped, (std::vector<MotorEngine::Command>{{0, t.steps}})) << t.u << " " << t.other;
      EXPECT_EQ(engine.m_iStatus[0], OSA_CA_STATUS_MOTOR_X_SEC);
    }
    // The flag for the direction of the distance ends false in each case, including the one that
    // takes no step.
    EXPECT_EQ(t.u < 0 ? engine.m_ReverseAllowed[0] : engine.m_ForwardAllowed[0], false);
  }
}

// The target starts at 3.0 and only changes are collected, so the 17 calls yield eight values. The
// camera is parked again before each call because the phase moves on when no camera is busy.
TEST(OsaHarloTest, ThePhasesLowerTheTargetThenEveryCameraIsDone) {
  Line line(1, 100);
  MotorEngine engine(1);
  engine.m_rdDist[0].SetCount(50);
  std::vector<double> targets;
  for (int i = 0; i < 17; ++i) {
    engine.m_iStatus[0] = OSA_CA_STATUS_PARKED;
    const double before = engine.m_TargetStopLimit;
    engine.ActHarlo(&line.scan);
    if (engine.m_TargetStopLimit != before) targets.push_back(engine.m_TargetStopLimit);
  }
  EXPECT_EQ(targets, (std::vector<double>{2.5, 2.0, 1.9, 1.8, 1.7, 1.6, 1.5, 0.0}));
  EXPECT_EQ(engine.m_iHarloPhase, 0);
  EXPECT_TRUE(engine.m_ForwardAllowed[0] == false && engine.m_ReverseAllowed[0]);
  // With the phase at 0 there is no lower target left, so a parked camera is finished.
  engine.m_iStatus[0] = OSA_CA_STATUS_PARKED;
  engine.ActHarlo(&line.scan);
  EXPECT_EQ(engine.m_iStatus[0], OSA_CA_STATUS_DONE);
  // While a camera measures, the phase control waits.
  MotorEngine busy(1);
  busy.m_iStatus[0] = OSA_CA_STATUS_MEASURE_50;
  // Puts the end of the camera's wait far beyond the clock, so it stays in its measuring state
  // during the call.
  busy.m_dwTimeStamp[0] = 1u << 30;
  busy.ActHarlo(&line.scan);
  EXPECT_EQ(busy.m_iHarloPhase, 16);
}

// The first call has no earlier step to count from and sleeps the full 100 ms. The second comes 30
// ms later and sleeps the remaining 70; the recorded sleep does not advance the clock, so the 30
// is exact.
TEST(OsaHarloTest, StepsKeepAHundredMillisecondsApart) {
  Line line(1, 100);
  MotorEngine engine(1);
  engine.m_iStatus[0] = OSA_CA_STATUS_FAILED;
  engine.ActHarlo(&line.scan);
  engine.now += 30;
  engine.ActHarlo(&line.scan);
  EXPECT_EQ(engine.sleeps, (std::vector<std::uint32_t>{100, 70}));
}

}  // namespace
