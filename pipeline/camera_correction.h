#pragma once

// The per-camera correction frame shared by the line gain/offset stages. A run is one
// camera's samples of an input line: they are read in order, widened to the stage's
// working scale and corrected by the stage's formula into 16-bit output samples. Samples
// go in groups of eight (16-bit lanes, saturating arithmetic) while more than eight
// remain; the last one to eight are done one at a time in double (the tail).
//
// Widening: a 16-bit input sample is shifted right by the formula's shift16 and gets no
// dither; an 8-bit sample is shifted left by shift8 and the dither value added with
// signed 16-bit saturation. A group starting at line sample i takes eight consecutive
// dither entries from the start index of i; a tail sample takes its own.
//
// A formula is a small value type the frame is instantiated with, so no sample costs a
// virtual call:
//   int shift8, shift16;
//   __m128i Group(__m128i x, int pos) const;              // eight widened lanes
//   std::uint16_t Lane(std::int16_t x, int pos, int lane) const;  // one lane, same arithmetic
//   std::uint16_t Tail(double x, int colour) const;       // one tail sample
// pos is the group's position in the ten-value pattern (i mod 3); colour is the colour
// index of a tail sample (i mod 3 on a colour line, 3 otherwise).
//
// RunCameraSSE2 and RunCameraNormal give the same output: the second computes each lane
// with the scalar twin of the formula, so tests compare the two and benchmarks weigh them.

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace qx::pipeline {

// Per-colour 16-bit constants laid out for a group: R, G, B, R, G, B, R, G, B, R on a
// colour line, ten copies of the gray value otherwise, so lane j of a group at pattern
// position p takes the value of colour (p + j) mod 3.
struct alignas(16) tLanePattern {
  std::int16_t v[16] = {};

  // perColour: indices 0 to 2 for R, G, B and 3 for gray.
  void Fill(const std::int16_t (&perColour)[4], bool colour) {
    for (int p = 0; p < 10; ++p) v[p] = colour ? perColour[p % 3] : perColour[3];
  }
  __m128i Load(int pos) const { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + pos)); }
  std::int16_t Lane(int pos, int lane) const { return v[pos + lane]; }
};

// One camera's run of a line.
struct tCameraRun {
  const unsigned char* line = nullptr;  // the input line
  bool input16 = false;                 // 16-bit input samples, else 8-bit
  bool colour = false;                  // three interleaved samples a pixel
  int firstSample = 0;                  // line sample index of the run's first sample
  int nrSamples = 0;
  unsigned char* out = nullptr;  // where the run's first 16-bit output sample goes
  // Dither: the current table, the start indices and this line's offset into them.
  const std::int16_t* noise = nullptr;
  const std::int32_t* starts = nullptr;
  int noiseOffset = 0;
};

// Start indices into the dither table (0 … 489 step 3): a start, a colour offset and
// seven more entries stay inside the 500-entry table.
inline constexpr int kNoiseStarts = 490;

inline std::int16_t SaturateInt16(int v) {
  return static_cast<std::int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

// The dither entries of line sample i: the start index of i plus its colour offset; a
// group reads eight entries from there.
inline const std::int16_t* DitherOf(const std::int16_t* noise, const std::int32_t* starts, int offset, int i) {
  return noise + starts[(offset + i) % kNoiseStarts] + i % 3;
}
inline const std::int16_t* DitherOf(const tCameraRun& r, int i) { return DitherOf(r.noise, r.starts, r.noiseOffset, i); }

inline unsigned InputSample(const tCameraRun& r, int i) {
  if (!r.input16) return r.line[i];
  std::uint16_t s;
  std::memcpy(&s, r.line + 2 * static_cast<std::size_t>(i), sizeof s);
  return s;
}

inline void StoreSample(const tCameraRun& r, int j, std::uint16_t v) {
  std::memcpy(r.out + 2 * static_cast<std::size_t>(j), &v, sizeof v);
}

// The last one to eight samples, from run sample j on.
template <typename Formula>
void RunCameraTail(const tCameraRun& r, const Formula& f, int j) {
  const double scale8 = static_cast<double>(1 << f.shift8);
  const double scale16 = 1.0 / static_cast<double>(1 << f.shift16);
  for (; j < r.nrSamples; ++j) {
    const int i = r.firstSample + j;
    const unsigned s = InputSample(r, i);
    const double x = r.input16 ? s * scale16 : *DitherOf(r, i) + s * scale8;
    StoreSample(r, j, f.Tail(x, r.colour ? i % 3 : 3));
  }
}

template <typename Formula>
void RunCameraSSE2(const tCameraRun& r, const Formula& f) {
  const __m128i shift8 = _mm_cvtsi32_si128(f.shift8);
  const __m128i shift16 = _mm_cvtsi32_si128(f.shift16);
  const __m128i zero = _mm_setzero_si128();
  int j = 0;
  for (; r.nrSamples - j > 8; j += 8) {
    const int i = r.firstSample + j;
    __m128i x;
    if (r.input16) {
      x = _mm_srl_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r.line + 2 * static_cast<std::size_t>(i))),
                        shift16);
    } else {
      x = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r.line + i)), zero);
      x = _mm_adds_epi16(_mm_sll_epi16(x, shift8), _mm_loadu_si128(reinterpret_cast<const __m128i*>(DitherOf(r, i))));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r.out + 2 * static_cast<std::size_t>(j)), f.Group(x, i % 3));
  }
  RunCameraTail(r, f, j);
}

// The scalar twin: the same lanes, one at a time.
template <typename Formula>
void RunCameraNormal(const tCameraRun& r, const Formula& f) {
  int j = 0;
  for (; r.nrSamples - j > 8; j += 8) {
    const int i = r.firstSample + j;
    const std::int16_t* dither = r.input16 ? nullptr : DitherOf(r, i);
    for (int lane = 0; lane < 8; ++lane) {
      const unsigned s = InputSample(r, i + lane);
      const std::int16_t x = r.input16 ? static_cast<std::int16_t>(s >> f.shift16)
                                       : SaturateInt16(static_cast<int>(s << f.shift8) + dither[lane]);
      StoreSample(r, j + lane, f.Lane(x, i % 3, lane));
    }
  }
  RunCameraTail(r, f, j);
}

}  // namespace qx::pipeline
