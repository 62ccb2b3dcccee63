// Whole chains on processor threads: raw buffers from a retriever thread go through the
// first stage, stages on one or more processors and the last stage into the engine's
// output ring, which the test reads as the emulated READ would.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/buffer_system.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "pipeline/buffer_codes.h"
#include "pipeline/make_buffers.h"
#include "pipeline/make_lines.h"
#include "pipeline/parallel.h"
#include "pipeline/processor.h"
#include "runtime/port_thread.h"
#include "testing/design_data.h"
#include "testing/engine_log_file.h"
#include "testing/raw_stream.h"
#include "testing/scripted_stage.h"
#include "testing/settings_folders.h"
#include "testing/thread_callback.h"

namespace {

using qx::testing::CScriptedStage;

using tRaw = qx::testing::tRawBuffer;
// Gives the byte at a position of the raw stream; the retriever writes with it and StreamLines
// predicts with it, so no copy of the input is kept.
constexpr auto StreamByte = qx::testing::RawStreamByte;

// Records the rewind and sub-mode values each line arrives with, as a later stage sees them.
class CHeaderTap : public CScriptedStage {
 public:
  CHeaderTap() : CScriptedStage(eLIN, "CCalcLinearity:") {}
  using CCalculation::Process;
  void Process(const tBuffer* in, bool bAlloc, bool bRepeat) override {
    // The header is copied before the base class handles the buffer; a null pointer stands for the
    // stage's own m_Buffer. Buffers without bytes are not recorded, so an index into the vectors
    // is a line number.
    const tBuffer source = in != nullptr ? *in : m_Buffer;
    if (source.lNrUsed > 0) {
      m_Rewinds.push_back(int{source.NrLineDelayLinesReset});
      m_Exposures.push_back(int{source.UsedExposuresPerLine});
    }
    CScriptedStage::Process(in, bAlloc, bRepeat);
  }
  std::vector<int> m_Rewinds;
  std::vector<int> m_Exposures;
};

// Copies each line with two parallel workers, one half each, as a per-camera stage
// works; the job of worker 1 can be made to fail on a given line.
class CParallelCopy : public CScriptedStage {
 public:
  CParallelCopy() : CScriptedStage(eDNS, "CCalcDenoise:") {}
  // Counts from 1, because m_Lines goes up before the jobs start; 0 therefore fails no line.
  int m_FailJobOnLine = 0;

 protected:
  void IndividualInit(bool) override {
    IndividualReinit();
    InitParallel(2);
  }
  void InitParallel(int n) override { CParallel::Setup(m_Workers, Job, this, "SWS.DNS", n); }
  bool IndividualProcessor(const unsigned char* line, bool, bool*) override {
    // Both members must be set before the workers start: the jobs read the line pointer and the
    // line number from the stage.
    m_pLine = line;
    ++m_Lines;
    CParallel::Process(m_Workers);
    return false;
  }

 private:
  static void Job(void* argument, int index) {
    auto* stage = static_cast<CParallelCopy*>(argument);
    if (index == 1 && stage->m_Lines == stage->m_FailJobOnLine) throw "parallel job failed";
    if (stage->m_pBufOut == nullptr) return;
    // The half-open ranges meet without gap or overlap, so the jobs need no lock: 300 bytes split
    // into 0 to 150 and 150 to 300, and 301 would split at 150 too.
    const int bytes = ScanPar::BytesPerLine(stage->m_ImParsOutput);
    const int start = index * bytes / 2;
    const int end = (index + 1) * bytes / 2;
    std::memcpy(stage->m_pBufOut->pData + start, stage->m_pLine + start, static_cast<std::size_t>(end - start));
  }

