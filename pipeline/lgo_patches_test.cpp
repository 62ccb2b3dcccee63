#include "pipeline/lgo_patches.h"

#include <cmath>
#include <random>
#include <utility>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/port_thread.h"
#include "testing/correction_run.h"
#include "testing/engine_log_file.h"
#include "testing/prelines_strip.h"
#include "testing/settings_folders.h"
#include "testing/temp_dir.h"
#include "testing/thread_callback.h"

namespace {

using ::testing::HasSubstr;
using qx::testing::CStripRig;
using qx::testing::tCameraDrift;
using qx::testing::tPreLineStrip;

// Document lines only: the patches see white 200 and black 10 in every line, references
// 51200 and 2560, the image a level of 120.
tPreLineStrip SidePatchScan(int colours, int bytes) {
  tPreLineStrip s;
  s.brightLines = 0;
  s.blackLines = 0;
  s.black = 10.0;
  s.colours = colours;
  s.bytesPerSample = bytes;
  return s;
}

// What the correction makes of a raw level v (8-bit levels) with factor F and measured
// black Sb: the distance from the black level scaled by F / 64, the black level kept.
double Corrected(double v, double factor, double black) { return (v - black) * factor / 64.0 + 256.0 * black; }

tSidePatchFormula RightOnly(double factor, double black) {
  tSidePatchFormula f;
  for (int k = 0; k < 4; ++k) {
    f.right[k] = factor;
    f.black64[k] = 64.0 * black;
  }
  f.UseRight();
  return f;
}

// Output = (x - B) × F / 4096 with x = 64 × level and B = (1 - 16384 / F) × 64 × black:
// the black level stays, the distance from it is scaled by F / 16384.
TEST(SidePatchFormula, WorkedValues) {
  struct tCase {
    double factor, black, level;
    int blackConstant, lanes, tail;
  };
  const tCase cases[] = {
      {16384.0, 10.0, 100.0, 0, 25600, 25600},        // unit gain: 256 × level
      {20480.0, 13.0, 112.0, 166, 35010, 35010},      // (7168 - 166) × 20480 / 4096
      {13107.2, 9.5, 9.5, -152, 2430, 2432},          // black stays at 256 × black (lanes truncate)
      {32000.0, 0.0, 250.0, 0, 65280, 65280},         // limited to 65280
      {-8192.0, 0.0, 100.0, 0, 0, 0},                 // a negative product is 0 in lanes and tail
      {0.0, 20.0, 100.0, 1280, 0, 0},                 // no gain: everything to 0
  };
  for (const tCase& c : cases) {
    SCOPED_TRACE(c.factor);
    const tSidePatchFormula f = RightOnly(c.factor, c.black);
    EXPECT_EQ(f.blackConstant[3], c.blackConstant);
    const auto [lanes, tail] =
        qx::testing::LaneAndTail(RightOnly(c.factor, c.black), true, static_cast<unsigned>(c.level * 256.0), 0);
    EXPECT_EQ(lanes, c.lanes);
    EXPECT_EQ(tail, c.tail);
  }
}

// The lanes and their scalar twin give the same bytes for every width, depth and colour
// layout, while the constants change from group to group across the border curve.
TEST(SidePatchFormula, LanesGiveTheirScalarTwinsBytes) {
  std::mt19937 random(5);
  std::vector<std::int16_t> noise(500);
  std::vector<std::int32_t> starts(500);
  for (auto& n : noise) n = static_cast<std::int16_t>(static_cast<int>(random() % 64) - 32);
  for (auto& s : starts) s = static_cast<std::int32_t>(3 * (random() % 163));
  std::vector<double> positions(80);
  for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = 0.01 * static_cast<double>(i) / 8.0;
  for (int width = 1; width <= 64; ++width) {
    for (int mode = 0; mode < 4; ++mode) {
      SCOPED_TRACE(width * 10 + mode);
      const bool input16 = mode & 1;
      const bool colour = mode & 2;
      std::vector<unsigned char> in(2 * 70);
      for (auto& b : in) b = static_cast<unsigned char>(random());
      tSidePatchFormula f;
      f.colour = colour;
      f.breakPoint = 0.05;
      f.positions = positions.data();
      for (int k = 0; k < 4; ++k) {
        f.right[k] = 9000.0 + 4000.0 * k;
        f.left[k] = 30000.0 - 3000.0 * k;
        f.black64[k] = 64.0 * (5.0 + 7.0 * k);
      }
      std::vector<unsigned char> a(2 * 64), b(2 * 64);
      qx::pipeline::tCameraRun r;
      r.line = in.data();
      r.input16 = input16;
      r.colour = colour;
      r.firstSample = 3;
      r.nrSamples = width;
      r.noise = noise.data();
      r.starts = starts.data();
      r.noiseOffset = 7;
      r.out = a.data();
      qx::pipeline::RunCameraSSE2(r, tSidePatchFormula(f));
      r.out = b.data();
      qx::pipeline::RunCameraNormal(r, tSidePatchFormula(f));
      ASSERT_EQ(a, b);
    }
  }
}

// Cameras run on their workers unless a test's settings say otherwise.
class SidePatches : public qx::testing::EngineLogFile {
 protected:
  SidePatches() {
    CPortThread::SetCallBacks(qx::testing::StartStdThread);
    std::srand(1);  // the stage's dither comes from the shared C generator
  }
  ~SidePatches() override { CPortThread::SetCallBacks(nullptr); }
  qx::testing::ScopedSettingsFolders m_settings;
};

TEST_F(SidePatches, FactorsBlackConstantsAndOutputFollowEachCamerasDrift) {
  m_settings.WriteFixedIni("[EXTRAS]\nIGNORE_WHITE_PATCH_LEFT=1\n");
  tPreLineStrip strip = SidePatchScan(1, 2);
  // white and black measure o + 200g and o + 10g: factor 64 × 48640 / 190g = 16384 / g.
  strip.drift = {{1.0, 0.0}, {0.8, 5.0}, {1.25, -2.5}};
  struct tExpected {
    double factor;
    short rounded;
    short black;  // round((1 - 16384 / F) × 64 × Sb)
  };
  const tExpected expected[] = {{16384.0, 16384, 0}, {20480.0, 20480, 166}, {13107.2, 13107, -160}};
  CStripRig rig(strip);
  CCalcLGO_Patches stage;
  ASSERT_EQ(rig.Setup(stage, 10), 0);
  rig.Feed(stage, 0);
  ASSERT_EQ(rig.sink.Buffers().size(), 1u);
  ASSERT_EQ(rig.sink.Buffers()[0].lNrUsed, 3 * 70 * 2);
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    const tCameraDrift d = strip.drift[c];
    EXPECT_DOUBLE_EQ(stage.FactorOf(c, 1, 3), expected[c].factor);
    EXPECT_EQ(stage.RoundedFactorOf(c, 1, 3), expected[c].rounded);
    EXPECT_EQ(stage.BlackConstant(c, stage.FactorOf(c, 1, 3), 3), expected[c].black);
    const double black = d.offset + 10.0 * d.gain;
    for (int j : {0, 8, 35, 63, 64, 69}) {  // groups and tail
      EXPECT_NEAR(rig.Sample(0, 70 * c + j), Corrected(d.offset + 120.0 * d.gain, expected[c].factor, black), 4.0) << j;
      EXPECT_NEAR(rig.Sample(0, 70 * c + j), 256.0 * (110.0 + black), 4.0) << j;
    }
  }
}

