/*
 * Drives the common stage machinery with scripted stages linked into a chain that ends in a
 * recording sink, and checks what reaches the sink and how often each stage ran. A chain is linked
 * first, then every stage is initialised, and only then is the front stage set up, because set-up
 * and lines both travel from stage to stage through the successor links. Input buffers point into
 * storage owned by the fixture, so they depend on it staying in place. Failures are compared by
 * the text of the raised engine error, and a second fixture reads the engine log for names and
 * performance figures.
 */
#include "pipeline/calculation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "pipeline/buffer_codes.h"
#include "pipeline/calc_perf.h"
#include "testing/design_data.h"
#include "testing/engine_error.h"
#include "testing/engine_log_file.h"
#include "testing/line_sink.h"
#include "testing/scripted_stage.h"

namespace {

using qx::testing::CLineSink;
using qx::testing::CScriptedStage;
using qx::testing::RaisedEngineError;

// A scan line of `pixels` pixels per camera, in `colours` colours of `bytesPerSample`.
CImPar LineParameters(int cameras, int pixels, int colours = 1, int bytesPerSample = 1) {
  // Three cameras of 100 pixels, one colour and one byte per sample give a line of 3 x 100 = 300
  // bytes, the figure the size checks below rely on.
  CImPar p;
  p.m_iNrColors = colours;
  p.m_iBytesPerSample = bytesPerSample;
  p.SetNrCam(cameras);
  for (int c = 0; c < cameras; ++c) p.SetPixelsPerCamera(c, pixels);
  ScanPar::DpiY(p) = 300;
  return p;
}

class StageTest : public ::testing::Test {
 protected:
  StageTest() : m_listener(), m_data(&m_listener) {
    qx::testing::FillScannerData(m_data, qx::testing::tDesignData{});
  }

  // Stages a -> b -> ... -> sink, each initialised 8-bit Normal in eRegular and set up
  // for lines of `pixels` pixels per camera.
  template <typename... Stages>
  void Chain(int pixels, Stages*... stages) {
    std::vector<CCalculation*> list = {stages...};
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Both branches are cast to CUnit* because a stage pointer and a sink pointer have no common
      // type that the conditional operator could find by itself.
      list[i]->SetSuccessor(i + 1 < list.size() ? static_cast<CUnit*>(list[i + 1]) : static_cast<CUnit*>(&m_sink));
    }
    for (CCalculation* s : list) s->Init(&m_data, false, false, false, eCalcNormal, false, eRegular);
    m_in = LineParameters(m_data.GetNrCam(), pixels);
    // A fatal assertion in a helper leaves only the helper: if set-up fails here, the calling test
    // is marked as failed but still runs on with a chain that is not set up.
    ASSERT_EQ(list.front()->SetupForScan(&m_in, nullptr), 0);
  }

  // An input buffer with `bytes` bytes of data counting up from `first`.
  tBuffer Input(int bytes, unsigned char first = 1) {
    // At least one byte is kept, so pData is never null: Input(0) gives a buffer of size 1 with 0
    // bytes used. Each call refills the same vector, so two buffers of equal length share their
    // bytes, and an earlier buffer may dangle once a longer one is requested.
    m_inputData.assign(static_cast<std::size_t>(bytes > 0 ? bytes : 1), 0);
    // The cast wraps at 256: counting from 1, byte 254 holds 255 and byte 255 holds 0.
    for (int i = 0; i < bytes; ++i) m_inputData[static_cast<std::size_t>(i)] = static_cast<unsigned char>(first + i);
    tBuffer b;
    b.pData = m_inputData.data();
    b.lBufferSize = static_cast<int>(m_inputData.size());
    b.lNrUsed = bytes;
    return b;
  }

  // Meaningful only after Chain has filled m_in; Chain(10, ...) on the three-camera design gives
  // 30.
  int LineBytes() { return ScanPar::BytesPerLine(m_in); }

