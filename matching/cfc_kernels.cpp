/*
 * Converts RGB pixels into two colour differences x and y and a brightness v, takes medians of x
 * and y across up to five rows, and converts back to RGB. The median does not touch v. Each step
 * has plain Normal forms, vector forms for some sample widths, and Apply functions that choose by
 * calculation mode. The vector forms give the same values as the Normal ones and leave them the
 * pixels that do not fill a vector, so a change to coefficients or ranking has to be made in both.
 * Nothing is kept between calls, and the caller supplies the buffers.
 */
#include "matching/cfc_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <limits>

namespace CFC {

namespace {

template <typename Pixel, typename XY, typename V>
inline void ToXyv(const Pixel& p, XY& xy, V& v) {
  const int R = p.R, G = p.G, B = p.B;
  // The shift rounds down, also below zero: G - B = 1 gives 0, while -1 gives -362 >> 9 = -1.
  xy.x = static_cast<decltype(xy.x)>(((G - B) * 362) >> 9);
  xy.y = static_cast<decltype(xy.y)>(((2 * R - G - B) * 209) >> 9);
  // For 8-bit samples the largest v is (765 x 296) >> 9 = 442, so a short is wide enough.
  v = static_cast<V>(((R + G + B) * 296) >> 9);
}

template <typename Pixel, typename XY, typename V, int Max>
inline void FromXyv(const XY& xy, V v, Pixel& p) {
  // The inverse uses the forward coefficients transposed, with 418 = 2 x 209. White of 255 has v =
  // 442, and 296 x 442 = 130832, shifted by 9, is 255 again.
  const int x = xy.x, y = xy.y, l = 296 * static_cast<int>(v);
  using S = decltype(p.R);
  // An x, y and v that do not stem from the same pixel can land outside the sample range; without
  // the clamp the cast would wrap.
  p.R = static_cast<S>(std::clamp((418 * y + l) >> 9, 0, Max));
  p.G = static_cast<S>(std::clamp((362 * x - 209 * y + l) >> 9, 0, Max));
  p.B = static_cast<S>(std::clamp((-362 * x - 209 * y + l) >> 9, 0, Max));
}

// The three largest values seen, then the (window / 2)-th of them.
template <typename T>
inline T Ranked(const T* values, int window) {
  T top[3] = {std::numeric_limits<T>::min(), std::numeric_limits<T>::min(), std::numeric_limits<T>::min()};
  for (int r = 0; r < window; ++r) {
    const T v = values[r];
    // An equal value drops to the next place, so duplicates keep their own ranks: 7, 7, 3 fills
    // top with 7, 7, 3.
    if (v > top[0]) {
      top[2] = top[1];
      top[1] = top[0];
      top[0] = v;
    } else if (v > top[1]) {
      top[2] = top[1];
      top[1] = v;
    } else if (v > top[2]) {
      top[2] = v;
    }
  }
  // The index counts from the largest: 1 for three rows and 2 for five, which is the median. An
  // even window gives the lower of its two middle values, an empty one the minimum of T.
  return top[std::min(window / 2, 2)];
}

template <typename XY>
void MedianNormal(const XY* const* rows, int start, int window, XY* out, int from, int n) {
  using T = decltype(XY::x);
  T xs[5], ys[5];
  // Keeps the index inside xs and ys; of a larger window only the first five rows count.
  const int w = std::clamp(window, 0, 5);
  for (int i = from; i < n; ++i) {
    for (int r = 0; r < w; ++r) {
      xs[r] = rows[r][start + i].x;
      ys[r] = rows[r][start + i].y;
    }
    // x and y are ranked separately, so the resulting pair may combine two different rows.
    out[i].x = Ranked(xs, w);
    out[i].y = Ranked(ys, w);
  }
}

// The median networks on any type with min and max.
template <typename V, typename Min, typename Max>
inline V Med3(V a, V b, V c, Min mn, Max mx) {
  // For 5, 1, 3: min(max(5, 1), 3) = 3 and min(5, 1) = 1, so the result is 3.
  return mx(mn(mx(a, b), c), mn(a, b));
}
template <typename V, typename Min, typename Max>
inline V Med5(V a, V b, V c, V d, V e, Min mn, Max mx) {
  // Of a, b, d and e the largest and the smallest cannot be the median of five. t is the smaller
  // of the two pair maxima; with the larger of the pair minima and c it leaves a median of three.
  // For 9, 2, 5, 7, 1: t = 7, the other is 2, and the median of 7, 2 and 5 is 5.
  const V t = mn(mx(a, b), mx(d, e));
  return mx(mn(mx(t, c), mx(mn(a, b), mn(d, e))), mn(t, c));
}

// Vector median over whole 16-byte groups of elements; the rest goes to the Normal form.
template <typename XY, typename Min, typename Max>
void MedianVector(const XY* const* rows, int start, int window, XY* out, int n, Min mn, Max mx) {
  constexpr int kPerGroup = static_cast<int>(16 / sizeof(XY));
  int i = 0;
  // The networks exist for three and five rows; for another window i stays 0 and the Normal form
  // does the whole line.
  if (window == 3 || window == 5) {
    // The loads are unaligned because start can move a row to any element.
    auto load = [&](int r, int at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + start + at)); };
    for (; i + kPerGroup <= n; i += kPerGroup) {
      const __m128i m = window == 3 ? Med3(load(0, i), load(1, i), load(2, i), mn, mx)
                                    : Med5(load(0, i), load(1, i), load(2, i), load(3, i), load(4, i), mn, mx);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), m);
    }
  }
  MedianNormal(rows, start, window, out, i, n);
}

}  // namespace

