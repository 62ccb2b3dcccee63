/*
 * Compares the interpolation code with slower models written out in plain loops. The kernel and
 * the up-sampling are held to a double-precision model within a tolerance, while resampled rows
 * must match ModelRow byte for byte, since it builds its weights from the tested kernel with the
 * same rounding. tRingFixture supplies a ring of seeded random rows, so a failure repeats. Further
 * tests cover the copying fallbacks and require the SIMD row sums to equal the scalar ones.
 */
#include "matching/live_alignment/lanczos_interpolation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace LiveAlignment;
namespace LI = LiveAlignment::LanczosInterpolation;

// The reference kernel, all in double precision.
double ModelLanczos(double t) {
  if (std::fabs(t) >= 3.0) return 0.0;
  if (t == 0.0) return 1.0;
  const double pi = 3.14159265358979323846;
  return 3.0 * std::sin(pi * t) * std::sin(pi * t / 3.0) / (pi * t * pi * t);
}

TEST(LiveAlignmentLanczos, KernelMatchesTheDoubleModel) {
  // Steps of a hundredth from -3.2 to 3.2 cross the cut-off on both sides and hit zero and the
  // whole numbers.
  for (int i = -320; i <= 320; ++i) {
    const double t = i / 100.0;
    EXPECT_NEAR(LI::Lanczos3(static_cast<float>(t)), ModelLanczos(t), 2e-6) << t;
  }
  EXPECT_EQ(LI::Lanczos3(0.0f), 1.0f);
  EXPECT_EQ(LI::Lanczos3(-3.0f), 0.0f);
  EXPECT_NE(LI::Lanczos3(1.0f), 0.0f);  // single-precision sines leave a tiny tap
  EXPECT_LT(std::fabs(LI::Lanczos3(1.0f)), 1e-6f);
}

TEST(LiveAlignmentLanczos, UpsamplingMatchesTheDoubleModel) {
  std::mt19937 random(3);
  std::vector<float> in(25);
  for (float& v : in) v = static_cast<float>(random() % 2000) / 10.0f;
  const int factor = 8;
  std::vector<float> out;
  LI::UpsampleFloatVector(in, out, factor);
  ASSERT_EQ(out.size(), in.size() * factor);

  // Rebuilds the extended input in double precision, with two values in front, so sample i is
  // again at ext[i + 2].
  std::vector<double> ext;
  const double p1 = 2.0 * in[0] - in[1];
  ext.push_back(2.0 * p1 - in[0]);
  ext.push_back(p1);
  ext.insert(ext.end(), in.begin(), in.end());
  // Each new value continues the line through the last two, including those just appended.
  for (int k = 0; k < 3; ++k) ext.push_back(2.0 * ext[ext.size() - 1] - ext[ext.size() - 2]);
  for (std::size_t i = 0; i < in.size(); ++i) {
    for (int q = 0; q < factor; ++q) {
      double model = 0.0;
      for (int k = 0; k < 6; ++k) model += ext[i + k] * ModelLanczos(static_cast<double>(q) / factor + 2.0 - k);
      EXPECT_NEAR(out[i * factor + q], model, 1e-3) << i << " " << q;
    }
  }
  // Phase 0 reproduces the samples up to the tiny taps at whole numbers.
  EXPECT_NEAR(out[8 * factor], in[8], 1e-4);

  LI::UpsampleFloatVector({4.5f}, out, factor);  // a single value: copies
  EXPECT_EQ(out, std::vector<float>(factor, 4.5f));
  // out still holds the eight copies from the call before, so an empty result shows that old
  // contents are dropped.
  LI::UpsampleFloatVector({}, out, factor);
  EXPECT_TRUE(out.empty());
}

