#include "calibration/basic/profile_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "calibration/basic/pc_aided_basic_calibration.h"
#include "testing/basic_calibration_fixture.h"

namespace {

using Row = std::vector<std::uint8_t>;
using basic_calibration::MedianFilterRangeAvx2;
using basic_calibration::MedianFilterRangeAvx512;
using basic_calibration::MedianFilterRangePlain;
using basic_calibration::MedianFilterRangeSse2;

using MedianForm = int (*)(std::uint8_t*, int, int, int, int, int, bool);

// Rows of the kinds a white reference takes, and the kinds that are hard on the block
// tests: noise of several widths over a fall-off, dust spikes up and down, steps, flat
// rows with single outliers, saw-teeth, plain random bytes, and three levels 6 apart in
// random shares, whose counts meet the tests' bounds exactly at a threshold of 5.
constexpr int kKinds = 6;
Row MakeRow(std::mt19937& random, int kind, int n) {
  Row row(static_cast<std::size_t>(n));
  if (kind == 5) {
    const int base = 30 + static_cast<int>(random() % 200);
    const unsigned low = 1 + random() % 20, middle = 1 + random() % 20, high = 1 + random() % 20;
    for (auto& v : row) {
      const unsigned r = random() % (low + middle + high);
      v = static_cast<std::uint8_t>(base + (r < low ? 0 : r < low + middle ? 6 : 12));
    }
    return row;
  }
  std::normal_distribution<double> unit(0.0, 1.0);
  const double sigma = std::array<double, 4>{0.5, 1.5, 3.0, 8.0}[random() % 4];
  const double level = 20.0 + static_cast<double>(random() % 216);
  for (int i = 0; i < n; ++i) {
    double v = 0;
    switch (kind) {
      case 0:  // fall-off and noise
        v = level * (1.0 - 0.02 * std::abs(i - n / 2) / (n / 2.0 + 1)) + sigma * unit(random);
        break;
      case 1:  // steps every few dozen pixels
        v = level + 30.0 * ((i / (17 + static_cast<int>(random() % 3))) % 3) + sigma * unit(random);
        break;
      case 2:  // saw-tooth
        v = level + 6.0 * (i % 7);
        break;
      case 3:  // random bytes
        v = static_cast<double>(random() % 256);
        break;
      default:  // flat
        v = level;
        break;
    }
    row[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
  }
  const int spikes = static_cast<int>(random() % 12);
  for (int k = 0; k < spikes && n > 0; ++k)
    row[random() % static_cast<unsigned>(n)] =
        static_cast<std::uint8_t>(random() % 2 == 0 ? 255 - random() % 40 : random() % 60);
  return row;
}

// The block forms against the plain moving median: the same bytes, the same count, on
// windows from 1 to past the lanes' limit and thresholds from negative to past the bytes,
// with ranges that reach the profile's ends and ranges whose window does not fit.
TEST(ProfileKernelsTest, MedianBlockFormsEqualThePlainFilterOnRandomRows) {
  std::mt19937 random(7153);
  const int halves[] = {0, 1, 2, 7, 15, 25, 40, 63, 64, 90};
  const int thresholds[] = {-1, 0, 1, 2, 5, 10, 40, 254, 255, 300};
  const MedianForm forms[] = {MedianFilterRangeSse2, MedianFilterRangeAvx2, MedianFilterRangeAvx512,
                              basic_calibration::MedianFilterRangeFast};
  int changed = 0;
  for (int round = 0; round < 1500; ++round) {
    const int half = halves[round % std::size(halves)];
    const int threshold = thresholds[(round / 3) % std::size(thresholds)];
    const int n = 1 + static_cast<int>(random() % 700);
    const Row row = MakeRow(random, static_cast<int>(random() % kKinds), n);
    int s = std::min(half, n - 1), e = n - 1 - half;
    switch (round % 4) {
      case 1:  // inside, away from the ends
        s += static_cast<int>(random() % 20);
        e -= static_cast<int>(random() % 20);
        break;
      case 2:  // a window that would reach past either end
        s = static_cast<int>(random() % (half + 1));
        e = n - 1 - static_cast<int>(random() % (half + 1));
        break;
      default:
        break;
    }
    Row expected = row;
    const int expectedChanges = MedianFilterRangePlain(expected.data(), s, e, half, n, threshold, false);
    changed += expectedChanges;
    for (std::size_t f = 0; f < std::size(forms); ++f) {
      Row got = row;
      EXPECT_EQ(forms[f](got.data(), s, e, half, n, threshold, false), expectedChanges)
          << "round " << round << " form " << f;
      ASSERT_EQ(got, expected) << "round " << round << " form " << f << " half " << half << " threshold "
                               << threshold << " s " << s << " e " << e << " n " << n;
    }
  }
  EXPECT_GT(changed, 1000);  // the rows do make the filter work
}

// A block of 32 whose count at or below its lowest pixel plus the threshold falls short
// of its bound by one, and whose last pixel does change: a bound off by one lets the
// block through unfiltered. Mirrored, the same for the count below its highest pixel. And
// blocks whose second highest (lowest) pixel changes by exactly the bound that would
// leave only the highest (lowest) to test.
TEST(ProfileKernelsTest, ABlockOneShortOfItsBoundIsFiltered) {
  constexpr int half = 25, n = 120;
  Row down(n, 100);
  // The block 25 .. 56 in the range 0 .. 81: 56 values at or below 98 + 5 where 57 are
  // needed; its last pixel's window 31 .. 81 holds 25 of them, one short of the median.
  down[56] = 98;
  down[40] = 104;
  for (int x = 57; x < 82; ++x) down[x] = 112;
  Row up = down;
  for (auto& v : up) v = static_cast<std::uint8_t>(255 - v);
  // Not the block's highest but the second highest changes: 26 values of the range lie
  // at or below it minus 6, all inside its window.
  Row second(n, 103);
  for (int x = 15; x < 42; ++x) second[x] = 100;
  second[40] = 106;
  second[50] = 110;
  Row secondUp = second;
  for (auto& v : secondUp) v = static_cast<std::uint8_t>(255 - v);
  for (const auto& [row, changing] :
       {std::pair{down, 56}, std::pair{up, 56}, std::pair{second, 40}, std::pair{secondUp, 40}}) {
    Row expected = row;
    ASSERT_GE(MedianFilterRangePlain(expected.data(), half, n - 1 - half, half, n, 5, false), 1);
    ASSERT_NE(expected[changing], row[changing]);
    for (const MedianForm f : {MedianFilterRangeSse2, MedianFilterRangeAvx2, MedianFilterRangeAvx512}) {
      Row got = row;
      f(got.data(), half, n - 1 - half, half, n, 5, false);
      EXPECT_EQ(got, expected);
    }
  }
}

// The plain moving median against sorted windows: what the faster forms are held to.
TEST(ProfileKernelsTest, ThePlainFilterIsTheSortedWindowMedianOfTheRowAsItGoes) {
  std::mt19937 random(7154);
  for (int round = 0; round < 60; ++round) {
    const int half = static_cast<int>(random() % 30);
    const int n = 2 * half + 1 + static_cast<int>(random() % 300);
    Row row = MakeRow(random, static_cast<int>(random() % 5), n);
    const int threshold = static_cast<int>(random() % 12);
    Row expected = row;
    int expectedChanges = 0;
    for (int x = half; x < n - half; ++x) {
      Row window(expected.begin() + x - half, expected.begin() + x + half + 1);
      std::sort(window.begin(), window.end());
      const int m = window[static_cast<std::size_t>(half)];
      if (std::abs(expected[static_cast<std::size_t>(x)] - m) > threshold) {
        expected[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(m);
        ++expectedChanges;
      }
    }
    EXPECT_EQ(MedianFilterRangePlain(row.data(), half, n - 1 - half, half, n, threshold, false), expectedChanges);
    EXPECT_EQ(row, expected) << round;
  }
}

TEST(ProfileKernelsTest, SumsAndCountsEqualTheirScalarTwins) {
  std::mt19937 random(7155);
  using Sum = std::int64_t (*)(const std::uint8_t*, std::int64_t);
  const Sum sums[] = {basic_calibration::ByteSumScalar, basic_calibration::ByteSumSse2, basic_calibration::ByteSumAvx2,
                      basic_calibration::ByteSum};
  using Counts = int (*)(const std::uint8_t*, std::int64_t, const int*, std::int64_t*);
  const Counts counts[] = {basic_calibration::CountAtMost4Sse2, basic_calibration::CountAtMost4Avx2,
                           basic_calibration::CountAtMost4Avx512, basic_calibration::CountAtMost4};
  // Lengths around the vector widths and past the 255 steps a byte counter holds.
  std::vector<int> lengths = {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 255 * 32 + 7, 255 * 32 * 3 + 40};
  for (int i = 0; i < 20; ++i) lengths.push_back(static_cast<int>(random() % 3000));
  for (const int n : lengths) {
    const Row row = MakeRow(random, static_cast<int>(random() % 5), n);
    const std::int64_t expectedSum = std::accumulate(row.begin(), row.end(), std::int64_t{0});
    for (const Sum f : sums) EXPECT_EQ(f(row.data(), n), expectedSum) << n;
    const int expectedHigh = n == 0 ? 0 : *std::max_element(row.begin(), row.end());
    const int levels[4] = {static_cast<int>(random() % 255), 0, 254, static_cast<int>(random() % 255)};
    std::int64_t want[4];
    EXPECT_EQ(basic_calibration::CountAtMost4Scalar(row.data(), n, levels, want), expectedHigh) << n;
    for (const Counts f : counts) {
      std::int64_t got[4] = {-1, -1, -1, -1};
      EXPECT_EQ(f(row.data(), n, levels, got), expectedHigh) << n;
      for (int j = 0; j < 4; ++j) EXPECT_EQ(got[j], want[j]) << n << " level " << levels[j];
    }
  }
}

TEST(ProfileKernelsTest, RankValueIsTheSortedValueOfThatRank) {
  std::mt19937 random(7156);
  for (int round = 0; round < 200; ++round) {
    const int n = 1 + static_cast<int>(random() % 2000);
    const Row row = MakeRow(random, static_cast<int>(random() % 5), n);
    Row sorted = row;
    std::sort(sorted.begin(), sorted.end());
    // Guesses that hit, miss by a little and miss by far.
    const int guess = round % 3 == 0   ? basic_calibration::ByteSampleMean(row.data(), n)
                      : round % 3 == 1 ? static_cast<int>(random() % 256)
                                       : sorted[static_cast<std::size_t>(n / 2)] + static_cast<int>(random() % 5) - 2;
    for (const std::int64_t rank : {std::int64_t{1}, std::int64_t{n / 2}, std::int64_t{n}, std::int64_t{1 + n / 7}}) {
      const int expected = rank >= 1 ? sorted[static_cast<std::size_t>(rank - 1)] : 0;
      int high = -1;
      EXPECT_EQ(basic_calibration::ByteRankValue(row.data(), n, rank, guess, high), expected)
          << round << " rank " << rank;
      EXPECT_EQ(high, sorted.back());
    }
  }
  const std::uint8_t one = 9;
  int high = -1;
  EXPECT_EQ(basic_calibration::ByteRankValue(&one, 1, 0, 9, high), 0);
  EXPECT_EQ(high, 9);
}

class ProfileKernelsLogTest : public qx::testing::BasicCalibrationTest {
 protected:
  // What the call adds to the log.
  std::string LogOf(const std::function<void()>& call) {
    const std::size_t before = LogText().size();
    call();
    return LogText().substr(before);
  }
};

// With the log on, every form writes the plain filter's lines: one per change, in order.
TEST_F(ProfileKernelsLogTest, EveryFormLogsThePlainFiltersChanges) {
  ASSERT_TRUE(basic_calibration::CalibrationLogIsOn());
  std::mt19937 random(7157);
  for (int round = 0; round < 20; ++round) {
    const int half = std::array<int, 3>{2, 25, 70}[round % 3];
    const int n = 2 * half + 1 + 400;
    const Row row = MakeRow(random, round % 4, n);
    Row plain = row;
    const std::string expected =
        LogOf([&] { MedianFilterRangePlain(plain.data(), half, n - 1 - half, half, n, 5, true); });
    for (const MedianForm f : {MedianFilterRangeSse2, MedianFilterRangeAvx2, MedianFilterRangeAvx512}) {
      Row got = row;
      EXPECT_EQ(LogOf([&] { f(got.data(), half, n - 1 - half, half, n, 5, true); }), expected) << round;
    }
  }
  SetLogFile("");
  EXPECT_FALSE(basic_calibration::CalibrationLogIsOn());
}

// The check's log lines with their numbers: the standard deviation by the sample formula,
// the limit over the median, and one line per pixel over it.
TEST_F(ProfileKernelsLogTest, ReducedIntensityLogsItsStatisticsAndEveryPixelOverTheLimit) {
  CPCAidedBasicCalibration object(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(), clock);
  object.m_dReducedIntensityCheck_Limit = 3.0;
  std::mt19937 random(7158);
  for (int round = 0; round < 12; ++round) {
    const int n = 3 + static_cast<int>(random() % 900);
    const Row row = MakeRow(random, round % 5, n);
    const int first = static_cast<int>(random() % 3), end = n - static_cast<int>(random() % 3);
    const int count = end - first;
    double sum = 0, squares = 0;
    Row part(row.begin() + first, row.begin() + end);
    for (const auto v : part) {
      sum += v;
      squares += static_cast<double>(v) * v;
    }
    const double variance = count < 2 ? 0.0 : (count * squares - sum * sum) / ((count - 1.0) * count);
    std::sort(part.begin(), part.end());
    const int median = count / 2 >= 1 ? part[static_cast<std::size_t>(count / 2 - 1)] : 0;
    const int limit = std::min(3 + median, 255);
    char line[256];
    std::snprintf(line, sizeof line, "ReducedIntensityCheck_Camera_C_StdDev=%8.2f\n",
                  variance > 0 ? std::sqrt(variance) : 0.0);
    std::string expected = line;
    std::snprintf(line, sizeof line, "ReducedIntensityCheck_Camera_C_Limit=%d\n", limit);
    expected += line;
    for (int j = first; j < end; ++j) {
      if (row[static_cast<std::size_t>(j)] <= limit) continue;
      std::snprintf(line, sizeof line,
                    "Error:: Reference profile intensity over limit at position i %d: Buffer[i] %d > byteLimit %d\n", j,
                    row[static_cast<std::size_t>(j)], limit);
      expected += line;
    }
    bool found = false;
    EXPECT_EQ(LogOf([&] { found = object.ReducedIntensityRange(row.data(), 2, first, end); }), expected) << round;
    EXPECT_EQ(found, part.back() > limit) << round;
  }
}

}  // namespace
