#include "calibration/sensor/byte_line_sums.h"

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/sensor/cis_start_stop.h"

namespace {

using qx::calibration::tByteEdgeCounts;

using Kernel = tByteEdgeCounts (*)(const std::uint8_t*, int, std::uint16_t*);

// Bytes heavy in the edges the counts look for: 0, 255 and their neighbours.
std::uint8_t EdgeByte(std::mt19937& random) {
  static constexpr std::uint8_t kEdges[] = {0, 1, 254, 255};
  const unsigned pick = random() % 6;
  return pick < 4 ? kEdges[pick] : static_cast<std::uint8_t>(random());
}

// Every vector kernel against the scalar one and a plain loop: odd widths around the
// vector sizes and the 255-step folds of the byte counters (255 x 16 and 255 x 32
// bytes), lines of one edge value throughout, and block sums that start high.
TEST(ByteLineSums, VectorKernelsEqualTheScalarOne) {
  const Kernel kernels[] = {qx::calibration::AddLine16Sse2, qx::calibration::AddLine16Avx2,
                            qx::calibration::AddLine16Avx512, qx::calibration::AddLine16};
  const int widths[] = {0, 1, 15, 16, 17, 31, 33, 63, 64, 65, 127, 129, 4079, 4080, 4081, 8159, 8160, 8161,
                        16319, 16320, 16321, 64800};
  std::mt19937 random(65);
  for (int width : widths) {
    for (int fill : {-1, 0, 255}) {
      const auto n = static_cast<std::size_t>(width);
      std::vector<std::uint8_t> line(n);
      for (auto& b : line) b = fill < 0 ? EdgeByte(random) : static_cast<std::uint8_t>(fill);
      std::vector<std::uint16_t> start(n);
      for (auto& s : start) s = static_cast<std::uint16_t>(random() % (0xFFFF - 255 + 1));
      std::vector<std::uint16_t> plain(start);
      std::int64_t zeros = 0, full = 0;
      for (std::size_t i = 0; i < n; ++i) {
        plain[i] = static_cast<std::uint16_t>(plain[i] + line[i]);
        zeros += line[i] == 0;
        full += line[i] == 255;
      }
      std::vector<std::uint16_t> scalar(start);
      const tByteEdgeCounts s = qx::calibration::AddLine16Scalar(line.data(), width, scalar.data());
      ASSERT_EQ(scalar, plain) << width << " " << fill;
      ASSERT_EQ(s.zeros, zeros) << width << " " << fill;
      ASSERT_EQ(s.full, full) << width << " " << fill;
      for (std::size_t k = 0; k < std::size(kernels); ++k) {
        std::vector<std::uint16_t> partial(start);
        const tByteEdgeCounts c = kernels[k](line.data(), width, partial.data());
        ASSERT_EQ(partial, plain) << "kernel " << k << " width " << width << " fill " << fill;
        ASSERT_EQ(c.zeros, zeros) << "kernel " << k << " width " << width << " fill " << fill;
        ASSERT_EQ(c.full, full) << "kernel " << k << " width " << width << " fill " << fill;
      }
    }
  }
}

TEST(ByteLineSums, WideningAddsAndClearsTheBlock) {
  std::vector<std::uint16_t> partial = {0, 1, 0xFFFF, 257 * 255, 7};
  std::vector<std::int32_t> sums = {5, 0, 0x7FFFFFFF - 0xFFFF, 1, 9};
  qx::calibration::WidenInto32(partial.data(), 4, sums.data());
  EXPECT_EQ(sums, (std::vector<std::int32_t>{5, 1, 0x7FFFFFFF, 1 + 257 * 255, 9}));
  EXPECT_EQ(partial, (std::vector<std::uint16_t>{0, 0, 0, 0, 7}));
}

// The record's 32-bit sums and 0/255 counts equal those of plain byte loops for line
// counts around the 257-line block, read between blocks and in the middle of one.
TEST(ByteLineSums, RecordSumsAndCountsAcrossBlocksAreExact) {
  constexpr int kWidth = 37;
  std::mt19937 random(257);
  for (int lines : {1, 256, 257, 258, 513, 514, 515, 600}) {
    CCISStartStop r;
    r.SetCameraCount(1);
    r.SetResolution(600);
    r.SetWidth(1.0);
    ASSERT_TRUE(r.SetCountBufferMax(100000));
    std::vector<std::int64_t> plain[3];
    for (auto& p : plain) p.assign(kWidth, 0);
    std::int64_t zeros = 0, full = 0;
    std::vector<std::uint8_t> planes[3];
    for (auto& p : planes) p.resize(kWidth);
    const auto check = [&](int count) {
      ASSERT_EQ(r.Count(), count);
      EXPECT_EQ(r.ZeroPixels(), zeros) << count;
      EXPECT_EQ(r.FullPixels(), full) << count;
      // A one-pixel window measures the pixel's sum over the count.
      for (int colour = 0; colour < 3; ++colour) {
        for (int i = 0; i < kWidth; ++i) {
          r.m_iWhiteStart[0] = i;
          r.m_iWhiteEnd[0] = i + 1;
          const double expected = static_cast<double>(plain[colour][static_cast<std::size_t>(i)]) / count;
          ASSERT_EQ(r.CalculateWhitePatchIntensity(colour, 0), expected)
              << "lines " << count << " colour " << colour << " pixel " << i;
        }
      }
    };
    for (int n = 1; n <= lines; ++n) {
      // Green lines of all 255 at the start make a block's sums reach 257 x 255 exactly.
      const bool bright = n <= 260;
      for (int colour = 0; colour < 3; ++colour) {
        for (int i = 0; i < kWidth; ++i) {
          const std::uint8_t v = bright && colour == 1 ? 255 : EdgeByte(random);
          planes[colour][static_cast<std::size_t>(i)] = v;
          plain[colour][static_cast<std::size_t>(i)] += v;
          zeros += v == 0;
          full += v == 255;
        }
      }
      r.SetBuffer(planes[0].data(), planes[1].data(), planes[2].data(), nullptr, kWidth);
      // Only the longest run is read on the way: a read settles the block early.
      if (lines == 600 && (n == 100 || n == 357)) check(n);
    }
    check(lines);
  }
}

}  // namespace
