#include "engine/sws.h"

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "pipeline/buffer_codes.h"
#include "runtime/port_thread.h"
#include "testing/bounded_wait.h"
#include "testing/design_data.h"
#include "testing/engine_error.h"
#include "testing/engine_log_file.h"
#include "testing/pass_through_stages.h"
#include "testing/settings_folders.h"
#include "testing/sws_fixture.h"
#include "testing/thread_callback.h"

namespace {

using qx::testing::RaisedEngineError;

constexpr int kDpi = 300;
constexpr int kBufferSize = 4096;

// An engine on the synthetic scanner with pass-through stages, threads started the way
// a host starts them.
class Engine : public qx::testing::SwsFixture {
 protected:
  void SetUp() override {
    EngineLogFile::SetUp();
    CPortThread::SetCallBacks(qx::testing::StartStdThread);
    MakeScannerData(qx::testing::tDesignData{}, kDpi);
  }
  void TearDown() override {
    m_sws.reset();
    CPortThread::SetCallBacks(nullptr);
    EngineLogFile::TearDown();
  }
  // Builds and sizes an engine with the stages of `wanted`.
  void Make(int nrProcessors, const std::vector<eCalc>& wanted, eMemoryMode mode = eRegular,
            bool physicalWidth = false, int bufferSize = kBufferSize) {
    MakeEngine();
    m_sws->SetScanPhysicalWidthAndDpiAllowed(physicalWidth);
    Want(wanted);
    m_sws->AddProcessorsAndCalculations(nrProcessors, m_list);
    m_sws->SetBufferSize(bufferSize);
    m_sws->Init(m_data.get(), false, false, eCalcSSE2, m_list, mode);
  }
  // Readies a scan of `lineBytes`-byte gray lines through every built stage.
  void SetUpScan(int lineBytes) {
    bool active[NR_CALCULATIONS];
    for (int i = 0; i < NR_CALCULATIONS; ++i) active[i] = m_list[i];
    m_sws->EnableCalculations(active);
    m_sws->Reinit(false, false, eCalcSSE2, active, eRegular);
    CImPar p;
    p.SetNrCam(1);
    ScanPar::ColorsPerPixel(p) = 1;
    ScanPar::BytesPerSample(p) = 1;
    p.SetPixelsPerCamera(0, lineBytes);
    ScanPar::DpiX(p) = ScanPar::DpiY(p) = kDpi;
    ASSERT_EQ(m_sws->SetupForScan(&p, nullptr), 0);
    m_sws->ResetBufferSystem();
  }
  // Writes a buffer of `bytes` bytes, byte i being seed + i, from the calling thread.
  bool Write(int bytes, unsigned char seed, bool last = false) {
    tBuffer* b = m_sws->AllocateWriteBuffer();
    if (b == nullptr) return false;
    for (int i = 0; i < bytes; ++i) b->pData[i] = static_cast<unsigned char>(seed + i);
    b->lNrUsed = bytes;
    b->bLastBuffer = last;
    m_sws->SubmitWriteBuffer();
    return true;
  }

};

TEST_F(Engine, RingSizesFollowTheMemoryModeAndTheSettingsFile) {
  struct tCase {
    eMemoryMode mode;
    bool physicalWidth;
    const char* ini;
    int start, end, size;
    int bufferSize = kBufferSize;
  };
  const std::string overrule = "[BUFFERING_SYSTEM]\nOVERRULE=1\nNR_START_BUFFERS=4\nNR_END_BUFFERS=6\n";
  const tCase cases[] = {
      // Regular rings hold 2 MiB: two records of 1 MiB or more, more records of smaller
      // buffers, at most 64.
      {eRegular, false, "", 2, 2, 1 << 20, 1 << 20},
      {eRegular, false, "", 2, 2, 4 << 20, 4 << 20},
      {eRegular, false, "", 32, 32, 64 << 10, 64 << 10},
      {eRegular, false, "", 4, 4, 512 << 10, 512 << 10},
      {eRegular, false, "", 2, 2, 700 << 10, 700 << 10},
      {eRegular, false, "", 64, 64, kBufferSize},
      {eRegular, false, overrule.c_str(), 64, 64, kBufferSize},
      {eRegular, true, "", 10, 10, kBufferSize},
      {eRegular, true, overrule.c_str(), 4, 6, kBufferSize},
      {eRegular, true, "[BUFFERING_SYSTEM]\nOVERRULE=0\nNR_START_BUFFERS=4\n", 10, 10, kBufferSize},
      // Counts beyond reason are kept within 1 to 64.
      {eRegular, true, "[BUFFERING_SYSTEM]\nOVERRULE=1\nNR_START_BUFFERS=100000\nNR_END_BUFFERS=0\n", 64, 1,
       kBufferSize},
      {eLight, false, "", 1, 1, kBufferSize},
      {eLight, true, overrule.c_str(), 1, 1, kBufferSize},
      {eZero, true, overrule.c_str(), 0, 0, 0},
  };
  for (const tCase& c : cases) {
    SCOPED_TRACE(std::string(c.ini) + " mode " + std::to_string(c.mode) + (c.physicalWidth ? " physical" : "") +
                 " buffer " + std::to_string(c.bufferSize));
    m_settings.WriteFixedIni(c.ini);
    Make(1, {}, c.mode, c.physicalWidth, c.bufferSize);
    CBufferSystem& input = m_sws->GetProcessor(0)->GetBufferSystem();
    CBufferSystem& output = m_sws->GetOutputRing();
    if (c.start > 0) {
      EXPECT_EQ(input.GetNrBuffers(), c.start);
      EXPECT_EQ(input.GetBufferSize(), c.size);
      EXPECT_EQ(output.GetNrBuffers(), c.end);
      EXPECT_EQ(output.GetBufferSize(), c.size);
    } else {
      EXPECT_LE(input.GetNrBuffers(), 0);
      EXPECT_LE(output.GetNrBuffers(), 0);
    }
  }
  EXPECT_NE(Text().find("[BUFFERING_SYSTEM] NR_START_BUFFERS = 100000 out of range, using 64"), std::string::npos);
  EXPECT_NE(Text().find("[BUFFERING_SYSTEM] NR_END_BUFFERS = 0 out of range, using 1"), std::string::npos);
}

TEST_F(Engine, BypassHandsTheRawLinesStraightToTheReader) {
  Make(3, {eOE, eGAM});
  m_sws->Bypass(true);
  m_sws->ResetBufferSystem();
  m_sws->Start();
  EXPECT_TRUE(m_sws->IsIdle());  // no processor thread in bypass

  constexpr int kBuffers = 40;
  std::vector<unsigned char> written;
  std::thread retriever([&] {
    for (int n = 0; n < kBuffers; ++n) {
      const int bytes = 1 + (n * 397) % kBufferSize;
      tBuffer* b = m_sws->AllocateWriteBuffer();
      ASSERT_NE(b, nullptr);
      for (int i = 0; i < bytes; ++i) b->pData[i] = static_cast<unsigned char>(n * 31 + i);
      written.insert(written.end(), b->pData, b->pData + bytes);
      b->lNrUsed = bytes;
      b->bLastBuffer = n == kBuffers - 1;
      m_sws->SubmitWriteBuffer();
    }
  });
  std::vector<unsigned char> read;
  for (bool last = false; !last;) {
    tBuffer* b = m_sws->AllocateReadBuffer();
    ASSERT_NE(b, nullptr);
    read.insert(read.end(), b->pData, b->pData + b->lNrUsed);
    last = b->bLastBuffer;
    m_sws->SubmitReadBuffer(b->lNrUsed);
  }
  retriever.join();
  EXPECT_EQ(read, written);
  EXPECT_TRUE(m_sws->Stop());
}

TEST_F(Engine, ReaderTakesABufferInPartsWithoutCopying) {
  Make(1, {}, eLight);  // one record per ring
  m_sws->Bypass(true);
  m_sws->ResetBufferSystem();
  ASSERT_TRUE(Write(1000, 7));

  const tBuffer* first = m_sws->AllocateReadBuffer();
  ASSERT_NE(first, nullptr);
  const unsigned char* base = first->pData;
  int consumed = 0;
  for (int part : {300, 300, 300, 100}) {
    const tBuffer* b = m_sws->AllocateReadBuffer();
    ASSERT_EQ(b, first);
    EXPECT_EQ(b->pData, base + consumed);
    EXPECT_EQ(int{b->lNrUsed}, 1000 - consumed);
    EXPECT_EQ(b->pData[0], static_cast<unsigned char>(7 + consumed));
    m_sws->SubmitReadBuffer(part);
    consumed += part;
  }
  // Only the last part gave the record back: the one-record ring takes the next write.
  ASSERT_TRUE(Write(1000, 50));
  const tBuffer* next = m_sws->AllocateReadBuffer();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->pData[0], 50);
  EXPECT_EQ(int{next->lNrUsed}, 1000);