  // Must stay declared before m_data, which gets its address on construction: members are built in
  // declaration order and destroyed in reverse, so the listener outlives the scanner data.
  qx::testing::CountingListener m_listener;
  CScannerData m_data;
  CLineSink m_sink;
  CImPar m_in;
  std::vector<unsigned char> m_inputData;
};

// ---- Line block ---------------------------------------------------------------------------

TEST_F(StageTest, LineBlockFollowsMemoryModeAndPrecision) {
  const int p = m_data.GetMaxTotalPixels();
  const int n = m_data.GetNrCam();
  const int light8 = 3 * m_data.GetPrescanDpi() * p / m_data.GetMaxDpiX() + n * 1512;  // a CIS design
  // The sample size is multiplied in before the integer division, so this is not simply twice
  // light8: 7 / 2 * 2 is 6, while 7 * 2 / 2 is 7.
  const int light16 = 3 * m_data.GetPrescanDpi() * p * 2 / m_data.GetMaxDpiX() + n * 2 * 1512;
  struct Case {
    eMemoryMode mode;
    bool calc16;
    int size;
  } cases[] = {
      {eRegular, false, 3 * p}, {eRegular, true, 6 * p}, {eLight, false, light8}, {eLight, true, light16},
      {eZero, false, 0},        {eZero, true, 0},
  };
  // The 1512 in both light sizes holds for contact sensors only, so another sensor type in the
  // design data has to stop the test here.
  ASSERT_TRUE(m_data.IsCISScanner());
  for (const Case& c : cases) {
    // Each case needs a fresh stage, since a first initialisation is accepted only once per stage.
    CScriptedStage stage;
    stage.Init(&m_data, false, c.calc16, c.calc16, eCalcNormal, false, c.mode);
    EXPECT_EQ(stage.GetLineBlockSize(), c.size) << "mode " << c.mode << " 16-bit " << c.calc16;
    EXPECT_EQ(stage.AllocateReadBuffer()->pData != nullptr, c.size > 0);
  }
  CScriptedStage bad;
  EXPECT_EQ(RaisedEngineError([&] { bad.Init(&m_data, false, false, false, eCalcNormal, false, eMemoryMode(3)); }),
            "Unhandled memory mode");
}

TEST_F(StageTest, SecondFirstInitialisationIsRefusedAndReinitAllocatesNothing) {
  CScriptedStage stage;
  stage.Init(&m_data, false, false, false, eCalcNormal, false, eRegular);
  unsigned char* block = stage.AllocateReadBuffer()->pData;
  // Null scanner data is acceptable because a re-initialisation changes flags and mode only. The
  // block stays the one sized for 8 bits even though 16-bit calculation is now on.
  stage.Init(nullptr, true, true, true, eCalcSSE2, true, eRegular);
  unsigned char* after = stage.AllocateReadBuffer()->pData;
  EXPECT_EQ(after, block);
  bool in = false, calc = false, out = false;
  stage.GetPrecisionData(&in, &calc, &out);
  EXPECT_TRUE(in && calc && out);
  // The parameter blocks already know their cameras: a second first initialisation fails.
  EXPECT_NE(RaisedEngineError([&] { stage.Init(&m_data, false, false, false, eCalcNormal, false, eRegular); }), "");
}

TEST_F(StageTest, SetUpAcceptsALineOfExactlyTheBlockAndRaisesForOneByteMore) {
  CScriptedStage stage;
  stage.SetSuccessor(&m_sink);
  stage.Init(&m_data, false, false, false, eCalcNormal, false, eRegular);
  const int block = stage.GetLineBlockSize();
  ASSERT_EQ(block % 3, 0);
  // One camera carrying the whole line, one byte per pixel.
  CImPar exact = LineParameters(1, block);
  // One pixel is one byte here, so the line equals the block exactly; the limit is inclusive, and
  // the first refused size is block + 1.
  EXPECT_EQ(stage.SetupForScan(&exact, nullptr), 0);
  EXPECT_EQ(m_sink.SetupBytesPerLine(), block);
  CImPar over = LineParameters(1, block + 1);
  EXPECT_EQ(RaisedEngineError([&] { stage.SetupForScan(&over, nullptr); }),
            "Too many bytes requested per line in scan (more than allocated)");

  // Without a line block (eZero) there is nothing to check against.
  CScriptedStage zero;
  zero.SetSuccessor(&m_sink);
  zero.Init(&m_data, false, false, false, eCalcNormal, false, eZero);
  EXPECT_EQ(zero.SetupForScan(&over, nullptr), 0);
}

