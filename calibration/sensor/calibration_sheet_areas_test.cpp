/*
 * Checks the simulated calibration sheet: which reflectance a column shows at a given height and
 * colour, and how defects change it or mark the column as saturated or dead. A second test pins
 * the byte layout of the reply that lists the subsegments of each camera.
 */
#include <gtest/gtest.h>

#include "testing/calibration_optics_model.h"
#include "testing/calibration_sheet_areas.h"

namespace {

using qx::testing::CalibrationSheetAreas;
using qx::testing::SheetDefect;
using qx::testing::SheetDefectKind;

// White covers 2.0 up to 3.0 and black 3.0 up to 4.0, with the end excluded: 4.0 is paper again.
// Defects multiply the reflectance beneath them, so the scratch on black gives 0.1 x 0.25 = 0.025.
TEST(CalibrationSheetAreasTest, AreasAndColumnFaultsAtTheirPlace) {
  CalibrationSheetAreas sheet = CalibrationSheetAreas::WhiteThenBlack(2.0, 1.0, 1.0, 0.9, 0.1);
  sheet.defects = {{SheetDefectKind::kDust, 10, 1, 2.5, 0.01, 0, 0.5},
                   {SheetDefectKind::kScratch, 20, 2, 0.0, 99.0, 0, 0.25},
                   {SheetDefectKind::kColourStripe, 30, 1, 0.0, 99.0, 2, 0.5},
                   {SheetDefectKind::kLevelStripe, 40, 1, 0.0, 99.0, 0, 1.1},
                   {SheetDefectKind::kSaturated, 50, 1, 0.0, 99.0, 0, 1.0},
                   {SheetDefectKind::kDead, 60, 1, 0.0, 99.0, 0, 1.0}};
  struct Case {
    double y;
    int column, colour;
    double reflectance;
    CalibrationSheetAreas::Column state;
  };
  using C = CalibrationSheetAreas::Column;
  for (const Case& c : {Case{1.0, 0, 0, 0.85, C::kLit},      // paper above the areas
                        Case{2.5, 0, 1, 0.9, C::kLit},       // white area
                        Case{3.5, 0, 1, 0.1, C::kLit},       // black area
                        Case{4.0, 0, 1, 0.85, C::kLit},      // paper after it
                        Case{2.5, 10, 1, 0.45, C::kLit},     // the speck
                        Case{2.52, 10, 1, 0.9, C::kLit},     // below the speck
                        Case{3.5, 21, 0, 0.025, C::kLit},    // scratch, second column
                        Case{2.5, 30, 2, 0.45, C::kLit},     // blue stripe
                        Case{2.5, 30, 3, 0.9, C::kLit},      // gray follows green
                        Case{2.5, 40, 3, 0.99, C::kLit},     // level stripe
                        Case{2.5, 50, 0, 0.9, C::kSaturated},
                        Case{2.5, 60, 0, 0.9, C::kDead}}) {
    // Set afresh for each case, so a saturated or dead result cannot carry over into the next.
    C state = C::kLit;
    EXPECT_NEAR(sheet.Reflectance(c.y, c.column, c.colour, state), c.reflectance, 1e-12) << c.y << " " << c.column;
    EXPECT_EQ(state, c.state) << c.y << " " << c.column;
  }
}

// The reply consists of 16-bit words, high byte first. After the leading words each camera has its
// number and two values, and the shorter list {7} is filled up with 0.
TEST(CalibrationSheetAreasTest, SubsegmentReplyListsEveryCameraWithItsNumber) {
  EXPECT_EQ(qx::testing::SubsegmentLayoutReply({{100, 50}, {7}}, 1, 2),
            (qx::testing::Bytes{0, 2, 0, 1, 0, 2, 0, 0, 0, 100, 0, 50, 0, 1, 0, 7, 0, 0}));
}

}  // namespace
