/*
 * Compares the scalar and SSE2 loads with a plain reference model, first as free functions and
 * then inside a CCalcPerf stage. The function tests cover the copy-only loads, a single block, and
 * line lengths around the block size. The stage tests send one line through Process into a sink:
 * one fills its buffer exactly, the other is longer than the output buffer and has to be refused.
 */
#include "pipeline/calc_perf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "testing/design_data.h"
#include "testing/engine_log_file.h"
#include "testing/line_sink.h"

namespace {

using qx::pipeline::PerfLoadScalar;
using qx::pipeline::PerfLoadSse2;

// The load as first described: whole 16-byte blocks, reading and writing up to 15 bytes
// past the line, here into 16 spare bytes; only the line's bytes are compared.
std::vector<std::uint8_t> Reference(const std::vector<std::uint8_t>& line, int load) {
  const int b = static_cast<int>(line.size());
  std::vector<std::uint8_t> in(line), out(line);
  in.resize(line.size() + 16, 0xEE);
  out.resize(line.size() + 16, 0xEE);
  // Runs load - 8 rounds, so load 9 gives exactly one and loads up to 8 none.
  for (int i = 0; i + 8 < load; ++i) {
    // The start wraps at the line length, so a block begins at byte b - 1 at the latest and ends
    // within the 16 spare bytes.
    const int o = i % b;
    for (int w = 0; w < 4; ++w) {
      std::uint32_t v = 0;
      std::memcpy(&v, &in[static_cast<std::size_t>(o + 4 * w)], 4);
      v = static_cast<std::uint32_t>(v * 2u);
      std::memcpy(&out[static_cast<std::size_t>(o + 4 * w)], &v, 4);
    }
  }
  out.resize(line.size());
  return out;
}

TEST(PerfLoad, LoadUpToEightIsAPlainCopy) {
  for (int load : {-5, 0, 8}) {
    // The output starts as a copy because the load functions expect one. 0x81 has its top and
    // bottom bits set, so a single doubling would change it.
    std::vector<std::uint8_t> in(40, 0x81), out(in);
    PerfLoadScalar(in.data(), out.data(), 40, load);
    PerfLoadSse2(in.data(), out.data(), 40, load);
    EXPECT_EQ(out, in) << load;
  }
}

TEST(PerfLoad, LoadNineDoublesOnlyTheFirstSixteenBytes) {
  std::vector<std::uint8_t> in(64);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(0x11 * (i % 7) + 1);
  // A word with only its top and bottom bits set becomes 2.
  const std::uint8_t word[4] = {0x01, 0x00, 0x00, 0x80};
  std::memcpy(in.data() + 4, word, 4);
  for (auto load : {&PerfLoadScalar, &PerfLoadSse2}) {
    std::vector<std::uint8_t> out(in);
    load(in.data(), out.data(), 64, 9);
    const std::uint8_t two[4] = {0x02, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(out.data() + 4, two, 4), 0);
    // Load 9 is one round at offset 0, so bytes from 16 on must still be the copy.
    for (int i = 16; i < 64; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)], in[static_cast<std::size_t>(i)]) << i;
    EXPECT_EQ(out, Reference(in, 9));
  }
}

TEST(PerfLoad, ScalarAndVectorMatchTheWholeBlockLoadInsideTheLine) {
  std::mt19937 random(37);
  // Lines shorter than a block, around it, and long ones the load passes several times;
  // each line sits in a block of exactly its size, so a read or write past it shows.
  for (int bytes : {1, 3, 15, 16, 17, 31, 100, 1000}) {
    // The loads give 1, 2, 16, 17, 192 and 2492 rounds. 16 and 17 rounds pass once over lines of
    // just those lengths, and 2492 rounds wrap twice even on the 1000-byte line.
    for (int load : {9, 10, 24, 25, 200, 2500}) {
      std::vector<std::uint8_t> in(static_cast<std::size_t>(bytes));
      for (auto& v : in) v = static_cast<std::uint8_t>(random());
      std::vector<std::uint8_t> scalar(in), vector(in);
      PerfLoadScalar(in.data(), scalar.data(), bytes, load);
      PerfLoadSse2(in.data(), vector.data(), bytes, load);
      const auto want = Reference(in, load);
      EXPECT_EQ(scalar, want) << bytes << " bytes, load " << load;
      EXPECT_EQ(vector, want) << bytes << " bytes, load " << load;
    }
  }
}

class CalcPerfTest : public qx::testing::EngineLogFile {
 protected:
  // The scanner data takes the listener's address, so m_listener has to stay declared before
  // m_data: it is then built first and destroyed last.
  CalcPerfTest() : m_data(&m_listener) { qx::testing::FillScannerData(m_data, qx::testing::tDesignData{}); }
  qx::testing::CountingListener m_listener;
  CScannerData m_data;
};

TEST_F(CalcPerfTest, StagePassesALineThatFillsItsBlockWithoutReadingPastIt) {
  for (eCalcMode mode : {eCalcNormal, eCalcSSE2, eCalcSSE41}) {
    // This load gives 99992 rounds, far more than one pass over a short line, so the shortened
    // blocks at the end of the line are likely to be exercised along with the whole ones.
    CCalcPerf stage(100000);
    qx::testing::CLineSink sink(1 << 16);
    stage.SetSuccessor(&sink);
    stage.Init(&m_data, false, false, false, mode, false, eRegular);
    tBuffer* slot = stage.AllocateReadBuffer();
    // One camera carrying a line of exactly the line block's size.
    CImPar in;
    in.m_iNrColors = 1;
    in.SetNrCam(1);
    in.SetPixelsPerCamera(0, slot->lBufferSize);
    ASSERT_EQ(stage.SetupForScan(&in, nullptr), 0);
    const int bytes = slot->lBufferSize;
    std::vector<std::uint8_t> line(static_cast<std::size_t>(bytes));
    for (int i = 0; i < bytes; ++i) line[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7);
    std::memcpy(slot->pData, line.data(), line.size());
    slot->lNrUsed = bytes;
    // Without a buffer argument the stage takes the line from its own read buffer, the slot filled
    // above.
    stage.Process(nullptr);
    ASSERT_EQ(sink.Buffers().size(), 1u);
    EXPECT_EQ(sink.Buffers()[0].data, Reference(line, 100000)) << "mode " << mode;
  }
}

TEST_F(CalcPerfTest, LongLineInAShortOutputBufferIsRefused) {
  CCalcPerf stage(9);
  // The sink offers 8 bytes for a line of 32, so Run has to refuse before its copy.
  qx::testing::CLineSink sink(8);
  stage.SetSuccessor(&sink);
  stage.Init(&m_data, false, false, false, eCalcNormal, false, eRegular);
  CImPar in;
  in.m_iNrColors = 1;
  in.SetNrCam(1);
  in.SetPixelsPerCamera(0, 32);
  ASSERT_EQ(stage.SetupForScan(&in, nullptr), 0);
  std::vector<std::uint8_t> line(32, 1);
  tBuffer b;
  b.pData = line.data();
  b.lBufferSize = 32;
  b.lNrUsed = 32;
  std::string raised;
  try {
    stage.Process(&b);
  } catch (const char* text) {
    raised = text;
  }
  // The base class replaces the text of the error on its way out, so the stage's own message can
  // only be found in the log.
  EXPECT_EQ(raised, "Caught ERROR in CCalculation::Process");
  EXPECT_NE(Text().find("Line longer than the output buffer"), std::string::npos);
}

}  // namespace
