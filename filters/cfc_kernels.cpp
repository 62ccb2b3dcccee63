/*
 * Converts interleaved three-channel pixels to three int16 planes and back, and takes the median
 * of several int16 rows column by column. Each class pairs a plain routine, Normal, with SSE code
 * that ends in Normal for the columns left over, and Apply picks between them by algorithm. In
 * compare mode Apply first runs both on scratch buffers and returns false on a difference, before
 * any output is written. Ranges run from `first` to `end` - 1 and index the buffers absolutely.
 */
#include "filters/cfc_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "filters/median_networks.h"

namespace QX {

namespace {

// Factors with 9 fraction bits, shared by both directions; kY2 is twice kY. All of them fit an
// int16 lane, which the SSE code relies on.
constexpr int kX = 362, kY = 209, kV = 296, kY2 = 418;

// The SSE loops step 8 pixels while the pixel is below end - 9, so that every 16-byte
// load and store of the step stays inside a line of `end` pixels.
constexpr int kSseMargin = 9;

// Turns the instruction sets on for single functions, so a marked function must run only on a
// processor that has them.
#define QX_CFC_SSE __attribute__((target("sse2,sse3,ssse3,sse4.1")))

// The 32-bit products a x k of eight int16 lanes, as two registers of four.
QX_CFC_SSE inline void Multiply(__m128i a, __m128i k, __m128i& low, __m128i& high) {
  // The low and the signed high halves of each product are computed apart and interleaved: 255 x
  // 362 = 92310 comes out as low 26774 and high 1, and 65536 + 26774 is the product again.
  const __m128i lo = _mm_mullo_epi16(a, k);
  const __m128i hi = _mm_mulhi_epi16(a, k);
  low = _mm_unpacklo_epi16(lo, hi);
  high = _mm_unpackhi_epi16(lo, hi);
}

// (a x k) >> 9 of eight int16 lanes, arithmetic, in int16 lanes.
QX_CFC_SSE inline __m128i MultiplyShift9(__m128i a, __m128i k) {
  __m128i low, high;
  Multiply(a, k, low, high);
  // `low` holds lanes 0..3 and `high` lanes 4..7, so the pack restores the lane order. It
  // saturates, but the forward conversion stays far below that, at most 765 x 296 >> 9 = 442.
  return _mm_packs_epi32(_mm_srai_epi32(low, 9), _mm_srai_epi32(high, 9));
}

// Pixel channel c of the four pixels in bytes 0..11 of a register, zero-extended into
// 16-bit lanes 0..3 (`upper` false) or 4..7.
QX_CFC_SSE inline __m128i ChannelMask(int c, bool upper) {
  alignas(16) std::int8_t mask[16];
  std::fill(mask, mask + 16, static_cast<std::int8_t>(-1));
  // The entries left at -1 make the byte shuffle write 0. These zeros widen each channel byte to
  // 16 bits and leave the other half empty, so a lower and an upper part can be joined with OR.
  for (int j = 0; j < 4; ++j) mask[(upper ? 8 : 0) + 2 * j] = static_cast<std::int8_t>(c + 3 * j);
  return _mm_load_si128(reinterpret_cast<const __m128i*>(mask));
}

// Looks only at elements `first` to `end` - 1, the ones the routines have written; `first` must
// not exceed `end`.
template <class T>
bool Same(const std::vector<T>& a, const std::vector<T>& b, int first, int end) {
  return std::equal(a.begin() + first, a.begin() + end, b.begin() + first);
}

}  // namespace

// ---- RGB to XYV ----

void CRgbToXyv::Normal(const std::uint8_t* rgb, std::int16_t* x, std::int16_t* y, std::int16_t* v, int first,
                       int end) {
  for (int i = first; i < end; ++i) {
    const std::int32_t b0 = rgb[3 * i], b1 = rgb[3 * i + 1], b2 = rgb[3 * i + 2];
    // The shift rounds toward minus infinity: a difference of -1 gives -1, while +1 gives 0. Such
    // losses make the round trip inexact: pixel (1, 0, 0) becomes x = y = v = 0 and returns as (0,
    // 0, 0).
    x[i] = static_cast<std::int16_t>(((b1 - b2) * kX) >> 9);
    y[i] = static_cast<std::int16_t>(((2 * b0 - b1 - b2) * kY) >> 9);
    v[i] = static_cast<std::int16_t>(((b0 + b1 + b2) * kV) >> 9);
  }
}

QX_CFC_SSE void CRgbToXyv::SSE(const std::uint8_t* rgb, std::int16_t* x, std::int16_t* y, std::int16_t* v, int first,
                               int end) {
  const __m128i lo0 = ChannelMask(0, false), lo1 = ChannelMask(1, false), lo2 = ChannelMask(2, false);
  const __m128i hi0 = ChannelMask(0, true), hi1 = ChannelMask(1, true), hi2 = ChannelMask(2, true);
  const __m128i kx = _mm_set1_epi16(kX), ky = _mm_set1_epi16(kY), kv = _mm_set1_epi16(kV);
  int i = first;
  // A step needs at least 10 pixels ahead and 2 to 9 are left after the last one: a line of 16
  // takes one step and leaves 8 to Normal.
  for (; i < end - kSseMargin; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb + 3 * i));       // pixels i .. i + 3
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb + 3 * i + 12));  // i + 4 .. i + 7
    const __m128i b0 = _mm_or_si128(_mm_shuffle_epi8(a, lo0), _mm_shuffle_epi8(b, hi0));
    const __m128i b1 = _mm_or_si128(_mm_shuffle_epi8(a, lo1), _mm_shuffle_epi8(b, hi1));
    const __m128i b2 = _mm_or_si128(_mm_shuffle_epi8(a, lo2), _mm_shuffle_epi8(b, hi2));
    const __m128i dx = _mm_sub_epi16(b1, b2);
    // Lies within -510..510, and the sum below is at most 765, so 16-bit arithmetic is exact up to
    // the multiplication.
    const __m128i dy = _mm_sub_epi16(_mm_sub_epi16(_mm_slli_epi16(b0, 1), b1), b2);
    const __m128i sv = _mm_add_epi16(_mm_add_epi16(b0, b1), b2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(x + i), MultiplyShift9(dx, kx));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i), MultiplyShift9(dy, ky));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + i), MultiplyShift9(sv, kv));
  }
  Normal(rgb, x, y, v, i, end);
}

