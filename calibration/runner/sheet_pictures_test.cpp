// The step of the marks across a join, as the whole runs' pictures measure it
// (testing/sheet_pictures.h), on mark centres laid out by hand: a step is found whatever
// the pattern of the marks, and a pattern without one reads as none.

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "testing/sheet_pictures.h"

namespace {

constexpr int kMarkDpi = 300;
const std::vector<double> kMarkJoins = {2343.0, 4769.0};

// Marks across a 7200 pixel band: `first` and `second` the spacings in turn, the marks
// right of join j moved by steps[j] (and by every step of the joins left of it).
std::vector<double> MarkCentres(double first, double second, const std::vector<double>& steps) {
  std::vector<double> centres;
  double x = 17.3;
  for (int i = 0; x < 7180.0; ++i, x += i % 2 == 1 ? first : second) {
    double moved = x;
    for (std::size_t j = 0; j < kMarkJoins.size(); ++j)
      if (x > kMarkJoins[j]) moved += steps[j];
    centres.push_back(moved);
  }
  return centres;
}

struct tMarkCase {
  const char* what;
  double first, second;
  std::vector<double> steps;
};

TEST(SheetPictureMarkSteps, FindsTheStepAtEachJoinWhateverTheMarksPattern) {
  const double half = 118.11 / 2;  // marks every half centimetre at 300 dpi
  const std::vector<tMarkCase> cases = {
      {"even marks, no step", half, half, {0.0, 0.0}},
      {"even marks, steps", half, half, {1.5, -0.7}},
      // The ruler's marks and the alignment's ticks of a CIS sheet, a little off the
      // middle between each other: against the median spacing as the pitch, the first row
      // read 0.95 px at a join without a step.
      {"alternating marks, no step", half + 0.48, half - 0.48, {0.0, 0.0}},
      {"alternating marks, steps", half + 0.48, half - 0.48, {0.6, 1.26}},
  };
  for (const tMarkCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<double> steps = qx::testing::MarkStepsAcrossJoins(MarkCentres(c.first, c.second, c.steps), kMarkJoins, kMarkDpi);
    ASSERT_EQ(steps.size(), kMarkJoins.size());
    for (std::size_t j = 0; j < kMarkJoins.size(); ++j) EXPECT_NEAR(steps[j], c.steps[j], 1e-6) << "join " << j;
  }
}

TEST(SheetPictureMarkSteps, AJoinWithoutMarksOnASideHasNoStep) {
  std::vector<double> centres = MarkCentres(59.0, 59.0, {0.0, 0.0});
  // No mark right of the second join.
  centres.erase(std::lower_bound(centres.begin(), centres.end(), kMarkJoins[1]), centres.end());
  const std::vector<double> steps = qx::testing::MarkStepsAcrossJoins(centres, kMarkJoins, kMarkDpi);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_NEAR(steps[0], 0.0, 1e-6);
  EXPECT_TRUE(std::isnan(steps[1]));
}

}  // namespace
