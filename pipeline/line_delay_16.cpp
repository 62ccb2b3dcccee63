// The 16-bit colour line delay's blend: out[s] = (a x w + b x v) >> 5 with a and b the two
// stored lines that bracket colour s % 3's delay. Lines are RGB-interleaved, so the three
// colours' source lines alternate lane by lane; the vector forms load the same offset of
// the three lines and keep each lane's colour (masks of period 3), then blend in 32-bit
// lanes. Samples are offset by 32768 to be signed 16-bit for the multiply-add; the offset
// comes back as 32768 x (w + v), so the sum is the scalar one to the bit. A colour whose
// delay is a whole number of lines (v = 0: green always) reads only its one line: its b
// lanes are multiplied by 0. When every colour's delay is whole, each output sample is a
// sample of its colour's line and the AVX2 and AVX-512 forms only pick them.

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "pipeline/line_delay.h"

namespace {

using qx::pipeline::tLineDelay16;

// 32-bit lane j of a weight pair vector: (v << 16) | w of the lane's colour, so that a
// multiply-add of (a, b) sample pairs gives a x w + b x v.
std::int32_t WeightPair(const int w[3], const int v[3], int c) {
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(v[c]) << 16) |
                                   (static_cast<std::uint32_t>(w[c]) & 0xFFFFu));
}

std::int32_t Offset(const int w[3], const int v[3], int c) { return 32768 * (w[c] + v[c]); }

void Tail(const tLineDelay16& d, int from) {
  for (int s = from; s < d.n; ++s) {
    const int c = s % 3;
    d.out[s] = static_cast<std::uint16_t>(
        (d.a[c][s] * static_cast<unsigned>(d.w[c]) + d.b[c][s] * static_cast<unsigned>(d.v[c])) >> 5);
  }
}

// The ring's copy of the line, made before the blend reads it.
void Keep(const tLineDelay16& d) {
  if (d.keep != nullptr && d.n > 0) std::memcpy(d.keep, d.in, static_cast<std::size_t>(d.n) * sizeof(std::uint16_t));
}

// Low 16 bits of each 32-bit lane, packed: exactly what the scalar cast keeps.
inline __m128i PackLow16(__m128i lo, __m128i hi) {
  return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(lo, 16), 16), _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16));
}

__attribute__((target("avx2"))) inline __m256i Load(const std::uint16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) inline __m256i Table(const void* p) {
  return _mm256_load_si256(static_cast<const __m256i*>(p));
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2") != 0;
  return has;
}

}  // namespace

void qx::pipeline::LineDelay16Scalar(const tLineDelay16& d) {
  Keep(d);
  Tail(d, 0);
}

void qx::pipeline::LineDelay16Sse2(const tLineDelay16& d) {
  Keep(d);
  // 24 samples (8 pixels) a step: three vectors of eight lanes whose colours run with
  // period 3. lo takes lanes 0-3 of a vector, hi lanes 4-7.
  alignas(16) std::uint16_t mask[3][3][8];    // [vector][colour][lane]
  alignas(16) std::int32_t pairs[3][2][4];    // [vector][lo/hi][lane]
  alignas(16) std::int32_t offsets[3][2][4];  // [vector][lo/hi][lane]
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 8; ++i) {
      const int c = (8 * j + i) % 3;
      for (int k = 0; k < 3; ++k) mask[j][k][i] = k == c ? 0xFFFF : 0;
      pairs[j][i / 4][i % 4] = WeightPair(d.w, d.v, c);
      offsets[j][i / 4][i % 4] = Offset(d.w, d.v, c);
    }
  }
  const __m128i sign = _mm_set1_epi16(static_cast<short>(0x8000));
  const bool needB[3] = {d.v[0] != 0, d.v[1] != 0, d.v[2] != 0};
  int s = 0;
  for (; s + 24 <= d.n; s += 24) {
    for (int j = 0; j < 3; ++j) {
      const int at = s + 8 * j;
      __m128i av = _mm_setzero_si128(), bv = _mm_setzero_si128();
      for (int c = 0; c < 3; ++c) {
        const __m128i m = _mm_load_si128(reinterpret_cast<const __m128i*>(mask[j][c]));
        av = _mm_or_si128(av, _mm_and_si128(m, _mm_loadu_si128(reinterpret_cast<const __m128i*>(d.a[c] + at))));
        if (needB[c]) {
          bv = _mm_or_si128(bv, _mm_and_si128(m, _mm_loadu_si128(reinterpret_cast<const __m128i*>(d.b[c] + at))));
        }
      }
      av = _mm_xor_si128(av, sign);
      bv = _mm_xor_si128(bv, sign);
      __m128i lo =
          _mm_madd_epi16(_mm_unpacklo_epi16(av, bv), _mm_load_si128(reinterpret_cast<const __m128i*>(pairs[j][0])));
      __m128i hi =
          _mm_madd_epi16(_mm_unpackhi_epi16(av, bv), _mm_load_si128(reinterpret_cast<const __m128i*>(pairs[j][1])));
      lo = _mm_srli_epi32(_mm_add_epi32(lo, _mm_load_si128(reinterpret_cast<const __m128i*>(offsets[j][0]))), 5);
      hi = _mm_srli_epi32(_mm_add_epi32(hi, _mm_load_si128(reinterpret_cast<const __m128i*>(offsets[j][1]))), 5);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d.out + at), PackLow16(lo, hi));
    }
  }
  Tail(d, s);
}

