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

// The formula through the frame: eight equal samples in lanes and one in the tail, with
// one dither value everywhere. Answers {lane, tail}.
std::pair<int, int> Correct(const tBlackCorrectionFormula& f, bool input16, unsigned sample, int dither) {
  std::vector<unsigned char> in(18);
  for (int i = 0; i < 9; ++i) {
    if (input16) {
      in[2 * i] = static_cast<unsigned char>(sample & 0xFF);
      in[2 * i + 1] = static_cast<unsigned char>(sample >> 8);
    } else {
      in[i] = static_cast<unsigned char>(sample);
    }
  }
  std::vector<std::int16_t> noise(500, static_cast<std::int16_t>(dither));
  std::vector<std::int32_t> starts(500, 0);
  std::vector<unsigned char> out(18), twin(18);
  qx::pipeline::tCameraRun r;
  r.line = in.data();
  r.input16 = input16;
  r.nrSamples = 9;
  r.noise = noise.data();
  r.starts = starts.data();
  r.out = out.data();
  qx::pipeline::RunCameraSSE2(r, f);
  r.out = twin.data();
  qx::pipeline::RunCameraNormal(r, f);
  EXPECT_EQ(out, twin);
  std::uint16_t lane, tail;
  std::memcpy(&lane, out.data(), 2);
  std::memcpy(&tail, out.data() + 16, 2);
  return {lane, tail};
}

TEST(BlackCorrectionFormula, WorkedValues) {
  struct tCase {
    const char* name;
    bool input16;
    unsigned sample;
    double dark;  // 8-bit scale
    int dither;
    int lane, tail;
  };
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
    const double dark[4] = {c.dark, c.dark, c.dark, c.dark};
    const auto [lane, tail] = Correct(tBlackCorrectionFormula(dark, false), c.input16, c.sample, c.dither);
    EXPECT_EQ(lane, c.lane);
    EXPECT_EQ(tail, c.tail);
  }
}

// Stage tests: three cameras of the reference-line layout.
class CTestBCO : public CCalcBlackCorrection {
 public:
  explicit CTestBCO(bool parallel = false) { m_bParallel = parallel; }
  int QuickSetup() { return IndividualQuickSetupForScan(); }
  std::size_t Workers() const { return m_ParallelWorkers.size(); }
};

class BlackCorrection : public qx::testing::EngineLogFile {
 protected:
  BlackCorrection() : m_data(&m_listener) {
    qx::testing::FillScannerData(m_data, qx::testing::tDesignData{});
    m_layout.cameras = 3;
  }
  void SetUpStage(CTestBCO& s, bool input16, int colours, bool ignore = false, int outputType = eStitched) {
    tFilterPars f{};
    f.bLineGainOffsetOption = ignore;
    m_data.SetFilterPars(&f);
    m_layout.colours = colours;
    m_layout.bytesPerSample = input16 ? 2 : 1;
    m_layout.MakeMask(m_mask);
    s.SetSuccessor(&m_sink);
    s.Init(&m_data, input16, true, true, eCalcSSE2, false, eRegular);
    CImPar p = m_layout.Parameters(outputType);
    ASSERT_EQ(s.SetupForScan(&p, &m_mask), 0);
  }
  // Feeds one line; answers the output samples.
  std::vector<std::uint16_t> Feed(CTestBCO& s, std::vector<std::uint8_t> line) {
    tBuffer b;
    b.pData = line.data();
    b.lBufferSize = static_cast<int>(line.size());
    b.lNrUsed = b.lBufferSize;
    s.Process(&b);
    const auto& data = m_sink.Buffers().back().data;
    std::vector<std::uint16_t> out(data.size() / 2);
    std::memcpy(out.data(), data.data(), out.size() * 2);
    return out;
  }

  qx::testing::CountingListener m_listener;
  CScannerData m_data;
  CLineMask m_mask;
  qx::testing::CLineSink m_sink{1 << 16};
  tReferenceLines m_layout;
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
      const auto line = m_layout.Line([&](int c, int x, int k) {
        if (x <= tReferenceLines::kDarkLast) return dark(c, k);
        if (x == 40) return dark(c, k);
        return 40.0 + 5 * c + k;
      });
      const auto out = Feed(s, line);
      ASSERT_EQ(out.size(), static_cast<std::size_t>(3 * m_layout.pixels * colours)) << "the layout is kept";
      for (int c = 0; c < 3; ++c)
        for (int k = 0; k < colours; ++k) {
          const int colour = colours == 3 ? k : 3;
          EXPECT_DOUBLE_EQ(s.MeasValues(c, 2).SlowValue[colour], dark(c, k));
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
      EXPECT_NEAR(s.MeasValues(c, 2).SlowValue[3], sum / (w.lines - w.first), 1e-9) << w.lines << "/" << c;
    }
  }
  // A quick set-up starts the window afresh: the next line stands alone.
  ASSERT_EQ(s.QuickSetup(), 0);
  EXPECT_DOUBLE_EQ(s.MeasValues(1, 2).SlowValue[3], -1.0);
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
  for (const tCase c : {tCase{true, 12.0}, tCase{false, (8 * 50 + 3 * 12 + 4 * 30) / 15.0}}) {
    SCOPED_TRACE(c.ignore);
    CTestBCO s;
    SetUpStage(s, true, 1, c.ignore);
    Feed(s, m_layout.Line([](int, int x, int) { return x < 8 ? 50.0 : x < 11 ? 12.0 : 30.0; }));
    EXPECT_NEAR(s.MeasValues(2, 2).SlowValue[3], c.expected, 1e-9);
  }
}

TEST_F(BlackCorrection, WorkersGiveTheSerialLine) {
  CPortThread::SetCallBacks(qx::testing::StartStdThread);
  for (const bool input16 : {true, false}) {
    SCOPED_TRACE(input16);
    auto line = [&](int l) {
      return m_layout.Line([&](int c, int x, int k) { return x < 16 ? 6.0 + c + l % 3 : (x * 13 + k * 7 + l) % 250; });
    };
    std::vector<std::vector<std::uint16_t>> results[2];
    for (const bool parallel : {false, true}) {
      CTestBCO s(parallel);
      SetUpStage(s, input16, 3);
      ASSERT_EQ(s.Workers(), parallel ? 3u : 0u);
      std::srand(99);
      for (int l = 0; l < 12; ++l) results[parallel].push_back(Feed(s, line(l)));
    }
    EXPECT_EQ(results[0], results[1]);
  }
}

TEST_F(BlackCorrection, RefusesTheTotalPixelOutputAndUnknownPatches) {
  CTestBCO s;
  EXPECT_EQ(RaisedEngineError([&] { SetUpStage(s, true, 1, false, eTotalPixels); }),
            "Unhandled: m_ImParsInput.outputType == eTotalPixels in BCO");
}

TEST_F(BlackCorrection, DumpsTheDarkLevelsIntoTheSettingsFolder) {
  qx::testing::ScopedSettingsFolders folders;
  folders.WriteFixedIni("[EXTRAS]\nLOG_BW_PATCHES=1\n");
  {
    CTestBCO s;
    SetUpStage(s, true, 3);
    Feed(s, m_layout.Line([](int c, int, int k) { return 10.0 + c + 0.5 * k; }));
  }
  const std::string dump = qx::testing::TempDir::Read(folders.FixedFolder() + "/BlackCorrection.m");
  EXPECT_THAT(dump, HasSubstr("slowVal(1, 1,:) = ["));
  EXPECT_THAT(dump, HasSubstr("slowVal(1, 3,:) = ["));
  EXPECT_THAT(dump, HasSubstr("];  \n"));
}

}  // namespace
