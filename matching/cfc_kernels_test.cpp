/*
 * Checks the chroma filter's kernels in two ways: against small results worked out by hand, and by
 * running the vector forms beside the Normal ones on random data and requiring exact equality. The
 * hand-worked tests go through the dispatchers or call a Normal form directly, so they pin down
 * the arithmetic that the comparison then takes as its reference. The median kernels see their
 * input only as an array of row pointers, which each median test sets up from its own vectors.
 */
#include "matching/cfc_kernels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace CFC;

// Gray 100 gives v = (300 * 296) >> 9 = 173 and comes back as (296 * 173) >> 9 = 100. Red 255
// gives y = (510 * 209) >> 9 = 208 and v = 147, and R comes back as (418 * 208 + 296 * 147) >> 9 =
// 254: the shifts drop fractions both ways, so a level may be lost.
TEST(CfcKernels, GrayAndRedRoundTrip) {
  const tpix_8 in[2] = {{100, 100, 100}, {255, 0, 0}};
  txy_16 xy[2];
  short v[2];
  CRgb2Xyv::Apply_8(in, xy, v, 2, eCalcSSE41);
  EXPECT_EQ(xy[0].x, 0);
  EXPECT_EQ(xy[0].y, 0);
  EXPECT_EQ(v[0], 173);
  EXPECT_EQ(xy[1].x, 0);
  EXPECT_EQ(xy[1].y, 208);
  EXPECT_EQ(v[1], 147);
  tpix_8 back[2];
  CXyv2Rgb::Apply_8(xy, v, back, 2, eCalcSSE41);
  EXPECT_EQ(back[0].R, 100);
  EXPECT_EQ(back[0].G, 100);
  EXPECT_EQ(back[0].B, 100);
  EXPECT_EQ(back[1].R, 254);
  // G and B are both (-209 * 208 + 296 * 147) >> 9 = 40 >> 9 = 0, reached without the clamp.
  EXPECT_EQ(back[1].G, 0);
  EXPECT_EQ(back[1].B, 0);
}

// Rows of exactly start + n elements each (no spare room), so a vector form that reads
// or writes past the range shows under the address sanitizer.
template <typename XY>
std::vector<std::vector<XY>> Rows(int window, int start, int n, std::mt19937& random, int range) {
  // The upper bound is inclusive, hence range - 1: a range of 32768 gives exactly -32768 … 32767,
  // so the casts below lose nothing.
  std::uniform_int_distribution<int> value(-range, range - 1);
  std::vector<std::vector<XY>> rows(static_cast<std::size_t>(window),
                                    std::vector<XY>(static_cast<std::size_t>(start + n)));
  for (auto& row : rows) {
    for (auto& e : row) {
      e.x = static_cast<decltype(e.x)>(value(random));
      e.y = static_cast<decltype(e.y)>(value(random));
    }
  }
  return rows;
}

TEST(CfcKernels, MedianOfFiveThreeAndOne) {
  // Window 5 sorts to 1, 2, 3, 8, 9 and gives 3; window 3 sees only 1, 9, 2 and gives 2; window 1
  // copies the first row. y holds the negated values, so a kernel that mixed up x and y would
  // show.
  const std::int32_t values[5] = {1, 9, 2, 8, 3};
  std::vector<std::vector<txy_32>> rows32(5, std::vector<txy_32>(2));
  std::vector<std::vector<txy_16>> rows16(5, std::vector<txy_16>(2));
  for (int r = 0; r < 5; ++r) {
    for (int i = 0; i < 2; ++i) {
      rows32[static_cast<std::size_t>(r)][static_cast<std::size_t>(i)] = {values[r], -values[r]};
      rows16[static_cast<std::size_t>(r)][static_cast<std::size_t>(i)] = {static_cast<std::int16_t>(values[r]),
                                                                          static_cast<std::int16_t>(-values[r])};
    }
  }
  // These pointers stay valid because no row is resized after they are taken.
  const txy_32* p32[5];
  const txy_16* p16[5];
  for (int r = 0; r < 5; ++r) {
    p32[r] = rows32[static_cast<std::size_t>(r)].data();
    p16[r] = rows16[static_cast<std::size_t>(r)].data();
  }
  struct Case {
    int window, x, y;
  };
  for (const Case& c : {Case{5, 3, -3}, Case{3, 2, -2}, Case{1, 1, -1}}) {
    for (eCalcMode mode : {eCalcNormal, eCalcSSE2, eCalcSSE41}) {
      txy_32 o32[2];
      txy_16 o16[2];
      CMedian::Apply_16(p32, 0, c.window, o32, 2, mode);
      CMedian::Apply_8(p16, 0, c.window, o16, 2, mode);
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(o32[i].x, c.x) << c.window << " " << mode;
        EXPECT_EQ(o32[i].y, c.y) << c.window << " " << mode;
        EXPECT_EQ(o16[i].x, c.x) << c.window << " " << mode;
        EXPECT_EQ(o16[i].y, c.y) << c.window << " " << mode;
      }
    }
  }
}

