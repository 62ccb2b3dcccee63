#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "testing/basic_optics_fixture.h"

namespace {

using qx::testing::BasicScannerDescription;
using qx::testing::Bytes;
using qx::testing::SheetDefectKind;

class LightProfileSequenceTest : public qx::testing::BasicOpticsTest {};

TEST_F(LightProfileSequenceTest, TheAreasAreReadAndEveryProfileWritten) {
  // The model's white area reads 0.9 x 220.5 + 4 = 202 and its black 0.03 x 220.5 + 4 = 11:
  // flat profiles of the white level less the offset's share.
  for (const int kind : {1, 7}) {
    SCOPED_TRACE(kind);
    const BasicScannerDescription d = Scanner(kind);
    Attach(d, Sheet());
    if (kind == 7) fake.SetReadBufferData(231, qx::testing::SubsegmentLayoutReply({{100, 100}, {100, 100}}, 1, 2));
    Make();
    tPCABC_ThreadRecord record;
    EXPECT_EQ(Run(record), 0);
    EXPECT_EQ(record.m_iFailedStep, 0);
    EXPECT_EQ(record.m_iResult, 0);
    EXPECT_FALSE(record.m_bRunning);
    EXPECT_FALSE(object->m_bCalibrationFailed);
    EXPECT_GE(object->m_iCountLine_White_RGB, 300);  // one inch at least
    EXPECT_GE(object->m_iCountLine_Black_RGB, 300);
    EXPECT_EQ(object->m_iSubsegmentCount, kind == 7 ? 2 : -1);
    const std::size_t T = static_cast<std::size_t>(kPixels) * d.pixels.size();
    for (int code : {0, 1, 2, 3}) {
      SCOPED_TRACE(code);
      const Bytes white = Written(0, code), offset = Written(2, code);
      ASSERT_EQ(white.size(), T);
      ASSERT_EQ(offset.size(), T);
      const auto [wLow, wHigh] = std::minmax_element(white.begin(), white.end());
      EXPECT_GE(*wLow, 195);
      EXPECT_LE(*wHigh, 205);
      EXPECT_LE(*wHigh - *wLow, 2);
      // Black above the sheet's black level: a negative offset, the same for every pixel.
      const auto [oLow, oHigh] = std::minmax_element(offset.begin(), offset.end());
      EXPECT_GE(*oLow, 0x80);
      EXPECT_LE(*oHigh - *oLow, 2);
    }
    EXPECT_TRUE(Logged("SaveBuffersAsLightProfiles DONE"));
  }
}

TEST_F(LightProfileSequenceTest, DustInTheBlackAreaIsTakenOutAlongTheServedLayout) {
  // A bright column over the black area: with the layout the dust walk replaces it by its
  // neighbours line by line; without one the lines are summed plainly. (The fake keeps a
  // buffer once set: the run without the layout comes first.)
  for (const bool layout : {false, true}) {
    SCOPED_TRACE(layout);
    Attach(Scanner(7), Sheet({{SheetDefectKind::kDust, 150, 1, 10.5, 6.0, 0, 20.0}}));
    if (layout) fake.SetReadBufferData(231, qx::testing::SubsegmentLayoutReply({{100, 100}, {100, 100}}, 1, 2));
    Make();
    tPCABC_ThreadRecord record;
    EXPECT_EQ(Run(record), 0);
    const Bytes offset = Written(2, 0);
    ASSERT_EQ(offset.size(), 2u * kPixels);
    const int neighbour = offset[140], dusty = offset[150];
    if (layout) {
      EXPECT_LE(std::abs(dusty - neighbour), 1);
    } else {
      EXPECT_GT(std::abs(dusty - neighbour), 10);
    }
  }
}

}  // namespace