// A ring of two cameras whose rows ramp by 3 per row, with a few rows of random bytes.
struct tRingFixture {
  CircularImageBuffer ring;
  std::vector<Camera> cameras;
  explicit tRingFixture(int pixelsPerCamera, int rows = 12) {
    ring.Initialize(20, 2 * pixelsPerCamera, 1, 2);
    ring.SetCurrentNumberOfChannels(1);
    ring.SetCurrentRowLength(2 * pixelsPerCamera);
    // The cameras lie side by side, the second starting where the first ends, which lets a test
    // use a start column other than 0.
    cameras = {Camera(0, pixelsPerCamera, 1), Camera(pixelsPerCamera, pixelsPerCamera, 1)};
    // The fixed seed gives each fixture of the same size the same bytes, whichever method is run
    // on it.
    std::mt19937 random(11);
    std::vector<unsigned char> row(static_cast<std::size_t>(2 * pixelsPerCamera));
    for (int r = 0; r < rows; ++r) {
      for (std::size_t k = 0; k < row.size(); ++k) row[k] = static_cast<unsigned char>(random());
      ring.AddRow(cameras, {}, row.data());
    }
  }
  std::vector<unsigned char> Output(const Camera& camera) {
    const unsigned char* out = ring.GetOutputBuffer() + camera.GetStartColumn();
    return std::vector<unsigned char>(out, out + camera.GetNumberOfElements());
  }
  std::vector<unsigned char> Source(int row, const Camera& camera) {
    const unsigned char* in = ring.RowData(row) + camera.GetStartColumn();
    return std::vector<unsigned char>(in, in + camera.GetNumberOfElements());
  }
};

// The per-byte result of both fixed-point methods, modelled in double precision from the
// float kernel (the weights' own rounding is the contract).
std::vector<unsigned char> ModelRow(tRingFixture& f, const Camera& camera, float x, bool vector) {
  // There is no fallback here: rows i - 2 to i + 3 must all be in the ring.
  const int i = static_cast<int>(x);
  const float frac = x - static_cast<float>(i);
  std::int64_t w[6];
  std::int64_t total = 0;
  for (int k = 0; k < 6; ++k) {
    const float t = frac - static_cast<float>(k - 2);
    const double l = LI::Lanczos3(t);
    // The weights must be cut exactly as in the tested methods, because a difference of one unit
    // can change a byte.
    w[k] = t == 0.0f ? (vector ? 16384 : 1024) : static_cast<std::int64_t>(vector ? l * 16384.0 + 0.5 : l * 1024.0);
    total += w[k];
  }
  if (vector) {
    const std::int64_t deficit = 16384 - total;
    // For fractions from 0 up to 1 the two central weights have a positive sum, so the division
    // needs no guard.
    const std::int64_t share = static_cast<std::int64_t>(static_cast<double>(w[2] * deficit) / (w[2] + w[3]));
    w[2] += share;
    w[3] += deficit - share;
  }
  std::vector<unsigned char> out;
  for (int p = 0; p < camera.GetNumberOfElements(); ++p) {
    std::int64_t v = 0;
    for (int k = 0; k < 6; ++k) v += w[k] * f.ring.RowData(i - 2 + k)[camera.GetStartColumn() + p];
    // floor matches the right shift, which rounds down for negative sums as well.
    const double value = vector ? std::floor(static_cast<double>(v) / 16384.0 + 0.5) : std::floor(v / 1024.0);
    out.push_back(static_cast<unsigned char>(std::fmin(std::fmax(value, 0.0), 255.0)));
  }
  return out;
}

TEST(LiveAlignmentLanczos, RowResamplingMatchesTheFixedPointModel) {
  // 5.0 has no fraction and so tests the unchanged copy; the others weight several rows, and all
  // six rows they need are among the twelve held.
  for (float x : {5.0f, 5.25f, 5.5f, 6.875f, 7.1f}) {
    for (bool vector : {false, true}) {
      // A width of 37 is no multiple of 16: the vector method needs its overlapping last block,
      // and the integer method leaves 5 bytes to the scalar loop.
      tRingFixture f(37);
      CircularIterator output(&f.ring, 6);
      (vector ? LI::CalculateRow : LI::CalculateRowIntegerOptimization)(f.cameras[1], x, output);
      EXPECT_EQ(f.Output(f.cameras[1]), ModelRow(f, f.cameras[1], x, vector)) << x << " vector " << vector;
      if (x == 5.0f) {
        EXPECT_EQ(f.Output(f.cameras[1]), f.Source(5, f.cameras[1])) << "a whole row is copied unchanged";
      }
    }
  }
}

