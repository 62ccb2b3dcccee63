#include "image/store/column_transpose.h"

#include <immintrin.h>

#include <cstring>

#include "image/system_details.h"

namespace QX::readback {

bool HasColumnTransposeSse() {
  static const bool has = CCpuidParser::SupportsSSE2() && CCpuidParser::SupportsSSE3S();
  return has;
}

std::int64_t TransposeColumns24Simple(const std::uint8_t* row, std::ptrdiff_t rowStep, std::int64_t from,
                                      std::int64_t rows, std::uint8_t* const outs[16]) {
  for (std::int64_t k = from; k < rows; ++k) {
    const std::uint8_t* in = row + k * rowStep;
    for (int j = 0; j < 16; ++j) {
      std::memcpy(outs[j] + 3 * k, in + 3 * j, 3);
    }
  }
  return rows;
}

namespace {

// Four three-byte pixels of a register's low 12 bytes, each into a 32-bit lane, and back.
alignas(16) constexpr std::uint8_t kSpread[16] = {0, 1, 2, 0x80, 3, 4, 5, 0x80, 6, 7, 8, 0x80, 9, 10, 11, 0x80};
alignas(16) constexpr std::uint8_t kPack[16] = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 0x80, 0x80, 0x80, 0x80};

struct Quads {
  __m128i q[4];  // pixels 4i .. 4i + 3 of the row, one per 32-bit lane
};

__attribute__((target("ssse3"))) inline Quads Spread(const std::uint8_t* in, __m128i spread) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
  return {{_mm_shuffle_epi8(a, spread), _mm_shuffle_epi8(_mm_alignr_epi8(b, a, 12), spread),
           _mm_shuffle_epi8(_mm_alignr_epi8(c, b, 8), spread), _mm_shuffle_epi8(_mm_srli_si128(c, 4), spread)}};
}

}  // namespace

__attribute__((target("ssse3"))) std::int64_t TransposeColumns24Sse(const std::uint8_t* row, std::ptrdiff_t rowStep,
                                                                   std::int64_t from, std::int64_t rows,
                                                                   std::uint8_t* const outs[16]) {
  const __m128i spread = _mm_load_si128(reinterpret_cast<const __m128i*>(kSpread));
  const __m128i pack = _mm_load_si128(reinterpret_cast<const __m128i*>(kPack));
  std::int64_t k = from;
  for (; k + 4 <= rows; k += 4) {
    const std::uint8_t* in = row + k * rowStep;
    const Quads r0 = Spread(in, spread);
    const Quads r1 = Spread(in + rowStep, spread);
    const Quads r2 = Spread(in + 2 * rowStep, spread);
    const Quads r3 = Spread(in + 3 * rowStep, spread);
    // A 16-byte store also writes the next row's pixel and a byte of the one after;
    // the loop or the simple routine writes those later, so it is used only where both
    // lie inside the rows.
    const bool wide = k + 6 <= rows;
    for (int i = 0; i < 4; ++i) {
      const __m128i t0 = _mm_unpacklo_epi32(r0.q[i], r1.q[i]);
      const __m128i t1 = _mm_unpacklo_epi32(r2.q[i], r3.q[i]);
      const __m128i t2 = _mm_unpackhi_epi32(r0.q[i], r1.q[i]);
      const __m128i t3 = _mm_unpackhi_epi32(r2.q[i], r3.q[i]);
      const __m128i column[4] = {_mm_shuffle_epi8(_mm_unpacklo_epi64(t0, t1), pack),
                                 _mm_shuffle_epi8(_mm_unpackhi_epi64(t0, t1), pack),
                                 _mm_shuffle_epi8(_mm_unpacklo_epi64(t2, t3), pack),
                                 _mm_shuffle_epi8(_mm_unpackhi_epi64(t2, t3), pack)};
      for (int j = 0; j < 4; ++j) {
        std::uint8_t* out = outs[4 * i + j] + 3 * k;
        if (wide) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out), column[j]);
        } else {
          _mm_storel_epi64(reinterpret_cast<__m128i*>(out), column[j]);
          const std::int32_t last = _mm_cvtsi128_si32(_mm_srli_si128(column[j], 8));
          std::memcpy(out + 8, &last, 4);
        }
      }
    }
  }
  return k;
}

}  // namespace QX::readback
