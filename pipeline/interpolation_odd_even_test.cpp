/*
 * Checks the odd/even stage through its public steps and the two blend functions directly. The
 * fixture joins a synthetic scanner, settings folders and a sink that collects the output; a stage
 * is initialised, set up for a scan and then fed lines. Expected pixels are worked out anew here,
 * with the SSE2 results compared to a scalar model of the halved arithmetic. Refusals are
 * recognised by the text of the raised error and, where Process replaces it, by the engine log.
 */
#include "pipeline/interpolation_odd_even.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "testing/design_data.h"
#include "testing/engine_error.h"
#include "testing/engine_log_file.h"
#include "testing/line_sink.h"
#include "testing/settings_folders.h"
#include "testing/staggered_cameras.h"

namespace {

using qx::pipeline::OddEvenBlendNormal;
using qx::pipeline::OddEvenBlendSse2;
using qx::testing::CStaggeredCameras;
using qx::testing::FeedLine;
using qx::testing::LineBytes;
using qx::testing::tStaggerLayout;

// Stages are given pointers to m_scanner and m_sink, which as fixture members outlive the stages
// local to a test.
class InterpolationOddEven : public qx::testing::EngineLogFile {
 protected:
  // method, even and odd factors (fractions of 1) of the scanner's filter parameters.
  void FilterPars(int method, double even, double odd) {
    tFilterPars pars{};
    pars.iOddEvenInterpolationMethod = method;
    pars.dDefaultEvenInterpolationFactor = even;
    pars.dDefaultOddInterpolationFactor = odd;
    m_scanner.data.SetFilterPars(&pars);
  }
  // One flag serves the three precision arguments, because the stage refuses an input and output
  // of different widths.
  void Init(CCalcInterpolationOddEven& stage, eCalcMode mode = eCalcNormal, bool sixteen = true) {
    stage.SetSuccessor(&m_sink);
    stage.Init(&m_scanner.data, sixteen, sixteen, sixteen, mode, false, eRegular);
  }
  // The odd/even table is handed over before set-up, with its size in bytes. An error raised by
  // set-up passes through to the test.
  int SetUp(CCalcInterpolationOddEven& stage, const CStaggeredCameras& scanner, int height = 100) {
    std::vector<unsigned char> table = scanner.OddEvenTable();
    stage.SetOddEvenPixels(eOE_PerCamera, table.data(), static_cast<int>(table.size()));
    CImPar in = qx::testing::StaggeredScanParameters(scanner.Layout(), 600, 600, height, true);
    return stage.SetupForScan(&in, nullptr);
  }
  static tBuffer SubMode(int exposures) {
    tBuffer b;
    b.UsedExposuresPerLine = exposures;
    return b;
  }

