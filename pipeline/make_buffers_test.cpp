/*
 * Checks the last stage from both sides: a hand-driven predecessor writes lines into the window
 * the stage gives out, and a sink keeps the buffers the stage submits. The fixture's Line() plays
 * one step of that predecessor, allocate, fill, then Process(nullptr), and BufferLines() compares
 * the collected bytes with the pattern the lines were made from. SetUpScan() must come before the
 * first line, because it creates the sink and the stage and restarts the pattern. The final test
 * replaces the hand-driven predecessor with a real CCalcMakeLines.
 */
#include "pipeline/make_buffers.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "pipeline/buffer_codes.h"
#include "pipeline/make_lines.h"
#include "testing/design_data.h"
#include "testing/engine_error.h"
#include "testing/engine_log_file.h"
#include "testing/line_sink.h"

namespace {

using qx::testing::CLineSink;
using qx::testing::RaisedEngineError;
namespace codes = qx::pipeline;

std::uint8_t LineByte(int line, int k) { return static_cast<std::uint8_t>((line * 37 + k) % 253); }

// The defaults describe a plain data line without codes. `last` and `empty` are separate because a
// scan can end on a line with data as well as on an empty buffer.
struct tLine {
  int returnVal = 0;
  int errVal = 0;
  bool last = false;
  bool empty = false;
};

// A gray 8-bit line of three cameras, 1000 pixels in all.
CImPar ThreeCameraGrayLine() {
  // One colour of one byte makes 334 + 333 + 333 pixels the 1000 bytes of kIn; the two must change
  // together.
  CImPar p;
  p.m_iNrColors = 1;
  p.m_iBytesPerSample = 1;
  p.SetNrCam(3);
  p.SetPixelsPerCamera(0, 334);
  p.SetPixelsPerCamera(1, 333);
  p.SetPixelsPerCamera(2, 333);
  return p;
}

class MakeBuffers : public qx::testing::EngineLogFile {
 protected:
  MakeBuffers() : m_data(&m_listener) { qx::testing::FillScannerData(m_data, qx::testing::tDesignData{}); }

  // Lines of 1000 bytes (gray, 8 bits) into output buffers of sinkSize bytes.
  void SetUpScan(int height = 0, int sinkSize = 10000) {
    // Sink and stage are new on each call, so a test can run several scans without buffers or
    // codes of the previous one.
    m_sink = std::make_unique<CLineSink>(sinkSize);
    m_stage = std::make_unique<CCalcMakeBuffers>(nullptr);
    m_stage->SetSuccessor(m_sink.get());
    m_stage->Init(&m_data, false, false, false, eCalcNormal, false, eRegular);
    CImPar p = ThreeCameraGrayLine();
    ScanPar::DpiY(p) = 300;
    ScanPar::Height(p) = height;
    ASSERT_EQ(m_stage->SetupForScan(&p, nullptr), 0);
    m_line = 0;
  }

  // A predecessor in the same processor: takes the window, writes its line, runs the stage.
  void Line(const tLine& l = {}) {
    tBuffer* w = m_stage->AllocateWriteBuffer();
    ASSERT_NE(w, nullptr);
    // The window is one line long, however large the successor's buffer behind it is.
    ASSERT_EQ(int{w->lBufferSize}, kIn);
    if (!l.empty) {
      for (int k = 0; k < kIn; ++k) w->pData[k] = LineByte(m_line, k);
      w->lNrUsed = kIn;
      // Only lines with data advance the pattern, since an empty one leaves no bytes for
      // BufferLines() to match.
      ++m_line;
    }
    w->ReturnVal = l.returnVal;
    w->ErrVal = l.errVal;
    w->bLastBuffer = l.last;
    // Gives the scan a start time; the test of the missing start time bypasses this helper for
    // that reason.
    w->dTimeStamp = 1000.0;
    m_stage->Process(nullptr);
  }
  void Lines(int n) {
    for (int i = 0; i < n; ++i) Line();
  }
  void End(int returnVal = 0, int errVal = 0) { Line(tLine{returnVal, errVal, true, true}); }

