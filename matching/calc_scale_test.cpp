#include "matching/calc_scale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/scan_parameters.h"
#include "matching/calc_down_scale.h"
#include "testing/colour_lines.h"
#include "testing/engine_error.h"
#include "testing/line_sink.h"
#include "testing/sws_fixture.h"

namespace {

using Lines = qx::testing::tSampleLines;
using qx::testing::RandomLines;

// The scaling as described, in double precision on whole images: block sums of kx x ky
// pixels (a short last block repeats the line's last pixel), then output line j at
// j dy / (ky ry) and pixel x at x dx / (kx rx), weights floor(fraction x 16), the
// neighbour past the last block being the last block, results truncated.
Lines Model(const Lines& in, int n, int c, int dx, int rx, int dy, int ry) {
  const bool down = (dx > rx && dy >= ry) || (dx == rx && dy > ry);
  const int kx = down ? static_cast<int>(std::lround(double(dx) / rx)) : 1;
  const int ky = down ? static_cast<int>(std::lround(double(dy) / ry)) : 1;
  const int units = (n + kx - 1) / kx;
  const int rows = static_cast<int>(in.size()) / ky;
  std::vector<std::vector<double>> sums(static_cast<std::size_t>(rows),
                                        std::vector<double>(static_cast<std::size_t>(units * c), 0.0));
  for (int r = 0; r < rows; ++r) {
    for (int u = 0; u < units; ++u) {
      for (int k = 0; k < c; ++k) {
        double s = 0;
        for (int a = 0; a < ky; ++a) {
          for (int b = 0; b < kx; ++b)
            s +=
                in[static_cast<std::size_t>(r * ky + a)][static_cast<std::size_t>(std::min(u * kx + b, n - 1) * c + k)];
        }
        sums[static_cast<std::size_t>(r)][static_cast<std::size_t>(u * c + k)] = s;
      }
    }
  }
  const int width = static_cast<int>(std::floor(double(n) * rx / dx + 0.5));
  Lines out;
  for (int j = 0;; ++j) {
    const double yf = double(j) * dy / (double(ky) * ry);
    const int y0 = static_cast<int>(std::floor(yf));
    const int wy = static_cast<int>(std::floor((yf - y0) * 16));
    if ((wy == 0 ? y0 : y0 + 1) > rows - 1) break;
    std::vector<int> line;
    for (int x = 0; x < width; ++x) {
      const double xf = double(x) * dx / (double(kx) * rx);
      const int x0 = static_cast<int>(std::floor(xf));
      const int x1 = std::min(x0 + 1, units - 1);
      const int wx = static_cast<int>(std::floor((xf - x0) * 16));
      for (int k = 0; k < c; ++k) {
        auto at = [&](int row, int u) {
          return sums[static_cast<std::size_t>(row)][static_cast<std::size_t>(u * c + k)];
        };
        double v = (at(y0, x0) * (16 - wx) + at(y0, x1) * wx) * (16 - wy);
        if (wy > 0) v += (at(y0 + 1, x0) * (16 - wx) + at(y0 + 1, x1) * wx) * wy;
        line.push_back(static_cast<int>(std::floor(v / (double(kx) * ky * 256))));
      }
    }
    out.push_back(line);
  }
  return out;
}

class Scale : public qx::testing::SwsFixture {
 protected:
  void SetUp() override {
    SwsFixture::SetUp();
    MakeScannerData(qx::testing::tDesignData{}, 600);
  }

