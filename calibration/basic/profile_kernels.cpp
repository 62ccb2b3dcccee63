#include "calibration/basic/profile_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <array>

#include "calibration/sensor/byte_line_sums.h"
#include "calibration/toolkit/calibration_log.h"

bool basic_calibration::CalibrationLogIsOn() { return TheLog().GetLogLevel() >= 0 && !GetLogFile().empty(); }

namespace {

using qx::calibration::CpuHasAvx2;

// The 256-bit forms of the AVX-512 kernels need the vector-length extension as well.
bool HasAvx512() {
  static const bool has = CpuHasAvx2() && qx::calibration::CpuHasAvx512Bw() && __builtin_cpu_supports("avx512vl") != 0;
  return has;
}

#define QX_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx2,sse4.1,popcnt")))

// 32 bytes of 0xFF, then 32 of 0: a load at kDrop + r sets the first 32 - r lanes of a
// 32-byte vector (at kDrop + 16 + r the first 16 - r of a 16-byte one). Set to 0xFF, the
// lanes an overlapping tail load shares with the loads before it count at no level, as
// the levels stay below 255.
constexpr std::array<std::uint8_t, 64> kDrop = [] {
  std::array<std::uint8_t, 64> a{};
  for (int i = 0; i < 32; ++i) a[static_cast<std::size_t>(i)] = 0xFF;
  return a;
}();

// Byte counters of the compares hold 255 steps before they are folded into 64 bits.
constexpr int kFoldSteps = 255;

void LogChange(int x, int old, int m) {
  Log_Msg_Format(false, "Median filter:: index %5d old %3d new %3d diff %3d", x, old, m, old - m);
}

// ---- Scalar forms: the rest of the vector loops, and short ranges ----

void CountTwoScalar(const std::uint8_t* p, int n, int a, int b, int& ca, int& cb) {
  int x = 0, y = 0;
  for (int i = 0; i < n; ++i) {
    x += static_cast<int>(p[i] <= a);
    y += static_cast<int>(p[i] <= b);
  }
  ca = x;
  cb = y;
}

void LowHighScalar(const std::uint8_t* p, int n, int& low, int& high) {
  int lo = 255, hi = 0;
  for (int i = 0; i < n; ++i) {
    lo = std::min(lo, static_cast<int>(p[i]));
    hi = std::max(hi, static_cast<int>(p[i]));
  }
  low = lo;
  high = hi;
}

// ---- SSE2 ----

int Sum64(__m128i v) { return _mm_cvtsi128_si32(v) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(v, v)); }

// The numbers of the n bytes at most a and at most b (both 0 .. 254).
void CountTwoSse2(const std::uint8_t* p, int n, int a, int b, int& ca, int& cb) {
  if (n < 16) {
    CountTwoScalar(p, n, a, b, ca, cb);
    return;
  }
  const __m128i va = _mm_set1_epi8(static_cast<char>(a)), vb = _mm_set1_epi8(static_cast<char>(b));
  const __m128i zero = _mm_setzero_si128();
  __m128i accA = zero, accB = zero, sumA = zero, sumB = zero;
  int i = 0, steps = 0;
  // x <= level as min(x, level) == x on unsigned bytes; a true compare is -1, subtracted.
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    accA = _mm_sub_epi8(accA, _mm_cmpeq_epi8(_mm_min_epu8(x, va), x));
    accB = _mm_sub_epi8(accB, _mm_cmpeq_epi8(_mm_min_epu8(x, vb), x));
    if (++steps == kFoldSteps) {
      sumA = _mm_add_epi64(sumA, _mm_sad_epu8(accA, zero));
      sumB = _mm_add_epi64(sumB, _mm_sad_epu8(accB, zero));
      accA = accB = zero;
      steps = 0;
    }
  }
  if (i < n) {
    const __m128i drop = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kDrop.data() + 16 + (n - i)));
    const __m128i x = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)), drop);
    accA = _mm_sub_epi8(accA, _mm_cmpeq_epi8(_mm_min_epu8(x, va), x));
    accB = _mm_sub_epi8(accB, _mm_cmpeq_epi8(_mm_min_epu8(x, vb), x));
  }
  ca = Sum64(_mm_add_epi64(sumA, _mm_sad_epu8(accA, zero)));
  cb = Sum64(_mm_add_epi64(sumB, _mm_sad_epu8(accB, zero)));
}

// The lowest and highest of the sixteen lanes.
void FoldLowHigh(__m128i lo, __m128i hi, int& low, int& high) {
  lo = _mm_min_epu8(lo, _mm_srli_si128(lo, 8));
  hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 8));
  lo = _mm_min_epu8(lo, _mm_srli_si128(lo, 4));
  hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 4));
  lo = _mm_min_epu8(lo, _mm_srli_si128(lo, 2));
  hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 2));
  lo = _mm_min_epu8(lo, _mm_srli_si128(lo, 1));
  hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 1));
  low = _mm_cvtsi128_si32(lo) & 0xFF;
  high = _mm_cvtsi128_si32(hi) & 0xFF;
}

void LowHighSse2(const std::uint8_t* p, int n, int& low, int& high) {
  if (n < 16) {
    LowHighScalar(p, n, low, high);
    return;
  }
  __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), hi = lo;
  int i = 16;
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    lo = _mm_min_epu8(lo, x);
    hi = _mm_max_epu8(hi, x);
  }
  if (i < n) {  // the last sixteen, overlapping: a minimum and maximum do not mind
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    lo = _mm_min_epu8(lo, x);
    hi = _mm_max_epu8(hi, x);
  }
  FoldLowHigh(lo, hi, low, high);
}

// ---- AVX2 ----

__attribute__((target("avx2"))) inline std::int64_t Sum64(__m256i v) {
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return _mm_cvtsi128_si64(s) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s));
}

__attribute__((target("avx2"))) inline __m256i AtMost(__m256i x, __m256i level) {
  return _mm256_cmpeq_epi8(_mm256_min_epu8(x, level), x);
}

