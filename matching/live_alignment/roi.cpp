/*
 * Compares two rectangles of the same ring row by row and returns 64-bit sums of absolute pixel
 * differences, one byte per pixel for gray and a weighted luma for three channels. The public
 * entry points choose a row kernel from the channel count and the sse flag, and the column check
 * runs before a kernel gets its pointers. The SSE kernels do whole blocks and pass the leftover
 * pixels to the scalar ones, which keeps both variants equal. AverageDifferences then turns such a
 * list of sums into a mean per pixel.
 */
#include "matching/live_alignment/roi.h"

#include <emmintrin.h>

#include <cstdlib>

namespace LiveAlignment {

namespace {

constexpr int kWeightR = 4899;
constexpr int kWeightG = 9617;
constexpr int kWeightB = 1868;

// Both rectangles' compared columns must lie inside the ring's current row.
void CheckColumns(const Roi& a, const Roi& b) {
  // Both tiles must share one ring, because the row length read from it below bounds the columns
  // of both.
  const CircularImageBuffer* ring = a.FirstRow().Ring();
  if (ring == nullptr || b.FirstRow().Ring() != ring) throw Failure("tile without a ring");
  const int width = a.Width();
  const int rowLength = ring->GetCurrentRowLength();
  // Columns of b are bounded by a's width, not by b's own end, since the kernels read a.Width()
  // pixels from each side. An end equal to the row length is allowed: in a row of 80, columns 40
  // to 80 pass and 41 to 81 throw.
  if (width < 0 || a.FirstColumn() < 0 || b.FirstColumn() < 0 || a.EndColumn() > rowLength ||
      b.FirstColumn() + width > rowLength) {
    throw Failure("tile outside the row");
  }
}

std::int64_t GrayRow(const unsigned char* p, const unsigned char* q, int n) {
  std::int64_t sum = 0;
  for (int x = 0; x < n; ++x) sum += std::abs(static_cast<int>(p[x]) - static_cast<int>(q[x]));
  return sum;
}

// Sums 16 bytes per step and leaves the last n % 16 to GrayRow; for n = 37 that is two blocks and
// 5 single pixels.
std::int64_t GrayRowSse(const unsigned char* p, const unsigned char* q, int n) {
  __m128i acc = _mm_setzero_si128();
  int x = 0;
  for (; x + 16 <= n; x += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + x));
    // The sad instruction yields two partial sums, one per 8 bytes, each at most 8 * 255 = 2040.
    // They collect in 64-bit lanes, so a long row cannot overflow them.
    acc = _mm_add_epi64(acc, _mm_sad_epu8(a, b));
  }
  std::int64_t sum = _mm_cvtsi128_si64(acc) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc));
  return sum + GrayRow(p + x, q + x, n - x);
}

inline int LumaDifference(const unsigned char* p, const unsigned char* q) {
  // The weighted channels are added before the absolute value is taken, so opposite changes partly
  // cancel: +1 in byte 0 and -1 in byte 1 give |4899 - 9617| = 4718.
  return std::abs(kWeightR * (p[0] - q[0]) + kWeightG * (p[1] - q[1]) + kWeightB * (p[2] - q[2]));
}

std::int64_t RgbRow(const unsigned char* p, const unsigned char* q, int n) {
  std::int64_t sum = 0;
  for (int x = 0; x < n; ++x) sum += LumaDifference(p + 3 * x, q + 3 * x);
  return sum;
}

// Eight pixels at a time: the channel differences in 16-bit lanes, the weighted sums in
// 32-bit lanes (each |sum| < 2^22, so eight of them fit before they widen to 64 bits).
std::int64_t RgbRowSse(const unsigned char* p, const unsigned char* q, int n) {
  // The aligned 16-byte load and store used below fault on unaligned addresses, hence alignas.
  // Differences span -255 to 255 and so need signed 16-bit lanes.
  alignas(16) std::int16_t dr[8], dg[8], db[8];
  std::int64_t sum = 0;
  int x = 0;
  for (; x + 8 <= n; x += 8) {
    for (int k = 0; k < 8; ++k) {
      const unsigned char* a = p + 3 * (x + k);
      const unsigned char* b = q + 3 * (x + k);
      dr[k] = static_cast<std::int16_t>(a[0] - b[0]);
      dg[k] = static_cast<std::int16_t>(a[1] - b[1]);
      db[k] = static_cast<std::int16_t>(a[2] - b[2]);
    }
    const __m128i r = _mm_load_si128(reinterpret_cast<const __m128i*>(dr));
    const __m128i g = _mm_load_si128(reinterpret_cast<const __m128i*>(dg));
    const __m128i bl = _mm_load_si128(reinterpret_cast<const __m128i*>(db));
    const __m128i zero = _mm_setzero_si128();
    // Interleave (r, g) and (b, 0) pairs so madd forms 4899 r + 9617 g and 1868 b.
    const __m128i wRG = _mm_set1_epi32((kWeightG << 16) | kWeightR);
    // The upper half of each 32-bit lane is 0, matching the zero interleaved with the third
    // channel, so madd leaves just 1868 b.
    const __m128i wB0 = _mm_set1_epi32(kWeightB);
    const __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(r, g), wRG),
                                     _mm_madd_epi16(_mm_unpacklo_epi16(bl, zero), wB0));
    const __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(r, g), wRG),
                                     _mm_madd_epi16(_mm_unpackhi_epi16(bl, zero), wB0));
    // |v| without SSSE3: (v ^ s) - s with s the sign mask.
    const __m128i slo = _mm_srai_epi32(lo, 31);
    const __m128i shi = _mm_srai_epi32(hi, 31);
    // Lane k now holds |pixel k| + |pixel k + 4|. The absolute values must come before this
    // addition, or differences of opposite sign would cancel between pixels.
    const __m128i abs = _mm_add_epi32(_mm_sub_epi32(_mm_xor_si128(lo, slo), slo),
                                      _mm_sub_epi32(_mm_xor_si128(hi, shi), shi));
    alignas(16) std::int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), abs);
    sum += static_cast<std::int64_t>(lanes[0]) + lanes[1] + lanes[2] + lanes[3];
  }
  return sum + RgbRow(p + 3 * x, q + 3 * x, n - x);
}

