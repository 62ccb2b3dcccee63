#include "image/store/column_transpose.h"

#include <immintrin.h>

#include <cstring>

#include "image/system_details.h"

namespace QX::readback {

bool HasColumnTransposeSse() {
  static const bool has = CCpuidParser::SupportsSSE2() && CCpuidParser::SupportsSSE3S();
  return has;
}

bool HasColumnTransposeAvx2() {
  static const bool has = CCpuidParser::SupportsAVX2();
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

std::int64_t TransposeColumns8Simple(const std::uint8_t* row, std::ptrdiff_t rowStep, std::int64_t from,
                                     std::int64_t rows, std::uint8_t* const outs[16]) {
  for (std::int64_t k = from; k < rows; ++k) {
    const std::uint8_t* in = row + k * rowStep;
    for (int j = 0; j < 16; ++j) {
      outs[j][k] = in[j];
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

// A 16 x 16 byte block turned by interleaving: bytes, then pairs, quads and halves of
// neighbouring rows, after which register j holds column j of the sixteen rows.
__attribute__((target("ssse3"))) std::int64_t TransposeColumns8Sse(const std::uint8_t* row, std::ptrdiff_t rowStep,
                                                                  std::int64_t from, std::int64_t rows,
                                                                  std::uint8_t* const outs[16]) {
  std::int64_t k = from;
  for (; k + 16 <= rows; k += 16) {
    const std::uint8_t* in = row + k * rowStep;
    __m128i r[16];
    for (int i = 0; i < 16; ++i) {
      r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * rowStep));
    }
    // a[2i] / a[2i + 1]: columns 0-7 / 8-15 of rows 2i, 2i + 1, byte by byte.
    __m128i a[16];
    for (int i = 0; i < 8; ++i) {
      a[2 * i] = _mm_unpacklo_epi8(r[2 * i], r[2 * i + 1]);
      a[2 * i + 1] = _mm_unpackhi_epi8(r[2 * i], r[2 * i + 1]);
    }
    // b[4q + c]: columns 4c .. 4c + 3 of rows 4q .. 4q + 3.
    __m128i b[16];
    for (int q = 0; q < 4; ++q) {
      const __m128i* p = a + 4 * q;
      b[4 * q + 0] = _mm_unpacklo_epi16(p[0], p[2]);
      b[4 * q + 1] = _mm_unpackhi_epi16(p[0], p[2]);
      b[4 * q + 2] = _mm_unpacklo_epi16(p[1], p[3]);
      b[4 * q + 3] = _mm_unpackhi_epi16(p[1], p[3]);
    }
    // e[8h + 2c + m]: columns 4c + 2m, 4c + 2m + 1 of rows 8h .. 8h + 7.
    __m128i e[16];
    for (int h = 0; h < 2; ++h) {
      for (int c = 0; c < 4; ++c) {
        e[8 * h + 2 * c] = _mm_unpacklo_epi32(b[8 * h + c], b[8 * h + 4 + c]);
        e[8 * h + 2 * c + 1] = _mm_unpackhi_epi32(b[8 * h + c], b[8 * h + 4 + c]);
      }
    }
    // Column 2p and 2p + 1 of all sixteen rows.
    for (int p = 0; p < 8; ++p) {
      const __m128i lo = _mm_unpacklo_epi64(e[p], e[8 + p]);
      const __m128i hi = _mm_unpackhi_epi64(e[p], e[8 + p]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(outs[2 * p] + k), lo);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(outs[2 * p + 1] + k), hi);
    }
  }
  return k;
}

// The same interleaving as TransposeColumns8Sse on 32-byte rows: AVX2 unpacks work within
// each 16-byte half, so the low halves turn columns 0-15 and the high halves columns
// 16-31 at once.
__attribute__((target("avx2"))) std::int64_t TransposeColumns8Avx2(const std::uint8_t* row, std::ptrdiff_t rowStep,
                                                                  std::int64_t from, std::int64_t rows,
                                                                  std::uint8_t* const outs[32]) {
  std::int64_t k = from;
  for (; k + 16 <= rows; k += 16) {
    const std::uint8_t* in = row + k * rowStep;
    __m256i r[16];
    for (int i = 0; i < 16; ++i) {
      r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i * rowStep));
    }
    __m256i a[16];
    for (int i = 0; i < 8; ++i) {
      a[2 * i] = _mm256_unpacklo_epi8(r[2 * i], r[2 * i + 1]);
      a[2 * i + 1] = _mm256_unpackhi_epi8(r[2 * i], r[2 * i + 1]);
    }
    __m256i b[16];
    for (int q = 0; q < 4; ++q) {
      const __m256i* p = a + 4 * q;
      b[4 * q + 0] = _mm256_unpacklo_epi16(p[0], p[2]);
      b[4 * q + 1] = _mm256_unpackhi_epi16(p[0], p[2]);
      b[4 * q + 2] = _mm256_unpacklo_epi16(p[1], p[3]);
      b[4 * q + 3] = _mm256_unpackhi_epi16(p[1], p[3]);
    }
    __m256i e[16];
    for (int h = 0; h < 2; ++h) {
      for (int c = 0; c < 4; ++c) {
        e[8 * h + 2 * c] = _mm256_unpacklo_epi32(b[8 * h + c], b[8 * h + 4 + c]);
        e[8 * h + 2 * c + 1] = _mm256_unpackhi_epi32(b[8 * h + c], b[8 * h + 4 + c]);
      }
    }
    for (int p = 0; p < 8; ++p) {
      const __m256i lo = _mm256_unpacklo_epi64(e[p], e[8 + p]);
      const __m256i hi = _mm256_unpackhi_epi64(e[p], e[8 + p]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(outs[2 * p] + k), _mm256_castsi256_si128(lo));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(outs[2 * p + 1] + k), _mm256_castsi256_si128(hi));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(outs[16 + 2 * p] + k), _mm256_extracti128_si256(lo, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(outs[16 + 2 * p + 1] + k), _mm256_extracti128_si256(hi, 1));
    }
  }
  return k;
}