__attribute__((target("avx2"))) void CountTwoAvx2(const std::uint8_t* p, int n, int a, int b, int& ca, int& cb) {
  if (n < 32) {
    CountTwoSse2(p, n, a, b, ca, cb);
    return;
  }
  const __m256i va = _mm256_set1_epi8(static_cast<char>(a)), vb = _mm256_set1_epi8(static_cast<char>(b));
  const __m256i zero = _mm256_setzero_si256();
  __m256i accA = zero, accB = zero, sumA = zero, sumB = zero;
  int i = 0, steps = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    accA = _mm256_sub_epi8(accA, AtMost(x, va));
    accB = _mm256_sub_epi8(accB, AtMost(x, vb));
    if (++steps == kFoldSteps) {
      sumA = _mm256_add_epi64(sumA, _mm256_sad_epu8(accA, zero));
      sumB = _mm256_add_epi64(sumB, _mm256_sad_epu8(accB, zero));
      accA = accB = zero;
      steps = 0;
    }
  }
  if (i < n) {
    const __m256i drop = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kDrop.data() + (n - i)));
    const __m256i x = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + n - 32)), drop);
    accA = _mm256_sub_epi8(accA, AtMost(x, va));
    accB = _mm256_sub_epi8(accB, AtMost(x, vb));
  }
  // Both counts in one fold: the second in the upper halves of the 64-bit sums.
  const __m256i both = _mm256_add_epi64(_mm256_add_epi64(sumA, _mm256_sad_epu8(accA, zero)),
                                        _mm256_slli_epi64(_mm256_add_epi64(sumB, _mm256_sad_epu8(accB, zero)), 32));
  const std::int64_t s = Sum64(both);
  ca = static_cast<int>(s & 0xFFFFFFFF);
  cb = static_cast<int>(s >> 32);
}

// ---- The block forms of the median filter ----

// A pixel only changes when it lies more than the threshold from its window's median. The
// windows of a block of b pixels all lie in the block's range of 2 half + b values, and
// each leaves out b - 1 of them, so every window median lies between the range's values
// of rank k and k + b - 1 (k = half + 1). No pixel of the block changes when fewer than k
// values of the range lie below its highest pixel minus the threshold, and at least
// k + b - 1 at or below its lowest plus the threshold. With b = 1 the range is the window
// and the test is exact: the pixel changes exactly when it fails.
struct tBlockTest {
  int half;
  int threshold;
  // The sides on which a pixel of the block may change (kUp, kDown; 0: none) from the
  // counts at most high - t - 1 and at most low + t.
  int Sides(int b, int below, int notAbove) const {
    return (below >= half + 1 ? kUp : 0) | (notAbove < half + b ? kDown : 0);
  }
  static constexpr int kUp = 1, kDown = 2;
};

template <class Kernel>
int MayChange(const std::uint8_t* p, int x0, int b, const tBlockTest& test) {
  int low = 0, high = 0;
  Kernel::LowHigh(p + x0, b, low, high);
  const int a = high - test.threshold - 1, c = low + test.threshold;
  if (a < 0 && c >= 255) return 0;  // nothing lies below, everything at or below
  const int n = 2 * test.half + b;
  int below = 0, notAbove = 0;
  Kernel::CountTwo(p + x0 - test.half, n, std::max(a, 0), std::min(c, 254), below, notAbove);
  if (a < 0) below = 0;
  if (c >= 255) notAbove = n;
  return test.Sides(b, below, notAbove);
}

// The values of rank r1 and r2 (1 .. n) among n bytes: a bitwise search, each step
// counting both candidates in one pass, so a short range costs eight passes, no histogram.
template <class Kernel>
void RankValues(const std::uint8_t* p, int n, int r1, int r2, int& v1, int& v2) {
  int a = 0, b = 0;
  for (int bit = 128; bit != 0; bit >>= 1) {
    // The value of rank r is the largest v with fewer than r bytes below it.
    const int ca = a | bit, cb = b | bit;
    int belowA = 0, belowB = 0;
    Kernel::CountTwo(p, n, ca - 1, cb - 1, belowA, belowB);
    if (belowA < r1) a = ca;
    if (belowB < r2) b = cb;
  }
  v1 = a;
  v2 = b;
}

// Lane counts of a window fit a signed byte up to this half width.
constexpr int kMaxLaneHalf = 63;

// Blocks of Kernel::kBlock pixels are tested with the kernel's own loop. In a block that
// may change, every pixel is tested exactly, each in its own lane, on the sides the block
// test left open; the first that changes is written at once and the pixels after it are
// tested again, so every test reads the profile as the plain filter would. A side stays
// closed after a change: a pixel raised to its median only takes values from below the
// pixels after it, one lowered only from above. Ranges shorter than a block, and windows
// too wide for the lanes, are tested pixel by pixel.
template <class Kernel>
int MedianFilterBlocks(std::uint8_t* profile, int s, int e, int half, int threshold, bool logging) {
  const tBlockTest test{half, threshold};
  const int k = half + 1;
  int changes = 0;
  const auto change = [&](int px) {
    const int old = profile[px];
    const int m = Kernel::WindowRank(profile + px - half, 2 * half + 1, k);
    if (logging) LogChange(px, old, m);
    profile[px] = static_cast<std::uint8_t>(m);
    ++changes;
  };
  for (int x = s; x <= e;) {
    int sides = 0;
    x = Kernel::SkipBlocks(profile, x, e, test, sides);
    if (x > e) break;
    const int blockEnd = std::min(x + Kernel::kBlock, e + 1);
    // A short last block is tested as the whole block that ends with it, its lanes before
    // x (pixels already done) masked off.
    int first = x, from = 0;
    if (blockEnd - x < Kernel::kBlock && e + 1 - s >= Kernel::kBlock && half <= kMaxLaneHalf) {
      first = e + 1 - Kernel::kBlock;
      from = x - first;
      if (Kernel::SkipBlocks(profile, first, e, test, sides) > e) break;
    }
    if (blockEnd - first == Kernel::kBlock && half <= kMaxLaneHalf) {
      // Mostly one pixel makes the block fail, its highest or lowest: when no other can
      // change, that one is tested alone. After a change the lanes test the rest.
      std::uint32_t candidates = Kernel::Candidates(profile, first, half, threshold, sides);
      if (candidates != Kernel::kAllLanes) {
        candidates = candidates >> from << from;
        for (; candidates != 0; candidates &= candidates - 1) {
          const int i = __builtin_ctz(candidates);
          if (MayChange<Kernel>(profile, first + i, 1, test) == 0) continue;
          change(first + i);
          from = i + 1;
          break;
        }
        if (candidates == 0) from = Kernel::kBlock;
      }
      while (from < Kernel::kBlock) {
        const std::uint32_t mask = Kernel::ChangingPixels(profile, first, half, threshold, sides) >> from << from;
        if (mask == 0) break;
        const int i = __builtin_ctz(mask);
        change(first + i);
        from = i + 1;
      }
    } else {
      for (int px = x; px < blockEnd; ++px)
        if (MayChange<Kernel>(profile, px, 1, test) != 0) change(px);
    }
    x = blockEnd;
  }
  return changes;
}

