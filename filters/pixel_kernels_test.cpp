// The SIMD routines against their scalar twins, and the scalar routines against the
// values worked out by hand.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "filters/bw_level_kernels.h"
#include "filters/color_to_gray_kernels.h"
#include "filters/csc_kernels.h"

namespace QX {
namespace {

// Widths 1 to 64 and two long lines (a gray line of 26,400 pixels, a colour line of
// 216,000 bytes).
std::vector<int> Widths() {
  // The run from 1 to 64 leaves every possible remainder for a vector loop that takes up to 64
  // pixels a step.
  std::vector<int> widths;
  for (int w = 1; w <= 64; ++w) widths.push_back(w);
  widths.push_back(26400);
  widths.push_back(72000);
  return widths;
}

// Random bytes with runs of the extremes, so both clamps are reached.
std::vector<std::uint8_t> Bytes(std::size_t n, std::uint32_t seed) {
  // A fixed seed gives the same bytes on every run, so a failing width can be repeated.
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t r = random();
    // Two of the seven remainders are forced to 0 and 255, roughly two bytes in seven; the rest
    // take bits 8 to 15 of the draw.
    bytes[i] = (r % 7 == 0) ? 0 : (r % 7 == 1) ? 255 : static_cast<std::uint8_t>(r >> 8);
  }
  return bytes;
}

TEST(ColorToGrayKernels, ScalarGivesTheLumaOfTheWeights) {
  const std::vector<std::uint8_t> in = {255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0};
  std::vector<std::uint8_t> out(5);
  ColorToGraySimple(in.data(), out.data(), 5);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{255, 76, 150, 29, 0}));
}

// Full white comes out 16 below the 16-bit maximum. The output starts at 1, so the 0 expected for
// black proves that it was written.
TEST(ColorToGrayKernels, SixteenBitWhiteBecomes65519) {
  const std::uint16_t in[6] = {65535, 65535, 65535, 0, 0, 0};
  std::uint16_t out[2] = {1, 1};
  ColorToGraySimple16(reinterpret_cast<const std::uint8_t*>(in), reinterpret_cast<std::uint8_t*>(out), 2);
  EXPECT_EQ(out[0], 65519);
  EXPECT_EQ(out[1], 0);
}

TEST(ColorToGrayKernels, SseEqualsScalarForEveryWidth) {
  for (int n : Widths()) {
    const std::vector<std::uint8_t> in = Bytes(3u * n, n);
    // The guard bytes past the line catch a write beyond it.
    std::vector<std::uint8_t> simple(n + 16, 0xA5), sse(n + 16, 0xA5);
    // Both buffers start with identical guard bytes, so comparing them whole checks the line and
    // the space after it together.
    ColorToGraySimple(in.data(), simple.data(), n);
    ColorToGraySSE(in.data(), sse.data(), n);
    ASSERT_EQ(simple, sse) << "width " << n;
  }
}

// Each triple adds up to 256, the value that stands for one in the identity matrix below. A full
// red of 255 shows both clamps: 300 x 255 / 256 is about 298, above the range, and the negative
// weights go below 0.
const CscCoefficients kSaturate = {{300, -30, -14}, {-30, 300, -14}, {-30, -30, 316}};

TEST(CscKernels, IdentityReproducesTheInput) {
  const CscCoefficients identity = {{256, 0, 0}, {0, 256, 0}, {0, 0, 256}};
  const std::vector<std::uint8_t> in = Bytes(3 * 40, 3);
  std::vector<std::uint8_t> out(in.size());
  CscSimple(identity, in.data(), out.data(), 40);
  EXPECT_EQ(out, in);
  CscSSE(identity, in.data(), out.data(), 40);
  EXPECT_EQ(out, in);
}