TEST(LiveAlignmentLanczos, NarrowCamerasFallBackAndRowsOutsideTheRingAreCopied) {
  // 15 pixels is one below the limit, so CalculateRow must give the integer method's bytes, hence
  // the false passed to ModelRow.
  tRingFixture narrow(15);
  CircularIterator output(&narrow.ring, 6);
  LI::CalculateRow(narrow.cameras[0], 5.4f, output);
  EXPECT_EQ(narrow.Output(narrow.cameras[0]), ModelRow(narrow, narrow.cameras[0], 5.4f, false));

  // Rows 0..11 are held: position 9.6 needs row 12, 1.4 needs row -1.
  struct tCase {
    float x;
    int copiedFrom;
  } cases[] = {{9.6f, 10}, {1.4f, 1}, {-0.4f, 0}};
  // Both methods must copy alike. At -0.4 the cut toward zero gives row 0, whose span would start
  // at row -2, and the nearest row is 0 as well.
  for (const tCase& c : cases) {
    for (bool vector : {false, true}) {
      tRingFixture f(20);
      (vector ? LI::CalculateRow : LI::CalculateRowIntegerOptimization)(f.cameras[0], c.x, CircularIterator(&f.ring, 6));
      EXPECT_EQ(f.Output(f.cameras[0]), f.Source(c.copiedFrom, f.cameras[0])) << c.x;
    }
  }
  // Nearest row not held either: the output row itself.
  tRingFixture f(20);
  // Neither the span around row 40 nor row 40 itself is held, so the bytes come from row 6, where
  // the iterator stands.
  LI::CalculateRow(f.cameras[0], 40.0f, CircularIterator(&f.ring, 6));
  EXPECT_EQ(f.Output(f.cameras[0]), f.Source(6, f.cameras[0]));
}

}  // namespace

namespace {

TEST(LiveAlignmentLanczos, IntegerRowVectorTwinsGiveTheScalarBytesForEveryWidth) {
  std::mt19937 random(53);
  const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  // Lanczos weights of a few fractions, weights that overflow a byte (255) and ones whose
  // sum is negative (0).
  std::vector<std::vector<int>> weights = {{1024, 1024, 1024, 1024, 1024, 1024}, {-140, -140, 0, 0, -140, -140}};
  for (float f : {0.0f, 0.25f, 0.5f, 0.875f}) {
    std::vector<int> w;
    for (int k = 0; k < 6; ++k) {
      // Cut toward zero in the same way as in CalculateRowIntegerOptimization, so these are
      // weights the row sums really receive.
      w.push_back(static_cast<int>(static_cast<double>(LI::Lanczos3(f - static_cast<float>(k - 2))) * 1024.0));
    }
    weights.push_back(w);
  }
  for (const std::vector<int>& w : weights) {
    // Widths 0 to 80 cover an empty range, tails without a full block, and up to five SSE2 or two
    // AVX2 blocks with each possible remainder.
    for (int width = 0; width <= 80; ++width) {
      // A begin of 3 shifts the loads and stores and checks that columns before it are left alone.
      for (int begin : {0, 3}) {
        const int end = begin + width;
        std::vector<unsigned char> rows[6];
        for (auto& r : rows) {
          r.resize(static_cast<std::size_t>(end));
          for (auto& b : r) b = static_cast<unsigned char>(random());
        }
        const unsigned char* const p[6] = {rows[0].data(), rows[1].data(), rows[2].data(),
                                           rows[3].data(), rows[4].data(), rows[5].data()};
        // Both buffers start filled with 7 and are one byte longer than end, so a SIMD write
        // before begin or just past end shows up as a difference from the scalar buffer.
        std::vector<unsigned char> scalar(static_cast<std::size_t>(end) + 1, 7), vec(scalar);
        LI::IntegerRowScalar(p, w.data(), scalar.data(), begin, end);
        LI::IntegerRowSse2(p, w.data(), vec.data(), begin, end);
        ASSERT_EQ(scalar, vec) << "sse2, width " << width << " from " << begin << ", w0 " << w[0];
        if (avx2) {
          // Refilled so that bytes left by the SSE2 run cannot hide ones the AVX2 run fails to
          // write.
          std::fill(vec.begin(), vec.end(), 7);
          LI::IntegerRowAvx2(p, w.data(), vec.data(), begin, end);
          ASSERT_EQ(scalar, vec) << "avx2, width " << width << " from " << begin << ", w0 " << w[0];
        }
      }
    }
  }
}

}  // namespace