// The pixels x0 .. x0 + L - 1 that change, as bits, each pixel's window counted in its
// own lane offset by offset (half at most kMaxLaneHalf), on the given sides. A pixel p
// changes upwards when at least k window values lie at or below p - t - 1 (only for
// p > t), downwards when fewer than k lie at or below p + t (the sum saturating at 255, at
// or below which all lie). Unsigned bytes compare as signed ones with the top bit
// flipped.
template <int kSides>
std::uint32_t ChangingPixelsSse2(const std::uint8_t* p, int x0, int half, int threshold) {
  const __m128i flip = _mm_set1_epi8(-128);
  const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x0));
  const __m128i t = _mm_set1_epi8(static_cast<char>(threshold));
  const __m128i a = _mm_xor_si128(_mm_subs_epu8(pixels, _mm_set1_epi8(static_cast<char>(threshold + 1))), flip);
  const __m128i c = _mm_xor_si128(_mm_adds_epu8(pixels, t), flip);
  __m128i aboveA = _mm_setzero_si128(), aboveC = _mm_setzero_si128();
  for (int j = -half; j <= half; ++j) {
    const __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x0 + j)), flip);
    if (kSides & tBlockTest::kUp) aboveA = _mm_sub_epi8(aboveA, _mm_cmpgt_epi8(x, a));
    if (kSides & tBlockTest::kDown) aboveC = _mm_sub_epi8(aboveC, _mm_cmpgt_epi8(x, c));
  }
  // Upwards: at most half values above p - t - 1; downwards: more than half above p + t.
  __m128i changes = _mm_setzero_si128();
  if (kSides & tBlockTest::kUp) {
    const __m128i valid = _mm_cmpgt_epi8(_mm_xor_si128(pixels, flip), _mm_xor_si128(t, flip));
    changes = _mm_and_si128(valid, _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(half + 1)), aboveA));
  }
  if (kSides & tBlockTest::kDown)
    changes = _mm_or_si128(changes, _mm_cmpgt_epi8(aboveC, _mm_set1_epi8(static_cast<char>(half))));
  return static_cast<std::uint32_t>(_mm_movemask_epi8(changes));
}

struct tSse2Kernel {
  static constexpr int kBlock = 16;
  static constexpr std::uint32_t kAllLanes = 0xFFFF;
  // Every lane a candidate: the lanes' own test follows.
  static std::uint32_t Candidates(const std::uint8_t*, int, int, int, int) { return kAllLanes; }
  static void LowHigh(const std::uint8_t* p, int n, int& low, int& high) { LowHighSse2(p, n, low, high); }
  static void CountTwo(const std::uint8_t* p, int n, int a, int b, int& ca, int& cb) {
    CountTwoSse2(p, n, a, b, ca, cb);
  }
  static std::uint32_t ChangingPixels(const std::uint8_t* p, int x0, int half, int threshold, int sides) {
    if (sides == tBlockTest::kUp) return ChangingPixelsSse2<tBlockTest::kUp>(p, x0, half, threshold);
    if (sides == tBlockTest::kDown) return ChangingPixelsSse2<tBlockTest::kDown>(p, x0, half, threshold);
    return ChangingPixelsSse2<tBlockTest::kUp | tBlockTest::kDown>(p, x0, half, threshold);
  }
  static int WindowRank(const std::uint8_t* p, int n, int r) {
    int v = 0, unused = 0;
    RankValues<tSse2Kernel>(p, n, r, r, v, unused);
    return v;
  }
  // The start of the first whole block from x0 on that may change, or of the short block
  // at the end (past e when there is none).
  static int SkipBlocks(const std::uint8_t* p, int x0, int e, const tBlockTest& test, int& sides) {
    for (; x0 + kBlock <= e + 1; x0 += kBlock)
      if ((sides = MayChange<tSse2Kernel>(p, x0, kBlock, test)) != 0) return x0;
    return x0;
  }
};

// The highest and lowest of 32 bytes: the halves folded to 16, then the pairs to eight
// 16-bit words whose minimum one instruction finds (the highest as 255 minus the lowest
// of the complements).
__attribute__((target("avx2"))) inline void LowHigh32(const std::uint8_t* p, int& low, int& high) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m128i lo = _mm_min_epu8(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  const __m128i hi = _mm_xor_si128(_mm_max_epu8(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)),
                                   _mm_set1_epi8(-1));
  // min(x, x >> 8) per 16-bit word: the pair's minimum in the low byte, 0 in the high one.
  const __m128i lowWords = _mm_min_epu8(lo, _mm_srli_epi16(lo, 8));
  const __m128i highWords = _mm_min_epu8(hi, _mm_srli_epi16(hi, 8));
  low = _mm_cvtsi128_si32(_mm_minpos_epu16(lowWords)) & 0xFFFF;
  high = 255 - (_mm_cvtsi128_si32(_mm_minpos_epu16(highWords)) & 0xFFFF);
}