TEST(CscKernels, SseEqualsScalarForEveryWidthAndBothClamps) {
  // The first triple holds the limits of a signed 16-bit number, where an intermediate sum is most
  // likely to overflow; the last differs from the identity by only one step.
  const CscCoefficients extreme = {{32767, -32768, 5}, {-300, 600, -44}, {0, -1, 257}};
  for (const CscCoefficients* c : {&kSaturate, &extreme}) {
    for (int n : Widths()) {
      const std::vector<std::uint8_t> in = Bytes(3u * n, n + 100);
      std::vector<std::uint8_t> simple(3u * n + 16, 0xA5), sse(3u * n + 16, 0xA5);
      CscSimple(*c, in.data(), simple.data(), n);
      CscSSE(*c, in.data(), sse.data(), n);
      ASSERT_EQ(simple, sse) << "width " << n;
    }
  }
}

// Levels 10 and 245 must land on 0 and 255, values outside them are clamped, and 128 stays where
// it is.
TEST(BWLevelKernels, OffsetsAndScalarFollowTheWorkedExamples) {
  std::int32_t table[256];
  BuildBWLevelOffsets(10, 245, table);
  const std::vector<std::uint8_t> in = {10, 245, 128, 5, 250, 0, 255};
  std::vector<std::uint8_t> out(in.size());
  BWLevelGraySimple(table, in.data(), out.data(), static_cast<int>(in.size()));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 255, 128, 0, 255, 0, 255}));

  BuildBWLevelOffsets(0, 200, table);
  const std::uint8_t pixel[3] = {200, 100, 50};
  std::uint8_t rgb[3];
  // 124 x 255 / 200 is 158, which is 34 above 124. The same 34 is added to all three channels, so
  // their differences are kept.
  BWLevelRgbSimple(table, pixel, rgb, 1);  // luma 124, offset 34
  EXPECT_EQ(rgb[0], 234);
  EXPECT_EQ(rgb[1], 134);
  EXPECT_EQ(rgb[2], 84);
}

// The SSE routines may come out one level below the scalar ones, never above and
// never further.
void ExpectWithinOneBelow(const std::vector<std::uint8_t>& simple, const std::vector<std::uint8_t>& sse, int n) {
  // Runs over the guard bytes as well. The assertion leaves only this helper, so the calling test
  // goes on with its next width.
  for (std::size_t i = 0; i < simple.size(); ++i) {
    // Subtracts as int, so an SSE value above the scalar one shows up as negative and fails.
    const int d = simple[i] - sse[i];
    ASSERT_TRUE(d == 0 || d == 1) << "width " << n << " byte " << i << ": " << int(simple[i]) << " vs " << int(sse[i]);
  }
}

TEST(BWLevelKernels, SseIsWithinOneOfScalarForEveryWidthAndLevel) {
  // Ranges from the full span, through one-sided and ordinary ones, to pairs one level apart,
  // where the stretch is steepest.
  const std::pair<int, int> levels[] = {{0, 255}, {10, 245}, {0, 200}, {100, 101}, {254, 255}, {37, 180}};
  for (const auto& [b, w] : levels) {
    std::int32_t table[256];
    BuildBWLevelOffsets(static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(w), table);
    for (int n : Widths()) {
      const std::vector<std::uint8_t> gray = Bytes(n, n + 7);
      std::vector<std::uint8_t> simple(n + 16, 0xA5), sse(n + 16, 0xA5);
      BWLevelGraySimple(table, gray.data(), simple.data(), n);
      // The SSE routine takes the levels beside the table, so both must describe the same pair.
      BWLevelGraySSE(table, b, w, gray.data(), sse.data(), n);
      ExpectWithinOneBelow(simple, sse, n);

      const std::vector<std::uint8_t> rgb = Bytes(3u * n, n + 9);
      std::vector<std::uint8_t> simpleRgb(3u * n + 16, 0xA5), sseRgb(3u * n + 16, 0xA5);
      BWLevelRgbSimple(table, rgb.data(), simpleRgb.data(), n);
      BWLevelRgbSSE(table, b, w, rgb.data(), sseRgb.data(), n);
      ExpectWithinOneBelow(simpleRgb, sseRgb, n);
    }
  }
}

}  // namespace
}  // namespace QX
