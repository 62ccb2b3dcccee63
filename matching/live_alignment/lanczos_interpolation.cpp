/*
 * Evaluates a six-tap kernel to up-sample a float vector and to build one camera's bytes of an
 * output row at a fractional row position. Both row methods first ask SourceRows for six row
 * pointers and a fraction; it can also finish the row itself by copying, and then its false return
 * ends the call. The integer method turns kernel values into weights and passes them to
 * IntegerRow, which picks a SIMD form that leaves its remainder to the scalar loop. CalculateRow
 * sums 16-byte blocks itself with finer weights, handing narrow cameras to the integer method.
 * Results go to the ring's output buffer at the camera's own columns.
 */
#include "matching/live_alignment/lanczos_interpolation.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace LiveAlignment::LanczosInterpolation {

namespace {

constexpr float kPi = 3.14159265358979323846f;
// Three lobes on either side of a position reach six samples: for a fraction f from 0 up to 1 the
// distances run from f + 2 at the first tap to f - 3 at the last.
constexpr int kTaps = 6;

// The six source rows of position x and its fraction; false when the camera is inactive
// or has been copied unchanged instead, because an outer row is not in the ring (from the
// nearest row, or from the output row itself when that one is not held either).
bool SourceRows(const Camera& camera, float x, const CircularIterator& outputRow, const unsigned char* rows[kTaps],
                float* fraction) {
  if (!camera.IsActive()) return false;
  CircularImageBuffer& ring = *outputRow.Ring();
  const int i = static_cast<int>(x);  // toward zero
  *fraction = x - static_cast<float>(i);
  // Only the two outer rows are tested, so the four between them count as held whenever both ends
  // are. For x = 9.6 the span is rows 7 to 12.
  if (!ring.Valid(i - 2) || !ring.Valid(i + 3)) {
    const int nearest = static_cast<int>(static_cast<double>(x) + 0.5);
    const unsigned char* copy = ring.Valid(nearest) ? ring.RowData(nearest) : *outputRow;
    std::memcpy(outputRow.GetOutputBuffer() + camera.GetStartColumn(), copy + camera.GetStartColumn(),
                static_cast<std::size_t>(camera.GetNumberOfElements()));
    return false;
  }
  // Tap 2 is row trunc(x) and tap 3 the row after it. The callers compute their weights with the
  // same k - 2 offset, so the two orders must change together.
  for (int k = 0; k < kTaps; ++k) rows[k] = ring.RowData(i - 2 + k);
  return true;
}

}  // namespace

float Lanczos3(float t) {
  if (std::fabs(t) >= 3.0f) return 0.0f;
  // The quotient below would be zero over zero here.
  if (t == 0.0f) return 1.0f;
  const float piT = kPi * t;
  const float numerator = 3.0f * std::sin(piT) * std::sin(piT / 3.0f);
  const double square = static_cast<double>(piT) * static_cast<double>(piT);
  return static_cast<float>(static_cast<double>(numerator) / square);
}

void UpsampleFloatVector(const std::vector<float>& in, std::vector<float>& out, int factor) {
  // in and out must be different vectors, because clearing out first would otherwise empty the
  // input.
  out.clear();
  if (factor <= 0 || in.empty()) return;
  const std::size_t n = in.size();
  if (n == 1) {
    out.assign(static_cast<std::size_t>(factor), in[0]);
    return;
  }
  // Sample i sits at ext[i + 2], so six taps starting at ext[i] stay in bounds up to the last
  // sample. The input {10, 12} becomes {6, 8, 10, 12, 14, 16, 18}.
  std::vector<float> ext(n + 5);
  const float p1 = in[0] + in[0] - in[1];
  ext[0] = p1 + p1 - in[0];
  ext[1] = p1;
  std::copy(in.begin(), in.end(), ext.begin() + 2);
  for (std::size_t k = n + 2; k < n + 5; ++k) ext[k] = ext[k - 1] + ext[k - 1] - ext[k - 2];
  out.resize(n * static_cast<std::size_t>(factor));
  // The kernel depends only on the phase q, so it is computed once per phase and reused for all
  // samples. With factor 8 and q = 2 the distances are 2.25, 1.25, 0.25, -0.75, -1.75 and -2.75.
  for (int q = 0; q < factor; ++q) {
    float kernel[kTaps];
    for (int k = 0; k < kTaps; ++k) {
      kernel[k] = Lanczos3(static_cast<float>(q) / static_cast<float>(factor) + 2.0f - static_cast<float>(k));
    }
    for (std::size_t i = 0; i < n; ++i) {
      float sum = 0.0f;
      for (int k = 0; k < kTaps; ++k) sum += ext[i + static_cast<std::size_t>(k)] * kernel[k];
      out[i * static_cast<std::size_t>(factor) + static_cast<std::size_t>(q)] = sum;
    }
  }
}

