#pragma once

// Cuts a stream of READ answers into whole lines. A READ need not end on a line
// boundary: the part line it leaves is kept and completed by the next answer, so no
// line shears and no byte is lost.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace QX {

class CScanLineCutter {
 public:
  // Room for answers of up to `maxAnswer` bytes on top of a part line; keeps its
  // allocation while the geometry stays the same. Forgets any part line.
  void Reset(std::size_t maxAnswer, std::size_t bytesPerLine);
  // Drops the lines of the previous answer, keeps its part line and appends at most
  // `maxAnswer` bytes of this one; the number of whole lines now held.
  std::size_t Append(const std::uint8_t* data, std::size_t size);
  const std::uint8_t* Line(std::size_t index) const { return m_buffer.data() + index * m_bytesPerLine; }
  std::size_t Lines() const { return m_lines; }
  // Bytes of the part line that waits for the next answer.
  std::size_t PartLineBytes() const { return m_held - m_lines * m_bytesPerLine; }

 private:
  std::vector<std::uint8_t> m_buffer;
  std::size_t m_maxAnswer = 0;
  std::size_t m_bytesPerLine = 1;
  std::size_t m_held = 0;
  std::size_t m_lines = 0;
};

}  // namespace QX
