#include "filters/filter_sharp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "testing/capture_receiver.h"
#include "testing/filter_contract.h"
#include "testing/filter_oracle.h"
#include "testing/line_feeder.h"

namespace QX {
namespace {

using qx::testing::Call;
using qx::testing::CaptureReceiver;
using qx::testing::FeedPage;
using qx::testing::FilterContract;
using qx::testing::FilterContractCase;
using qx::testing::Lines;
using qx::testing::MakeHeader;

CFilterSharp Sharp(double radius, double amount, int threshold) {
  CFilterSharp stage;
  stage.options = {radius, amount, threshold};
  return stage;
}

// The page through a fresh stage: the lines delivered (and the result in `code`).
Lines Sharpen(CFilterSharp& stage, ColorDepthType depth, int width, const Lines& page, int* code = nullptr) {
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  const int result = FeedPage(stage, MakeHeader(depth, width, static_cast<int>(page.size())), page).code;
  if (code != nullptr) *code = result;
  Lines out;
  for (int y = 0; y < receiver.LineCount(); ++y) out.push_back(receiver.Line(y));
  return out;
}

Lines Flat(int width, int lines, int bytesPerPixel, std::uint8_t value) {
  return Lines(static_cast<std::size_t>(lines), std::vector<std::uint8_t>(static_cast<std::size_t>(width * bytesPerPixel), value));
}

Lines Noise(int width, int lines, int bytesPerPixel, std::uint32_t seed, int low = 0, int high = 255) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> value(low, high);
  Lines page = Flat(width, lines, bytesPerPixel, 0);
  for (auto& line : page) {
    for (auto& b : line) b = static_cast<std::uint8_t>(value(random));
  }
  return page;
}

// The mask written out per pixel from its definition, with no rings: lightness L
// (gray level, or 3 b0 + 6 b1 + b2), horizontal low-pass h = floor(sum L(x + k - r) w[k]
// / S') over positions clamped to the line, vertical sum P = sum h(y + j - r) w[j] over
// lines clamped to the page, D = S x lightness - P, the cored gain, then the pixel.
Lines Reference(const Lines& page, int width, bool colour, double radius, double amount, int threshold) {
  const int r = CFilterSharp::KernelRadius(radius);
  std::vector<int> w(static_cast<std::size_t>(2 * r + 1));
  int S = 0;
  for (int k = -r; k <= r; ++k) {
    w[static_cast<std::size_t>(k + r)] =
        k == 0 ? 100 : static_cast<int>(std::exp(-double(k * k) / (radius * radius)) * 100.0 + 0.5);
    S += w[static_cast<std::size_t>(k + r)];
  }
  const int G = static_cast<int>(amount * 10.0 + 0.5);
  const int T = S * threshold;
  const int n = static_cast<int>(page.size());
  auto L = [&](int y, int x) {
    const std::uint8_t* p = page[static_cast<std::size_t>(y)].data();
    return colour ? 3 * p[3 * x] + 6 * p[3 * x + 1] + p[3 * x + 2] : int{p[x]};
  };
  std::vector<std::vector<int>> h(static_cast<std::size_t>(n), std::vector<int>(static_cast<std::size_t>(width)));
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < width; ++x) {
      long sum = 0;
      for (int k = -r; k <= r; ++k) sum += long{L(y, std::clamp(x + k, 0, width - 1))} * w[static_cast<std::size_t>(k + r)];
      h[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = static_cast<int>(sum / (colour ? 10 * S : S));
    }
  }
  Lines out = page;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < width; ++x) {
      int P = 0;
      for (int j = -r; j <= r; ++j) {
        P += h[static_cast<std::size_t>(std::clamp(y + j, 0, n - 1))][static_cast<std::size_t>(x)] *
             w[static_cast<std::size_t>(j + r)];
      }
      const std::uint8_t* p = page[static_cast<std::size_t>(y)].data();
      std::uint8_t* o = out[static_cast<std::size_t>(y)].data();
      if (!colour) {
        const int D = S * p[x] - P;
        const int q = D > T ? (D - T) * G / (10 * S) : D < -T ? (D + T) * G / (10 * S) : 0;
        o[x] = static_cast<std::uint8_t>(std::clamp(p[x] + q, 0, 255));
        continue;
      }
      const int D = L(y, x) / 10 * S - P;
      const double exact = D > T ? double(D - T) * G / (10 * S) : D < -T ? double(D + T) * G / (10 * S) : 0.0;
      const int q = static_cast<int>(std::round(exact));  // halves away from zero
      const std::uint8_t* c = p + 3 * x;
      if (q > 0 && std::max({c[0], c[1], c[2]}) > 0) {
        const int m = std::max({c[0], c[1], c[2]});
        const int to = std::min(255, m + q);
        for (int k = 0; k < 3; ++k) o[3 * x + k] = static_cast<std::uint8_t>(c[k] * to / m);
      } else if (q < 0 && std::min({c[0], c[1], c[2]}) < 255) {
        const int m = 255 - std::min({c[0], c[1], c[2]});
        const int to = std::min(255, m - q);
        for (int k = 0; k < 3; ++k) o[3 * x + k] = static_cast<std::uint8_t>(255 - (255 - c[k]) * to / m);
      }
    }
  }
  return out;
}