using RowFunction = std::int64_t (*)(const unsigned char*, const unsigned char*, int);

// The size of out, set by the caller, gives the number of rows; an empty out compares nothing but
// still has its columns checked.
void RowDifferences(const Roi& a, const Roi& b, Roi::Differences& out, RowFunction row, int channels) {
  CheckColumns(a, b);
  const int width = a.Width();
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int k = static_cast<int>(i);
    // Columns count pixels while the pointer counts bytes, so column 37 of an RGB row starts at
    // byte 111. The channels argument must fit the kernel passed in.
    const unsigned char* p = *(a.FirstRow() + k) + a.FirstColumn() * channels;
    const unsigned char* q = *(b.FirstRow() + k) + b.FirstColumn() * channels;
    out[i] = row(p, q, width);
  }
}

RowFunction Select(const Roi& a, bool sse) {
  const bool rgb = a.FirstRow().Ring() != nullptr && a.FirstRow().GetChannels() == 3;
  if (rgb) return sse ? RgbRowSse : RgbRow;
  return sse ? GrayRowSse : GrayRow;
}

}  // namespace

void Roi::CalculateRowDifferences(const Roi& a, const Roi& b, Differences& out, bool sse) {
  // The ring is tested here because the channel count is read before CheckColumns gets its turn.
  if (a.FirstRow().Ring() == nullptr) throw Failure("tile without a ring");
  const bool rgb = a.FirstRow().GetChannels() == 3;
  if (rgb) {
    sse ? CalculateRowDifferencesRGB_SSE(a, b, out) : CalculateRowDifferencesRGB_Normal(a, b, out);
  } else {
    sse ? CalculateRowDifferencesGrayscale_SSE(a, b, out) : CalculateRowDifferencesGrayscale_Normal(a, b, out);
  }
}

std::int64_t Roi::CalculateLastRowDifference(const Roi& a, const Roi& b, bool sse) {
  CheckColumns(a, b);
  const int channels = a.FirstRow().GetChannels() == 3 ? 3 : 1;
  // EndRow is one past the last row, so the tile's last row is the one before it. The tiles may
  // differ in height, as each uses its own end.
  const unsigned char* p = *(a.EndRow() - 1) + a.FirstColumn() * channels;
  const unsigned char* q = *(b.EndRow() - 1) + b.FirstColumn() * channels;
  return Select(a, sse)(p, q, a.Width());
}

float Roi::AverageDifferences(const Roi& a, const Differences& diffs) {
  std::int64_t sum = 0;
  for (std::int64_t d : diffs) sum += d;
  std::int32_t pixels = a.Width() * a.Height();
  if (a.FirstRow().Ring() != nullptr && a.FirstRow().GetChannels() == 3) {
    // RGB sums carry the weight total of 2^14, so the divisor gets the same factor and the mean
    // comes out in byte units.
    pixels = static_cast<std::int32_t>(static_cast<std::uint32_t>(pixels) << 14);
  }
  return static_cast<float>(sum) / static_cast<float>(pixels);
}

void Roi::CalculateRowDifferencesGrayscale_Normal(const Roi& a, const Roi& b, Differences& out) {
  RowDifferences(a, b, out, GrayRow, 1);
}
void Roi::CalculateRowDifferencesGrayscale_SSE(const Roi& a, const Roi& b, Differences& out) {
  RowDifferences(a, b, out, GrayRowSse, 1);
}
void Roi::CalculateRowDifferencesRGB_Normal(const Roi& a, const Roi& b, Differences& out) {
  RowDifferences(a, b, out, RgbRow, 3);
}
void Roi::CalculateRowDifferencesRGB_SSE(const Roi& a, const Roi& b, Differences& out) {
  RowDifferences(a, b, out, RgbRowSse, 3);
}

}  // namespace LiveAlignment
