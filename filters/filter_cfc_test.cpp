/*
 * Holds the chroma filter against a second, plain version of its arithmetic. ToXyv and ToRgb work
 * out one pixel from the formulas, and Expected builds a whole page from them, deciding for each
 * line whether it passes unchanged, takes the medians or is only converted there and back. The
 * kernel tests compare the simple and SSE routines with the formulas and with sorting; the stage
 * tests send pages through the filter and compare the lines byte for byte. The rest covers lines
 * held until Flush, cancelled pages, refusals, a forced compare mismatch and the contract suite.
 */
#include "filters/filter_cfc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "filters/cfc_kernels.h"
#include "testing/capture_receiver.h"
#include "testing/filter_contract.h"
#include "testing/line_feeder.h"
#include "testing/scripted_source.h"

namespace QX {
namespace {

using qx::testing::Call;
using qx::testing::CaptureReceiver;
using qx::testing::FeedPage;
using qx::testing::FilterContract;
using qx::testing::FilterContractCase;
using qx::testing::Lines;
using qx::testing::MakeHeader;

// The transform of one pixel written out from its formulas.
struct Xyv {
  int x, y, v;
};
// The helper divides by 512 rounding down, since C++ division rounds toward zero. For the bytes
// 100, 150, 200, X is -50 x 362 = -18100, and -18100 / 512 = -35.4 becomes -36; Y is -150 x 209 =
// -31350, giving -62; V is 450 x 296 = 133200, giving 260.
Xyv ToXyv(int b0, int b1, int b2) {
  const auto floorShift = [](int n) { return n >= 0 ? n / 512 : -((-n + 511) / 512); };
  return {floorShift((b1 - b2) * 362), floorShift((2 * b0 - b1 - b2) * 209), floorShift((b0 + b1 + b2) * 296)};
}
// A negative sum is clamped to 0 whatever its size, so it needs no rounding down. Going back from
// -36, -62, 260, `w` is 76960 and the first channel is (-62 x 418 + 76960) / 512 = 99, not the 100
// it started from.
std::vector<std::uint8_t> ToRgb(Xyv p) {
  const auto level = [](int n) { return static_cast<std::uint8_t>(std::clamp(n >= 0 ? n / 512 : -1, 0, 255)); };
  const int w = p.v * 296;
  return {level(p.y * 418 + w), level(p.x * 362 - p.y * 209 + w), level(w - p.y * 209 - p.x * 362)};
}

TEST(CfcKernels, ConvertThereAndBackAsTheExamplesSay) {
  struct Row {
    std::uint8_t rgb[3];
    Xyv xyv;
    std::uint8_t back[3];
  };
  // The last column is what the way back makes of the middle one, losses included: 1, 1, 1 has V =
  // 888 / 512 = 1, and 296 / 512 then comes back as 0.
  const Row rows[] = {
      {{100, 150, 200}, {-36, -62, 260}, {99, 150, 201}},
      {{1, 1, 1}, {0, 0, 1}, {0, 0, 0}},
      {{255, 0, 0}, {0, 208, 147}, {254, 0, 0}},
      {{255, 255, 255}, {0, 0, 442}, {255, 255, 255}},
      {{128, 128, 128}, {0, 0, 222}, {128, 128, 128}},
  };
  for (const Row& row : rows) {
    // Sixteen copies, so that the SSE routines take whole steps too.
    std::vector<std::uint8_t> line;
    for (int i = 0; i < 16; ++i) line.insert(line.end(), row.rgb, row.rgb + 3);
    for (AlgorithmType algorithm : {eAlgorithmSimple, eAlgorithmSSE, eAlgorithmCompare}) {
      std::vector<std::int16_t> x(16), y(16), v(16);
      ASSERT_TRUE(CRgbToXyv::Apply(line.data(), x.data(), y.data(), v.data(), algorithm, 0, 16));
      EXPECT_EQ(x[15], row.xyv.x) << int{row.rgb[0]} << " " << algorithm;
      EXPECT_EQ(y[15], row.xyv.y) << int{row.rgb[0]} << " " << algorithm;
      EXPECT_EQ(v[0], row.xyv.v) << int{row.rgb[0]} << " " << algorithm;
      std::vector<std::uint8_t> back(48);
      ASSERT_TRUE(CXyvToRgb::Apply(x.data(), y.data(), v.data(), back.data(), algorithm, 0, 16));
      for (int i : {0, 15}) {
        EXPECT_EQ(std::vector<std::uint8_t>(back.begin() + 3 * i, back.begin() + 3 * i + 3),
                  std::vector<std::uint8_t>(row.back, row.back + 3))
            << int{row.rgb[0]} << " " << algorithm;
      }
    }
  }
}

// Every width from 1 to 64 and a long line, random bytes (and random int16 planes far
// outside the transform's range for the way back): SSE equals Normal, Normal equals the
// formulas, and Compare agrees.
TEST(CfcKernels, SseEqualsNormalEqualsTheFormulasForEveryWidth) {
  std::mt19937 random(11);
  std::vector<int> widths;
  for (int w = 1; w <= 64; ++w) widths.push_back(w);
  widths.push_back(9933);
  for (int width : widths) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(3 * width));
    for (auto& b : rgb) b = static_cast<std::uint8_t>(random());
    std::vector<std::int16_t> x1(static_cast<std::size_t>(width)), y1(x1), v1(x1), x2(x1), y2(x1), v2(x1);
    CRgbToXyv::Normal(rgb.data(), x1.data(), y1.data(), v1.data(), 0, width);
    CRgbToXyv::SSE(rgb.data(), x2.data(), y2.data(), v2.data(), 0, width);
    ASSERT_EQ(x1, x2) << width;
    ASSERT_EQ(y1, y2) << width;
    ASSERT_EQ(v1, v2) << width;
    ASSERT_TRUE(CRgbToXyv::Compare(rgb.data(), 0, width));
    for (int i = 0; i < width; ++i) {
      const Xyv p = ToXyv(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
      ASSERT_EQ(x1[i], p.x);
      ASSERT_EQ(y1[i], p.y);
      ASSERT_EQ(v1[i], p.v);
    }
    for (bool wild : {false, true}) {
      if (wild) {
        for (auto* plane : {&x1, &y1, &v1}) {
          for (auto& s : *plane) s = static_cast<std::int16_t>(random());
        }
      }
      std::vector<std::uint8_t> a(rgb.size()), b(rgb.size());
      CXyvToRgb::Normal(x1.data(), y1.data(), v1.data(), a.data(), 0, width);
      CXyvToRgb::SSE(x1.data(), y1.data(), v1.data(), b.data(), 0, width);
      ASSERT_EQ(a, b) << width << " wild " << wild;
      ASSERT_TRUE(CXyvToRgb::Compare(x1.data(), y1.data(), v1.data(), 0, width));
      for (int i = 0; i < width; ++i) {
        // Even with planes of -32768 a sum stays within 32768 x (362 + 209 + 296), about 28.4
        // million, so the int arithmetic of ToRgb cannot overflow.
        ASSERT_EQ(std::vector<std::uint8_t>(a.begin() + 3 * i, a.begin() + 3 * i + 3), ToRgb({x1[i], y1[i], v1[i]}));
      }
    }
  }
}

TEST(CfcKernels, MedianOfEveryCountEqualsSortingForEveryWidth) {
  std::mt19937 random(12);
  for (int count = 1; count <= 10; ++count) {
    for (int width = 1; width <= 40; ++width) {
      for (int span : {2, 65536}) {  // ties, and the whole int16 range
        std::vector<std::vector<std::int16_t>> rows(static_cast<std::size_t>(count),
                                                    std::vector<std::int16_t>(static_cast<std::size_t>(width)));
        std::vector<const std::int16_t*> pointers;
        for (auto& r : rows) {
          // Span 2 gives only 0 and 1, so columns are full of ties; span 65536 less 32768 covers
          // -32768 to 32767.
          for (auto& s : r) s = static_cast<std::int16_t>(static_cast<int>(random() % span) - (span == 2 ? 0 : 32768));
          pointers.push_back(r.data());
        }
        std::vector<std::int16_t> expected(static_cast<std::size_t>(width));
        for (int c = 0; c < width; ++c) {
          std::vector<std::int16_t> column;
          for (const auto& r : rows) column.push_back(r[static_cast<std::size_t>(c)]);
          std::sort(column.begin(), column.end());
          // Index count / 2 is the middle of an odd count and the upper of the two middle values
          // of an even one: index 2 of 4. The filter itself passes odd counts, 2 x radius + 1.
          expected[static_cast<std::size_t>(c)] = column[static_cast<std::size_t>(count / 2)];
        }
        std::vector<std::int16_t> normal(static_cast<std::size_t>(width)), sse(normal);
        CMedian::Normal(pointers.data(), count, normal.data(), 0, width);
        CMedian::SSE(pointers.data(), count, sse.data(), 0, width);
        ASSERT_EQ(normal, expected) << count << " " << width;
        ASSERT_EQ(sse, expected) << count << " " << width;
        ASSERT_TRUE(CMedian::Compare(pointers.data(), count, 0, width));
      }
    }
  }
}

// Processor features are declared present, so that OpenPage accepts the SSE and compare routines
// when a test asks for them.
CFilterCFC Cfc(int radius, std::int32_t algorithm = eAlgorithmSimple) {
  CFilterCFC stage;
  stage.options = {radius, algorithm};
  stage.selector.SetCpuFeatures(CpuFeatures::All());
  return stage;
}

// Returns the lines that reached the receiver, also when the page failed part way; `code` then
// tells the failure. The receiver lives only as long as this call, so a stage used again needs a
// new one set first.
Lines Filter(CFilterCFC& stage, int width, const Lines& page, int* code = nullptr) {
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  const int result = FeedPage(stage, MakeHeader(eColorDepthRGB24, width, static_cast<int>(page.size())), page).code;
  if (code != nullptr) *code = result;
  Lines out;
  for (int y = 0; y < receiver.LineCount(); ++y) out.push_back(receiver.Line(y));
  return out;
}

Lines Noise(int width, int lines, std::uint32_t seed) {
  std::mt19937 random(seed);
  Lines page(static_cast<std::size_t>(lines), std::vector<std::uint8_t>(static_cast<std::size_t>(3 * width)));
  for (auto& line : page) {
    for (auto& b : line) b = static_cast<std::uint8_t>(random());
  }
  return page;
}

// What a page must become, from the formulas: lines 0..r-1 unchanged; a line with r
// lines on both sides rebuilt from the column medians of X and Y and its own V; the
// others converted there and back.
Lines Expected(const Lines& page, int width, int r) {
  const int n = static_cast<int>(page.size());
  std::vector<std::vector<Xyv>> planes(static_cast<std::size_t>(n));
  for (int l = 0; l < n; ++l) {
    for (int i = 0; i < width; ++i) {
      const std::uint8_t* p = page[static_cast<std::size_t>(l)].data() + 3 * i;
      planes[static_cast<std::size_t>(l)].push_back(ToXyv(p[0], p[1], p[2]));
    }
  }
  // Starting from a copy leaves the first r lines as they came, and the whole of a page no longer
  // than r, for which the loop does not run.
  Lines out = page;
  for (int l = r; l < n; ++l) {
    const bool median = l + r < n;
    for (int i = 0; i < width; ++i) {
      Xyv p = planes[static_cast<std::size_t>(l)][static_cast<std::size_t>(i)];
      if (median) {
        std::vector<int> xs, ys;
        for (int k = l - r; k <= l + r; ++k) {
          xs.push_back(planes[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)].x);
          ys.push_back(planes[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)].y);
        }
        std::sort(xs.begin(), xs.end());
        std::sort(ys.begin(), ys.end());
        p.x = xs[static_cast<std::size_t>(r)];
        p.y = ys[static_cast<std::size_t>(r)];
      }
      const auto rgb = ToRgb(p);
      std::copy(rgb.begin(), rgb.end(), out[static_cast<std::size_t>(l)].begin() + 3 * i);
    }
  }
  return out;
}