  std::list<CParallel> m_Workers;
  const unsigned char* m_pLine = nullptr;
  int m_Lines = 0;
};

// A zero height or maxNrLines sets no limit, and a zero padding adds nothing. A padding of 16 is a
// multiple to fill up to, not a count of bytes: 300 bytes a line become 304.
struct tScan {
  int leftPadding = 0;
  int rightPadding = 0;
  int height = 0;
  int maxNrLines = 0;
  std::vector<tRaw> raws;
};

// What the reader of the output ring received.
struct tRead {
  std::vector<std::uint8_t> data;
  // Run stops at the first last buffer, so this is 1, or 0 when the ring ended without one. The
  // two codes below are taken from that buffer alone.
  int nrLastBuffers = 0;
  int returnVal = 0;
  int errVal = 0;
};

// Build makes the chain and Run sends one scan through it. Build appends to m_processors, so a
// test clears the vector before building the next chain; that also destroys the stages, and m_tap
// is valid again only after the new Build.
class Chain : public qx::testing::EngineLogFile {
 protected:
  static constexpr int kPixels = 100;  // per camera, gray 8-bit: 300 bytes a line

  Chain() : m_data(&m_listener) {
    qx::testing::FillScannerData(m_data, qx::testing::tDesignData{});
    CPortThread::SetCallBacks(qx::testing::StartStdThread);
  }
  // This body runs before the members are destroyed, so the processors go without the callback;
  // Run has stopped their threads by then.
  ~Chain() override { CPortThread::SetCallBacks(nullptr); }

  // Stages: first, a copying stage, the header tap, the last; `split` gives how many
  // stages each processor holds, in order (sums to 4).
  // middle, when given, takes the copying stage's place.
  void Build(const std::vector<int>& split, const tScan& scan, int failOnLine = 0, CCalculation* middle = nullptr) {
    auto* first = new CCalcMakeLines(nullptr);
    CCalculation* copy = middle;
    if (copy == nullptr) {
      auto* scripted = new CScriptedStage(eCD, "CCalcCamDelay:");
      scripted->m_FailOnLine = failOnLine;
      copy = scripted;
    }
    m_tap = new CHeaderTap;
    auto* last = new CCalcMakeBuffers(nullptr);
    std::vector<CCalculation*> stages = {first, copy, m_tap, last};
    std::size_t next = 0;
    for (std::size_t p = 0; p < split.size(); ++p) {
      m_processors.push_back(std::make_unique<CProcessor>(static_cast<int>(p)));
      // The stages go out in chain order: {2, 2} puts the first and the copying stage on processor
      // 0, the tap and the last stage on processor 1.
      for (int i = 0; i < split[p]; ++i) m_processors.back()->AddCalculation(stages[next++]);
    }
    ASSERT_EQ(next, stages.size());
    m_processors.front()->SetFirstProcessor();
    for (std::size_t p = 0; p < m_processors.size(); ++p) {
      m_processors[p]->SetSuccessor(p + 1 < m_processors.size() ? static_cast<CUnit*>(m_processors[p + 1].get())
                                                                : static_cast<CUnit*>(&m_output));
    }
    m_output.SetSharedMemory(&m_memory);
    m_output.Init(nullptr, false, eCalcNormal, false, 3, 4096);
    // These are shared by the Init calls, which run from front to back, so what one processor
    // enters is there for the next.
    bool chain16 = false;
    bool added[NR_CALCULATIONS] = {};
    bool enable[NR_CALCULATIONS];
    for (bool& e : enable) e = true;
    for (auto& p : m_processors) {
      p->Init(&m_data, false, false, &chain16, eCalcNormal, 4, 1 << 16, added, &m_memory, eRegular);
      ASSERT_TRUE(p->EnableCalculations(enable));
      p->SetPadding(eScanLinePadding, eLeft, scan.leftPadding);
      p->SetPadding(eScanLinePadding, eRight, scan.rightPadding);
    }
    CImPar in;
    in.m_iNrColors = 1;
    in.m_iBytesPerSample = 1;
    in.SetNrCam(m_data.GetNrCam());
    for (int c = 0; c < m_data.GetNrCam(); ++c) in.SetPixelsPerCamera(c, kPixels);
    ScanPar::DpiY(in) = 300;
    ScanPar::Height(in) = scan.height;
    ASSERT_EQ(m_processors.front()->SetupForScan(&in, nullptr), 0);
    for (auto& p : m_processors) {
      p->SetMaxNrLines(scan.maxNrLines);
      p->ResetBufferSystem();
    }
    m_output.ResetBufferSystem();
    CImPar padded;
    m_processors.front()->GetInputParameters(&padded);
    // The set-up has added the padding to the line length by now. With padding in front m_in is
    // 304 and m_offset is 304 - 300 = 4; with padding behind the offset stays 0, as the image
    // bytes come first.
    m_in = ScanPar::BytesPerLine(padded);
    m_offset = scan.leftPadding > 0 ? m_in - kOut : 0;
  }

