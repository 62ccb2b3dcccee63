/*
 * Checks the K-plate line correction at two levels. The two formulas are run on single samples
 * with hand-worked results, once through the vector lanes and once through the scalar tail. The
 * whole stage is then fed synthetic lines from three cameras whose dark level and sensitivity are
 * known, so that gains, smoothed levels and output samples can be computed exactly. A stage must
 * be set up before it is fed, and its measured levels carry over from line to line, so the order
 * of the Feed calls within a test matters.
 */
#include "pipeline/lgo_kplates.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/engine_utilities.h"
#include "engine/line_mask.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "pipeline/buffer_codes.h"
#include "runtime/port_thread.h"
#include "runtime/process_log.h"
#include "testing/correction_run.h"
#include "testing/design_data.h"
#include "testing/engine_error.h"
#include "testing/engine_log_file.h"
#include "testing/line_sink.h"
#include "testing/reference_lines.h"
#include "testing/settings_folders.h"
#include "testing/temp_dir.h"
#include "testing/thread_callback.h"

namespace {

using ::testing::HasSubstr;
using qx::testing::RaisedEngineError;
using qx::testing::tReferenceLines;

// Traces the formula by hand: an 8-bit 100 becomes 6400, times 16384 / 8192 gives 12800, doubled
// plus 2560 gives 28160. Lane and tail are expected to agree except where the input's low bits or
// the 16-bit gain limit come in.
TEST(KPlateFormula, WorkedValues) {
  struct tCase {
    const char* name;
    bool input16;
    unsigned sample;
    double dark;    // 8-bit scale
    double factor;  // scaled by 64: 16384 is unit gain
    int dither;
    int lane, tail;
  };
  // For the half gain, (100 − 10) × 128 + 2560 = 14080. With a gain of 1.5, 255 would reach 97920
  // + 2560 and is cut to 65280. The gain of two gives 53758 in the lanes against 53760 in the
  // tail.
  const std::vector<tCase> cases = {
      {"unit gain, 8-bit 100 over dark 0", false, 100, 0.0, 16384, 0, 28160, 28160},
      {"the dark level maps to 2560", true, 20 * 256, 20.0, 16384, 0, 2560, 2560},
      {"below the dark level clamps to 0", true, 0, 20.0, 16384, 0, 0, 0},
      {"half gain", false, 100, 10.0, 8192, 0, 90 * 128 + 2560, 90 * 128 + 2560},
      // The lanes read a 16-bit sample shifted right by two; the tail keeps the bits.
      {"16-bit low bits", true, 100 * 256 + 3, 0.0, 16384, 0, 28160, 28163},
      {"8-bit with dither", false, 100, 0.0, 16384, 20, 28160 + 80, 28160 + 80},
      {"past full scale", false, 255, 0.0, 24576, 0, 65280, 65280},
      // A gain of 2 does not fit the lanes' 16 bits: 32767 there, 32768 in the tail.
      {"gain of two", false, 100, 0.0, 32768, 0, 2 * ((6400 * 32767 >> 13) + 1280), 53760},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All four colour indices get the same values, so the result does not depend on the index a
    // lane or the tail picks.
    const double dark[4] = {c.dark, c.dark, c.dark, c.dark};
    const double factor[4] = {c.factor, c.factor, c.factor, c.factor};
    const short r = RoundDoubleToInt16(c.factor);
    const short rounded[4] = {r, r, r, r};
    const auto [lane, tail] =
        qx::testing::LaneAndTail(tKPlateFormula(dark, factor, rounded, 64.0, false), c.input16, c.sample, c.dither);
    EXPECT_EQ(lane, c.lane);
    EXPECT_EQ(tail, c.tail);
  }
}

// The factor for 8-bit input is 4 after the dither is added: (100 × 64 + 3) × 4 = 25612. A dither
// of −5 on a zero sample would go negative and must end at 0, and 255 with dither 31 gives 65404,
// which must end at 65280.
TEST(KPlateFormula, WideningOnlyPassesSixteenBitsAndScalesEightBits) {
  struct tCase {
    bool input16;
    unsigned sample;
    int dither;
    int expected;
  };
  for (const tCase c : {tCase{true, 1234, 0, 1234}, tCase{true, 65535, 0, 65280}, tCase{true, 65280, 0, 65280},
                        tCase{false, 0, -5, 0}, tCase{false, 100, 3, 25612}, tCase{false, 255, 31, 65280}}) {
    SCOPED_TRACE(testing::Message() << c.input16 << "/" << c.sample << "/" << c.dither);
    tWideningFormula f;
    f.input16 = c.input16;
    const auto [lane, tail] = qx::testing::LaneAndTail(f, c.input16, c.sample, c.dither);
    EXPECT_EQ(lane, c.expected);
    EXPECT_EQ(tail, c.expected);
  }
}

// Global because the error callback is a plain function without a context pointer; a test that
// reads it has to clear it first.
std::vector<std::string> g_ormErrors;
int RecordOrmError(int, char* text) {
  g_ormErrors.emplace_back(text);
  return 0;
}

// Sets the parallel flag in the constructor, so it is in force before SetUpStage runs, and exposes
// the worker count, which is otherwise protected.
class CTestKPlates : public CCalcLGO_KPlates {
 public:
  explicit CTestKPlates(bool parallel = false) { m_bParallel = parallel; }
  std::size_t Workers() const { return m_ParallelWorkers.size(); }
};

// Three cameras of the reference-line layout. Camera c has dark level 8 + 2c and
// sensitivity 0.8 + 0.1c, so the white it would see lies on the straight line between
// the two plates; the K-plates' references say "white 200, black 0".
class KPlates : public qx::testing::ReferenceLineStage {
 protected:
  static constexpr double kWhite = 200.0;
  // Gives 8, 10 and 12, all under the limit of 20, so an unchanged scene line is not marked.
  static double Dark(int c) { return 8.0 + 2 * c; }
  // With white at 200 the cameras read 168, 190 and 212 on white. 190 is the mean of 168 and 212,
  // so the level interpolated for camera 1 equals what it would have measured itself.
  static double Sensitivity(int c) { return 0.8 + 0.1 * c; }
  // What camera c reads of a scene level s.
  static double Raw(int c, double s) { return Dark(c) + s * Sensitivity(c); }

