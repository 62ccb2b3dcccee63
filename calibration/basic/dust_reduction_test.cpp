#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "calibration/basic/pc_aided_basic_calibration.h"
#include "testing/basic_calibration_fixture.h"

namespace {

using qx::testing::BasicCalibrationTest;
using qx::testing::BasicScannerDescription;
using qx::testing::Bytes;

// One camera of 100 gray pixels in one sub-segment, span 6, limit 2.5.
std::vector<std::int32_t> Walk(const std::vector<std::uint8_t>& row, int b = 1) {
  const int pixels[] = {100};
  const std::uint16_t layout[] = {100};
  std::vector<std::int32_t> sums(row.size(), 0);
  CPCAidedBasicCalibration::DustReduceRow(sums.data(), row.data(), static_cast<int>(row.size()), b, pixels, 1, layout,
                                          1, 6 * b, 2.5);
  return sums;
}

TEST(DustReductionRowTest, ASpeckIsAddedAsItsNeighboursMeanAwayFromTheEdges) {
  struct Case {
    std::vector<std::pair<int, int>> values;  // pixel, value; the rest 10
    int pixel, expected;
  };
  for (const Case& c : {
           Case{{{50, 40}, {56, 12}}, 50, 11},           // between 10 and 12
           Case{{{50, 40}, {56, 12}}, 56, 12},           // its neighbour stays
           Case{{{3, 40}}, 3, 40},                       // within one span of the edge
           Case{{{9, 40}, {3, 40}}, 9, 40},              // only distance 2 sees it: too near the edge
           Case{{{30, 40}, {24, 40}}, 30, 10},           // the same two spans in: distance 2 replaces
           Case{{{96, 40}}, 96, 40},                     // within one span of the far edge
       }) {
    std::vector<std::uint8_t> row(100, 10);
    for (auto [p, v] : c.values) row[static_cast<std::size_t>(p)] = static_cast<std::uint8_t>(v);
    EXPECT_EQ(Walk(row)[static_cast<std::size_t>(c.pixel)], c.expected) << c.pixel;
  }
}

TEST(DustReductionRowTest, ASpeckInOneColourIsReplacedInAllThree) {
  std::vector<std::uint8_t> row(300, 10);
  row[150] = 40;                    // red of pixel 50
  row[151] = 20;                    // its green, between 21 and 23
  row[151 - 18] = 21, row[151 + 18] = 23;
  const auto sums = Walk(row, 3);
  EXPECT_EQ(sums[150], 10);
  EXPECT_EQ(sums[151], 22);
  EXPECT_EQ(sums[152], 10);
}

// The walk as the rule reads, pixel by pixel with its end rules everywhere: the oracle of
// the row walk, which takes a shorter road inside the sub-segments.
void ReferenceWalk(std::int32_t* sums, const std::uint8_t* row, int rowBytes, int b, const int* cameraPixels,
                   int cameras, const std::uint16_t* layout, int perCamera, int span, double limit) {
  std::vector<bool> walked(static_cast<std::size_t>(rowBytes), false);
  std::int64_t cameraStart = 0;
  for (int c = 0; c < cameras && perCamera > 0; ++c) {
    const std::int64_t cameraEnd = std::min<std::int64_t>(cameraStart + std::int64_t{cameraPixels[c]} * b, rowBytes);
    std::int64_t start = cameraStart;
    for (int j = 0; j < perCamera && start < cameraEnd; ++j) {
      const std::int64_t end = std::min<std::int64_t>(start + std::int64_t{layout[c * perCamera + j]} * b, cameraEnd);
      for (std::int64_t p = start; p + b <= end; p += b) {
        int chosen = 0;
        for (int k = 1; k <= 2 && chosen == 0; ++k) {
          bool dust = false, inside = true;
          for (int ch = 0; ch < b; ++ch) {
            std::int64_t before = p - k * span + ch, after = p + k * span + ch;
            if (before <= start) before = after + b;
            if (after >= end - b) after = before - b;
            if (before < start || before >= end || after < start || after >= end) {
              inside = false;
              break;
            }
            const double a = row[before], z = row[after];
            if (row[p + ch] - (a + z) / 2 - std::fabs(a - z) > limit) dust = true;
          }
          if (dust && inside && p >= start + k * span && p <= end - k * span) chosen = k;
        }
        for (int ch = 0; ch < b; ++ch) {
          std::int64_t before = p - chosen * span + ch, after = p + chosen * span + ch;
          if (chosen != 0 && before <= start) before = after + b;
          if (chosen != 0 && after >= end - b) after = before - b;
          sums[p + ch] += chosen == 0 ? row[p + ch] : (row[before] + row[after]) / 2;
          walked[static_cast<std::size_t>(p + ch)] = true;
        }
      }
      start = end;
    }
    cameraStart = cameraEnd;
  }
  for (int i = 0; i < rowBytes; ++i)
    if (!walked[static_cast<std::size_t>(i)]) sums[i] += row[i];
}

TEST(DustReductionRowTest, TheWalkEqualsTheRuleOnRandomRowsLayoutsAndLimits) {
  std::mt19937 random(2024);
  for (int trial = 0; trial < 300; ++trial) {
    const int b = random() % 2 == 0 ? 1 : 3;
    const int cameras = static_cast<int>(random() % 3) + 1;
    const int perCamera = static_cast<int>(random() % 4) + 1;
    std::vector<int> pixels;
    std::vector<std::uint16_t> layout;
    int total = 0;
    for (int c = 0; c < cameras; ++c) {
      pixels.push_back(static_cast<int>(random() % 150) + 1);
      total += pixels.back();
      for (int j = 0; j < perCamera; ++j) layout.push_back(static_cast<std::uint16_t>(random() % 80));
    }
    const int rowBytes = b * total + static_cast<int>(random() % 5);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(rowBytes));
    const int level = static_cast<int>(random() % 200);
    for (auto& v : row) v = static_cast<std::uint8_t>(random() % 7 == 0 ? random() % 256 : level + random() % 4);
    const int span = b * static_cast<int>(random() % 14);
    const double limits[] = {2.5, 0.5, 3.0, -1.0, 0.0, 1e9, std::nan("")};
    const double limit = limits[random() % 7];
    std::vector<std::int32_t> ours(row.size(), 7), expected(row.size(), 7);
    CPCAidedBasicCalibration::DustReduceRow(ours.data(), row.data(), rowBytes, b, pixels.data(), cameras,
                                            layout.data(), perCamera, span, limit);
    ReferenceWalk(expected.data(), row.data(), rowBytes, b, pixels.data(), cameras, layout.data(), perCamera, span,
                  limit);
    ASSERT_EQ(ours, expected) << "trial " << trial << " b " << b << " span " << span << " limit " << limit;
  }
}