// The scratch planes are `end` long, not `end` - `first`, because both routines index by absolute
// pixel; a negative `end` gives empty planes.
bool CRgbToXyv::Compare(const std::uint8_t* rgb, int first, int end) {
  const auto n = static_cast<std::size_t>(std::max(end, 0));
  std::vector<std::int16_t> x1(n), y1(n), v1(n), x2(n), y2(n), v2(n);
  Normal(rgb, x1.data(), y1.data(), v1.data(), first, end);
  SSE(rgb, x2.data(), y2.data(), v2.data(), first, end);
  return Same(x1, x2, first, end) && Same(y1, y2, first, end) && Same(v1, v2, first, end);
}

bool CRgbToXyv::Apply(const std::uint8_t* rgb, std::int16_t* x, std::int16_t* y, std::int16_t* v,
                      AlgorithmType algorithm, int first, int end) {
  switch (algorithm) {
    case eAlgorithmCompare:
      // After a match the SSE routine runs once more, this time into the caller's planes. Any
      // algorithm value not named here takes Normal.
      if (!Compare(rgb, first, end)) return false;
      [[fallthrough]];
    case eAlgorithmSSE: SSE(rgb, x, y, v, first, end); return true;
    default: Normal(rgb, x, y, v, first, end); return true;
  }
}

// ---- XYV to RGB ----

void CXyvToRgb::Normal(const std::int16_t* x, const std::int16_t* y, const std::int16_t* v, std::uint8_t* rgb,
                       int first, int end) {
  // Clamping comes after the shift, so slightly negative sums end at 0. White shows the scale: v =
  // 442 gives 442 x 296 >> 9 = 255 when x and y are 0.
  const auto level = [](std::int32_t sum) { return static_cast<std::uint8_t>(std::clamp(sum >> 9, 0, 255)); };
  for (int i = first; i < end; ++i) {
    const std::int32_t w = v[i] * kV;
    rgb[3 * i] = level(y[i] * kY2 + w);
    rgb[3 * i + 1] = level(x[i] * kX - y[i] * kY + w);
    rgb[3 * i + 2] = level(w - y[i] * kY - x[i] * kX);
  }
}

