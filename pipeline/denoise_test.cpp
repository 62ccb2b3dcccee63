/*
 * Tests the line filter on two levels. The DenoiseArithmetic tests call the run functions directly
 * on three prepared rows and compare the Normal, SSE4.1, scalar and AVX2 forms with worked results
 * or with one another. The Denoise tests drive a whole stage: Feed pushes lines through Process,
 * and m_sink collects what comes out, mostly for comparison with Filtered, which itself calls
 * DenoiseRunNormal. That second group therefore checks line order, zero lines, codes and workers,
 * while the sample values rest on the first group.
 */
#include "pipeline/denoise.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "pipeline/buffer_codes.h"
#include "runtime/port_thread.h"
#include "testing/design_data.h"
#include "testing/engine_error.h"
#include "testing/engine_log_file.h"
#include "testing/line_sink.h"
#include "testing/settings_folders.h"
#include "testing/thread_callback.h"

namespace {

using namespace qx::pipeline;
using qx::testing::RaisedEngineError;

// Three rows of n samples, all `around`, with the middle row's sample `at` set to
// `centre`.
struct tNeighbourhood {
  // middle and next are copies of previous. This relies on previous being declared first, since
  // members are initialised in the order of declaration.
  tNeighbourhood(int n, int around, int at, int centre)
      : previous(static_cast<std::size_t>(n), static_cast<std::uint16_t>(around)), middle(previous), next(previous) {
    middle[static_cast<std::size_t>(at)] = static_cast<std::uint16_t>(centre);
  }
  // The pointers lead into this object's vectors, so the rows must not outlive it or a resize of a
  // vector.
  tDenoiseRows Rows() const { return {previous.data(), middle.data(), next.data(), static_cast<int>(middle.size())}; }
  std::vector<std::uint16_t> previous, middle, next;
};

TEST(DenoiseArithmetic, TheTwoArithmeticsOnOneNeighbourhood) {
  struct tCase {
    // For 1100 among 1000 the sum is 9100. Normal takes 9100 / 9 = 1011, finds 1100 − 1011 = 89,
    // and three quarters of that, 66, leaves 1034. SSE4.1 takes 9100 × 3640 / 32768 = 1010, finds
    // 90, and 67 leaves 1033.
    int around, centre, normal, sse41;
  };
  // Sample 10 of a 40-sample gray run lies in the SSE4.1 scheme's blocks.
  for (const tCase& c :
       {tCase{1000, 1000, 1000, 1000}, tCase{32768, 32768, 32768, 32762}, tCase{65535, 65535, 65535, 65523},
        tCase{1000, 1100, 1034, 1033}, tCase{1000, 2000, 1667, 1667}, tCase{1000, 5000, 5000, 5000},
        tCase{1101, 1000, 1066, 1067}, tCase{0, 65535, 65535, 65535}}) {
    SCOPED_TRACE(std::to_string(c.centre) + " among " + std::to_string(c.around));
    const tNeighbourhood h(40, c.around, 10, c.centre);
    std::vector<std::uint16_t> normal(40), sse41(40), twin(40);
    DenoiseRunNormal(h.Rows(), normal.data(), 0, 40, 1);
    DenoiseRunSse41(h.Rows(), sse41.data(), 0, 40, 1);
    DenoiseRunSse41Scalar(h.Rows(), twin.data(), 0, 40, 1);
    EXPECT_EQ(normal[10], c.normal);
    // The correction is sample minus mean, so rounding it down lifts a sample below its mean: 1000
    // among 1101 has the mean 1089, −89 × 3 / 4 = −66.75 becomes −67, and the result is 1067 where
    // Normal gives 1066.
    EXPECT_EQ(sse41[10], c.sse41);
    // Whole lines are compared, so the first pixel and the end must agree as well as sample 10.
    EXPECT_EQ(twin, sse41);
  }
}

// A flat 32768 shows which arithmetic a sample went through, as Normal keeps it and SSE4.1 gives
// 32762. With p = 1 and n = 20 there is one block, samples 1 to 8; with p = 3 and n = 60 there are
// six, samples 3 to 50. The block formula needs a run long enough for a block: for 10 samples the
// division truncates to 0 and it would still count one.
TEST(DenoiseArithmetic, TheSse41SchemeLeavesTheFirstPixelAndTheEndToTheNormalArithmetic) {
  for (int p : {1, 3}) {
    SCOPED_TRACE(p);
    const int n = 20 * p;
    const tNeighbourhood flat(n, 32768, 0, 32768);
    std::vector<std::uint16_t> out(static_cast<std::size_t>(n));
    DenoiseRunSse41(flat.Rows(), out.data(), 0, n, p);
    // Blocks from sample p, ((n − 15 − p − 1) / 8 + 1) of them.
    const int blocksEnd = p + 8 * ((n - 15 - p - 1) / 8 + 1);
    for (int j = 0; j < n; ++j)
      EXPECT_EQ(out[static_cast<std::size_t>(j)], j >= p && j < blocksEnd ? 32762 : 32768) << j;
  }
}

TEST(DenoiseArithmetic, Sse41EqualsItsScalarTwinForEveryWidthAndPosition) {
  // The fixed seed repeats the same rows on each run, so a failing width can be reproduced.
  std::mt19937 random(3);
  for (int p = 1; p <= 3; ++p) {
    for (int width = 1; width <= 64; ++width) {
      // The run alone in its line, and between neighbours on both sides.
      for (int before : {0, 5}) {
        // Five samples before and seven after exceed the largest p of 3, so both edges of the run
        // find real neighbours there. With before = 0 the run is the whole line and the missing
        // neighbours are the pixel itself.
        const int total = before + width + (before > 0 ? 7 : 0);
        tNeighbourhood h(total, 0, 0, 0);
        for (auto* row : {&h.previous, &h.middle, &h.next})
          for (auto& v : *row) v = static_cast<std::uint16_t>(random() % 4 == 0 ? random() : 30000 + random() % 3000);
        // Both outputs start as 1 and are compared over the whole line, so a write outside the run
        // by just one of the functions shows up too, unless it happens to write a 1.
        std::vector<std::uint16_t> sse41(static_cast<std::size_t>(total), 1), twin(static_cast<std::size_t>(total), 1);
        DenoiseRunSse41(h.Rows(), sse41.data(), before, width, p);
        DenoiseRunSse41Scalar(h.Rows(), twin.data(), before, width, p);
        ASSERT_EQ(sse41, twin) << "p " << p << ", width " << width << ", from " << before;
      }
    }
  }
}

TEST(DenoiseArithmetic, Avx2EqualsTheScalarTwinForEveryWidthAndPosition) {
  // Without AVX2 the call below would run instructions the processor lacks, so the test is skipped
  // before it.
  if (__builtin_cpu_supports("avx2") == 0) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 random(33);
  for (int p = 1; p <= 3; ++p) {
    for (int width = 1; width <= 64; ++width) {
      for (int before : {0, 5}) {
        const int total = before + width + (before > 0 ? 7 : 0);
        tNeighbourhood h(total, 0, 0, 0);
        // Far, near and flat neighbourhoods, and the extremes of a sample.
        for (auto* row : {&h.previous, &h.middle, &h.next})
          for (auto& v : *row) v = static_cast<std::uint16_t>(random() % 4 == 0 ? random() : 30000 + random() % 3000);
        // The two extremes are filtered only when before is 0. Otherwise they lie outside the run
        // and beyond its neighbours, which reach at most three samples further. In a line of one
        // sample the 0 replaces the 65535.
        h.middle[0] = 65535;
        h.middle[static_cast<std::size_t>(total - 1)] = 0;
        std::vector<std::uint16_t> avx2(static_cast<std::size_t>(total), 1), twin(static_cast<std::size_t>(total), 1);
        DenoiseRunSse41Avx2(h.Rows(), avx2.data(), before, width, p);
        DenoiseRunSse41Scalar(h.Rows(), twin.data(), before, width, p);
        ASSERT_EQ(avx2, twin) << "p " << p << ", width " << width << ", from " << before;
      }
    }
  }
}

TEST(DenoiseArithmetic, Sse41ComesOutAtMost14BelowAndOneAboveNormalWithinATier) {
  std::mt19937 random(8);
  for (int width = 1; width <= 64; ++width) {
    tNeighbourhood h(width, 0, 0, 0);
    // The rows spread over fewer than 200 values around one level, so a sample stays well within
    // 512 of its mean in either arithmetic. Both then correct by three quarters, and the bounds
    // below hold; across a tier limit the results could lie much further apart.
    const int level = 1000 + static_cast<int>(random() % 60000);
    for (auto* row : {&h.previous, &h.middle, &h.next})
      for (auto& v : *row) v = static_cast<std::uint16_t>(std::min(level + static_cast<int>(random() % 200), 65535));
    std::vector<std::uint16_t> normal(static_cast<std::size_t>(width)), sse41(static_cast<std::size_t>(width));
    DenoiseRunNormal(h.Rows(), normal.data(), 0, width, 1);
    DenoiseRunSse41(h.Rows(), sse41.data(), 0, width, 1);
    for (int j = 0; j < width; ++j) {
      // A lower mean by up to 17 makes up to 13 less, rounding down one more; a negative
      // correction rounded down can also give one more.
      const int below = normal[static_cast<std::size_t>(j)] - sse41[static_cast<std::size_t>(j)];
      EXPECT_GE(below, -1) << width << "/" << j;
      EXPECT_LE(below, 14) << width << "/" << j;
    }
  }
}

// Three cameras of 10 gray pixels (or colour), 16-bit.
class Denoise : public qx::testing::EngineLogFile {
 protected:
  // m_listener is declared before m_data and so already exists when its address is passed here.
  // The thread callback is set before a test body can build a stage with workers.
  Denoise() : m_data(&m_listener) {
    qx::testing::FillScannerData(m_data, qx::testing::tDesignData{});
    CPortThread::SetCallBacks(qx::testing::StartStdThread);
  }
  // Returns the text of the engine error that Init or SetupForScan raised, or an empty text. A
  // failed Init ends it early, so the scan is not set up on such a stage. The parameters keep this
  // apart from the SetUp() that the test framework calls itself.
  std::string SetUp(CCalcDenoise& stage, int colours = 1, eCalcMode mode = eCalcNormal, bool calc16 = true,
                    int outputType = eStitched) {
    stage.SetSuccessor(&m_sink);
    const std::string init =
        RaisedEngineError([&] { stage.Init(&m_data, calc16, calc16, calc16, mode, false, eRegular); });
    if (!init.empty()) return init;
    CImPar in;
    in.m_iNrColors = colours;
    in.m_iBytesPerSample = 2;
    in.SetNrCam(3);
    for (int c = 0; c < 3; ++c) in.SetPixelsPerCamera(c, 10);
    ScanPar::OutputType(in) = outputType;
    // ASSERT_EQ leaves just the lambda: a result other than 0 is recorded as a failure, but SetUp
    // still returns the empty text.
    return RaisedEngineError([&] { ASSERT_EQ(stage.SetupForScan(&in, nullptr), 0); });
  }
  // Samples run from 20000 to 21499 and depend on the seed alone, so a test can build the same
  // line twice.
  static std::vector<std::uint16_t> Line(int samples, int seed) {
    std::vector<std::uint16_t> line(static_cast<std::size_t>(samples));
    std::mt19937 random(static_cast<unsigned>(seed));
    for (auto& v : line) v = static_cast<std::uint16_t>(20000 + random() % 1500);
    return line;
  }
  // Feeds a buffer: a line (or none), last or not, with codes.
  void Feed(CCalcDenoise& stage, const std::vector<std::uint16_t>* line, bool last, int errVal = 0) {
    // The stage gets a copy that dies with this call, so a line it needs later must have been
    // stored by then. Without a line, one spare sample keeps pData valid while lNrUsed is 0.
    std::vector<std::uint16_t> copy = line != nullptr ? *line : std::vector<std::uint16_t>(1);
    tBuffer b;
    b.pData = reinterpret_cast<unsigned char*>(copy.data());
    b.lBufferSize = static_cast<int>(copy.size() * 2);
    b.lNrUsed = line != nullptr ? b.lBufferSize : 0;
    b.bLastBuffer = last;
    if (errVal != 0) MarkBufferError(b, errVal);
    stage.Process(&b);
  }
  // Joins two bytes to a sample, the low one first: 0x00, 0x80 gives 32768.
  static std::vector<std::uint16_t> Samples(const qx::testing::tSunkBuffer& b) {
    std::vector<std::uint16_t> out(b.data.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<std::uint16_t>(b.data[2 * i] | b.data[2 * i + 1] << 8);
    return out;
  }
  // The expected filtering of `middle` between two lines, by cameras of 10 pixels.
  static std::vector<std::uint16_t> Filtered(const std::vector<std::uint16_t>& previous,
                                             const std::vector<std::uint16_t>& middle,
                                             const std::vector<std::uint16_t>& next, int p) {
    // The rows span the whole line although each run covers one camera, so a pixel at a camera's
    // edge takes its neighbour from the next camera.
    const tDenoiseRows rows{previous.data(), middle.data(), next.data(), static_cast<int>(middle.size())};
    std::vector<std::uint16_t> out(middle.size());
    for (int c = 0; c < 3; ++c) DenoiseRunNormal(rows, out.data(), 10 * p * c, 10 * p, p);
    return out;
  }

  qx::testing::ScopedSettingsFolders m_settings;
  qx::testing::CountingListener m_listener;
  CScannerData m_data;
  qx::testing::CLineSink m_sink{1 << 16};
};

TEST_F(Denoise, EveryLineComesOutOneLateBetweenZeroLinesAtBothEnds) {
  // The third line arrives on its own buffer, or on the last buffer itself.
  for (bool onLast : {false, true}) {
    for (int colours : {1, 3}) {
      SCOPED_TRACE(std::string(onLast ? "line on the last buffer" : "empty last buffer") + ", colours " +
                   std::to_string(colours));
      // A new sink for each pass, since the count of four below must not include the buffers of
      // the pass before.
      m_sink = qx::testing::CLineSink(1 << 16);
      CCalcDenoise stage;
      ASSERT_EQ(SetUp(stage, colours), "");
      const int n = 30 * colours;
      const auto a = Line(n, 1), b = Line(n, 2), c = Line(n, 3);
      const std::vector<std::uint16_t> zero(static_cast<std::size_t>(n), 0);
      Feed(stage, &a, false);
      EXPECT_TRUE(m_sink.Buffers().empty());
      Feed(stage, &b, false);
      Feed(stage, &c, onLast);
      if (!onLast) Feed(stage, nullptr, true);
      const auto& out = m_sink.Buffers();
      ASSERT_EQ(out.size(), 4u);
      // Beside a zero line the mean is at most 6 × 21499 / 9 = 14332, more than 2048 below the
      // smallest sample, 20000. The first and last lines therefore come out unchanged, and only
      // out[1] shows corrections.
      EXPECT_EQ(Samples(out[0]), Filtered(zero, a, b, colours));
      EXPECT_EQ(Samples(out[1]), Filtered(a, b, c, colours));
      EXPECT_EQ(Samples(out[2]), Filtered(b, c, zero, colours));
      for (int i = 0; i < 3; ++i) EXPECT_FALSE(out[static_cast<std::size_t>(i)].bLastBuffer) << i;
      EXPECT_TRUE(out[3].bLastBuffer);
      EXPECT_EQ(out[3].lNrUsed, 0);
    }
  }
}

TEST_F(Denoise, EmptyBuffersKeepTheLinesInStepAndErrorsPassOn) {
  CCalcDenoise stage;
  ASSERT_EQ(SetUp(stage), "");
  const auto a = Line(30, 4), b = Line(30, 5);
  const std::vector<std::uint16_t> zero(30, 0);
  Feed(stage, nullptr, false);  // a stage before held its line back
  Feed(stage, &a, false);
  Feed(stage, nullptr, false);
  // An error code goes out at once, while line a is still held, so it becomes out[0] ahead of a
  // line that was fed before it.
  Feed(stage, nullptr, false, kAscStageError);
  Feed(stage, &b, false);
  // The last buffer first releases line b, filtered against a zero line, and then follows with its
  // own code intact.
  Feed(stage, nullptr, true, kAscEndOfData);
  const auto& out = m_sink.Buffers();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].lNrUsed, 0);
  EXPECT_EQ(out[0].ErrVal, kAscStageError);
  EXPECT_EQ(out[0].ReturnVal, kCheckCondition);
  EXPECT_EQ(Samples(out[1]), Filtered(zero, a, b, 1));
  EXPECT_EQ(Samples(out[2]), Filtered(a, b, zero, 1));
  EXPECT_TRUE(out[3].bLastBuffer);
  EXPECT_EQ(out[3].ErrVal, kAscEndOfData);
}