  // The data of every buffer, which must be the lines in order, and their sizes.
  std::vector<int> BufferLines() const {
    std::vector<int> sizes;
    int line = 0;
    for (const auto& b : m_sink->Buffers()) {
      EXPECT_EQ(b.data.size() % kIn, 0u);
      for (std::size_t k = 0; k < b.data.size(); ++k) {
        if (b.data[k] != LineByte(line + static_cast<int>(k / kIn), static_cast<int>(k % kIn))) {
          ADD_FAILURE() << "byte " << k << " of a buffer holding line " << line;
          // One failure per buffer is enough: after a shift nearly every later byte would differ
          // as well.
          break;
        }
      }
      line += static_cast<int>(b.data.size() / kIn);
      sizes.push_back(static_cast<int>(b.data.size() / kIn));
    }
    return sizes;
  }

  static constexpr int kIn = 1000;
  // Declared before m_data, whose constructor receives its address: members are built in this
  // order and destroyed in reverse, so the listener outlives the data.
  qx::testing::CountingListener m_listener;
  CScannerData m_data;
  std::unique_ptr<CLineSink> m_sink;
  std::unique_ptr<CCalcMakeBuffers> m_stage;
  int m_line = 0;
};

// The sink's 10000 bytes hold ten lines. The tenth fills the buffer, and only the request for an
// eleventh window submits it.
TEST_F(MakeBuffers, FullBufferGoesOnOnlyWhenTheNextLineAsksForRoom) {
  SetUpScan();
  Lines(10);
  EXPECT_TRUE(m_sink->Buffers().empty()) << "exactly full is not yet handed on";
  ASSERT_NE(m_stage->AllocateWriteBuffer(), nullptr);
  ASSERT_EQ(m_sink->Buffers().size(), 1u);
  const auto& h = m_sink->Buffers()[0];
  EXPECT_FALSE(h.bLastBuffer);
  EXPECT_EQ(int{h.lNrUsed}, 10 * kIn);
  EXPECT_EQ(BufferLines(), (std::vector<int>{10}));
}

TEST_F(MakeBuffers, LineLimitSetsTheLinesPerBuffer) {
  // 1 << 20 bytes hold 1048 lines, so the line limit and not the buffer size decides when a buffer
  // goes on.
  SetUpScan(0, 1 << 20);
  m_stage->SetMaxNrLines(0);
  EXPECT_EQ(m_stage->GetMaxSize(), 200 * kIn);
  m_stage->SetMaxNrLines(3);
  EXPECT_EQ(m_stage->GetMaxSize(), 3 * kIn);
  Lines(7);
  End();
  EXPECT_EQ(BufferLines(), (std::vector<int>{3, 3, 1, 0}));
  EXPECT_TRUE(m_sink->Buffers().back().bLastBuffer);
}

TEST_F(MakeBuffers, LinesBeyondTheHeightAreNeitherAddedNorCounted) {
  SetUpScan(100, 1 << 20);
  Lines(105);
  End();
  tProcessedInfo info;
  m_stage->GetProcessedInfo(&info);
  EXPECT_EQ(info.NrLines, 100);
  EXPECT_EQ(info.NrBytes, 100 * kIn);
  const auto sizes = BufferLines();
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], 100);
}

// Each scan: its lines, then the buffers the reader gets (lines per buffer) and the codes
// of the one last buffer. Data buffers never carry codes.
struct CodesCase {
  // `buffers` includes the final 0 of the empty last buffer; `returnVal` and `errVal` are the
  // codes expected on that buffer.
  const char* name;
  int height;
  std::vector<tLine> lines;
  std::vector<int> buffers;
  int returnVal, errVal;
};

