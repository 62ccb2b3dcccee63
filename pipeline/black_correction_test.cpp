/*
 * Checks the dark correction at two levels. The formula is compared with hand-worked values on
 * both its lane and tail paths; the stage is then fed synthetic lines of three cameras, whose
 * first 16 pixels are dark, and judged by its output samples and by the dark levels it stores.
 * Further tests cover the averaging window, trimming of the dark area, equality of worker and
 * serial output, refused set-ups and the text dump. Stage tests must set up before feeding, and
 * settings or thread callbacks have to be in place before that.
 */
#include "pipeline/black_correction.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/line_mask.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "runtime/port_thread.h"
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

// Each row runs through both the vector lanes and the scalar tail, with separate expectations
// because the two may differ by the lowest input bit.
TEST(BlackCorrectionFormula, WorkedValues) {
  struct tCase {
    const char* name;
    bool input16;
    unsigned sample;
    double dark;  // 8-bit scale
    int dither;
    int lane, tail;
  };
  // Worked on the 128 scale: 100 over dark 10 with dither 50 is 12800 + 50 - 1280 + 1280 = 12850,
  // doubled 25700. Sample 0 under dark 20 is 0 - 2560 + 1280 = -1280, which clamps to 0.
  const std::vector<tCase> cases = {
      {"16-bit sample at the dark level maps to 2560", true, 20 * 256, 20.0, 0, 2560, 2560},
      {"16-bit 0 below the dark level clamps to 0", true, 0, 20.0, 0, 0, 0},
      // The lanes drop the lowest bit of a 16-bit sample; the tail keeps it.
      {"odd 16-bit sample", true, 20 * 256 + 1, 20.0, 0, 2560, 2561},
      {"16-bit 100 levels over dark 10", true, 100 * 256, 10.0, 0, 25600 - 2560 + 2560, 25600},
      {"16-bit full scale over dark 0", true, 65535, 0.0, 0, 65280, 65280},
      // 255 × 128 = 32640 plus the pedestal is past the lane limit: 65280, dither or not.
      {"8-bit 255 over dark 0", false, 255, 0.0, 63, 65280, 65280},
      {"8-bit 255 over dark 0, negative dither", false, 255, 0.0, -64, 65280, 65280},
      {"8-bit 100 over dark 10", false, 100, 10.0, 0, 25600, 25600},
      // Dither is half a level at most: ±64 on the 128 scale, ±128 on the output.
      {"8-bit 100 over dark 10, dither 50", false, 100, 10.0, 50, 25700, 25700},
      {"8-bit 0 over dark 10, dither -64", false, 0, 10.0, -64, 0, 0},
      // A dark level of 20.3 becomes 2598 on the 128 scale: 20 levels map to 2484.
      {"fractional dark level", true, 20 * 256, 20.3, 0, 2484, 2484},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All four colour indices get the same level, so the result does not depend on which one a
    // path picks.
    const double dark[4] = {c.dark, c.dark, c.dark, c.dark};
    const auto [lane, tail] =
        qx::testing::LaneAndTail(tBlackCorrectionFormula(dark, false), c.input16, c.sample, c.dither);
    EXPECT_EQ(lane, c.lane);
    EXPECT_EQ(tail, c.tail);
  }
}

// Stage tests: three cameras of the reference-line layout.
class CTestBCO : public CCalcBlackCorrection {
 public:
  // The base constructor has already chosen the mode from the settings; assigning afterwards
  // overrides it, in time for set-up to create the workers.
  explicit CTestBCO(bool parallel = false) { m_bParallel = parallel; }
  int QuickSetup() { return IndividualQuickSetupForScan(); }
  std::size_t Workers() const { return m_ParallelWorkers.size(); }
};

class BlackCorrection : public qx::testing::ReferenceLineStage {
 protected:
  void SetUpStage(CTestBCO& s, bool input16, int colours, bool ignore = false, int outputType = eStitched) {
    tFilterPars f{};
    // This option is what makes the stage leave out pixels at the ends of the dark area.
    f.bLineGainOffsetOption = ignore;
    ReferenceLineStage::SetUpStage(s, input16, colours, f, outputType);
  }
  // Feeds one line; answers the output samples.
  std::vector<std::uint16_t> Feed(CTestBCO& s, std::vector<std::uint8_t> line) {
    return qx::testing::Samples16(ReferenceLineStage::Feed(s, std::move(line)).data);
  }
};

