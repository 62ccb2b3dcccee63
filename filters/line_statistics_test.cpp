/*
 * Checks the moving median against worked examples and a brute-force reference, and the line and
 * line-array classes against small inputs with hand-computed results. The median tests run Apply_n
 * on iterators and raw pointers, in place and into a separate output. The class tests fill lines
 * through Line, NextRingLine or the index operator and compare statistics, peaks, cut-outs and
 * dump text exactly or as floats. The file dump test works in a temporary folder.
 */
#include "filters/line_statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <vector>

#include "filters/moving_median.h"
#include "testing/temp_dir.h"

namespace {

using QX::CLine;
using QX::CLineArray;
namespace MM = QX::MovingMedian;

// The median of in[i - r .. i + r], outside positions replaced as the edge type says.
template <class T>
std::vector<T> BruteMedian(const std::vector<T>& in, int r, MM::EdgeType edge, T fill) {
  const int n = static_cast<int>(in.size());
  std::vector<T> out(in.size());
  for (int i = 0; i < n; ++i) {
    std::vector<T> window;
    for (int k = i - r; k <= i + r; ++k) {
      if (k < 0) {
        window.push_back(edge == MM::eEdgeNearest ? in.front() : fill);
      } else if (k >= n) {
        window.push_back(edge == MM::eEdgeNearest ? in.back() : fill);
      } else {
        window.push_back(in[static_cast<std::size_t>(k)]);
      }
    }
    // The window holds 2r + 1 values, so the one at sorted index r is the median; a full sort is
    // not needed.
    std::nth_element(window.begin(), window.begin() + r, window.end());
    out[static_cast<std::size_t>(i)] = window[static_cast<std::size_t>(r)];
  }
  return out;
}

// With radius 1 the edge types differ only at position 0: nearest sees 9, 9, 5 and gives 9, while
// a fill of 0 sees 0, 9, 5 and gives 5.
TEST(MovingMedian, GivesTheWorkedExamples) {
  struct Row {
    MM::EdgeType edge;
    std::vector<int> expected;
  };
  const Row rows[] = {{MM::eEdgeNearest, {9, 5, 5, 3, 2}}, {MM::eEdgeFill, {5, 5, 5, 3, 2}}};
  for (const Row& row : rows) {
    std::vector<int> in{9, 5, 3, 9, 2}, out(5);
    MM::Apply_n(in.begin(), 5, out.begin(), 1, row.edge, 0);
    EXPECT_EQ(out, row.expected) << row.edge;
    std::vector<float> f{9, 5, 3, 9, 2}, g(5);
    MM::Apply_n(f.data(), 5, g.data(), 1, row.edge, 0.0f);
    EXPECT_EQ(std::vector<int>(g.begin(), g.end()), row.expected) << row.edge;
  }
}

// Radius 3 needs a window of 7, so 6 elements are refused and exactly 7 are accepted. The output
// is preset to 7s to reveal any write made before the throw. A negative radius is refused too.
TEST(MovingMedian, RefusesASequenceNotLongerThanTheWindowAndWritesNothing) {
  std::vector<int> in(6, 1), out(6, 7);
  EXPECT_THROW(MM::Apply_n(in.begin(), 6, out.begin(), 3, MM::eEdgeNearest, 0), std::runtime_error);
  EXPECT_EQ(out, std::vector<int>(6, 7));
  std::vector<int> seven(7, 1), out7(7);
  EXPECT_NO_THROW(MM::Apply_n(seven.begin(), 7, out7.begin(), 3, MM::eEdgeNearest, 0));
  EXPECT_THROW(MM::Apply_n(in.begin(), 6, out.begin(), -1, MM::eEdgeNearest, 0), std::runtime_error);
}

TEST(MovingMedian, EqualsBruteForceInPlaceAndApartForEveryRadius) {
  // The fixed seed makes every run use the same data, so a failure can be reproduced.
  std::mt19937 random(5);
  for (int r : {0, 1, 2, 4, 12, 19}) {
    // Lengths start at 2r + 1, the shortest sequence the radius allows, where nearly every window
    // reaches past an end.
    for (int n : {2 * r + 1, 2 * r + 2, 50, 200}) {
      for (MM::EdgeType edge : {MM::eEdgeNearest, MM::eEdgeFill}) {
        std::vector<int> in(static_cast<std::size_t>(n));
        // Values of 0 to 19 make duplicates frequent, which tests how equal elements enter and
        // leave the window.
        for (int& v : in) v = static_cast<int>(random() % 20);
        // INT_MAX lies above all the data, so at position 0 the r fill values push the median up
        // to the largest of the r + 1 real ones. The nearest edge type ignores the fill.
        const int fill = edge == MM::eEdgeFill ? INT_MAX : 0;
        const std::vector<int> expected = BruteMedian(in, r, edge, fill);
        std::vector<int> apart(in.size());
        MM::Apply_n(in.begin(), n, apart.begin(), r, edge, fill);
        EXPECT_EQ(apart, expected) << r << " " << n;
        std::vector<int> inPlace = in;
        // Input and output are the same range here, so a result written too early would corrupt
        // windows still to be read.
        MM::Apply_n(inPlace.begin(), n, inPlace.begin(), r, edge, fill);
        EXPECT_EQ(inPlace, expected) << r << " " << n;
      }
    }
  }
}

TEST(CLine, AverageAndPeaksGiveTheWorkedExamples) {
  CLine<float> line(5);
  for (int i = 0; i < 5; ++i) line[i] = 10;
  line.MvgAvgFilt1(5);
  EXPECT_EQ(std::vector<float>(line.Data(), line.Data() + 5), (std::vector<float>{2, 4, 6, 8, 10}));

  struct Row {
    std::vector<float> values;
    std::vector<std::int32_t> peaks;
  };
  // The rows cover a flat top reported at each of its positions, a plateau before a higher value,
  // separate peaks, a rising line whose last element does not count, a line without interior
  // elements, and NaN.
  const Row rows[] = {
      {{0, 5, 5, 5, 0}, {1, 2, 3}}, {{0, 5, 5, 6, 0}, {1, 3}},  // the scan right from 1 passes the 6 and finds the 0
      {{0, 3, 0, 4, 0}, {1, 3}},    {{1, 2, 3, 4, 5}, {}},     {{5, 5}, {}}, {{0, NAN, 0}, {}},
  };
  for (const Row& row : rows) {
    CLine<float> l(static_cast<std::int32_t>(row.values.size()));
    std::copy(row.values.begin(), row.values.end(), l.Data());
    // The leftover 99s show that FindPeaks clears both lists before appending.
    std::vector<float> values{99};
    std::vector<std::int32_t> positions{99};
    l.FindPeaks(&values, &positions);
    EXPECT_EQ(positions, row.peaks) << row.values.size();
    EXPECT_EQ(values.size(), positions.size());
  }
}

TEST(CLine, ThrowsTheProjectErrorTypeOnMisuse) {
  CLine<float> line(3);
  EXPECT_THROW(line[3], std::out_of_range);
  EXPECT_THROW(line[-1], std::out_of_range);
  // The message text is compared exactly, so its spelling must stay the same here and in the index
  // operator.
  try {
    line[5] = 1;
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "index out or range");
  }
  CLine<float> empty(0);
  EXPECT_THROW(empty.CopyData(line), std::out_of_range);
  CLine<float> narrow(2);
  narrow.CopyData(line);  // the leading two
  EXPECT_EQ(narrow.Width(), 2);
}