TEST(Sharp, BuildsTheGaussianKernelOfItsRadius) {
  struct Row {
    double radius;
    std::vector<std::int32_t> kernel;
    int sum;
  };
  const Row rows[] = {
      {1, {2, 37, 100, 37, 2}, 178},
      {2, {11, 37, 78, 100, 78, 37, 11}, 352},
      {0.3, {0, 100, 0}, 100},
  };
  for (const Row& row : rows) {
    auto stage = Sharp(row.radius, 1, 0);
    CaptureReceiver receiver;
    stage.SetReceiver(&receiver);
    ASSERT_EQ(stage.OpenPage(MakeHeader(eColorDepthGray8, 20)).code, 0);
    EXPECT_EQ(stage.Kernel(), row.kernel) << row.radius;
    EXPECT_EQ(stage.KernelSum(), row.sum) << row.radius;
    stage.CancelPage();
  }
  auto wide = Sharp(5, 1, 0);
  CaptureReceiver receiver;
  wide.SetReceiver(&receiver);
  ASSERT_EQ(wide.OpenPage(MakeHeader(eColorDepthGray8, 20)).code, 0);
  EXPECT_EQ(wide.Kernel().size(), 17u);
  EXPECT_EQ(wide.KernelSum(), 874);
}

// A single dark pixel of 100 in a flat area of 200, radius 1, amount 1.
TEST(Sharp, SharpensASingleDarkPixelAndCoresSmallDifferences) {
  struct Row {
    int threshold;
    int centre, direct, diagonal;
    bool othersUnchanged;
  };
  const Row rows[] = {{0, 33, 211, 204, false}, {65, 98, 200, 200, true}, {70, 100, 200, 200, true}};
  for (const Row& row : rows) {
    Lines page = Flat(11, 11, 1, 200);
    page[5][5] = 100;
    auto stage = Sharp(1, 1, row.threshold);
    const Lines out = Sharpen(stage, eColorDepthGray8, 11, page);
    ASSERT_EQ(out.size(), 11u);
    EXPECT_EQ(out[5][5], row.centre) << row.threshold;
    for (auto [y, x] : {std::pair{4, 5}, {6, 5}, {5, 4}, {5, 6}}) EXPECT_EQ(out[y][x], row.direct) << row.threshold;
    for (auto [y, x] : {std::pair{4, 4}, {4, 6}, {6, 4}, {6, 6}}) EXPECT_EQ(out[y][x], row.diagonal) << row.threshold;
    // The next ring out is 200 or 201; beyond it nothing moves.
    for (int y = 0; y < 11; ++y) {
      for (int x = 0; x < 11; ++x) {
        const int distance = std::max(std::abs(y - 5), std::abs(x - 5));
        if (distance == 2) {
          EXPECT_TRUE(out[y][x] == 200 || out[y][x] == 201) << y << "," << x;
        } else if (distance > 2 || (row.othersUnchanged && distance > 0)) {
          EXPECT_EQ(out[y][x], 200) << y << "," << x;
        }
      }
    }
    if (row.threshold == 70) {
      EXPECT_EQ(out, page);
    }
  }
}

