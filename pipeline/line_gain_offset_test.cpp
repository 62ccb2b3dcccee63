/*
 * Tests the shared part of the line gain/offset stages through small subclasses that do no
 * measuring of their own. The fixture seeds the C random generator and fills scanner data with
 * references that differ per camera, area and colour; Init hands that data to a stage. The tests
 * of averages, dither, factors and reports then plant state through the subclass's setters, while
 * the set-up tests drive SetupForScan with a line mask and check the extents the stage took from
 * it. The last test runs the same cameras serially and on workers and compares the two output
 * lines.
 */
#include "pipeline/line_gain_offset.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/line_mask.h"
#include "runtime/port_thread.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "testing/design_data.h"
#include "testing/engine_error.h"
#include "testing/engine_log_file.h"
#include "testing/thread_callback.h"

namespace {

using ::testing::HasSubstr;
using qx::testing::RaisedEngineError;

// The smallest stage of the family: three side patches, no measuring of its own.
class CTestLGO : public CCalcLineGainOffset {
 public:
  // A virtual call in a constructor reaches the version of the class under construction, here the
  // one returning 3. The patch count must be right before records are indexed, because it is the
  // row length of the record table.
  CTestLGO() {
    m_MaxPatchIdx = 2;
    m_NrPatches = GetMaxNrPatches();
  }
  // Uses the same index rule as Record in the base: with 3 patches, camera 1 patch 2 is entry 5.
  // The record table must already be sized, so the tests call Init first.
  void SetRecord(int cam, int patch, int start, int end, int n) {
    auto& r = m_pMeasValues[static_cast<std::size_t>(cam) * m_NrPatches + patch];
    r.IdxStart = start;
    r.IdxEnd = end;
    r.NrPixels = n;
  }
  void SetColours(int s) { m_ImParsInput.m_iNrColors = s; }
  void SetIgnore(int start, int stop) {
    m_Start_extra = start;
    m_Stop_extra = stop;
  }
  void UseTable(const std::int16_t* t, int offset) {
    m_pNoiseSamples = t;
    m_NoiseOffset = offset;
  }
  // Fills the slow values with something other than -1.0, so that a later -1.0 can only come from
  // a reset.
  void MarkMeasured(double v) {
    for (auto& r : m_pMeasValues)
      for (double& s : r.SlowValue) s = v;
  }
  // The line and its byte count are planted first because the report prints the bytes of the line
  // under way.
  void ZeroDifference(int cam, const unsigned char* line, int bytes) {
    m_pLine = line;
    m_ImParsInput.m_iBytesPerLine = bytes;
    LogZeroDifference(cam, "(condition " + std::to_string(cam) + ")", "Assume dFactor[0] = 256.0");
  }
  // Re-arms the full report, which is otherwise given only for the first zero difference.
  void ResetLogOnce() { m_bLogGarbageOnce = true; }
  bool IndividualProcessorForTest(const unsigned char* line, bool* passOn) {
    return IndividualProcessor(line, false, passOn);
  }
  int Cameras() const { return m_NrCameras; }
  using CCalcLineGainOffset::IndividualQuickSetupForScan;

