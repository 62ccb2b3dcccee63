/*
 * Checks the camera frame against a model that works out each sample on its own, and the vector
 * path against the scalar one. A simple formula, tAddConstant, stands in for a real stage, so a
 * wrong shift, dither entry or colour index shows up directly in the output. The main test fills a
 * line with random data, has Expected compute the run from the definition, then runs both paths
 * into guarded buffers. Two smaller tests cover saturation in the 8-bit widening and a run without
 * samples.
 */
#include "pipeline/camera_correction.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qx::pipeline::SaturateInt16;
using qx::pipeline::tCameraRun;
using qx::pipeline::tLanePattern;

// A formula that shows what the frame hands it: the widened sample plus the lane's
// colour constant, saturated, in lanes and in the tail (truncated).
struct tAddConstant {
  // With these shifts the widened samples fit a signed lane: 255 << 7 is 32640 and 65535 >> 1 is
  // 32767.
  int shift8 = 7;
  int shift16 = 1;
  // Group and Lane read the pattern while Tail reads perColour, so a test that changes the
  // constants must also call pattern.Fill, or groups and tail would disagree.
  std::int16_t perColour[4] = {};
  tLanePattern pattern;

  __m128i Group(__m128i x, int pos) const { return _mm_adds_epi16(x, pattern.Load(pos)); }
  std::uint16_t Lane(std::int16_t x, int pos, int lane) const {
    return static_cast<std::uint16_t>(SaturateInt16(x + pattern.Lane(pos, lane)));
  }
  std::uint16_t Tail(double x, int colour) const {
    // Truncation matches the group's right shift: a 16-bit sample of 5 with shift16 = 1 is 2.5
    // here and 2 in a lane.
    return static_cast<std::uint16_t>(SaturateInt16(static_cast<int>(std::trunc(x)) + perColour[colour]));
  }
};

struct tLine {
  std::vector<unsigned char> in;
  std::vector<unsigned char> out;
  // The highest entry read is 489 + 2 + 7 = 498: start, colour offset and last lane.
  std::vector<std::int16_t> noise = std::vector<std::int16_t>(500);
  std::vector<std::int32_t> starts = std::vector<std::int32_t>(500);
};

// What the frame must produce, from its definition one sample at a time: groups of eight
// while more than eight remain, the group's dither entries from the start index of its
// first sample, the lane's colour (i mod 3), the tail in double.
std::vector<std::uint16_t> Expected(const tCameraRun& r, const tAddConstant& f) {
  std::vector<std::uint16_t> e(static_cast<std::size_t>(r.nrSamples));
  // The last one to eight samples are left to the tail, so 8 samples give 0, 9 give 8, 16 give 8
  // and 17 give 16.
  const int groupEnd = r.nrSamples > 0 ? (r.nrSamples - 1) / 8 * 8 : 0;
  for (int j = 0; j < r.nrSamples; ++j) {
    const int i = r.firstSample + j;
    unsigned s = r.line[r.input16 ? 2 * i : i];
    if (r.input16) s |= static_cast<unsigned>(r.line[2 * i + 1]) << 8;
    const int colour = r.colour ? i % 3 : 3;
    if (j < groupEnd) {
      const int lane = j % 8;
      // Dither is looked up for the group's first sample, not for i: with firstSample 15 and j =
      // 10, i is 25, lane 2 and g 23, so the entry lies 23 % 3 + 2 = 4 past the start of 23.
      const int g = i - lane;
      const int d = r.noise[r.starts[(r.noiseOffset + g) % 490] + g % 3 + lane];
      const int x = r.input16 ? static_cast<std::int16_t>(s >> f.shift16) : SaturateInt16((s << f.shift8) + d);
      e[j] = static_cast<std::uint16_t>(SaturateInt16(x + f.perColour[colour]));
    } else {
      const int d = r.noise[r.starts[(r.noiseOffset + i) % 490] + i % 3];
      const double x = r.input16 ? s / static_cast<double>(1 << f.shift16) : d + s * static_cast<double>(1 << f.shift8);
      e[j] = static_cast<std::uint16_t>(SaturateInt16(static_cast<int>(std::trunc(x)) + f.perColour[colour]));
    }
  }
  return e;
}

// Both from and n count 16-bit samples, not bytes.
std::vector<std::uint16_t> Samples(const std::vector<unsigned char>& bytes, int from, int n) {
  std::vector<std::uint16_t> v(static_cast<std::size_t>(n));
  std::memcpy(v.data(), bytes.data() + 2 * from, 2 * static_cast<std::size_t>(n));
  return v;
}