  m_sws->SubmitReadBuffer(600);
  EXPECT_EQ(RaisedEngineError([&] { m_sws->SubmitReadBuffer(500); }), "Read more than was available");
  // What was left is not handed out again; giving the empty rest back frees the record.
  const tBuffer* rest = m_sws->AllocateReadBuffer();
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(int{rest->lNrUsed}, 0);
  m_sws->SubmitReadBuffer(0);
  EXPECT_TRUE(Write(10, 1));
  EXPECT_EQ(RaisedEngineError([&] { m_sws->SubmitReadBuffer(-1); }), "");  // nothing taken: nothing to give back
}

TEST_F(Engine, ReinitBridgesProcessorsWithoutActiveStages) {
  Make(3, {eOE, ePGO, eDNS});
  ASSERT_EQ(m_sws->GetNrProcessors(), 5);  // ML | OE | PGO | DNS | MB
  auto successorOf = [&](int processor) {
    return m_sws->GetProcessor(processor)->GetCalculations().back()->GetSuccessor();
  };
  bool active[NR_CALCULATIONS] = {};
  active[eOE] = active[eDNS] = true;
  m_sws->EnableCalculations(active);
  m_sws->Reinit(false, false, eCalcSSE2, active, eRegular);
  EXPECT_EQ(m_sws->GetProcessor(2)->GetNrActiveCalc(), 0);
  EXPECT_EQ(successorOf(1), m_sws->GetProcessor(3));
  EXPECT_EQ(successorOf(4), &m_sws->GetOutputRing());

  active[eOE] = false;
  m_sws->EnableCalculations(active);
  m_sws->Reinit(false, false, eCalcSSE2, active, eRegular);
  EXPECT_EQ(successorOf(0), m_sws->GetProcessor(3));

  active[eOE] = active[ePGO] = true;
  m_sws->EnableCalculations(active);
  m_sws->Reinit(false, false, eCalcSSE2, active, eRegular);
  EXPECT_EQ(successorOf(0), m_sws->GetProcessor(1));
  EXPECT_EQ(successorOf(1), m_sws->GetProcessor(2));
}

