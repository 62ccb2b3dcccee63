/*
 * Checks the stage that brings the three colours of a line back together, and the blend kernels
 * beneath it. The fixture tests build scanner data with chosen colour delays, send staggered raw
 * lines through CCalcLineDelay into a CLineSink, and compare the result with the true lines or
 * with a blend worked out in the test. They go through Delays, Init, SetUp and feeding in that
 * order, since Init needs the data that Delays builds. The kernel tests use no stage: they give
 * several forms the same lines and weights and demand equal samples. Weights count thirty-seconds,
 * so 32 takes a sample whole from one line.
 */
#include "pipeline/line_delay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "runtime/port_thread.h"
#include "testing/design_data.h"
#include "testing/engine_error.h"
#include "testing/engine_log_file.h"
#include "testing/line_sink.h"
#include "testing/settings_folders.h"
#include "testing/staggered_cameras.h"
#include "testing/thread_callback.h"

namespace {

using qx::testing::CStaggeredCameras;
using qx::testing::FeedLine;
using qx::testing::LineBytes;
using qx::testing::RaisedEngineError;
using qx::testing::tStaggerLayout;
using tDelays = std::array<int, 3>;

// GoogleTest builds a new fixture for each TEST_F, so scanner data and settings folders are not
// carried over from one test to the next.
class LineDelay : public qx::testing::EngineLogFile {
 protected:
  // Cameras at 600 dpi (also the highest transport resolution) with these colour delays.
  void Delays(const std::vector<tDelays>& delays) {
    // One entry of delays stands for one camera, so the length of the vector also sets the camera
    // count of the design. The call replaces m_data, so a stage initialised with the earlier data
    // must not be used afterwards.
    qx::testing::tDesignData design;
    design.nrCameras = static_cast<int>(delays.size());
    m_data = std::make_unique<CScannerData>(&m_listener);
    qx::testing::FillScannerData(*m_data, design);
    // ASSERT_TRUE returns from the function it stands in, which is why this helper has to return
    // void.
    ASSERT_TRUE(m_data->ApplyMode(600));
    m_data->SetMaxDpiY(600);
    for (std::size_t c = 0; c < delays.size(); ++c) {
      for (int k = 0; k < 3; ++k) m_data->SetLineDelay(static_cast<int>(c), k, delays[c][static_cast<std::size_t>(k)]);
    }
  }
  void Init(CCalcLineDelay& stage, qx::testing::CLineSink& sink, bool sixteen, eCalcMode mode = eCalcNormal) {
    // The same flag goes in for all three width arguments because the stage refuses to change
    // between 8 and 16 bits; the last test of this fixture checks that refusal.
    stage.SetSuccessor(&sink);
    stage.Init(m_data.get(), sixteen, sixteen, sixteen, mode, false, eRegular);
  }
  int SetUp(CCalcLineDelay& stage, const tStaggerLayout& layout, int dpiY, int height, bool sixteen) {
    // The first resolution stays at 600 while dpiY varies, so a test scales the line delays
    // through dpiY alone. The result is the stage's return code, 0 when the scan is accepted.
    CImPar in = qx::testing::StaggeredScanParameters(layout, 600, dpiY, height, sixteen);
    return stage.SetupForScan(&in, nullptr);
  }
  // Every raw line of the scanner through the stage, the last one flagged.
  static void FeedAll(CCalcLineDelay& stage, const CStaggeredCameras& scanner, int height, bool sixteen) {
    const int raws = scanner.NrRawLines(height);
    for (int t = 0; t < raws; ++t) {
      // A new header for each line keeps the last-buffer flag from reaching any line but the final
      // one.
      tBuffer header;
      header.bLastBuffer = t + 1 == raws;
      FeedLine(stage, LineBytes(scanner.RawLine(t), sixteen), header);
    }
  }