  KPlates() {
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 4; ++k) {
        // References are stored at 256 per level, so 200 becomes 51200. Camera 1 needs them too,
        // although it sees neither plate, because every camera gets a gain of its own.
        m_data.SetDummyPatchRef(c, eKP_L, k, static_cast<int>(kWhite * 256));
        m_data.SetDummyPatchRef(c, eKP_R, k, static_cast<int>(kWhite * 256));
        m_data.SetDummyPatchRef(c, eCCD_BL, k, 0);
      }
  }
  void SetUpStage(CTestKPlates& s, bool input16, int colours, bool noCorrection = false) {
    tFilterPars f{};
    f.bNoKplateCorrection = noCorrection;
    ReferenceLineStage::SetUpStage(s, input16, colours, f);
  }
  // A scene of level `scene` everywhere in the image, the plates white, dark pixels at
  // the camera's dark level (or `darkOverride` in camera 1, when set).
  std::vector<std::uint8_t> SceneLine(double scene, double darkOverride = -1.0) const {
    return m_layout.Line([&](int c, int x, int) {
      // The override touches only the dark pixels of camera 1. Its image and plate readings stay
      // as they were, so any change in the result comes from the dark average alone.
      if (x <= tReferenceLines::kDarkLast) return c == 1 && darkOverride >= 0 ? darkOverride : Dark(c);
      if (x >= tReferenceLines::kImageFirst && x <= m_layout.ImageLast()) return Raw(c, scene);
      return Raw(c, kWhite);
    });
  }
  static std::vector<std::uint16_t> Samples(const qx::testing::tSunkBuffer& b) { return qx::testing::Samples16(b.data); }
};

// Camera 0 reads scene 100 as 88: minus dark 8 is 80, times 200 / (168 − 8) is 100 again. Camera 2
// reads 112 and gets there with a gain of 1, so both give 28160.
TEST_F(KPlates, CamerasOfDifferentGainAndOffsetComeOutFlat) {
  for (const int colours : {1, 3}) {
    for (const bool input16 : {true, false}) {
      SCOPED_TRACE(testing::Message() << "colours " << colours << ", 16-bit " << input16);
      CTestKPlates s;
      SetUpStage(s, input16, colours);
      // The scenes run through one stage. The plates and dark pixels do not change between them,
      // so smoothing leaves the gains where the first line put them.
      for (const double scene : {100.0, 30.0, 0.0}) {
        SCOPED_TRACE(scene);
        const auto out = Samples(Feed(s, SceneLine(scene)));
        ASSERT_EQ(out.size(), static_cast<std::size_t>(3 * m_layout.ImagePixels() * colours)) << "image pixels only";
        // 8-bit input rounds each camera's reading to a level and adds half a level of
        // dither: within one level (256) of the 16-bit scale.
        for (std::size_t i = 0; i < out.size(); ++i)
          ASSERT_NEAR(out[i], scene * 256 + 2560, input16 ? 8 : 256) << "sample " << i;
      }
    }
  }
}