 protected:
  int IndividualSetupForScan(CLineMask* mask) override { return CCalcLineGainOffset::IndividualSetupForScan(mask, true); }
  // The order of this list fixes what a patch index means in the tests: 0 is black right, 1 is
  // white right and 2 is white left.
  eAreaType Convert(int patch) override {
    static constexpr eAreaType kAreas[] = {eDB_R, eDW_R, eDW_L};
    if (patch < 0 || patch > 2) RAISE_ENGINE_ERROR("Unhandled patch");
    return kAreas[patch];
  }
  void CalculateAvgs(const unsigned char*) override {}
  void CalculateFactors(const unsigned char*, double (*)[2][4], short (*)[2][4]) override {}
  int GetMaxNrPatches() override { return 3; }
  void ProcessOneCamera_SSE2_16(int) override {}
  bool ProcessSSE2_16(const unsigned char*, bool) override { return false; }
};

class LineGainOffset : public qx::testing::EngineLogFile {
 protected:
  LineGainOffset() : m_data(&m_listener) {
    std::srand(1);  // the stage's dither comes from the shared C generator
    // Default design data; the tests below rely on it giving three cameras.
    qx::testing::FillScannerData(m_data, qx::testing::tDesignData{});
    // References on the 16-bit scale, distinct per camera, area and colour.
    for (int c = 0; c < 3; ++c)
      for (eAreaType a : {eDB_R, eDW_R, eDW_L})
        for (int k = 0; k < 4; ++k) m_data.SetDummyPatchRef(c, a, k, 1000 * c + 100 * a + k);
  }
  // One value serves all three width flags, so a stage runs either entirely in 16 bits or entirely
  // in 8.
  void Init(CTestLGO& s, bool b16 = true, eCalcMode mode = eCalcSSE2) {
    s.Init(m_use, b16, b16, b16, mode, false, eRegular);
  }