// Radius 0 to 4, page lengths around the window, widths around the SSE steps: exactly
// the page's line count, the lines the formulas give, and the same bytes from the
// simple, SSE and compare routines.
TEST(CFilterCFC, KeepsTheLineCountAndEqualsTheFormulasOnEveryRoutine) {
  for (int r = 0; r <= CFilterCFC::kMaxRadius; ++r) {
    for (int length : {1, r, r + 1, 2 * r, 2 * r + 1, 2 * r + 2, 17}) {
      // Radius 0 makes two of the lengths 0, which would be a page without lines.
      if (length < 1) continue;
      for (int width : {1, 9, 10, 17, 33}) {
        // The seed differs for each combination of radius, length and width: width stays below 40,
        // and length x 40 + width is at most 713.
        const Lines page = Noise(width, length, static_cast<std::uint32_t>(r * 1000 + length * 40 + width));
        const Lines expected = Expected(page, width, r);
        for (std::int32_t algorithm : {eAlgorithmSimple, eAlgorithmSSE, eAlgorithmCompare}) {
          auto stage = Cfc(r, algorithm);
          int code = -1;
          const Lines out = Filter(stage, width, page, &code);
          ASSERT_EQ(code, 0);
          ASSERT_EQ(out.size(), page.size()) << "r " << r << " length " << length << " width " << width;
          ASSERT_EQ(out, expected) << "r " << r << " length " << length << " width " << width << " algorithm "
                                   << algorithm;
        }
      }
    }
  }
}