template <int kSides>
__attribute__((target("avx2"))) std::uint32_t ChangingPixelsAvx2(const std::uint8_t* p, int x0, int half,
                                                                 int threshold) {
  const __m256i flip = _mm256_set1_epi8(-128);
  const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + x0));
  const __m256i t = _mm256_set1_epi8(static_cast<char>(threshold));
  const __m256i a =
      _mm256_xor_si256(_mm256_subs_epu8(pixels, _mm256_set1_epi8(static_cast<char>(threshold + 1))), flip);
  const __m256i c = _mm256_xor_si256(_mm256_adds_epu8(pixels, t), flip);
  // Two sums a side, so that neighbouring offsets do not wait for each other.
  __m256i aboveA = _mm256_setzero_si256(), aboveC = aboveA, aboveA2 = aboveA, aboveC2 = aboveA;
  int j = -half;
  for (; j < half; j += 2) {
    const __m256i x = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + x0 + j)), flip);
    const __m256i y = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + x0 + j + 1)), flip);
    if (kSides & tBlockTest::kUp) {
      aboveA = _mm256_sub_epi8(aboveA, _mm256_cmpgt_epi8(x, a));
      aboveA2 = _mm256_sub_epi8(aboveA2, _mm256_cmpgt_epi8(y, a));
    }
    if (kSides & tBlockTest::kDown) {
      aboveC = _mm256_sub_epi8(aboveC, _mm256_cmpgt_epi8(x, c));
      aboveC2 = _mm256_sub_epi8(aboveC2, _mm256_cmpgt_epi8(y, c));
    }
  }
  {  // the last offset, half
    const __m256i x = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + x0 + j)), flip);
    if (kSides & tBlockTest::kUp) aboveA = _mm256_sub_epi8(aboveA, _mm256_cmpgt_epi8(x, a));
    if (kSides & tBlockTest::kDown) aboveC = _mm256_sub_epi8(aboveC, _mm256_cmpgt_epi8(x, c));
  }
  aboveA = _mm256_add_epi8(aboveA, aboveA2);
  aboveC = _mm256_add_epi8(aboveC, aboveC2);
  __m256i changes = _mm256_setzero_si256();
  if (kSides & tBlockTest::kUp) {
    const __m256i valid = _mm256_cmpgt_epi8(_mm256_xor_si256(pixels, flip), _mm256_xor_si256(t, flip));
    changes = _mm256_and_si256(valid, _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(half + 1)), aboveA));
  }
  if (kSides & tBlockTest::kDown)
    changes = _mm256_or_si256(changes, _mm256_cmpgt_epi8(aboveC, _mm256_set1_epi8(static_cast<char>(half))));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(changes));
}

// The value of rank r among 32 .. 128 bytes held in registers: two bits a step, three
// candidates counted in one pass (the largest v with fewer than r bytes below it).
// Flipped, the lanes of the overlapping last load that were counted already hold 0x7F,
// which lies below no candidate.
__attribute__((target("avx2"))) int WindowRankAvx2(const std::uint8_t* p, int n, int r) {
  const __m256i flip = _mm256_set1_epi8(-128), zero = _mm256_setzero_si256();
  __m256i x[4];
  const int full = n / 32;
  for (int v = 0; v < full; ++v)
    x[v] = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * v)), flip);
  int vectors = full;
  if (n % 32 != 0) {
    const __m256i drop = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kDrop.data() + n % 32));
    x[vectors++] = _mm256_xor_si256(
        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + n - 32)), drop), flip);
  }
  int value = 0;
  for (int shift = 6; shift >= 0; shift -= 2) {
    const __m256i l1 = _mm256_set1_epi8(static_cast<char>((value + (1 << shift)) ^ 0x80));
    const __m256i l2 = _mm256_set1_epi8(static_cast<char>((value + (2 << shift)) ^ 0x80));
    const __m256i l3 = _mm256_set1_epi8(static_cast<char>((value + (3 << shift)) ^ 0x80));
    __m256i c1 = zero, c2 = zero, c3 = zero;
    for (int v = 0; v < vectors; ++v) {
      c1 = _mm256_sub_epi8(c1, _mm256_cmpgt_epi8(l1, x[v]));
      c2 = _mm256_sub_epi8(c2, _mm256_cmpgt_epi8(l2, x[v]));
      c3 = _mm256_sub_epi8(c3, _mm256_cmpgt_epi8(l3, x[v]));
    }
    // The three counts (at most 128) in 16-bit fields of one sum.
    const std::int64_t all = Sum64(_mm256_add_epi64(
        _mm256_sad_epu8(c1, zero),
        _mm256_add_epi64(_mm256_slli_epi64(_mm256_sad_epu8(c2, zero), 16),
                         _mm256_slli_epi64(_mm256_sad_epu8(c3, zero), 32))));
    const int below1 = static_cast<int>(all & 0xFFFF), below2 = static_cast<int>((all >> 16) & 0xFFFF),
              below3 = static_cast<int>((all >> 32) & 0xFFFF);
    value += (below1 < r ? 1 << shift : 0) + (below2 < r ? 1 << shift : 0) + (below3 < r ? 1 << shift : 0);
  }
  return value;
}

// The block test of 32 pixels, the range counted in signed bytes (half at most
// kMaxLaneHalf): the values above high - t - 1 and above low + t. The last load overlaps
// the one before; its lanes counted already are zeroed, which flipped lie above no level.
template <int kFull>
__attribute__((target("avx2"))) int SkipBlocksAvx2(const std::uint8_t* p, int x0, int e, const tBlockTest& test,
                                                   int& sides) {
  constexpr int kBlock = 32, full = kFull;
  const int n = 2 * test.half + kBlock;
  const int rest = n % kBlock;
  const __m256i flip = _mm256_set1_epi8(-128), zero = _mm256_setzero_si256();
  const __m256i drop = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kDrop.data() + rest));
  for (; x0 + kBlock <= e + 1; x0 += kBlock) {
    int low = 0, high = 0;
    LowHigh32(p + x0, low, high);
    const int a = high - test.threshold - 1, c = low + test.threshold;
    const __m256i levelA = _mm256_set1_epi8(static_cast<char>(std::max(a, 0) ^ 0x80));
    const __m256i levelC = _mm256_set1_epi8(static_cast<char>(std::min(c, 255) ^ 0x80));
    const std::uint8_t* q = p + x0 - test.half;
    __m256i aboveA = zero, aboveC = zero;
    for (int v = 0; v < full; ++v) {
      const __m256i x = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + kBlock * v)), flip);
      aboveA = _mm256_sub_epi8(aboveA, _mm256_cmpgt_epi8(x, levelA));
      aboveC = _mm256_sub_epi8(aboveC, _mm256_cmpgt_epi8(x, levelC));
    }
    if (rest != 0) {
      const __m256i x = _mm256_xor_si256(
          _mm256_andnot_si256(drop, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + n - kBlock))), flip);
      aboveA = _mm256_sub_epi8(aboveA, _mm256_cmpgt_epi8(x, levelA));
      aboveC = _mm256_sub_epi8(aboveC, _mm256_cmpgt_epi8(x, levelC));
    }
    const std::int64_t both =
        Sum64(_mm256_add_epi64(_mm256_sad_epu8(aboveA, zero), _mm256_slli_epi64(_mm256_sad_epu8(aboveC, zero), 32)));
    const int countA = static_cast<int>(both & 0xFFFFFFFF), countC = static_cast<int>(both >> 32);
    // Below high - t: n - countA, none when that level is under 0; at or below low + t:
    // n - countC. The block may change when the first reaches k or the second falls
    // short of k + 31.
    sides = (a >= 0 && countA <= n - test.half - 1 ? tBlockTest::kUp : 0) |
            (countC > test.half ? tBlockTest::kDown : 0);
    if (sides != 0) return x0;
  }
  return x0;
}