// ---- RGB to xyv ------------------------------------------------------------------------

void CRgb2Xyv::Normal_8(const tpix_8* in, txy_16* xy, short* v, int n) {
  for (int i = 0; i < n; ++i) ToXyv(in[i], xy[i], v[i]);
}

void CRgb2Xyv::Normal_16(const tpix_16* in, txy_32* xy, int* v, int n) {
  for (int i = 0; i < n; ++i) ToXyv(in[i], xy[i], v[i]);
}

// One pixel a vector: lanes x, y, v from the three samples times their columns. A pixel is
// loaded with its successor's first sample, so the last pixel is done alone.
__attribute__((target("sse4.1"))) void CRgb2Xyv::SSE4_16(const tpix_16* in, txy_32* xy, int* v, int n) {
  const __m128i cR = _mm_setr_epi32(0, 418, 296, 0);
  const __m128i cG = _mm_setr_epi32(362, -209, 296, 0);
  const __m128i cB = _mm_setr_epi32(-362, -209, 296, 0);
  int i = 0;
  for (; i + 1 < n; ++i) {
    // The fourth lane holds the next pixel's first sample; the zero at the end of each column
    // removes it.
    const __m128i p = _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i)));
    __m128i s = _mm_mullo_epi32(_mm_shuffle_epi32(p, 0x00), cR);
    s = _mm_add_epi32(s, _mm_mullo_epi32(_mm_shuffle_epi32(p, 0x55), cG));
    s = _mm_add_epi32(s, _mm_mullo_epi32(_mm_shuffle_epi32(p, 0xAA), cB));
    // Shifts once after adding, as ToXyv does; shifting each product would round down three times
    // and give other values.
    s = _mm_srai_epi32(s, 9);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(xy + i), s);
    v[i] = _mm_extract_epi32(s, 2);
  }
  Normal_16(in + i, xy + i, v + i, n - i);
}

// The 8-bit conversion has no vector form, so the mode makes no difference.
void CRgb2Xyv::Apply_8(const tpix_8* in, txy_16* xy, short* v, int n, eCalcMode) { Normal_8(in, xy, v, n); }

void CRgb2Xyv::Apply_16(const tpix_16* in, txy_32* xy, int* v, int n, eCalcMode mode) {
  // Relies on the order of the eCalcMode values. The mode is taken as given: nothing here asks
  // whether the processor has SSE4.1.
  if (mode >= eCalcSSE41) {
    SSE4_16(in, xy, v, n);
  } else {
    Normal_16(in, xy, v, n);
  }
}

// ---- Median ----------------------------------------------------------------------------

void CMedian::Normal_8(const txy_16* const* rows, int start, int window, txy_16* out, int n) {
  MedianNormal(rows, start, window, out, 0, n);
}

void CMedian::Normal_16(const txy_32* const* rows, int start, int window, txy_32* out, int n) {
  MedianNormal(rows, start, window, out, 0, n);
}

void CMedian::SSE2_8(const txy_16* const* rows, int start, int window, txy_16* out, int n) {
  MedianVector(
      rows, start, window, out, n, [](__m128i a, __m128i b) { return _mm_min_epi16(a, b); },
      [](__m128i a, __m128i b) { return _mm_max_epi16(a, b); });
}

// SSE2 has no 32-bit min and max: a compare and a blend.
void CMedian::SSE2_16(const txy_32* const* rows, int start, int window, txy_32* out, int n) {
  // A compare sets each lane of the mask to all ones or all zeros, so each lane comes whole from a
  // or from b.
  auto blend = [](__m128i mask, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
  };
  MedianVector(
      rows, start, window, out, n, [&](__m128i a, __m128i b) { return blend(_mm_cmpgt_epi32(a, b), b, a); },
      [&](__m128i a, __m128i b) { return blend(_mm_cmpgt_epi32(a, b), a, b); });
}

