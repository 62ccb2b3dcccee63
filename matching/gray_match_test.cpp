#include "matching/gray_match.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/engine_error.h"
#include "testing/matching_stage.h"

namespace {

using qx::matching::kOverlapDoesNotFit;
using qx::testing::MatchingStageFixture;
using qx::testing::RaisedEngineError;
using qx::testing::tMatchingScan;
using ::testing::HasSubstr;

// The ramp over `samples`, in place, by the scalar form; the SSE2 form, writing into
// another block, must give the same samples.
std::vector<std::uint16_t> Ramp(std::vector<std::uint16_t> samples, double left, double right) {
  std::vector<std::uint16_t> vector(samples.size(), 0xABCD);
  CCalcGrayMatch::ApplyGainRampSse2(samples.data(), vector.data(), static_cast<int>(samples.size()), left, right);
  CCalcGrayMatch::ApplyGainRamp(samples.data(), samples.data(), static_cast<int>(samples.size()), left, right);
  EXPECT_EQ(vector, samples) << left << " to " << right;
  return samples;
}

TEST(GrayMatchRamp, UnitGainClearsTheLowBitOfTheGroupsOnlyAndLimitsEverySample) {
  std::vector<std::uint16_t> samples(16);
  for (int i = 0; i < 16; ++i) samples[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(i % 2 ? 65535 : 1001);
  // One group of 8 (the last 8 samples are the tail), then the tail in doubles.
  const std::vector<std::uint16_t> want = {1000, 65280, 1000, 65280, 1000, 65280, 1000, 65280,
                                           1001, 65280, 1001, 65280, 1001, 65280, 1001, 65280};
  EXPECT_EQ(Ramp(samples, 1.0, 1.0), want);
}

TEST(GrayMatchRamp, ShortCameraTakesItsRightGainAlone) {
  for (int n : {1, 8}) {
    EXPECT_EQ(Ramp(std::vector<std::uint16_t>(static_cast<std::size_t>(n), 10001), 2.0, 0.5),
              std::vector<std::uint16_t>(static_cast<std::size_t>(n), 5000))
        << n;
  }
}

TEST(GrayMatchRamp, GainRunsFromTheLeftToTheRightGain) {
  // Steps of 8 Q14 units, at most one per group: over 200 groups up to 1600 units.
  const int n = 1601;
  const auto samples = Ramp(std::vector<std::uint16_t>(n, 20000), 1.0, 1.0625);
  EXPECT_NEAR(samples[0], 20000, 12);
  EXPECT_NEAR(samples[n - 9], 21250, 24);  // the last group
  EXPECT_EQ(samples[n - 1], 21250);        // the tail, in doubles
  for (int i = 8; i < n; ++i) EXPECT_GE(samples[static_cast<std::size_t>(i)], samples[static_cast<std::size_t>(i - 8)]);
  // A negative gain limits the groups to full scale (the product read unsigned) and the
  // tail to 0.
  const auto negative = Ramp(std::vector<std::uint16_t>(16, 4000), -1.0, -1.0);
  EXPECT_EQ(negative[0], 65280);
  EXPECT_EQ(negative[15], 0);
}

TEST(GrayMatchRamp, VectorFormGivesTheScalarSamplesForAnyGains) {
  std::mt19937 random(41);
  std::uniform_int_distribution<int> sample(0, 65535), length(1, 300);
  std::uniform_real_distribution<double> gain(-0.5, 4.5);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(length(random)));
    for (auto& v : samples) v = static_cast<std::uint16_t>(sample(random));
    Ramp(samples, gain(random), gain(random));
  }
}

// Cameras whose samples read `gains` (per camera, per colour) times the page.
qx::testing::tCameraOverlaps GainCameras(int colours, const std::vector<std::vector<double>>& gains) {
  return qx::testing::MatchingCameras(colours, gains);
}

class GrayMatch : public MatchingStageFixture {
 protected:
  // A line whose every sample tells its number.
  std::vector<std::uint16_t> Numbered(int number) const {
    return std::vector<std::uint16_t>(static_cast<std::size_t>(SamplesPerLine()),
                                      static_cast<std::uint16_t>(20000 + 2 * number));
  }
};

TEST_F(GrayMatch, HoldsItsFirstLinesAndReleasesThemCorrectedWithTheNextOne) {
  CCalcGrayMatch stage(nullptr);
  tMatchingScan scan;
  scan.lgmNrLines = 5;
  ASSERT_EQ(Prepare(stage, scan), 0);
  ASSERT_EQ(stage.NrLinesForInstantValues(), 5);
  for (int i = 0; i < 5; ++i) Feed(stage, Numbered(i));
  EXPECT_TRUE(m_sink.Buffers().empty());
  Feed(stage, Numbered(5));
  ASSERT_EQ(m_sink.Buffers().size(), 6u);
  for (int i = 0; i < 6; ++i) {
    // Equal cameras: gains of 1, which clear the lowest bit of the group samples only.
    const auto out = Samples(m_sink.Buffers()[static_cast<std::size_t>(i)]);
    EXPECT_EQ(out, Numbered(i)) << i;
    EXPECT_FALSE(m_sink.Buffers()[static_cast<std::size_t>(i)].bLastBuffer);
  }
  Feed(stage, Numbered(6));
  FeedLast(stage);
  ASSERT_EQ(m_sink.Buffers().size(), 8u);
  EXPECT_TRUE(m_sink.Buffers().back().bLastBuffer);
}

