#include <gtest/gtest.h>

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
