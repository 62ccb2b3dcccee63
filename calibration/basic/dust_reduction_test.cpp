/*
 * Checks the dust walk on whole lines at three levels: hand-worked sums for specks near and away
 * from the ends, random layouts against a slow pixel-by-pixel reference, and the buffer entry
 * point with a layout reply from a fake scanner. The helpers for the hand-worked cases build one
 * camera with one sub-segment and start from zero sums, so a result is the sum over the lines
 * given. With the fixture, the reply has to be set before the first buffer is added, because the
 * layout is fetched then and kept in the object.
 */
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
  // The camera and its sub-segment are fixed at 100 pixels, so a row should hold 100 * b bytes;
  // bytes past that would be summed plainly.
  const int pixels[] = {100};
  const std::uint16_t layout[] = {100};
  std::vector<std::int32_t> sums(row.size(), 0);
  // The span is passed in bytes: 6 pixels are 18 bytes in colour, which keeps a neighbour in the
  // same channel.
  CPCAidedBasicCalibration::DustReduceRow(sums.data(), row.data(), static_cast<int>(row.size()), b, pixels, 1, layout,
                                          1, 6 * b, 2.5);
  return sums;
}

TEST(DustReductionRowTest, ASpeckIsAddedAsItsNeighboursMeanAwayFromTheEdges) {
  struct Case {
    std::vector<std::pair<int, int>> values;  // pixel, value; the rest 10
    int pixel, expected;
  };
  // Limit 2.5 becomes the doubled threshold floor(5) + 1 = 6. Pixel 50 at 40 between 10 and 12
  // gives 80 - 22 - 4 = 54, so it takes the mean 11. Pixel 56 at 12 has 40 and 10 beside it at the
  // span and fails; at twice the span, between two 10s, it reaches only 24 - 20 = 4 and stays.
  // Pixel 9 is masked at the span by the speck on pixel 3, and being less than 12 from the start
  // it may not use the far distance.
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

// One dusty byte replaces the whole pixel, each channel from its own neighbours. Green at 20
// between 21 and 23 is no dust by itself, yet takes their mean 22 because red is dust.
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

// Adds `rows` (each `pixels` gray or colour pixels of one camera in one sub-segment) with
// the dust walk: span 6 pixels.
std::vector<std::int32_t> SumRows(const std::vector<std::vector<std::uint8_t>>& rows, int b, double limit) {
  // Every row must be as long as the first, as its length serves as the line stride, and at most
  // 65,535 pixels wide to fit the 16-bit layout entry.
  const int rowBytes = static_cast<int>(rows.front().size());
  const int pixels[] = {rowBytes / b};
  const std::uint16_t layout[] = {static_cast<std::uint16_t>(rowBytes / b)};
  std::vector<std::uint8_t> lines;
  for (const auto& r : rows) lines.insert(lines.end(), r.begin(), r.end());
  std::vector<std::int32_t> sums(static_cast<std::size_t>(rowBytes), 0);
  CPCAidedBasicCalibration::DustReduceRows(sums.data(), lines.data(), static_cast<int>(rows.size()), rowBytes, b,
                                           pixels, 1, layout, 1, 6 * b, limit);
  return sums;
}

TEST(DustReductionRowTest, EdgeCasesAcrossLinesThresholdsAndRuns) {
  struct Speck {
    int line, byte, value;  // line -1: every line
  };
  struct Case {
    const char* name;
    int b, lines;
    double limit;
    std::vector<Speck> specks;  // on rows of 10
    int byte, expected;
  };
  // The limit is strict: 3 above flat neighbours doubles to 6, which passes limit 2.5 (threshold
  // 6) but not limit 3 (threshold 7). Between 10 and 12, a 15 gives 30 - 22 - 4 = 4 and a 16 gives
  // 6. The interior is where both distances work without end rules: more than 12 pixels from the
  // start and at least 14 from the end, so pixels 13 to 86 of 100. Pixels 12 and 87 go through a
  // plan and must give the same result. For pixel 94 the right neighbour would be 100, so 87 is
  // used beside 88.
  for (const Case& c : {
           Case{"dust on the first line only", 1, 3, 2.5, {{0, 50, 40}}, 50, 30},
           Case{"dust on the last line only", 1, 3, 2.5, {{2, 50, 40}}, 50, 30},
           Case{"dust on every line", 1, 3, 2.5, {{-1, 50, 40}}, 50, 30},
           Case{"3 above the neighbours, limit 3: not above it", 1, 3, 3.0, {{-1, 50, 13}}, 50, 39},
           Case{"4 above, limit 3", 1, 3, 3.0, {{-1, 50, 14}}, 50, 30},
           Case{"3 above, limit 2.5", 1, 3, 2.5, {{-1, 50, 13}}, 50, 30},
           Case{"neighbours 10 and 12 at both distances: 15 is not dust",
                1, 1, 2.5, {{0, 56, 12}, {0, 62, 12}, {0, 50, 15}}, 50, 15},
           Case{"neighbours 10 and 12: 16 is, their floored mean", 1, 1, 2.5, {{0, 56, 12}, {0, 62, 12}, {0, 50, 16}}, 50,
                11},
           Case{"neighbours 10 and 12: 16 exactly at limit 3", 1, 1, 3.0, {{0, 56, 12}, {0, 62, 12}, {0, 50, 16}}, 50, 16},
           Case{"first interior pixel", 1, 1, 2.5, {{0, 13, 40}}, 13, 10},
           Case{"last pixel before the interior", 1, 1, 2.5, {{0, 12, 40}}, 12, 10},
           Case{"last interior pixel", 1, 1, 2.5, {{0, 86, 40}}, 86, 10},
           Case{"first pixel after the interior", 1, 1, 2.5, {{0, 87, 40}}, 87, 10},
           Case{"one span from the far end: the near neighbour twice", 1, 1, 2.5, {{0, 94, 40}}, 94, 10},
           Case{"nearer the far end", 1, 1, 2.5, {{0, 95, 40}}, 95, 40},
           Case{"colour: red dust, green between 21 and 23 takes their mean",
                3, 2, 2.5, {{-1, 150, 40}, {-1, 151, 20}, {-1, 133, 21}, {-1, 169, 23}}, 151, 44},
           Case{"colour: dust in the first interior pixel's blue", 3, 1, 2.5, {{0, 41, 90}}, 41, 10},
           Case{"colour: dust in the last interior pixel's blue", 3, 1, 2.5, {{0, 260, 90}}, 260, 10},
           Case{"colour: a pixel across a 64-byte boundary", 3, 1, 2.5, {{0, 63, 90}, {0, 64, 50}}, 64, 10},
       }) {
    std::vector<std::vector<std::uint8_t>> rows(static_cast<std::size_t>(c.lines),
                                                std::vector<std::uint8_t>(static_cast<std::size_t>(100 * c.b), 10));
    for (const Speck& s : c.specks)
      for (int r = 0; r < c.lines; ++r)
        if (s.line < 0 || s.line == r)
          rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(s.byte)] = static_cast<std::uint8_t>(s.value);
    // The expected value is a sum over the lines: a speck of 40 on one of three lines gives 30
    // when replaced, 60 when not.
    EXPECT_EQ(SumRows(rows, c.b, c.limit)[static_cast<std::size_t>(c.byte)], c.expected) << c.name;
  }
}

