// One colour channel's tone curve for the scanner: linear (nothing stored) or a stored table
// of 8-bit entries of any length, with a flag that tells whether it changed since it was sent.
#pragma once

#include <cstdint>
#include <vector>

namespace nsTAVI {

class CGammaTable {
 public:
  CGammaTable() = default;
  CGammaTable(const CGammaTable& other);
  CGammaTable& operator=(const CGammaTable& other);
  virtual ~CGammaTable() = default;

  void Reset();
  // Stores count entries; storing the same bytes again leaves the changed flag alone.
  void SetGammaTable(const std::uint8_t* entries, int count);
  // Writes the curve expanded to n entries (the linear curve when nothing is stored).
  void GetGammaTable(std::uint8_t* output, int n) const;
  // Expands a caller's table of m entries to n entries; entries past m * (n / m) are left.
  static void RescaleGammaTable(const std::uint8_t* input, int m, std::uint8_t* output, int n);

  bool IsLinear() const { return m_table.empty(); }
  bool IsChanged() const { return m_changed; }
  void ClearChanged() { m_changed = false; }
  int Size() const { return static_cast<int>(m_table.size()); }

 private:
  bool m_changed = true;
  std::vector<std::uint8_t> m_table;  // empty means linear
};

}  // namespace nsTAVI