// A sample at the black level keeps it (256 × black); one at the white level becomes the
// white reference minus the black reference plus 256 × black. 8-bit samples carry the
// dither: up to half a level of the input (32 of 64 steps) scaled by the camera's factor,
// so more than half an output level where the camera's gain is below 1.
TEST_F(SidePatches, BlackStaysAndWhiteMapsToItsReferenceAtEveryDepth) {
  m_settings.WriteFixedIni("[EXTRAS]\nIGNORE_WHITE_PATCH_LEFT=1\n");
  struct tCase {
    int colours, bytes;
  };
  for (const tCase t : {tCase{1, 2}, tCase{3, 2}, tCase{1, 1}, tCase{3, 1}}) {
    SCOPED_TRACE(t.colours * 10 + t.bytes);
    tPreLineStrip strip = SidePatchScan(t.colours, t.bytes);
    strip.drift = {{0.9, 4.0}, {1.1, 0.0}, {1.0, 8.0}};
    CStripRig rig(strip);
    CCalcLGO_Patches stage;
    ASSERT_EQ(rig.Setup(stage, 10), 0);
    std::vector<std::uint8_t> line = rig.strip.Line(0);
    // Image pixel 20 of every camera at its black level, pixel 40 at its white level.
    for (int c = 0; c < 3; ++c) {
      for (int p : {20, 40}) {
        const double level = strip.Raw(c, p == 20 ? 10.0 : 200.0);
        for (int k = 0; k < t.colours; ++k) {
          const std::size_t at = ((static_cast<std::size_t>(100 * c + 14 + p)) * t.colours + k) * t.bytes;
          const long v = std::lround(level * (t.bytes == 2 ? 256.0 : 1.0));
          line[at] = static_cast<std::uint8_t>(v & 0xFF);
          if (t.bytes == 2) line[at + 1] = static_cast<std::uint8_t>(v >> 8);
        }
      }
    }
    rig.Feed(stage, line);
    for (int c = 0; c < 3; ++c) {
      const double black = strip.Raw(c, 10.0);
      // Factor 16384 / gain; plus up to two steps the lanes lose by truncating.
      const double tolerance = t.bytes == 2 ? 4.0 : 32.0 * 4.0 / strip.drift[c].gain + 2.0;
      for (int k = 0; k < t.colours; ++k) {
        EXPECT_NEAR(rig.Sample(0, (70 * c + 20) * t.colours + k), 256.0 * black, tolerance) << c;
        EXPECT_NEAR(rig.Sample(0, (70 * c + 40) * t.colours + k), 51200 - 2560 + 256.0 * black, tolerance) << c;
      }
    }
  }
}