TEST(DustReductionRowTest, ARunOfDustIsReplacedOnlyWhereTheFarNeighboursLieOutsideIt) {
  // Pixels 40..60 at 40 on 10: one span in, the neighbours are the run itself; two spans
  // in, only 49..51 see 10 on both sides.
  std::vector<std::uint8_t> row(100, 10);
  for (int p = 40; p <= 60; ++p) row[static_cast<std::size_t>(p)] = 40;
  const auto sums = SumRows({row}, 1, 2.5);
  // Pixel 49 looks at 37 and 61, both 10, while pixel 48 looks at 36 and 60, and 60 is still in
  // the run. One neighbour inside and one outside is not enough: 80 - 50 - 60 is negative.
  for (int p = 38; p <= 62; ++p)
    EXPECT_EQ(sums[static_cast<std::size_t>(p)], p < 40 || p > 60 ? 10 : p >= 49 && p <= 51 ? 10 : 40) << p;
}

TEST(DustReductionRowTest, SumsOfManyLinesStayExactWithDustOnTheFirstAndLastLines) {
  // 600 lines of 200: the sums pass 65,535; specks of 255 on lines 0, 256, 257 and 599.
  std::vector<std::vector<std::uint8_t>> rows(600, std::vector<std::uint8_t>(300, 200));
  for (int line : {0, 256, 257, 599}) rows[static_cast<std::size_t>(line)][150] = 255;
  // Byte 20 belongs to pixel 6, exactly one span of 18 bytes from the start, so an end rule
  // applies: the neighbour of its first byte would be byte 0 and is taken from byte 39 instead.
  rows[599][20] = 255;  // before the interior, on the last line
  const auto sums = SumRows(rows, 3, 2.5);
  // 600 * 200: each speck has been replaced by its neighbours' 200.
  EXPECT_EQ(sums[150], 120000);
  EXPECT_EQ(sums[151], 120000);
  EXPECT_EQ(sums[20], 120000);
  EXPECT_EQ(sums[0], 120000);
}