// The first line is taken unsmoothed, later ones move the level by a fiftieth. Camera 1 sees no
// plate and gets (160 + 220) / 2 = 190.
TEST_F(KPlates, PlateLevelsAreInterpolatedByCameraAndSmoothed) {
  CTestKPlates s;
  SetUpStage(s, true, 1);
  // Left plate (camera 0) at 160, right plate (camera 2) at 220.
  auto plates = [&](double left, double right) {
    return m_layout.Line([&](int c, int x, int) {
      if (x <= tReferenceLines::kDarkLast) return 10.0;
      if (c == 0 && x >= tReferenceLines::kLeftFirst && x <= tReferenceLines::kLeftLast) return left;
      if (c == 2 && x >= m_layout.RightFirst()) return right;
      return 50.0;
    });
  };
  Feed(s, plates(160, 220));
  const double first[3] = {160.0, 190.0, 220.0};
  for (int c = 0; c < 3; ++c) {
    // Entries 0 and 1 are the two plates, entry 2 the dark pixels. Both plate entries of a camera
    // hold the level interpolated for that camera.
    EXPECT_DOUBLE_EQ(s.MeasValues(c, 0).SlowValue[3], first[c]) << c;
    EXPECT_DOUBLE_EQ(s.MeasValues(c, 1).SlowValue[3], first[c]) << c;
    EXPECT_DOUBLE_EQ(s.MeasValues(c, 2).SlowValue[3], 10.0) << c;
    // Each camera's gain divides by its own plate level: (200 − 0) × 256 × 64 / (level − 10).
    EXPECT_DOUBLE_EQ(s.Gain(c, 3), 200.0 * 256 * 64 / (first[c] - 10.0)) << c;
  }
  Feed(s, plates(170, 230));
  // 160 moves towards 170 by 0.2 to 160.2. The long constant is 1 − 0.98 as a double computes it,
  // not a rounded 0.02.
  EXPECT_DOUBLE_EQ(s.MeasValues(0, 0).SlowValue[3], 160.0 * 0.98 + 170.0 * 0.020000000000000018);
  EXPECT_DOUBLE_EQ(s.MeasValues(1, 0).SlowValue[3], 190.0 * 0.98 + 200.0 * 0.020000000000000018);
}

// A single camera has both plates in view and no position between them to interpolate by: (150 +
// 170) / 2 = 160.
TEST_F(KPlates, OneCameraTakesTheMeanOfBothPlates) {
  qx::testing::tDesignData design;
  design.nrCameras = 1;
  // The fixture's references went into m_data, not into this object, so only the measured level is
  // checked here and no gain.
  CScannerData one(&m_listener);
  qx::testing::FillScannerData(one, design);
  // The layout has to be changed before the mask, the scan parameters and the line are made from
  // it, or they would describe different widths.
  m_layout.cameras = 1;
  m_layout.bytesPerSample = 2;
  m_layout.MakeMask(m_mask);
  CTestKPlates s;
  s.SetSuccessor(&m_sink);
  s.Init(&one, true, true, true, eCalcSSE2, false, eRegular);
  CImPar p = m_layout.Parameters(eStitched);
  ASSERT_EQ(s.SetupForScan(&p, &m_mask), 0);
  Feed(s, m_layout.Line([&](int, int x, int) {
    if (x >= tReferenceLines::kLeftFirst && x <= tReferenceLines::kLeftLast) return 150.0;
    if (x >= m_layout.RightFirst()) return 170.0;
    return 10.0;
  }));
  EXPECT_DOUBLE_EQ(s.MeasValues(0, 0).SlowValue[3], 160.0);
}