  // Members are destroyed in reverse order, so m_data goes before m_listener, whose address it was
  // given in Delays. Keep the listener declared above the data.
  qx::testing::ScopedSettingsFolders m_folders;
  qx::testing::CountingListener m_listener;
  std::unique_ptr<CScannerData> m_data;
};

// At full transport resolution every delay is a whole number of lines, so the stage only has to
// pick each colour from the right earlier line. The output must therefore equal the true line
// exactly, in 8 and in 16 bits.
TEST_F(LineDelay, WholeLineDelaysGiveTrueColourLinesAndAShorterScan) {
  struct tCase {
    const char* name;
    std::vector<tDelays> delays;
  };
  const tCase cases[] = {
      {"R0 G4 B8", {{0, 4, 8}, {0, 4, 8}}},
      {"per camera", {{0, 4, 8}, {1, 2, 3}}},
      {"smallest delay above 0", {{2, 3, 4}, {5, 4, 3}}},
      {"none", {{0, 0, 0}, {0, 0, 0}}},
  };
  for (const tCase& c : cases) {
    for (bool sixteen : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (sixteen ? ", 16-bit" : ", 8-bit"));
      Delays(c.delays);
      tStaggerLayout layout = qx::testing::CameraLayout({11, 9}, 3);
      // The simulated scanner must stagger its colours by the same delays that the scanner data
      // holds, or the stage would realign by the wrong amounts.
      layout.lineDelay = c.delays;
      const CStaggeredCameras scanner(layout);
      qx::testing::CLineSink sink(1 << 20);
      CCalcLineDelay stage;
      Init(stage, sink, sixteen);
      const int height = 10;
      // The stage is told the raw height, which includes the lines used up by the delays. What it
      // reports as output height must be the 10 true lines.
      ASSERT_EQ(SetUp(stage, layout, 600, scanner.NrRawLines(height), sixteen), 0);
      EXPECT_EQ(stage.GetMaxLineDelay(), scanner.MaxLineDelay());
      CImPar out;
      stage.GetOutputParameters(&out);
      EXPECT_EQ(ScanPar::Height(out), height);
      // A weight of 32 out of 32 means that nothing is mixed in from the neighbouring line.
      for (int k = 0; k < 3; ++k) EXPECT_EQ(stage.LineDelayData(0).m_WeightingFactor[k], 32);
      FeedAll(stage, scanner, height, sixteen);
      ASSERT_EQ(sink.Buffers().size(), static_cast<std::size_t>(height));
      for (int j = 0; j < height; ++j) {
        EXPECT_EQ(sink.Buffers()[static_cast<std::size_t>(j)].data, LineBytes(scanner.TruthLine(j), sixteen))
            << "line " << j;
      }
      EXPECT_TRUE(sink.Buffers().back().bLastBuffer);
    }
  }
  // The scanner data is rebuilt here for one camera, and the ring length is read after Init alone,
  // without a scan setup. It is 10 for a largest delay of 8 lines.
  Delays({{0, 4, 8}});
  CCalcLineDelay stage;
  qx::testing::CLineSink sink;
  Init(stage, sink, false);
  EXPECT_EQ(stage.LineDelayData(0).m_RingLength, 10);
}