// The walk as the rule reads, pixel by pixel with its end rules everywhere: the oracle of
// the row walk, which takes a shorter road inside the sub-segments.
void ReferenceWalk(std::int32_t* sums, const std::uint8_t* row, int rowBytes, int b, const int* cameraPixels,
                   int cameras, const std::uint16_t* layout, int perCamera, int span, double limit) {
  // Marks the bytes added as part of a whole pixel, so that the last loop adds each remaining byte
  // once.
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
            // The order of the two moves matters: the second works from a neighbour the first may
            // already have moved. A neighbour exactly on the start is moved too, as the test is <=
            // and not <.
            std::int64_t before = p - k * span + ch, after = p + k * span + ch;
            if (before <= start) before = after + b;
            if (after >= end - b) after = before - b;
            if (before < start || before >= end || after < start || after >= end) {
              inside = false;
              break;
            }
            const double a = row[before], z = row[after];
            // The rule in its undoubled form, in floating point, to be independent of the walk's
            // integer threshold. A NaN limit makes the comparison false, so it finds no dust.
            if (row[p + ch] - (a + z) / 2 - std::fabs(a - z) > limit) dust = true;
          }
          // Dust seen in an early channel does not count if a later channel's neighbour falls
          // outside, and the pixel must also lie k spans from both ends.
          if (dust && inside && p >= start + k * span && p <= end - k * span) chosen = k;
        }
        for (int ch = 0; ch < b; ++ch) {
          // Repeats the moves of the test above, so the mean uses the bytes that were tested. With
          // nothing chosen both positions are the pixel itself and must stay put.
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
  // Catches what no whole pixel covered: a camera's rest when its entries fall short, part of a
  // pixel cut off by the row's end, and the tail after the last camera.
  for (int i = 0; i < rowBytes; ++i)
    if (!walked[static_cast<std::size_t>(i)]) sums[i] += row[i];
}