TEST_F(Engine, LinesPassEveryProcessorThreadInOrder) {
  constexpr int kLine = 512;
  Make(3, {eOE, ePGO, eGAM});
  SetUpScan(kLine);
  m_sws->Start();
  constexpr int kLines = 200;
  qx::testing::CWatchdog watchdog("the lines to pass every processor");
  std::thread retriever([&] {
    for (int n = 0; n < kLines; ++n) ASSERT_TRUE(Write(kLine, static_cast<unsigned char>(n), n == kLines - 1));
  });
  int lines = 0;
  for (bool last = false; !last;) {
    tBuffer* b = m_sws->AllocateReadBuffer();
    ASSERT_NE(b, nullptr);
    if (b->lNrUsed > 0) {
      ASSERT_EQ(int{b->lNrUsed}, kLine);
      EXPECT_EQ(b->pData[0], static_cast<unsigned char>(lines));
      EXPECT_EQ(b->pData[kLine - 1], static_cast<unsigned char>(lines + kLine - 1));
      ++lines;
    }
    last = b->bLastBuffer;
    m_sws->SubmitReadBuffer(b->lNrUsed);
  }
  retriever.join();
  EXPECT_EQ(lines, kLines);
  EXPECT_TRUE(m_sws->Stop());
  EXPECT_TRUE(m_sws->IsIdle());
}

TEST_F(Engine, ChainWhoseProducerQuitsEarlyStillStops) {
  constexpr int kLine = 256;
  for (int nrProcessors : {1, 4}) {
    SCOPED_TRACE(nrProcessors);
    Make(nrProcessors, {eOE, ePGO, eGAM});
    SetUpScan(kLine);
    m_sws->Start();
    EXPECT_FALSE(m_sws->IsIdle());
    // More lines than all rings hold, no last buffer, nobody reading: every thread ends
    // up waiting on a ring.
    qx::testing::CWatchdog watchdog("the chain to stop with every thread waiting on a ring");
    std::thread retriever([&] {
      for (int n = 0; n < 100 && Write(kLine, 1); ++n) {
      }
    });
    EXPECT_TRUE(m_sws->Stop());
    retriever.join();
    EXPECT_TRUE(m_sws->IsIdle());
    m_sws.reset();  // rings and stages go with no thread left on them
  }
}

