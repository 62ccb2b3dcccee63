/*
 * Checks the stitch-area measurement on rendered picture parts and on hand-written tick and line
 * lists. The fixture renders one part per band, sizes the pass record to match and sends the log
 * to a temporary file, since several tests read their evidence from the log text. Some tests run
 * the whole of Analyze and compare the result with the rendered overlap and offset; others fill
 * the pass record themselves and call a single calculation. The record has to be reset before an
 * analysis is repeated, because found lines are appended to it.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/stitching/task_alignment.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/picture_tiff.h"
#include "testing/stitch_band.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::RenderStitchPart;
using qx::testing::StitchBand;
using qx::testing::TempDir;

// Expected failures go through the same mapping as the measured ones, so the cases can name plain
// ids such as 886.
int Code(unsigned id) { return MapOrmTestErrorIDToOrmResult(id); }

// A task holding rendered picture parts, its pass record sized for them.
class AlignmentAnalysisTest : public ::testing::Test {
 protected:
  // Level 3 is needed because the single tick lines are written at that level.
  void SetUp() override {
    CLogger::TheLog().SetFilename(logDir.File("calibration.log"));
    CLogger::TheLog().SetLogLevel(3);
  }
  // The logger is shared by the whole process and outlives the fixture, so it is turned away from
  // the temporary file before logDir is removed.
  void TearDown() override {
    CLogger::TheLog().SetFilename("");
    CLogger::TheLog().SetLogLevel(0);
  }
  // Renders one picture part per band, with the band's position as area number, and takes the
  // task's resolution from the first one. It ends with a fresh pass record, so earlier
  // measurements are gone after each call.
  void Parts(const std::vector<StitchBand>& bands) {
    task.m_iNumberOfStitches = static_cast<int>(bands.size());
    task.m_iResolution = bands.empty() ? 200 : bands[0].dpi;
    for (std::size_t a = 0; a < bands.size(); ++a)
      ASSERT_TRUE(RenderStitchPart(bands[a], static_cast<int>(a), task.m_StitchAreaScan.m_pPictureParts[a]));
    Reset(bands.size());
  }
  // Every vector must reach the last area, or Part answers null and each step fails with 806. The
  // line rows start at -1, a value no measured row has.
  void Reset(std::size_t areas) {
    CTaskAlignment_Result& r = *task.m_pResult;
    r.m_vecHorizontalLine.assign(areas, std::vector<double>{-1.0, -1.0});
    r.m_vecCmTicks.assign(areas, std::vector<std::vector<double>>(2));
    r.m_vecAlignmentLines.assign(areas, std::vector<std::vector<double>>(2));
    r.m_vecAlignmentDifferences.assign(areas, std::vector<double>());
    r.m_vecStitchingCorrection.assign(areas, 0.0);
    r.m_vecAlignmentCorrection.assign(areas, 0.0);
    r.m_vecAlignmentAmplitude.assign(areas, 0.0);
  }
  std::string LogText() { return TempDir::Read(logDir.File("calibration.log")); }
  CTaskAlignment_Result& R() { return *task.m_pResult; }

  TempDir logDir;
  CTaskAlignment task;
};

// Two equal bands make sure that both areas are measured and stored under their own index. The
// limits are tight enough to tell corrections one pixel or line apart.
TEST_F(AlignmentAnalysisTest, MeasuresRenderedOverlapsAndOffsetsInBothModes) {
  for (int mode : {0, 1}) {
    for (double overlap : {-2.0, -1.0, 0.0, 1.0, 2.0, 3.0}) {
      for (double offset : {-4.0, -3.0, -1.0, 0.0, 2.0, 4.0}) {
        task.m_iMode = mode;
        StitchBand band;
        band.overlap = overlap;
        band.offset = offset;
        Parts({band, band});
        ASSERT_EQ(task.Analyze(), 0) << overlap << " " << offset;
        for (int a = 0; a < 2; ++a) {
          const auto i = static_cast<std::size_t>(a);
          EXPECT_NEAR(R().m_vecStitchingCorrection[i], overlap, 0.1) << mode << " " << overlap << " " << offset;
          EXPECT_NEAR(R().m_vecHorizontalLine[i][1] - R().m_vecHorizontalLine[i][0], offset, 0.05);
          // In test mode the left column stays at the joint, so an overlap also shows in the row
          // differences; the alignment is therefore compared in calibration mode only.
          if (mode == 0) {
            // The left column follows the stitching correction: every row pair shows the offset.
            EXPECT_NEAR(R().m_vecAlignmentCorrection[i], offset, 0.1) << overlap << " " << offset;
            EXPECT_LT(R().m_vecAlignmentAmplitude[i], 0.2);
            // Four values mean at least three line pairs besides the horizontal line's own offset.
            EXPECT_GE(R().m_vecAlignmentDifferences[i].size(), 4u);
          }
        }
      }
    }
  }
}

TEST_F(AlignmentAnalysisTest, FindsTheLineTheTicksAndTheLinesAndLogsThem) {
  task.m_iMode = 0;
  StitchBand band;
  Parts({band});
  ASSERT_EQ(task.Analyze(), 0);
  // Line rows 200..203: the pivot crossings put its centre near 201.5.
  EXPECT_NEAR(R().m_vecHorizontalLine[0][0], 202.0, 0.6);
  // One centimetre at 200 dpi, about 78.74 columns.
  const double pitch = 200 / 2.54;
  const auto& left = R().m_vecCmTicks[0][0];
  const auto& right = R().m_vecCmTicks[0][1];
  ASSERT_EQ(left.size(), 2u);
  ASSERT_EQ(right.size(), 2u);
  EXPECT_NEAR(left[1] - left[0], pitch, 0.1);
  // Without an overlap the distance across the joint is one pitch as well, which is why the
  // correction comes out as 0.
  EXPECT_NEAR(right[0] - left[1], pitch, 0.2);
  const std::string log = LogText();
  for (const char* text : {"White Line\tAB\tLeft\t", "Horizontal Line\tAB\tRight\t", "Horizontal Line Center\tAB\tLeft\t",
                           "CM Tick\tAB\tLeft\t", "Average CM Tick\tAB\tRight\t", "Search Column\tAB\tLeft\t199",
                           "Negative Stitching Correction\tAB\tLeft\t0", "Alignment Lines\tAB\tRight\t",
                           "Offset Left\tAB\t", "Tick\tAB\tLeft\t"})
    EXPECT_NE(log.find(text), std::string::npos) << text;
}

TEST_F(AlignmentAnalysisTest, ANegativeStitchingCorrectionKeepsTheColumnAndShiftsTheLeftRows) {
  task.m_iMode = 0;
  StitchBand band;
  band.overlap = -2.0;
  Parts({band});
  ASSERT_EQ(task.Analyze(), 0);
  // The rounded value has to be exactly -2 for the log text and the row shift checked below.
  ASSERT_EQ(task.ConvertCorrection(R().m_vecStitchingCorrection[0], 200, 200), -2);
  EXPECT_NE(LogText().find("Search Column\tAB\tLeft\t199"), std::string::npos);
  EXPECT_NE(LogText().find("Negative Stitching Correction\tAB\tLeft\t-2"), std::string::npos);
  const std::vector<double> shifted = R().m_vecAlignmentLines[0][0];
  // The same search in test mode keeps the rows as found.
  task.m_iMode = 1;
  // Without the reset the second analysis would append its rows to the first ones and the sizes
  // would differ.
  Reset(1);
  ASSERT_EQ(task.Analyze(), 0);
  const std::vector<double>& plain = R().m_vecAlignmentLines[0][0];
  ASSERT_EQ(shifted.size(), plain.size());
  // Both runs search the same column, so the rows differ by exactly the 2 pixels of the gap.
  for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_DOUBLE_EQ(shifted[i], plain[i] + 2.0);
}

// Covers both ways the tick search refuses a sheet: too few ticks on a side (886) and a wrong
// distance (925). The spacings of 0.85 and 1.12 cm lie outside the accepted 0.9 to 1.1 cm.
TEST_F(AlignmentAnalysisTest, TickFailures) {
  struct Case {
    const char* what;
    StitchBand band;
    unsigned id;
  };
  StitchBand one;
  one.ticks = {120.0, 290.0};  // one tick on each side
  StitchBand narrow;
  narrow.tickPitch = 200 / 2.54 * 0.85;  // 0.85 cm apart
  StitchBand wide;
  wide.tickPitch = 200 / 2.54 * 1.12;
  StitchBand none;
  none.ticks = {-100.0};
  for (const Case& c : {Case{"one tick", one, 886}, Case{"0.85 cm", narrow, 925}, Case{"1.12 cm", wide, 925},
                        Case{"no tick", none, 886}}) {
    Parts({c.band});
    EXPECT_EQ(task.Analyze(), Code(c.id)) << c.what;
  }
  EXPECT_NE(LogText().find("Error: CTaskAlignment::FindCmTicks Distance error"), std::string::npos);
}

TEST_F(AlignmentAnalysisTest, WithoutAHorizontalLineOrPicturesTheAnalysisFails) {
  StitchBand band;
  band.lineThick = 0.0;
  band.slopeTop = 10000;
  Parts({band});
  EXPECT_EQ(task.Analyze(), Code(884));
  EXPECT_NE(LogText().find("Error: unable to find horizontal line during stitch & alignment"), std::string::npos);
  // A part of ten rows.
  StitchBand tiny;
  // Ten rows at 200 dpi, the largest height that is still refused as too short.
  tiny.heightInch = 10.0 / 200;
  Parts({tiny});
  EXPECT_EQ(task.FindCmTicks(0, 0), Code(807));
  // Steps on an area the pass record does not hold.
  EXPECT_EQ(task.FindHorizontalLine(1, 0), Code(806));
  EXPECT_EQ(task.CalculateAlignmentCorrection(3), Code(806));
  task.m_StitchAreaScan.Reset();
  EXPECT_EQ(task.Analyze(), Code(806));
}

// Feeds tick columns straight into the calculation; with the joint at column 200 and a pitch of 80
// the expected values can be worked out by hand. The gaps of 2.06 and 2.04 pitches enclose the
// limit of 2.05.
TEST_F(AlignmentAnalysisTest, StitchingCorrectionFromTheTickGap) {
  Parts({StitchBand{}});  // pc = 200
  struct Case {
    std::vector<double> left, right;
    unsigned id;
    double correction;
  };
  const double p = 80.0;
  const Case cases[] = {
      {{80, 160}, {240, 320}, 0, 0.0},                      // a gap of exactly one pitch
      {{40, 120}, {280, 360}, 0, 0.0},                      // two pitches
      {{80, 160}, {264, 344}, 0, 0.3 / 1.3 * (40 + 64)},    // 1.3 pitches
      {{80, 160}, {200 + 1.56 * p, 200 + 2.56 * p}, 887, 0.0},         // 2.06 pitches
      {{80, 160}, {200 + 1.54 * p, 200 + 2.54 * p}, 0, 0.04 / 2.04 * (40 + 1.54 * p)},
      {{40, 120}, {250, 330}, 0, (80 + 50) / p * -0.375 / (130 / p) * p},  // 1.625 - 1 - 1 = -0.375
      {{120, 200}, {200, 280}, 0, 0.0},                                // ticks on the joint: total 0
      {{40}, {280, 360}, 886, 0.0},
  };
  for (const Case& c : cases) {
    R().m_vecCmTicks[0] = {c.left, c.right};
    // Cleared so that a value from the previous case cannot pass for the new one.
    R().m_vecStitchingCorrection[0] = 0.0;
    EXPECT_EQ(task.CalculateStitchingCorrection(0), c.id ? Code(c.id) : 0);
    if (c.id == 0) {
      EXPECT_NEAR(R().m_vecStitchingCorrection[0], c.correction, 1e-9) << c.right[0];
    }
  }
}

// No picture is rendered: the calculation reads only the pass record, which Reset has sized for
// one area. In the third case d = 4.5 leaves errors of 29.5, 59.5 and 0.5, so the first left line
// is skipped, and 135 - 130 - 1 = 4 is averaged with 4.5.
TEST_F(AlignmentAnalysisTest, AlignmentPairingAndAmplitude) {
  Reset(1);
  struct Case {
    std::vector<double> left, right;
    double d;
    double correction, amplitude;
    const char* offsets;
  };
  const Case cases[] = {
      // R[1] - L[0] - 1 matches d best: oR = 1, oL = 0, n = 1.
      {{100, 130}, {105, 135}, 34.0, (34.0 + 34.0) / 2, 0.0, "Offset Left\tAB\t1"},
      {{100, 130}, {105, 136}, 34.0, (35.0 + 34.0) / 2, 1.0, "Offset Left\tAB\t1"},
      // L[1] pairs with R[0]: oL = 1.
      {{100, 130}, {135, 165}, 4.5, (4.0 + 4.5) / 2, 0.5, "Offset Right\tAB\t1"},
      // Plain pairs.
      {{100, 130, 160}, {103, 133, 163}, 2.0, (2.0 * 3 + 2.0) / 4, 0.0, "Offset Right\tAB\t0"},
      // Fewer than two lines on a side: taken as they are; none at all leaves d.
      {{100}, {103, 133}, 2.5, (2.0 + 2.5) / 2, 0.5, "Offset Left\tAB\t0"},
      {{}, {}, -3.0, -3.0, 0.0, "Offset Left\tAB\t0"},
  };
  for (const Case& c : cases) {
    // Only the difference of the two line rows matters, so 50 is an arbitrary base.
    R().m_vecHorizontalLine[0] = {50.0, 50.0 + c.d};
    R().m_vecAlignmentLines[0] = {c.left, c.right};
    R().m_vecAlignmentDifferences[0].clear();
    EXPECT_EQ(task.CalculateAlignmentCorrection(0), 0);
    EXPECT_DOUBLE_EQ(R().m_vecAlignmentCorrection[0], c.correction) << c.right[0];
    EXPECT_DOUBLE_EQ(R().m_vecAlignmentAmplitude[0], c.amplitude);
    EXPECT_NE(LogText().find(c.offsets), std::string::npos) << c.offsets;
  }
}

TEST_F(AlignmentAnalysisTest, TheCorrectedScanShowsTheJointAsCorrected) {
  TempDir out;
  task.SetPath(out.Path().c_str());
  StitchBand band;
  // Half an inch at 200 dpi gives a part of 100 rows, 400 columns wide.
  band.heightInch = 0.5;
  Parts({band});
  struct Case {
    double stitching, alignment;
    int width, height;
  };
  // The width is 400 minus the stitching correction, the height 100 minus the size of the
  // alignment correction.
  for (const Case& c : {Case{3.0, 2.0, 397, 98}, Case{-2.0, -3.0, 402, 97}, Case{0.0, 0.0, 400, 100}}) {
    R().m_vecStitchingCorrection[0] = c.stitching;
    R().m_vecAlignmentCorrection[0] = c.alignment;
    const std::string name = "corrected.tif";
    ASSERT_EQ(task.SaveCorrectedScan(name, 0), 0);
    CPicture saved;
    LoadPicAsTiff(&saved, out.File(name).c_str());
    ASSERT_NE(saved.Data(), nullptr);
    EXPECT_EQ(saved.m_iWidth, c.width);
    EXPECT_EQ(saved.m_iHeight, c.height);
    const CPicture& part = task.m_StitchAreaScan.m_pPictureParts[0];
    const int s = static_cast<int>(std::lround(c.stitching));
    const int a = static_cast<int>(std::lround(c.alignment));
    const int leftCount = 200 - std::max(s, 0);
    // The first and last rows would show a half that is shifted the wrong way or read beyond its
    // end.
    for (int row : {0, 50, c.height - 1}) {
      // The last column kept from the left half; it starts lower only for a negative alignment
      // correction.
      EXPECT_EQ(saved.GetPixelColorValue(leftCount - 1, row, 0), part.GetPixelColorValue(leftCount - 1, row + std::max(-a, 0), 0));
      if (s < 0) {
        EXPECT_EQ(saved.GetPixelColorValue(leftCount, row, 0), 128);
      }
      // The right half keeps all its 200 columns, so its last and first ones are compared with
      // columns 399 and 200 of the part.
      EXPECT_EQ(saved.GetPixelColorValue(c.width - 1, row, 0), part.GetPixelColorValue(399, row + std::max(a, 0), 0));
      EXPECT_EQ(saved.GetPixelColorValue(c.width - 200, row, 0), part.GetPixelColorValue(200, row + std::max(a, 0), 0));
    }
  }
}

}  // namespace
