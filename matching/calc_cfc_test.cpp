/*
 * Sends random lines through one or more chained filter stages and compares the samples arriving
 * at a sink with a plain model. Chain builds and links the stages, Scan feeds a complete scan and
 * collects its output, and Model computes the expected lines straight from the whole input,
 * without rings or delay. The last stage is linked to m_sink by address, so tests empty the sink
 * by assigning to it, which keeps that address.
 */
#include "matching/calc_cfc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/scan_parameters.h"
#include "testing/colour_lines.h"
#include "testing/engine_error.h"
#include "testing/line_sink.h"
#include "testing/sws_fixture.h"

namespace {

using Line = std::vector<int>;  // samples
using Lines = qx::testing::tSampleLines;
using qx::testing::RandomLines;

// The filter as described: per pixel the luminance of line L and the median chroma of
// lines L - d … L + d, lines outside the scan counting as black.
Lines Model(const Lines& in, int d, int max) {
  const int R = static_cast<int>(in.size());
  const int pixels = static_cast<int>(in[0].size()) / 3;
  // A line outside the scan has zero chroma, just like a grey pixel, so the medians of edge lines
  // are drawn towards grey.
  auto chroma = [&](int line, int p, bool wantX) {
    if (line < 0 || line >= R) return 0;
    const int r = in[static_cast<std::size_t>(line)][static_cast<std::size_t>(3 * p)];
    const int g = in[static_cast<std::size_t>(line)][static_cast<std::size_t>(3 * p + 1)];
    const int b = in[static_cast<std::size_t>(line)][static_cast<std::size_t>(3 * p + 2)];
    return wantX ? ((g - b) * 362) >> 9 : ((2 * r - g - b) * 209) >> 9;
  };
  Lines out;
  for (int L = 0; L < R; ++L) {
    Line line;
    for (int p = 0; p < pixels; ++p) {
      std::vector<int> xs, ys;
      for (int k = L - d; k <= L + d; ++k) {
        xs.push_back(chroma(k, p, true));
        ys.push_back(chroma(k, p, false));
      }
      // x and y are sorted separately, so the two medians may come from different lines. Index d
      // is the middle of the 2d + 1 values.
      std::sort(xs.begin(), xs.end());
      std::sort(ys.begin(), ys.end());
      const int x = xs[static_cast<std::size_t>(d)], y = ys[static_cast<std::size_t>(d)];
      const auto& s = in[static_cast<std::size_t>(L)];
      // The weights have 9 fractional bits. A grey pixel of 100 gives v = (300 * 296) >> 9 = 173,
      // and with zero medians each output is (296 * 173) >> 9 = 100 again.
      const int v = ((s[static_cast<std::size_t>(3 * p)] + s[static_cast<std::size_t>(3 * p + 1)] +
                      s[static_cast<std::size_t>(3 * p + 2)]) *
                     296) >>
                    9;
      // Chroma taken from other lines may not suit this line's luminance, so a result can leave
      // the sample range.
      line.push_back(std::clamp((418 * y + 296 * v) >> 9, 0, max));
      line.push_back(std::clamp((362 * x - 209 * y + 296 * v) >> 9, 0, max));
      line.push_back(std::clamp((-362 * x - 209 * y + 296 * v) >> 9, 0, max));
    }
    out.push_back(line);
  }
  return out;
}

class Cfc : public qx::testing::SwsFixture {
 protected:
  void SetUp() override {
    SwsFixture::SetUp();
    MakeScannerData(qx::testing::tDesignData{}, 600);
  }
  // Changes the depth alone and writes the other filter parameters back as read. Stages fetch them
  // while initialising, so this has to be called before Chain.
  void SetDepth(int depth) {
    tFilterPars pars{};
    m_data->GetFilterPars(&pars);
    pars.iCFCCorrectionDepth = depth;
    m_data->SetFilterPars(&pars);
  }
  // Stages for areas 0 … areas - 1, chained, initialised.
  std::vector<std::unique_ptr<CFC::CCalcCFC>> Chain(int areas, bool b16, eCalcMode mode) {
    std::vector<std::unique_ptr<CFC::CCalcCFC>> stages;
    for (int a = 0; a < areas; ++a) {
      stages.push_back(std::make_unique<CFC::CCalcCFC>(&m_memory, a, areas));
      stages.back()->Init(m_data.get(), b16, b16, b16, mode, false, eRegular);
      if (a > 0) stages[static_cast<std::size_t>(a - 1)]->SetSuccessor(stages.back().get());
    }
    stages.back()->SetSuccessor(&m_sink);
    return stages;
  }
  // One scan through the chain: set-up, the lines, an empty last buffer. Returns the
  // lines the sink got after `from` buffers.
  Lines Scan(CFC::CCalcCFC& first, const Lines& lines, int pixels, bool b16, std::size_t from = 0) {
    CImPar in = qx::testing::LineParameters(pixels, 3, b16 ? 2 : 1);
    EXPECT_EQ(first.SetupForScan(&in, nullptr), 0);
    for (const auto& line : lines) qx::testing::FeedLine(first, qx::testing::SampleBytes(line, b16));
    qx::testing::FeedLast(first);
    const auto& sunk = m_sink.Buffers();
    // The end mark must be the final buffer; held lines arriving after it would come too late.
    EXPECT_TRUE(!sunk.empty() && sunk.back().bLastBuffer);
    return qx::testing::SunkLines(m_sink, b16, from);
  }
  qx::testing::CLineSink m_sink{1 << 18};
};

TEST_F(Cfc, EmitsEveryLineOnceFilteredInEveryMode) {
  for (bool b16 : {false, true}) {
    for (eCalcMode mode : {eCalcNormal, eCalcSSE2, eCalcSSE41}) {
      for (int R : {1, 2, 7}) {
        const int max = b16 ? 65535 : 255;
        // 37 is not a multiple of 4 or 8, so a kernel working in such groups also has to handle a
        // remainder.
        const Lines in = RandomLines(R, 3 * 37, static_cast<unsigned>(R), max);
        m_sink = qx::testing::CLineSink(1 << 18);
        auto stages = Chain(1, b16, mode);
        EXPECT_EQ(stages[0]->Depth(), 2);
        EXPECT_EQ(Scan(*stages[0], in, 37, b16), Model(in, 2, max))
            << "16-bit " << b16 << ", mode " << mode << ", R " << R;
      }
    }
  }
}

TEST_F(Cfc, FirstLineComesAfterDepthPlusOneBuffers) {
  auto stages = Chain(1, false, eCalcNormal);
  CImPar in = qx::testing::LineParameters(4, 3, 1);
  ASSERT_EQ(stages[0]->SetupForScan(&in, nullptr), 0);
  int withData = 0;
  for (int k = 1; k <= 4; ++k) {
    qx::testing::FeedLine(*stages[0], std::vector<std::uint8_t>(12, static_cast<std::uint8_t>(k)));
    withData = 0;
    for (const auto& b : m_sink.Buffers()) withData += b.lNrUsed > 0 ? 1 : 0;
    EXPECT_EQ(withData, std::max(0, k - 2)) << k;
  }
}

TEST_F(Cfc, ThreeAreasInAChainFilterTheWholeLine) {
  // Each of the three stages holds back two lines, six in all, so with six input lines even the
  // first one reaches the sink only during the flush.
  const Lines in = RandomLines(6, 3 * 41, 9u, 255);
  auto stages = Chain(3, false, eCalcSSE41);
  EXPECT_EQ(Scan(*stages[0], in, 41, false), Model(in, 2, 255));
  // The areas meet without gap, aligned to 4 pixels.
  EXPECT_EQ(stages[0]->GetStartPixel(), 0);
  EXPECT_EQ(stages[1]->GetStartPixel(), stages[0]->GetEndPixel());
  EXPECT_EQ(stages[2]->GetStartPixel(), stages[1]->GetEndPixel());
  EXPECT_EQ(stages[2]->GetEndPixel(), 41);
  EXPECT_EQ(stages[1]->GetStartPixel() % 4, 0);
}

TEST_F(Cfc, AScanDoesNotSeeThePreviousOne) {
  const Lines loud = RandomLines(5, 3 * 20, 1u, 255);
  const Lines quiet = RandomLines(3, 3 * 20, 2u, 255);
  auto stages = Chain(1, false, eCalcNormal);
  Scan(*stages[0], loud, 20, false);
  // The sink still holds the first scan, end mark included; the second scan's output starts at
  // this index.
  const std::size_t before = m_sink.Buffers().size();
  // The same stage runs again without a new initialisation. Chroma left over from the loud lines
  // would change the medians at the start of the quiet ones.
  EXPECT_EQ(Scan(*stages[0], quiet, 20, false, before), Model(quiet, 2, 255));
}

TEST_F(Cfc, DepthComesFromTheFilterParameters) {
  struct Case {
    int given, depth;
  };
  // At depth 0 the window is a single line, so the median is the pixel's own chroma and the line
  // passes without delay.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 2}, Case{7, 2}, Case{-4, 0}}) {
    SetDepth(c.given);
    m_sink = qx::testing::CLineSink(1 << 18);
    auto stages = Chain(1, false, eCalcNormal);
    EXPECT_EQ(stages[0]->Depth(), c.depth) << c.given;
    EXPECT_EQ(stages[0]->Window(), 2 * c.depth + 1) << c.given;
    const Lines in = RandomLines(4, 3 * 9, 4u, 255);
    EXPECT_EQ(Scan(*stages[0], in, 9, false), Model(in, c.depth, 255)) << c.given;
  }
}

TEST_F(Cfc, GrayLinesAreRefused) {
  auto stages = Chain(1, false, eCalcNormal);
  CImPar in = qx::testing::LineParameters(4, 1, 1);
  // Set-up accepts one colour per pixel; the refusal comes with the first line.
  ASSERT_EQ(stages[0]->SetupForScan(&in, nullptr), 0);
  EXPECT_EQ(qx::testing::RaisedEngineError([&] { qx::testing::FeedLine(*stages[0], std::vector<std::uint8_t>(4, 1)); }),
            "Caught ERROR in CCalcCFC::Process");
  // The error that reaches the caller is the general one, so the specific cause is looked for in
  // the logged text.
  EXPECT_NE(Text().find("m_ImParsInput.colorsPerPixel == 1"), std::string::npos);
}

}  // namespace