TEST_F(Denoise, AScanWithoutLinesPassesOnlyItsLastBuffer) {
  CCalcDenoise stage;
  ASSERT_EQ(SetUp(stage), "");
  // With no line held there is nothing to filter, so no zero line is put out either.
  Feed(stage, nullptr, true);
  ASSERT_EQ(m_sink.Buffers().size(), 1u);
  EXPECT_TRUE(m_sink.Buffers()[0].bLastBuffer);
}

TEST_F(Denoise, TheSse41ModeFiltersAFlatLineAsItsArithmeticSays) {
  CCalcDenoise stage;
  ASSERT_EQ(SetUp(stage, 1, eCalcSSE41), "");
  const std::vector<std::uint16_t> flat(30, 32768);
  Feed(stage, &flat, false);
  Feed(stage, &flat, false);
  Feed(stage, &flat, false);
  // The middle line of three: each camera's first pixel and its last 15 by the Normal
  // arithmetic (32768), its blocks (none in a 10-pixel camera) by the SSE4.1 one.
  const auto out = Samples(m_sink.Buffers()[1]);
  for (std::uint16_t v : out) EXPECT_EQ(v, 32768);
  CCalcDenoise wide;
  wide.SetSuccessor(&m_sink);
  wide.Init(&m_data, true, true, true, eCalcSSE41, false, eRegular);
  CImPar in;
  in.m_iNrColors = 1;
  in.m_iBytesPerSample = 2;
  in.SetNrCam(3);
  for (int c = 0; c < 3; ++c) in.SetPixelsPerCamera(c, 40);
  ASSERT_EQ(wide.SetupForScan(&in, nullptr), 0);
  const std::vector<std::uint16_t> flatWide(120, 32768);
  for (int i = 0; i < 3; ++i) Feed(wide, &flatWide, false);
  // Three lines in give two out, so the last one collected is the middle line with flat neighbours
  // on both sides. In a 40-pixel camera the blocks cover samples 1 to 24: sample 41 is the first
  // block sample of the second camera, and 39 belongs to the Normal end of the first.
  const auto wideOut = Samples(m_sink.Buffers().back());
  EXPECT_EQ(wideOut[0], 32768);
  EXPECT_EQ(wideOut[1], 32762);
  EXPECT_EQ(wideOut[41], 32762);
  EXPECT_EQ(wideOut[39], 32768);
}

