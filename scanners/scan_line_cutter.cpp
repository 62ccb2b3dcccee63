/*
 * Keeps the unfinished tail of the stream at the front of one buffer: each append first moves that
 * tail down, then copies the new bytes behind it.
 */
#include "scanners/scan_line_cutter.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace QX {

void CScanLineCutter::Reset(std::size_t maxAnswer, std::size_t bytesPerLine) {
  if (bytesPerLine == 0) throw std::invalid_argument("line size 0");
  const std::size_t capacity = maxAnswer + bytesPerLine;
  if (m_buffer.size() != capacity) m_buffer.assign(capacity, 0);
  m_maxAnswer = maxAnswer;
  m_bytesPerLine = bytesPerLine;
  m_held = 0;
  m_lines = 0;
}

std::size_t CScanLineCutter::Append(const std::uint8_t* data, std::size_t size) {
  const std::size_t used = m_lines * m_bytesPerLine;
  const std::size_t carry = m_held - used;
  if (carry > 0) std::memmove(m_buffer.data(), m_buffer.data() + used, carry);
  // The carry is shorter than one line, so carry plus maxAnswer bytes fits the capacity set by
  // Reset.
  const std::size_t n = std::min(size, m_maxAnswer);
  if (n > 0) std::memcpy(m_buffer.data() + carry, data, n);
  m_held = carry + n;
  m_lines = m_held / m_bytesPerLine;
  return m_lines;
}

}  // namespace QX