// Default stream formatting drops a trailing ".0" and switches to an exponent at 1e6, so 8 stays 8
// and a million becomes 1e+06.
TEST(CLine, DumpsAsText) {
  CLine<float> line(2);
  line[0] = 0.5f;
  line[1] = 2;
  EXPECT_EQ(line.DumpText(), "\n0, 0.5\n1, 2\n");
  CLine<float> numbers(3);
  numbers[0] = 8;
  numbers[1] = 1e6f;
  numbers[2] = 1.5f;
  EXPECT_EQ(numbers.DumpText(), "\n0, 8\n1, 1e+06\n2, 1.5\n");
}

TEST(CLineArray, ColumnStatisticsAndCutOut) {
  CLineArray<unsigned char> bytes(2, 3);
  for (int r = 0; r < 3; ++r) {
    bytes.Line(r)[0] = static_cast<unsigned char>(3 * r);
    bytes.Line(r)[1] = 7;
  }
  CLine<float> out(2);
  // Column 0 has mean 3 and squared differences 9, 0 and 9; 18 / 2 = 9, whose root is 3. Dividing
  // by the line count would give about 2.45.
  bytes.CalcSTD(&out, 0, 2);
  EXPECT_FLOAT_EQ(out[0], 3.0f);  // sample deviation of 0, 3, 6
  EXPECT_FLOAT_EQ(out[1], 0.0f);
  bytes.CalcSTD(&out, 1, 1);
  EXPECT_FLOAT_EQ(out[0], 0.0f);  // one line

  CLineArray<float> values(2, 4);
  for (int r = 0; r < 4; ++r) values.Line(r)[0] = static_cast<float>(r);
  values.CalcMean(&out, -1, -1);
  EXPECT_FLOAT_EQ(out[0], 1.5f);
  values.CalcMean(&out, 2, 99);
  EXPECT_FLOAT_EQ(out[0], 2.5f);
  // A reversed range must overwrite the 2.5 left by the previous call with 0.
  values.CalcMean(&out, 3, 1);
  EXPECT_FLOAT_EQ(out[0], 0.0f);
  CLine<float> tooShort(1);
  EXPECT_THROW(values.CalcMean(&tooShort, 0, -1), std::out_of_range);

  CLineArray<unsigned char> source(6, 2);
  for (int x = 0; x < 6; ++x) source.Line(1)[x] = static_cast<unsigned char>(x + 1);
  CLineArray<unsigned char> roi(3, 2);
  // The start of -5 is raised to column 0, so columns 0 to 2 fill the destination exactly.
  source.GetROI(&roi, 0, -1, -5, 2);
  EXPECT_EQ(roi.Line(1)[0], 1);
  EXPECT_EQ(roi.Line(1)[2], 3);
  CLineArray<unsigned char> wide(3, 2);
  source.GetROI(&wide, 0, -1, 4, 40);  // columns 4 and 5 only
  EXPECT_EQ(wide.Line(1)[0], 5);
  EXPECT_EQ(wide.Line(1)[1], 6);
  EXPECT_EQ(wide.Line(1)[2], 0);
  CLineArray<unsigned char> none(3, 2);
  // An x1 of -1 selects no columns, so the destination keeps its initial zeros.
  source.GetROI(&none, 0, -1, 0, -1);
  EXPECT_EQ(none.Line(1)[0], 0);
}