// A stage that ends the scan by its own check sends an error last buffer and reads on:
// the processors after it end on that buffer, and its later lines fill the next ring,
// which nobody reads any more, until its thread waits there for a free record. The stop
// must release it although that ring's own thread has already ended.
TEST_F(Engine, StopReleasesAStageThatEndedTheScanWithAnErrorAndReadsOn) {
  constexpr int kLine = 256;
  constexpr int kErrorLine = 5;
  Make(4, {eOE, ePGO, eGAM});
  int failing = -1;
  for (const CSWS::tPlacement& placed : m_sws->GetPlacement()) {
    if (placed.calc == ePGO) failing = placed.processor;
  }
  ASSERT_GE(failing, 0);
  ASSERT_LT(failing + 1, m_sws->GetNrProcessors());
  qx::testing::CScriptedStage* stage = nullptr;
  for (qx::testing::CScriptedStage* made : m_stages.m_Made) {
    if (made->GetType() == ePGO) stage = made;
  }
  ASSERT_NE(stage, nullptr);
  stage->m_ErrorBufferFromLine = kErrorLine;
  stage->m_ErrorBufferCode = qx::pipeline::kAscPatchPreLines;
  SetUpScan(kLine);
  m_sws->Start();
  qx::testing::CWatchdog watchdog("the engine to stop after a stage ended the scan with an error");
  // More lines than all rings hold and no last buffer: the data goes on after the error.
  std::thread retriever([&] {
    for (int n = 0; n < 1000 && Write(kLine, 1); ++n) {
    }
  });
  int lines = 0;
  tBuffer last{};
  for (bool end = false; !end;) {
    tBuffer* b = m_sws->AllocateReadBuffer();
    ASSERT_NE(b, nullptr);
    if (b->lNrUsed > 0) ++lines;
    end = b->bLastBuffer;
    if (end) last = *b;
    m_sws->SubmitReadBuffer(b->lNrUsed);
  }
  EXPECT_EQ(lines, kErrorLine - 1);
  EXPECT_EQ(last.ReturnVal, 2);
  EXPECT_EQ(last.ErrVal, qx::pipeline::kAscPatchPreLines);
  // The reader has its end and reads no more. The processor after the failing one takes
  // the first error buffer as its last and ends; the failing one fills that ring with
  // the next ones and then waits in it for a record.
  CBufferSystem& nextRing = m_sws->GetProcessor(failing + 1)->GetBufferSystem();
  EXPECT_TRUE(qx::testing::WaitUntil("the failing stage's thread to wait in the full next ring", [&] {
    return stage->m_NrErrorBuffers.load(std::memory_order_acquire) == nextRing.GetNrBuffers() + 1 &&
           nextRing.GetNrInside() > 0;
  }));
  EXPECT_TRUE(m_sws->GetProcessor(failing + 1)->IsIdle());
  EXPECT_FALSE(m_sws->GetProcessor(failing)->IsIdle());
  EXPECT_TRUE(m_sws->Stop());
  retriever.join();
  EXPECT_TRUE(m_sws->IsIdle());
  m_sws.reset();
}

TEST_F(Engine, LineLimitUsesOneOutputRecord) {
  Make(1, {}, eRegular, true);
  ASSERT_EQ(m_sws->GetOutputRing().GetNrBuffers(), 10);
  m_sws->SetMaxNrLines(500);
  EXPECT_EQ(m_sws->GetOutputRing().GetNrBuffers(), 1);
  m_sws->SetMaxNrLines(0);
  EXPECT_EQ(m_sws->GetOutputRing().GetNrBuffers(), 10);
}

TEST_F(Engine, EngineWithoutProcessorsIsIdleAndHasNoPadding) {
  CSWS sws(m_data.get(), &m_memory);
  EXPECT_TRUE(sws.IsIdle());
  EXPECT_EQ(sws.GetPadding(eScanLinePadding, eLeft), -1);
  EXPECT_TRUE(sws.Stop());
}

TEST_F(Engine, StartWithoutAThreadCallbackFailsInsteadOfHanging) {
  Make(2, {eGAM});
  SetUpScan(64);
  CPortThread::SetCallBacks(nullptr);
  EXPECT_EQ(RaisedEngineError([&] { m_sws->Start(); }), "Processor thread could not be started");
  EXPECT_TRUE(m_sws->IsIdle());
}

}  // namespace
