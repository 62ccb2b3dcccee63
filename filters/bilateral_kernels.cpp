/*
 * Smooths lines of gray or three-channel pixels by a weighted mean over a disc around each pixel.
 * Each SSE routine takes whole vectors from `first` on and hands the remaining pixels to its
 * scalar twin with the same tables, window and output line, so x is an absolute column throughout.
 * The tables are only read by the smoothing routines and must be filled beforehand; the gray SSE
 * routine also needs the table that FillSignedRange makes. Nothing is kept between calls, so
 * separate pixel ranges of a line can be computed independently.
 */
#include "filters/bilateral_kernels.h"

#include <smmintrin.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace QX {

namespace {

// The range weights of four differences (lanes 0..3 of `index`): four loads, the
// indexes taken out of the vector two at a time.
__attribute__((target("sse4.1"))) inline __m128 Lookup4(const float* table, __m128i index) {
  // Lane 0 sits in the low half of `low` and lane 1 in the high half: for differences 3 and 10 the
  // mask gives 3 and the shift gives 10. The unsigned type makes the shift bring in zeros. The
  // lanes must already be valid table indexes.
  const std::uint64_t low = static_cast<std::uint64_t>(_mm_cvtsi128_si64(index));
  const std::uint64_t high = static_cast<std::uint64_t>(_mm_extract_epi64(index, 1));
  return _mm_setr_ps(table[low & 0xFFFFFFFFu], table[low >> 32], table[high & 0xFFFFFFFFu], table[high >> 32]);
}

}  // namespace

// Adds up weights and weighted values row by row, left to right. Float sums depend on the order of
// the additions, so a change of order or operations here has to be made in BilateralGraySSE too.
void BilateralGrayScalar(const BilateralTables& tables, const std::uint8_t* const* window, std::uint8_t* out,
                         int first, int end) noexcept {
  const int r = tables.radius;
  const int n = 2 * r + 1;
  const std::uint8_t* centre = window[r];
  for (int x = first; x < end; ++x) {
    const int p = centre[x];
    float sumW = 0.0f;
    float sum = 0.0f;
    for (int row = 0; row < n; ++row) {
      const std::uint8_t* line = window[row] + x;
      // Points at the middle column of the row, so that dx can run from -h to h. With r = 2, row 1
      // and dx = -1 the index is 1 x 5 + 2 - 1 = 6.
      const float* spatial = tables.spatial + row * n + r;
      const int h = tables.halfWidths[row];
      for (int dx = -h; dx <= h; ++dx) {
        const int q = line[dx];
        const float w = tables.range[std::abs(p - q)] * spatial[dx];
        sumW += w;
        sum += w * static_cast<float>(q);
      }
    }
    // sumW must be above 0, which holds when no weight is negative and the centre pixel's own
    // weight is positive. The SSE routine also multiplies by the reciprocal; sum / sumW could
    // round differently.
    const float value = sum * (1.0f / sumW);
    // A weighted mean of bytes stays within 0..255, so no clamp is needed; 99.5 becomes 100.
    out[x] = static_cast<std::uint8_t>(static_cast<int>(value + 0.5f));
  }
}

// Mirrors the table around entry 255: d = -3 and d = 3 both get range[3], at entries 252 and 258.
// It has to run again whenever `range` changes, or the gray SSE and scalar routines would
// disagree.
void FillSignedRange(const float* range, float* signedRange) noexcept {
  for (int d = -255; d <= 255; ++d) signedRange[255 + d] = range[std::abs(d)];
}