// Radius 2: a page of 3 lines sends lines 0 and 1 during the page and line 2 at Flush;
// a second Flush and the close send nothing more.
TEST(CFilterCFC, HoldsRadiusLinesUntilFlushAndFlushesOnce) {
  const Lines page = Noise(12, 3, 4);
  auto stage = Cfc(2);
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  ASSERT_EQ(stage.OpenPage(MakeHeader(eColorDepthRGB24, 12, 3)).code, 0);
  for (const auto& line : page) {
    std::copy(line.begin(), line.end(), stage.GetLine());
    ASSERT_EQ(stage.SubmitLine().code, 0);
  }
  EXPECT_EQ(receiver.LineCount(), 2);
  ASSERT_EQ(stage.Flush().code, 0);
  ASSERT_EQ(stage.Flush().code, 0);
  ASSERT_EQ(stage.ClosePage().code, 0);
  EXPECT_EQ(receiver.LineCount(), 3);
  EXPECT_EQ(receiver.Line(0), page[0]);
  EXPECT_EQ(receiver.Line(1), page[1]);
  EXPECT_EQ(receiver.Line(2), Expected(page, 12, 2)[2]);
  // The flush is not forwarded; the close is.
  EXPECT_EQ(receiver.Count(Call::Flush), 0);
  EXPECT_EQ(receiver.Count(Call::ClosePage), 1);
}