TEST_F(StageTest, SetUpHandsEachStagesOutputToTheNextAsInput) {
  CScriptedStage a, b;
  Chain(100, &a, &b);
  // b calculates in 16 bits: its output line doubles.
  b.Init(nullptr, false, true, true, eCalcNormal, true, eRegular);
  // The changed precision of b reaches the sink only through a new set-up from the front: a hands
  // on 300 bytes and b turns them into 600.
  ASSERT_EQ(a.SetupForScan(&m_in, nullptr), 0);
  CImPar out;
  a.GetOutputParameters(&out);
  CImPar bIn;
  b.GetInputParameters(&bIn);
  EXPECT_EQ(ScanPar::BytesPerLine(bIn), ScanPar::BytesPerLine(out));
  EXPECT_EQ(ScanPar::BytesPerLine(out), 3 * 100);
  EXPECT_EQ(m_sink.SetupBytesPerLine(), 2 * 3 * 100);
}

// ---- The common step ----------------------------------------------------------------------

TEST_F(StageTest, EmptyBufferIsNotProcessedAndDoesNotRunTheSuccessor) {
  CScriptedStage a, b;
  Chain(10, &a, &b);
  // No bytes, no error code and not the last buffer: nothing here is worth passing on, unlike the
  // empty buffers in the error and last-buffer tests below.
  tBuffer empty = Input(0);
  a.Process(&empty);
  EXPECT_EQ(a.m_NrProcessed, 0);
  EXPECT_EQ(b.m_NrProcessed, 0);
  EXPECT_TRUE(m_sink.Buffers().empty());
}

TEST_F(StageTest, SkippedBufferTravelsOnWithItsHeaderAndUnwrittenData) {
  CScriptedStage a, b;
  Chain(10, &a, &b);
  tBuffer skip = Input(LineBytes());
  skip.bSkip = true;
  skip.dTimeStamp = 12.5;
  a.Process(&skip);
  EXPECT_EQ(a.m_NrProcessed + b.m_NrProcessed, 0);
  ASSERT_EQ(m_sink.Buffers().size(), 1u);
  const auto& out = m_sink.Buffers()[0];
  EXPECT_TRUE(out.bSkip);
  EXPECT_EQ(out.lNrUsed, LineBytes());
  EXPECT_EQ(out.dTimeStamp, 12.5);
  // The last stage writes straight into the sink's buffer, so poison still found there shows that
  // b passed on the header and byte count without touching the data.
  EXPECT_EQ(out.data.front(), CLineSink::kPoison);
}

TEST_F(StageTest, RepeatingStageGivesThreeOutputsEachThroughTheRestFirst) {
  CScriptedStage a, b;
  // Two extra outputs make three passes for one input. Each pass runs b before a repeats, so b
  // sees three separate lines.
  a.m_ExtraOutputs = 2;
  Chain(10, &a, &b);
  tBuffer line = Input(LineBytes(), 50);
  a.Process(&line);
  EXPECT_EQ(a.m_NrProcessed, 3);
  EXPECT_EQ(b.m_NrProcessed, 3);
  ASSERT_EQ(m_sink.Buffers().size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const auto& out = m_sink.Buffers()[static_cast<std::size_t>(i)];
    EXPECT_EQ(out.data[0], i) << "output " << i;  // the repeat index a stamped
    EXPECT_EQ(out.data[1], 51);
  }
}