// The left white patch's reference is 150 × 256, so the left factor is 0.74 of the right
// one. Positions: image pixel j of a camera lies at (j + 14) / 500 of its sensor.
TEST_F(SidePatches, TheFactorBlendsFromLeftToRightOverTheBorderCurve) {
  struct tCase {
    const char* ini;
    double breakPoint;  // 0: the right factor everywhere
  };
  for (const tCase t : {tCase{"[EXTRAS]\nBORDER_CURVE_VALUE=10\n", 0.1}, tCase{"[EXTRAS]\nBORDER_CURVE_VALUE=0\n", 0.0},
                        tCase{"[EXTRAS]\nBORDER_CURVE_VALUE=10\nIGNORE_WHITE_PATCH_LEFT=1\n", 0.0}}) {
    SCOPED_TRACE(t.ini);
    m_settings.WriteFixedIni(t.ini);
    tPreLineStrip strip = SidePatchScan(1, 2);
    strip.drift = {{1.0, 0.0}, {0.8, 6.0}, {1.0, 0.0}};
    CStripRig rig(strip);
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 4; ++k) rig.data.SetDummyPatchRef(c, eDW_L, k, 150 * 256);
    CCalcLGO_Patches stage;
    ASSERT_EQ(rig.Setup(stage, 10), 0);
    rig.Feed(stage, 0);
    const int c = 1;
    const double right = 64.0 * 48640 / (0.8 * 190.0);
    const double left = 64.0 * (38400 - 2560) / (0.8 * 190.0);
    if (t.breakPoint == 0.0 && std::string(t.ini).find("IGNORE") == std::string::npos) {
      EXPECT_DOUBLE_EQ(stage.FactorOf(c, 0, 3), left);
    }
    EXPECT_DOUBLE_EQ(stage.FactorOf(c, 1, 3), right);
    const double black = 6.0 + 8.0;
    for (int j = 0; j < 64; j += 8) {
      const double w = (j + 14) / 500.0;
      EXPECT_DOUBLE_EQ(stage.RelativePosition(c, 70 + j), w);
      const bool blended = w < t.breakPoint;
      const double f = blended ? (w * right + (t.breakPoint - w) * left) / t.breakPoint : right;
      // A blended group's gain is rounded after adding 0.5 before the division by cb.
      const double gain = blended ? f + 0.5 / t.breakPoint : f;
      const double expected = (102.0 - (1.0 - 16384.0 / f) * black) * gain / 64.0;
      for (int lane : {0, 7}) {
        EXPECT_NEAR(rig.Sample(0, 70 + j + lane), expected, 4.0) << j << " " << lane;
        EXPECT_NEAR(rig.Sample(0, 70 + j + lane), Corrected(102.0, f, black), 12.0) << j << " " << lane;
      }
    }
  }
}