TEST_F(Denoise, CamerasOnTheirWorkersGiveTheSerialLines) {
  m_settings.WriteFixedIni("[PARALLEL]\nPARALLEL_DNS=0\n");
  CCalcDenoise serial;
  // The key counts as it stands when a stage is constructed: the file holds 1 from here on,
  // through the Init calls too, and the serial stage is still expected to have no workers.
  m_settings.WriteFixedIni("[PARALLEL]\nPARALLEL_DNS=1\n");
  CCalcDenoise parallel;
  qx::testing::CLineSink serialSink(1 << 16), parallelSink(1 << 16);
  for (eCalcMode mode : {eCalcNormal, eCalcSSE41}) {
    SCOPED_TRACE(mode);
    for (auto [stage, sink] : {std::pair{&serial, &serialSink}, std::pair{&parallel, &parallelSink}}) {
      stage->SetSuccessor(sink);
      // The same two stages are initialised again for the second mode, this time with the sixth
      // argument true. The sinks keep the buffers of both passes, so the comparison in the second
      // pass covers both modes.
      stage->Init(&m_data, true, true, true, mode, mode != eCalcNormal, eRegular);
      CImPar in;
      in.m_iNrColors = 3;
      in.m_iBytesPerSample = 2;
      in.SetNrCam(3);
      for (int c = 0; c < 3; ++c) in.SetPixelsPerCamera(c, 40);
      ASSERT_EQ(stage->SetupForScan(&in, nullptr), 0);
      for (int l = 0; l < 6; ++l) {
        // Seeds depend on the line number alone, so both stages receive identical lines of 3
        // cameras × 40 pixels × 3 colours = 360 samples.
        auto line = Line(360, 10 + l);
        line[static_cast<std::size_t>(l * 7)] = 60000;  // edges the filter keeps
        Feed(*stage, &line, l == 5);
      }
    }
    EXPECT_EQ(serial.NrWorkers(), 0u);
    EXPECT_EQ(parallel.NrWorkers(), 3u);
    ASSERT_EQ(serialSink.Buffers().size(), parallelSink.Buffers().size());
    for (std::size_t i = 0; i < serialSink.Buffers().size(); ++i)
      EXPECT_EQ(serialSink.Buffers()[i].data, parallelSink.Buffers()[i].data) << i;
  }
}

