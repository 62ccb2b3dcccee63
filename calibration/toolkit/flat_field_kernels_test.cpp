/*
 * Checks the flat-field kernels by running a general form and its scalar twin on equal copies of
 * the same data and comparing the results byte for byte. Factors and Bytes supply that data from
 * fixed seeds, so a failing case comes back the same on the next run. The scalar forms are in turn
 * held against hand-worked products and against the source buffer, since two forms could agree and
 * both be wrong. The colour test builds its expected result from the scalar form alone.
 */
#include "calibration/toolkit/flat_field_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using qx::calibration::FlatFieldBytes;
using qx::calibration::FlatFieldBytesScalar;
using qx::calibration::FlatFieldColour;
using qx::calibration::SplitRgb;
using qx::calibration::SplitRgbScalar;

// Factors a flat field meets and the edges of holding and cutting: NaN, infinities, signs,
// products just below, at and above 255 and integers.
std::vector<double> Factors(std::size_t n, unsigned seed) {
  // The largest double below 1 turns a byte of 100 into a product just under 100, which is cut to
  // 99; rounding instead of cutting would show here.
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             -0.0,
                             0.0,
                             -1.5,
                             1.0,
                             255.0 / 254.0,
                             std::nextafter(1.0, 0.0),
                             1e300,
                             214.0 / 200.0};
  std::mt19937 random(seed);
  std::vector<double> f(n);
  for (std::size_t i = 0; i < n; ++i) {
    // About one factor in four is a special; the others run from 0.5 to 2.499, so bytes are
    // darkened, brightened and pushed past 255.
    f[i] = random() % 4 == 0 ? specials[random() % std::size(specials)] : 0.5 + (random() % 2000) / 1000.0;
  }
  return f;
}

std::vector<std::uint8_t> Bytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> b(n);
  for (auto& v : b) v = static_cast<std::uint8_t>(random());
  return b;
}

TEST(FlatFieldKernels, ScaledBytesEqualTheScalarFormForEveryLengthAndFactorStep) {
  for (int step : {1, 3}) {
    // Zero, one, and lengths on both sides of multiples of 8 and 16, so that full blocks,
    // leftovers and runs too short for a block are all met.
    for (int n : {0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 33, 6000}) {
      // With step 3 and offset 2 the last factor read is at 3n - 1; the three extra ones keep the
      // pointer valid for n = 0 too.
      const std::vector<double> f = Factors(static_cast<std::size_t>(3 * n + 3), static_cast<unsigned>(n + step));
      for (int offset = 0; offset < step; ++offset) {
        std::vector<std::uint8_t> fast = Bytes(static_cast<std::size_t>(n), static_cast<unsigned>(n));
        std::vector<std::uint8_t> plain = fast;
        FlatFieldBytes(fast.data(), f.data() + offset, step, n);
        FlatFieldBytesScalar(plain.data(), f.data() + offset, step, n);
        EXPECT_EQ(fast, plain) << "step " << step << " n " << n << " plane " << offset;
      }
    }
  }
}

TEST(FlatFieldKernels, ScalarFormHoldsAndCutsTheProduct) {
  struct tCase {
    std::uint8_t in;
    double factor;
    std::uint8_t out;
  };
  // 200 x 1.5 is 300 and is held at 255; 100 x 1.999 is 199.9 and is cut to 199. Zero times
  // infinity is NaN and so gives 0, while 1 times infinity is held at 255.
  const tCase cases[] = {{200, 1.5, 255},   {100, 1.999, 199}, {7, -2.0, 0}, {0, std::numeric_limits<double>::infinity(), 0},
                         {9, std::numeric_limits<double>::quiet_NaN(), 0}, {1, std::numeric_limits<double>::infinity(), 255},
                         {254, 255.0 / 254.0, 255}};
  for (const tCase& c : cases) {
    std::uint8_t fast = c.in, plain = c.in;
    FlatFieldBytes(&fast, &c.factor, 1, 1);
    FlatFieldBytesScalar(&plain, &c.factor, 1, 1);
    EXPECT_EQ(plain, c.out) << int{c.in} << " x " << c.factor;
    EXPECT_EQ(fast, c.out) << int{c.in} << " x " << c.factor;
  }
}

TEST(FlatFieldKernels, SplitEqualsTheScalarFormForEveryLength) {
  for (int pixels : {0, 1, 15, 16, 17, 31, 32, 33, 6000}) {
    const std::vector<std::uint8_t> rgb = Bytes(static_cast<std::size_t>(3 * pixels), static_cast<unsigned>(pixels));
    std::vector<std::uint8_t> fast[3], plain[3];
    for (int c = 0; c < 3; ++c) {
      // The two sides start with different fill values, so a byte that neither form writes still
      // shows as a difference.
      fast[c].assign(static_cast<std::size_t>(pixels), 0);
      plain[c].assign(static_cast<std::size_t>(pixels), 1);
    }
    SplitRgb(rgb.data(), fast[0].data(), fast[1].data(), fast[2].data(), pixels);
    SplitRgbScalar(rgb.data(), plain[0].data(), plain[1].data(), plain[2].data(), pixels);
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(fast[c], plain[c]) << pixels << " pixels, channel " << c;
      // Ties the scalar form to the definition itself, which the comparison of the two forms
      // cannot do.
      for (int i = 0; i < pixels; ++i) ASSERT_EQ(plain[c][static_cast<std::size_t>(i)], rgb[static_cast<std::size_t>(3 * i + c)]);
    }
  }
}

// The planes as SplitRgb leaves them, with some bytes changed afterwards (a shifted or
// swapped channel): every plane and the buffer come out as the plane-by-plane form gives.
TEST(FlatFieldKernels, ColourBufferAndPlanesEqualThePlaneByPlaneFormWhetherOrNotThePlanesAreItsSplit) {
  constexpr int kPixels = 1000;
  const std::vector<double> f = Factors(3 * kPixels, 5);
  // -1 leaves the planes as the exact split; the others alter one green byte at the first pixel,
  // on either side of 256, or at the last pixel.
  for (int changed : {-1, 0, 255, 256, 999}) {
    std::vector<std::uint8_t> rgb = Bytes(3 * kPixels, 6);
    std::vector<std::uint8_t> planes[3];
    for (auto& p : planes) p.resize(kPixels);
    SplitRgb(rgb.data(), planes[0].data(), planes[1].data(), planes[2].data(), kPixels);
    if (changed >= 0) planes[1][static_cast<std::size_t>(changed)] ^= 0x55;
    // The copies must be taken before FlatFieldColour, which works in place.
    std::vector<std::uint8_t> plainRgb = rgb, plain[3] = {planes[0], planes[1], planes[2]};
    for (int c = 0; c < 3; ++c) FlatFieldBytesScalar(plain[c].data(), f.data() + c, 3, kPixels);
    // Buffer byte 3i + c meets factor 3i + c, the same one that pixel i of plane c gets above;
    // this is why scaling the buffer and splitting it again can stand in for scaling the planes.
    FlatFieldBytesScalar(plainRgb.data(), f.data(), 1, 3 * kPixels);
    FlatFieldColour(rgb.data(), planes[0].data(), planes[1].data(), planes[2].data(), f.data(), kPixels);
    EXPECT_EQ(rgb, plainRgb) << "changed " << changed;
    for (int c = 0; c < 3; ++c) EXPECT_EQ(planes[c], plain[c]) << "changed " << changed << ", plane " << c;
  }
}

}  // namespace
