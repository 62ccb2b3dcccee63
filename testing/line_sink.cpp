/*
 * Keeps one block and one header that every write reuses, so a submitted line survives only as the
 * copy appended to the record. A stage takes a buffer, fills it, sets lNrUsed and submits it
 * before it asks for the next.
 */
#include "testing/line_sink.h"

#include <algorithm>

#include "access/models/image_parameters.h"

namespace qx::testing {

tSunkBuffer Unpacked(const tBuffer& b) {
  tSunkBuffer u;
  u.bLastBuffer = b.bLastBuffer;
  u.lNrUsed = b.lNrUsed;
  u.ReturnVal = b.ReturnVal;
  u.ErrVal = b.ErrVal;
  u.dTimeStamp = b.dTimeStamp;
  u.NrLineDelayLinesReset = b.NrLineDelayLinesReset;
  u.UsedExposuresPerLine = b.UsedExposuresPerLine;
  u.bSkip = b.bSkip;
  return u;
}

tBuffer* CLineSink::AllocateWriteBuffer() {
  if (m_bRefuse) return nullptr;
  ++m_NrAllocations;
  std::fill(m_block.begin(), m_block.end(), kPoison);
  m_buffer = tBuffer{};
  m_buffer.pData = m_block.data();
  m_buffer.lBufferSize = static_cast<std::int32_t>(m_block.size());
  m_buffer.Nr = m_NrAllocations;
  m_bHandedOut = true;
  return &m_buffer;
}

void CLineSink::SubmitWriteBuffer() {
  // A second submit of the same buffer records nothing.
  if (!m_bHandedOut) return;
  m_bHandedOut = false;
  tSunkBuffer sunk = Unpacked(m_buffer);
  const int nrUsed = m_buffer.lNrUsed;  // copied: the packed field cannot be bound
  // Only the copy is limited: with a block of 65536 bytes, lNrUsed 70000 copies 65536 and -1
  // copies none, while the recorded header keeps 70000 or -1.
  const int used = std::clamp(nrUsed, 0, static_cast<int>(m_block.size()));
  sunk.data.assign(m_block.begin(), m_block.begin() + used);
  m_buffers.push_back(std::move(sunk));
}

int CLineSink::SetupForScan(CImPar* parameters, CLineMask*) {
  ++m_NrSetups;
  m_SetupBytesPerLine = parameters != nullptr ? parameters->m_iBytesPerLine : -1;
  return 0;
}

int CLineSink::SetOddEvenPixels(eOddEvenPixels, unsigned char* table, int n) {
  m_oddEven.assign(table, table + std::max(n, 0));
  return 0;
}

}  // namespace qx::testing
