#pragma once

// The successor of a stage under measurement: one warm output block of a line, handed
// out for every line, nothing done with what is written there.

#include <vector>

#include "engine/engine_unit.h"

namespace qx::bench {

class CLineBlockUnit : public CUnit {
 public:
  explicit CLineBlockUnit(int bytes) : m_block(static_cast<std::size_t>(bytes)) {}
  tBuffer* AllocateWriteBuffer() override {
    m_buffer = tBuffer{};
    m_buffer.pData = m_block.data();
    m_buffer.lBufferSize = static_cast<int>(m_block.size());
    return &m_buffer;
  }
  unsigned char Last() const { return m_block.back(); }

 private:
  std::vector<unsigned char> m_block;
  tBuffer m_buffer;
};

}  // namespace qx::bench