// At 200 of 600 dpi the delays 0, 4 and 8 shrink to 0, 4/3 and 8/3 lines. The stage adds 2/3 to
// all three, which makes green a whole 2 lines and leaves only red (2/3) and blue (10/3) to be
// interpolated.
TEST_F(LineDelay, ThirdOfTheOpticalResolutionInterpolatesRedAndBlueInThirtySeconds) {
  Delays({{0, 4, 8}});
  CCalcLineDelay stage;
  qx::testing::CLineSink sink(1 << 20);
  Init(stage, sink, true);
  const tStaggerLayout layout = qx::testing::CameraLayout({5}, 3);
  ASSERT_EQ(SetUp(stage, layout, 200, 40, true), 0);
  const CCalcLineDelay::tLineDelayData& d = stage.LineDelayData(0);
  // The largest scaled delay, 8/3, rounds up to 3, and the output is shorter by that many lines:
  // 40 - 3 = 37.
  EXPECT_EQ(stage.GetMaxLineDelay(), 3);
  EXPECT_NEAR(d.m_LineDelayCurrentRes[0], 2.0 / 3, 1e-5);
  EXPECT_NEAR(d.m_LineDelayCurrentRes[1], 2.0, 1e-5);
  EXPECT_NEAR(d.m_LineDelayCurrentRes[2], 10.0 / 3, 1e-5);
  // The weight belongs to the newer of the two lines. Red lies 2/3 of a line back, so the newer
  // line gets 32 * 1/3 = 10.67, rounded to 11; blue lies 3 1/3 lines back and gets 32 * 2/3 =
  // 21.33, rounded to 21.
  const int weights[3] = {11, 32, 21};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(d.m_WeightingFactor[k], weights[k]) << k;
    EXPECT_EQ(d.m_OneMinusWeightingFactor[k], 32 - weights[k]) << k;
  }
  CImPar out;
  stage.GetOutputParameters(&out);
  EXPECT_EQ(ScanPar::Height(out), 37);
  // Output line j: red from input j + 3 and j + 2, green from j + 1, blue from j and j - 1.
  const CStaggeredCameras scanner(layout);
  for (int t = 0; t < 40; ++t) FeedLine(stage, LineBytes(scanner.RawLine(t), true));
  ASSERT_EQ(sink.Buffers().size(), 37u);
  // Output j appears when input j + 3 arrives. Counting back from there, red starts 0 lines back,
  // green 2 and blue 3, which gives the offsets 3, 1 and 0.
  const int newest[3] = {3, 1, 0};
  for (int j = 1; j < 37; ++j) {
    std::vector<std::uint16_t> want(15);
    for (int k = 0; k < 3; ++k) {
      const std::vector<std::uint16_t> a = scanner.RawLine(j + newest[k]), b = scanner.RawLine(j + newest[k] - 1);
      for (int p = 0; p < 5; ++p) {
        const auto s = static_cast<std::size_t>(3 * p + k);
        // The sum stays far inside an int: 65535 * 32 is 2097120. The shift drops the fraction
        // instead of rounding, and the stage has to do the same to match exactly.
        want[s] = static_cast<std::uint16_t>((a[s] * weights[k] + b[s] * (32 - weights[k])) >> 5);
      }
    }
    EXPECT_EQ(sink.Buffers()[static_cast<std::size_t>(j)].data, LineBytes(want, true)) << "line " << j;
  }
}

// With a largest delay of 8 the first output comes at input 8. A reset of 5 on input 12 silences
// inputs 12 to 16, and output resumes at 17.
TEST_F(LineDelay, RewindSuppressesOutputForThatLineAndTheNextFour) {
  Delays({{0, 4, 8}});
  CCalcLineDelay stage;
  qx::testing::CLineSink sink(1 << 20);
  Init(stage, sink, false);
  const tStaggerLayout layout = qx::testing::CameraLayout({3}, 3);
  ASSERT_EQ(SetUp(stage, layout, 600, 30, false), 0);
  std::vector<int> produced;
  for (int t = 0; t < 20; ++t) {
    tBuffer header;
    header.NrLineDelayLinesReset = t == 12 ? 5 : 0;
    const std::size_t before = sink.Buffers().size();
    // Nine bytes are three pixels of three colours. Only the number of lines reaching the sink
    // matters here, not their content.
    FeedLine(stage, std::vector<std::uint8_t>(9, static_cast<std::uint8_t>(t)), header);
    if (sink.Buffers().size() > before) produced.push_back(t);
  }
  EXPECT_EQ(produced, (std::vector<int>{8, 9, 10, 11, 17, 18, 19}));
  // A last buffer among the repeated lines still gives its line.
  tBuffer rewind;
  rewind.NrLineDelayLinesReset = 5;
  FeedLine(stage, std::vector<std::uint8_t>(9, 1), rewind);
  // Counted after the rewind line has gone in, so the one extra buffer can only come from the line
  // flagged as last.
  const std::size_t before = sink.Buffers().size();
  tBuffer last;
  last.bLastBuffer = true;
  FeedLine(stage, std::vector<std::uint8_t>(9, 2), last);
  EXPECT_EQ(sink.Buffers().size(), before + 1);
  EXPECT_TRUE(sink.Buffers().back().bLastBuffer);
}