  // Runs `lines` through a stage and returns the lines it made, as sample values.
  Lines Run(CCalculation& stage, const Lines& lines, int n, int c, bool b16, int dx, int rx, int dy, int ry) {
    qx::testing::CLineSink sink;
    stage.SetSuccessor(&sink);
    stage.Init(m_data.get(), b16, b16, b16, eCalcSSE41, false, eRegular);
    CImPar in = qx::testing::LineParameters(n, c, b16 ? 2 : 1);
    ScanPar::DpiX(in) = dx;
    ScanPar::RequestedDpiX(in) = rx;
    ScanPar::DpiY(in) = dy;
    ScanPar::RequestedDpiY(in) = ry;
    EXPECT_EQ(stage.SetupForScan(&in, nullptr), 0);
    for (const auto& line : lines) qx::testing::FeedLine(stage, qx::testing::SampleBytes(line, b16));
    return qx::testing::SunkLines(sink, b16);
  }
};

TEST_F(Scale, MatchesTheDoublePrecisionModel) {
  struct Case {
    int dx, rx, dy, ry;
    int outLines;  // for 8 input lines
  };
  for (const Case& k : {Case{300, 600, 300, 600, 15}, Case{600, 300, 600, 300, 4}, Case{600, 400, 600, 400, 5},
                        Case{600, 600, 600, 600, 8}, Case{600, 600, 600, 300, 4}}) {
    for (int c : {1, 3}) {
      for (bool b16 : {false, true}) {
        for (int n : {31, 32}) {
          const Lines in = RandomLines(8, n * c, static_cast<unsigned>(n + c), b16 ? 65535 : 255);
          CCalcScale stage(eSCA1);
          const Lines got = Run(stage, in, n, c, b16, k.dx, k.rx, k.dy, k.ry);
          const Lines want = Model(in, n, c, k.dx, k.rx, k.dy, k.ry);
          ASSERT_EQ(static_cast<int>(want.size()), k.outLines);
          EXPECT_EQ(got, want) << k.dx << "->" << k.rx << " / " << k.dy << "->" << k.ry << ", c " << c << ", 16-bit "
                               << b16 << ", n " << n;
        }
      }
    }
  }
}

TEST_F(Scale, WideLinesKeepExactWeights) {
  // 600 to 400 dpi over 1600 pixels: position 1000 x 0.75 = 750 must weigh 0, which
  // single-precision division misses.
  const Lines in = RandomLines(4, 1600, 3u, 255);
  CCalcScale stage(eSCA2);
  EXPECT_EQ(Run(stage, in, 1600, 1, false, 600, 400, 600, 400), Model(in, 1600, 1, 600, 400, 600, 400));
}

TEST_F(Scale, UpScalingDoublesAsDescribed) {
  // Output line 0 is input line 0; input line 1 gives the mean of lines 0 and 1, then
  // line 1; within a copied line pixel 2i is input pixel i and 2i + 1 the mean of i and
  // i + 1 (the last one repeats the last pixel).
  const Lines in = {{10, 20, 31}, {30, 41, 50}};
  CCalcScale stage(eSCA1);
  const Lines got = Run(stage, in, 3, 1, false, 300, 600, 300, 600);
  EXPECT_EQ(got, (Lines{{10, 15, 20, 25, 31, 31}, {20, 25, 30, 35, 40, 40}, {30, 35, 41, 45, 50, 50}}));
}

TEST_F(Scale, SetUpSetsTheOutputGeometry) {
  CCalcScale stage(eSCA1);
  qx::testing::CLineSink sink;
  stage.SetSuccessor(&sink);
  stage.Init(m_data.get(), false, false, false, eCalcNormal, false, eRegular);
  CImPar in = qx::testing::CameraLineParameters({101, 50}, 3, 1, 300);
  ScanPar::RequestedDpiX(in) = ScanPar::RequestedDpiY(in) = 450;
  ScanPar::Height(in) = 100;
  ASSERT_EQ(stage.SetupForScan(&in, nullptr), 0);
  CImPar out;
  stage.GetOutputParameters(&out);
  EXPECT_EQ(out.GetPixelsPerCamera(0), 152);  // 151.5 rounded up
  EXPECT_EQ(out.GetPixelsPerCamera(1), 75);
  EXPECT_EQ(ScanPar::ActualPixelsPerLine(out), 227);
  EXPECT_EQ(ScanPar::BytesPerLine(out), 3 * 227);
  EXPECT_EQ(ScanPar::DpiX(out), 450);
  EXPECT_EQ(ScanPar::DpiY(out), 450);
  EXPECT_EQ(ScanPar::Height(out), 150);
  EXPECT_EQ(sink.NrSetups(), 1);
}

TEST_F(Scale, MixedDirectionsAndMissingResolutionsAreRefused) {
  struct Case {
    int dx, rx, dy, ry;
  };
  for (const Case& k : {Case{600, 300, 300, 600}, Case{300, 600, 600, 300}, Case{600, 0, 600, 0},
                        Case{0, 300, 600, 300}, Case{600, 300, 600, 0}}) {
    CCalcScale stage(eSCA2);
    qx::testing::CLineSink sink;
    stage.SetSuccessor(&sink);
    stage.Init(m_data.get(), false, false, false, eCalcNormal, false, eRegular);
    CImPar in = qx::testing::LineParameters(10, 1, 1);
    ScanPar::DpiX(in) = k.dx;
    ScanPar::RequestedDpiX(in) = k.rx;
    ScanPar::DpiY(in) = k.dy;
    ScanPar::RequestedDpiY(in) = k.ry;
    EXPECT_EQ(stage.SetupForScan(&in, nullptr), CCalcScale::kRefused)
        << k.dx << " " << k.rx << " " << k.dy << " " << k.ry;
    EXPECT_EQ(sink.NrSetups(), 0);
  }
  EXPECT_EQ(qx::testing::RaisedEngineError([] { CCalcScale stage(eCSC); }), "Unexpected calc type in CalcScale");
}

// The two scaling stages are one class; the log tells them apart by their ids.
TEST_F(Scale, PrintNamesTheClassWithItsId) {
  for (const auto& [id, name] : {std::pair{eSCA1, "CCalcScale(eSCA1):"}, std::pair{eSCA2, "CCalcScale(eSCA2):"}}) {
    CCalcScale stage(id);
    EXPECT_EQ(stage.GetClassName(), name);
    stage.Print();
    EXPECT_NE(Text().find(std::string(name) + "\n"), std::string::npos) << Text();
  }
}

TEST_F(Scale, TransportDownScalerAveragesPairsOfLines) {
  // 600 to 300 dpi: ky 2; the first line comes with the fourth input line and is the
  // rounded mean of lines 0 and 1; then every second line gives the pair before.
  Lines in;
  for (int r = 0; r < 8; ++r) in.push_back({r * 10, r * 10 + 1, 255 - r, 7, 8, 9});
  CCalcDownScale stage;
  const Lines got = Run(stage, in, 2, 3, false, 600, 600, 600, 300);
  EXPECT_EQ(stage.Ky(), 2);
  EXPECT_EQ(got, (Lines{{5, 6, 255, 7, 8, 9}, {25, 26, 253, 7, 8, 9}, {45, 46, 251, 7, 8, 9}}));
  // 16-bit with the same ratio.
  Lines wide;
  for (int r = 0; r < 6; ++r) wide.push_back({r * 1000 + 1, 65535, 0, 3, 4, 5});
  CCalcDownScale stage16;
  EXPECT_EQ(Run(stage16, wide, 2, 3, true, 600, 600, 600, 300),
            (Lines{{501, 65535, 0, 3, 4, 5}, {2501, 65535, 0, 3, 4, 5}}));
}

TEST_F(Scale, TransportDownScalerRefusesGrayAndNoScale) {
  for (auto [colors, ry, message] : {std::tuple{1, 300, "CCalcDownScale currently only allowed for color scans"},
                                     std::tuple{3, 0, "Error in CCalcDownScale::IndividualSetupForScan Scale = 0"},
                                     std::tuple{3, 900, "Error in CCalcDownScale::IndividualSetupForScan Scale = 0"}}) {
    CCalcDownScale stage;
    stage.Init(m_data.get(), false, false, false, eCalcNormal, false, eRegular);
    CImPar in = qx::testing::LineParameters(4, colors, 1);
    ScanPar::RequestedDpiY(in) = ry;
    EXPECT_EQ(qx::testing::RaisedEngineError([&] { stage.SetupForScan(&in, nullptr); }), message);
  }
}

}  // namespace