void IntegerRowScalar(const unsigned char* const rows[6], const int w[6], unsigned char* out, int begin, int end) {
  for (int p = begin; p < end; ++p) {
    std::int32_t v = 0;
    for (int k = 0; k < kTaps; ++k) v += w[k] * rows[k][p];
    // 262143 is 256 * 1024 - 1, the largest sum that still shifts down to 255. One more would give
    // 256, which the cast to a byte would wrap to 0.
    out[p] = v > 262143 ? 255 : static_cast<unsigned char>(std::max(v >> 10, 0));
  }
}

// The sum of three tap pairs is exact in 32-bit lanes (bytes times weights of at most
// 11 bits); v >> 10 saturated to a byte is the scalar clamp, since v above 262143 gives
// 256 or more and a negative v a negative value.
void IntegerRowSse2(const unsigned char* const rows[6], const int w[6], unsigned char* out, int begin, int end) {
  __m128i pair[3];
  for (int k = 0; k < 3; ++k) {
    // Each 32-bit lane carries two signed 16-bit weights, the even tap in the low half, matching
    // the a, b byte order that madd sees. The mask stops a negative even weight from spreading its
    // sign bits over the odd one: -140 becomes 0xFF74.
    pair[k] = _mm_set1_epi32(static_cast<std::int32_t>((static_cast<std::uint32_t>(w[2 * k + 1]) << 16) |
                                                       (static_cast<std::uint32_t>(w[2 * k]) & 0xFFFFu)));
  }
  const __m128i zero = _mm_setzero_si128();
  int p = begin;
  for (; p + 16 <= end; p += 16) {
    __m128i acc[4] = {zero, zero, zero, zero};
    for (int k = 0; k < 3; ++k) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * k] + p));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * k + 1] + p));
      const __m128i lo = _mm_unpacklo_epi8(a, b);  // a0 b0 a1 b1 ... as bytes
      const __m128i hi = _mm_unpackhi_epi8(a, b);
      acc[0] = _mm_add_epi32(acc[0], _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), pair[k]));
      acc[1] = _mm_add_epi32(acc[1], _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), pair[k]));
      acc[2] = _mm_add_epi32(acc[2], _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), pair[k]));
      acc[3] = _mm_add_epi32(acc[3], _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), pair[k]));
    }
    for (__m128i& v : acc) v = _mm_srai_epi32(v, 10);
    // acc[0] to acc[3] hold bytes 0-3, 4-7, 8-11 and 12-15, so packing them in this order restores
    // the column order.
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(acc[0], acc[1]), _mm_packs_epi32(acc[2], acc[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + p), bytes);
  }
  // Finishes the fewer than 16 bytes left over, or the whole range when it is shorter than one
  // block, so nothing is read or written at or past end.
  IntegerRowScalar(rows, w, out, p, end);
}