TEST_F(GrayMatch, ScanEndingDuringTheWarmUpReleasesEveryHeldLine) {
  struct tCase {
    int lgmNrLines;
    int dpiY;
    eMemoryMode mode;
    int held;  // lines held back
  };
  // N follows the vertical resolution; 0 passes every line at once, as does a stage that
  // has nowhere to keep lines (eZero).
  for (const tCase& c : {tCase{8, 150, eRegular, 8}, tCase{8, 75, eRegular, 4}, tCase{0, 150, eRegular, 0},
                         tCase{8, 150, eZero, 0}}) {
    CCalcGrayMatch stage(nullptr);
    tMatchingScan scan;
    scan.lgmNrLines = c.lgmNrLines;
    scan.dpiY = c.dpiY;
    scan.memoryMode = c.mode;
    const std::size_t before = m_sink.Buffers().size();
    ASSERT_EQ(Prepare(stage, scan), 0);
    EXPECT_EQ(stage.NrLinesForInstantValues(), c.held);
    Feed(stage, Numbered(0));
    Feed(stage, {});  // a buffer without a line is not held
    Feed(stage, Numbered(1));
    Feed(stage, Numbered(2));
    EXPECT_EQ(m_sink.Buffers().size() - before, c.held == 0 ? 4u : 0u);
    FeedLast(stage);
    std::vector<std::vector<std::uint16_t>> lines;
    for (std::size_t i = before; i < m_sink.Buffers().size(); ++i)
      if (m_sink.Buffers()[i].lNrUsed > 0) lines.push_back(Samples(m_sink.Buffers()[i]));
    EXPECT_EQ(lines, (std::vector<std::vector<std::uint16_t>>{Numbered(0), Numbered(1), Numbered(2)}));
    EXPECT_TRUE(m_sink.Buffers().back().bLastBuffer);
    EXPECT_EQ(m_sink.Buffers().back().lNrUsed, 0);
  }
}

TEST_F(GrayMatch, ReachesGainsOfOnePlusAndMinusTheirRatioAndClosesTheSeams) {
  for (int colours : {1, 3}) {
    CCalcGrayMatch stage(nullptr);
    tMatchingScan scan;
    scan.cameras = GainCameras(colours, {{1.0, 1.0, 1.0}, {1.1, 1.1, 1.1}, {1.05, 1.05, 1.05}});
    // The gain ramps by at most 8 Q14 units per 8 samples: camera 1's change from its left
    // to its right gain (about 400 units) needs a camera of some 400 samples.
    scan.cameras.cameraPixels = 500;
    scan.dpiY = 15;  // a ring of 40 lines
    ASSERT_EQ(Prepare(stage, scan), 0);
    ASSERT_EQ(stage.NrInterestingLines(), 40);
    for (int k = 0; k < 60; ++k) Feed(stage, CameraLine(scan.cameras.PageRow(k)));
    const double r1 = (1.1 - 1.0) / (1.1 + 1.0), r2 = (1.05 - 1.1) / (1.05 + 1.1);
    const int ch = colours == 3 ? 0 : 3;
    EXPECT_NEAR(stage.Gain(0, ch, false), 1 + r1, 1e-3);
    EXPECT_NEAR(stage.Gain(0, ch, true), 1 + r1, 1e-3);
    EXPECT_NEAR(stage.Gain(1, ch, false), 1 - r1, 1e-3);
    EXPECT_NEAR(stage.Gain(1, ch, true), 1 + r2, 1e-3);
    EXPECT_NEAR(stage.Gain(2, ch, false), 1 - r2, 1e-3);
    EXPECT_NEAR(stage.Gain(2, ch, true), 1 - r2, 1e-3);
    // Both cameras of a boundary now give its 8 shared page pixels the same value.
    const auto out = Samples(m_sink.Buffers().back());
    for (int cam = 1; cam < kCameras; ++cam) {
      for (int i = 0; i < 8; ++i) {
        for (int s = 0; s < colours; ++s) {
          EXPECT_NEAR(At(out, cam, i, s), At(out, cam - 1, Pixels() - 8 + i, s), 256) << cam << " " << i << " " << s;
        }
      }
    }
  }
}

TEST_F(GrayMatch, ColourScanAppliesOneGainToRedGreenAndBlue) {
  CCalcGrayMatch stage(nullptr);
  tMatchingScan scan;
  // Camera 1 reads red 20 % and blue 10 % above camera 0, green alike.
  scan.cameras = GainCameras(3, {{1.0, 1.0, 1.0}, {1.2, 1.0, 1.1}});
  scan.dpiY = 15;
  ASSERT_EQ(Prepare(stage, scan), 0);
  const std::vector<std::uint16_t> line = CameraLine(FlatRow({20000, 20000, 20000}));
  for (int k = 0; k < 50; ++k) Feed(stage, line);
  for (int s = 1; s < 3; ++s) EXPECT_DOUBLE_EQ(stage.Gain(1, s, false), stage.Gain(1, 0, false));
  const auto out = Samples(m_sink.Buffers().back());
  const double gain = stage.Gain(1, 0, false);
  EXPECT_LT(gain, 1.0);
  for (int s = 0; s < 3; ++s) EXPECT_NEAR(At(out, 1, 20, s), At(line, 1, 20, s) * gain, 40) << s;
}

