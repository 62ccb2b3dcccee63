#pragma once

// Little-endian values read one after the other from a fuzz input, 0 past its end, and
// the engine's refusals (plain character strings) caught around a call.

#include <cstddef>
#include <cstdint>

namespace qx::fuzz {

class Records {
 public:
  Records(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
  bool Done() const { return m_pos >= m_size; }
  int UnsignedByte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
  int Byte() { return static_cast<std::int8_t>(UnsignedByte()); }
  int Short() { return UnsignedByte() | (UnsignedByte() << 8); }
  int SignedShort() { return static_cast<std::int16_t>(Short()); }
  int Int() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(UnsignedByte()) << (8 * i);
    return static_cast<std::int32_t>(v);
  }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_pos = 0;
};

// Runs call; an engine error it raises is a refusal, not a finding.
template <class Call>
void TryEngine(Call&& call) {
  try {
    call();
  } catch (const char*) {
  }
}

}  // namespace qx::fuzz