// The limit itself is still accepted: 20.0 passes and 20.5 marks the line.
TEST_F(KPlates, ADarkAverageAbove20MarksTheLineAndLeavesItUncorrected) {
  struct tCase {
    double dark;
    bool marked;
  };
  for (const tCase c : {tCase{20.5, true}, tCase{20.0, false}}) {
    SCOPED_TRACE(c.dark);
    OpenLog(1);
    g_ormErrors.clear();
    CEngineErrorScope orm(RecordOrmError, 1);
    CTestKPlates s;
    SetUpStage(s, true, 1);
    // A good line first, so that there is a gain which the marked line could wrongly change.
    Feed(s, SceneLine(100));
    const double gain = s.Gain(1, 3);
    const auto line = SceneLine(100, c.dark);
    const auto& b = Feed(s, line);
    EXPECT_EQ(b.ErrVal, c.marked ? qx::pipeline::kAscKPlateDarkLevel : 0);
    EXPECT_EQ(b.ReturnVal, c.marked ? qx::pipeline::kCheckCondition : 0);
    const auto out = Samples(b);
    if (c.marked) {
      EXPECT_DOUBLE_EQ(s.Gain(1, 3), gain) << "no gains for a marked line";
      // Every image sample is written, widened only: the input sample itself.
      std::vector<std::uint16_t> in(line.size() / 2);
      // Input and output are compared by position: image pixel x of a camera sits at cam × pixels
      // + kImageFirst + x in the line, but at cam × ImagePixels + x in the output, where the other
      // pixels are gone.
      std::memcpy(in.data(), line.data(), line.size());
      for (int cam = 0; cam < 3; ++cam)
        for (int x = 0; x < m_layout.ImagePixels(); ++x)
          ASSERT_EQ(out[static_cast<std::size_t>(cam * m_layout.ImagePixels() + x)],
                    in[static_cast<std::size_t>(cam * m_layout.pixels + tReferenceLines::kImageFirst + x)]);
      Feed(s, SceneLine(100, c.dark));  // reported once per scan
      const std::string log = Text();
      const std::string report = "Error in black reference value : 20.5 on Camera B Color 3\n";
      ASSERT_THAT(log, HasSubstr(report));
      EXPECT_EQ(log.find(report, log.find(report) + 1), std::string::npos);
      EXPECT_EQ(g_ormErrors, std::vector<std::string>{report});
    } else {
      // Sample 0 belongs to camera 0, whose dark level did not change. Camera 1 is no use here:
      // its smoothed dark level has moved to 10 × 0.98 + 20 × 0.02 = 10.2.
      EXPECT_NEAR(out[0], 100 * 256 + 2560, 8);
      EXPECT_TRUE(g_ormErrors.empty());
    }
  }
}

// The incoming error code must survive, the dark level must still be taken from the line, and the
// image samples must come out widened only.
TEST_F(KPlates, LinesThatAlreadyCarryAnErrorAreMeasuredButNotCorrected) {
  CTestKPlates s;
  SetUpStage(s, true, 1);
  const auto line = SceneLine(100);
  const auto& b = Feed(s, line, qx::pipeline::kAscStageError);
  EXPECT_EQ(b.ErrVal, qx::pipeline::kAscStageError);
  EXPECT_DOUBLE_EQ(s.MeasValues(0, 2).SlowValue[3], Dark(0));
  std::uint16_t first;
  std::memcpy(&first, line.data() + 2 * tReferenceLines::kImageFirst, 2);
  EXPECT_EQ(Samples(b)[0], first);
}

// Level 15 is under the dark limit of 20, so the line is not marked and the zero difference really
// reaches the gain calculation.
TEST_F(KPlates, AZeroWhiteMinusDarkFallsBackToUnitGainAndIsReported) {
  CTestKPlates s;
  SetUpStage(s, true, 1);
  Feed(s, m_layout.Line([](int, int, int) { return 15.0; }));  // plates as dark as the dark pixels
  for (int c = 0; c < 3; ++c) EXPECT_DOUBLE_EQ(s.Gain(c, 3), 16384.0) << c;
  EXPECT_EQ(s.RoundedGain(0, 3), 16384);
  EXPECT_THAT(Text(), HasSubstr("(m_pMeasValues[0][eWhiteRight].SlowValue[3] == 0)\n"));
  EXPECT_THAT(Text(), HasSubstr("Assume dFactor[0] = 256.0\n"));
  EXPECT_THAT(Text(), HasSubstr("Garbage buffer again (iCamNr: 1)\n"));
}

TEST_F(KPlates, WithoutKPlateCorrectionSixteenBitsPassUnchanged) {
  CTestKPlates s;
  SetUpStage(s, true, 1, true);
  // Pixel 40 is set to 255.9, about 65510 in 16 bits, to show that the limit of 65280 holds
  // without correction too.
  const auto line = m_layout.Line([](int, int x, int) { return x == 40 ? 255.9 : 3.0 + x; });
  const auto out = Samples(Feed(s, line));
  std::vector<std::uint16_t> in(line.size() / 2);
  std::memcpy(in.data(), line.data(), line.size());
  for (int x = 0; x < m_layout.ImagePixels(); ++x) {
    const std::uint16_t v = in[static_cast<std::size_t>(m_layout.pixels + tReferenceLines::kImageFirst + x)];
    ASSERT_EQ(out[static_cast<std::size_t>(m_layout.ImagePixels() + x)], std::min<std::uint16_t>(v, 65280)) << x;
  }
  EXPECT_EQ(out[static_cast<std::size_t>(40 - tReferenceLines::kImageFirst)], 65280);
  EXPECT_DOUBLE_EQ(s.Gain(2, 3), 16384.0);
}