// The attribute lets this one function use AVX2 instructions whatever the build's baseline is, so
// it may be called only on a processor that has them.
__attribute__((target("avx2"))) void IntegerRowAvx2(const unsigned char* const rows[6], const int w[6],
                                                    unsigned char* out, int begin, int end) {
  __m256i pair[3];
  for (int k = 0; k < 3; ++k) {
    pair[k] = _mm256_set1_epi32(static_cast<std::int32_t>((static_cast<std::uint32_t>(w[2 * k + 1]) << 16) |
                                                          (static_cast<std::uint32_t>(w[2 * k]) & 0xFFFFu)));
  }
  const __m256i zero = _mm256_setzero_si256();
  int p = begin;
  // 32 bytes a step; the unpacks and packs stay within 128-bit halves, so each half
  // comes back in its own order.
  for (; p + 32 <= end; p += 32) {
    __m256i acc[4] = {zero, zero, zero, zero};
    for (int k = 0; k < 3; ++k) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[2 * k] + p));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[2 * k + 1] + p));
      const __m256i lo = _mm256_unpacklo_epi8(a, b);
      const __m256i hi = _mm256_unpackhi_epi8(a, b);
      acc[0] = _mm256_add_epi32(acc[0], _mm256_madd_epi16(_mm256_unpacklo_epi8(lo, zero), pair[k]));
      acc[1] = _mm256_add_epi32(acc[1], _mm256_madd_epi16(_mm256_unpackhi_epi8(lo, zero), pair[k]));
      acc[2] = _mm256_add_epi32(acc[2], _mm256_madd_epi16(_mm256_unpacklo_epi8(hi, zero), pair[k]));
      acc[3] = _mm256_add_epi32(acc[3], _mm256_madd_epi16(_mm256_unpackhi_epi8(hi, zero), pair[k]));
    }
    for (__m256i& v : acc) v = _mm256_srai_epi32(v, 10);
    // acc[0] holds bytes 0-3 and 16-19, acc[1] bytes 4-7 and 20-23, and so on. The packs work per
    // half too, so the result is in column order without a permute.
    const __m256i bytes =
        _mm256_packus_epi16(_mm256_packs_epi32(acc[0], acc[1]), _mm256_packs_epi32(acc[2], acc[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + p), bytes);
  }
  IntegerRowScalar(rows, w, out, p, end);
}

void IntegerRow(const unsigned char* const rows[6], const int w[6], unsigned char* out, int begin, int end) {
  // The processor is queried on the first call only; later rows reuse the answer.
  static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  if (avx2) {
    IntegerRowAvx2(rows, w, out, begin, end);
  } else {
    IntegerRowSse2(rows, w, out, begin, end);
  }
}

void CalculateRowIntegerOptimization(const Camera& camera, float x, const CircularIterator& outputRow) {
  const unsigned char* rows[kTaps];
  float f = 0.0f;
  if (!SourceRows(camera, x, outputRow, rows, &f)) return;
  unsigned char* out = outputRow.GetOutputBuffer();
  int w[kTaps];
  for (int k = 0; k < kTaps; ++k) {
    const float t = f - static_cast<float>(k - 2);
    // The cast cuts toward zero and the weights are not normalised afterwards: f = 0.5 gives 24,
    // -138, 622, 622, -138, 24, which sum to 1016 rather than 1024. At f = 0 the tiny outer taps
    // are cut to 0, leaving row trunc(x) unchanged.
    w[k] = t == 0.0f ? 1024 : static_cast<int>(static_cast<double>(Lanczos3(t)) * 1024.0);
  }
  const int begin = camera.GetStartColumn();
  IntegerRow(rows, w, out, begin, begin + camera.GetNumberOfElements());
}

