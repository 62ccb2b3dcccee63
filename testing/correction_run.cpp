#include "testing/correction_run.h"

#include <cstdlib>

#include "pipeline/buffer_codes.h"

namespace qx::testing {

const tSunkBuffer& FeedLine(CCalculation& stage, const CLineSink& sink, std::vector<std::uint8_t> line, int errVal) {
  tBuffer b;
  b.pData = line.data();
  b.lBufferSize = static_cast<int>(line.size());
  b.lNrUsed = b.lBufferSize;
  if (errVal != 0) qx::pipeline::MarkBufferError(b, errVal);
  stage.Process(&b);
  return sink.Buffers().back();
}

ReferenceLineStage::ReferenceLineStage() : m_data(&m_listener) {
  // The line-gain stages draw their dither from the C library's generator, which every
  // test in the process shares: seeded here, what a test sees does not depend on the
  // tests that ran before it.
  std::srand(1);
  FillScannerData(m_data, tDesignData{});
  m_layout.cameras = 3;
}

void ReferenceLineStage::SetUpStage(CCalculation& stage, bool input16, int colours, const tFilterPars& filter,
                                    int outputType) {
  tFilterPars f = filter;
  m_data.SetFilterPars(&f);
  m_layout.colours = colours;
  m_layout.bytesPerSample = input16 ? 2 : 1;
  m_layout.MakeMask(m_mask);
  stage.SetSuccessor(&m_sink);
  stage.Init(&m_data, input16, true, true, eCalcSSE2, false, eRegular);
  CImPar p = m_layout.Parameters(outputType);
  ASSERT_EQ(stage.SetupForScan(&p, &m_mask), 0);
}

std::vector<std::uint16_t> Samples16(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

}  // namespace qx::testing