TEST_F(SidePatches, AZeroDifferenceGivesUnitGainAndIsReportedOnce) {
  m_settings.WriteFixedIni("[EXTRAS]\nIGNORE_WHITE_PATCH_LEFT=1\n");
  tPreLineStrip strip = SidePatchScan(1, 2);
  strip.drift = {{1.0, 0.0}, {0.0, 30.0}, {1.0, 0.0}};  // camera 1 sees 30 everywhere
  CStripRig rig(strip);
  CCalcLGO_Patches stage;
  ASSERT_EQ(rig.Setup(stage, 10), 0);
  rig.Feed(stage, 0);
  rig.Feed(stage, 1);
  EXPECT_DOUBLE_EQ(stage.FactorOf(1, 1, 3), 16384.0);
  EXPECT_EQ(stage.RoundedFactorOf(1, 1, 3), 16384);
  // Unit gain about the black level: the camera's flat 30 stays 30.
  EXPECT_NEAR(rig.Sample(1, 70 + 5), 30 * 256, 4.0);
  const std::string log = Text();
  EXPECT_THAT(log, HasSubstr("m_LineCounter of garbage buffer: 0 (iCamNr: 1)\n"));
  EXPECT_THAT(log, HasSubstr("((m_pMeasValues[1][eWhiteRight].SlowValue[3] - "
                             "m_pMeasValues[1][eBlackRight].SlowValue[3]) == 0)\n"));
  EXPECT_THAT(log, HasSubstr("Assume dFactor[3] = 256.0\n"));
  EXPECT_THAT(log, HasSubstr("Garbage buffer again (iCamNr: 1)\n"));
}

TEST_F(SidePatches, WithoutABlackPatchTheBlackLevelIsItsReference) {
  m_settings.WriteFixedIni("[EXTRAS]\nIGNORE_WHITE_PATCH_LEFT=1\n");
  tPreLineStrip strip = SidePatchScan(1, 2);
  strip.black = 40.0;  // what the line shows; the reference says 10
  CStripRig rig(strip);
  rig.data.SetPatchAvailable(eDB_R, false);
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 4; ++k) rig.data.SetDummyPatchRef(c, eDB_R, k, 2560);
  CCalcLGO_Patches stage;
  ASSERT_EQ(rig.Setup(stage, 10), 0);
  EXPECT_TRUE(stage.IgnoreBlackPatches());
  rig.Feed(stage, 0);
  EXPECT_DOUBLE_EQ(stage.FactorOf(0, 1, 3), 64.0 * (51200 - 2560) / (200.0 - 10.0));
}

TEST_F(SidePatches, WorkersGiveTheSerialLines) {
  std::vector<std::vector<std::uint8_t>> outputs[2];
  for (int parallel = 0; parallel < 2; ++parallel) {
    m_settings.WriteFixedIni(std::string("[PARALLEL]\nPARALLEL_LGO=") + (parallel ? "1" : "0") +
                             "\n[EXTRAS]\nBORDER_CURVE_VALUE=10\n");
    tPreLineStrip strip = SidePatchScan(3, 1);
    strip.documentRamp = 1.5;
    strip.drift = {{1.0, 0.0}, {0.8, 6.0}, {1.1, -3.0}};
    CStripRig rig(strip);
    std::srand(77);  // the dither tables and offsets repeat
    CCalcLGO_Patches stage;
    ASSERT_EQ(rig.Setup(stage, 10), 0);
    for (int y = 0; y < 6; ++y) rig.Feed(stage, y);
    for (const auto& b : rig.sink.Buffers()) outputs[parallel].push_back(b.data);
  }
  ASSERT_EQ(outputs[0].size(), 6u);
  EXPECT_EQ(outputs[0], outputs[1]);
}

TEST_F(SidePatches, TheDumpHoldsEveryOtherLinesAveragesAndFactors) {
  m_settings.WriteFixedIni("[EXTRAS]\nLOG_BW_PATCHES=1\n");
  tPreLineStrip strip = SidePatchScan(1, 2);
  strip.cameras = 2;
  strip.drift = {{1.0, 0.0}, {0.5, 0.0}};
  CStripRig rig(strip);
  {
    CCalcLGO_Patches stage;
    ASSERT_EQ(rig.Setup(stage, 10), 0);
    rig.Feed(stage, 0);
    rig.Feed(stage, 1);
  }
  const std::string dump = qx::testing::TempDir::Read(m_settings.FixedFolder() + "/CIS_Patches.m");
  // The white patches' last pixel is left out of the average; camera 1 sees half.
  EXPECT_THAT(dump, HasSubstr("avgB(1,:) = [10, 5];  \n"));
  EXPECT_THAT(dump, HasSubstr("avgWR(1,:) = [200, 100];  \n"));
  EXPECT_THAT(dump, HasSubstr("avgWL(1,:) = [200, 100];  \n"));
  EXPECT_THAT(dump, HasSubstr("FactorR(1,:) = [16384, 32768];  \n"));
  EXPECT_THAT(dump, HasSubstr("FactorL(1,:) = [16384, 32768];  \n"));
  EXPECT_THAT(dump, HasSubstr("avgB(3,:) = [10, 5];  \n"));
}

}  // namespace