TEST_F(MakeBuffers, ReaderGetsOrdinaryBuffersThenOneEmptyLastBufferWithTheScansFirstCodes) {
  const tLine plain{};
  const tLine kplate{2, 0xE009};
  const CodesCase cases[] = {
      {"last line with data and the stage error", 0, {plain, plain, tLine{2, 0xE000, true}}, {3, 0}, 2, 0xE000},
      {"mid-scan error, clean end", 0, {plain, kplate, plain, plain, tLine{0, 0, true, true}}, {4, 0}, 2, 0xE009},
      {"error on a line beyond the height", 2, {plain, plain, plain, kplate, tLine{0, 0, true, true}}, {2, 0}, 2,
       0xE009},
      {"first error kept over the end's", 0, {kplate, plain, tLine{2, 0xE000, true, true}}, {2, 0}, 2, 0xE009},
      {"no data and the end marker", 0, {tLine{0, codes::kAscEndOfData, true, true}}, {0}, codes::kCheckCondition,
       codes::kAscNoDataInScan},
      {"empty last while the open buffer is empty", 0, {tLine{0, 0, true, true}}, {0}, 0, 0},
  };
  for (const CodesCase& c : cases) {
    SetUpScan(c.height, 1 << 20);
    for (const tLine& l : c.lines) Line(l);
    EXPECT_EQ(BufferLines(), c.buffers) << c.name;
    const auto& buffers = m_sink->Buffers();
    ASSERT_FALSE(buffers.empty()) << c.name;
    // Every buffer but the final one is checked here; writing i + 1 < size avoids subtracting from
    // an unsigned size.
    for (std::size_t i = 0; i + 1 < buffers.size(); ++i) {
      EXPECT_FALSE(buffers[i].bLastBuffer) << c.name;
      EXPECT_EQ(buffers[i].ReturnVal, 0) << c.name;
      EXPECT_EQ(buffers[i].ErrVal, 0) << c.name;
    }
    const auto& last = buffers.back();
    EXPECT_TRUE(last.bLastBuffer) << c.name;
    EXPECT_EQ(int{last.lNrUsed}, 0) << c.name;
    EXPECT_EQ(int{last.ReturnVal}, c.returnVal) << c.name;
    EXPECT_EQ(int{last.ErrVal}, c.errVal) << c.name;
  }
}

TEST_F(MakeBuffers, ExactlyFullBufferThenTheEndGivesASeparateEmptyLastBuffer) {
  SetUpScan();
  Lines(10);
  End();
  EXPECT_EQ(BufferLines(), (std::vector<int>{10, 0}));
  EXPECT_TRUE(m_sink->Buffers()[1].bLastBuffer);
}

TEST_F(MakeBuffers, FirstInItsProcessorCopiesTheLineFromTheRing) {
  SetUpScan();
  std::vector<std::uint8_t> line(kIn);
  for (int k = 0; k < kIn; ++k) line[static_cast<std::size_t>(k)] = LineByte(0, k);
  tBuffer ring;
  ring.pData = line.data();
  ring.lBufferSize = ring.lNrUsed = kIn;
  ring.dTimeStamp = 500.0;
  // A pointer other than the window makes the stage copy the line into a window itself.
  m_stage->Process(&ring);
  tBuffer end;
  end.bLastBuffer = true;
  m_stage->Process(&end);
  EXPECT_EQ(BufferLines(), (std::vector<int>{1, 0}));

  tBuffer tooLong;
  std::vector<std::uint8_t> big(2 * kIn);
  tooLong.pData = big.data();
  tooLong.lBufferSize = tooLong.lNrUsed = 2 * kIn;
  // A fresh scan is needed because the end buffer above closed the first one.
  SetUpScan();
  EXPECT_EQ(RaisedEngineError([&] { m_stage->Process(&tooLong); }), "CCalcMakeBuffers: line longer than the input line");
}

TEST_F(MakeBuffers, LineThatNoOutputBufferHoldsEndsTheScanOnceWithAnError) {
  // A 500-byte buffer cannot take a 1000-byte line even when empty, so waiting for the next buffer
  // would not help.
  SetUpScan(0, kIn / 2);
  EXPECT_EQ(RaisedEngineError([&] { m_stage->AllocateWriteBuffer(); }),
            "CCalcMakeBuffers: a line does not fit an output buffer");
  // The error is raised only after the last buffer has gone out, so the reader still gets its end
  // of scan.
  ASSERT_EQ(m_sink->Buffers().size(), 1u);
  const auto& last = m_sink->Buffers()[0];
  EXPECT_TRUE(last.bLastBuffer);
  EXPECT_EQ(int{last.ReturnVal}, codes::kCheckCondition);
  EXPECT_EQ(int{last.ErrVal}, codes::kAscStageError);
  // The error buffer a processor then injects finds no window: the reader has its end.
  EXPECT_EQ(m_stage->AllocateWriteBuffer(), nullptr);
  tBuffer injected;
  injected.bLastBuffer = true;
  m_stage->Process(&injected);
  EXPECT_EQ(m_sink->Buffers().size(), 1u);
}