// Every page length around the delay, narrow and wide lines (also narrower than the
// kernel), gray and colour: the page equals the mask computed per pixel, edges
// included, and keeps its line count.
TEST(Sharp, EqualsThePerPixelMaskAtEveryEdgeAndPageLength) {
  struct Row {
    double radius, amount;
    int threshold;
  };
  const Row rows[] = {{1, 1, 0}, {2, 3.5, 4}, {5, 0.5, 0}, {0.3, 2, 0}, {1.4, 50, 1}};
  for (const Row& row : rows) {
    const int r = CFilterSharp::KernelRadius(row.radius);
    for (bool colour : {false, true}) {
      for (int width : {1, 3, 17, 64}) {
        for (int length : {r + 1, r + 2, 2 * r + 1, 2 * r + 5, 23}) {
          const Lines page = Noise(width, length, colour ? 3 : 1, static_cast<std::uint32_t>(width * 31 + length));
          auto stage = Sharp(row.radius, row.amount, row.threshold);
          int code = -1;
          const Lines out = Sharpen(stage, colour ? eColorDepthRGB24 : eColorDepthGray8, width, page, &code);
          ASSERT_EQ(code, 0);
          ASSERT_EQ(out, Reference(page, width, colour, row.radius, row.amount, row.threshold))
              << "radius " << row.radius << (colour ? " colour" : " gray") << " width " << width << " length "
              << length;
        }
      }
    }
  }
}

TEST(Sharp, PagesOfAtMostRLinesAndInactiveStagesLeaveUnchanged) {
  struct Row {
    double radius, amount;
    int lines;
  };
  // radius 2 gives r = 3.
  const Row rows[] = {{2, 1, 1}, {2, 1, 3}, {0, 5, 9}, {2, 1e-7, 9}, {0.2, 5, 9}};
  for (const Row& row : rows) {
    for (bool colour : {false, true}) {
      const Lines page = Noise(13, row.lines, colour ? 3 : 1, 7);
      auto stage = Sharp(row.radius, row.amount, 0);
      int code = -1;
      EXPECT_EQ(Sharpen(stage, colour ? eColorDepthRGB24 : eColorDepthGray8, 13, page, &code), page)
          << row.radius << " " << row.amount << " " << row.lines;
      EXPECT_EQ(code, 0);
    }
  }
  // Inactive, the stage hands out the next receiver's own buffer.
  auto stage = Sharp(0, 1, 0);
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  ASSERT_EQ(stage.OpenPage(MakeHeader(eColorDepthGray8, 8)).code, 0);
  unsigned char* line = stage.GetLine();
  std::fill(line, line + 8, 7);
  ASSERT_EQ(stage.SubmitLine().code, 0);
  EXPECT_EQ(receiver.Line(0), std::vector<std::uint8_t>(8, 7));
  stage.CancelPage();
}

TEST(Sharp, FlatPagesAndChannelExtremesStay) {
  for (std::uint8_t value : {0, 77, 255}) {
    for (bool colour : {false, true}) {
      const Lines page = Flat(20, 9, colour ? 3 : 1, value);
      auto stage = Sharp(2, 10, 0);
      EXPECT_EQ(Sharpen(stage, colour ? eColorDepthRGB24 : eColorDepthGray8, 20, page), page) << int{value};
    }
  }
  // A black pixel among gray ones would brighten but has no channel to scale; a white
  // one among dark ones would darken but has no complement to scale.
  Lines page = Flat(9, 9, 3, 60);
  std::fill_n(page[4].begin() + 12, 3, 0);
  Lines bright = Flat(9, 9, 3, 200);
  std::fill_n(bright[4].begin() + 12, 3, 255);
  auto a = Sharp(1, 5, 0);
  auto b = Sharp(1, 5, 0);
  const Lines darkOut = Sharpen(a, eColorDepthRGB24, 9, page);
  const Lines brightOut = Sharpen(b, eColorDepthRGB24, 9, bright);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(darkOut[4][12 + c], 0);
    EXPECT_EQ(brightOut[4][12 + c], 255);
  }
  // A brightened pixel keeps the ratios of its channels: 40, 80, 120 among darker ones.
  Lines hue = Flat(9, 9, 3, 30);
  hue[4][12] = 40;
  hue[4][13] = 80;
  hue[4][14] = 120;
  auto c = Sharp(1, 1, 0);
  const Lines hueOut = Sharpen(c, eColorDepthRGB24, 9, hue);
  const int m = hueOut[4][14];
  ASSERT_GT(m, 120);
  EXPECT_EQ(hueOut[4][12], 40 * m / 120);
  EXPECT_EQ(hueOut[4][13], 80 * m / 120);
}