// The 8-bit SSE2 path halves samples before blending and doubles the result, which loses the
// lowest bit: 255 becomes 127 and comes back as 254. The test runs every width from 1 to 64 pixels
// to pin down which pixels take this path and how far they may stray.
TEST_F(LineDelay, EightBitSse2HalvesInsideGroupsOfEightAndIsAtMostTwoBelowNormal) {
  Delays({{0, 1, 3}});
  for (int n = 1; n <= 64; ++n) {
    const tStaggerLayout layout = qx::testing::CameraLayout({n}, 3);
    const CStaggeredCameras scanner(layout);
    qx::testing::CLineSink normalSink(1 << 16), sse2Sink(1 << 16);
    CCalcLineDelay normal, sse2;
    Init(normal, normalSink, false, eCalcNormal);
    Init(sse2, sse2Sink, false, eCalcSSE2);
    // A third of the optical resolution: red and blue are interpolated.
    ASSERT_EQ(SetUp(normal, layout, 200, 20, false), 0);
    ASSERT_EQ(SetUp(sse2, layout, 200, 20, false), 0);
    for (int t = 0; t < 6; ++t) {
      std::vector<std::uint16_t> raw = scanner.RawLine(t);
      // Constant full-scale lines make the blend independent of the weights, so the last output
      // has a known value for both paths.
      if (t >= 3) raw.assign(raw.size(), 255);  // full scale from here on
      FeedLine(normal, LineBytes(raw, false));
      FeedLine(sse2, LineBytes(raw, false));
    }
    ASSERT_EQ(normalSink.Buffers().size(), sse2Sink.Buffers().size());
    // The last 1 to 8 pixels always stay outside the groups, even when the width is a multiple of
    // eight: 8 pixels give 0 grouped, 9 give 8, 16 still give 8 and 17 give 16.
    const int grouped = n <= 8 ? 0 : (n - 1) / 8 * 8;
    for (std::size_t l = 0; l < normalSink.Buffers().size(); ++l) {
      const std::vector<std::uint8_t>& a = normalSink.Buffers()[l].data;
      const std::vector<std::uint8_t>& b = sse2Sink.Buffers()[l].data;
      for (std::size_t s = 0; s < a.size(); ++s) {
        // s counts samples, three to a pixel, so s / 3 is the pixel that decides which rule
        // applies.
        const bool inGroup = static_cast<int>(s / 3) < grouped;
        if (!inGroup) {
          ASSERT_EQ(a[s], b[s]) << n << " pixels, line " << l << ", sample " << s;
          continue;
        }
        // Dropping low bits can only lower the result, so SSE2 must never exceed the normal value.
        // It is also even, being a doubled number.
        ASSERT_GE(a[s] - b[s], 0) << n << " pixels, line " << l << ", sample " << s;
        ASSERT_LE(a[s] - b[s], 2) << n << " pixels, line " << l << ", sample " << s;
        ASSERT_EQ(b[s] % 2, 0) << n << " pixels, line " << l << ", sample " << s;
      }
    }
    // The last line holds 255 everywhere (green weight 32): 254 in the groups.
    const std::vector<std::uint8_t>& last = sse2Sink.Buffers().back().data;
    // Index 1 is green of the first pixel, which is grouped as soon as there are 9 pixels. Index
    // size - 2 is green of the last pixel, which never is.
    EXPECT_EQ(last[1], grouped > 0 ? 254 : 255) << n;
    EXPECT_EQ(last[last.size() - 2], 255) << n;
  }
}