namespace {

// The AVX2 step's tables: 48 samples (16 pixels) a step, three vectors of sixteen lanes.
// Each lane's colour is picked with two byte blends (colour 1 over colour 0, colour 2
// over that). The unpacks work within 128-bit halves: lo holds lanes 0-3 and 8-11 of a
// vector, hi lanes 4-7 and 12-15, and the pack puts them back in order.
struct alignas(32) tAvx2Tables {
  std::uint16_t pick[3][2][16];  // [vector][colour 1, colour 2][lane]
  std::int32_t pairs[3][2][8];
  std::int32_t offsets[3][2][8];
};

enum class eBlend { kWhole, kSum32, kAny };

// A colour with v = 0 needs no b line: whatever its lanes hold is multiplied by 0, so its
// a line (or plane) stands in, already being read.
tLineDelay16 WithoutUnusedB(const tLineDelay16& line) {
  tLineDelay16 d = line;
  for (int c = 0; c < 3; ++c) {
    if (d.v[c] == 0) d.b[c] = d.a[c];
  }
  return d;
}

// Every delay a whole number of lines: each sample is its line's, a copy by colour. The
// stage's weights always sum to 32: every lane's offset is then 32768 x 32 = 2^20, which
// a shift and a sign flip take care of without a table.
eBlend BlendOf(const tLineDelay16& d) {
  if (d.v[0] == 0 && d.v[1] == 0 && d.v[2] == 0) return eBlend::kWhole;
  return d.w[0] + d.v[0] == 32 && d.w[1] + d.v[1] == 32 && d.w[2] + d.v[2] == 32 ? eBlend::kSum32 : eBlend::kAny;
}

// The blend of samples [0, end) in steps of 48, with every choice made before the loop:
// the compiler then keeps the loop free of branches. Every load of a step comes before
// its store into out, so out may be in.
template <eBlend kBlend>
__attribute__((target("avx2"))) void Avx2Steps(const std::uint16_t* const a[3], const std::uint16_t* const b[3],
                                              std::uint16_t* out, int end, const tAvx2Tables& t) {
  const __m256i sign = _mm256_set1_epi16(static_cast<short>(0x8000));
  const std::uint16_t* const a0 = a[0];
  const std::uint16_t* const a1 = a[1];
  const std::uint16_t* const a2 = a[2];
  const std::uint16_t* const b0 = b[0];
  const std::uint16_t* const b1 = b[1];
  const std::uint16_t* const b2 = b[2];
  for (int s = 0; s < end; s += 48) {
#pragma GCC unroll 3
    for (int j = 0; j < 3; ++j) {
      const int at = s + 16 * j;
      const __m256i m1 = Table(t.pick[j][0]), m2 = Table(t.pick[j][1]);
      const __m256i av = _mm256_blendv_epi8(_mm256_blendv_epi8(Load(a0 + at), Load(a1 + at), m1), Load(a2 + at), m2);
      if constexpr (kBlend == eBlend::kWhole) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at), av);
      } else {
        const __m256i bp = _mm256_blendv_epi8(_mm256_blendv_epi8(Load(b0 + at), Load(b1 + at), m1), Load(b2 + at), m2);
        const __m256i bv = _mm256_xor_si256(bp, sign);
        const __m256i as = _mm256_xor_si256(av, sign);
        __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(as, bv), Table(t.pairs[j][0]));
        __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(as, bv), Table(t.pairs[j][1]));
        if constexpr (kBlend == eBlend::kSum32) {
          // x = a w + b v - 2^20 with a w + b v in [0, 32 x 65535]: x >> 5 (floor) is the
          // result less 32768, in [-32768, 32767]; the signed pack keeps it whole and the
          // sign flip adds the 32768 back.
          lo = _mm256_srai_epi32(lo, 5);
          hi = _mm256_srai_epi32(hi, 5);
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at), _mm256_xor_si256(_mm256_packs_epi32(lo, hi), sign));
        } else {
          // With w + v = 32 every sum is at most 65535, so the saturating pack keeps it whole.
          lo = _mm256_srli_epi32(_mm256_add_epi32(lo, Table(t.offsets[j][0])), 5);
          hi = _mm256_srli_epi32(_mm256_add_epi32(hi, Table(t.offsets[j][1])), 5);
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at), _mm256_packus_epi32(lo, hi));
        }
      }
    }
  }
}

