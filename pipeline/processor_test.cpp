/*
 * Builds chains of processors out of scripted and load stages and checks how they size their
 * rings, pick precisions, relink stages, pass on settings and end their threads. The tests of
 * set-up and switching use a local processor and run no thread. The running tests go through the
 * fixture: Build links the processors into one output ring, StartAll starts the threads, Feed
 * writes lines into the first ring and Drain reads the output ring up to its last buffer. Feed and
 * Drain mostly run at the same time, because the rings are small and a full one holds up its
 * writer. Waits on other threads are bounded, and a ring is unlocked when such a wait runs out.
 */
#include "pipeline/processor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "pipeline/buffer_codes.h"
#include "pipeline/calc_perf.h"
#include "testing/bounded_wait.h"
#include "testing/design_data.h"
#include "testing/engine_error.h"
#include "testing/engine_log_file.h"
#include "testing/fake_clock.h"
#include "testing/line_sink.h"
#include "testing/scripted_stage.h"
#include "testing/settings_folders.h"
#include "testing/thread_callback.h"

namespace {

using namespace std::chrono_literals;
using qx::testing::CLineSink;
using qx::testing::CScriptedStage;
using qx::testing::RaisedEngineError;

// Every wait of these tests on another thread is bounded by this (real time): a chain
// that hangs fails the test instead of blocking the run.
constexpr auto kBound = qx::testing::kWaitBound;

::testing::AssertionResult WaitIdle(const CProcessor& p) {
  // Polls IsIdle until it holds or kBound has passed; the result carries the message, so it can be
  // used directly in EXPECT_TRUE or as a condition.
  return qx::testing::WaitUntil("the processor to be idle", [&p] { return p.IsIdle(); }, kBound);
}

// Three colours of one byte per sample, with the same pixel count for each camera, so the block
// describes an 8-bit colour line.
CImPar LineParameters(int cameras, int pixels) {
  CImPar p;
  p.m_iNrColors = 3;
  p.m_iBytesPerSample = 1;
  p.SetNrCam(cameras);
  for (int c = 0; c < cameras; ++c) p.SetPixelsPerCamera(c, pixels);
  return p;
}

// Adds CPadding to a scripted stage, so that SetPadding and GetPadding of the processor find a
// stage that takes padding; a plain CScriptedStage stands beside it in the test as the one
// without.
struct CPaddedStage : CScriptedStage, CPadding {
  CPaddedStage() : CScriptedStage(eML, "CCalcMakeLines:") {}
};

// The member order matters: m_listener comes before m_data, which is given its address on
// construction, and the processors come after the memory and output ring they point to, so they
// are destroyed before them.
class ProcessorTest : public ::testing::Test {
 protected:
  // The thread callback is static, thus shared by all processors of the process, and has to be in
  // place before the first Start.
  ProcessorTest() : m_data(&m_listener) {
    qx::testing::FillScannerData(m_data, qx::testing::tDesignData{});
    CPortThread::SetCallBacks(&qx::testing::StartStdThread);
  }
  ~ProcessorTest() override {
    // Rings are stopped first, so no thread of a failed test is left waiting.
    m_output.TryUnlock();
    for (auto& p : m_processors) p->Stop();
    // The processors go while the thread callback is still set, since their destructors may still
    // have a running thread to stop.
    m_processors.clear();
    CPortThread::SetCallBacks(nullptr);
  }