// Runs the same lines once serially and once with one worker for each of the three cameras, then
// compares all output bytes. Different widths and delays per camera make a mix-up between cameras
// visible.
TEST_F(LineDelay, CamerasOnWorkersGiveTheSerialLines) {
  CPortThread::SetCallBacks(qx::testing::StartStdThread);
  const std::vector<tDelays> delays = {{0, 4, 8}, {1, 2, 3}, {3, 3, 0}};
  Delays(delays);
  tStaggerLayout layout = qx::testing::CameraLayout({17, 8, 12}, 3);
  layout.lineDelay = delays;
  const CStaggeredCameras scanner(layout);
  std::vector<std::vector<std::uint8_t>> lines[2];
  for (int parallel = 0; parallel < 2; ++parallel) {
    // The setting has to be on disk before the stage of this round is constructed. The empty file
    // leaves the stage without workers.
    m_folders.WriteFixedIni(parallel == 1 ? "[PARALLEL]\nPARALLEL_LD=1\n" : "");
    qx::testing::CLineSink sink(1 << 20);
    CCalcLineDelay stage;
    Init(stage, sink, true);
    EXPECT_EQ(stage.NrWorkers(), parallel == 1 ? 3u : 0u);
    ASSERT_EQ(SetUp(stage, layout, 200, 60, true), 0);
    for (int t = 0; t < 40; ++t) FeedLine(stage, LineBytes(scanner.RawLine(t), true));
    for (const auto& b : sink.Buffers()) lines[parallel].push_back(b.data);
  }
  // The thread callback is static state of CPortThread, so it is taken back before the
  // comparisons; a failing one would otherwise leave it set for later tests.
  CPortThread::SetCallBacks(nullptr);
  // Without this check two runs that produced nothing would count as equal.
  ASSERT_FALSE(lines[0].empty());
  EXPECT_EQ(lines[0], lines[1]);
}

// Each case is valid but for one value, so the expected message shows which check refused it. At
// 2400 dpi, for example, 8 lines at 600 dpi become 32.
TEST_F(LineDelay, SetUpRefusesGrayLinesTotalPixelsAndDelaysBeyondTheRing) {
  Delays({{0, 4, 8}});
  struct tCase {
    const char* name;
    int colours, dpiY, pixels;
    int outputType;
    const char* error;
  };
  const tCase cases[] = {
      {"gray", 1, 600, 4, eStitched, "Line delay not for gray tone images"},
      {"total pixels", 3, 600, 4, eTotalPixels, "Unhandled: m_ImParsInput.outputType == eTotalPixels in LD"},
      // 2400 dpi above every resolution: 32 lines back, the ring holds 13.
      {"transport resolution", 3, 2400, 4, eStitched, "Line delay exceeds its ring"},
      {"camera line", 3, 600, 0, eStitched, "Line delay exceeds its ring"},
  };
  for (const tCase& c : cases) {
    CCalcLineDelay stage;
    qx::testing::CLineSink sink;
    Init(stage, sink, false);
    // A pixel count of 0 in the table asks for a line one pixel longer than twice the camera's
    // maximum, which is only known once the scanner data exists.
    const int pixels = c.pixels > 0 ? c.pixels : m_data->GetMaxNrPixels(0) * 2 + 1;
    CImPar in = qx::testing::StaggeredScanParameters(qx::testing::CameraLayout({pixels}, c.colours), 600, c.dpiY,
                                                     10, false);
    ScanPar::OutputType(in) = c.outputType;
    EXPECT_EQ(RaisedEngineError([&] { stage.SetupForScan(&in, nullptr); }), c.error) << c.name;
  }
  CCalcLineDelay stage;
  EXPECT_EQ(RaisedEngineError([&] { stage.Init(m_data.get(), true, true, false, eCalcNormal, false, eRegular); }),
            "No up/downgrade 8/16 Bit modes done by CCalcLineDelay");
}

}  // namespace