namespace {

// The 8 three-byte pixels of 24 bytes, four to each 128-bit half, then each into a 32-bit
// lane (kSpread in both halves); and back: 12 bytes at the bottom of each half
// (kPack), the two halves' 12 bytes brought together at the bottom (kJoin).
alignas(32) constexpr std::int32_t kFirstEight[8] = {0, 1, 2, 0, 3, 4, 5, 0};   // bytes 0-23 of a load at 0
alignas(32) constexpr std::int32_t kSecondEight[8] = {2, 3, 4, 0, 5, 6, 7, 0};  // bytes 24-47 of a load at 16
alignas(32) constexpr std::int32_t kJoin[8] = {0, 1, 2, 4, 5, 6, 3, 7};

// Eight pixels of eight rows turned: column[j] holds pixel j of rows 0-7, one per 32-bit
// lane, from rows[i] holding pixels 0-7 of row i the same way.
__attribute__((target("avx2"))) inline void Transpose8x8(const __m256i (&rows)[8], __m256i (&column)[8]) {
  __m256i t[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_epi32(rows[2 * i], rows[2 * i + 1]);      // pixels 0, 1 | 4, 5
    t[2 * i + 1] = _mm256_unpackhi_epi32(rows[2 * i], rows[2 * i + 1]);  // pixels 2, 3 | 6, 7
  }
  __m256i u[8];  // u[4h + p]: pixel p | p + 4 of rows 4h .. 4h + 3
  for (int h = 0; h < 2; ++h) {
    u[4 * h + 0] = _mm256_unpacklo_epi64(t[4 * h + 0], t[4 * h + 2]);
    u[4 * h + 1] = _mm256_unpackhi_epi64(t[4 * h + 0], t[4 * h + 2]);
    u[4 * h + 2] = _mm256_unpacklo_epi64(t[4 * h + 1], t[4 * h + 3]);
    u[4 * h + 3] = _mm256_unpackhi_epi64(t[4 * h + 1], t[4 * h + 3]);
  }
  for (int p = 0; p < 4; ++p) {
    column[p] = _mm256_permute2x128_si256(u[p], u[4 + p], 0x20);
    column[p + 4] = _mm256_permute2x128_si256(u[p], u[4 + p], 0x31);
  }
}

}  // namespace

// Blocks of 8 rows x 8 pixels: each row's 24 bytes spread to 32-bit lanes (a lane-crossing
// dword permute, then a byte shuffle in each half), an 8 x 8 transpose of the lanes, and
// every column packed back to 24 bytes. The two loads of a row (at 0 and 16) stay inside
// its 48 bytes.
__attribute__((target("avx2"))) std::int64_t TransposeColumns24Avx2(const std::uint8_t* row, std::ptrdiff_t rowStep,
                                                                   std::int64_t from, std::int64_t rows,
                                                                   std::uint8_t* const outs[16]) {
  const __m256i spread = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kSpread)));
  const __m256i pack = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kPack)));
  const __m256i join = _mm256_load_si256(reinterpret_cast<const __m256i*>(kJoin));
  const __m256i eights[2] = {_mm256_load_si256(reinterpret_cast<const __m256i*>(kFirstEight)),
                             _mm256_load_si256(reinterpret_cast<const __m256i*>(kSecondEight))};
  std::int64_t k = from;
  for (; k + 8 <= rows; k += 8) {
    const std::uint8_t* in = row + k * rowStep;
    for (int half = 0; half < 2; ++half) {
      __m256i lanes[8];
      for (int i = 0; i < 8; ++i) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i * rowStep + 16 * half));
        lanes[i] = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(bytes, eights[half]), spread);
      }
      __m256i column[8];
      Transpose8x8(lanes, column);
      for (int j = 0; j < 8; ++j) {
        const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(column[j], pack), join);
        std::uint8_t* out = outs[8 * half + j] + 3 * k;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(packed, 1));
      }
    }
  }
  return k;
}

}  // namespace QX::readback
