/*
 * Random rows go through the dust kernels in two steps: the vector kernels and the dispatching
 * entry point must equal the scalar twin, and the scalar twin must equal the dust rule spelled out
 * again here. Both tests pad the row by twice the span on each side and pass a pointer past the
 * left padding, so neighbours at either distance can be read. The seeds are fixed, so an added or
 * moved draw changes every later trial.
 */
#include "calibration/basic/dust_line_sums.h"

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Kernel = void (*)(const std::uint8_t*, int, int, std::ptrdiff_t, bool, int, std::uint16_t*);

// Every vector kernel against the scalar twin on interiors of random rows: widths around
// the vector sizes, pixels across vector ends, specks, runs, levels near the threshold,
// thresholds in and outside the byte range, block sums that start high.
TEST(DustLineSums, VectorKernelsEqualTheScalarOne) {
  const Kernel kernels[] = {qx::calibration::AddDustLine16Avx2, qx::calibration::AddDustLine16Avx512,
                            qx::calibration::AddDustLine16};
  // The first six lie in 1..255, where the vector code applies; the other five go to the scalar
  // kernel. 510 is the highest value the doubled test can reach (255 between two zeros), so 511
  // finds no dust.
  const int thresholds[] = {1, 2, 6, 7, 100, 255, 0, -3, 256, 510, 511};
  std::mt19937 random(72);
  for (int trial = 0; trial < 600; ++trial) {
    const int b = trial % 2 == 0 ? 1 : 3;
    const std::ptrdiff_t span = b * static_cast<std::ptrdiff_t>(1 + random() % 20);
    const int pixels = trial % 5 == 0 ? static_cast<int>(random() % 1400) : static_cast<int>(random() % 70);
    const int n = pixels * b;
    const auto margin = static_cast<std::size_t>(2 * span);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(n) + 2 * margin);
    const int level = static_cast<int>(random() % 256);
    const unsigned speckEvery = 2 + random() % 40;
    for (auto& v : row)
      v = static_cast<std::uint8_t>(random() % speckEvery == 0 ? random() % 256 : (level + random() % 5) % 256);
    if (!row.empty() && random() % 3 == 0) {
      const auto at = static_cast<std::size_t>(random() % row.size());
      for (std::size_t i = at; i < std::min(row.size(), at + random() % 50); ++i) row[i] = 255;
    }
    const int threshold = thresholds[random() % 11];
    const bool far = trial % 3 != 0;
    std::vector<std::uint16_t> start(static_cast<std::size_t>(n));
    // Starts of at most 65,280 leave room for one more byte: 65,280 + 255 = 65,535, the top of a
    // 16-bit block sum.
    for (auto& p : start) p = static_cast<std::uint16_t>(random() % (0xFFFF - 255 + 1));
    std::vector<std::uint16_t> expected(start);
    qx::calibration::AddDustLine16Scalar(row.data() + margin, n, b, span, far, threshold, expected.data());
    for (Kernel kernel : kernels) {
      std::vector<std::uint16_t> got(start);
      kernel(row.data() + margin, n, b, span, far, threshold, got.data());
      ASSERT_EQ(got, expected) << "trial " << trial << " b " << b << " span " << span << " threshold " << threshold
                               << " far " << far;
    }
  }
}

// The scalar twin against the rule written out: per pixel, the span's neighbours if a
// byte is dust there, else (when asked) twice the span's, else the pixel itself.
TEST(DustLineSums, TheScalarTwinFollowsTheRule) {
  std::mt19937 random(1200);
  for (int trial = 0; trial < 300; ++trial) {
    const int b = trial % 2 == 0 ? 1 : 3;
    const std::ptrdiff_t span = b * static_cast<std::ptrdiff_t>(1 + random() % 10);
    const int n = b * static_cast<int>(random() % 200);
    const auto margin = static_cast<std::size_t>(2 * span);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(n) + 2 * margin);
    for (auto& v : row) v = static_cast<std::uint8_t>(random() % 6 == 0 ? random() % 256 : 20 + random() % 4);
    // From -5 to 14. At 0 or below even a flat pixel counts as dust, since v = a = z makes the
    // doubled test 0.
    const int threshold = static_cast<int>(random() % 20) - 5;
    const bool far = trial % 3 != 0;
    const std::uint8_t* q = row.data() + margin;
    std::vector<std::uint16_t> got(static_cast<std::size_t>(n), 0);
    qx::calibration::AddDustLine16Scalar(q, n, b, span, far, threshold, got.data());
    for (int p = 0; p < n; p += b) {
      const auto dustAt = [&](std::ptrdiff_t s) {
        for (int ch = 0; ch < b; ++ch) {
          const int v = q[p + ch], a = q[p + ch - s], z = q[p + ch + s];
          if (2 * v - a - z - 2 * std::abs(a - z) >= threshold) return true;
        }
        return false;
      };
      // Twice the span is tried only with far set and no dust at the span; 0 stands for the
      // pixel's own bytes.
      const std::ptrdiff_t s = dustAt(span) ? span : far && dustAt(2 * span) ? 2 * span : 0;
      for (int ch = 0; ch < b; ++ch) {
        const int expected = s == 0 ? q[p + ch] : (q[p + ch - s] + q[p + ch + s]) / 2;
        ASSERT_EQ(got[static_cast<std::size_t>(p + ch)], expected) << trial << ' ' << p << ' ' << ch;
      }
    }
  }
}

}  // namespace