TEST(DustReductionRowTest, AnyLayoutStaysInsideTheCamerasAndSumsEveryByte) {
  // A flat row has no dust: whatever the layout says, the sums are the row itself.
  std::mt19937 random(72);
  for (int trial = 0; trial < 200; ++trial) {
    const int cameras = static_cast<int>(random() % 4) + 1;
    const int perCamera = static_cast<int>(random() % 5);
    int pixels[8] = {};
    int total = 0;
    for (int c = 0; c < cameras; ++c) total += pixels[c] = static_cast<int>(random() % 60);
    std::vector<std::uint16_t> layout(static_cast<std::size_t>(cameras * perCamera) + 1);
    for (auto& e : layout) e = static_cast<std::uint16_t>(random() % 3 == 0 ? 65535 : random() % 40);
    const int b = trial % 2 == 0 ? 1 : 3;
    const int rowBytes = (total + static_cast<int>(random() % 5)) * b;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(rowBytes), 77);
    std::vector<std::int32_t> sums(row.size(), 0);
    CPCAidedBasicCalibration::DustReduceRow(sums.data(), row.data(), rowBytes, b, pixels, cameras, layout.data(),
                                            perCamera, 6 * b, 0.5);
    for (int i = 0; i < rowBytes; ++i) ASSERT_EQ(sums[static_cast<std::size_t>(i)], 77) << trial << ' ' << i;
  }
}

class DustReductionTest : public BasicCalibrationTest {
 protected:
  std::unique_ptr<CPCAidedBasicCalibration> Make() {
    BasicScannerDescription d;
    d.pixels = {100};
    Describe(d);
    auto o = std::make_unique<CPCAidedBasicCalibration>(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(),
                                                        clock);
    o->m_iCameraPhysicalPixels[0] = 100;
    o->m_iDustSpan = 6;
    o->m_dDustLimit = 2.5;
    return o;
  }
  // The layout reply: one camera, one segment of `entries` sub-segments, the first of
  // 100 pixels.
  void Layout(int entries) {
    Bytes reply = {0, 1, 0, 1, static_cast<std::uint8_t>(entries >> 8), static_cast<std::uint8_t>(entries), 0, 0};
    reply.resize(reply.size() + 2 * static_cast<std::size_t>(entries), 0);
    reply[9] = 100;
    fake.SetReadBufferData(231, reply);
  }
  static std::vector<std::uint8_t> Lines() {
    std::vector<std::uint8_t> lines(200, 10);
    lines[50] = 40;
    lines[100 + 50] = 40;
    return lines;
  }
};

TEST_F(DustReductionTest, TheLayoutIsReadOnceWithDoublingAndUsedForEveryLine) {
  for (int entries : {1, 200}) {  // 200 entries: refused at 96 and 192, read at 384
    auto o = Make();
    Layout(entries);
    std::vector<std::int32_t> sums(100, 0);
    const auto lines = Lines();
    o->DustReduction_AddBuffer(sums.data(), lines.data(), 2, 100, false);
    EXPECT_EQ(o->m_iSubsegmentCount, entries);
    EXPECT_EQ(sums[50], 20) << entries;
    EXPECT_EQ(sums[49], 20);
  }
}

TEST_F(DustReductionTest, AnUnreadableLayoutSumsPlainly) {
  auto o = Make();
  Layout(5000);  // more than five asks can hold
  std::vector<std::int32_t> sums(100, 0);
  const auto lines = Lines();
  o->DustReduction_AddBuffer(sums.data(), lines.data(), 2, 100, false);
  EXPECT_EQ(o->m_iSubsegmentCount, -1);
  EXPECT_EQ(sums[50], 80);
  EXPECT_EQ(sums[49], 20);
}

}  // namespace
