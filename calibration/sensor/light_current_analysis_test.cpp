/*
 * Checks the white analysis without a device: each test writes averages or ring bytes straight
 * into the calibration object, runs one analysis step and reads back currents, flags and log text.
 * Prepare has to come before Fill, because it allocates the arrays and sets the pixel ranges that
 * Fill walks. Table-driven tests take a fresh object per case, since locked channels, chosen
 * references and phase flags would otherwise carry over. Where AnalyzeWhiteLevels is called, the
 * test first sets the flags of the earlier phases to reach the one it wants.
 */
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "calibration/sensor/light_current_calibration.h"
#include "calibration/toolkit/calibration_log.h"
#include "testing/temp_dir.h"

namespace {

// The white analysis on a ring filled by the test: one camera (or two) whose usable
// pixels the test sets, no scanner behind the E().
class LightCurrentAnalysisTest : public ::testing::Test {
 protected:
  // The log goes to a file in the test's own temporary directory, so the expected messages can be
  // searched for afterwards.
  void SetUp() override {
    log = dir.Path().string() + "/analysis.log";
    SetLogFile(log);
  }
  void TearDown() override { SetLogFile(""); }
  // `pixels` usable pixels per camera, side by side.
  void Prepare(int cameras, int pixels) {
    E().m_iCameraCount = cameras;
    // With range reading on, AnalyzeWhiteLevels would ask for the ranges anew and, without a
    // scanner, set them all to empty.
    E().m_bReadRanges = false;
    ASSERT_EQ(E().AllocateRing(cameras * pixels), 0);
    for (int c = 0; c < cameras; ++c) {
      E().m_iFirstPixel[c] = c * pixels;
      E().m_iEndPixel[c] = (c + 1) * pixels;
    }
  }
  // Channel k of camera c: every pixel's mean now and before.
  void Fill(int c, int k, double now, double before) {
    for (int p = E().m_iFirstPixel[c]; p < E().m_iEndPixel[c]; ++p) {
      E().m_pAverage[k][p] = now;
      E().m_pPrevAverage[k][p] = before;
    }
  }
  std::string LogText() const {
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  qx::testing::TempDir dir;
  std::string log;
  // Replaces the object but not the log file, so messages from earlier cases of the same test
  // remain readable.
  void Fresh() { holder = std::make_unique<CLightCurrentCalibration>(nullptr); }
  CLightCurrentCalibration& E() { return *holder; }
  std::unique_ptr<CLightCurrentCalibration> holder = std::make_unique<CLightCurrentCalibration>(nullptr);
};

TEST_F(LightCurrentAnalysisTest, MaximisingRaisesGrowingChannelsAndBacksOffSaturatedOnes) {
  struct Case {
    const char* name;
    double now, before;
    int current, step;
    int after, stepAfter;
    bool maximized, done;
    const char* line;
  };
  // Expected currents follow from the step of 10: flat takes off 20, bright takes off 10, and flat
  // and bright takes off both, from 100 to 70. At 5 the subtraction of 20 is held at 0.
  const Case cases[] = {
      {"growing", 120, 100, 60, 10, 70, 10, false, false, nullptr},
      {"growing at 244", 120, 100, 244, 10, 254, 10, false, false, nullptr},
      {"growing at 250", 120, 100, 250, 10, 255, 5, true, false,
       "Camera 0, channel 0, has reached highest current value without saturating"},
      {"flat and bright", 251, 250, 100, 10, 70, 10, false, true,
       "Camera 0, channel 0, has saturated or not shown increase in output"},
      {"flat", 180, 179, 100, 10, 80, 10, false, true, "Camera 0, channel 0, has saturated or not shown increase in output"},
      {"bright", 252, 240, 100, 10, 90, 10, false, true, "Camera 0, channel 0, has hit the ceiling"},
      {"flat at 5", 180, 179, 5, 10, 0, 10, false, true, nullptr},
  };
  for (const Case& c : cases) {
    Fresh();
    Prepare(1, 100);
    for (int k = 0; k < 3; ++k) {
      Fill(0, k, 100, 100);
      // Channels 1 and 2 are locked, so their flat readings cannot clear the maximized flag and
      // the outcome depends on channel 0 alone.
      E().m_bChannelDone[0][k] = k != 0;
    }
    Fill(0, 0, c.now, c.before);
    E().m_iLightCurrent[0][0] = c.current;
    E().m_iCurrentStep[0][0] = c.step;
    E().DoMaximizeChannels();
    EXPECT_EQ(E().m_iLightCurrent[0][0], c.after) << c.name;
    EXPECT_EQ(E().m_iCurrentStep[0][0], c.stepAfter) << c.name;
    EXPECT_EQ(E().m_bMaximized, c.maximized) << c.name;
    EXPECT_EQ(E().m_bChannelDone[0][0], c.done) << c.name;
    EXPECT_DOUBLE_EQ(E().m_dAvgIntensity[0][0], c.now) << c.name;
    EXPECT_DOUBLE_EQ(E().m_dAvgDiff[0][0], c.now - c.before) << c.name;
    if (c.line != nullptr) {
      EXPECT_NE(LogText().find(c.line), std::string::npos) << c.name;
    }
  }
}

TEST_F(LightCurrentAnalysisTest, UpToOnePercentOfFlatPixelsAreTakenForDust) {
  // 1000 usable pixels: N = 1001, so fewer than 10 low pixels are dust.
  for (int low : {9, 10}) {
    Fresh();
    Prepare(1, 1000);
    for (int k = 0; k < 3; ++k) {
      Fill(0, k, 150, 140);
      E().m_iLightCurrent[0][k] = 100;
      E().m_iCurrentStep[0][k] = 10;
    }
    // The slow pixels stand three apart from position 100, so the ninth is at 124, the last
    // position looked for in the log.
    for (int p = 0; p < low; ++p) E().m_pAverage[1][100 + 3 * p] = 141.0;  // grew by 1
    E().DoMaximizeChannels();
    EXPECT_EQ(E().m_iNrMinDiff[0][1], low);
    EXPECT_DOUBLE_EQ(E().m_dMinDiff[0][1], 1.0);
    EXPECT_EQ(E().IgnorePossibleDustPixels(0, 1, 1001), low == 9);
    // Nine slow pixels are ignored and the current rises by 10; ten count as saturation and cost
    // the last step plus another 10.
    EXPECT_EQ(E().m_iLightCurrent[0][1], low == 9 ? 110 : 80) << low;
    EXPECT_EQ(E().m_bChannelDone[0][1], low == 10);
    // Channel 0 grew by 10 everywhere and rises in both rounds, which shows that channels are
    // judged separately.
    EXPECT_EQ(E().m_iLightCurrent[0][0], 110);
  }
  const std::string text = LogText();
  EXPECT_NE(text.find("Camera 0, channel 1, ignoring 9 possible dust pixels"), std::string::npos);
  EXPECT_NE(text.find("  pos 100, diff 1.00"), std::string::npos);
  EXPECT_NE(text.find("  pos 124, diff 1.00"), std::string::npos);
  EXPECT_EQ(text.find("ignoring 10 possible"), std::string::npos);
}

TEST_F(LightCurrentAnalysisTest, CoarseBringsBrighterChannelsDownToTheDarkest) {
  struct Case {
    const char* name;
    double red, green, blue;
    int after[3];
    int reference;
    bool done;
    int preset = -1;  // a reference chosen in an earlier iteration
  };
  // For the ratios, 100/50 times 5 takes 10 off green and 151/50 times 5, cut to 15, comes off
  // blue. In the equal case the reference is still chosen, as that happens before the equality
  // check.
  const Case cases[] = {
      {"ratios", 50, 100, 151, {60, 50, 45}, 0, false},
      {"equal", 100.2, 100, 99.7, {60, 60, 60}, 2, true},
      {"dark reference", 0, 10, 200, {60, 0, 0}, 0, false},
      {"green darkest", 200, 20, 20, {10, 60, 60}, 1, false},
      // Both others went below the reference: nothing is left to bring down, the fine
      // step lifts them (else the search would wait for its limit).
      {"past the reference", 100, 98, 99, {60, 60, 60}, 0, true, 0},
  };
  for (const Case& c : cases) {
    Fresh();
    Prepare(1, 50);
    Fill(0, 0, c.red, 0);
    Fill(0, 1, c.green, 0);
    Fill(0, 2, c.blue, 0);
    for (int k = 0; k < 3; ++k) E().m_iLightCurrent[0][k] = 60;
    E().m_iRefChannel[0] = c.preset;
    // Marks maximising as finished so that AnalyzeWhiteLevels goes to the coarse step.
    E().m_bMaximized = true;
    E().AnalyzeWhiteLevels();
    for (int k = 0; k < 3; ++k) EXPECT_EQ(E().m_iLightCurrent[0][k], c.after[k]) << c.name << k;
    EXPECT_EQ(E().m_iRefChannel[0], c.reference) << c.name;
    EXPECT_EQ(E().m_bCoarseDone, c.done) << c.name;
    EXPECT_EQ(E().m_bCameraOK[0], c.done) << c.name;
  }
}

TEST_F(LightCurrentAnalysisTest, FineLiftsDarkerChannelsByOneUpTo255) {
  // Two cameras show that the done flag is shared while the camera flags are not: the first still
  // changes, the second is equal at 80 from the start.
  Prepare(2, 50);
  Fill(0, 0, 100, 0);
  Fill(0, 1, 98, 0);
  Fill(0, 2, 102, 0);
  for (int k = 0; k < 3; ++k) {
    Fill(1, k, 80, 0);
    E().m_iLightCurrent[0][k] = 255;
    E().m_iLightCurrent[1][k] = 70;
  }
  // Channel 1 is the only one darker than its reference, 98 against 100, so it alone goes up by
  // one. Channel 2 is brighter and keeps its current.
  E().m_iLightCurrent[0][1] = 200;
  E().m_iRefChannel[0] = 0;
  E().m_iRefChannel[1] = 2;
  E().m_bMaximized = E().m_bCoarseDone = true;
  E().AnalyzeWhiteLevels();
  EXPECT_EQ(E().m_iLightCurrent[0][0], 255);
  EXPECT_EQ(E().m_iLightCurrent[0][1], 201);
  EXPECT_EQ(E().m_iLightCurrent[0][2], 255);
  EXPECT_FALSE(E().m_bFineDone);
  EXPECT_FALSE(E().m_bCameraOK[0]);
  EXPECT_TRUE(E().m_bCameraOK[1]);
  EXPECT_EQ(E().m_iLightCurrent[1][0], 70);
  // A channel already at the top stays there: the scanner takes one byte.
  Fill(0, 2, 90, 0);
  // Against channel 1 with 98, channel 2 at 90 is now too dark, but 256 is held to 255. Nothing
  // changes, so the step reports itself done although the means still differ.
  E().m_iRefChannel[0] = 1;
  E().AnalyzeWhiteLevels();
  EXPECT_EQ(E().m_iLightCurrent[0][2], 255);
  EXPECT_TRUE(E().m_bFineDone);
}

TEST_F(LightCurrentAnalysisTest, MinimumAndEquality) {
  // The two equal minima check that the first index wins.
  const double a[] = {3.0, 1.0, 1.0};
  EXPECT_EQ(CLightCurrentCalibration::FindMinimum(a, 3), 1);
  EXPECT_EQ(CLightCurrentCalibration::FindMinimum(a, 1), 0);
  const double edge[] = {99.5, 100.5};  // exactly 0.5 from the mean
  EXPECT_TRUE(CLightCurrentCalibration::AreEqual(edge, 2));
  // The mean is 99.95, so both values lie 0.55 away, just outside the limit.
  const double apart[] = {99.4, 100.5};
  EXPECT_FALSE(CLightCurrentCalibration::AreEqual(apart, 2));
  EXPECT_TRUE(CLightCurrentCalibration::AreEqual(a, 0));
}

TEST_F(LightCurrentAnalysisTest, RingAverageIsTheMeanOfThirtyCopiesPerChannel) {
  Prepare(1, 7);
  // The first entry is all 255 and the other 29 hold their own byte index, so each sum is 255 plus
  // 29 times the index. That exposes a skipped entry, swapped colours or a sum cut to 8 bits.
  for (int e = 0; e < CLightCurrentCalibration::kRingEntries; ++e)
    for (int i = 0; i < 21; ++i) E().m_ppRing[e][i] = static_cast<std::uint8_t>(e == 0 ? 255 : i);
  ASSERT_EQ(E().AverageRingBuffer(), 0);
  for (int p = 0; p < 7; ++p)
    for (int k = 0; k < 3; ++k)
      EXPECT_DOUBLE_EQ(E().m_pAverage[k][p], (255.0 + 29.0 * (3 * p + k)) / 30.0) << p << k;
  EXPECT_TRUE(E().m_bAveraged);
  E().DeleteRingBuffer();
  // Once the ring is deleted there is nothing to average, and the call reports 1 instead of
  // reading freed memory.
  EXPECT_EQ(E().AverageRingBuffer(), 1);
}

TEST_F(LightCurrentAnalysisTest, RangesOutsideTheLineAreHeldInside) {
  Prepare(2, 10);
  // The line has 20 pixels, so camera 1 is cut to pixels 15 to 19 and averages 100. Both ends of
  // camera 0 become 0, which leaves it empty with a mean of 0.
  E().m_iFirstPixel[1] = 15;
  E().m_iEndPixel[1] = 1'000'000;
  E().m_iFirstPixel[0] = -5;
  E().m_iEndPixel[0] = -1;
  for (int k = 0; k < 3; ++k)
    for (int p = 0; p < 20; ++p) E().m_pAverage[k][p] = 100.0;
  E().DoMaximizeChannels();
  EXPECT_DOUBLE_EQ(E().m_dAvgIntensity[1][0], 100.0);
  EXPECT_DOUBLE_EQ(E().m_dAvgIntensity[0][0], 0.0);
}

}  // namespace