// Small rows with many layouts, and wide ones whose sub-segments pass the column blocks
// and vector widths, with specks, runs and levels near the limits; some buffers hold
// more lines than a 16-bit block sum.
TEST(DustReductionRowTest, TheWalkEqualsTheRuleOnRandomRowsLayoutsAndLimits) {
  std::mt19937 random(2024);
  for (int trial = 0; trial < 400; ++trial) {
    const bool wide = trial % 4 == 3;
    const int b = random() % 2 == 0 ? 1 : 3;
    const int cameras = static_cast<int>(random() % 3) + 1;
    const int perCamera = static_cast<int>(random() % 4) + 1;
    std::vector<int> pixels;
    std::vector<std::uint16_t> layout;
    int total = 0;
    for (int c = 0; c < cameras; ++c) {
      pixels.push_back(static_cast<int>(random() % (wide ? 3000 : 150)) + 1);
      total += pixels.back();
      // Entries may be zero, and their total may fall short of the camera or pass it, so both the
      // plain remainder and the clamping to the camera's end are exercised.
      for (int j = 0; j < perCamera; ++j) layout.push_back(static_cast<std::uint16_t>(random() % (wide ? 2000 : 80)));
    }
    // Up to four extra bytes follow the last camera, not always a whole number of colour pixels.
    const int rowBytes = b * total + static_cast<int>(random() % 5);
    const int lines = trial % 10 == 9 && !wide ? 260 + static_cast<int>(random() % 300) : 1 + static_cast<int>(random() % 3);
    const int level = static_cast<int>(random() % 200);
    const int speckEvery = wide ? 50 : 7;
    std::vector<std::uint8_t> data(static_cast<std::size_t>(rowBytes) * static_cast<std::size_t>(lines));
    for (auto& v : data)
      v = static_cast<std::uint8_t>(random() % speckEvery == 0 ? random() % 256 : level + random() % 4);
    for (int run = 0; run < 3 && wide; ++run) {  // runs of bright bytes along a line
      const auto at = static_cast<std::size_t>(random() % data.size());
      for (std::size_t i = at; i < std::min(data.size(), at + random() % 60); ++i) data[i] = 250;
    }
    const int span = b * (static_cast<int>(random() % 17) - 3);  // a negative span turns the neighbours around
    // 127.0 and 127.5 become thresholds 255 and 256, the two sides of the range the vector kernels
    // take. 1e9 and NaN must find no dust, and -0.5 gives 0, at which flat pixels count as dust.
    const double limits[] = {2.5, 0.5, 3.0, -1.0, 0.0, 1e9, std::nan(""), 127.0, 127.5, -0.5, 0.25};
    const double limit = limits[random() % 11];
    // Starting at 7 rather than 0 shows that the walk adds to the sums it is given and does not
    // overwrite them.
    std::vector<std::int32_t> ours(static_cast<std::size_t>(rowBytes), 7), expected(ours);
    CPCAidedBasicCalibration::DustReduceRows(ours.data(), data.data(), lines, rowBytes, b, pixels.data(), cameras,
                                             layout.data(), perCamera, span, limit);
    for (int line = 0; line < lines; ++line)
      ReferenceWalk(expected.data(), data.data() + static_cast<std::size_t>(line) * static_cast<std::size_t>(rowBytes),
                    rowBytes, b, pixels.data(), cameras, layout.data(), perCamera, span, limit);
    ASSERT_EQ(ours, expected) << "trial " << trial << " b " << b << " span " << span << " limit " << limit
                              << " lines " << lines;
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
    // The extra entry keeps the vector from being empty when perCamera is 0.
    std::vector<std::uint16_t> layout(static_cast<std::size_t>(cameras * perCamera) + 1);
    // 65,535 pixels reach far past a camera of at most 59, so the sub-segment has to be cut at the
    // camera's end.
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

// The end plans have room for three channels, so wider pixels skip the walk. Byte 200 would
// otherwise be dust: 180 - 20 = 160 against a threshold of 6.
TEST(DustReductionRowTest, PixelsWiderThanThreeBytesAreSummedPlainly) {
  // Four bytes a pixel: a speck stays, nothing outside the row is touched.
  std::vector<std::uint8_t> row(400, 10);
  row[200] = 90;
  const int pixels[] = {100};
  const std::uint16_t layout[] = {100};
  std::vector<std::int32_t> sums(row.size(), 0);
  CPCAidedBasicCalibration::DustReduceRows(sums.data(), row.data(), 1, 400, 4, pixels, 1, layout, 1, 24, 2.5);
  EXPECT_EQ(sums[200], 90);
  EXPECT_EQ(sums[199], 10);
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
    // In pixels, unlike the span of the row functions: the buffer entry point multiplies it by the
    // bytes per pixel.
    o->m_iDustSpan = 6;
    o->m_dDustLimit = 2.5;
    return o;
  }
  // The layout reply: one camera, one segment of `entries` sub-segments, the first of
  // 100 pixels.
  void Layout(int entries) {
    // The entry count goes in high byte first, followed by two bytes per entry from offset 8. Byte
    // 9 is therefore the low byte of the first width; the other entries stay zero, and the walk
    // stops before them because the first already fills the camera.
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
    // A new object for each count, since the layout is fetched only while the stored one is empty.
    auto o = Make();
    Layout(entries);
    std::vector<std::int32_t> sums(100, 0);
    const auto lines = Lines();
    o->DustReduction_AddBuffer(sums.data(), lines.data(), 2, 100, false);
    EXPECT_EQ(o->m_iSubsegmentCount, entries);
    // Two lines at the neighbours' 10 each; without a usable layout the specks would add up to 80.
    EXPECT_EQ(sums[50], 20) << entries;
    EXPECT_EQ(sums[49], 20);
  }
}

TEST_F(DustReductionTest, AnUnreadableLayoutSumsPlainly) {
  auto o = Make();
  // The buffer starts at 96 entries and doubles on each refusal, so the fifth and last ask offers
  // 1,536. The count then stays -1, the layout is not used and both specks of 40 are summed as
  // they are.
  Layout(5000);  // more than five asks can hold
  std::vector<std::int32_t> sums(100, 0);
  const auto lines = Lines();
  o->DustReduction_AddBuffer(sums.data(), lines.data(), 2, 100, false);
  EXPECT_EQ(o->m_iSubsegmentCount, -1);
  EXPECT_EQ(sums[50], 80);
  EXPECT_EQ(sums[49], 20);
}

}  // namespace