  // Processors holding the given stages, chained in order into the output ring, 8-bit,
  // every stage on, set up for lines of m_pixels pixels per camera.
  void Build(const std::vector<std::vector<CCalculation*>>& stages, int outputBuffers = 64) {
    // Processors are appended to m_processors, so a test that builds more than once must clear the
    // vector first. The index becomes the processor id.
    for (std::size_t i = 0; i < stages.size(); ++i) {
      m_processors.push_back(std::make_unique<CProcessor>(static_cast<int>(i)));
      for (CCalculation* s : stages[i]) m_processors.back()->AddCalculation(s);
    }
    m_processors.front()->SetFirstProcessor();
    for (std::size_t i = 0; i < m_processors.size(); ++i) {
      // The casts give both branches the common base type; without them the conditional would mix
      // a CProcessor pointer with a CBufferSystem pointer and not compile.
      m_processors[i]->SetSuccessor(i + 1 < m_processors.size() ? static_cast<CUnit*>(m_processors[i + 1].get())
                                                                  : static_cast<CUnit*>(&m_output));
    }
    m_params = LineParameters(m_data.GetNrCam(), m_pixels);
    const int line = ScanPar::BytesPerLine(m_params);
    // Each Init reads the precision left by the previous processor from this flag and leaves its
    // own there, so the loop must run from front to back.
    bool chain16 = false;
    for (auto& p : m_processors) {
      // The 4 buffers of one line apply to the first processor alone; the others size their rings
      // from the settings, 20 buffers by default.
      p->Init(&m_data, false, false, &chain16, eCalcSSE41, 4, line, nullptr, &m_memory, eRegular);
      bool enable[NR_CALCULATIONS];
      std::fill(std::begin(enable), std::end(enable), true);
      p->EnableCalculations(enable);
      p->ResetBufferSystem();
    }
    m_output.SetSharedMemory(&m_memory);
    // Three bytes per pixel of the widest scan, so that a line of m_params fits whatever the
    // camera layout of the design data is.
    m_output.Init(nullptr, false, eCalcNormal, false, outputBuffers, 3 * m_data.GetMaxTotalPixels());
    m_output.ResetBufferSystem();
    // Set-up is started at the front only: each processor hands it to its successor, until it ends
    // in the output ring. The rings must be initialised by then.
    ASSERT_EQ(m_processors.front()->SetupForScan(&m_params, nullptr), 0);
  }

  void StartAll() {
    for (auto& p : m_processors) p->Start();
  }

  std::vector<unsigned char> Line(int n) const {
    std::vector<unsigned char> line(static_cast<std::size_t>(ScanPar::BytesPerLine(const_cast<CImPar&>(m_params))));
    for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<unsigned char>(n * 31 + i * 7);
    return line;
  }

  // Writes the lines, then an empty last buffer (without codes: nothing but its flag
  // carries it to the end), into the first processor's ring. False when the ring refused
  // a buffer (it was stopped).
  bool Feed(int nrLines, bool lastBuffer = true) {
    CProcessor& first = *m_processors.front();
    for (int n = 0; n < nrLines; ++n) {
      // Waits while the ring is full; a null result ends the feeding instead of being written to.
      tBuffer* b = first.AllocateWriteBuffer();
      if (b == nullptr) return false;
      const auto line = Line(n);
      std::memcpy(b->pData, line.data(), line.size());
      // The buffer may be larger than the line; this count tells the stages how many bytes are
      // valid.
      b->lNrUsed = static_cast<int>(line.size());
      first.SubmitWriteBuffer();
    }
    // Without a last buffer the threads stay waiting for more input, which is the state the stop
    // tests need.
    if (!lastBuffer) return true;
    tBuffer* b = first.AllocateWriteBuffer();
    if (b == nullptr) return false;
    b->bLastBuffer = true;
    first.SubmitWriteBuffer();
    return true;
  }

  // Reads the output ring on another thread up to its last buffer; empty when nothing
  // (or no last buffer) came within the bound.
  std::vector<qx::testing::tSunkBuffer> Drain() {
    auto reader = std::async(std::launch::async, [this] {
      std::vector<qx::testing::tSunkBuffer> out;
      for (;;) {
        tBuffer* b = m_output.AllocateReadBuffer();
        // No buffer means the ring was stopped; what was read up to then is still returned.
        if (b == nullptr) return out;
        auto sunk = qx::testing::Unpacked(*b);
        // The bytes are copied before SubmitReadBuffer, which gives the buffer back to the ring to
        // be overwritten by the next line.
        sunk.data.assign(b->pData, b->pData + sunk.lNrUsed);
        out.push_back(std::move(sunk));
        m_output.SubmitReadBuffer();
        if (out.back().bLastBuffer) return out;
      }
    });
    if (reader.wait_for(kBound) != std::future_status::ready) {
      // Unlocking has to come before reader.get() below, which would otherwise block for good on a
      // reader still waiting in the ring.
      m_output.TryUnlock();
      ADD_FAILURE() << "no last buffer came out";
    }
    return reader.get();
  }

