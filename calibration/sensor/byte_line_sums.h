#pragma once

// Per-pixel sums of byte lines in two steps: a line is added into 16-bit block sums
// (twice the lanes of 32-bit sums a vector, half the bytes to read and write), and every
// kBlockLines lines the block is widened into the 32-bit sums. 257 x 255 = 65,535, so a
// block never wraps and the 32-bit sums are exactly those of the plain byte loop.
//
// The line adds count the bytes of 0 and 255 in the same pass. One entry point picks the
// widest kernel the processor runs (AVX-512BW, AVX2, SSE2, checked at run time); the
// narrower twins and the scalar one are there for the tests.

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace qx::calibration {

inline constexpr int kBlockLines = 0xFFFF / 255;

// Block sums start on a cache line: the kernels' 64-byte loads and stores of them then
// never straddle two lines, which in our measurements cost about a third of the time.
template <typename T>
struct tCacheLineAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlignment{64};
  tCacheLineAllocator() = default;
  template <typename U>
  tCacheLineAllocator(const tCacheLineAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlignment)); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, kAlignment); }
  template <typename U>
  bool operator==(const tCacheLineAllocator<U>&) const noexcept {
    return true;
  }
};
using tBlockSums = std::vector<std::uint16_t, tCacheLineAllocator<std::uint16_t>>;

// Bytes of 0 and 255 seen in a line.
struct tByteEdgeCounts {
  std::int64_t zeros = 0;
  std::int64_t full = 0;
};

// partial[i] += line[i] for i < n; the counts of line's 0 and 255 bytes are returned.
tByteEdgeCounts AddLine16(const std::uint8_t* line, int n, std::uint16_t* partial);
tByteEdgeCounts AddLine16Scalar(const std::uint8_t* line, int n, std::uint16_t* partial);
tByteEdgeCounts AddLine16Sse2(const std::uint8_t* line, int n, std::uint16_t* partial);
// Each falls back to the next narrower kernel on a processor without its instructions.
tByteEdgeCounts AddLine16Avx2(const std::uint8_t* line, int n, std::uint16_t* partial);
tByteEdgeCounts AddLine16Avx512(const std::uint8_t* line, int n, std::uint16_t* partial);

// Whether the processor runs AVX2, and AVX-512BW with the population count (checked once).
bool CpuHasAvx2();
bool CpuHasAvx512Bw();

// sums[i] += partial[i], then partial[i] = 0, for i < n.
void WidenInto32(std::uint16_t* partial, int n, std::int32_t* sums);

}  // namespace qx::calibration