TEST(Sharp, RefusesWhatItCannotComputeWithoutOpeningDownstream) {
  auto ramp = MakeHeader(eColorDepthIndexed, 16);
  ramp.paletteCount = 256;
  for (int i = 0; i < 256; ++i) {
    ramp.palette[i] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i), 0};
  }
  auto notRamp = ramp;
  notRamp.palette[9].red = 10;
  auto shortRamp = ramp;
  shortRamp.paletteCount = 255;
  struct Row {
    ImageTransferHeader header;
    FilterSharpOptions options;
    int code;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Row rows[] = {
      {ramp, {1, 1, 0}, 0},
      {ramp, {0, 0, 0}, 0},
      {notRamp, {1, 1, 0}, 1041},
      {notRamp, {0, 0, 0}, 1041},  // refused also when it would pass through
      {shortRamp, {1, 1, 0}, 1041},
      {MakeHeader(eColorDepthBW, 16), {1, 1, 0}, 1041},
      {MakeHeader(eColorDepthGray16, 16), {1, 1, 0}, 1041},
      {MakeHeader(eColorDepthRGB48, 16), {1, 1, 0}, 1041},
      {MakeHeader(eColorDepthGray8, 0), {1, 1, 0}, 1041},
      {MakeHeader(eColorDepthGray8, 16), {-2, 1, 0}, 1041},    // the kernel radius would wrap
      {MakeHeader(eColorDepthGray8, 16), {nan, 1, 0}, 1041},
      {MakeHeader(eColorDepthGray8, 16), {1, nan, 0}, 1041},
      {MakeHeader(eColorDepthGray8, 16), {40, 1, 0}, 1041},    // 10 x S beyond 16 bits
      {MakeHeader(eColorDepthGray8, 16), {5, 2000, 0}, 1041},  // the gain's products beyond 32 bits
      {MakeHeader(eColorDepthGray8, 16), {1, 1, -1}, 1041},
      {MakeHeader(eColorDepthGray8, 16), {5, 50, 50}, 0},      // the largest values the SDK passes
      {MakeHeader(eColorDepthGray8, 16), {1, 1, 1000}, 0},     // cores every difference
  };
  for (const Row& row : rows) {
    CFilterSharp stage;
    stage.options = row.options;
    CaptureReceiver receiver;
    stage.SetReceiver(&receiver);
    EXPECT_EQ(stage.OpenPage(row.header).code, row.code == 0 ? 0 : FilterErrorCode(row.code))
        << row.header.colorDepth << " " << row.options.radius << " " << row.options.amount;
    EXPECT_EQ(receiver.Count(Call::OpenPage), row.code == 0 ? 1 : 0);
    stage.CancelPage();
  }
}

TEST(Sharp, CancelledPageSendsNothingHeldAndTheNextPageStartsClean) {
  const Lines page = Noise(12, 10, 1, 4);
  auto stage = Sharp(2, 2, 0);
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  ASSERT_EQ(stage.OpenPage(MakeHeader(eColorDepthGray8, 12)).code, 0);
  for (int y = 0; y < 5; ++y) {
    std::copy(page[static_cast<std::size_t>(y)].begin(), page[static_cast<std::size_t>(y)].end(), stage.GetLine());
    ASSERT_EQ(stage.SubmitLine().code, 0);
  }
  EXPECT_EQ(receiver.LineCount(), 2);  // r = 3 lines held
  ASSERT_EQ(stage.CancelPage().code, 0);
  EXPECT_EQ(receiver.Count(Call::SubmitLine), 2);
  EXPECT_EQ(Sharpen(stage, eColorDepthGray8, 12, page), Reference(page, 12, false, 2, 2, 0));
}