// A block's highest and lowest pixels as lanes, and its second highest and second lowest
// values (the highest with the highest lanes at 0, the lowest with the lowest at 255).
struct tExtremes {
  std::uint32_t highLanes = 0, lowLanes = 0;
  int secondHigh = 0, secondLow = 255;
};

__attribute__((target("avx2"))) tExtremes ExtremesAvx2(const std::uint8_t* p) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  int low = 0, high = 0;
  LowHigh32(p, low, high);
  const __m256i isHigh = _mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(high)));
  const __m256i isLow = _mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(low)));
  alignas(32) std::uint8_t rest[64];
  _mm256_store_si256(reinterpret_cast<__m256i*>(rest), _mm256_andnot_si256(isHigh, v));
  _mm256_store_si256(reinterpret_cast<__m256i*>(rest + 32), _mm256_or_si256(isLow, v));
  tExtremes x;
  int unused = 0;
  LowHigh32(rest, unused, x.secondHigh);
  LowHigh32(rest + 32, x.secondLow, unused);
  x.highLanes = static_cast<std::uint32_t>(_mm256_movemask_epi8(isHigh));
  x.lowLanes = static_cast<std::uint32_t>(_mm256_movemask_epi8(isLow));
  return x;
}

// The lanes of the block of 32 at x0 that may change, on the given sides: on the upper
// side only the pixels equal to the block's highest when fewer than k range values lie at
// or below the second highest minus t + 1, on the lower side only those equal to its
// lowest when at least k + 31 lie at or below the second lowest plus t (the bounds of the
// block test with the extreme pixels left out). All lanes when neither holds.
template <class Kernel>
std::uint32_t CandidateLanes(const std::uint8_t* p, int x0, int half, int threshold, int sides) {
  const tExtremes x = Kernel::Extremes(p + x0);
  const int n = 2 * half + 32, k = half + 1;
  const int a = x.secondHigh - threshold - 1, c = x.secondLow + threshold;
  int below = 0, notAbove = 0;
  Kernel::CountTwo(p + x0 - half, n, std::max(a, 0), std::min(c, 254), below, notAbove);
  if (a < 0) below = 0;
  if (c >= 255) notAbove = n;
  std::uint32_t lanes = 0;
  if (sides & tBlockTest::kUp) {
    if (below >= k) return ~0u;
    lanes |= x.highLanes;
  }
  if (sides & tBlockTest::kDown) {
    if (notAbove < k + 31) return ~0u;
    lanes |= x.lowLanes;
  }
  return lanes;
}

struct tAvx2Kernel {
  static constexpr int kBlock = 32;
  static constexpr std::uint32_t kAllLanes = ~0u;
  static tExtremes Extremes(const std::uint8_t* p) { return ExtremesAvx2(p); }
  static std::uint32_t Candidates(const std::uint8_t* p, int x0, int half, int threshold, int sides) {
    return CandidateLanes<tAvx2Kernel>(p, x0, half, threshold, sides);
  }
  static void LowHigh(const std::uint8_t* p, int n, int& low, int& high) { LowHighSse2(p, n, low, high); }
  static void CountTwo(const std::uint8_t* p, int n, int a, int b, int& ca, int& cb) {
    CountTwoAvx2(p, n, a, b, ca, cb);
  }
  static std::uint32_t ChangingPixels(const std::uint8_t* p, int x0, int half, int threshold, int sides) {
    if (sides == tBlockTest::kUp) return ChangingPixelsAvx2<tBlockTest::kUp>(p, x0, half, threshold);
    if (sides == tBlockTest::kDown) return ChangingPixelsAvx2<tBlockTest::kDown>(p, x0, half, threshold);
    return ChangingPixelsAvx2<tBlockTest::kUp | tBlockTest::kDown>(p, x0, half, threshold);
  }
  static int WindowRank(const std::uint8_t* p, int n, int r) {
    if (n >= 32 && n <= 128) return WindowRankAvx2(p, n, r);
    int v = 0, unused = 0;
    RankValues<tAvx2Kernel>(p, n, r, r, v, unused);
    return v;
  }
  static int SkipBlocks(const std::uint8_t* p, int x0, int e, const tBlockTest& test, int& sides) {
    // The range of 2 half + 32 bytes in whole vectors and a rest (half at most 63).
    switch ((2 * test.half + kBlock) / kBlock) {
      case 1:
        return SkipBlocksAvx2<1>(p, x0, e, test, sides);
      case 2:
        return SkipBlocksAvx2<2>(p, x0, e, test, sides);
      case 3:
        return SkipBlocksAvx2<3>(p, x0, e, test, sides);
      case 4:
        return SkipBlocksAvx2<4>(p, x0, e, test, sides);
      default:
        break;
    }
    for (; x0 + kBlock <= e + 1; x0 += kBlock)
      if ((sides = MayChange<tAvx2Kernel>(p, x0, kBlock, test)) != 0) return x0;
    return x0;
  }
};

// The value of rank r among 1 .. 128 bytes, two bits a step as WindowRankAvx2, the
// candidates counted by unsigned compares into masks of masked loads.
QX_AVX512 int WindowRankAvx512(const std::uint8_t* p, int n, int r) {
  const __mmask64 m0 = n >= 64 ? ~0ULL : ~0ULL >> (64 - n);
  const __mmask64 m1 = n <= 64 ? 0 : n == 128 ? ~0ULL : ~0ULL >> (128 - n);
  const __m512i x0 = _mm512_maskz_loadu_epi8(m0, p), x1 = _mm512_maskz_loadu_epi8(m1, p + 64);
  int value = 0;
  for (int shift = 6; shift >= 0; shift -= 2) {
    int step = 0;
    for (int j = 1; j <= 3; ++j) {
      const __m512i level = _mm512_set1_epi8(static_cast<char>(value + (j << shift)));
      const int below = static_cast<int>(_mm_popcnt_u64(_mm512_mask_cmplt_epu8_mask(m0, x0, level)) +
                                         _mm_popcnt_u64(_mm512_mask_cmplt_epu8_mask(m1, x1, level)));
      step += below < r ? 1 : 0;
    }
    value += step << shift;
  }
  return value;
}