namespace {

// The kernels take their length in samples, three to a pixel. Widths from 0 to 70 cover empty
// lines, lines shorter than a vector and all leftovers after whole vectors.
TEST(LineDelayHalved, Sse2TwinGivesTheScalarSamplesForEveryLength) {
  std::mt19937 random(5);
  for (int pixels = 0; pixels <= 70; ++pixels) {
    const int n = 3 * pixels;
    std::vector<unsigned char> lines[6];
    for (auto& l : lines) {
      l.resize(static_cast<std::size_t>(n));
      for (auto& x : l) x = static_cast<unsigned char>(random());
    }
    if (n > 0) lines[0][0] = lines[3][0] = 255;
    const unsigned char* const a[3] = {lines[0].data(), lines[1].data(), lines[2].data()};
    const unsigned char* const b[3] = {lines[3].data(), lines[4].data(), lines[5].data()};
    // w weighs the a lines and v the b lines; the two add up to 32 for each colour.
    const int w[3] = {11, 32, 21};
    const int v[3] = {21, 0, 11};
    // The outputs start with different fillings, so a sample that one form fails to write shows up
    // as a difference.
    std::vector<unsigned char> scalar(static_cast<std::size_t>(n), 1), sse2(static_cast<std::size_t>(n), 2);
    qx::pipeline::LineDelayHalvedScalar(a, b, scalar.data(), n, w, v);
    qx::pipeline::LineDelayHalvedSse2(a, b, sse2.data(), n, w, v);
    ASSERT_EQ(scalar, sse2) << pixels << " pixels";
    if (n > 0) {
      // Each 255 is halved to 127, the blend gives 127 * 32 >> 5 = 127, and doubling gives 254.
      EXPECT_EQ(scalar[0], 254) << "255 in both lines";
    }
  }
}

}  // namespace