// ImageMagick's unsharp mask as the oracle, with the same kernel half-width r, the sigma
// of our weights exp(-i^2 / radius^2) (radius / sqrt 2), the same gain and the same
// threshold as a fraction of 255. Differences: our weights are rounded to hundredths,
// the low-pass is truncated to whole levels in both passes, ImageMagick samples its
// Gaussian more finely (which matters at a sigma below 1), and our coring is soft (a
// difference above the threshold moves by amount x (difference - threshold), where
// ImageMagick's moves by amount x difference). The tolerance is 4 levels at the page's
// edges of 100 levels, plus amount x threshold with coring. Colour pages use neutral
// pixels, where our lightness scaling and ImageMagick's per-channel mask agree.
TEST(Sharp, AgreesWithImageMagickUnsharp) {
  if (!qx::testing::HaveProgram("convert")) GTEST_SKIP() << "ImageMagick is not installed";
  struct Row {
    double radius, amount;
    int threshold;
  };
  const Row rows[] = {{1, 1, 0}, {2, 2, 0}, {5, 0.5, 0}, {1.5, 1, 3}};
  const int width = 48, length = 40;
  // A smooth page with a few edges: a gradient, a dark bar and a bright square.
  Lines gray(static_cast<std::size_t>(length), std::vector<std::uint8_t>(static_cast<std::size_t>(width)));
  for (int y = 0; y < length; ++y) {
    for (int x = 0; x < width; ++x) {
      int v = 60 + 3 * x + y;
      if (x >= 20 && x < 24) v = 40;
      if (y >= 10 && y < 18 && x >= 30 && x < 38) v = 210;
      gray[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(v);
    }
  }
  Lines neutral(gray.size());
  for (std::size_t y = 0; y < gray.size(); ++y) {
    for (std::uint8_t v : gray[y]) neutral[y].insert(neutral[y].end(), {v, v, v});
  }
  for (const Row& row : rows) {
    const int r = CFilterSharp::KernelRadius(row.radius);
    const std::string options = "-unsharp " + std::to_string(r) + "x" +
                                std::to_string(row.radius / std::sqrt(2.0)) + "+" + std::to_string(row.amount) + "+" +
                                std::to_string(row.threshold / 255.0);
    const int tolerance = 4 + static_cast<int>(std::ceil(row.amount * row.threshold));
    for (bool colour : {false, true}) {
      const Lines& page = colour ? neutral : gray;
      const ColorDepthType depth = colour ? eColorDepthRGB24 : eColorDepthGray8;
      auto stage = Sharp(row.radius, row.amount, row.threshold);
      std::vector<std::uint8_t> in, out;
      for (const auto& line : page) in.insert(in.end(), line.begin(), line.end());
      for (const auto& line : Sharpen(stage, depth, width, page)) out.insert(out.end(), line.begin(), line.end());
      const auto expected = qx::testing::Magick(qx::testing::LinesToRaster(depth, width, in), options);
      ASSERT_FALSE(expected.pixels.empty());
      EXPECT_EQ(qx::testing::CompareRasters(qx::testing::LinesToRaster(depth, width, out), expected, tolerance), "")
          << options << (colour ? " colour" : " gray") << " tolerance " << tolerance;
    }
  }
}

FilterContractCase SharpCase(ColorDepthType depth) {
  return {depth == eColorDepthGray8 ? "SharpGray" : "SharpColour",
          [] {
            auto stage = std::make_unique<CFilterSharp>();
            stage->options = {1, 2, 0};
            return std::unique_ptr<CFilter>(std::move(stage));
          },
          MakeHeader(depth, 40, 12),
          12,
          MakeHeader(eColorDepthBW, 40, 12),
          1041};
}

INSTANTIATE_TEST_SUITE_P(Sharp, FilterContract,
                         ::testing::Values(SharpCase(eColorDepthGray8), SharpCase(eColorDepthRGB24)),
                         qx::testing::FilterContractName);

}  // namespace
}  // namespace QX