TEST_F(GrayMatch, DarkOrStructuredOverlapsLeaveTheGainsAlone) {
  struct tCase {
    const char* name;
    int page;
    bool alternate;  // the two cameras' overlap pixels out of step
  };
  const tCase cases[] = {
      {"dark", 2000, false},
      {"structured", 20000, true},
  };
  for (const tCase& c : cases) {
    CCalcGrayMatch stage(nullptr);
    tMatchingScan scan;
    scan.cameras = GainCameras(1, {{1.0}, {1.3}, {1.0}});
    scan.dpiY = 15;
    scan.lgmLowValue = 10.0;  // 2560 in 16 bits
    ASSERT_EQ(Prepare(stage, scan), 0);
    for (int k = 0; k < 60; ++k) {
      std::vector<std::uint16_t> line = CameraLine(FlatRow({c.page}));
      if (c.alternate) {
        for (int p = 0; p < Pixels(); ++p) {
          line[static_cast<std::size_t>(p)] = p % 2 ? 40000 : 1000;
          line[static_cast<std::size_t>(Pixels() + p)] = p % 2 ? 1000 : 40000;
        }
      }
      Feed(stage, line);
    }
    EXPECT_DOUBLE_EQ(stage.Gain(1, 3, false), 1.0) << c.name;
    EXPECT_DOUBLE_EQ(stage.Gain(0, 3, true), 1.0) << c.name;
  }
}

TEST_F(GrayMatch, WidthsThatDoNotFitTheCamerasAreRefused) {
  struct tCase {
    int pixels, left1, right0;  // camera 1's left and camera 0's right overlap
    int result;
  };
  const tCase cases[] = {
      {40, 4, 4, 0},
      {6, 5, 3, kOverlapDoesNotFit},   // unequal sides beyond camera 0
      {6, 3, 3, 0},
      {6, 4, 4, kOverlapDoesNotFit},   // equal sides, wider than a camera
      {40, 30, 30, kOverlapDoesNotFit},
  };
  for (const tCase& c : cases) {
    CCalcGrayMatch stage(nullptr);
    tMatchingScan scan;
    scan.cameras.cameraPixels = c.pixels;
    scan.cameras.randomPixels = 0;
    Prepare(stage, scan);
    for (int i = 0; i < c.left1; ++i) m_scanner.mask.IncrNrRandomPixels(1, eLeft);
    for (int i = 0; i < c.right0; ++i) m_scanner.mask.IncrNrRandomPixels(0, eRight);
    EXPECT_EQ(SetUpScan(stage), c.result) << c.pixels << " " << c.left1 << " " << c.right0;
    // The stage keeps running on such a scan without reading outside the line.
    Feed(stage, std::vector<std::uint16_t>(static_cast<std::size_t>(SamplesPerLine()), 3000));
  }
}

TEST_F(GrayMatch, DumpWritesTheGainsOfEveryLineWhenSwitchedOn) {
  m_settings.WriteFixedIni("[EXTRAS]\nLOG_GRAYMATCH=1\n");
  {
    CCalcGrayMatch stage(nullptr);
    tMatchingScan scan;
    ASSERT_EQ(Prepare(stage, scan), 0);
    Feed(stage, std::vector<std::uint16_t>(static_cast<std::size_t>(SamplesPerLine()), 3000));
  }
  const std::string dump = qx::testing::TempDir::Read(m_settings.FixedFolder() + "/GrayMatching.m");
  EXPECT_THAT(dump, HasSubstr("; C(1,1,4,1)=1; C(1,1,4,2)=1; A(1,1,4,1)=0; A(1,1,4,2)="));
  EXPECT_THAT(dump, HasSubstr(";\n"));
}

TEST_F(GrayMatch, RefusesEightBitAndChangingPrecision) {
  CCalcGrayMatch stage(nullptr);
  stage.SetSuccessor(&m_sink);
  EXPECT_EQ(RaisedEngineError([&] { stage.Init(&m_scanner.data, false, false, true, eCalcNormal, false, eRegular); }),
            "No up/downgrade 8/16 Bit modes done by CCalcGrayMatch");
  CCalcGrayMatch eight(nullptr);
  eight.SetSuccessor(&m_sink);
  eight.Init(&m_scanner.data, false, false, false, eCalcNormal, false, eRegular);
  EXPECT_EQ(RaisedEngineError([&] { Feed(eight, {1, 2, 3}); }), "Caught ERROR in CCalculation::Process");
  EXPECT_THAT(Text(), HasSubstr("CCalcGrayMatch::ProcessNormal_8 is not yet implemented"));
}

}  // namespace