QX_CFC_SSE void CXyvToRgb::SSE(const std::int16_t* x, const std::int16_t* y, const std::int16_t* v, std::uint8_t* rgb,
                               int first, int end) {
  // Bytes of pixels j = 0..3 (first group) or 4..7 from P = {b0 x 8, b1 x 8} and
  // Q = {b2 x 8, ...}: pixel j is P[j], P[8 + j], Q[j].
  const __m128i p0 = _mm_setr_epi8(0, 8, -1, 1, 9, -1, 2, 10, -1, 3, 11, -1, -1, -1, -1, -1);
  const __m128i q0 = _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, -1, -1);
  const __m128i p1 = _mm_setr_epi8(4, 12, -1, 5, 13, -1, 6, 14, -1, 7, 15, -1, -1, -1, -1, -1);
  const __m128i q1 = _mm_setr_epi8(-1, -1, 4, -1, -1, 5, -1, -1, 6, -1, -1, 7, -1, -1, -1, -1);
  const __m128i kx = _mm_set1_epi16(kX), ky = _mm_set1_epi16(kY), kv = _mm_set1_epi16(kV), ky2 = _mm_set1_epi16(kY2);
  int i = first;
  for (; i < end - kSseMargin; i += 8) {
    const __m128i X = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    const __m128i Y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i));
    const __m128i V = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
    __m128i wl, wh, y2l, y2h, xl, xh, yl, yh;
    // The products are kept in 32 bits until they have been added, since v x kV alone reaches
    // 130832 for white. Shifting each product first would round several times and no longer match
    // Normal.
    Multiply(V, kv, wl, wh);
    Multiply(Y, ky2, y2l, y2h);
    Multiply(X, kx, xl, xh);
    Multiply(Y, ky, yl, yh);
    const auto level = [](__m128i low, __m128i high) {
      return _mm_packs_epi32(_mm_srai_epi32(low, 9), _mm_srai_epi32(high, 9));
    };
    const __m128i c0 = level(_mm_add_epi32(y2l, wl), _mm_add_epi32(y2h, wh));
    const __m128i c1 = level(_mm_add_epi32(_mm_sub_epi32(xl, yl), wl), _mm_add_epi32(_mm_sub_epi32(xh, yh), wh));
    const __m128i c2 = level(_mm_sub_epi32(_mm_sub_epi32(wl, yl), xl), _mm_sub_epi32(_mm_sub_epi32(wh, yh), xh));
    // Saturating packs clamp to 0..255 as Normal does.
    const __m128i P = _mm_packus_epi16(c0, c1);
    // Only the low half of Q is used by the shuffles; the second operand is a filler.
    const __m128i Q = _mm_packus_epi16(c2, c2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rgb + 3 * i),
                     _mm_or_si128(_mm_shuffle_epi8(P, p0), _mm_shuffle_epi8(Q, q0)));
    // Overwrites the 4 zero bytes that the first store left after its 12. Its own 4 surplus bytes
    // fall on the next two pixels, which the next step or Normal writes later, so the stores must
    // keep this order.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rgb + 3 * i + 12),
                     _mm_or_si128(_mm_shuffle_epi8(P, p1), _mm_shuffle_epi8(Q, q1)));
  }
  Normal(x, y, v, rgb, i, end);
}

bool CXyvToRgb::Compare(const std::int16_t* x, const std::int16_t* y, const std::int16_t* v, int first, int end) {
  // Three bytes per pixel, which is why the bounds passed to Same are tripled too.
  const auto n = static_cast<std::size_t>(std::max(end, 0)) * 3;
  std::vector<std::uint8_t> a(n), b(n);
  Normal(x, y, v, a.data(), first, end);
  SSE(x, y, v, b.data(), first, end);
  return Same(a, b, 3 * first, 3 * end);
}

bool CXyvToRgb::Apply(const std::int16_t* x, const std::int16_t* y, const std::int16_t* v, std::uint8_t* rgb,
                      AlgorithmType algorithm, int first, int end) {
  switch (algorithm) {
    case eAlgorithmCompare:
      if (!Compare(x, y, v, first, end)) return false;
      [[fallthrough]];
    case eAlgorithmSSE: SSE(x, y, v, rgb, first, end); return true;
    default: Normal(x, y, v, rgb, first, end); return true;
  }
}