  qx::testing::CountingListener m_listener;
  CScannerData m_data;
  // Init and SetUp go through this pointer, so a test can put its own scanner data in place of the
  // fixture's.
  CScannerData* m_use = &m_data;  // the scanner data the stage is initialised with
};

// Seeds the generator, lets the stage draw its tables, then seeds it again and repeats the draws.
// Any change in the number or order of the stage's rand() calls shifts the sequence and fails
// here.
TEST_F(LineGainOffset, DitherTablesFollowTheGeneratorInItsFixedOrder) {
  for (int amplitude : {64, 128}) {
    SCOPED_TRACE(amplitude);
    std::srand(12345);
    CTestLGO s;
    if (amplitude != 64) s.CreateNoiseSamples(amplitude);
    // Replay the generator: 167 colour draws, then a gray draw and an index per entry.
    std::srand(12345);
    const int h = amplitude / 2;
    // Scales a draw to -h … h. The cast cuts towards zero, so everything between -1 and 1 becomes
    // 0; only the largest draw reaches h, and it is lowered to h - 1. The divisor 2147483647 takes
    // RAND_MAX to have that value.
    auto draw = [&] {
      const double x = static_cast<double>(std::rand()) * amplitude / 2147483647.0 - h;
      const int t = static_cast<int>(x);
      return static_cast<std::int16_t>(t > h - 1 ? h - 1 : t);
    };
    if (amplitude != 64) {  // the constructor drew the 64 tables first
      // Skips the constructor's own draws: 167 for the colour table, then a gray value and an
      // index for each of 500 entries, 1167 in all.
      for (int i = 0; i < 167 + 2 * 500; ++i) std::rand();
    }
    for (int d = 0; d < 167; ++d) {
      const std::int16_t v = draw();
      // One colour draw covers three neighbouring entries, so the three colours of a pixel share
      // their dither. The last draw, d = 166, fills only entries 498 and 499.
      for (int e = 3 * d; e < 3 * d + 3 && e < 500; ++e) ASSERT_EQ(s.NoiseSamplesColorScan()[e], v) << e;
    }
    int zeros = 0;
    for (int i = 0; i < 500; ++i) {
      ASSERT_EQ(s.NoiseSamplesGrayScan()[i], draw()) << i;
      // Rounding down to a multiple of 3 keeps a start on the first colour of a pixel: 488 becomes
      // 486, while 489 stays.
      ASSERT_EQ(s.RandomIndices()[i], 3 * ((std::rand() % 490) / 3)) << i;
      EXPECT_GE(s.NoiseSamplesGrayScan()[i], -h);
      EXPECT_LE(s.NoiseSamplesGrayScan()[i], h - 1);
      EXPECT_EQ(s.RandomIndices()[i] % 3, 0);
      EXPECT_LE(s.RandomIndices()[i], 489);
      zeros += s.NoiseSamplesGrayScan()[i] == 0;
    }
    // About 500 × 2 / 64 = 15.6 zeros are expected for amplitude 64, and the limit is 7, which
    // leaves room for chance.
    EXPECT_GT(zeros, 500 / amplitude);  // 0 is twice as likely as any other value
    // No table is chosen until a scan's set-up knows whether it is gray or colour.
    EXPECT_EQ(s.NoiseSamples(), nullptr);
  }
}

// 0 and -2 fail for not being positive, 63 and 1 for being odd.
TEST_F(LineGainOffset, DitherAmplitudeMustBePositiveAndEven) {
  CTestLGO s;
  for (int a : {0, -2, 63, 1}) {
    EXPECT_EQ(RaisedEngineError([&] { s.CreateNoiseSamples(a); }), "Invalid amplitude value in CreateNoiseSamples") << a;
  }
}

TEST_F(LineGainOffset, DitherOfASampleAndOfAGroupLaneTakeTheirTableEntries) {
  CTestLGO s;
  std::vector<std::int16_t> table(500);
  // Each entry holds its own index, so the returned dither value shows which entry was read.
  for (int i = 0; i < 500; ++i) table[i] = static_cast<std::int16_t>(i);
  s.UseTable(table.data(), 7);
  const auto& starts = s.RandomIndices();
  struct tCase {
    int i;
    int lane;
  };
  // With line offset 7, sample 482 uses the last start index, (7 + 482) % 490 = 489, and sample
  // 483 wraps round to index 0.
  for (const tCase c : {tCase{0, 0}, tCase{5, 0}, tCase{482, 0}, tCase{483, 7}, tCase{1000, 3}, tCase{16, 7}}) {
    SCOPED_TRACE(c.i);
    // The sample's colour, i % 3, is added to the start. For sample 1000 that is starts[27] + 1.
    const int start = starts[(7 + c.i) % 490] + c.i % 3;
    EXPECT_EQ(s.NoiseOfSample(c.i), start);
    EXPECT_EQ(s.NoiseOfGroupLane(c.i, c.lane), start + c.lane);
    // The largest start is 489; with colour 2 and lane 7 the read ends at entry 498, still inside
    // the table.
    EXPECT_LT(start + 7, 500);
  }
}

// Worked averages: line of 8-bit samples x + 10 (gray), area 20 … 40 with 21 pixels.
TEST_F(LineGainOffset, AvgPatchLeavesTheLastPixelOutAndTrimsTheEnds) {
  CTestLGO s;
  Init(s);
  s.SetColours(1);
  std::vector<std::uint8_t> line8(100);
  std::vector<std::uint16_t> line16(100);
  for (int x = 0; x < 100; ++x) {
    line8[x] = static_cast<std::uint8_t>(x + 10);
    // The added 128 is half an 8-bit level, so a 16-bit average that dropped the low byte would
    // miss the expected 0.5.
    line16[x] = static_cast<std::uint16_t>((x + 10) * 256 + 128);
  }
  struct tCase {
    const char* name;
    int start, end, n, trimStart, trimStop;
    bool ignore;
    double expected8;  // the 16-bit line reads 0.5 higher wherever pixels are summed
  };
  const std::vector<tCase> cases = {
      // pixels 20 … 39 summed: (30 … 49) = 790 / 20
      {"whole area", 20, 40, 21, 0, 0, false, 39.5},
      // 285 dpi trim: 24 … 37 summed (34 … 47) = 567, q = 20 − 6 = 14
      {"trim 4/2", 20, 40, 21, 4, 2, true, 40.5},
      // other dpi: 28 … 35 summed (38 … 45) = 332, q = 20 − 12 = 8
      {"trim 8/4", 20, 40, 21, 8, 4, true, 41.5},
      {"trim set but not asked", 20, 40, 21, 8, 4, false, 39.5},
      {"one pixel", 20, 20, 1, 0, 0, false, 0.0},
      {"two pixels", 20, 21, 2, 0, 0, false, 30.0},
      {"no pixels", 20, 40, 0, 0, 0, false, 0.0},
      {"trimmed away", 20, 30, 11, 8, 4, true, 0.0},
      {"trim leaves one", 20, 33, 14, 8, 4, true, 38.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.SetRecord(1, 2, c.start, c.end, c.n);
    s.SetIgnore(c.trimStart, c.trimStop);
    EXPECT_DOUBLE_EQ(s.AvgPatch_8Bit(1, 0, 2, line8.data(), c.ignore), c.expected8);
    // An area without summed pixels gives exactly 0.0 in both widths. No real average in this line
    // can be 0, since its smallest sample is 10.
    const double e16 = c.expected8 == 0.0 ? 0.0 : c.expected8 + 0.5;
    EXPECT_DOUBLE_EQ(s.AvgPatch_16Bit(1, 0, 2, reinterpret_cast<const unsigned char*>(line16.data()), c.ignore), e16);
  }
}

TEST_F(LineGainOffset, AvgPatchOfAColourLineReadsOneColour) {
  CTestLGO s;
  Init(s);
  s.SetColours(3);
  std::vector<std::uint8_t> line(3 * 50);
  for (int x = 0; x < 50; ++x)
    for (int k = 0; k < 3; ++k) line[3 * x + k] = static_cast<std::uint8_t>(100 * k + x);
  // The record runs to pixel 14, but the last pixel is not summed, so colour 0 averages 10 … 13 to
  // 11.5.
  s.SetRecord(0, 0, 10, 14, 5);  // pixels 10 … 13
  s.SetIgnore(0, 0);
  EXPECT_DOUBLE_EQ(s.AvgPatch_8Bit(0, 0, 0, line.data(), false), 11.5);
  EXPECT_DOUBLE_EQ(s.AvgPatch_8Bit(0, 1, 0, line.data(), false), 111.5);
  EXPECT_DOUBLE_EQ(s.AvgPatch_8Bit(0, 2, 0, line.data(), false), 211.5);
}

TEST_F(LineGainOffset, InitLoadsTheReferencesAndANotificationMarksEveryValueUnmeasured) {
  CTestLGO s;
  Init(s);
  ASSERT_EQ(s.Cameras(), 3);
  for (int c = 0; c < 3; ++c)
    for (int p = 0; p < 3; ++p)
      for (int k = 0; k < 4; ++k) {
        // Mirrors Convert, so the references are checked against the area each patch index stands
        // for.
        const eAreaType a = p == 0 ? eDB_R : p == 1 ? eDW_R : eDW_L;
        EXPECT_DOUBLE_EQ(s.DummyPatchRef(c, p, k), 1000 * c + 100 * a + k);
        EXPECT_DOUBLE_EQ(s.MeasValues(c, p).SlowValue[k], -1.0);
      }
  struct tCase {
    eNotification what;
    bool resets;
  };
  for (const tCase c : {tCase{eMode, true}, tCase{eDummyPatchRef, true}, tCase{eNotification(4), false}}) {
    SCOPED_TRACE(static_cast<int>(c.what));
    s.MarkMeasured(7.0);
    // Changes one reference in the scanner data before the notification: a resetting one must read
    // it anew, another must leave the loaded value alone.
    m_data.SetDummyPatchRef(2, eDW_L, 3, 4242);
    s.Notify(c.what);
    EXPECT_DOUBLE_EQ(s.MeasValues(1, 1).SlowValue[0], c.resets ? -1.0 : 7.0);
    EXPECT_DOUBLE_EQ(s.DummyPatchRef(2, 2, 3), c.resets ? 4242.0 : 1000 * 2 + 100 * eDW_L + 3);
    // Puts the reference back and reloads it, so that every case starts from the same values.
    m_data.SetDummyPatchRef(2, eDW_L, 3, 1000 * 2 + 100 * eDW_L + 3);
    s.Notify(eMode);
  }
}

TEST_F(LineGainOffset, OnlyTheSixteenBitSse2VariantRuns) {
  struct tCase {
    bool b16;
    eCalcMode mode;
    const char* error;
  };
  const std::vector<tCase> cases = {
      {false, eCalcNormal, "CCalcLineGainOffset::ProcessNormal_8 is not yet implemented"},
      {true, eCalcNormal, "CCalcLineGainOffset::ProcessNormal_16 is not yet implemented"},
      {false, eCalcSSE2, "CCalcLineGainOffset::ProcessSSE2_8 is not yet implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    CTestLGO s;
    // Choosing an unsupported variant is accepted here; the error comes only when the first line
    // is processed.
    EXPECT_EQ(RaisedEngineError([&] { Init(s, c.b16, c.mode); }), "");  // set-up never fails for it
    std::vector<unsigned char> line(16);
    bool passOn = true;
    EXPECT_EQ(RaisedEngineError([&] { s.IndividualProcessorForTest(line.data(), &passOn); }), c.error);
  }
}

TEST_F(LineGainOffset, FactorOfAZeroDifferenceIsUnitGain) {
  CTestLGO s;
  struct tCase {
    double reference, measured, factor;
  };
  // The default scale is 64: 64 × 51200 / 200 = 16384, and a measured 0.0 gives 256 × 64, the same
  // value. The sign of the reference difference is kept.
  for (const tCase c : {tCase{51200, 200, 16384}, tCase{25600, 200, 8192}, tCase{51200, 0.0, 16384},
                        tCase{0.0, 0.0, 16384}, tCase{-12800, 100, -8192}}) {
    EXPECT_DOUBLE_EQ(s.Factor(c.reference, c.measured), c.factor) << c.reference << " / " << c.measured;
  }
}

TEST_F(LineGainOffset, ZeroDifferenceIsReportedInFullOncePerScan) {
  CTestLGO s;
  const unsigned char line[] = {1, 2, 255};
  s.ZeroDifference(1, line, 3);
  // The second report of the same scan is cut to one line, so its condition text must not appear
  // in the log.
  s.ZeroDifference(2, line, 3);
  const std::string log = Text();
  EXPECT_THAT(log, HasSubstr("m_LineCounter of garbage buffer: 0 (iCamNr: 1)\n"));
  EXPECT_THAT(log, HasSubstr("Logging of this error buffer only done once !\n"));
  EXPECT_THAT(log, HasSubstr("(condition 1)\n"));
  EXPECT_THAT(log, HasSubstr("Input line: 1, 2, 255, \n"));
  EXPECT_THAT(log, HasSubstr("Assume dFactor[0] = 256.0\n"));
  EXPECT_THAT(log, HasSubstr("Garbage buffer again (iCamNr: 2)\n"));
  EXPECT_EQ(log.find("(condition 2)"), std::string::npos);

  OpenLog(0);
  // With the flag set again, the empty log is due to the level passed to OpenLog and not to the
  // once-only rule.
  s.ResetLogOnce();
  s.ZeroDifference(1, line, 3);
  EXPECT_EQ(Text(), "");
}

// Two cameras of 100 pixels: white left 0 … 9, image 12 … 81, black right 84 … 93, white
// right 95 … 98, every pixel transferred.
class LineGainOffsetSetup : public LineGainOffset {
 protected:
  // Gives three cameras the same layout. Pixels 10, 11, 82, 83, 94 and 99 lie in no area, so an
  // extent that is off by one shows up.
  void MakeMask() {
    m_mask.SetNrModes(1);
    m_mask.SetNrCam(3);
    m_mask.ApplyModeByIndex(0);
    m_mask.SetOpticalResolution(300);
    for (int c = 0; c < 3; ++c) {
      m_mask.SetNrPixels(c, 100);
      m_mask.SetNrTotalPixels(c, 100);
      m_mask.MaskAll(c);
      m_mask.SetArea(c, eDW_L, 0, 9);
      m_mask.SetArea(c, eIM, 12, 81);
      m_mask.SetArea(c, eDB_R, 84, 93);
      m_mask.SetArea(c, eDW_R, 95, 98);
    }
    m_mask.AllPixelsRequested(true);
    m_mask.IndexAreas(0);
  }
  int SetUp(CTestLGO& s, int colours, int outputType, bool ignore) {
    tFilterPars f{};
    // The filter option decides whether the ends of the areas are trimmed, so it is stored in the
    // scanner data before the stage is initialised.
    f.bLineGainOffsetOption = ignore;
    m_use->SetFilterPars(&f);
    Init(s);
    CImPar p;
    p.m_iNrColors = colours;
    p.m_iBytesPerSample = 2;
    p.SetNrCam(3);
    for (int c = 0; c < 3; ++c) p.SetPixelsPerCamera(c, 100);
    ScanPar::OutputType(p) = outputType;
    ScanPar::DpiY(p) = 300;
    return s.SetupForScan(&p, &m_mask);
  }
  CLineMask m_mask;
};

TEST_F(LineGainOffsetSetup, AreasImageExtentsAndOutputOffsetsComeFromTheMask) {
  MakeMask();
  CTestLGO s;
  ASSERT_EQ(SetUp(s, 3, eStitched, false), 0);
  int n, a, b;
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    // The mask is asked for the same areas, which ties the records to absolute positions in the
    // line rather than to positions within a camera.
    m_mask.GetAreaAbs(c, eDB_R, &n, &a, &b);
    EXPECT_EQ(s.MeasValues(c, 0).NrPixels, n);
    EXPECT_EQ(s.MeasValues(c, 0).IdxStart, a);
    EXPECT_EQ(s.MeasValues(c, 0).IdxEnd, b);
    EXPECT_EQ(n, 10);
    m_mask.GetAreaAbs(c, eIM, &n, &a, &b);
    EXPECT_EQ(s.NrPixelsIM(c), 70);
    EXPECT_EQ(s.StartIdxAbsIM(c), a);
    EXPECT_EQ(s.EndIdxAbsIM(c), b);
    // Image pixels are packed without gaps in the output. The offset counts pixels even for three
    // colours: camera 2 starts at 140, not 420.
    EXPECT_EQ(s.CamPixOffset(c), 70 * c);
  }
  CImPar out;
  s.GetOutputParameters(&out);
  EXPECT_EQ(out.GetPixelsPerCamera(1), 70);
  EXPECT_EQ(s.FirstColor(), 0);
  EXPECT_EQ(s.LastColor(), 2);
  EXPECT_EQ(s.NoiseSamples(), s.NoiseSamplesColorScan().data());
  EXPECT_THAT(Text(), HasSubstr("m_pCamPixOffset[2]: 140\n"));
}

// For real-pixel lines the stage ignores the mask's image area of 70 pixels and places each camera
// by the 100 pixels given in the image parameters.
TEST_F(LineGainOffsetSetup, RealPixelLinesPlaceCamerasByEqualCounts) {
  MakeMask();
  CTestLGO s;
  ASSERT_EQ(SetUp(s, 1, eRealPixels, false), 0);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(s.NrPixelsIM(c), 100);
    EXPECT_EQ(s.StartIdxAbsIM(c), 100 * c);
    EXPECT_EQ(s.EndIdxAbsIM(c), 100 * c + 99);
  }
  // A gray scan uses the single colour entry 3, behind the three of a colour scan.
  EXPECT_EQ(s.FirstColor(), 3);
  EXPECT_EQ(s.LastColor(), 3);
  EXPECT_EQ(s.NoiseSamples(), s.NoiseSamplesGrayScan().data());
  CTestLGO t;
  EXPECT_EQ(RaisedEngineError([&] { SetUp(t, 1, eTotalPixels, false); }),
            "Unhandled: m_ImParsInput.outputType == eTotalPixels in LGO");
}

TEST_F(LineGainOffsetSetup, IgnoringBlackEndsTrimsFourAndTwoAt285DpiElseEightAndFour) {
  MakeMask();
  struct tCase {
    int dpi;
    bool ignore;
    int start, stop;
  };
  for (const tCase c : {tCase{300, true, 8, 4}, tCase{300, false, 0, 0}, tCase{285, true, 4, 2},
                        tCase{285, false, 0, 0}}) {
    SCOPED_TRACE(c.dpi);
    qx::testing::tDesignData d;
    d.dpis = {c.dpi};
    d.binnings = {1};
    CScannerData data(&m_listener);
    qx::testing::FillScannerData(data, d);
    // The mask and the requested DpiY stay at 300 in every case, so the expected trim has to
    // follow the mode applied to the scanner data.
    ASSERT_TRUE(data.ApplyMode(c.dpi));
    m_use = &data;
    CTestLGO s;
    ASSERT_EQ(SetUp(s, 1, eStitched, c.ignore), 0);
    EXPECT_EQ(s.StartExtra(), c.start);
    EXPECT_EQ(s.StopExtra(), c.stop);
    // The local scanner data ends with this pass of the loop, so the fixture must not go on
    // pointing to it.
    m_use = &m_data;
  }
}

// Each camera's run writes its camera's image samples, scaled by a per-camera value, into
// its part of one output line: the workers must give the serial bytes.
class CParallelLGO : public CTestLGO {
 public:
  // Set in the constructor because Init reads it when it decides whether to make workers.
  explicit CParallelLGO(bool parallel) { m_bParallel = parallel; }
  void Run(const std::vector<std::uint16_t>& in, std::vector<std::uint16_t>& out, int perCamera) {
    m_in = &in;
    m_out = &out;
    m_perCamera = perCamera;
    ProcessAllCameras();
  }
  std::size_t Workers() const { return m_ParallelWorkers.size(); }