TEST_F(BlackCorrection, EveryCameraLosesItsOwnDarkLevelAndBlackLandsAt2560) {
  for (const int colours : {1, 3}) {
    for (const bool input16 : {true, false}) {
      SCOPED_TRACE(testing::Message() << "colours " << colours << ", 16-bit " << input16);
      CTestBCO s;
      SetUpStage(s, input16, colours);
      // Dark level 8 + 2c + k; everything else at 40 + 5c + k, except pixels equal to the
      // dark level in the middle of the image.
      auto dark = [](int c, int k) { return 8.0 + 2 * c + k; };
      // Levels differ for every camera and colour, so a mix-up of either shows. With three
      // colours, camera 2 and k = 1 have dark 13 and image 51, giving (51 - 13) * 256 + 2560 =
      // 12288.
      const auto line = m_layout.Line([&](int c, int x, int k) {
        if (x <= tReferenceLines::kDarkLast) return dark(c, k);
        if (x == 40) return dark(c, k);
        return 40.0 + 5 * c + k;
      });
      const auto out = Feed(s, line);
      ASSERT_EQ(out.size(), static_cast<std::size_t>(3 * m_layout.pixels * colours)) << "the layout is kept";
      for (int c = 0; c < 3; ++c)
        for (int k = 0; k < colours; ++k) {
          // A gray line keeps its level under colour index 3, not 0.
          const int colour = colours == 3 ? k : 3;
          EXPECT_DOUBLE_EQ(s.MeasValues(c, 2).SlowValue[colour], dark(c, k));
          // Samples are interleaved by colour within a camera's run: with 64 pixels and three
          // colours, camera 1 and k = 2 are at (64 + 40) * 3 + 2 = 314.
          const std::size_t at = (static_cast<std::size_t>(c) * m_layout.pixels + 40) * colours + k;
          // 8-bit input carries dither of half a level: within one level of the 16-bit scale.
          EXPECT_NEAR(out[at], 2560, input16 ? 0 : 128) << c << "/" << k;
          const std::size_t image = (static_cast<std::size_t>(c) * m_layout.pixels + 45) * colours + k;
          EXPECT_NEAR(out[image], (40.0 + 5 * c + k - dark(c, k)) * 256 + 2560, input16 ? 0 : 128) << c << "/" << k;
        }
    }
  }
}

TEST_F(BlackCorrection, DarkLevelIsTheMeanOfTheLast200Lines) {
  CTestBCO s;
  SetUpStage(s, true, 1);
  // The level repeats every 23 lines, and 200 is not a multiple of 23, so the mean depends on
  // which lines the window holds.
  auto level = [](int line, int c) { return 5.0 + (line * 7 + c) % 23; };
  struct tCase {
    int lines;  // fed so far
    int first;  // first line of the window
  };
  int fed = 0;
  for (const tCase w : {tCase{1, 0}, tCase{199, 0}, tCase{200, 0}, tCase{250, 50}}) {
    for (; fed < w.lines; ++fed)
      Feed(s, m_layout.Line([&](int c, int, int) { return level(fed, c); }));
    for (int c = 0; c < 3; ++c) {
      double sum = 0;
      for (int l = w.first; l < w.lines; ++l) sum += level(l, c);
      // A tolerance is needed since the stage adds to and subtracts from a running sum, while the
      // test sums the window directly.
      EXPECT_NEAR(s.MeasValues(c, 2).SlowValue[3], sum / (w.lines - w.first), 1e-9) << w.lines << "/" << c;
    }
  }
  // A quick set-up starts the window afresh: the next line stands alone.
  ASSERT_EQ(s.QuickSetup(), 0);
  EXPECT_DOUBLE_EQ(s.MeasValues(1, 2).SlowValue[3], -1.0);
  // An exact 9 requires both an empty history and a restarted line counter; either left over from
  // the 250 lines would change the mean.
  Feed(s, m_layout.Line([](int, int, int) { return 9.0; }));
  EXPECT_DOUBLE_EQ(s.MeasValues(1, 2).SlowValue[3], 9.0);
}

TEST_F(BlackCorrection, IgnoringBlackEndsLeavesEightAndFourDarkPixelsOut) {
  // Dark pixels 0 … 15: 0 … 7 at 50, 8 … 10 at 12, 11 … 15 at 30. Trimmed (8 at the start,
  // 4 and the last pixel at the end) only 8 … 10 remain.
  struct tCase {
    bool ignore;
    double expected;
  };
  // Pixel 15 is left out even without trimming, so the untrimmed mean is 556 / 15, with four
  // pixels at 30 rather than five.
  for (const tCase c : {tCase{true, 12.0}, tCase{false, (8 * 50 + 3 * 12 + 4 * 30) / 15.0}}) {
    SCOPED_TRACE(c.ignore);
    CTestBCO s;
    SetUpStage(s, true, 1, c.ignore);
    Feed(s, m_layout.Line([](int, int x, int) { return x < 8 ? 50.0 : x < 11 ? 12.0 : 30.0; }));
    EXPECT_NEAR(s.MeasValues(2, 2).SlowValue[3], c.expected, 1e-9);
  }
}