// Each step of dx handles the same offset for eight adjacent centre pixels, so one spatial weight
// serves all lanes, while the range weights are looked up lane by lane.
__attribute__((target("sse4.1"))) void BilateralGraySSE(const BilateralTables& tables,
                                                         const std::uint8_t* const* window, std::uint8_t* out,
                                                         int first, int end) noexcept {
  const int r = tables.radius;
  const int n = 2 * r + 1;
  const std::uint8_t* centre = window[r];
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 half = _mm_set1_ps(0.5f);
  int x = first;
  // Eight pixels, two vectors of four: the two chains of sums hide each other's latency.
  for (; x + 8 <= end; x += 8) {
    // The range weights of pixel x + i: weight[q] is that of neighbour value q.
    const float* weight[8];
    // Moving the table start by the centre value leaves q as the whole index: for centre 100 and
    // neighbour 97, entry 255 - 100 + 97 = 252 holds the weight of -3. Both values are bytes, so
    // the index stays within 0..510.
    for (int i = 0; i < 8; ++i) weight[i] = tables.signedRange + 255 - centre[x + i];
    __m128 sumW0 = _mm_setzero_ps(), sumW1 = _mm_setzero_ps();
    __m128 sum0 = _mm_setzero_ps(), sum1 = _mm_setzero_ps();
    for (int row = 0; row < n; ++row) {
      const std::uint8_t* line = window[row] + x;
      const float* spatial = tables.spatial + row * n + r;
      const int h = tables.halfWidths[row];
      for (int dx = -h; dx <= h; ++dx) {
        const std::uint8_t* q = line + dx;
        const __m128 range0 = _mm_setr_ps(weight[0][q[0]], weight[1][q[1]], weight[2][q[2]], weight[3][q[3]]);
        const __m128 range1 = _mm_setr_ps(weight[4][q[4]], weight[5][q[5]], weight[6][q[6]], weight[7][q[7]]);
        // Loads exactly eight bytes, so nothing beyond the disc of pixel x + 7 is read. The
        // widening below takes only the low four bytes, hence the shift by 4 for the second half.
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q));
        const __m128 q0 = _mm_cvtepi32_ps(_mm_cvtepu8_epi32(bytes));
        const __m128 q1 = _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_srli_si128(bytes, 4)));
        const __m128 s = _mm_set1_ps(spatial[dx]);
        const __m128 w0 = _mm_mul_ps(range0, s);
        const __m128 w1 = _mm_mul_ps(range1, s);
        sumW0 = _mm_add_ps(sumW0, w0);
        sumW1 = _mm_add_ps(sumW1, w1);
        sum0 = _mm_add_ps(sum0, _mm_mul_ps(w0, q0));
        sum1 = _mm_add_ps(sum1, _mm_mul_ps(w1, q1));
      }
    }
    // The conversion truncates, as the scalar cast does; a rounding conversion after adding 0.5
    // would give other bytes.
    const __m128i v0 = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(sum0, _mm_div_ps(one, sumW0)), half));
    const __m128i v1 = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(sum1, _mm_div_ps(one, sumW1)), half));
    const __m128i words = _mm_packus_epi32(v0, v1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(words, words));
  }
  // At most 7 pixels remain; an empty rest does nothing.
  BilateralGrayScalar(tables, window, out, x, end);
}

// One weight per neighbour scales all three channels, so a single sumW normalises the three sums.
void BilateralRgbScalar(const BilateralTables& tables, const std::uint8_t* const* window, std::uint8_t* out,
                        int first, int end) noexcept {
  const int r = tables.radius;
  const int n = 2 * r + 1;
  const std::uint8_t* centre = window[r];
  for (int x = first; x < end; ++x) {
    const std::uint8_t* p = centre + 3 * x;
    float sumW = 0.0f;
    float sum0 = 0.0f, sum1 = 0.0f, sum2 = 0.0f;
    for (int row = 0; row < n; ++row) {
      const std::uint8_t* line = window[row] + 3 * x;
      const float* spatial = tables.spatial + row * n + r;
      const int h = tables.halfWidths[row];
      for (int dx = -h; dx <= h; ++dx) {
        const std::uint8_t* q = line + 3 * dx;
        // Runs from 0 to 765: pixels (10, 20, 30) and (12, 15, 30) differ by 2 + 5 + 0 = 7.
        const int d = std::abs(p[0] - q[0]) + std::abs(p[1] - q[1]) + std::abs(p[2] - q[2]);
        const float w = tables.range[d] * spatial[dx];
        sumW += w;
        sum0 += w * static_cast<float>(q[0]);
        sum1 += w * static_cast<float>(q[1]);
        sum2 += w * static_cast<float>(q[2]);
      }
    }
    const float inverse = 1.0f / sumW;
    std::uint8_t* o = out + 3 * x;
    // Follows the current rounding mode, by default nearest with ties to even (2.5 becomes 2, 3.5
    // becomes 4), like _mm_cvtps_epi32 in the SSE routine.
    o[0] = static_cast<std::uint8_t>(std::lrint(sum0 * inverse));
    o[1] = static_cast<std::uint8_t>(std::lrint(sum1 * inverse));
    o[2] = static_cast<std::uint8_t>(std::lrint(sum2 * inverse));
  }
}

