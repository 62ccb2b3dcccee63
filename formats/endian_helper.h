#pragma once

// Converts 16-, 32- and 64-bit values between the host (little-endian) and a TIFF
// file's byte order: byte reversal for "MM" files, the identity for "II" files. A plain
// value that its owner copies.

#include <cstdint>

namespace QX {

class CEndianHelper {
 public:
  explicit CEndianHelper(bool swap = false)
      : m_p16(swap ? &Swap16 : &NoSwap16), m_p32(swap ? &Swap32 : &NoSwap32), m_p64(swap ? &Swap64 : &NoSwap64) {}

  std::uint16_t Convert(std::uint16_t value) const { return m_p16(value); }
  std::uint32_t Convert(std::uint32_t value) const { return m_p32(value); }
  std::uint64_t Convert(std::uint64_t value) const { return m_p64(value); }
  bool Swaps() const { return m_p16 == &Swap16; }

  static std::uint16_t Swap(std::uint16_t v) { return __builtin_bswap16(v); }
  static std::uint32_t Swap(std::uint32_t v) { return __builtin_bswap32(v); }
  static std::uint64_t Swap(std::uint64_t v) { return __builtin_bswap64(v); }
  static std::uint16_t NoSwap(std::uint16_t v) { return v; }
  static std::uint32_t NoSwap(std::uint32_t v) { return v; }
  static std::uint64_t NoSwap(std::uint64_t v) { return v; }

 private:
  static std::uint16_t Swap16(std::uint16_t v) { return Swap(v); }
  static std::uint32_t Swap32(std::uint32_t v) { return Swap(v); }
  static std::uint64_t Swap64(std::uint64_t v) { return Swap(v); }
  static std::uint16_t NoSwap16(std::uint16_t v) { return v; }
  static std::uint32_t NoSwap32(std::uint32_t v) { return v; }
  static std::uint64_t NoSwap64(std::uint64_t v) { return v; }

  std::uint16_t (*m_p16)(std::uint16_t);
  std::uint32_t (*m_p32)(std::uint32_t);
  std::uint64_t (*m_p64)(std::uint64_t);
};

}  // namespace QX