// The numbers of the n bytes at most a and at most b: up to 128 bytes through two masked
// loads, which read nothing past them.
QX_AVX512 void CountTwoAvx512(const std::uint8_t* p, int n, int a, int b, int& ca, int& cb) {
  if (n > 128) {
    CountTwoAvx2(p, n, a, b, ca, cb);
    return;
  }
  const __mmask64 m0 = n >= 64 ? ~0ULL : ~0ULL >> (64 - n);
  const __mmask64 m1 = n <= 64 ? 0 : n == 128 ? ~0ULL : ~0ULL >> (128 - n);
  const __m512i x0 = _mm512_maskz_loadu_epi8(m0, p), x1 = _mm512_maskz_loadu_epi8(m1, p + 64);
  const __m512i va = _mm512_set1_epi8(static_cast<char>(a)), vb = _mm512_set1_epi8(static_cast<char>(b));
  ca = static_cast<int>(_mm_popcnt_u64(_mm512_mask_cmple_epu8_mask(m0, x0, va)) +
                        _mm_popcnt_u64(_mm512_mask_cmple_epu8_mask(m1, x1, va)));
  cb = static_cast<int>(_mm_popcnt_u64(_mm512_mask_cmple_epu8_mask(m0, x0, vb)) +
                        _mm_popcnt_u64(_mm512_mask_cmple_epu8_mask(m1, x1, vb)));
}

// The block test of 32 pixels with the range counted by unsigned compares into masks (the
// last load masked, so it reads nothing past the range).
template <int kFull>
QX_AVX512 int SkipBlocksAvx512(const std::uint8_t* p, int x0, int e, const tBlockTest& test, int& sides) {
  constexpr int kBlock = 32, full = kFull;
  const int half = test.half, threshold = test.threshold;
  const int n = 2 * half + kBlock;
  const __mmask64 restMask = (n % 64) == 0 ? 0 : (~0ULL >> (64 - n % 64));
  for (; x0 + kBlock <= e + 1; x0 += kBlock) {
    int low = 0, high = 0;
    LowHigh32(p + x0, low, high);
    const int a = high - threshold - 1, c = low + threshold;
    const __m512i levelA = _mm512_set1_epi8(static_cast<char>(std::max(a, 0)));
    const __m512i levelC = _mm512_set1_epi8(static_cast<char>(std::min(c, 255)));
    const std::uint8_t* q = p + x0 - half;
    int below = 0, notAbove = 0;
    for (int v = 0; v < full; ++v) {
      const __m512i x = _mm512_loadu_si512(q + 64 * v);
      below += static_cast<int>(_mm_popcnt_u64(_mm512_cmple_epu8_mask(x, levelA)));
      notAbove += static_cast<int>(_mm_popcnt_u64(_mm512_cmple_epu8_mask(x, levelC)));
    }
    if (restMask != 0) {
      const __m512i x = _mm512_maskz_loadu_epi8(restMask, q + 64 * full);
      below += static_cast<int>(_mm_popcnt_u64(_mm512_mask_cmple_epu8_mask(restMask, x, levelA)));
      notAbove += static_cast<int>(_mm_popcnt_u64(_mm512_mask_cmple_epu8_mask(restMask, x, levelC)));
    }
    if (a < 0) below = 0;
    sides = test.Sides(kBlock, below, notAbove);
    if (sides != 0) return x0;
  }
  return x0;
}

struct tAvx512Kernel : tAvx2Kernel {
  static void CountTwo(const std::uint8_t* p, int n, int a, int b, int& ca, int& cb) {
    CountTwoAvx512(p, n, a, b, ca, cb);
  }
  static std::uint32_t Candidates(const std::uint8_t* p, int x0, int half, int threshold, int sides) {
    return CandidateLanes<tAvx512Kernel>(p, x0, half, threshold, sides);
  }
  static int WindowRank(const std::uint8_t* p, int n, int r) {
    if (n <= 128) return WindowRankAvx512(p, n, r);
    return tAvx2Kernel::WindowRank(p, n, r);
  }
  static int SkipBlocks(const std::uint8_t* p, int x0, int e, const tBlockTest& test, int& sides) {
    // The range of 2 half + 32 bytes in whole 64-byte vectors and a masked rest.
    switch ((2 * test.half + kBlock) / 64) {
      case 0:
        return SkipBlocksAvx512<0>(p, x0, e, test, sides);
      case 1:
        return SkipBlocksAvx512<1>(p, x0, e, test, sides);
      case 2:
        return SkipBlocksAvx512<2>(p, x0, e, test, sides);
      default:
        return tAvx2Kernel::SkipBlocks(p, x0, e, test, sides);
    }
  }
};

// Whether the block forms can take the range; the rest goes to the plain form.
bool BlocksApply(int s, int e, int half, int end, int threshold) {
  return s <= e && s - half >= 0 && e + half < end && threshold >= 0 && threshold < 255;
}

}  // namespace

int basic_calibration::MedianFilterRangePlain(std::uint8_t* profile, int s, int e, int half, int end, int threshold,
                                              bool logging) {
  if (profile == nullptr || s > e) return 0;
  // The median of the window x - half .. x + half moves with x: the histogram keeps the
  // count of values below the current median, which then moves only as far as the values
  // that enter and leave the window move it. A replaced element counts with its new value
  // (the one it leaves with), so the histogram always is the window's.
  const int k = half + 1;
  int histogram[256] = {};
  for (int i = std::max(s - half, 0); i <= std::min(s + half, end - 1); ++i) ++histogram[profile[i]];
  int m = 0, below = 0;
  while (m < 255 && below + histogram[m] < k) below += histogram[m++];
  int changes = 0;
  for (int x = s; x <= e; ++x) {
    const int old = profile[x];
    if (old > m + threshold || old < m - threshold) {
      if (logging) LogChange(x, old, m);
      ++changes;
      profile[x] = static_cast<std::uint8_t>(m);
      // The window holds the element's new value from now on, as it leaves with it.
      --histogram[old];
      ++histogram[m];
      if (old < m) --below;
    }
    if (x == e) break;
    if (x - half >= 0) {
      const int leaving = profile[x - half];
      --histogram[leaving];
      below -= static_cast<int>(leaving < m);
    }
    if (x + half + 1 < end) {
      const int entering = profile[x + half + 1];
      ++histogram[entering];
      below += static_cast<int>(entering < m);
    }
    while (m > 0 && below >= k) below -= histogram[--m];
    while (m < 255 && below + histogram[m] < k) below += histogram[m++];
  }
  return changes;
}