  qx::testing::ScopedSettingsFolders m_folders;
  qx::testing::tSyntheticScanner m_scanner;
  qx::testing::CLineSink m_sink{1 << 20};
};

TEST_F(InterpolationOddEven, WeightsFollowMethodFactorsSubModeAndOverrides) {
  struct tCase {
    const char* name;
    const char* ini;
    int method;
    double even, odd;  // fractions of 1; 0: not given
    int subMode;       // of the line; -1 none
    int oddWeight, evenWeight;
  };
  // With method 0 and fE 8 the even weight is (1 - 1 / 2^(u - 1)) x 8 + 8, which gives 8, 12 and
  // 14 for sub-modes 1 to 3. With method 2, a factor of 16 at sub-mode 4 gives 32 - 16 / 4 = 28.
  // Sub-mode 0 triggers no recalculation, so the even override 3 from set-up stays.
  const tCase cases[] = {
      {"nothing read yet", "", -1, 0, 0, -1, 16, 16},
      {"overrides, method 1", "[EXTRAS]\nODD_IP=24\nEVEN_IP=8\n", 1, 0.25, 0.75, -1, 24, 8},
      {"overrides, method 1, sub-mode 3", "[EXTRAS]\nODD_IP=24\nEVEN_IP=8\n", 1, 0.25, 0.75, 3, 24, 8},
      {"method 0, fE 8, sub-mode 1", "", 0, 0.25, 0.5, 1, 16, 8},
      {"method 0, fE 8, sub-mode 2", "", 0, 0.25, 0.5, 2, 16, 12},
      {"method 0, fE 8, sub-mode 3", "", 0, 0.25, 0.5, 3, 16, 14},
      {"a line with sub-mode 0 keeps the weights", "[EXTRAS]\nEVEN_IP=3\n", 0, 0.25, 0.75, 0, 24, 3},
      {"method 0, no sub-mode", "", 0, 0.25, 0.75, -1, 24, 8},
      {"method 2, fO 16, sub-mode 4", "", 2, 0.5, 0.5, 4, 28, 28},
  };
  for (const tCase& c : cases) {
    // The ini must be written before the stage is built, because the constructor reads the
    // overrides.
    m_folders.WriteFixedIni(c.ini);
    // The scanner is shared by the whole loop, so the case that sets no parameters has to stay
    // first.
    if (c.method >= 0) FilterPars(c.method, c.even, c.odd);
    CCalcInterpolationOddEven stage;
    Init(stage);
    CStaggeredCameras scanner(qx::testing::CameraLayout({8}, 1));
    ASSERT_EQ(SetUp(stage, scanner), 0);
    // One line is enough: Process updates the weights before it handles the line, even when that
    // line gives no output.
    FeedLine(stage, LineBytes(scanner.RawLine(0), true), SubMode(c.subMode));
    EXPECT_EQ(stage.OddWeight(), c.oddWeight) << c.name;
    EXPECT_EQ(stage.EvenWeight(), c.evenWeight) << c.name;
    EXPECT_EQ(stage.OddOneMinusWeight(), 32 - c.oddWeight) << c.name;
    EXPECT_EQ(stage.EvenOneMinusWeight(), 32 - c.evenWeight) << c.name;
  }
}

TEST_F(InterpolationOddEven, EachLineMixesWithThePreviousOneAndTheScanIsOneLineShorter) {
  // With method 1 the overrides win at whatever sub-mode a buffer carries, so the weights stay 24
  // and 8 through the scan.
  m_folders.WriteFixedIni("[EXTRAS]\nODD_IP=24\nEVEN_IP=8\n");
  FilterPars(1, 0.25, 0.75);
  for (eCalcMode mode : {eCalcNormal, eCalcSSE2, eCalcSSE41}) {
    qx::testing::CLineSink sink(1 << 20);
    CCalcInterpolationOddEven stage;
    Init(stage, mode);
    // Replaces the fixture's sink, which would gather the lines of the three modes together and
    // spoil the count of 99.
    stage.SetSuccessor(&sink);
    tStaggerLayout layout = qx::testing::CameraLayout({20, 13, 31}, 1);
    layout.oddEven = true;
    CStaggeredCameras scanner(layout);
    ASSERT_EQ(SetUp(stage, scanner, 100), 0);
    CImPar out;
    stage.GetOutputParameters(&out);
    EXPECT_EQ(ScanPar::Height(out), 99);
    for (int t = 0; t < 100; ++t) {
      tBuffer header;
      header.bLastBuffer = t == 99;
      FeedLine(stage, LineBytes(scanner.RawLine(t), true), header);
    }
    ASSERT_EQ(sink.Buffers().size(), 99u);
    EXPECT_TRUE(sink.Buffers().back().bLastBuffer);
    const std::vector<unsigned char> table = scanner.OddEvenTable();
    for (int k = 1; k < 100; ++k) {
      const std::vector<std::uint16_t> cur = scanner.RawLine(k), prev = scanner.RawLine(k - 1);
      std::vector<std::uint16_t> want(cur.size());
      for (std::size_t i = 0; i < cur.size(); ++i) {
        const bool odd = (table[i / 8] >> (i % 8)) & 1;
        // Odd pixels take 24/32 of the current line, even ones 8/32. The sum stays below 2^21, so
        // int is wide enough.
        want[i] = static_cast<std::uint16_t>((cur[i] * (odd ? 24 : 8) + prev[i] * (odd ? 8 : 24)) >> 5);
      }
      const std::vector<std::uint8_t> normal = LineBytes(want, true);
      const std::vector<std::uint8_t>& got = sink.Buffers()[static_cast<std::size_t>(k - 1)].data;
      ASSERT_EQ(got.size(), normal.size());
      if (mode == eCalcNormal) {
        ASSERT_EQ(got, normal) << "line " << k;
        continue;
      }
      for (std::size_t i = 0; i < want.size(); ++i) {
        // The sink holds bytes, low byte first.
        const int g = got[2 * i] | got[2 * i + 1] << 8;
        // Halving loses up to one level and the doubled result is even, so the gap is 0 to 2. For
        // samples 3 and 1 with weights 16 and 16, the plain result is 2 and the halved one 0.
        ASSERT_GE(want[i] - g, 0) << "line " << k << " pixel " << i;
        ASSERT_LE(want[i] - g, 2) << "line " << k << " pixel " << i;
      }
    }
  }
}

// The halved arithmetic of the 8-pixel blocks, written out for one pixel.
std::uint16_t Halved(std::uint16_t cur, std::uint16_t prev, int w, int o) {
  std::uint32_t sum = static_cast<std::uint32_t>((cur >> 1) * w + (prev >> 1) * o) >> 5;
  // Stands for the signed saturation of the SSE2 pack. With weights that add up to 32 the shifted
  // sum reaches 32767 at most.
  if (sum > 32767) sum = 32767;
  return static_cast<std::uint16_t>(sum << 1);
}

TEST(OddEvenBlend, Sse2IsNormalOrUpToTwoBelowItEvenInsideTheBlocksForWidthsOneToSixtyFour) {
  // The fixed seed repeats the same samples on every run, so a failure can be reproduced.
  std::mt19937 random(11);
  // Odd and even weight of the current line; the previous line gets the rest of 32. With {32, 0},
  // odd pixels copy the current line and even ones the previous.
  const std::vector<std::pair<int, int>> weights = {{16, 16}, {24, 8}, {28, 4}, {32, 0}, {0, 32}, {11, 21}};
  for (int n = 1; n <= 64; ++n) {
    for (const auto& [ow, ew] : weights) {
      std::vector<std::uint16_t> cur(static_cast<std::size_t>(n)), prev(cur.size());
      for (std::size_t i = 0; i < cur.size(); ++i) {
        cur[i] = static_cast<std::uint16_t>(random());
        prev[i] = static_cast<std::uint16_t>(random());
      }
      // Full scale in both lines gives the largest sum, which would show a sample taken as
      // negative.
      if (n > 3) cur[3] = prev[3] = 65535;
      std::vector<unsigned char> table(static_cast<std::size_t>((n + 7) / 8));
      for (auto& b : table) b = static_cast<unsigned char>(random());
      // Filled with 1, so that a pixel a blend skipped shows up unless 1 happens to be its value.
      std::vector<std::uint16_t> normal(cur.size(), 1), sse2(cur.size(), 1);
      const int bytes = static_cast<int>(table.size());
      OddEvenBlendNormal(cur.data(), prev.data(), normal.data(), n, table.data(), bytes, ow, 32 - ow, ew, 32 - ew);
      OddEvenBlendSse2(cur.data(), prev.data(), sse2.data(), n, table.data(), bytes, ow, 32 - ow, ew, 32 - ew);
      // A block needs a pixel after it: of 16 pixels 8 lie inside blocks, of 17 pixels 16 do.
      const int blocked = n <= 8 ? 0 : (n - 1) / 8 * 8;  // pixels inside the blocks
      for (int i = 0; i < n; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const bool odd = (table[at / 8] >> (i % 8)) & 1;
        const int w = odd ? ow : ew;
        const int plain = (cur[at] * w + prev[at] * (32 - w)) >> 5;
        ASSERT_EQ(normal[at], plain) << n << " pixels, pixel " << i;
        if (i < blocked) {
          ASSERT_EQ(sse2[at], Halved(cur[at], prev[at], w, 32 - w)) << n << " pixels, pixel " << i;
          ASSERT_GE(normal[at] - sse2[at], 0);
          ASSERT_LE(normal[at] - sse2[at], 2);
        } else {
          ASSERT_EQ(sse2[at], normal[at]) << n << " pixels, pixel " << i;
        }
      }
      if (n > 8) {
        // 65535 halves to 32767, which passes the weights unchanged because both samples are
        // equal, and doubles to 65534.
        EXPECT_EQ(sse2[3], 65534) << "full scale inside a block";
      }
    }
  }
}

TEST(OddEvenBlend, PixelsBeyondTheTableAreEven) {
  const std::vector<std::uint16_t> cur(20, 3200), prev(20, 0);
  const unsigned char table[1] = {0xFF};
  for (auto blend : {&OddEvenBlendNormal, &OddEvenBlendSse2}) {
    std::vector<std::uint16_t> out(20);
    // The one table byte covers pixels 0 to 7, whose weights 32 and 0 keep 3200. From pixel 8 on,
    // the even weights give 3200 x 8 / 32 = 800. Under SSE2, pixel 8 lies in the second block and
    // pixel 19 in the plain tail, so both routes past the table are tried.
    blend(cur.data(), prev.data(), out.data(), 20, table, 1, 32, 0, 8, 24);
    EXPECT_EQ(out[7], 3200);
    EXPECT_EQ(out[8], 800);
    EXPECT_EQ(out[19], 800);
  }
}

TEST_F(InterpolationOddEven, RefusesColourLinesEightBitsAndAChangeOfPrecision) {
  {
    CCalcInterpolationOddEven stage;
    Init(stage);
    CStaggeredCameras scanner(qx::testing::CameraLayout({8}, 3));
    EXPECT_EQ(qx::testing::RaisedEngineError([&] { SetUp(stage, scanner); }),
              "InterpolationOddEven not for rgb images");
  }
  {
    CCalcInterpolationOddEven stage;
    // Input and output precision differ here, so the error already comes from Init.
    EXPECT_EQ(qx::testing::RaisedEngineError(
                  [&] { stage.Init(&m_scanner.data, false, false, true, eCalcNormal, false, eRegular); }),
              "No up/downgrade 8/16 Bit modes done by CCalcInterpolationOddEven");
  }
  for (eCalcMode mode : {eCalcNormal, eCalcSSE2}) {
    CCalcInterpolationOddEven stage;
    Init(stage, mode, false);
    CStaggeredCameras scanner(qx::testing::CameraLayout({8}, 1));
    CImPar in = qx::testing::StaggeredScanParameters(scanner.Layout(), 600, 600, 10, false);
    ASSERT_EQ(stage.SetupForScan(&in, nullptr), 0);
    // Process replaces the variant's own error with a general one, so the variant is identified
    // through the log below.
    EXPECT_EQ(qx::testing::RaisedEngineError([&] { FeedLine(stage, std::vector<std::uint8_t>(8, 1)); }),
              "Caught ERROR in CCalcInterpolationOddEven::Process");
    EXPECT_NE(Text().find(mode == eCalcNormal ? "CCalcInterpolationOddEven::ProcessNormal_8 is not yet implemented"
                                              : "CCalcInterpolationOddEven::ProcessSSE2_8 is not yet implemented"),
              std::string::npos);
  }
}

TEST_F(InterpolationOddEven, LineLongerThanTheLineStoresIsRefusedAtSetUp) {
  CCalcInterpolationOddEven stage;
  Init(stage);
  const int widest = m_scanner.data.GetTotalNrPhysicalPixels();
  // Three times the widest physical line in 16-bit samples: 6 bytes per pixel fit, 6 + 2 not.
  CStaggeredCameras fits(qx::testing::CameraLayout({widest, widest, widest}, 1));
  // A line that fills the store exactly passes, since set-up refuses only a greater byte count.
  EXPECT_EQ(SetUp(stage, fits, 10), 0);
  CStaggeredCameras tooLong(qx::testing::CameraLayout({widest, widest, widest + 1}, 1));
  EXPECT_EQ(qx::testing::RaisedEngineError([&] { SetUp(stage, tooLong, 10); }),
            "Line too long for CCalcInterpolationOddEven");
}

}  // namespace