TEST(CFilterCFC, CancelledPageSendsNothingHeldAndTheNextStartsClean) {
  const Lines page = Noise(10, 6, 5);
  auto stage = Cfc(3);
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  ASSERT_EQ(stage.OpenPage(MakeHeader(eColorDepthRGB24, 10, 6)).code, 0);
  for (int y = 0; y < 5; ++y) {
    std::copy(page[static_cast<std::size_t>(y)].begin(), page[static_cast<std::size_t>(y)].end(), stage.GetLine());
    ASSERT_EQ(stage.SubmitLine().code, 0);
  }
  ASSERT_EQ(stage.CancelPage().code, 0);
  EXPECT_EQ(receiver.Count(Call::SubmitLine), 3);
  // The same stage now runs the whole page; counts left over from the cancelled one would change
  // which lines pass unchanged.
  EXPECT_EQ(Filter(stage, 10, page), Expected(page, 10, 3));
}

// A column whose colour spikes on one line loses the spike; the line keeps its V.
TEST(CFilterCFC, RemovesAOneLineChromaSpikeAndKeepsTheLightness) {
  Lines page(9, std::vector<std::uint8_t>(3 * 8));
  for (auto& line : page) {
    for (int i = 0; i < 8; ++i) std::copy_n(std::vector<std::uint8_t>{120, 100, 80}.begin(), 3, line.begin() + 3 * i);
  }
  // Same lightness sum (300), other colour.
  page[4][9] = 60;
  page[4][10] = 100;
  page[4][11] = 140;
  auto stage = Cfc(1, eAlgorithmSSE);
  const Lines out = Filter(stage, 8, page);
  ASSERT_EQ(out.size(), 9u);
  const Xyv background = ToXyv(120, 100, 80);
  const Xyv spiked = ToXyv(60, 100, 140);
  EXPECT_EQ(std::vector<std::uint8_t>(out[4].begin() + 9, out[4].begin() + 12),
            ToRgb({background.x, background.y, spiked.v}));
  EXPECT_EQ(spiked.v, background.v);
}