// The input has a bit for each line pixel, lowest bit first, and the stage must drop the bits of
// pixels that are not image.
TEST_F(KPlates, OddEvenTableKeepsOneBitPerImagePixel) {
  CTestKPlates s;
  SetUpStage(s, true, 1);
  // Input: one bit per line pixel, set where the pixel index is a multiple of 3.
  const int pixels = 3 * m_layout.pixels;
  std::vector<unsigned char> table(static_cast<std::size_t>((pixels + 7) / 8));
  for (int p = 0; p < pixels; p += 3) table[static_cast<std::size_t>(p / 8)] |= static_cast<unsigned char>(1 << (p % 8));
  ASSERT_EQ(s.SetOddEvenPixels(eOddEvenPixels{}, table.data(), static_cast<int>(table.size())), 0);
  const auto& out = m_sink.OddEvenTable();
  const int kept = 3 * m_layout.ImagePixels();  // 66 bits, 72 after rounding
  // The length counts bits, not bytes: 72 entries arrive although the 66 kept bits fill only the
  // first 9 bytes.
  ASSERT_EQ(out.size(), static_cast<std::size_t>((kept + 7) / 8 * 8));
  int j = 0;
  for (int c = 0; c < 3; ++c)
    for (int x = tReferenceLines::kImageFirst; x <= m_layout.ImageLast(); ++x, ++j) {
      const int p = c * m_layout.pixels + x;
      ASSERT_EQ((out[static_cast<std::size_t>(j / 8)] >> (j % 8)) & 1, p % 3 == 0 ? 1 : 0) << j;
    }
  for (; j < static_cast<int>(out.size()) * 8; ++j) ASSERT_EQ((out[static_cast<std::size_t>(j / 8)] >> (j % 8)) & 1, 0);
  // A table shorter than the line reads as no set bits past its end.
  ASSERT_EQ(s.SetOddEvenPixels(eOddEvenPixels{}, table.data(), 2), 0);
  // Two bytes cover line pixels 0 to 15. The vector itself goes on with bits set, so reading past
  // the given length would show up as ones here.
  for (unsigned char b : m_sink.OddEvenTable()) EXPECT_EQ(b, 0);
}

TEST_F(KPlates, WorkersGiveTheSerialLine) {
  // The thread callback has to be in place before a stage sets up its workers.
  CPortThread::SetCallBacks(qx::testing::StartStdThread);
  for (const bool input16 : {true, false}) {
    SCOPED_TRACE(input16);
    std::vector<std::vector<std::uint8_t>> results[2];
    for (const bool parallel : {false, true}) {
      CTestKPlates s(parallel);
      SetUpStage(s, input16, 3);
      ASSERT_EQ(s.Workers(), parallel ? 3u : 0u);
      // Restarts the rand sequence for both runs; otherwise 8-bit lines could differ by their
      // dither and not by the threading.
      std::srand(5);
      for (int l = 0; l < 10; ++l) results[parallel].push_back(Feed(s, SceneLine(10.0 * l)).data);
    }
    EXPECT_EQ(results[0], results[1]);
  }
}

TEST_F(KPlates, DumpsPlatesDarkLevelsAndGains) {
  qx::testing::ScopedSettingsFolders folders;
  // The setting must be in the file before the stage is constructed and set up, and the inner
  // block destroys the stage before the dump is read.
  folders.WriteFixedIni("[EXTRAS]\nLOG_BW_PATCHES=1\n");
  {
    CTestKPlates s;
    SetUpStage(s, true, 1);
    Feed(s, SceneLine(100));
  }
  const std::string dump = qx::testing::TempDir::Read(folders.FixedFolder() + "/CCD_KPlates.m");
  for (const char* name : {"avgKPL(1,:) = [", "avgKPR(1,:) = [", "CCDBlack(1,3,:) = [", "avgKP(1,:) = [",
                           "FactorR(1,:) = ["})
    EXPECT_THAT(dump, HasSubstr(name));
}

}  // namespace