TEST_F(StageTest, PendingExposuresGoWithTheFirstOutputThenMinusOne) {
  CScriptedStage delay;
  Chain(10, &delay);
  tBuffer first = Input(LineBytes());
  first.UsedExposuresPerLine = 7;
  tBuffer later = Input(LineBytes());
  later.UsedExposuresPerLine = -1;
  delay.Process(&first, false, false);  // held back: no output due
  delay.Process(&later, false, false);
  EXPECT_TRUE(m_sink.Buffers().empty());
  // This is the first pass with an output, so it carries the 7 kept from the held-back line
  // although its own input says -1. The next output must fall back to -1, or the same exposures
  // would be reported twice.
  delay.Process(&later, true, false);
  delay.Process(&later, true, false);
  ASSERT_EQ(m_sink.Buffers().size(), 2u);
  EXPECT_EQ(m_sink.Buffers()[0].UsedExposuresPerLine, 7);
  EXPECT_EQ(m_sink.Buffers()[1].UsedExposuresPerLine, -1);
}

TEST_F(StageTest, ErrorCodesTravelOnFromAStageEnteredWithoutOutput) {
  CScriptedStage a, b;
  Chain(10, &a, &b);
  tBuffer error = Input(0);
  error.bLastBuffer = true;
  qx::pipeline::MarkBufferError(error, qx::pipeline::kAscStageError);
  // With bAlloc false the pass has no output of its own; the end of the pass still has to get hold
  // of a buffer for the codes, or the error would stop at a.
  a.Process(&error, false, false);
  ASSERT_EQ(m_sink.Buffers().size(), 1u);
  const auto& out = m_sink.Buffers()[0];
  EXPECT_EQ(out.ReturnVal, 2);
  EXPECT_EQ(out.ErrVal, 0xE000);
  EXPECT_EQ(out.lNrUsed, 0);
  EXPECT_TRUE(out.bLastBuffer);
  EXPECT_EQ(a.m_NrProcessed + b.m_NrProcessed, 0);
}

TEST_F(StageTest, EmptyLastBufferReachesTheEndOfSeveralStages) {
  struct Case {
    const char* name;
    bool alloc;
  } cases[] = {{"with output", true}, {"held back, no output", false}};
  for (const Case& c : cases) {
    // A sink per case keeps the count of one buffer valid; a shared sink would still hold the
    // buffer of the previous case.
    CLineSink sink;
    CScriptedStage a, b, d;
    a.SetSuccessor(&b);
    b.SetSuccessor(&d);
    d.SetSuccessor(&sink);
    for (CScriptedStage* s : {&a, &b, &d}) s->Init(&m_data, false, false, false, eCalcNormal, false, eRegular);
    CImPar in = LineParameters(3, 10);
    ASSERT_EQ(a.SetupForScan(&in, nullptr), 0);
    tBuffer last = Input(0);
    last.bLastBuffer = true;
    a.Process(&last, c.alloc, false);
    ASSERT_EQ(sink.Buffers().size(), 1u) << c.name;
    EXPECT_TRUE(sink.Buffers()[0].bLastBuffer) << c.name;
    EXPECT_EQ(sink.Buffers()[0].ReturnVal, 0) << c.name;
  }
}

TEST_F(StageTest, DeclinedOutputDoesNotRunTheSuccessor) {
  CScriptedStage a, b;
  a.m_bDecline = true;
  Chain(10, &a, &b);
  tBuffer line = Input(LineBytes());
  a.Process(&line);
  // The count of 1 shows that a did process the line; it is the stage's pass-on answer, not a
  // skipped step, that keeps b from running.
  EXPECT_EQ(a.m_NrProcessed, 1);
  EXPECT_EQ(b.m_NrProcessed, 0);
}