 protected:
  // The workers take a plain function and an untyped pointer, so a static member turns the pointer
  // back into the stage and passes on the camera index.
  void InitParallel(int n) override {
    CParallel::Setup(m_ParallelWorkers, &ThreadProcessOneCamera_SSE2_16, this, "SWS.TEST", n);
  }
  static void ThreadProcessOneCamera_SSE2_16(void* stage, int i) {
    static_cast<CParallelLGO*>(stage)->ProcessOneCamera_SSE2_16(i);
  }
  // Each camera writes only its own block of the output, so the workers need no lock. The divisor
  // differs per camera, which makes a swapped camera index visible.
  void ProcessOneCamera_SSE2_16(int cam) override {
    for (int j = 0; j < m_perCamera; ++j) {
      const std::size_t at = static_cast<std::size_t>(cam) * m_perCamera + j;
      (*m_out)[at] = static_cast<std::uint16_t>((*m_in)[at] / (cam + 2));
    }
  }

 private:
  // Both lines belong to the caller and must outlive the call to Run.
  const std::vector<std::uint16_t>* m_in = nullptr;
  std::vector<std::uint16_t>* m_out = nullptr;
  int m_perCamera = 0;
};

TEST_F(LineGainOffset, CamerasRunOnTheirWorkersGiveTheSerialLine) {
  // The thread starter has to be in place before the parallel stage is initialised, since its
  // workers are made there.
  CPortThread::SetCallBacks(qx::testing::StartStdThread);
  std::vector<std::uint16_t> in(3 * 1000);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint16_t>(i * 37);
  CParallelLGO serial(false);
  CParallelLGO parallel(true);
  Init(serial);
  Init(parallel);
  EXPECT_EQ(serial.Workers(), 0u);
  EXPECT_EQ(parallel.Workers(), 3u);
  for (int line = 0; line < 20; ++line) {
    // The two outputs start with different values, so a sample that neither run writes fails the
    // comparison.
    std::vector<std::uint16_t> a(in.size(), 1);
    std::vector<std::uint16_t> b(in.size(), 2);
    serial.Run(in, a, 1000);
    parallel.Run(in, b, 1000);
    ASSERT_EQ(a, b) << line;
    // Sample 2500 belongs to camera 2, which divides by 4: 2500 × 37 wraps to 26964 and gives
    // 6741.
    ASSERT_EQ(a[2500], static_cast<std::uint16_t>(in[2500] / 4));
  }
}

}  // namespace