TEST_F(BlackCorrection, WorkersGiveTheSerialLine) {
  // Must precede set-up, which starts the worker threads through this callback.
  CPortThread::SetCallBacks(qx::testing::StartStdThread);
  for (const bool input16 : {true, false}) {
    SCOPED_TRACE(input16);
    auto line = [&](int l) {
      // The dark level changes from line to line, so a worker correcting with the previous line's
      // level would give a different result.
      return m_layout.Line([&](int c, int x, int k) { return x < 16 ? 6.0 + c + l % 3 : (x * 13 + k * 7 + l) % 250; });
    };
    std::vector<std::vector<std::uint16_t>> results[2];
    for (const bool parallel : {false, true}) {
      CTestBCO s(parallel);
      SetUpStage(s, input16, 3);
      ASSERT_EQ(s.Workers(), parallel ? 3u : 0u);
      // Both runs restart rand from the same seed, so random numbers drawn while feeding cannot
      // make them differ.
      std::srand(99);
      for (int l = 0; l < 12; ++l) results[parallel].push_back(Feed(s, line(l)));
    }
    EXPECT_EQ(results[0], results[1]);
  }
}

TEST_F(BlackCorrection, ACameraRunBeyondTheOutputBufferIsRefused) {
  CTestBCO s;
  SetUpStage(s, true, 1);
  qx::testing::CLineSink small(100);  // less than one camera's 64 samples of 2 bytes
  // The sink is swapped after a normal set-up, so the short buffer is met only while a line is
  // processed.
  s.SetSuccessor(&small);
  const auto line = m_layout.Line([](int, int, int) { return 12.0; });
  // The raised error is the general one from Process; the actual cause appears only in the log, so
  // both are checked.
  EXPECT_EQ(RaisedEngineError([&] { qx::testing::FeedLine(s, small, line); }), "Caught ERROR in CCalculation::Process");
  EXPECT_THAT(Text(), HasSubstr("Camera run outside the line"));
  for (const auto& b : small.Buffers()) EXPECT_EQ(b.lNrUsed, 0) << "no part of the line is passed on";
}

TEST_F(BlackCorrection, RefusesTheTotalPixelOutput) {
  CTestBCO s;
  // The refusal comes during set-up, before any line is fed.
  EXPECT_EQ(RaisedEngineError([&] { SetUpStage(s, true, 1, false, eTotalPixels); }),
            "Unhandled: m_ImParsInput.outputType == eTotalPixels in BCO");
}

TEST_F(BlackCorrection, RefusesASetUpWithoutALineMask) {
  CTestBCO s;
  // Sink, Init and parameters are supplied by hand, bypassing the fixture's set-up, so that a null
  // mask can be passed to an otherwise ordinary call.
  s.SetSuccessor(&m_sink);
  s.Init(&m_data, true, true, true, eCalcSSE2, false, eRegular);
  CImPar p = m_layout.Parameters(eStitched);
  EXPECT_EQ(RaisedEngineError([&] { s.SetupForScan(&p, nullptr); }), "No line mask for CCalcBlackCorrection");
}

TEST_F(BlackCorrection, DumpsTheDarkLevelsIntoTheSettingsFolder) {
  qx::testing::ScopedSettingsFolders folders;
  // Has to be written before the stage is constructed, because the constructor decides whether to
  // open the dump.
  folders.WriteFixedIni("[EXTRAS]\nLOG_BW_PATCHES=1\n");
  {
    // The inner block destroys the stage, and with it the log, before the file is read back.
    CTestBCO s;
    SetUpStage(s, true, 3);
    Feed(s, m_layout.Line([](int c, int, int k) { return 10.0 + c + 0.5 * k; }));
  }
  const std::string dump = qx::testing::TempDir::Read(folders.FixedFolder() + "/BlackCorrection.m");
  EXPECT_THAT(dump, HasSubstr("slowVal(1, 1,:) = ["));
  // Camera index 2 appears as 3, since the dump counts from one.
  EXPECT_THAT(dump, HasSubstr("slowVal(1, 3,:) = ["));
  EXPECT_THAT(dump, HasSubstr("];  \n"));
}

}  // namespace