  // Runs the scan: a retriever thread writes the raw buffers, the processors run, and
  // this thread reads the output ring up to its last buffer; then every thread has ended.
  tRead Run(const tScan& scan) {
    // The processors run before the first buffer is written, and this thread reads while the
    // retriever writes, so a scan larger than the rings can pass.
    for (auto& p : m_processors) p->Start();
    std::thread retriever([this, &scan] {
      // Runs on across the buffers, so the stream does not depend on where it is cut.
      std::int64_t position = 0;
      for (const tRaw& raw : scan.raws) {
        tBuffer* b = m_processors.front()->AllocateWriteBuffer();
        if (b == nullptr) return;  // the chain stopped taking data
        for (int i = 0; i < raw.bytes; ++i) b->pData[i] = StreamByte(position + i);
        position += raw.bytes;
        b->lNrUsed = raw.bytes;
        b->bLastBuffer = raw.last;
        b->ReturnVal = raw.returnVal;
        b->ErrVal = raw.errVal;
        b->NrLineDelayLinesReset = raw.rewind;
        b->UsedExposuresPerLine = raw.exposures;
        m_processors.front()->SubmitWriteBuffer();
      }
    });
    tRead read;
    for (;;) {
      tBuffer* b = m_output.AllocateReadBuffer();
      if (b == nullptr) break;
      read.data.insert(read.data.end(), b->pData, b->pData + b->lNrUsed);
      // Read before the buffer is given back, since its writer may then fill it again.
      const bool last = b->bLastBuffer;
      if (last) {
        ++read.nrLastBuffers;
        read.returnVal = b->ReturnVal;
        read.errVal = b->ErrVal;
      }
      m_output.SubmitReadBuffer();
      if (last) break;
    }
    retriever.join();
    for (auto& p : m_processors) EXPECT_TRUE(p->Stop()) << "processor " << p->GetID() << " still runs";
    for (auto& p : m_processors) EXPECT_TRUE(p->IsIdle());
    return read;
  }

  // Lines 0 .. count-1 of the raw stream, unpadded.
  std::vector<std::uint8_t> StreamLines(int count) const {
    std::vector<std::uint8_t> lines;
    for (int i = 0; i < count; ++i) {
      for (int k = 0; k < kOut; ++k) lines.push_back(StreamByte(static_cast<std::int64_t>(i) * m_in + m_offset + k));
    }
    return lines;
  }