TEST_F(Denoise, Errors) {
  {
    // SetUp sets the output type after Init, so this error and the next come from SetupForScan.
    CCalcDenoise stage;
    EXPECT_EQ(SetUp(stage, 1, eCalcNormal, true, eTotalPixels),
              "Unhandled: m_ImParsInput.outputType == eTotalPixels in DNS");
  }
  {
    CCalcDenoise stage;
    EXPECT_EQ(SetUp(stage, 1, eCalcNormal, true, eRealPixels),
              "Unhandled: m_ImParsInput.outputType == eRealPixels in DNS");
  }
  {
    CCalcDenoise stage;
    EXPECT_EQ(RaisedEngineError([&] { stage.Init(&m_data, true, true, false, eCalcNormal, false, eRegular); }),
              "No downgrade 16/8 Bit done by CCalcDenoise");
  }
  {
    CCalcDenoise stage;
    ASSERT_EQ(SetUp(stage, 1, eCalcNormal, false), "");
    // Fifteen 16-bit samples are 30 bytes, one for each gray pixel of the three cameras. Setup
    // accepts 8-bit calculation, and the error comes only with the first line: the caller sees the
    // general text, the log names the cause.
    std::vector<std::uint16_t> line(15, 1);
    EXPECT_EQ(RaisedEngineError([&] { Feed(stage, &line, false); }), "Caught ERROR in CCalculation::Process");
    EXPECT_NE(Text().find("CCalcDenoise::ProcessNormal_8 is not yet implemented"), std::string::npos);
  }
}

}  // namespace