void CalculateRow(const Camera& camera, float x, const CircularIterator& outputRow) {
  if (camera.IsActive() && camera.GetNumberOfPixels() < 16) {
    CalculateRowIntegerOptimization(camera, x, outputRow);
    return;
  }
  const unsigned char* rows[kTaps];
  float f = 0.0f;
  if (!SourceRows(camera, x, outputRow, rows, &f)) return;
  unsigned char* out = outputRow.GetOutputBuffer();
  std::int32_t w[kTaps];
  std::int32_t total = 0;
  for (int k = 0; k < kTaps; ++k) {
    const float t = f - static_cast<float>(k - 2);
    // Adding a half before a cut toward zero rounds positive weights to nearest and moves negative
    // ones slightly upward. For f = 0.5 the weights are 398, -2212, 9960, 9960, -2212, 398, a
    // total of 16292.
    w[k] = t == 0.0f ? 16384 : static_cast<std::int32_t>(static_cast<double>(Lanczos3(t)) * 16384.0 + 0.5);
    total += w[k];
  }
  // Put what rounding lost onto the two central taps, in proportion, so the weights sum
  // to exactly one.
  const std::int32_t deficit = 16384 - static_cast<std::int16_t>(total);
  const std::int32_t w0 = static_cast<std::int16_t>(w[2]);
  const std::int32_t w1 = static_cast<std::int16_t>(w[3]);
  // In the f = 0.5 case the deficit of 92 splits into 46 and 46, making both central taps 10006.
  // The second tap gets deficit - share, so a fraction cut from share is not lost from the sum.
  const std::int32_t share =
      w0 + w1 == 0 ? 0 : static_cast<std::int32_t>(static_cast<double>(w0 * deficit) / static_cast<double>(w0 + w1));
  w[2] = w0 + share;
  w[3] = w1 + deficit - share;

  // Sixteen bytes per block as two halves of eight 16-bit lanes (byte + 127 keeps every
  // lane positive), pairs of taps multiplied and added into 32-bit lanes.
  const __m128i bias = _mm_set1_epi16(127);
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi32(8192);
  __m128i pair[3];
  for (int k = 0; k < 3; ++k) {
    pair[k] = _mm_set1_epi32(static_cast<std::int32_t>((static_cast<std::uint32_t>(w[2 * k + 1]) << 16) |
                                                       (static_cast<std::uint32_t>(w[2 * k]) & 0xFFFFu)));
  }
  const int begin = camera.GetStartColumn();
  const int n = camera.GetNumberOfElements();
  for (int block = 0; block < n; block += 16) {
    // With n = 37 the blocks start at 0, 16 and 21, the last overlapping the one before. This
    // needs n of at least 16, or the block would start before the camera's first column.
    const int p = begin + std::min(block, n - 16);  // the last block ends at the camera's end
    __m128i acc[4] = {round, round, round, round};
    for (int k = 0; k < 3; ++k) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * k] + p));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * k + 1] + p));
      const __m128i aLo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), bias);
      const __m128i aHi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), bias);
      const __m128i bLo = _mm_add_epi16(_mm_unpacklo_epi8(b, zero), bias);
      const __m128i bHi = _mm_add_epi16(_mm_unpackhi_epi8(b, zero), bias);
      acc[0] = _mm_add_epi32(acc[0], _mm_madd_epi16(_mm_unpacklo_epi16(aLo, bLo), pair[k]));
      acc[1] = _mm_add_epi32(acc[1], _mm_madd_epi16(_mm_unpackhi_epi16(aLo, bLo), pair[k]));
      acc[2] = _mm_add_epi32(acc[2], _mm_madd_epi16(_mm_unpacklo_epi16(aHi, bHi), pair[k]));
      acc[3] = _mm_add_epi32(acc[3], _mm_madd_epi16(_mm_unpackhi_epi16(aHi, bHi), pair[k]));
    }
    alignas(16) std::uint32_t lanes[16];
    for (int q = 0; q < 4; ++q) _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 4 * q), acc[q]);
    for (int j = 0; j < 16; ++j) {
      // Because the weights sum to 16384, the 127 added to each byte comes through the shift as
      // exactly 127 and is removed here. A flat area of 200 gives (327 * 16384 + 8192) >> 14 =
      // 327, then 200. The bias also keeps the lanes from going negative, which the unsigned shift
      // relies on.
      const std::int64_t v = static_cast<std::int64_t>(lanes[j] >> 14) - 127;
      out[p + j] = static_cast<unsigned char>(std::clamp<std::int64_t>(v, 0, 255));
    }
  }
}

}  // namespace LiveAlignment::LanczosInterpolation