int basic_calibration::MedianFilterRangeSse2(std::uint8_t* profile, int s, int e, int half, int end, int threshold,
                                             bool logging) {
  if (profile == nullptr || s > e || threshold >= 255) return 0;  // no byte lies further than 255 from another
  if (!BlocksApply(s, e, half, end, threshold))
    return MedianFilterRangePlain(profile, s, e, half, end, threshold, logging);
  return MedianFilterBlocks<tSse2Kernel>(profile, s, e, half, threshold, logging);
}

int basic_calibration::MedianFilterRangeAvx2(std::uint8_t* profile, int s, int e, int half, int end, int threshold,
                                             bool logging) {
  if (!CpuHasAvx2()) return MedianFilterRangeSse2(profile, s, e, half, end, threshold, logging);
  if (profile == nullptr || s > e || threshold >= 255) return 0;
  if (!BlocksApply(s, e, half, end, threshold))
    return MedianFilterRangePlain(profile, s, e, half, end, threshold, logging);
  return MedianFilterBlocks<tAvx2Kernel>(profile, s, e, half, threshold, logging);
}

int basic_calibration::MedianFilterRangeAvx512(std::uint8_t* profile, int s, int e, int half, int end,
                                               int threshold, bool logging) {
  if (!HasAvx512()) return MedianFilterRangeAvx2(profile, s, e, half, end, threshold, logging);
  if (profile == nullptr || s > e || threshold >= 255) return 0;
  if (!BlocksApply(s, e, half, end, threshold))
    return MedianFilterRangePlain(profile, s, e, half, end, threshold, logging);
  return MedianFilterBlocks<tAvx512Kernel>(profile, s, e, half, threshold, logging);
}

int basic_calibration::MedianFilterRangeFast(std::uint8_t* profile, int s, int e, int half, int end, int threshold,
                                             bool logging) {
  return MedianFilterRangeAvx512(profile, s, e, half, end, threshold, logging);
}

// ---- Statistics and order counts ----

std::int64_t basic_calibration::ByteSumScalar(const std::uint8_t* p, std::int64_t n) {
  std::int64_t sum = 0;
  for (std::int64_t i = 0; i < n; ++i) sum += p[i];
  return sum;
}

std::int64_t basic_calibration::ByteSumSse2(const std::uint8_t* p, std::int64_t n) {
  const __m128i zero = _mm_setzero_si128();
  __m128i sum = zero;
  std::int64_t i = 0;
  for (; i + 16 <= n; i += 16)
    sum = _mm_add_epi64(sum, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), zero));
  return _mm_cvtsi128_si64(sum) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sum, sum)) + ByteSumScalar(p + i, n - i);
}

namespace {

// The processor is checked before these are called: their own code may use its
// instructions anywhere.
__attribute__((target("avx2"))) std::int64_t ByteSumAvx2Kernel(const std::uint8_t* p, std::int64_t n) {
  const __m256i zero = _mm256_setzero_si256();
  // Two sums, so that neighbouring loads do not wait for each other.
  __m256i sum = zero, sum2 = zero;
  std::int64_t i = 0;
  for (; i + 64 <= n; i += 64) {
    sum = _mm256_add_epi64(sum, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), zero));
    sum2 = _mm256_add_epi64(sum2,
                            _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)), zero));
  }
  return Sum64(_mm256_add_epi64(sum, sum2)) + basic_calibration::ByteSumSse2(p + i, n - i);
}

// The halves of a 512-bit vector (the zero-masked extract: the plain one and the cast trip
// the compiler's uninitialised-value warning in its own header).
QX_AVX512 inline __m256i Low256(__m512i v) { return _mm512_maskz_extracti64x4_epi64(0xFF, v, 0); }
QX_AVX512 inline __m256i High256(__m512i v) { return _mm512_maskz_extracti64x4_epi64(0xFF, v, 1); }

QX_AVX512 inline std::int64_t Sum64(__m512i v) { return Sum64(_mm256_add_epi64(Low256(v), High256(v))); }

QX_AVX512 int CountAtMost4Avx512Kernel(const std::uint8_t* p, std::int64_t n, const int levels[4],
                                       std::int64_t counts[4]) {
  const __m512i zero = _mm512_setzero_si512(), one = _mm512_set1_epi8(1);
  __m512i level[4], acc[4], sum[4], hi = zero;
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    level[j] = _mm512_set1_epi8(static_cast<char>(levels[j]));
    acc[j] = sum[j] = zero;
  }
  std::int64_t i = 0;
  int steps = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i x = _mm512_loadu_si512(p + i);
    hi = _mm512_max_epu8(hi, x);
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) acc[j] = _mm512_mask_add_epi8(acc[j], _mm512_cmple_epu8_mask(x, level[j]), acc[j], one);
    if (++steps == kFoldSteps) {
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) {
        sum[j] = _mm512_add_epi64(sum[j], _mm512_sad_epu8(acc[j], zero));
        acc[j] = zero;
      }
      steps = 0;
    }
  }
  if (i < n) {
    const __mmask64 m = ~0ULL >> (64 - (n - i));
    const __m512i x = _mm512_maskz_loadu_epi8(m, p + i);
    hi = _mm512_max_epu8(hi, x);  // the masked lanes are 0
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j)
      acc[j] = _mm512_mask_add_epi8(acc[j], _mm512_mask_cmple_epu8_mask(m, x, level[j]), acc[j], one);
  }
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) counts[j] = Sum64(_mm512_add_epi64(sum[j], _mm512_sad_epu8(acc[j], zero)));
  const __m256i hi256 = _mm256_max_epu8(Low256(hi), High256(hi));
  int low = 0, high = 0;
  FoldLowHigh(_mm_setzero_si128(), _mm_max_epu8(_mm256_castsi256_si128(hi256), _mm256_extracti128_si256(hi256, 1)),
              low, high);
  return high;
}

}  // namespace

std::int64_t basic_calibration::ByteSumAvx2(const std::uint8_t* p, std::int64_t n) {
  if (!CpuHasAvx2()) return ByteSumSse2(p, n);
  return ByteSumAvx2Kernel(p, n);
}

