/*
 * Stores a tone curve as bytes and stretches it to the length a caller asks for. An empty vector
 * stands for the linear curve, so reset, copy and output branch on it.
 */
#include "command/gamma_table.h"

#include <algorithm>

namespace nsTAVI {

CGammaTable::CGammaTable(const CGammaTable& other) { *this = other; }

CGammaTable& CGammaTable::operator=(const CGammaTable& other) {
  if (this == &other) {
    m_changed = true;
    return *this;
  }
  if (other.IsLinear()) {
    Reset();
  } else {
    SetGammaTable(other.m_table.data(), other.Size());
  }
  m_changed = true;  // a copy is always sent again
  return *this;
}

void CGammaTable::Reset() {
  m_table.clear();
  m_table.shrink_to_fit();
  m_changed = true;
}

void CGammaTable::SetGammaTable(const std::uint8_t* entries, int count) {
  if (count <= 0 || entries == nullptr) {
    Reset();
    return;
  }
  // The sizes are compared first, so std::equal reads no more than count entries.
  if (Size() == count && std::equal(m_table.begin(), m_table.end(), entries)) return;
  m_table.assign(entries, entries + count);
  m_changed = true;
}

void CGammaTable::GetGammaTable(std::uint8_t* output, int n) const {
  if (output == nullptr || n <= 0) return;
  if (IsLinear()) {
    // One entry would make the divisor n - 1 zero.
    if (n == 1) {
      output[0] = 0;
      return;
    }
    for (int i = 0; i < n; ++i) output[i] = static_cast<std::uint8_t>((i * 255LL) / (n - 1));
    return;
  }
  RescaleGammaTable(m_table.data(), Size(), output, n);
}

void CGammaTable::RescaleGammaTable(const std::uint8_t* input, int m, std::uint8_t* output,
                                    int n) {
  if (input == nullptr || output == nullptr || m <= 0 || n <= 0) return;
  const int k = n / m;
  if (k == 0) return;
  for (int i = 0; i < m; ++i) {
    const int t = input[i];
    // The last entry has no successor, so its k outputs repeat it. For {200, 100} and n = 4, k is
    // 2 and the output is 200, 150, 100, 100.
    const int d = i < m - 1 ? input[i + 1] - t : 0;
    for (int j = 0; j < k; ++j) output[i * k + j] = static_cast<std::uint8_t>(t + (d * j) / k);
  }
}

}  // namespace nsTAVI