// Four lines go into three slots, so k = 3 replaces k = 0 in slot 0 and the position ends at 1.
// The dump therefore starts with the newest line.
TEST(CLineArray, IsARingOfTheLastLinesAndDumpsInStorageOrder) {
  CLineArray<float> ring(4, 3);
  for (int k = 0; k < 4; ++k) {
    CLine<float>& line = ring.NextRingLine();
    for (int x = 0; x < 4; ++x) line[x] = static_cast<float>(k * x);
  }
  EXPECT_EQ(ring.RingPosition(), 1);
  EXPECT_EQ(ring.Line(-1)[1], 2.0f);  // stored line 2 holds k = 2
  EXPECT_EQ(ring.Line(0)[1], 3.0f);   // overwritten by k = 3
  EXPECT_THROW(ring.Line(-4), std::out_of_range);
  EXPECT_EQ(ring.DumpText(), "\n0 , 0 3 6 9\n1 , 0 1 2 3\n2 , 0 2 4 6\n");
  // Lines of width 0 are dumped as bare line ends without an index: one leading, then one for each
  // of the two lines.
  CLineArray<float> empty(0, 2);
  EXPECT_EQ(empty.DumpText(), "\n\n\n");
}

TEST(CLine, WritesADumpOnlyWhenTheDataSwitchIsOn) {
  qx::testing::TempDir folder;
  const std::string log = folder.Path().string() + "/";
  CLine<float> line(2);
  line[0] = 0.5f;
  line[1] = 2;
  line.WriteDataToTextFile("Probe", QX::CSizeDetectIni(log));  // switches off
  EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
  const QX::CSizeDetectIni on(log, false, "", true, "");
  line.WriteDataToTextFile("Probe", on);
  // A repeated name gets the next number, so the second dump leaves the first file in place.
  line.WriteDataToTextFile("Probe", on);
  EXPECT_EQ(qx::testing::TempDir::Read(log + "CPP_Probe_001.txt"), "\n0, 0.5\n1, 2\n");
  EXPECT_EQ(qx::testing::TempDir::Read(log + "CPP_Probe_002.txt"), "\n0, 0.5\n1, 2\n");
}

}  // namespace
