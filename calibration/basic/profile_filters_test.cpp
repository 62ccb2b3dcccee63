/*
 * Checks the low-pass filter, the median filter, the reduced-intensity check, the validity test
 * and the mean-filled ranges of light profiles. Small rows have results worked out by hand; for
 * random and noisy rows a plain, slow form of the same rule is computed in the test and compared
 * with the product code. Tests that go through the cameras first set start and stop values with
 * StartStop, then build an object with known pixel counts, because both decide which part of a
 * profile is touched. Others call the range functions directly and need no start or stop. The last
 * test pins the median filter's output and its logged change count on edge rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "calibration/basic/pc_aided_basic_calibration.h"
#include "testing/basic_calibration_fixture.h"

namespace {

using qx::testing::BasicCalibrationTest;
using qx::testing::BasicScannerDescription;

// Make describes the scanner before the object is built on it. A test that needs start and stop
// values calls StartStop as well; without it the camera loops skip each camera.
class ProfileFiltersTest : public BasicCalibrationTest {
 protected:
  // An object whose cameras have these physical pixel counts.
  std::unique_ptr<CPCAidedBasicCalibration> Make(std::vector<int> pixels) {
    BasicScannerDescription d;
    d.pixels = pixels;
    Describe(d);
    auto o = std::make_unique<CPCAidedBasicCalibration>(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(),
                                                        clock);
    // CameraStart adds up these counts to find where a camera begins in the profile, so they must
    // agree with the description given to the scanner.
    for (std::size_t i = 0; i < pixels.size(); ++i) o->m_iCameraPhysicalPixels[i] = pixels[i];
    return o;
  }
};

// An even width grows by one, so 4 becomes 5 and 0 becomes 1. The odd -3 is not raised by that
// step and is lifted to 1 by the lower bound. Switched off, the width is 1 whatever was asked for.
TEST_F(ProfileFiltersTest, LowPassSwitchMakesTheWidthOddOrOne) {
  auto o = Make({100});
  struct Case {
    bool on;
    int width, expected;
  };
  for (const Case& c : {Case{true, 4, 5}, Case{true, 5, 5}, Case{false, 7, 1}, Case{true, 0, 1}, Case{true, -3, 1}}) {
    o->SetLowPassFiltration(c.on, c.width);
    EXPECT_EQ(o->m_bLowPassFiltration, c.on);
    EXPECT_EQ(o->m_iLowPassFiltrationWidth, c.expected) << c.on << ' ' << c.width;
  }
}

TEST_F(ProfileFiltersTest, ByteLowPassRoundsHalvesUpAndEndsWithTheTailRule) {
  auto o = Make({100});
  o->SetLowPassFiltration(true, 1);
  std::vector<std::int32_t> in(300, 0);
  // Only channel 1 is filled. Reading another channel would give (0 + 50) / 100 = 0 instead of 2
  // or 1.
  for (int k = 0; k < 100; ++k) in[static_cast<std::size_t>(3 * k + 1)] = k % 2 == 0 ? 150 : 149;
  std::vector<std::uint8_t> out(100, 99);
  o->LowPassFilterBuffer(true, 1, out.data(), in.data(), 100, 100);
  // With width 1 and 100 lines the divisor is 100 and half of it is added first: (150 + 50) / 100
  // = 2, (149 + 50) / 100 = 1. The tail rule used from pixel 95 on rounds the same way.
  for (int k = 0; k < 100; ++k) EXPECT_EQ(out[static_cast<std::size_t>(k)], k % 2 == 0 ? 2 : 1) << k;

  // Width 3: the pixel and the next two of its parity; the last 18 - 1 = 17 use the tail.
  o->SetLowPassFiltration(true, 3);
  for (int k = 0; k < 100; ++k) in[static_cast<std::size_t>(3 * k)] = 10 * k;
  o->LowPassFilterBuffer(true, 0, out.data(), in.data(), 100, 10);
  EXPECT_EQ(out[0], (0 + 20 + 40 + 15) / 30);
  // Pixel 82 is the last one with a full window, as 100 - 6 x 3 = 82. From 83 on a pixel is only
  // divided by the 10 lines, with 5 added for rounding.
  EXPECT_EQ(out[82], (820 + 840 + 860 + 15) / 30);
  EXPECT_EQ(out[83], (830 + 5) / 10);
  EXPECT_EQ(out[99], (990 + 5) / 10);

  // Gray input is not filtered by the byte form.
  std::fill(out.begin(), out.end(), 99);
  // Without colour the byte form returns before it writes, so the 99 stays.
  o->LowPassFilterBuffer(false, 0, out.data(), in.data(), 100, 10);
  EXPECT_EQ(out[0], 99);
}

// The last full-window pixel would be 10 - 6 x 5 = -20, so the main loop never runs and the tail
// must start at 0, not at -19. Each value is then (40 + 2) / 4 = 10.
TEST_F(ProfileFiltersTest, ByteLowPassWithFewerValuesThanItsWindowUsesTheTailThroughout) {
  auto o = Make({100});
  o->SetLowPassFiltration(true, 5);
  std::vector<std::int32_t> in(3 * 10, 40);
  std::vector<std::uint8_t> out(10, 0);
  o->LowPassFilterBuffer(true, 2, out.data(), in.data(), 10, 4);  // 10 < 6 x 5 - 1
  for (std::uint8_t v : out) EXPECT_EQ(v, 10);
}

TEST_F(ProfileFiltersTest, DoubleLowPassIsCentredAndReadsTheEndsAtTheEnds) {
  auto o = Make({100});
  o->SetLowPassFiltration(true, 5);
  std::vector<std::int32_t> gray(20);
  for (int i = 0; i < 20; ++i) gray[static_cast<std::size_t>(i)] = i;
  std::vector<double> out(20);
  // Channel 2 is passed on purpose: for gray input the filter sets the channel to 0, otherwise
  // each result would be read two elements too far on.
  o->LowPassFilterBuffer(false, 2, out.data(), gray.data(), 20, 1);
  // k = 0: elements -4, -2 read element 0, then 0, 2, 4.
  EXPECT_DOUBLE_EQ(out[0], (0 + 0 + 0 + 2 + 4) / 5.0);
  EXPECT_DOUBLE_EQ(out[10], (6 + 8 + 10 + 12 + 14) / 5.0);
  // Elements 21 and 23 lie past the end and are held at 19, so the last value counts three times.
  EXPECT_DOUBLE_EQ(out[19], (15 + 17 + 19 + 19 + 19) / 5.0);
  std::vector<std::int32_t> rgb(60);
  for (int i = 0; i < 60; ++i) rgb[static_cast<std::size_t>(i)] = i;
  o->LowPassFilterBuffer(true, 1, out.data(), rgb.data(), 20, 2);
  // Pixel 10 of channel 1 is element 1 + 3 x 10 = 31. Neighbours of the same parity lie 6 elements
  // apart, and the divisor is width 5 times 2 lines.
  EXPECT_DOUBLE_EQ(out[10], (19 + 25 + 31 + 37 + 43) / 10.0);
}

// Width 5 gives two neighbours on each side. The lone 160 differs from its median 100 by 60, more
// than the threshold 10, and is replaced; 105 differs by 5 and stays.
TEST_F(ProfileFiltersTest, MedianReplacesASpikeOnlyBeyondTheThreshold) {
  StartStop(10, 90);
  auto o = Make({100});
  std::vector<std::uint8_t> profile(100, 100);
  profile[50] = 160;
  profile[60] = 105;
  o->MedianFilterProfil(profile.data(), 10, 5);
  EXPECT_EQ(profile[50], 100);
  EXPECT_EQ(profile[60], 105);
  EXPECT_TRUE(Logged("Median filter:: index    50 old 160 new 100 diff  60"));
  EXPECT_TRUE(Logged("Median filter:: Change Count 1"));
}

// The reference writes each replacement into the row it is reading, so later windows see the
// changed values on their left side. The filter must do the same; working from an untouched copy
// would give other results.
TEST(MedianFilterRangeTest, MovingMedianEqualsTheSortedWindowOnRandomProfiles) {
  std::mt19937 random(71);
  for (int round = 0; round < 40; ++round) {
    const int half = static_cast<int>(random() % 30);
    // At least 2 x half + 1 pixels make sure that one full window fits, so s is never past e.
    const int n = 2 * half + 1 + static_cast<int>(random() % 400);
    std::vector<std::uint8_t> profile(static_cast<std::size_t>(n));
    const int spread = 1 + static_cast<int>(random() % 255);
    // Halving gives values from 100 to 227 with many repeats, which tests medians that fall among
    // equal values.
    for (auto& v : profile) v = static_cast<std::uint8_t>(100 + static_cast<int>(random() % spread) / 2);
    const int threshold = static_cast<int>(random() % 20);
    const int s = half, e = n - 1 - half;
    std::vector<std::uint8_t> expected = profile;
    int expectedChanges = 0;
    for (int x = s; x <= e; ++x) {
      std::vector<std::uint8_t> window(expected.begin() + x - half, expected.begin() + x + half + 1);
      std::nth_element(window.begin(), window.begin() + half, window.end());
      const int m = window[static_cast<std::size_t>(half)];
      const int old = expected[static_cast<std::size_t>(x)];
      // A pixel exactly threshold away from the median is kept; only a larger difference counts as
      // a change.
      if (old > m + threshold || old < m - threshold) {
        expected[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(m);
        ++expectedChanges;
      }
    }
    EXPECT_EQ(CPCAidedBasicCalibration::MedianFilterRange(profile.data(), s, e, half, n, threshold), expectedChanges);
    EXPECT_EQ(profile, expected) << round;
  }
}

// White references as the scanner gives them: a slow fall-off, noise, and dust spikes up
// and down, filtered with the width the profiles are written with.
TEST(MedianFilterRangeTest, MovingMedianEqualsTheSortedWindowOnNoisyProfilesWithSpikes) {
  std::mt19937 random(7151);
  std::normal_distribution<double> noise(0.0, 2.0);
  constexpr int half = 25, n = 3000;
  // Levels near both ends of the bytes and thresholds from none to past the bytes.
  const struct {
    // A threshold of 260 exceeds the largest possible byte difference, so nothing may change. With
    // -1 even a difference of 0 is over it, so each of the 2950 visited pixels counts as a change
    // although its value may stay the same.
    double level;
    int threshold;
  } cases[] = {{200, 5}, {200, 1}, {200, 0}, {230, 9}, {6, 3}, {250, 4}, {200, 260}, {200, -1}};
  for (int round = 0; round < static_cast<int>(std::size(cases)); ++round) {
    std::vector<std::uint8_t> profile(n);
    for (int i = 0; i < n; ++i)
      profile[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(
          std::clamp(cases[round].level - 0.002 * i + (1 + round % 3) * noise(random), 0.0, 255.0));
    // Spikes go up to 226 to 255 or down to 0 to 119. Positions may repeat, so there can be fewer
    // than 40 of them.
    for (int spikes = 0; spikes < 40; ++spikes)
      profile[random() % n] = static_cast<std::uint8_t>(random() % 2 == 0 ? 255 - random() % 30 : random() % 120);
    const int threshold = cases[round].threshold;
    std::vector<std::uint8_t> expected = profile;
    int expectedChanges = 0;
    for (int x = half; x < n - half; ++x) {
      std::vector<std::uint8_t> window(expected.begin() + x - half, expected.begin() + x + half + 1);
      std::sort(window.begin(), window.end());
      const int m = window[half];
      const int old = expected[static_cast<std::size_t>(x)];
      if (std::abs(old - m) > threshold) {
        expected[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(m);
        ++expectedChanges;
      }
    }
    // Makes sure the comparison below is not passed by a row in which hardly anything was
    // replaced. The thresholds 260 and -1 are left out because their counts do not depend on the
    // spikes.
    if (threshold >= 0 && threshold < 10) {
      EXPECT_GE(expectedChanges, 20) << round;
    }
    EXPECT_EQ(CPCAidedBasicCalibration::MedianFilterRange(profile.data(), half, n - half - 1, half, n, threshold),
              expectedChanges)
        << round;
    EXPECT_EQ(profile, expected) << round;
  }
}

TEST(MedianFilterRangeTest, ReplacedSpikesLeaveTheWindowWithTheValueTheyWereGiven) {
  // Were a replaced spike still counted with its old value, every spike that left the
  // window would leave a 160 behind and the median would soon turn the good 100s into 160.
  std::vector<std::uint8_t> profile(60, 100);
  // Ten spikes, from 10 to 37, three pixels apart. A window of five holds at most two of them, so
  // its median stays 100 and each spike is replaced, giving a count of 10.
  for (int x = 10; x < 40; x += 3) profile[static_cast<std::size_t>(x)] = 160;
  EXPECT_EQ(CPCAidedBasicCalibration::MedianFilterRange(profile.data(), 2, 57, 2, 60, 10), 10);
  EXPECT_EQ(profile, std::vector<std::uint8_t>(60, 100));
}

TEST_F(ProfileFiltersTest, MedianAndReducedIntensityFindEachCameraWhereTheProfileHoldsIt) {
  // Cameras of 100 and 60 pixels: camera B starts at 100, not at 1 x 100 only by chance
  // but 2 x 60 would be wrong for a third camera; the spike of camera C at its pixel 30
  // lies at 100 + 60 + 30.
  StartStop(10, 50);
  auto o = Make({100, 60, 60});
  std::vector<std::uint8_t> profile(220, 100);
  profile[190] = 200;
  o->MedianFilterProfil(profile.data(), 10, 5);
  EXPECT_EQ(profile[190], 100);

  // The median filter has just removed the spike, so it is put back for the second check.
  profile[190] = 200;
  o->m_dReducedIntensityCheck_Limit = 20.0;
  EXPECT_TRUE(o->LookForReducedIntensity(profile.data()));
  EXPECT_TRUE(o->m_bReducedIntensityCamera[2]);
  EXPECT_FALSE(o->m_bReducedIntensityCamera[1]);
  // The level is the highest value less the median, 200 - 100. The limit of 120 decides only
  // whether the camera is reported.
  EXPECT_EQ(o->m_ucReducedIntensityLevel[0][2], 100);
}

TEST_F(ProfileFiltersTest, ReducedIntensityLimitIsTheMedianPlusTheRoundedLimit) {
  StartStop(10, 90);
  auto o = Make({100});
  o->m_dReducedIntensityCheck_Limit = 20.0;
  o->m_iModeIndex = 1;
  std::vector<std::uint8_t> profile(100, 180);
  profile[40] = 200;
  // The limit is int(20.0 + 0.5) + 180 = 200, and a pixel must lie above it. 200 is therefore
  // accepted, but the level of 20 is still recorded for mode 1, since that step does not depend on
  // a find.
  EXPECT_FALSE(o->LookForReducedIntensity(profile.data()));
  EXPECT_EQ(o->m_ucReducedIntensityLevel[1][0], 20);
  profile[41] = 201;
  EXPECT_TRUE(o->LookForReducedIntensity(profile.data()));
  EXPECT_TRUE(o->m_bReducedIntensityMode[1][0]);
  EXPECT_TRUE(o->m_bReducedIntensityCamera[0]);
  EXPECT_EQ(o->m_ucReducedIntensityLevel[1][0], 21);
  EXPECT_TRUE(Logged("ReducedIntensityCheck_Camera_A_Limit=200"));
  EXPECT_TRUE(Logged("Buffer[i] 201 > byteLimit 200"));
}

// Calls the range function directly, so no start or stop is needed and rows may have any length,
// even 0.
TEST_F(ProfileFiltersTest, ReducedIntensityEqualsThePlainCountOnRandomProfiles) {
  auto o = Make({100});
  o->m_dReducedIntensityCheck_Limit = 12.0;
  std::mt19937 random(7152);
  for (int round = 0; round < 30; ++round) {
    const int n = static_cast<int>(random() % 700);
    std::vector<std::uint8_t> profile(static_cast<std::size_t>(n));
    const int spread = 1 + static_cast<int>(random() % 40);
    for (auto& v : profile) v = static_cast<std::uint8_t>(170 + static_cast<int>(random() % spread));
    // On even rounds one pixel takes any byte value, so it may lie far above the limit or below
    // the rest of the row.
    if (n > 0 && round % 2 == 0) profile[random() % n] = static_cast<std::uint8_t>(random() % 256);
    // The plain form: the first value whose count reaches half the pixels, the limit above
    // it, the highest value by a walk.
    std::vector<std::uint8_t> sorted = profile;
    std::sort(sorted.begin(), sorted.end());
    int median = 0;
    for (int v = 0, cum = 0; v < 256; ++v) {
      cum += static_cast<int>(std::count(sorted.begin(), sorted.end(), v));
      // With fewer than 2 pixels n / 2 is 0, so the search stops at value 0 and the median is 0. A
      // single pixel over 12 then counts as above the limit.
      if (n / 2 - cum <= 0) {
        median = v;
        break;
      }
    }
    const int limit = std::min(12 + median, 255);
    const int highest = n > 0 ? sorted.back() : 0;
    o->m_iModeIndex = 0;
    // The object is used again in each round. The function only raises the level and never clears
    // the flag, so both must be reset or an earlier round would show through.
    o->m_ucReducedIntensityLevel[0][0] = 0;
    o->m_bReducedIntensityCamera[0] = false;
    EXPECT_EQ(o->ReducedIntensityRange(profile.data(), 0, 0, n), highest > limit) << round;
    EXPECT_EQ(o->m_bReducedIntensityCamera[0], highest > limit) << round;
    EXPECT_EQ(o->m_ucReducedIntensityLevel[0][0], highest > median ? highest - median : 0) << round;
  }
}

// The limit is 181, so 250 is found and the camera's own flag is set. Only the tables indexed by
// mode are skipped, as index 4 would write outside them.
TEST_F(ProfileFiltersTest, ModeIndexPastTheTablesIsLoggedNotWritten) {
  StartStop(10, 90);
  auto o = Make({100});
  o->m_dReducedIntensityCheck_Limit = 1.0;
  o->m_iModeIndex = 4;
  std::vector<std::uint8_t> profile(100, 180);
  profile[40] = 250;
  EXPECT_TRUE(o->LookForReducedIntensity(profile.data()));
  EXPECT_TRUE(o->m_bReducedIntensityCamera[0]);
  EXPECT_TRUE(Logged("mode index outside the tables"));
}

// The value 200 would be changed by the filter and reported by the check if the camera were
// processed; both must skip it and log the failed read.
TEST_F(ProfileFiltersTest, WithoutStartStopACameraIsLeftAlone) {
  auto o = Make({100});  // no start/stop values: the reads answer nothing
  std::vector<std::uint8_t> profile(100, 100);
  profile[50] = 200;
  o->MedianFilterProfil(profile.data(), 10, 5);
  EXPECT_FALSE(o->LookForReducedIntensity(profile.data()));
  EXPECT_EQ(profile[50], 200);
  EXPECT_TRUE(Logged("Can't read Start Stop "));
}

TEST_F(ProfileFiltersTest, StartStopBeyondTheCameraIsHeldInsideIt) {
  StartStop(1, 5000);
  auto o = Make({100, 100});
  std::vector<std::uint8_t> profile(200, 100);
  profile[199] = 250;  // the last element: the window may not reach past it
  // Width 51 reaches 25 pixels to each side, so in the second camera the filter visits 125 to 174
  // and its last window ends exactly at 199. Pixel 199 itself is never visited and keeps its 250.
  o->MedianFilterProfil(profile.data(), 10, 51);
  o->m_dReducedIntensityCheck_Limit = 6.0;
  // The stop of 5000 is cut to the camera's 100 pixels, so the checked range ends after element
  // 199 and includes it: 250 is over the limit of 106.
  EXPECT_TRUE(o->LookForReducedIntensity(profile.data()));
}

TEST_F(ProfileFiltersTest, ValidProfileNeedsANonZeroByte) {
  const std::uint8_t zeros[4] = {}, one[4] = {0, 0, 0, 1};
  EXPECT_FALSE(CPCAidedBasicCalibration::IsValidLightProfile(zeros, 4));
  EXPECT_TRUE(CPCAidedBasicCalibration::IsValidLightProfile(one, 4));
  // The only non-zero byte is the fourth, outside the three that are checked.
  EXPECT_FALSE(CPCAidedBasicCalibration::IsValidLightProfile(one, 3));
  EXPECT_FALSE(CPCAidedBasicCalibration::IsValidLightProfile(one, 0));
}

}  // namespace

namespace {

// The mean is 450 / 10 = 45, taken once before anything is written, so filling the first range
// does not shift it for the next. Starts below 0 and ends past 10 are cut, and the end is
// exclusive: elements 2 and 6 keep 20 and 60.
TEST(SpecialAreasTest, RangesTakeTheProfileMeanAndStayInsideIt) {
  std::vector<std::uint8_t> profile(10);
  for (int i = 0; i < 10; ++i) profile[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(10 * i);
  const long long ranges[3][2] = {{-5, 2}, {4, 6}, {8, 1000}};
  CPCAidedBasicCalibration::SetRangesToMean(profile.data(), 10, ranges, 3);
  EXPECT_EQ(profile, (std::vector<std::uint8_t>{45, 45, 20, 30, 45, 45, 60, 70, 45, 45}));
}

}  // namespace

namespace {

class ProfileFiltersPinTest : public BasicCalibrationTest {};

// The filter's outputs on the rows where its edges show: rows shorter than the window,
// pixels near the ends of the camera, constant rows, saw-teeth whose own changes move
// later windows, even widths, widths that leave the pixel alone and negative thresholds.
TEST_F(ProfileFiltersPinTest, MedianFilterOutputsOnEdgeRows) {
  using Row = std::vector<std::uint8_t>;
  const Row saw = {100, 120, 140, 160, 100, 120, 140, 160, 100, 120, 140, 160,
                   100, 120, 140, 160, 100, 120, 140, 160, 100, 120, 140, 160};
  // Pixels 2 to 21 are visited. The first window 100, 120, 140, 160, 100 has median 120, so 140
  // becomes 120, and later windows see that change. Three of each four visited pixels are
  // replaced, 15 in all; the last 140 and 160 are out of reach.
  const Row sawFiltered = {100, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120, 120,
                           120, 120, 120, 120, 120, 120, 120, 120, 120, 120, 140, 160};
  Row ends(24, 100);
  // With width 5 the outermost visited pixels are 2 and 21, so these two are repaired while 1 and
  // 22 keep their 200.
  ends[1] = ends[2] = ends[21] = ends[22] = 200;
  Row endsFiltered(24, 100);
  endsFiltered[1] = endsFiltered[22] = 200;
  const Row ramp = {10, 12, 14, 16, 18, 20, 90, 24, 26, 28, 30, 32, 5, 36, 38, 40, 42, 44, 46, 48, 50, 52, 54, 200};
  const Row rampFiltered = {10, 12, 14, 16, 18, 20, 24, 24, 26, 28, 30, 32,
                            32, 36, 38, 40, 42, 44, 46, 48, 50, 52, 54, 200};
  Row rampEveryPixel = rampFiltered;
  // With threshold -1 and width 3 each visited pixel takes its median. Pixel 11 sees 30, 32, 5 and
  // becomes 30; pixel 12 then sees 30, 5, 36 and becomes 30 too.
  rampEveryPixel[11] = rampEveryPixel[12] = 30;
  const struct {
    const char* name;
    Row row;
    int start, stop, threshold, width;
    Row expected;
    int changes;
  } cases[] = {
      {"shorter than the window", saw, 1, 23, 5, 51, saw, 0},
      {"spikes at the ends", ends, 1, 23, 10, 5, endsFiltered, 2},
      {"constant", Row(24, 77), 1, 23, 0, 5, Row(24, 77), 0},
      {"saw-tooth", saw, 1, 23, 15, 5, sawFiltered, 15},
      {"saw-tooth, even width", saw, 1, 23, 15, 4, sawFiltered, 15},
      {"saw-tooth, width 1", saw, 1, 23, 0, 1, saw, 0},
      {"saw-tooth, width 0", saw, 1, 23, 0, 0, saw, 0},
      {"ramp inside start and stop", ramp, 6, 15, 3, 5, rampFiltered, 2},
      {"ramp, negative threshold", ramp, 1, 23, -1, 3, rampEveryPixel, 22},
      {"ramp, wide window", ramp, 1, 23, 20, 9, rampFiltered, 2},
  };
  for (const auto& c : cases) {
    // The values are set before the object is built and apply to its one camera of 24 pixels. A
    // stop of 23 is pulled back so that the window ends at the last pixel.
    StartStop(c.start, c.stop);
    auto o = std::make_unique<CPCAidedBasicCalibration>(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(),
                                                        clock);
    o->m_iCameraPhysicalPixels[0] = 24;
    Row row = c.row;
    o->MedianFilterProfil(row.data(), c.threshold, c.width);
    EXPECT_EQ(row, c.expected) << c.name;
    const std::string text = LogText();
    // The log keeps the lines of earlier cases, so the last count line is the one for this case.
    // It is written even when the row is shorter than the window and nothing is filtered.
    const auto at = text.rfind("Median filter:: Change Count ");
    ASSERT_NE(at, std::string::npos) << c.name;
    // Comparing up to the line's end keeps an expected count of 1 from matching a logged 15.
    EXPECT_EQ(text.substr(at, text.find('\n', at) - at), "Median filter:: Change Count " + std::to_string(c.changes))
        << c.name;
  }
}

}  // namespace