__attribute__((target("avx2"))) void Avx2Run(eBlend blend, const std::uint16_t* const a[3],
                                            const std::uint16_t* const b[3], std::uint16_t* out, int end,
                                            const tAvx2Tables& t) {
  switch (blend) {
    case eBlend::kWhole:
      Avx2Steps<eBlend::kWhole>(a, b, out, end, t);
      break;
    case eBlend::kSum32:
      Avx2Steps<eBlend::kSum32>(a, b, out, end, t);
      break;
    case eBlend::kAny:
      Avx2Steps<eBlend::kAny>(a, b, out, end, t);
      break;
  }
}

}  // namespace

__attribute__((target("avx2"))) void qx::pipeline::LineDelay16Avx2(const tLineDelay16& line) {
  // The line of this moment goes into keep first, by memcpy: its block copy does not read
  // the ring line it overwrites, which stores inside the blend would (a ring line comes
  // round again only after the ring's length and is out of the caches by then). The
  // colours whose line it is then read keep, now in the cache.
  Keep(line);
  const tLineDelay16 d = WithoutUnusedB(line);
  tAvx2Tables t;
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 16; ++i) {
      const int c = (16 * j + i) % 3;
      t.pick[j][0][i] = c == 1 ? 0xFFFF : 0;
      t.pick[j][1][i] = c == 2 ? 0xFFFF : 0;
      const int half = (i % 8) / 4;          // lo or hi
      const int lane = (i / 8) * 4 + i % 4;  // 32-bit lane within lo or hi
      t.pairs[j][half][lane] = WeightPair(d.w, d.v, c);
      t.offsets[j][half][lane] = Offset(d.w, d.v, c);
    }
  }
  const eBlend blend = BlendOf(d);
  const int s = d.n / 48 * 48;
  Avx2Run(blend, d.a, d.b, d.out, s, t);
  Tail(d, s);
}