TEST_F(StageTest, ErrorWithoutABufferToCarryItIsDroppedNotCrashing) {
  CScriptedStage a;
  Chain(10, &a);
  m_sink.RefuseBuffers(true);
  tBuffer error = Input(0);
  qx::pipeline::MarkBufferError(error, qx::pipeline::kAscStageError);
  // The sink gives out no output buffer, so the error has nothing to travel in. The step must
  // return normally instead of writing through a null output.
  a.Process(&error);
  EXPECT_TRUE(m_sink.Buffers().empty());
}

TEST_F(StageTest, StageErrorIsRaisedAgainByEveryStageOnTheWayBack) {
  CScriptedStage a, b;
  b.m_FailOnLine = 1;
  Chain(10, &a, &b);
  tBuffer line = Input(LineBytes());
  // b runs nested inside a's call, so its error passes the guard on the way out and the caller
  // sees the guard's text, not b's own message.
  EXPECT_EQ(RaisedEngineError([&] { a.Process(&line); }), "Caught ERROR in CCalculation::Process");
}

TEST_F(StageTest, EndOfDataWithoutAnyByteBecomesTheNoDataError) {
  // Each row after the first breaks one condition: a byte was processed, the buffer is not the
  // last, or the marker is absent. Only all three together turn the codes into the no-data error;
  // otherwise they stay as they were.
  struct Case {
    bool last;
    int errVal;
    long long bytes;
    int wantReturn, wantErr;
  } cases[] = {
      {true, 0x3B09, 0, 2, 0xE005},
      {true, 0x3B09, 1, 0, 0x3B09},
      {false, 0x3B09, 0, 0, 0x3B09},
      {true, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    CScriptedStage stage;
    stage.SetBytesProcessed(c.bytes);
    tBuffer b;
    b.bLastBuffer = c.last;
    b.ErrVal = c.errVal;
    stage.CheckForZeroBytesInScan(&b);
    const auto got = qx::testing::Unpacked(b);
    EXPECT_EQ(got.ReturnVal, c.wantReturn);
    EXPECT_EQ(got.ErrVal, c.wantErr);
  }
}

TEST_F(StageTest, QuickSetUpPassesOnAndWrapsAStageError) {
  CScriptedStage a, b;
  Chain(10, &a, &b);
  EXPECT_EQ(a.QuickSetupForScan(), 0);
  // Switched on only after a clean pass through both stages, so the error that follows can come
  // only from b, reached through a's quick set-up.
  b.m_bFailQuickSetup = true;
  EXPECT_EQ(RaisedEngineError([&] { a.QuickSetupForScan(); }), "Caught ERROR in CCalculation::QuickSetupForScan");
}

// ---- Odd/even table, bypass, settings ------------------------------------------------------

TEST_F(StageTest, OddEvenTableIsPaddedToEightBytesForTheSuccessor) {
  CScriptedStage a, b;
  Chain(10, &a, &b);
  std::vector<unsigned char> table(13, 0x5A);
  ASSERT_EQ(a.SetOddEvenPixels(eOddEvenPixels(1), table.data(), 13), 0);
  // 13 rounds up to the next multiple of 8, which is 16, leaving three zero bytes at the end. The
  // second stage receives 16 and has nothing left to pad.
  std::vector<unsigned char> want(16, 0);
  std::fill(want.begin(), want.begin() + 13, 0x5A);
  EXPECT_EQ(m_sink.OddEvenTable(), want);
  EXPECT_EQ(a.OddEvenCopy().size(), 16u);
}

TEST_F(StageTest, BypassLinksAStageToTheOneAfterItsSuccessor) {
  CScriptedStage a, b, c;
  Chain(10, &a, &b, &c);
  a.BypassSuccessor();
  EXPECT_EQ(a.GetSuccessor(), &c);
  tBuffer line = Input(LineBytes());
  a.Process(&line);
  EXPECT_EQ(b.m_NrProcessed, 0);
  EXPECT_EQ(c.m_NrProcessed, 1);
  c.SetSuccessor(&m_sink);
  // The sink is a unit but not a stage, so it has no successor that c could take over.
  EXPECT_EQ(RaisedEngineError([&] { c.BypassSuccessor(); }), "Could not bypass this calculation");
}

// ---- Variants ----------------------------------------------------------------------------

TEST_F(StageTest, VariantTablesNameTheSlotPerModeAndPrecision) {
  using Table = CCalculation::tVariantTable;
  struct Case {
    const char* table;
    const Table* entries;
    const char* slots[6];  // Normal 8/16, SSE2 8/16, SSE4.1 8/16
  } cases[] = {
      {"standard",
       &CScriptedStage::kStandardVariants,
       {"ProcessNormal_8", "ProcessNormal_16", "ProcessSSE2_8", "ProcessSSE2_16", "ProcessSSE2_8", "ProcessSSE2_16"}},
      {"16-bit Normal (CSC, line delay)",
       &CScriptedStage::kNormal16Variants,
       {"ProcessNormal_8", "ProcessNormal_16", "ProcessSSE2_8", "ProcessNormal_16", "ProcessSSE2_8",
        "ProcessNormal_16"}},
      {"Normal only (denoise)",
       &CScriptedStage::kNormalOnlyVariants,
       {"ProcessNormal_8", "ProcessNormal_16", "ProcessNormal_8", "ProcessNormal_16", "ProcessNormal_8",
        "ProcessNormal_16"}},
  };
  for (const Case& c : cases) {
    for (int mode = 0; mode < 3; ++mode) {
      for (int calc16 = 0; calc16 < 2; ++calc16) {
        CLineSink sink;
        CScriptedStage stage;
        // Set before Init, because the variant is chosen during initialisation; a table assigned
        // later would not affect this run.
        stage.m_pTable = c.entries;
        stage.SetSuccessor(&sink);
        stage.Init(&m_data, calc16 != 0, calc16 != 0, calc16 != 0, eCalcMode(mode), false, eRegular);
        CImPar in = LineParameters(3, 4);
        ASSERT_EQ(stage.SetupForScan(&in, nullptr), 0);
        tBuffer line = Input(ScanPar::BytesPerLine(in));
        stage.Process(&line);
        ASSERT_EQ(stage.m_Variants.size(), 1u);
        // Mode 1 with 16-bit calculation gives index 1 x 2 + 1 = 3: ProcessSSE2_16 in the standard
        // table but ProcessNormal_16 in the other two.
        EXPECT_EQ(stage.m_Variants[0], c.slots[mode * 2 + calc16]) << c.table << " mode " << mode << " 16 " << calc16;
      }
    }
  }
}

TEST_F(StageTest, UnimplementedVariantRaisesTheBaseMessage) {
  const char* messages[] = {"CCalculation::ProcessNormal_8 in abstract class",
                            "CCalculation::ProcessNormal_16 in abstract class",
                            "CCalculation::ProcessSSE2_8 in abstract class",
                            "CCalculation::ProcessSSE2_16 in abstract class"};
  // i runs in the order of the messages: its parity picks the precision and its upper half the
  // mode, so i = 2 is 8-bit SSE2 and i = 3 is 16-bit SSE2.
  for (int i = 0; i < 4; ++i) {
    CScriptedStage stage;
    stage.m_bNoVariants = true;
    stage.SetSuccessor(&m_sink);
    const bool calc16 = i % 2 == 1;
    stage.Init(&m_data, calc16, calc16, calc16, i < 2 ? eCalcNormal : eCalcSSE2, false, eRegular);
    CImPar in = LineParameters(3, 4);
    ASSERT_EQ(stage.SetupForScan(&in, nullptr), 0);
    tBuffer line = Input(ScanPar::BytesPerLine(in));
    // The three-argument step is called on purpose: the guarded one would replace the slot's
    // message with its own "Caught ERROR" text.
    EXPECT_EQ(RaisedEngineError([&] { stage.Process(&line, true, false); }), messages[i]);
  }
}

// ---- Names and performance figures ---------------------------------------------------------

class StageLogTest : public qx::testing::EngineLogFile {
 protected:
  StageLogTest() : m_data(&m_listener) { qx::testing::FillScannerData(m_data, qx::testing::tDesignData{}); }
  qx::testing::CountingListener m_listener;
  CScannerData m_data;
};

TEST_F(StageLogTest, PrintLogsTheMostDerivedClassNameAndRaisesWithoutOne) {
  // The base gets one name and the override returns another, so the log shows whether Print asks
  // the virtual GetClassName. "CCalcStitch:" is not a substring of "CCalcBlurredStitch:", which
  // makes the search for its absence meaningful.
  struct CBlurred : CScriptedStage {
    CBlurred() : CScriptedStage(eST, "CCalcStitch:") {}
    std::string GetClassName() const override { return "CCalcBlurredStitch:"; }
  } blurred;
  blurred.Print();
  CCalcPerf perf(0);
  perf.Print();
  const std::string text = Text();
  EXPECT_NE(text.find("CCalcBlurredStitch:"), std::string::npos);
  EXPECT_EQ(text.find("CCalcStitch:"), std::string::npos);
  EXPECT_NE(text.find("CCalcPerf:"), std::string::npos);
  CScriptedStage nameless(eCD, "");
  EXPECT_EQ(RaisedEngineError([&] { nameless.Print(); }), "Unknown calculation");
}

TEST_F(StageLogTest, PerformanceTestOfADisabledTypeTakesNoTimeAndOtherArgumentsDoNothing) {
  CScriptedStage overlap(eOVLP, "CCalcRemoveOverlap:");
  EXPECT_EQ(overlap.DoPerformanceTest(0), 0.0);
  double start = 0, end = 0;
  bool done = false;
  EXPECT_EQ(overlap.GetNrPerformanceSeconds(&start, &end, &done), 0.0);
  EXPECT_TRUE(done);
  // A disabled type still records a clock reading and counts as finished: start and end are the
  // same positive time, hence 0.0 seconds.
  EXPECT_EQ(start, end);
  EXPECT_GT(start, 0.0);
  EXPECT_NE(Text().find("Disabled calculation type: eOVLP"), std::string::npos);

  CScriptedStage other;
  // A real run would not leave -1.0 and false behind, so finding them afterwards shows that an
  // argument other than 0 changed no figures.
  other.SetPerformanceFigures(-1.0, -1.0, -1.0, false);
  EXPECT_EQ(other.DoPerformanceTest(1), 0.0);
  EXPECT_EQ(other.GetNrPerformanceSeconds(&start, &end, &done), -1.0);
  EXPECT_FALSE(done);
  EXPECT_EQ(other.m_NrProcessed, 0);
}

TEST_F(StageLogTest, PerformanceTestRunsTheStage5000TimesWithinItsBlocks) {
  CLineSink sink;
  CScriptedStage stage;
  stage.SetSuccessor(&sink);
  stage.Init(&m_data, false, false, false, eCalcNormal, false, eRegular);
  CImPar in = LineParameters(3, 40);
  ASSERT_EQ(stage.SetupForScan(&in, nullptr), 0);
  // Runs on the calling thread, so the figures can be read straight afterwards. The stage gives
  // one output per line, so its count equals the 5000 rounds.
  stage.DoPerformanceTest(0);
  EXPECT_EQ(stage.m_NrProcessed, 5000);
  double start = 0, end = 0;
  bool done = false;
  const double seconds = stage.GetNrPerformanceSeconds(&start, &end, &done);
  EXPECT_TRUE(done);
  EXPECT_DOUBLE_EQ(seconds, end - start);
  // The trailing space keeps a longer type name that begins with eCD from matching.
  EXPECT_NE(Text().find("Calculation type: eCD "), std::string::npos);
}

}  // namespace
