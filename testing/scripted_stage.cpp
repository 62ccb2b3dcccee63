/*
 * Acts out a stage whose repeats, refusals and errors a test scripts through public fields. A pass
 * through IndividualProcessor first checks the scripted failures, then runs the selected variant,
 * which copies the line unless the slots are left to the base, and last applies the repeat mark
 * and the pass-on decision.
 */
#include "testing/scripted_stage.h"

#include <algorithm>
#include <cstring>

#include "engine/session_log.h"
#include "pipeline/buffer_codes.h"

namespace qx::testing {

CScriptedStage::CScriptedStage(eCalc type, std::string name) : m_Name(std::move(name)) { m_Type = type; }

void CScriptedStage::SetPerformanceFigures(double seconds, double start, double end, bool done) {
  m_NrPerformanceSeconds = seconds;
  m_NrStartSeconds = start;
  m_NrEndSeconds = end;
  m_bPerformanceDone = done;
}

int CScriptedStage::IndividualQuickSetupForScan() {
  if (m_bFailQuickSetup) RAISE_ENGINE_ERROR("Scripted quick set-up failure");
  return 0;
}

bool CScriptedStage::IndividualProcessor(const unsigned char* line, bool repeat, bool* passOn) {
  // Repeat passes count too: with two extra outputs an input line takes three passes, so
  // m_FailOnLine 4 strikes on the first pass of the second line.
  ++m_NrProcessed;
  ++m_LineCounter;
  if (m_FailOnLine > 0 && m_NrProcessed == m_FailOnLine) RAISE_ENGINE_ERROR("Scripted stage failure");
  if (m_ErrorBufferFromLine > 0 && m_NrProcessed >= m_ErrorBufferFromLine) {
    if (m_pBufOut != nullptr) {
      m_pBufOut->lNrUsed = 0;
      m_pBufOut->bLastBuffer = true;
      qx::pipeline::MarkBufferError(*m_pBufOut, m_ErrorBufferCode);
      // Raised after the buffer is marked; release order lets a thread that reads the count with
      // acquire see those writes.
      m_NrErrorBuffers.fetch_add(1, std::memory_order_release);
    }
    return false;
  }
  m_Repeat = repeat ? m_Repeat + 1 : 0;
  RunVariant(line, repeat);
  // Repeat passes mark their line so the order of the outputs shows.
  if (m_ExtraOutputs > 0 && m_pBufOut != nullptr && m_pBufOut->lNrUsed > 0) {
    m_pBufOut->pData[0] = static_cast<unsigned char>(m_Repeat);
  }
  if (m_bDecline) *passOn = false;
  return m_Repeat < m_ExtraOutputs;
}

bool CScriptedStage::Copy(const char* slot, const unsigned char* line) {
  // Recorded before the checks, so a slot that ran without a buffer or line still shows.
  m_Variants.emplace_back(slot);
  if (m_pBufOut == nullptr || line == nullptr) return false;
  const int size = m_pBufOut->lBufferSize;
  const int bytes = std::min(m_ImParsInput.m_iBytesPerLine, size);
  if (bytes > 0) std::memcpy(m_pBufOut->pData, line, static_cast<std::size_t>(bytes));
  return false;
}

// When the slots are left to the base, nothing is added to m_Variants.
bool CScriptedStage::ProcessNormal_8(const unsigned char* line, bool repeat) {
  return m_bNoVariants ? CCalculation::ProcessNormal_8(line, repeat) : Copy("ProcessNormal_8", line);
}
bool CScriptedStage::ProcessNormal_16(const unsigned char* line, bool repeat) {
  return m_bNoVariants ? CCalculation::ProcessNormal_16(line, repeat) : Copy("ProcessNormal_16", line);
}
bool CScriptedStage::ProcessSSE2_8(const unsigned char* line, bool repeat) {
  return m_bNoVariants ? CCalculation::ProcessSSE2_8(line, repeat) : Copy("ProcessSSE2_8", line);
}
bool CScriptedStage::ProcessSSE2_16(const unsigned char* line, bool repeat) {
  return m_bNoVariants ? CCalculation::ProcessSSE2_16(line, repeat) : Copy("ProcessSSE2_16", line);
}

}  // namespace qx::testing