  // Waits for the processors one after the other, each with its own bound, and gives up at the
  // first that stays busy.
  bool AllIdle() {
    for (auto& p : m_processors) {
      if (!WaitIdle(*p)) return false;
    }
    return true;
  }

  qx::testing::ScopedSettingsFolders m_settings;
  qx::testing::CountingListener m_listener;
  CScannerData m_data;
  CSharedMemory m_memory{0, "test"};
  CBufferSystem m_output{"SWS", 0};
  std::vector<std::unique_ptr<CProcessor>> m_processors;
  // Set by Build and kept, because Line takes its length from it.
  CImPar m_params;
  int m_pixels = 50;
};

// ---- Ring and precision ------------------------------------------------------------------

TEST_F(ProcessorTest, InBetweenRingFollowsSettingsAndMemoryMode) {
  // The expected size of an in-between buffer: one line of the widest scan at three bytes per
  // pixel, whatever buffer size is passed to Init.
  const int line = 3 * m_data.GetMaxTotalPixels();
  struct Case {
    const char* ini;
    bool first;
    eMemoryMode mode;
    int buffers, size;
  } cases[] = {
      {"", true, eRegular, 4, 100},
      {"", false, eRegular, 20, line},
      {"[BUFFERING_SYSTEM]\nOVERRULE=1\nNR_INBETWEEN_BUFFERS=5\n", false, eRegular, 5, line},
      {"[BUFFERING_SYSTEM]\nOVERRULE=0\nNR_INBETWEEN_BUFFERS=5\n", false, eRegular, 20, line},
      {"[BUFFERING_SYSTEM]\nOVERRULE=1\nNR_INBETWEEN_BUFFERS=100000\n", false, eRegular,
       CProcessor::kMaxInBetweenBuffers, line},
      {"[BUFFERING_SYSTEM]\nOVERRULE=1\nNR_INBETWEEN_BUFFERS=0\n", false, eRegular, 20, line},
      {"", false, eZero, -1, -1},
  };
  // The cases cover both limits of the setting: 100000 is cut to kMaxInBetweenBuffers, and 0 falls
  // back to 20 buffers. OVERRULE=0 leaves the number in the file without effect. In eZero no ring
  // is made, which shows as -1 for both figures.
  for (const Case& c : cases) {
    // The settings are written before the processor is made, so that each case starts with a fresh
    // processor and its own file.
    m_settings.WriteFixedIni(c.ini);
    CProcessor p(1);
    p.AddCalculation(new CScriptedStage());
    if (c.first) p.SetFirstProcessor();
    p.Init(&m_data, false, false, nullptr, eCalcNormal, 4, 100, nullptr, &m_memory, c.mode);
    EXPECT_EQ(p.GetBufferSystem().GetNrBuffers(), c.buffers) << c.ini << " first " << c.first;
    EXPECT_EQ(p.GetBufferSystem().GetBufferSize(), c.size) << c.ini << " first " << c.first;
  }
  // A mode value outside those handled must raise an error rather than leave the ring unsized.
  CProcessor bad(2);
  EXPECT_EQ(RaisedEngineError([&] {
              bad.Init(&m_data, false, false, nullptr, eCalcNormal, 4, 100, nullptr, &m_memory, eMemoryMode(7));
            }),
            "Unhandled memory mode");
}

// Each row's input precision equals the output precision of the row before it, and that is the
// rule a new stage must keep. With 8-bit input, eML and eCD stay at 8 bits, eBCO takes 8 bits in
// and gives 16 out, eLIN stays at 16, and eGAM calculates in 16 bits but gives 8. With 16-bit
// input the stages up to eGAM run in 16 bits and the drop comes at the same place.
TEST_F(ProcessorTest, PrecisionWalkLiftsAtTheCorrectionsAndDropsAtGamma) {
  struct Expect {
    eCalc type;
    bool in, calc, out;
  };
  // 16-bit calculation of 8-bit input, then of 16-bit input.
  const std::vector<Expect> lift = {{eML, false, false, false}, {eCD, false, false, false},
                                    {eBCO, false, true, true},  {eLIN, true, true, true},
                                    {eGAM, true, true, false},  {eCSC, false, false, false},
                                    {eMB, false, false, false}};
  const std::vector<Expect> wide = {{eML, true, true, true},  {eCD, true, true, true},
                                    {eBCO, true, true, true}, {eLIN, true, true, true},
                                    {eGAM, true, true, false}, {eCSC, false, false, false},
                                    {eMB, false, false, false}};
  for (const auto* table : {&lift, &wide}) {
    const bool in16 = table == &wide;
    CProcessor p(0);
    std::vector<CScriptedStage*> stages;
    for (const Expect& e : *table) {
      stages.push_back(new CScriptedStage(e.type));
      p.AddCalculation(stages.back());
    }
    p.SetFirstProcessor();
    bool chain16 = false;
    p.Init(&m_data, in16, true, &chain16, eCalcSSE2, 1, 16, nullptr, &m_memory, eRegular);
    for (std::size_t i = 0; i < stages.size(); ++i) {
      bool in = false, calc = false, out = false;
      stages[i]->GetPrecisionData(&in, &calc, &out);
      const Expect& e = (*table)[i];
      EXPECT_EQ(in, e.in) << "stage " << i << " input 16 " << in16;
      EXPECT_EQ(calc, e.calc) << "stage " << i << " input 16 " << in16;
      EXPECT_EQ(out, e.out) << "stage " << i << " input 16 " << in16;
      // With 16-bit calculation the requested mode reaches the stages unchanged, also those that
      // work in 8 bits; the test below shows the 8-bit chain, where it does not.
      EXPECT_EQ(stages[i]->GetCalcMode(), eCalcSSE2);
    }
    // The flag ends as the output of the last stage, so a following processor would start with
    // 8-bit data.
    EXPECT_FALSE(chain16);
  }
}

TEST_F(ProcessorTest, EightBitChainRunsNormalAndSixteenBitInputNeedsSixteenBitCalculation) {
  CProcessor p(0);
  auto* stage = new CScriptedStage(eBCO);
  p.AddCalculation(stage);
  p.SetFirstProcessor();
  p.Init(&m_data, false, false, nullptr, eCalcSSE41, 1, 16, nullptr, &m_memory, eRegular);
  // eCalcSSE41 was asked for, but a chain calculating in 8 bits is set to eCalcNormal.
  EXPECT_EQ(stage->GetCalcMode(), eCalcNormal);
  // The flags start as true, so finding them false proves that the stage wrote them.
  bool in = true, calc = true, out = true;
  stage->GetPrecisionData(&in, &calc, &out);
  EXPECT_FALSE(in || calc || out);

  // 16-bit input with 8-bit calculation is refused with an error, not narrowed silently.
  CProcessor q(1);
  q.AddCalculation(new CScriptedStage());
  EXPECT_EQ(RaisedEngineError([&] {
              q.Init(&m_data, true, false, nullptr, eCalcNormal, 1, 16, nullptr, &m_memory, eRegular);
            }),
            "Calculation 8 bit, but input/output 16 bit: not possible");
}

// ---- Switching stages ---------------------------------------------------------------------

TEST_F(ProcessorTest, SwitchingStagesOffRelinksTheRest) {
  // With the middle stage off, the first one feeds the third directly.
  CLineSink sink;
  CProcessor p(0);
  auto* a = new CScriptedStage(eCD);
  auto* b = new CScriptedStage(eOE);
  auto* c = new CScriptedStage(eBCO);
  for (auto* s : {a, b, c}) p.AddCalculation(s);
  p.SetSuccessor(&sink);
  bool enable[NR_CALCULATIONS] = {};
  enable[eCD] = enable[eBCO] = true;
  EXPECT_TRUE(p.EnableCalculations(enable));
  EXPECT_EQ(a->GetSuccessor(), c);
  EXPECT_EQ(p.GetNrActiveCalc(), 2);
  EXPECT_TRUE(b->IsByPassed());

  // Restores the links of the full list before a new choice is made: a feeds b again although b
  // has not been switched on yet. The second choice then drops a, so b becomes the first stage.
  p.ReinitCalculations();
  EXPECT_EQ(a->GetSuccessor(), b);
  enable[eCD] = false;
  enable[eOE] = true;
  EXPECT_TRUE(p.EnableCalculations(enable));
  EXPECT_EQ(p.GetFirstCalc(), b);
  EXPECT_FALSE(b->IsByPassed());
}

TEST_F(ProcessorTest, NewSuccessorReachesTheLastStageAlsoWhileItIsOff) {
  // With b off, a is the last active stage and writes into the successor. A new successor must
  // reach a at once, but b as well: after ReinitCalculations b is the end of the list again and
  // would otherwise still point to the old one.
  CLineSink before, after;
  CProcessor p(0);
  auto* a = new CScriptedStage(eCD);
  auto* b = new CScriptedStage(eLIN);
  p.AddCalculation(a);
  p.AddCalculation(b);
  p.SetSuccessor(&before);
  bool enable[NR_CALCULATIONS] = {};
  enable[eCD] = true;
  p.EnableCalculations(enable);
  EXPECT_EQ(a->GetSuccessor(), &before);
  p.SetSuccessor(&after);  // the engine relinks processors between scans
  EXPECT_EQ(a->GetSuccessor(), &after);
  p.ReinitCalculations();
  EXPECT_EQ(a->GetSuccessor(), b);
  EXPECT_EQ(b->GetSuccessor(), &after);
}

TEST_F(ProcessorTest, ProcessorWithEveryStageOffStartsNoThreadAndPassesSetUpOn) {
  // A processor without active stages must not break the chain: it starts no thread, yet set-up
  // still reaches its successor, with the line length unchanged.
  CLineSink sink;
  CProcessor p(3);
  p.AddCalculation(new CScriptedStage(eCD));
  p.AddCalculation(new CScriptedStage(eLIN));
  p.SetSuccessor(&sink);
  bool enable[NR_CALCULATIONS] = {};
  EXPECT_FALSE(p.EnableCalculations(enable));
  p.Start();
  EXPECT_TRUE(p.IsIdle());
  CImPar in = LineParameters(3, 5);
  EXPECT_EQ(p.SetupForScan(&in, nullptr), 0);
  EXPECT_EQ(sink.NrSetups(), 1);
  EXPECT_EQ(sink.SetupBytesPerLine(), ScanPar::BytesPerLine(in));
}

TEST_F(ProcessorTest, SettingsReachEveryStageAndPaddingThePaddedOnes) {
  CProcessor p(0);
  auto* padded = new CPaddedStage();
  auto* off = new CScriptedStage(eLIN);
  p.AddCalculation(padded);
  p.AddCalculation(off);
  // All stages are off here, which shows that settings and notifications go to the whole list and
  // not just to the active stages.
  bool enable[NR_CALCULATIONS] = {};
  p.EnableCalculations(enable);
  tCalcPars pars;
  pars.BrailleGainFactor = 1;
  pars.LightOff = 0x21;
  p.SetCalcPars(&pars);
  p.Notify(eAreas);
  // The cast gives both entries of the braced list the same type, which the range loop needs.
  for (CScriptedStage* s : {static_cast<CScriptedStage*>(padded), off}) {
    EXPECT_EQ(s->m_LastCalcPars.BrailleGainFactor, 1);
    EXPECT_EQ(s->m_LastCalcPars.LightOff, 0x21);
    ASSERT_EQ(s->m_Notifications.size(), 1u);
  }
  EXPECT_EQ(p.GetPadding(eScanLinePadding, eRight), 0);
  p.SetPadding(eScanLinePadding, eRight, 12);
  EXPECT_EQ(padded->GetPadding(eScanLinePadding, eRight), 12);
  EXPECT_EQ(p.GetPadding(eScanLinePadding, eRight), 12);

  // The block is filled beforehand, so the values read back show that a processor without stages
  // overwrites it with the unset marks instead of leaving it alone.
  CProcessor empty(1);
  CImPar block = LineParameters(1, 4);
  empty.GetInputParameters(&block);
  EXPECT_EQ(ScanPar::BytesPerLine(block), -1);
  EXPECT_EQ(ScanPar::DpiX(block), -1);
  EXPECT_EQ(ScanPar::ColorSpace(block), 1);
  EXPECT_EQ(ScanPar::SaturationLevel(block), 100);
}

TEST_F(ProcessorTest, LineLimitNarrowsTheRingAndCountsComeFromTheFirstAndLastStage) {
  CProcessor p(0);
  auto* first = new CScriptedStage(eML, "CCalcMakeLines:");
  auto* middle = new CScriptedStage(eLIN);
  auto* last = new CScriptedStage(eMB, "CCalcMakeBuffers:");
  for (auto* s : {first, middle, last}) p.AddCalculation(s);
  p.SetFirstProcessor();
  p.Init(&m_data, false, false, nullptr, eCalcNormal, 4, 64, nullptr, &m_memory, eRegular);
  // A limit above 0 narrows the ring to one of its 4 buffers, whatever the number; 0 brings all 4
  // back without a new Init.
  p.SetMaxNrLines(5);
  EXPECT_EQ(p.GetBufferSystem().GetNrBuffers(), 1);
  for (auto* s : {first, middle, last}) EXPECT_EQ(s->m_MaxNrLines, 5);
  p.SetMaxNrLines(0);
  EXPECT_EQ(p.GetBufferSystem().GetNrBuffers(), 4);

  // The line counts differ, 10 against 9, so that counts taken from the wrong end of the list
  // would be noticed.
  first->SetBytesProcessed(1000);
  first->SetLinesProcessed(10);
  last->SetLinesProcessed(9);
  tProcessedInfo in, out;
  p.GetProcessedInfo(&in, &out);
  EXPECT_EQ(in.NrBytes, 1000);
  EXPECT_EQ(in.NrLines, 10);
  EXPECT_EQ(out.NrLines, 9);
}

// ---- Running -----------------------------------------------------------------------------

TEST_F(ProcessorTest, LinesPassOneOrSeveralProcessorsWithExactlyOneLastBuffer) {
  constexpr int kLines = 40;
  // One load per stage. Each layout holds three stages in total and hands the loads out in this
  // order, so the expected data is the same however the stages are spread over processors.
  const int loads[] = {9, 100, 1000};
  struct Case {
    const char* name;
    std::vector<std::size_t> layout;  // stages per processor
  } cases[] = {{"one processor", {3}}, {"one processor per stage", {1, 1, 1}}, {"two and one", {2, 1}}};
  for (const Case& c : cases) {
    // The processors of the previous case must go first, since Build adds to the vector.
    m_processors.clear();
    std::vector<std::vector<CCalculation*>> stages;
    std::size_t next = 0;
    for (std::size_t n : c.layout) {
      stages.emplace_back();
      for (std::size_t i = 0; i < n; ++i) stages.back().push_back(new CCalcPerf(loads[next++]));
    }
    Build(stages);
    StartAll();
    auto out = std::async(std::launch::async, [this] { return Drain(); });
    ASSERT_TRUE(Feed(kLines));
    const auto buffers = out.get();
    // The 40 lines plus a single last buffer, 41 in all: a processor that added a last buffer of
    // its own or dropped one would change the count or the flags below.
    ASSERT_EQ(buffers.size(), static_cast<std::size_t>(kLines + 1)) << c.name;
    for (int n = 0; n < kLines; ++n) {
      auto want = Line(n);
      // Repeats the chain's work with the scalar routine: the result of one load is the input of
      // the next, hence the copy into a separate source.
      for (int load : loads) {
        auto in = want;
        qx::pipeline::PerfLoadScalar(in.data(), want.data(), static_cast<int>(want.size()), load);
      }
      EXPECT_EQ(buffers[static_cast<std::size_t>(n)].data, want) << c.name << " line " << n;
      EXPECT_FALSE(buffers[static_cast<std::size_t>(n)].bLastBuffer);
    }
    const auto& last = buffers.back();
    EXPECT_TRUE(last.bLastBuffer);
    EXPECT_EQ(last.lNrUsed, 0);
    EXPECT_EQ(last.ErrVal, 0);
    EXPECT_EQ(last.ReturnVal, 0);
    EXPECT_TRUE(AllIdle()) << c.name;
  }
}

TEST_F(ProcessorTest, StopWakesAThreadWaitingForInputAndReportsIt) {
  Build({{new CCalcPerf(0)}, {new CCalcPerf(0)}});
  StartAll();
  // Without a last buffer the threads cannot end by themselves, so Stop has to wake them.
  ASSERT_TRUE(Feed(3, false));
  qx::testing::CountingClock clock;
  // Stops from the last processor to the first, as the class requires: a thread waiting for room
  // in its successor's ring is released when that ring stops.
  for (auto it = m_processors.rbegin(); it != m_processors.rend(); ++it) {
    (*it)->SetStopWait(&clock, 10000);
    EXPECT_TRUE((*it)->Stop());
    EXPECT_TRUE((*it)->IsIdle());
  }
  // A processor whose thread already ended stops at once.
  EXPECT_TRUE(m_processors.front()->Stop());
  // The reader is not left waiting: the stream it got (the lines that reached the last
  // processor before its stop) ends with the error last buffer.
  const auto buffers = Drain();
  ASSERT_FALSE(buffers.empty());
  // At most the three lines and the error buffer. How many lines got through before the stop
  // depends on timing, so no exact count is possible.
  EXPECT_LE(buffers.size(), 4u);
  EXPECT_TRUE(buffers.back().bLastBuffer);
  EXPECT_EQ(buffers.back().ReturnVal, qx::pipeline::kCheckCondition);
  EXPECT_EQ(buffers.back().ErrVal, qx::pipeline::kAscStageError);
}

TEST_F(ProcessorTest, StopAfterTheLastBufferFindsTheThreadEnded) {
  Build({{new CCalcPerf(0), new CCalcPerf(0)}});
  StartAll();
  auto out = std::async(std::launch::async, [this] { return Drain(); });
  ASSERT_TRUE(Feed(2));
  EXPECT_EQ(out.get().size(), 3u);
  // Waiting for the thread first makes sure that Stop meets one that has already ended, not one
  // just about to end.
  ASSERT_TRUE(AllIdle());
  EXPECT_TRUE(m_processors.front()->Stop());
}

TEST_F(ProcessorTest, StopReportsAThreadStuckOnAFullSuccessorRingAndItEndsOnceReleased) {
  // One output buffer and no reader: the second line cannot be written, so the thread sticks in
  // the successor's ring, where stopping its own ring does not reach it.
  Build({{new CCalcPerf(0)}}, 1);
  StartAll();
  ASSERT_TRUE(Feed(3, false));  // one line fills the output ring, the second waits
  // Wait (bounded) until the thread is inside the output ring's allocation after its
  // first line was submitted there: the allocation for the second line, which waits.
  ASSERT_TRUE(qx::testing::WaitUntil(
      "the thread waiting in the output ring for its second line",
      [&] { return m_output.GetMaxDifference() >= 1 && m_output.GetNrInside() == 1; }, kBound));
  // Stop measures its time-out on this clock, so the 50 ms are checked against what it slept there
  // rather than against real time.
  qx::testing::FakeClock clock;
  CProcessor& p = *m_processors.front();
  p.SetStopWait(&clock, 50);
  EXPECT_FALSE(p.Stop());
  EXPECT_GE(clock.SleptMs(), 50);
  // Stopping the successor's ring is what frees the thread; the processor's own ring was already
  // stopped above.
  m_output.TryUnlock();
  EXPECT_TRUE(WaitIdle(p));
}

TEST_F(ProcessorTest, StageErrorEndsEveryThreadWithTheErrorOnTheLastBuffer) {
  struct Case {
    const char* name;
    std::size_t failing;  // processor of the failing stage
    bool failingLast;     // the failing stage writes into the next ring
  } cases[] = {{"first processor fails", 0, false},
               {"middle processor fails", 1, false},
               {"stage writing into a ring fails", 0, true},
               {"stage writing into the output ring fails", 2, true}};
  for (const Case& c : cases) {
    m_processors.clear();
    // Leaves the output ring stopped between cases; Build readies it again with ResetBufferSystem.
    m_output.TryUnlock();
    std::vector<std::vector<CCalculation*>> stages(3);
    for (std::size_t i = 0; i < 3; ++i) {
      auto* s = new CScriptedStage(eCD);
      if (i == c.failing) s->m_FailOnLine = 3;
      // Each processor gets a scripted and a load stage, the scripted one in front. Where the
      // failing stage is to write into a ring itself, it is put behind the load stage instead: in
      // the last case processor 2 holds the load stage and then the failing one.
      if (!(i == c.failing && c.failingLast)) stages[i].push_back(s);
      stages[i].push_back(new CCalcPerf(0));
      if (i == c.failing && c.failingLast) stages[i].push_back(s);
    }
    Build(stages);
    StartAll();
    auto out = std::async(std::launch::async, [this] { return Drain(); });
    // The feeder writes far more lines than the rings hold: it must not be left waiting
    // behind a processor that ended.
    auto feeder = std::async(std::launch::async, [this] { return Feed(500); });
    const auto buffers = out.get();
    ASSERT_FALSE(buffers.empty()) << c.name;
    const auto& last = buffers.back();
    EXPECT_TRUE(last.bLastBuffer) << c.name;
    EXPECT_EQ(last.ReturnVal, qx::pipeline::kCheckCondition) << c.name;
    EXPECT_EQ(last.ErrVal, qx::pipeline::kAscStageError) << c.name;
    // Two good lines, then the error (a ring record the failing stage had taken goes on
    // empty before it).
    int lines = 0;
    for (const auto& b : buffers) lines += b.lNrUsed > 0 ? 1 : 0;
    EXPECT_EQ(lines, 2) << c.name;
    // Two lines, at most one empty record and the last buffer make 4.
    EXPECT_LE(buffers.size(), 4u) << c.name;
    if (feeder.wait_for(kBound) != std::future_status::ready) {
      // Unlocking the first ring lets a stuck feeder return, so that get() below ends.
      m_processors.front()->GetBufferSystem().TryUnlock();
      ADD_FAILURE() << c.name << ": the feeder was left waiting for a free buffer";
    }
    // The result is not checked, as both are right: a first processor that failed has stopped its
    // ring and refuses writes, while one with a failure further down reads on to its last buffer
    // and accepts all 500 lines.
    feeder.get();
    EXPECT_TRUE(AllIdle()) << c.name;
  }
}

// ---- Performance figures -----------------------------------------------------------------

class ProcessorLogTest : public qx::testing::EngineLogFile {};

TEST_F(ProcessorLogTest, PerformanceFiguresSumTheStagesAndPrintTheirShares) {
  CProcessor p(0);
  auto* a = new CScriptedStage(eCD);
  auto* b = new CScriptedStage(eLIN);
  // The figures are seconds, start, end and done. The sums follow from them: 0.5 + 1.5 = 2.0
  // seconds, from 10.0 to 12.0, and not done because one stage is not.
  a->SetPerformanceFigures(0.5, 10.0, 10.5, true);
  b->SetPerformanceFigures(1.5, 10.5, 12.0, false);
  p.AddCalculation(a);
  p.AddCalculation(b);
  double start = 0, end = 0;
  bool done = true;
  EXPECT_DOUBLE_EQ(p.GetNrPerformanceSeconds(&start, &end, &done), 2.0);
  EXPECT_EQ(start, 10.0);
  EXPECT_EQ(end, 12.0);
  EXPECT_FALSE(done);
  // The shares are taken of the total passed in: 0.5 of 2.0 is 25%, 1.5 is 75%. The shorter id is
  // padded so that the colons line up.
  p.PrintPerformanceTest(2.0);
  const std::string text = Text();
  EXPECT_NE(text.find("eCD : 0.5 seconds (25%)"), std::string::npos) << text;
  EXPECT_NE(text.find("eLIN: 1.5 seconds (75%)"), std::string::npos) << text;

  CProcessor empty(1);
  // Set to false first, so the true below shows that a processor without stages reports itself as
  // done.
  done = false;
  EXPECT_EQ(empty.GetNrPerformanceSeconds(&start, &end, &done), 0.0);
  EXPECT_TRUE(done);
}

}  // namespace