namespace {

using Form16 = void (*)(const qx::pipeline::tLineDelay16&);

// An interleaved line held colour by colour, as a planar ring line.
std::vector<std::uint16_t> Planar(const std::vector<std::uint16_t>& line) {
  // Two pixels 1 2 3, 4 5 6 become 1 4, 2 5, 3 6: colour c of pixel p moves from 3 * p + c to c *
  // pixels + p. The length must be a multiple of 3.
  const std::size_t pixels = line.size() / 3;
  std::vector<std::uint16_t> planes(line.size());
  for (std::size_t p = 0; p < pixels; ++p) {
    for (std::size_t c = 0; c < 3; ++c) planes[c * pixels + p] = line[3 * p + c];
  }
  return planes;
}

// The planar forms this processor runs (the ring is planar where it has the AVX-512 twin).
std::vector<std::pair<const char*, Form16>> PlanarForms() {
  std::vector<std::pair<const char*, Form16>> forms = {{"planar scalar", &qx::pipeline::LineDelay16PlanarScalar}};
  // The scalar form is in the list on every processor, so the planar layout is tested even where
  // the vector form cannot run.
  if (qx::pipeline::LineDelay16RingIsPlanar()) {
    forms.emplace_back("planar avx512", &qx::pipeline::LineDelay16PlanarAvx512);
  }
  return forms;
}

// The scalar form is first checked against the formula itself and then serves as the reference for
// the others, so all of them cannot share one mistake unseen.
TEST(LineDelay16, VectorTwinsGiveTheScalarSamplesForEveryLengthAndWeight) {
  std::mt19937 random(16);
  // Asked at run time because calling the AVX2 form on a processor without it would stop the
  // program with an illegal instruction.
  const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  for (int pixels = 0; pixels <= 70; ++pixels) {
    const int n = 3 * pixels;
    std::vector<std::uint16_t> lines[6];
    for (auto& l : lines) {
      l.resize(static_cast<std::size_t>(n));
      for (auto& x : l) x = static_cast<std::uint16_t>(random());
    }
    // The extremes of a sample in both lines.
    if (n > 2) {
      // In the first pixel red is 65535 in both lines and green 0 in both, while blue goes from
      // 65535 to 0, the widest step a blend can meet.
      lines[0][0] = lines[3][0] = 65535;
      lines[1][1] = lines[4][1] = 0;
      lines[2][2] = 65535;
      lines[5][2] = 0;
    }
    for (int round = 0; round < 5; ++round) {
      qx::pipeline::tLineDelay16 d{};
      for (int c = 0; c < 3; ++c) {
        d.a[c] = lines[c].data();
        d.b[c] = lines[3 + c].data();
        // Whole and fractional delays mixed every way: some colours without a b line,
        // all without (a copy by colour), none without.
        const int mixed[3] = {32, 7, 20};
        // Round 0 gives the weights 0, 32, 0, round 1 gives 32 throughout and round 2 gives 32, 7,
        // 20. Later rounds draw from 0 to 32 with both ends included.
        d.w[c] = round == 0   ? 32 * (c % 2)
                 : round == 1 ? 32
                 : round == 2 ? mixed[c]
                              : static_cast<int>(random() % 33);
        d.v[c] = 32 - d.w[c];
      }
      d.n = n;
      std::vector<std::uint16_t> scalar(static_cast<std::size_t>(n), 1), vec(static_cast<std::size_t>(n), 2);
      d.out = scalar.data();
      qx::pipeline::LineDelay16Scalar(d);
      for (int s = 0; s < n; ++s) {
        const int c = s % 3;
        ASSERT_EQ(scalar[static_cast<std::size_t>(s)], (d.a[c][s] * d.w[c] + d.b[c][s] * d.v[c]) >> 5) << s;
      }
      d.out = vec.data();
      qx::pipeline::LineDelay16Sse2(d);
      ASSERT_EQ(scalar, vec) << pixels << " pixels, sse2";
      if (avx2) {
        // vec still holds the correct SSE2 result. Without a new filling, a form that skipped
        // samples would pass.
        std::fill(vec.begin(), vec.end(), std::uint16_t{3});
        qx::pipeline::LineDelay16Avx2(d);
        ASSERT_EQ(scalar, vec) << pixels << " pixels, avx2";
      }
      // The planar forms on the same lines held colour by colour.
      std::vector<std::uint16_t> planes[6];
      // The copy keeps weights and length; only the ring lines change layout. The output stays
      // interleaved for planar forms too, so it can be compared with scalar directly.
      qx::pipeline::tLineDelay16 p = d;
      for (int c = 0; c < 3; ++c) {
        planes[c] = Planar(lines[c]);
        planes[3 + c] = Planar(lines[3 + c]);
        p.a[c] = planes[c].data();
        p.b[c] = planes[3 + c].data();
      }
      for (const auto& [name, form] : PlanarForms()) {
        std::fill(vec.begin(), vec.end(), std::uint16_t{4});
        p.out = vec.data();
        form(p);
        ASSERT_EQ(scalar, vec) << pixels << " pixels, " << name;
      }
    }
  }
}


// The line of this moment given as `in` and its ring line as keep: each form leaves the
// line in keep and blends as though keep had held it all along, also into `in` itself.
TEST(LineDelay16, KeptLineIsStoredAndBlendedByEveryFormAlsoInPlace) {
  std::mt19937 random(61);
  const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  // The interleaved forms, then the planar ones on planar ring lines.
  std::vector<std::tuple<const char*, Form16, bool>> forms = {{"scalar", &qx::pipeline::LineDelay16Scalar, false},
                                                              {"sse2", &qx::pipeline::LineDelay16Sse2, false}};
  if (avx2) forms.emplace_back("avx2", &qx::pipeline::LineDelay16Avx2, false);
  for (const auto& [name, form] : PlanarForms()) forms.emplace_back(name, form, true);
  // 16 and 32 are the numbers of 16-bit samples in a 256-bit and a 512-bit register, so these
  // widths fall on and just past a full vector, next to the empty line and a longer one.
  for (int pixels : {0, 1, 16, 17, 32, 33, 70}) {
    const int n = 3 * pixels;
    auto randomLine = [&] {
      std::vector<std::uint16_t> l(static_cast<std::size_t>(n));
      for (auto& x : l) x = static_cast<std::uint16_t>(random());
      return l;
    };
    const std::vector<std::uint16_t> fresh = randomLine(), older = randomLine(), oldest = randomLine();
    // Red's delay whole (its line is the one of this moment) and the others between
    // lines, or every delay whole (a pick by colour).
    for (const std::array<int, 3>& w : {std::array<int, 3>{32, 11, 25}, std::array<int, 3>{32, 32, 32}}) {
      std::vector<std::uint16_t> expected(static_cast<std::size_t>(n));
      for (std::size_t s = 0; s < expected.size(); ++s) {
        const int c = static_cast<int>(s % 3);
        const std::vector<std::uint16_t>& a = c == 0 ? fresh : older;
        const std::vector<std::uint16_t>& b = c == 0 ? older : oldest;
        // With weight 11, green is (older * 11 + oldest * 21) >> 5. With 32 throughout, red comes
        // from the fresh line and green and blue from the older one, unmixed.
        expected[s] = static_cast<std::uint16_t>((a[s] * w[c] + b[s] * (32 - w[c])) >> 5);
      }
      for (const auto& [name, form, planar] : forms) {
        const std::vector<std::uint16_t> olderRing = planar ? Planar(older) : older;
        const std::vector<std::uint16_t> oldestRing = planar ? Planar(oldest) : oldest;
        for (bool inPlace : {false, true}) {
          SCOPED_TRACE(std::string(name) + (inPlace ? ", in place" : "") + ", " + std::to_string(pixels) +
                       " pixels, green " + std::to_string(w[1]));
          // The line and its buffers are made anew for each run because the in-place run
          // overwrites in.
          std::vector<std::uint16_t> keep(fresh.size(), 7), in = fresh, out(fresh.size(), 9);
          qx::pipeline::tLineDelay16 d{};
          // Red's newer line is keep itself, which holds only the filling 7 when the call begins.
          // The form must therefore take those samples from in or store them first.
          d.a[0] = keep.data();
          d.b[0] = olderRing.data();
          d.a[1] = d.a[2] = olderRing.data();
          d.b[1] = d.b[2] = oldestRing.data();
          for (int c = 0; c < 3; ++c) {
            d.w[c] = w[c];
            d.v[c] = 32 - w[c];
          }
          d.n = n;
          d.in = in.data();
          d.keep = keep.data();
          d.out = inPlace ? in.data() : out.data();
          form(d);
          // Must hold in place as well, where in no longer contains the fresh line. Planar forms
          // still receive in interleaved and do the reordering while storing.
          EXPECT_EQ(keep, planar ? Planar(fresh) : fresh);
          EXPECT_EQ(inPlace ? in : out, expected);
        }
      }
    }
  }
}

// A line kept without an output (LineDelay16Keep) is read back by LineDelay16 as the
// stage's older line, whichever ring layout this processor takes.
TEST(LineDelay16, ALineKeptWithoutOutputIsReadBackByTheBlend) {
  std::mt19937 random(5);
  for (int pixels : {1, 32, 45}) {
    const int n = 3 * pixels;
    std::vector<std::uint16_t> first(static_cast<std::size_t>(n)), second(first.size());
    for (auto& x : first) x = static_cast<std::uint16_t>(random());
    for (auto& x : second) x = static_cast<std::uint16_t>(random());
    // Each ring line starts with its own filling, so a line that was not stored would spoil the
    // expected blend.
    std::vector<std::uint16_t> ring[2] = {std::vector<std::uint16_t>(first.size(), 1),
                                          std::vector<std::uint16_t>(first.size(), 2)};
    qx::pipeline::LineDelay16Keep(first.data(), ring[0].data(), n);
    // Red from the line of this moment, green and blue a third and two thirds of the way
    // back to the kept line.
    qx::pipeline::tLineDelay16 d{};
    const int w[3] = {32, 21, 11};
    for (int c = 0; c < 3; ++c) {
      // The a lines point at ring[1], which the blend call itself fills through keep, while
      // ring[0] was stored by the earlier call.
      d.a[c] = ring[1].data();
      d.b[c] = ring[0].data();
      d.w[c] = w[c];
      d.v[c] = 32 - w[c];
    }
    std::vector<std::uint16_t> out(first.size());
    d.n = n;
    d.in = second.data();
    d.keep = ring[1].data();
    d.out = out.data();
    qx::pipeline::LineDelay16(d);
    for (int s = 0; s < n; ++s) {
      const int c = s % 3;
      // For green, second = 3200 and first = 0 give 3200 * 21 >> 5 = 2100.
      ASSERT_EQ(out[static_cast<std::size_t>(s)], (second[static_cast<std::size_t>(s)] * w[c] +
                                                    first[static_cast<std::size_t>(s)] * (32 - w[c])) >> 5)
          << pixels << " pixels, sample " << s;
    }
  }
}

}  // namespace