__attribute__((target("sse4.1"))) void BilateralRgbSSE(const BilateralTables& tables,
                                                        const std::uint8_t* const* window, std::uint8_t* out,
                                                        int first, int end) noexcept {
  const int r = tables.radius;
  const int n = 2 * r + 1;
  const std::uint8_t* centre = window[r];
  // Channel c of four pixels (12 bytes) into four 32-bit lanes.
  const __m128i channel0 = _mm_setr_epi8(0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1);
  // An index of -1 has its top bit set, which makes the byte shuffle write 0, so each lane comes
  // out zero-extended.
  const __m128i channel1 = _mm_setr_epi8(1, -1, -1, -1, 4, -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1);
  const __m128i channel2 = _mm_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1);
  // Lanes holding b | g << 8 | r << 16 back to 12 interleaved bytes.
  const __m128i interleave = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  int x = first;
  for (; x + 4 <= end; x += 4) {
    const __m128i centreBytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(centre + 3 * x));
    const __m128i p0 = _mm_shuffle_epi8(centreBytes, channel0);
    const __m128i p1 = _mm_shuffle_epi8(centreBytes, channel1);
    const __m128i p2 = _mm_shuffle_epi8(centreBytes, channel2);
    __m128 sumW = _mm_setzero_ps();
    __m128 sum0 = _mm_setzero_ps(), sum1 = _mm_setzero_ps(), sum2 = _mm_setzero_ps();
    for (int row = 0; row < n; ++row) {
      const std::uint8_t* line = window[row] + 3 * x;
      const float* spatial = tables.spatial + row * n + r;
      const int h = tables.halfWidths[row];
      for (int dx = -h; dx <= h; ++dx) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + 3 * dx));
        const __m128i q0 = _mm_shuffle_epi8(bytes, channel0);
        const __m128i q1 = _mm_shuffle_epi8(bytes, channel1);
        const __m128i q2 = _mm_shuffle_epi8(bytes, channel2);
        const __m128i d = _mm_add_epi32(_mm_add_epi32(_mm_abs_epi32(_mm_sub_epi32(p0, q0)),
                                                      _mm_abs_epi32(_mm_sub_epi32(p1, q1))),
                                        _mm_abs_epi32(_mm_sub_epi32(p2, q2)));
        const __m128 w = _mm_mul_ps(Lookup4(tables.range, d), _mm_set1_ps(spatial[dx]));
        sumW = _mm_add_ps(sumW, w);
        sum0 = _mm_add_ps(sum0, _mm_mul_ps(w, _mm_cvtepi32_ps(q0)));
        sum1 = _mm_add_ps(sum1, _mm_mul_ps(w, _mm_cvtepi32_ps(q1)));
        sum2 = _mm_add_ps(sum2, _mm_mul_ps(w, _mm_cvtepi32_ps(q2)));
      }
    }
    const __m128 inverse = _mm_div_ps(_mm_set1_ps(1.0f), sumW);
    const __m128i v0 = _mm_cvtps_epi32(_mm_mul_ps(sum0, inverse));
    const __m128i v1 = _mm_cvtps_epi32(_mm_mul_ps(sum1, inverse));
    const __m128i v2 = _mm_cvtps_epi32(_mm_mul_ps(sum2, inverse));
    // The lanes can be merged without masks because each mean lies within 0..255; a larger value
    // would spill into the next channel.
    const __m128i lanes = _mm_or_si128(v0, _mm_or_si128(_mm_slli_epi32(v1, 8), _mm_slli_epi32(v2, 16)));
    const __m128i bytes = _mm_shuffle_epi8(lanes, interleave);
    // Exactly 12 bytes: the pixels after these may be another worker's.
    std::uint8_t* o = out + 3 * x;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), bytes);
    const std::int32_t last = _mm_extract_epi32(bytes, 2);
    std::memcpy(o + 8, &last, sizeof last);
  }
  // At most 3 pixels remain.
  BilateralRgbScalar(tables, window, out, x, end);
}

}  // namespace QX
