/*
 * Checks three small numeric helpers against figures worked out by hand: a ring average, a sample
 * deviation and a least-squares line. Each test drives one fresh object through its states in
 * order, so later expectations build on earlier calls. The empty or failed states are pinned too,
 * because each helper reports them with its own values.
 */
#include "calibration/toolkit/numeric_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "calibration/toolkit/calibration_log.h"
#include "testing/temp_dir.h"

namespace {

TEST(RollingDouble, TheFirstValueFillsTheRingAndLaterOnesRoll) {
  CRollingDouble ring;
  EXPECT_EQ(ring.GetCount(), -1);
  EXPECT_EQ(ring.GetValue(), 0.0);
  ring.SetValue(4.0);
  EXPECT_EQ(ring.GetValue(), 0.0) << "no ring, nothing kept";

  ring.SetCount(3);
  ring.SetValue(5.0);
  EXPECT_EQ(ring.GetValue(), 5.0);
  ring.SetValue(8.0);
  // The first value filled all three slots, so this is (5 + 8 + 5) / 3 = 6.
  EXPECT_EQ(ring.GetValue(), 6.0);
  EXPECT_EQ(ring.GetMinValue(), 5.0);
  EXPECT_EQ(ring.GetMaxValue(), 8.0);
  ring.SetValue(2e9);
  ring.SetValue(-2e9);
  EXPECT_EQ(ring.GetValue(), 6.0) << "values beyond 1e9 are ignored";
  ring.SetValue(11.0);
  ring.SetValue(2.0);  // wraps to slot 0
  EXPECT_EQ(ring.GetMinValue(), 2.0);
  EXPECT_EQ(ring.GetMaxValue(), 11.0);
  // The slots now hold 2, 8 and 11, which sum to 21.
  EXPECT_DOUBLE_EQ(ring.GetValue(), 7.0);

  ring.Reset();
  EXPECT_EQ(ring.GetCount(), -1);
  EXPECT_EQ(ring.GetMaxValue(), 0.0);
  ring.SetCount(0);
  EXPECT_EQ(ring.GetValue(), 0.0);
}

TEST(RollingDouble, ARingOfOneSlotAlwaysWritesThatSlot) {
  CRollingDouble ring;
  ring.SetCount(1);
  for (double v : {1.0, 2.0, 3.0}) {
    ring.SetValue(v);
    EXPECT_EQ(ring.GetValue(), v);
  }
}

TEST(RollingDouble, LogAllWritesTheSizeEverySlotAndTheSum) {
  qx::testing::TempDir dir;
  SetLogFile(dir.File("ring.log"));
  CRollingDouble ring;
  ring.SetCount(2);
  // One value fills both slots, hence two lines of 1.50 and a sum of 3.00.
  ring.SetValue(1.5);
  ring.Log_All();
  log_InitDisable();
  EXPECT_EQ(qx::testing::TempDir::Read(dir.File("ring.log")),
            "m_iCount = 2\n  0 =   1.50\n  1 =   1.50\ndSum =   3.00\n");
}

TEST(StdDev, SampleDeviationAverageAndExtremes) {
  CStdDev values;
  EXPECT_EQ(values.GetAverage(), 0.0) << "no values";
  EXPECT_EQ(values.GetMin(), -1.0);
  int count = 0;
  for (double v : {2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0}) count = values.AddElement(v);
  EXPECT_EQ(count, 8);
  EXPECT_EQ(values.GetAverage(), 5.0);
  // With n = 8, sum 40 and sum of squares 232: 8 * 232 - 40 * 40 = 256, over n * (n - 1) = 56.
  EXPECT_NEAR(values.GetStdDev(), std::sqrt(256.0 / 56.0), 1e-12);
  EXPECT_NEAR(values.GetStdDev(), 2.14, 0.005);
  EXPECT_EQ(values.GetMin(), 2.0);
  EXPECT_EQ(values.GetMax(), 9.0);
  values.Reset();
  EXPECT_EQ(values.GetCount(), 0);
  values.AddElement(3.0);
  EXPECT_EQ(values.GetStdDev(), 0.0) << "one value";
  values.AddElement(3.0);
  EXPECT_EQ(values.GetStdDev(), 0.0) << "equal values";
}

TEST(TrendLine, LeastSquaresAndTheCasesWithoutALine) {
  CTrendLine line;
  // Before any fit the slope is -999.9; a failed fit leaves 0 instead, as the end of this test
  // shows.
  EXPECT_EQ(line.Slope(), -999.9);
  const double x[] = {0.0, 1.0, 2.0};
  const double y[] = {1.0, 3.0, 5.0};
  double slope = 0.0;
  double offset = 0.0;
  ASSERT_TRUE(line.CalculateLine(3, x, y, slope, offset));
  EXPECT_DOUBLE_EQ(slope, 2.0);
  EXPECT_DOUBLE_EQ(offset, 1.0);
  EXPECT_DOUBLE_EQ(line.Offset(), 1.0);

  EXPECT_FALSE(line.CalculateLine(1, x, y, slope, offset));
  EXPECT_FALSE(line.CalculateLine(3, nullptr, y, slope, offset));
  // Equal x values make the denominator 3 * 48 - 12 * 12 = 0, so no slope exists.
  const double same[] = {4.0, 4.0, 4.0};
  EXPECT_FALSE(line.CalculateLine(3, same, y, slope, offset));
  EXPECT_EQ(slope, 0.0);
  EXPECT_EQ(offset, 0.0);
  EXPECT_EQ(line.Slope(), 0.0);
}

}  // namespace