  static constexpr int kOut = 3 * kPixels;
  qx::testing::ScopedSettingsFolders m_folders;
  qx::testing::CountingListener m_listener;
  CScannerData m_data;
  CSharedMemory m_memory{0, "test"};
  // Declared before the processors: the last processor writes into it until it ends.
  CBufferSystem m_output{"SWS"};
  std::vector<std::unique_ptr<CProcessor>> m_processors;
  CHeaderTap* m_tap = nullptr;  // owned by its processor
  int m_in = 0;
  int m_offset = 0;
};

// The first split runs the four stages on one processor and gives the bytes the others are
// compared with. Each split must add up to 4, which Build asserts.
const std::vector<std::vector<int>> kSplits = {{4}, {2, 2}, {1, 1, 1, 1}};

std::string SplitName(const std::vector<int>& split) { return std::to_string(split.size()) + " processors"; }

struct tChainCase {
  const char* name;
  tScan scan;
  int lines;  // lines the reader gets
};

TEST_F(Chain, RawBuffersComeOutAsPackedLinesAndOneEmptyLastBufferOnAnyNumberOfProcessors) {
  const int in = kOut;
  std::vector<tRaw> empties;
  for (int i = 0; i < 250; ++i) empties.push_back(tRaw{});
  tScan manyEmpty;
  // The empty buffers lie between two runs of lines and are enough for the two log messages looked
  // for at the end; the lines around them must still come through.
  manyEmpty.raws = {tRaw{3 * in}};
  manyEmpty.raws.insert(manyEmpty.raws.end(), empties.begin(), empties.end());
  manyEmpty.raws.push_back(tRaw{2 * in});
  manyEmpty.raws.push_back(tRaw{0, true});
  // A half line at the end of the scan is dropped, 3.5 lines giving 3, but a half line followed by
  // more data is completed: 2.5 + 2.5 gives 5. The height cuts ten lines to 7, whereas a line
  // limit of 4 lets two buffers of four lines through as 8.
  const tChainCase cases[] = {
      {"whole lines", {0, 0, 0, 0, {tRaw{4 * in}, tRaw{4 * in}, tRaw{4 * in}, tRaw{0, true}}}, 12},
      {"padding in front", {16, 0, 0, 0, {tRaw{5 * 304}, tRaw{0, true}}}, 5},
      {"padding behind", {0, 16, 0, 0, {tRaw{5 * 304}, tRaw{0, true}}}, 5},
      {"3.5 lines", {0, 0, 0, 0, {tRaw{3 * in + in / 2}, tRaw{0, true}}}, 3},
      {"2.5 + 2.5 lines", {0, 0, 0, 0, {tRaw{2 * in + in / 2}, tRaw{2 * in + in / 2}, tRaw{0, true}}}, 5},
      {"height limit", {0, 0, 7, 0, {tRaw{10 * in}, tRaw{0, true}}}, 7},
      {"line limit", {0, 0, 0, 4, {tRaw{4 * in}, tRaw{4 * in}, tRaw{0, true}}}, 8},
      {"250 empty buffers", manyEmpty, 5},
      {"last buffer with data", {0, 0, 0, 0, {tRaw{2 * in}, tRaw{3 * in, true}}}, 5},
  };
  for (const tChainCase& c : cases) {
    std::vector<std::uint8_t> serial;
    for (const auto& split : kSplits) {
      m_processors.clear();
      Build(split, c.scan);
      const tRead read = Run(c.scan);
      EXPECT_EQ(read.nrLastBuffers, 1) << c.name << ", " << SplitName(split);
      EXPECT_EQ(read.returnVal, 0) << c.name << ", " << SplitName(split);
      EXPECT_EQ(read.errVal, 0) << c.name << ", " << SplitName(split);
      EXPECT_EQ(read.data.size(), static_cast<std::size_t>(c.lines) * kOut) << c.name << ", " << SplitName(split);
      EXPECT_TRUE(read.data == StreamLines(c.lines)) << c.name << ", " << SplitName(split);
      if (serial.empty()) serial = read.data;
      EXPECT_TRUE(read.data == serial) << c.name << ": " << SplitName(split) << " differ from one";
    }
  }
  EXPECT_NE(Text().find("SW-scanner has not received image data in the last 101 buffers"), std::string::npos);
  EXPECT_NE(Text().find("SW-scanner has not received image data in the last 200 buffers"), std::string::npos);
}

TEST_F(Chain, RewindAndSubModeReachTheFirstLineAfterThem) {
  // After the byte count and the last flag the fields are the two codes, the rewind and the
  // exposures. The 7 comes in an empty buffer and must wait for the first line of the next one.
  const tScan scan{0, 0, 0, 0, {tRaw{0, false, 0, 0, 0, 7}, tRaw{20 * kOut, false, 0, 0, 12}, tRaw{0, true}}};
  for (const auto& split : kSplits) {
    m_processors.clear();
    Build(split, scan);
    const tRead read = Run(scan);
    EXPECT_EQ(read.data, StreamLines(20)) << SplitName(split);
    ASSERT_EQ(m_tap->m_Rewinds.size(), 20u) << SplitName(split);
    EXPECT_EQ(m_tap->m_Rewinds[0], 12);
    EXPECT_EQ(m_tap->m_Rewinds[1], 0);
    EXPECT_EQ(m_tap->m_Exposures[0], 7);
    EXPECT_EQ(m_tap->m_Exposures[1], -1);
    tProcessedInfo first, last;
    m_processors.front()->GetProcessedInfo(&first, &last);
    // The 12 lines repeated after the rewind are taken off the 20 received, which leaves 8.
    EXPECT_EQ(first.NrLines, 8) << "repeated lines after the rewind are not counted";
  }
}

TEST_F(Chain, StageErrorEndsTheScanWithTheStageErrorCodesAndEveryThread) {
  std::vector<tRaw> raws;
  for (int i = 0; i < 30; ++i) raws.push_back(tRaw{4 * kOut});
  raws.push_back(tRaw{0, true});
  const tScan scan{0, 0, 0, 0, raws};
  for (const auto& split : kSplits) {
    m_processors.clear();
    Build(split, scan, 10);
    const tRead read = Run(scan);
    EXPECT_EQ(read.nrLastBuffers, 1) << SplitName(split);
    EXPECT_EQ(read.returnVal, qx::pipeline::kCheckCondition) << SplitName(split);
    EXPECT_EQ(read.errVal, qx::pipeline::kAscStageError) << SplitName(split);
    // Up to nine lines precede the failing tenth, and fewer may reach the reader. The size is
    // asserted first because std::equal would read past the end of StreamLines(9) if more had
    // come.
    ASSERT_LE(read.data.size(), static_cast<std::size_t>(9) * kOut) << SplitName(split);
    EXPECT_TRUE(std::equal(read.data.begin(), read.data.end(), StreamLines(9).begin())) << SplitName(split);
  }
}

TEST_F(Chain, MidScanFailureOnALineIsWhatTheReaderGetsAtTheEnd) {
  // The K-plate dark level failing on one line mid-scan, then a clean end.
  const tScan scan{0, 0, 0, 0, {tRaw{3 * kOut}, tRaw{2 * kOut, false, 2, 0xE009}, tRaw{3 * kOut}, tRaw{0, true}}};
  for (const auto& split : kSplits) {
    m_processors.clear();
    Build(split, scan);
    const tRead read = Run(scan);
    // The buffer with the codes keeps its two lines, so 3 + 2 + 3 = 8 lines arrive; the codes are
    // held until the last buffer, although that one came in with none.
    EXPECT_EQ(read.data, StreamLines(8)) << SplitName(split);
    EXPECT_EQ(read.returnVal, 2) << SplitName(split);
    EXPECT_EQ(read.errVal, 0xE009) << SplitName(split);
  }
}

TEST_F(Chain, StageWithParallelWorkersGivesTheSerialBytesAndItsJobErrorEndsTheScan) {
  std::vector<tRaw> raws;
  for (int i = 0; i < 10; ++i) raws.push_back(tRaw{3 * kOut});
  raws.push_back(tRaw{0, true});
  const tScan scan{0, 0, 0, 0, raws};
  for (const auto& split : kSplits) {
    m_processors.clear();
    Build(split, scan, 0, new CParallelCopy);
    const tRead read = Run(scan);
    EXPECT_EQ(read.nrLastBuffers, 1) << SplitName(split);
    EXPECT_EQ(read.errVal, 0) << SplitName(split);
    EXPECT_TRUE(read.data == StreamLines(30)) << SplitName(split);

    m_processors.clear();
    auto* failing = new CParallelCopy;
    failing->m_FailJobOnLine = 5;
    Build(split, scan, 0, failing);
    const tRead failed = Run(scan);
    EXPECT_EQ(failed.nrLastBuffers, 1) << SplitName(split);
    EXPECT_EQ(failed.returnVal, qx::pipeline::kCheckCondition) << SplitName(split);
    EXPECT_EQ(failed.errVal, qx::pipeline::kAscStageError) << SplitName(split);
    ASSERT_LE(failed.data.size(), static_cast<std::size_t>(4) * kOut) << SplitName(split);
    EXPECT_TRUE(std::equal(failed.data.begin(), failed.data.end(), StreamLines(4).begin())) << SplitName(split);
  }
}

}  // namespace
