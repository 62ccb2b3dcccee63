#pragma once

// Run finding on packed bilevel lines (first pixel in the most significant bit), shared
// by the CCITT encoder and decoder.

#include <cstdint>
#include <cstring>

namespace QX::ccitt {

inline int Pixel(const unsigned char* line, int p) { return (line[p >> 3] >> (7 - (p & 7))) & 1; }

// The first pixel at or after `start` whose value is not `colour`, or `width` when there
// is none. Reads only the line's (width + 7) / 8 bytes.
inline int FindDiff(const unsigned char* line, int start, int width, int colour) {
  if (start >= width) return width;
  const int bytes = (width + 7) >> 3;
  const unsigned char skip = colour ? 0xFF : 0x00;
  int p = start;
  int index = p >> 3;
  const int bit = p & 7;
  if (bit != 0) {
    const unsigned int v = static_cast<unsigned char>((line[index] ^ skip) << bit);
    if (v != 0) {
      p += __builtin_clz(v) - 24;
      return p < width ? p : width;
    }
    p += 8 - bit;
    ++index;
  }
  const std::uint64_t skipWord = colour ? ~std::uint64_t{0} : 0;
  while (index + 8 <= bytes) {
    std::uint64_t w;
    std::memcpy(&w, line + index, 8);
    w = __builtin_bswap64(w) ^ skipWord;
    if (w != 0) {
      p += __builtin_clzll(w);
      return p < width ? p : width;
    }
    p += 64;
    index += 8;
  }
  while (index < bytes) {
    const unsigned int v = static_cast<unsigned char>(line[index] ^ skip);
    if (v != 0) {
      p += __builtin_clz(v) - 24;
      return p < width ? p : width;
    }
    p += 8;
    ++index;
  }
  return width;
}

// Sets pixels [from, to) to 0 (black); the line starts white.
inline void ClearRun(unsigned char* line, int from, int to) {
  if (from >= to) return;
  int first = from >> 3;
  const int last = (to - 1) >> 3;
  const unsigned char headMask = static_cast<unsigned char>(0xFF >> (from & 7));
  const unsigned char tailMask = static_cast<unsigned char>(0xFF << (7 - ((to - 1) & 7)));
  if (first == last) {
    line[first] &= static_cast<unsigned char>(~(headMask & tailMask));
    return;
  }
  line[first] &= static_cast<unsigned char>(~headMask);
  ++first;
  if (last > first) std::memset(line + first, 0, static_cast<std::size_t>(last - first));
  line[last] &= static_cast<unsigned char>(~tailMask);
}

}  // namespace QX::ccitt