namespace {
// The same networks with the SSE4.1 32-bit min and max, kept inside one target so that
// they inline.
__attribute__((target("sse4.1"))) inline __m128i Med3_41(__m128i a, __m128i b, __m128i c) {
  return _mm_max_epi32(_mm_min_epi32(_mm_max_epi32(a, b), c), _mm_min_epi32(a, b));
}
__attribute__((target("sse4.1"))) inline __m128i Med5_41(__m128i a, __m128i b, __m128i c, __m128i d, __m128i e) {
  const __m128i t = _mm_min_epi32(_mm_max_epi32(a, b), _mm_max_epi32(d, e));
  return _mm_max_epi32(_mm_min_epi32(_mm_max_epi32(t, c), _mm_max_epi32(_mm_min_epi32(a, b), _mm_min_epi32(d, e))),
                       _mm_min_epi32(t, c));
}
}  // namespace

__attribute__((target("sse4.1"))) void CMedian::SSE4_16(const txy_32* const* rows, int start, int window, txy_32* out,
                                                        int n) {
  int i = 0;
  if (window == 3 || window == 5) {
    auto load = [&](int r, int at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + start + at)); };
    for (; i + 2 <= n; i += 2) {
      const __m128i m = window == 3 ? Med3_41(load(0, i), load(1, i), load(2, i))
                                    : Med5_41(load(0, i), load(1, i), load(2, i), load(3, i), load(4, i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), m);
    }
  }
  // Continues at i: an odd last element for three or five rows, or the whole line for another
  // window.
  MedianNormal(rows, start, window, out, i, n);
}

void CMedian::Apply_8(const txy_16* const* rows, int start, int window, txy_16* out, int n, eCalcMode mode) {
  // SSE2 already has 16-bit min and max, so the higher modes use this form too.
  if (mode == eCalcNormal) {
    Normal_8(rows, start, window, out, n);
  } else {
    SSE2_8(rows, start, window, out, n);
  }
}

void CMedian::Apply_16(const txy_32* const* rows, int start, int window, txy_32* out, int n, eCalcMode mode) {
  if (mode >= eCalcSSE41) {
    SSE4_16(rows, start, window, out, n);
  } else if (mode == eCalcSSE2) {
    SSE2_16(rows, start, window, out, n);
  } else {
    Normal_16(rows, start, window, out, n);
  }
}

// ---- xyv to RGB ------------------------------------------------------------------------

void CXyv2Rgb::Normal_8(const txy_16* xy, const short* v, tpix_8* out, int n) {
  for (int i = 0; i < n; ++i) FromXyv<tpix_8, txy_16, short, 255>(xy[i], v[i], out[i]);
}

void CXyv2Rgb::Normal_16(const txy_32* xy, const int* v, tpix_16* out, int n) {
  for (int i = 0; i < n; ++i) FromXyv<tpix_16, txy_32, int, 65535>(xy[i], v[i], out[i]);
}

// One pixel a vector, lanes R, G, B; the store carries one spare sample, so the last
// pixel is done alone.
__attribute__((target("sse4.1"))) void CXyv2Rgb::SSE4_16(const txy_32* xy, const int* v, tpix_16* out, int n) {
  // Each vector holds what one input adds to R, G and B in FromXyv; x, for example, adds nothing
  // to R, 362 to G and -362 to B.
  const __m128i cx = _mm_setr_epi32(0, 362, -362, 0);
  const __m128i cy = _mm_setr_epi32(418, -209, -209, 0);
  const __m128i cv = _mm_setr_epi32(296, 296, 296, 0);
  int i = 0;
  for (; i + 1 < n; ++i) {
    __m128i s = _mm_mullo_epi32(_mm_set1_epi32(xy[i].x), cx);
    s = _mm_add_epi32(s, _mm_mullo_epi32(_mm_set1_epi32(xy[i].y), cy));
    s = _mm_add_epi32(s, _mm_mullo_epi32(_mm_set1_epi32(v[i]), cv));
    s = _mm_srai_epi32(s, 9);
    // The unsigned saturation is the clamp to 0 and 65535 of FromXyv. Eight bytes are stored for a
    // six-byte pixel, so a zero lands in the next pixel's R until the next step overwrites it; the
    // loop therefore has to run upwards.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi32(s, s));
  }
  Normal_16(xy + i, v + i, out + i, n - i);
}

void CXyv2Rgb::Apply_8(const txy_16* xy, const short* v, tpix_8* out, int n, eCalcMode) { Normal_8(xy, v, out, n); }

void CXyv2Rgb::Apply_16(const txy_32* xy, const int* v, tpix_16* out, int n, eCalcMode mode) {
  if (mode >= eCalcSSE41) {
    SSE4_16(xy, v, out, n);
  } else {
    Normal_16(xy, v, out, n);
  }
}

}  // namespace CFC