TEST(CfcKernels, VectorFormsEqualNormalForEveryWidth) {
  std::mt19937 random(11);
  // The widths cover ranges too short for one vector group, whole groups, and groups followed by a
  // rest.
  for (int n = 1; n <= 64; ++n) {
    // The median at an offset into its rows, windows 1, 3 and 5, over the full range
    // of each element type (the extremes included).
    for (int window : {1, 3, 5}) {
      // The offset runs through 0 … 4, so the first element read takes different alignments.
      const int start = n % 5;
      auto r16 = Rows<txy_16>(window, start, n, random, 32768);
      auto r32 = Rows<txy_32>(window, start, n, random, 1 << 30);
      // Bounds of 1 << 31 would not fit the int that Rows takes, so the 32-bit extremes are
      // planted by hand in the element of row 0 that output 0 reads.
      r32[0][static_cast<std::size_t>(start)].x = INT32_MIN;
      r32[0][static_cast<std::size_t>(start)].y = INT32_MAX;
      // For windows 1 and 3 the later entries stay unset, so a kernel may follow only the first
      // `window` pointers.
      const txy_16* p16[5];
      const txy_32* p32[5];
      for (int r = 0; r < window; ++r) {
        p16[r] = r16[static_cast<std::size_t>(r)].data();
        p32[r] = r32[static_cast<std::size_t>(r)].data();
      }
      std::vector<txy_16> want16(static_cast<std::size_t>(n)), got16(static_cast<std::size_t>(n));
      CMedian::Normal_8(p16, start, window, want16.data(), n);
      CMedian::SSE2_8(p16, start, window, got16.data(), n);
      // Comparing bytes equals comparing elements here, since a pair is two members of one size
      // without padding.
      EXPECT_EQ(std::memcmp(want16.data(), got16.data(), want16.size() * sizeof(txy_16)), 0) << n << " " << window;
      std::vector<txy_32> want32(static_cast<std::size_t>(n)), sse2(static_cast<std::size_t>(n)),
          sse4(static_cast<std::size_t>(n));
      CMedian::Normal_16(p32, start, window, want32.data(), n);
      CMedian::SSE2_16(p32, start, window, sse2.data(), n);
      CMedian::SSE4_16(p32, start, window, sse4.data(), n);
      EXPECT_EQ(std::memcmp(want32.data(), sse2.data(), want32.size() * sizeof(txy_32)), 0) << n << " " << window;
      EXPECT_EQ(std::memcmp(want32.data(), sse4.data(), want32.size() * sizeof(txy_32)), 0) << n << " " << window;
    }
    // The 16-bit conversions both ways, with chroma and luminance beyond what any pixel
    // gives so that both clamps are reached.
    std::uniform_int_distribution<int> sample(0, 65535), chroma(-60000, 60000), luma(-1000, 120000);
    std::vector<tpix_16> pixels(static_cast<std::size_t>(n));
    for (auto& p : pixels)
      p = {static_cast<std::uint16_t>(sample(random)), static_cast<std::uint16_t>(sample(random)),
           static_cast<std::uint16_t>(sample(random))};
    std::vector<txy_32> xyA(pixels.size()), xyB(pixels.size());
    std::vector<int> vA(pixels.size()), vB(pixels.size());
    CRgb2Xyv::Normal_16(pixels.data(), xyA.data(), vA.data(), n);
    CRgb2Xyv::SSE4_16(pixels.data(), xyB.data(), vB.data(), n);
    EXPECT_EQ(std::memcmp(xyA.data(), xyB.data(), xyA.size() * sizeof(txy_32)), 0) << n;
    EXPECT_EQ(vA, vB) << n;
    // Real 16-bit pixels reach at most y = (131070 * 209) >> 9 = 53503 and v = (196605 * 296) >> 9
    // = 113662, so wider random values replace the converted ones before the way back.
    for (std::size_t i = 0; i < xyA.size(); ++i) {
      xyA[i] = {chroma(random), chroma(random)};
      vA[i] = luma(random);
    }
    std::vector<tpix_16> backA(pixels.size()), backB(pixels.size());
    CXyv2Rgb::Normal_16(xyA.data(), vA.data(), backA.data(), n);
    CXyv2Rgb::SSE4_16(xyA.data(), vA.data(), backB.data(), n);
    EXPECT_EQ(std::memcmp(backA.data(), backB.data(), backA.size() * sizeof(tpix_16)), 0) << n;
  }
}

// R of the first pixel is (418 * -1000 + 296) >> 9, below 0; R and G of the second come to 197265
// and 74804, above 65535.
TEST(CfcKernels, BackConversionClampsBothEnds) {
  const txy_32 xy[2] = {{0, -1000}, {0, 100000}};
  const int v[2] = {1, 200000};
  tpix_16 out[2];
  CXyv2Rgb::Normal_16(xy, v, out, 2);
  EXPECT_EQ(out[0].R, 0);
  EXPECT_EQ(out[1].R, 65535);
  EXPECT_EQ(out[1].G, 65535);
}

}  // namespace