TEST_F(MakeBuffers, EndOfScanSummaryText) {
  // Three lines at 300 dpi are 0.01 inch, which the summary shows as 0. T and <speeds> stand where
  // the run-dependent times and speeds would be.
  SetUpScan(3);
  Lines(3);
  End();
  const std::string expected =
      "STOP TIMING OF SCAN IN CALCMAKEBUFFERS:\n"
      "  Scanned 3000 (bytes) in T (seconds) (number of bytes per line: 1000)\n"
      "  And : 3 (lines) at 300 (dpi in transport direction)\n"
      "  Or : 0 (inch) in transport direction\n"
      "  In Gray Tone \n"
      "  <speeds>\n"
      "     Exact match: m_NrLines: 3, m_ImParsInput.height: 3\n";
  EXPECT_EQ(ScanSummary("STOP TIMING OF SCAN IN CALCMAKEBUFFERS:").substr(0, expected.size()), expected);
}

TEST_F(MakeBuffers, EndOfScanSummaryAndTheMissingStartTime) {
  SetUpScan(3);
  Lines(3);
  End();
  const std::string log = Text();
  EXPECT_NE(log.find("STOP TIMING OF SCAN IN CALCMAKEBUFFERS:"), std::string::npos);
  EXPECT_NE(log.find("  And : 3 (lines) at 300 (dpi in transport direction)"), std::string::npos);
  EXPECT_NE(log.find("     Exact match: m_NrLines: 3, m_ImParsInput.height: 3"), std::string::npos);

  SetUpScan();
  tBuffer* w = m_stage->AllocateWriteBuffer();
  w->bLastBuffer = true;  // no line with a time stamp came
  m_stage->Process(nullptr);
  EXPECT_NE(Text().find("Warning: start time < 0. No speed calculation in CCalcMakeBuffers"), std::string::npos);
}

TEST_F(MakeBuffers, RefusesAPrecisionChange) {
  // A local stage without a successor is enough, since Init itself raises the error.
  CCalcMakeBuffers stage(nullptr);
  EXPECT_EQ(RaisedEngineError([&] { stage.Init(&m_data, false, false, true, eCalcNormal, false, eRegular); }),
            "No up/downgrade 8/16 Bit modes done by CCalcMakeBuffers");
}

TEST_F(MakeBuffers, LinesOfTheFirstStageGoStraightIntoTheWindowWhenNoOtherStageRuns) {
  m_sink = std::make_unique<CLineSink>(10 * kIn);
  CCalcMakeLines first(nullptr);
  CCalcMakeBuffers last(nullptr);
  first.SetSuccessor(&last);
  last.SetSuccessor(m_sink.get());
  first.Init(&m_data, false, false, false, eCalcNormal, false, eRegular);
  last.Init(&m_data, false, false, false, eCalcNormal, false, eRegular);
  CImPar p = ThreeCameraGrayLine();
  // Only the first stage is set up here; the test relies on that call reaching its successor.
  ASSERT_EQ(first.SetupForScan(&p, nullptr), 0);
  std::vector<std::uint8_t> raw(13 * kIn);
  for (int line = 0; line < 13; ++line) {
    for (int k = 0; k < kIn; ++k) raw[static_cast<std::size_t>(line * kIn + k)] = LineByte(line, k);
  }
  tBuffer b;
  b.pData = raw.data();
  b.lBufferSize = b.lNrUsed = 13 * kIn;
  // The 13 lines arrive in one raw buffer with no remainder. The first stage asks for a window per
  // line, so the eleventh request submits ten lines and the end buffer brings out the other three.
  first.Process(&b);
  tBuffer end;
  end.bLastBuffer = true;
  first.Process(&end);
  EXPECT_EQ(BufferLines(), (std::vector<int>{10, 3, 0}));
  EXPECT_TRUE(m_sink->Buffers().back().bLastBuffer);
}

}  // namespace