namespace {

// The planar ring of the AVX-512 form. A ring line holds a camera's line colour by colour
// (red of every pixel, then green, then blue), so a colour read from an older line touches
// only that colour's third of the line's cache lines, where an interleaved ring line is
// read whole for each colour: a line whose three colours come from five ring lines then
// reads one and a third lines' worth of ring instead of five. The ring is the stage's
// own; what comes in and goes out stays interleaved.

// Pixels [from, pixels) of the interleaved line `in` into the planes of `keep`.
void SplitToPlanes(const std::uint16_t* in, std::uint16_t* keep, int from, int pixels) {
  for (int p = from; p < pixels; ++p) {
    for (int c = 0; c < 3; ++c) keep[c * pixels + p] = in[3 * p + c];
  }
}

// Pixels [from, pixels): `in` to the planes of keep first, so a[c] may name keep and all
// of `in` is read before out is written (out may be `in`); then the output samples from
// the planes.
void PlanarPixels(const tLineDelay16& d, int from, int pixels) {
  if (d.keep != nullptr) SplitToPlanes(d.in, d.keep, from, pixels);
  for (int p = from; p < pixels; ++p) {
    for (int c = 0; c < 3; ++c) {
      const unsigned a = d.a[c][c * pixels + p];
      const unsigned b = d.b[c][c * pixels + p];
      d.out[3 * p + c] =
          static_cast<std::uint16_t>((a * static_cast<unsigned>(d.w[c]) + b * static_cast<unsigned>(d.v[c])) >> 5);
    }
  }
}

// Index tables of the two-step permutes, 32 pixels (96 samples in three vectors) a step.
// Splitting: plane c, lane i = sample 3i + c of the three vectors: the first permute takes
// the samples of vectors 0 and 1 (below 64), the second keeps those and takes the rest
// from vector 2. Joining: output vector k, lane j = sample 32k + j, pixel (32k + j) / 3 of
// plane (32k + j) % 3: the first permute takes red and green, the second keeps those and
// takes blue.
struct alignas(64) tPlanarTables {
  std::uint16_t split[3][2][32];  // [colour][step][lane]
  std::uint16_t join[3][2][32];   // [output vector][step][lane]
};

constexpr tPlanarTables MakePlanarTables() {
  tPlanarTables t{};
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < 32; ++i) {
      const int at = 3 * i + c;
      t.split[c][0][i] = static_cast<std::uint16_t>(at < 64 ? at : 0);
      t.split[c][1][i] = static_cast<std::uint16_t>(at < 64 ? i : 32 + at - 64);
    }
  }
  for (int k = 0; k < 3; ++k) {
    for (int j = 0; j < 32; ++j) {
      const int at = 32 * k + j, pixel = at / 3, c = at % 3;
      t.join[k][0][j] = static_cast<std::uint16_t>(c == 0 ? pixel : c == 1 ? 32 + pixel : 0);
      t.join[k][1][j] = static_cast<std::uint16_t>(c == 2 ? 32 + pixel : j);
    }
  }
  return t;
}

constexpr tPlanarTables kPlanarTables = MakePlanarTables();

// The shifts by 5 in their merge-masked form with every lane taken: the same instruction,
// without the unmasked forms' undefined source that this compiler warns of.
__attribute__((target("avx512f,avx512bw"))) inline __m512i Sra5(__m512i x) {
  return _mm512_mask_srai_epi32(x, static_cast<__mmask16>(0xFFFF), x, 5);
}

__attribute__((target("avx512f,avx512bw"))) inline __m512i Srl5(__m512i x) {
  return _mm512_mask_srli_epi32(x, static_cast<__mmask16>(0xFFFF), x, 5);
}

__attribute__((target("avx512f,avx512bw"))) inline __m512i Index(const std::uint16_t* p) {
  return _mm512_load_si512(p);
}

// One colour's 32 output samples from its two planes, as the AVX2 step computes them
// (sign flips, multiply-adds of (a, b) pairs within 128-bit blocks, the pack puts the
// lanes back in order).
template <eBlend kBlend>
__attribute__((target("avx512f,avx512bw"))) inline __m512i Blend512(__m512i a, __m512i b, __m512i pair,
                                                                   __m512i offset) {
  if constexpr (kBlend == eBlend::kWhole) {
    return a;
  } else {
    const __m512i sign = _mm512_set1_epi16(static_cast<short>(0x8000));
    const __m512i as = _mm512_xor_si512(a, sign);
    const __m512i bs = _mm512_xor_si512(b, sign);
    __m512i lo = _mm512_madd_epi16(_mm512_unpacklo_epi16(as, bs), pair);
    __m512i hi = _mm512_madd_epi16(_mm512_unpackhi_epi16(as, bs), pair);
    if constexpr (kBlend == eBlend::kSum32) {
      return _mm512_xor_si512(_mm512_packs_epi32(Sra5(lo), Sra5(hi)), sign);
    } else {
      return _mm512_packus_epi32(Srl5(_mm512_add_epi32(lo, offset)), Srl5(_mm512_add_epi32(hi, offset)));
    }
  }
}