std::int64_t basic_calibration::ByteSum(const std::uint8_t* p, std::int64_t n) { return ByteSumAvx2(p, n); }

int basic_calibration::CountAtMost4Avx512(const std::uint8_t* p, std::int64_t n, const int levels[4],
                                          std::int64_t counts[4]) {
  if (HasAvx512()) return CountAtMost4Avx512Kernel(p, n, levels, counts);
  return CountAtMost4Avx2(p, n, levels, counts);
}

int basic_calibration::CountAtMost4Scalar(const std::uint8_t* p, std::int64_t n, const int levels[4],
                                          std::int64_t counts[4]) {
  int high = 0;
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) counts[j] = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    high = std::max(high, static_cast<int>(p[i]));
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) counts[j] += static_cast<int>(p[i] <= levels[j]);
  }
  return high;
}

int basic_calibration::CountAtMost4Sse2(const std::uint8_t* p, std::int64_t n, const int levels[4],
                                        std::int64_t counts[4]) {
  const __m128i zero = _mm_setzero_si128();
  __m128i level[4], acc[4], sum[4], hi = zero;
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    level[j] = _mm_set1_epi8(static_cast<char>(levels[j]));
    acc[j] = sum[j] = zero;
  }
  std::int64_t i = 0;
  int steps = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    hi = _mm_max_epu8(hi, x);
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) acc[j] = _mm_sub_epi8(acc[j], _mm_cmpeq_epi8(_mm_min_epu8(x, level[j]), x));
    if (++steps == kFoldSteps) {
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) {
        sum[j] = _mm_add_epi64(sum[j], _mm_sad_epu8(acc[j], zero));
        acc[j] = zero;
      }
      steps = 0;
    }
  }
  std::int64_t rest[4];
  const int restHigh = CountAtMost4Scalar(p + i, n - i, levels, rest);
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    const __m128i s = _mm_add_epi64(sum[j], _mm_sad_epu8(acc[j], zero));
    counts[j] = _mm_cvtsi128_si64(s) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)) + rest[j];
  }
  int low = 0, high = 0;
  FoldLowHigh(zero, hi, low, high);
  return std::max(high, restHigh);
}

namespace {

__attribute__((target("avx2"))) int CountAtMost4Avx2Kernel(const std::uint8_t* p, std::int64_t n, const int levels[4],
                                                           std::int64_t counts[4]) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i level[4], acc[4], sum[4], hi = zero;
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    level[j] = _mm256_set1_epi8(static_cast<char>(levels[j]));
    acc[j] = sum[j] = zero;
  }
  std::int64_t i = 0;
  int steps = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    hi = _mm256_max_epu8(hi, x);
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) acc[j] = _mm256_sub_epi8(acc[j], AtMost(x, level[j]));
    if (++steps == kFoldSteps) {
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) {
        sum[j] = _mm256_add_epi64(sum[j], _mm256_sad_epu8(acc[j], zero));
        acc[j] = zero;
      }
      steps = 0;
    }
  }
  std::int64_t rest[4];
  const int restHigh = basic_calibration::CountAtMost4Scalar(p + i, n - i, levels, rest);
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) counts[j] = Sum64(_mm256_add_epi64(sum[j], _mm256_sad_epu8(acc[j], zero))) + rest[j];
  int low = 0, high = 0;
  FoldLowHigh(_mm_setzero_si128(), _mm_max_epu8(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1)), low,
              high);
  return std::max(high, restHigh);
}

}  // namespace

int basic_calibration::CountAtMost4Avx2(const std::uint8_t* p, std::int64_t n, const int levels[4],
                                        std::int64_t counts[4]) {
  if (CpuHasAvx2()) return CountAtMost4Avx2Kernel(p, n, levels, counts);
  return CountAtMost4Sse2(p, n, levels, counts);
}

int basic_calibration::CountAtMost4(const std::uint8_t* p, std::int64_t n, const int levels[4],
                                    std::int64_t counts[4]) {
  return CountAtMost4Avx512(p, n, levels, counts);
}

std::int64_t basic_calibration::ByteSquares(const std::uint8_t* p, std::int64_t n) {
  std::int64_t squares = 0;
  for (std::int64_t i = 0; i < n; ++i) squares += static_cast<std::int64_t>(p[i]) * p[i];
  return squares;
}

int basic_calibration::ByteSampleMean(const std::uint8_t* p, std::int64_t n) {
  if (n <= 0) return 0;
  const std::int64_t step = std::max<std::int64_t>(n / 64, 1);
  std::int64_t sum = 0, m = 0;
  for (std::int64_t i = 0; i < n; i += step, ++m) sum += p[i];
  return static_cast<int>((sum + m / 2) / m);
}

int basic_calibration::ByteRankValue(const std::uint8_t* p, std::int64_t n, std::int64_t rank, int guess,
                                     int& high) {
  if (rank < 1 || rank > n) {
    const int levels[4] = {};
    std::int64_t counts[4];
    high = CountAtMost4(p, n, levels, counts);
    return 0;
  }
  // The answer lies in lo .. hi: nothing lies below 0, everything at or below 255. Each
  // pass counts four levels inside and keeps the part between the last level short of
  // the rank and the first that reaches it; the first pass takes the levels around the
  // guess, where the answer of a white reference lies, and finds the highest byte.
  int lo = 0, hi = 255;
  bool first = true;
  while (lo < hi) {
    int levels[4];
    int m = 0;
    if (first) {
      for (int g = guess - 2; g <= guess + 1; ++g)
        if (g >= lo && g < hi) levels[m++] = g;
    }
    if (m == 0) {
      const int w = hi - lo;  // the levels lo .. hi - 1 are open
      if (w <= 4) {
        for (int g = lo; g < hi; ++g) levels[m++] = g;
      } else {
        for (int j = 0; j < 4; ++j) levels[m++] = lo + (j + 1) * w / 5;
      }
    }
    for (int j = m; j < 4; ++j) levels[j] = levels[m - 1];
    std::int64_t counts[4];
    const int passHigh = CountAtMost4(p, n, levels, counts);
    if (first) high = passHigh;
    first = false;
    for (int j = 0; j < m; ++j) {
      if (counts[j] >= rank)
        hi = std::min(hi, levels[j]);
      else
        lo = std::max(lo, levels[j] + 1);
    }
  }
  return lo;
}