// ---- Median ----

void CMedian::Normal(const std::int16_t* const* rows, int count, std::int16_t* out, int first, int end) {
  // With no rows there is no median, and `out` stays as it was.
  if (count <= 0) return;
  std::int16_t small[16];
  // Up to 16 rows fit the stack array, so the heap is used only for larger counts.
  std::vector<std::int16_t> large(count > 16 ? static_cast<std::size_t>(count) : 0);
  std::int16_t* values = count > 16 ? large.data() : small;
  for (int c = first; c < end; ++c) {
    for (int k = 0; k < count; ++k) values[k] = rows[k][c];
    // Puts in the middle the value that a full sort would put there, reordering only the copy. For
    // an even count this is the upper of the two middle values: 3 for {1, 2, 3, 4}.
    std::nth_element(values, values + count / 2, values + count);
    out[c] = values[count / 2];
  }
}

namespace {

// Finds eight medians at once by running the selection of MedianOf on whole registers. `sort`
// leaves the smaller value of each lane in `a` and the larger in `b` without branching, so each
// column is ordered on its own.
template <int kCount>
QX_CFC_SSE void MedianSSE(const std::int16_t* const* rows, std::int16_t* out, int first, int end) {
  const auto sort = [](__m128i& a, __m128i& b) {
    const __m128i lo = _mm_min_epi16(a, b);
    b = _mm_max_epi16(a, b);
    a = lo;
  };
  __m128i p[9];
  int c = first;
  // Eight int16 values fill the register exactly, so unlike the pixel conversions this loop needs
  // no margin and leaves at most 7 columns.
  for (; c + 8 <= end; c += 8) {
    for (int k = 0; k < kCount; ++k) p[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + c));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c), MedianOf(sort, p, kCount));
  }
  CMedian::Normal(rows, kCount, out, c, end);
}

}  // namespace

void CMedian::SSE_3(const std::int16_t* const* rows, std::int16_t* out, int first, int end) {
  MedianSSE<3>(rows, out, first, end);
}
void CMedian::SSE_5(const std::int16_t* const* rows, std::int16_t* out, int first, int end) {
  MedianSSE<5>(rows, out, first, end);
}
void CMedian::SSE_7(const std::int16_t* const* rows, std::int16_t* out, int first, int end) {
  MedianSSE<7>(rows, out, first, end);
}
void CMedian::SSE_9(const std::int16_t* const* rows, std::int16_t* out, int first, int end) {
  MedianSSE<9>(rows, out, first, end);
}

void CMedian::SSE(const std::int16_t* const* rows, int count, std::int16_t* out, int first, int end) {
  switch (count) {
    case 3: SSE_3(rows, out, first, end); break;
    case 5: SSE_5(rows, out, first, end); break;
    case 7: SSE_7(rows, out, first, end); break;
    case 9: SSE_9(rows, out, first, end); break;
    // Row counts without a fixed-size routine fall back to Normal, so for them Compare sets Normal
    // against itself and finds no difference.
    default: Normal(rows, count, out, first, end); break;
  }
}

bool CMedian::Compare(const std::int16_t* const* rows, int count, int first, int end) {
  const auto n = static_cast<std::size_t>(std::max(end, 0));
  std::vector<std::int16_t> a(n), b(n);
  Normal(rows, count, a.data(), first, end);
  SSE(rows, count, b.data(), first, end);
  return Same(a, b, first, end);
}

// Returns false only when compare mode finds a difference, and then `out` is untouched; otherwise
// the result is written and true returned.
bool CMedian::Apply(const std::int16_t* const* rows, int count, std::int16_t* out, AlgorithmType algorithm, int first,
                    int end) {
  switch (algorithm) {
    case eAlgorithmCompare:
      if (!Compare(rows, count, first, end)) return false;
      [[fallthrough]];
    case eAlgorithmSSE: SSE(rows, count, out, first, end); return true;
    default: Normal(rows, count, out, first, end); return true;
  }
}

#undef QX_CFC_SSE

}  // namespace QX