// Gray runs have 1 to 64 samples and colour runs 3 to 192, so every tail length from one to eight
// occurs. Each group moves the pattern position on by two (8 mod 3), so longer runs reach all
// three positions.
TEST(CameraCorrection, GroupsAndTailMatchTheirDefinitionAndTheScalarTwin) {
  std::mt19937 random(7);
  constexpr int kGuard = 5;  // output samples before and after the run that must stay
  for (const bool colour : {false, true}) {
    for (const bool input16 : {false, true}) {
      for (const auto& [shift8, shift16] : {std::pair{7, 1}, std::pair{6, 2}}) {
        for (int pixels = 1; pixels <= 64; ++pixels) {
          SCOPED_TRACE(testing::Message() << "colour " << colour << ", 16-bit " << input16 << ", shifts " << shift8
                                          << "/" << shift16 << ", pixels " << pixels);
          const int s = colour ? 3 : 1;
          const int firstPixel = 5;  // the camera starts inside the line
          const int nrSamples = pixels * s;
          const int lineSamples = (firstPixel + pixels + 3) * s;
          tLine l;
          l.in.resize(static_cast<std::size_t>(lineSamples) * (input16 ? 2 : 1));
          for (auto& b : l.in) b = static_cast<unsigned char>(random());
          for (auto& n : l.noise) n = static_cast<std::int16_t>(static_cast<int>(random() % 128) - 64);
          // Starts are multiples of three up to 3 * 163 = 489.
          for (auto& x : l.starts) x = static_cast<std::int32_t>(3 * ((random() % 490) / 3));
          tAddConstant f;
          f.shift8 = shift8;
          f.shift16 = shift16;
          // The 32000 pushes bright samples past 32767, while the negative constants take dark
          // ones below zero.
          const std::int16_t constants[4] = {-3000, 1200, 32000, -700};
          std::memcpy(f.perColour, constants, sizeof constants);
          f.pattern.Fill(f.perColour, colour);

          tCameraRun r;
          r.line = l.in.data();
          r.input16 = input16;
          r.colour = colour;
          r.firstSample = firstPixel * s;
          r.nrSamples = nrSamples;
          r.noise = l.noise.data();
          r.starts = l.starts.data();
          r.noiseOffset = 3 * static_cast<int>(random() % 65535);
          const std::vector<std::uint16_t> expected = Expected(r, f);

          std::vector<unsigned char> sse2(2 * static_cast<std::size_t>(nrSamples + 2 * kGuard), 0xA5);
          std::vector<unsigned char> normal = sse2;
          r.out = sse2.data() + 2 * kGuard;
          qx::pipeline::RunCameraSSE2(r, f);
          r.out = normal.data() + 2 * kGuard;
          qx::pipeline::RunCameraNormal(r, f);

          EXPECT_EQ(Samples(sse2, kGuard, nrSamples), expected);
          // Both buffers began with the same fill, so this also compares the guard samples.
          EXPECT_EQ(sse2, normal);
          for (int g = 0; g < kGuard; ++g) {
            ASSERT_EQ(Samples(sse2, g, 1)[0], 0xA5A5);
            ASSERT_EQ(Samples(sse2, kGuard + nrSamples + g, 1)[0], 0xA5A5);
          }
        }
      }
    }
  }
}

TEST(CameraCorrection, EightBitWideningSaturatesWithTheDither) {
  // 255 << 7 = 32640; a dither of +200 would pass 32767 and must stop there, lane for
  // lane, and the tail (in double) is not limited by the frame.
  std::vector<unsigned char> in(9, 255);
  std::vector<std::int16_t> noise(500, 200);
  std::vector<std::int32_t> starts(500, 0);
  tAddConstant f;  // constants 0
  tCameraRun r;
  r.line = in.data();
  r.nrSamples = 9;
  r.noise = noise.data();
  r.starts = starts.data();
  std::vector<unsigned char> sse2(18), normal(18);
  r.out = sse2.data();
  qx::pipeline::RunCameraSSE2(r, f);
  r.out = normal.data();
  qx::pipeline::RunCameraNormal(r, f);
  const std::vector<std::uint16_t> got = Samples(sse2, 0, 9);
  for (int j = 0; j < 8; ++j) EXPECT_EQ(got[j], 32767) << j;
  EXPECT_EQ(got[8], 32767);  // 32840 saturated by the formula's own int16 limit
  EXPECT_EQ(sse2, normal);
}

// The input, dither and start pointers stay null here: with nrSamples 0 neither the group loop nor
// the tail loop is entered, so they are not read.
TEST(CameraCorrection, AnEmptyRunWritesNothing) {
  std::vector<unsigned char> out(4, 0x5A);
  tAddConstant f;
  tCameraRun r;
  r.out = out.data();
  qx::pipeline::RunCameraSSE2(r, f);
  qx::pipeline::RunCameraNormal(r, f);
  EXPECT_EQ(out, std::vector<unsigned char>(4, 0x5A));
}

}  // namespace