TEST(CFilterCFC, RefusesDepthThenRadiusThenRoutine) {
  struct Row {
    ColorDepthType depth;
    int radius;
    std::int32_t algorithm;
    CpuFeatures cpu;
    int row;
  };
  // The first row breaks both depth and radius, which shows that the depth is tested first.
  // Algorithms 2 and 4 are refused for want of processor features, 3 even with them. The last row
  // expects success, marked by 0: the automatic choice without features falls back to the simple
  // routine.
  const Row rows[] = {
      {eColorDepthGray8, 7, 0, CpuFeatures::All(), 1033},  {eColorDepthIndexed, 1, 0, CpuFeatures::All(), 1033},
      {eColorDepthGray16, 1, 0, CpuFeatures::All(), 1033}, {eColorDepthRGB48, 1, 0, CpuFeatures::All(), 1033},
      {eColorDepthRGB24, 5, 0, CpuFeatures::All(), 1101},  {eColorDepthRGB24, -1, 0, CpuFeatures::All(), 1101},
      {eColorDepthRGB24, 4, 2, CpuFeatures::None(), 33},   {eColorDepthRGB24, 4, 4, CpuFeatures::None(), 33},
      {eColorDepthRGB24, 4, 3, CpuFeatures::All(), 33},    {eColorDepthRGB24, 4, 0, CpuFeatures::None(), 0},
  };
  for (const Row& row : rows) {
    CFilterCFC stage;
    stage.options = {row.radius, row.algorithm};
    stage.selector.SetCpuFeatures(row.cpu);
    CaptureReceiver receiver;
    stage.SetReceiver(&receiver);
    EXPECT_EQ(stage.OpenPage(MakeHeader(row.depth, 16)).code, row.row ? FilterErrorCode(row.row) : 0)
        << row.depth << " " << row.radius << " " << row.algorithm;
    EXPECT_EQ(receiver.Count(Call::OpenPage), row.row ? 0 : 1);
    if (row.row == 0) {
      EXPECT_EQ(stage.Chosen(), eAlgorithmSimple);
    }
    stage.CancelPage();
  }
}

// A stage whose median comparison fails on the nth call.
class MismatchingCfc : public CFilterCFC {
 public:
  explicit MismatchingCfc(int nth) {
    s_left = nth;
    // m_median is a plain function pointer, so the lambda can capture nothing and the countdown
    // has to be static, shared by the stages of this class. The call fails only when the count
    // reaches 0, without running the real median; later calls go through again.
    m_median = [](const std::int16_t* const* rows, int count, std::int16_t* out, AlgorithmType algorithm, int first,
                  int end) { return --s_left != 0 && CMedian::Apply(rows, count, out, algorithm, first, end); };
  }
  static inline int s_left = 0;
};

TEST(CFilterCFC, ACompareMismatchIsResultCodeMinus1NotAnException) {
  MismatchingCfc stage(3);  // the X median of the third line
  stage.options = {1, eAlgorithmCompare};
  stage.selector.SetCpuFeatures(CpuFeatures::All());
  const Lines page = Noise(20, 6, 8);
  int code = 0;
  Lines out;
  EXPECT_NO_THROW(out = Filter(stage, 20, page, &code));
  EXPECT_EQ(code, CFilterCFC::kCompareMismatch);
  // Line 0 passed unchanged and line 1 with its medians; the failing line went nowhere.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], Expected(page, 20, 1)[1]);
}

FilterContractCase CfcCase(int radius) {
  return {"CfcRadius" + std::to_string(radius),
          [radius] {
            auto stage = std::make_unique<CFilterCFC>();
            stage->options.radius = radius;
            return std::unique_ptr<CFilter>(std::move(stage));
          },
          MakeHeader(eColorDepthRGB24, 40, 12),
          12,
          MakeHeader(eColorDepthGray8, 40, 12),
          1033};
}

INSTANTIATE_TEST_SUITE_P(Cfc, FilterContract, ::testing::Values(CfcCase(0), CfcCase(4)),
                         qx::testing::FilterContractName);

}  // namespace
}  // namespace QX
