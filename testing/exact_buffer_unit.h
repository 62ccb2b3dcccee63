#pragma once

// A stage's successor for fuzz harnesses and benchmarks: it hands out one buffer of
// exactly the bytes it was given (or, sized at set-up, of one output line), so a stage
// that writes past its line shows under the address sanitizer, and it stops the process
// when a stage submits a byte count outside that buffer. A harness that looks at what
// was submitted overrides Submitted.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/engine_unit.h"
#include "engine/scan_parameters.h"

namespace qx::testing {

class CExactBufferUnit : public CUnit {
 public:
  // sizeFromSetup: the buffer becomes one output line of each scan's set-up.
  explicit CExactBufferUnit(int capacity = 0, bool sizeFromSetup = false) : m_bSizeFromSetup(sizeFromSetup) {
    Resize(capacity);
  }

  void Resize(int bytes) { m_block.assign(static_cast<std::size_t>(bytes > 0 ? bytes : 0), 0); }

  int SetupForScan(CImPar* parameters, CLineMask* mask) override {
    if (!m_bSizeFromSetup) return CUnit::SetupForScan(parameters, mask);
    Resize(ScanPar::BytesPerLine(*parameters));
    return 0;
  }
  tBuffer* AllocateWriteBuffer() override {
    m_buffer = tBuffer{};
    m_buffer.pData = m_block.data();
    m_buffer.lBufferSize = static_cast<int>(m_block.size());
    return &m_buffer;
  }
  void SubmitWriteBuffer() override {
    if (m_buffer.lNrUsed < 0 || m_buffer.lNrUsed > m_buffer.lBufferSize) std::abort();
    Submitted(m_buffer);
  }

 protected:
  // The submitted buffer; its lNrUsed bytes lie inside the block.
  virtual void Submitted(const tBuffer&) {}
  const std::vector<std::uint8_t>& Block() const { return m_block; }

 private:
  std::vector<std::uint8_t> m_block;
  tBuffer m_buffer;
  bool m_bSizeFromSetup;
};

}  // namespace qx::testing