template <eBlend kBlend, bool kKeep>
__attribute__((target("avx512f,avx512bw"))) void PlanarSteps(const tLineDelay16& d, int steps, int pixels) {
  __m512i pair[3], offset[3];
  for (int c = 0; c < 3; ++c) {
    pair[c] = _mm512_set1_epi32(WeightPair(d.w, d.v, c));
    offset[c] = _mm512_set1_epi32(Offset(d.w, d.v, c));
  }
  const tPlanarTables& t = kPlanarTables;
  const std::uint16_t* a[3];
  const std::uint16_t* b[3];
  for (int c = 0; c < 3; ++c) {
    a[c] = d.a[c] + static_cast<std::ptrdiff_t>(c) * pixels;
    b[c] = d.b[c] + static_cast<std::ptrdiff_t>(c) * pixels;
  }
  for (int k = 0; k < steps; ++k) {
    const int p = 32 * k;
    const std::uint16_t* in = d.in + 3 * p;
    if constexpr (kKeep) {
      const __m512i v0 = _mm512_loadu_si512(in), v1 = _mm512_loadu_si512(in + 32), v2 = _mm512_loadu_si512(in + 64);
#pragma GCC unroll 3
      for (int c = 0; c < 3; ++c) {
        const __m512i low = _mm512_permutex2var_epi16(v0, Index(t.split[c][0]), v1);
        _mm512_storeu_si512(d.keep + c * pixels + p, _mm512_permutex2var_epi16(low, Index(t.split[c][1]), v2));
      }
    }
    __m512i plane[3];
#pragma GCC unroll 3
    for (int c = 0; c < 3; ++c) {
      plane[c] = Blend512<kBlend>(_mm512_loadu_si512(a[c] + p), _mm512_loadu_si512(b[c] + p), pair[c], offset[c]);
    }
    std::uint16_t* out = d.out + 3 * p;
#pragma GCC unroll 3
    for (int j = 0; j < 3; ++j) {
      const __m512i rg = _mm512_permutex2var_epi16(plane[0], Index(t.join[j][0]), plane[1]);
      _mm512_storeu_si512(out + 32 * j, _mm512_permutex2var_epi16(rg, Index(t.join[j][1]), plane[2]));
    }
  }
}

bool HasAvx512() {
  static const bool has = __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
  return has;
}

}  // namespace

void qx::pipeline::LineDelay16PlanarScalar(const tLineDelay16& d) { PlanarPixels(d, 0, d.n / 3); }

__attribute__((target("avx512f,avx512bw"))) void qx::pipeline::LineDelay16PlanarAvx512(const tLineDelay16& line) {
  const tLineDelay16 d = WithoutUnusedB(line);
  const int pixels = d.n / 3;
  const int steps = pixels / 32;
  const bool keep = d.keep != nullptr;
  switch (BlendOf(d)) {
    case eBlend::kWhole:
      keep ? PlanarSteps<eBlend::kWhole, true>(d, steps, pixels) : PlanarSteps<eBlend::kWhole, false>(d, steps, pixels);
      break;
    case eBlend::kSum32:
      keep ? PlanarSteps<eBlend::kSum32, true>(d, steps, pixels) : PlanarSteps<eBlend::kSum32, false>(d, steps, pixels);
      break;
    case eBlend::kAny:
      keep ? PlanarSteps<eBlend::kAny, true>(d, steps, pixels) : PlanarSteps<eBlend::kAny, false>(d, steps, pixels);
      break;
  }
  PlanarPixels(d, 32 * steps, pixels);
}

bool qx::pipeline::LineDelay16RingIsPlanar() { return HasAvx512(); }

void qx::pipeline::LineDelay16Keep(const std::uint16_t* in, std::uint16_t* keep, int n) {
  if (n < 1) return;
  if (!LineDelay16RingIsPlanar()) {
    std::memcpy(keep, in, static_cast<std::size_t>(n) * sizeof(std::uint16_t));
    return;
  }
  SplitToPlanes(in, keep, 0, n / 3);
}

void qx::pipeline::LineDelay16(const tLineDelay16& d) {
  if (LineDelay16RingIsPlanar()) {
    LineDelay16PlanarAvx512(d);
  } else if (HasAvx2()) {
    LineDelay16Avx2(d);
  } else {
    LineDelay16Sse2(d);
  }
}
