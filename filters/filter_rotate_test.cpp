/*
 * Checks the streaming rotation against a plain version that has the whole page in memory.
 * Reference computes the output box and samples each pixel with the same float arithmetic as the
 * stage, so the two can be compared byte for byte although the stage keeps just a ring of recent
 * lines. A libvips run gives an independent view of direction and offsets, within a tolerance. The
 * remaining tests cover refusals at OpenPage, a ring that is too shallow, pages that end early and
 * the shared contract.
 */
#include "filters/filter_rotate.h"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "testing/capture_receiver.h"
#include "testing/filter_contract.h"
#include "testing/filter_oracle.h"
#include "testing/page_pattern.h"
#include "testing/scripted_source.h"

namespace {

using qx::testing::CaptureReceiver;
using qx::testing::FilterContract;
using qx::testing::PageHeader;
using qx::testing::PlayThrough;

// Lines are packed, width times pixel bytes apart, in the layout the receiver's collected bytes
// are compared in.
struct Turned {
  int width = 0, length = 0;
  std::vector<std::uint8_t> bytes;
};

// The turned page from the rule, with the whole page at hand: output pixel (x, y) is
// input pixel (round(Y sin + X cos), round(-X sin + Y cos)) of (X, Y) = (x, y) + offset,
// white outside the page.
Turned Reference(const std::vector<std::uint8_t>& page, int W, int L, int pixelBytes, float angle) {
  // Computed in double and then narrowed to float, as the stage does; keeping doubles here could
  // move a rounding position and break the exact comparison.
  const float c = static_cast<float>(std::cos(double{angle}));
  const float s = static_cast<float>(std::sin(double{angle}));
  Turned t;
  // The box is truncated, not rounded: 200 by 400 at 0.1 gives 199.0 + 39.9 = 238.9, so 238, and
  // 20.0 + 398.0 = 417.97, so 417.
  t.width = static_cast<int>(c * static_cast<float>(W) + static_cast<float>(L) * std::fabs(s));
  t.length = static_cast<int>(std::fabs(s) * static_cast<float>(W) + c * static_cast<float>(L));
  // The sign of the angle decides which axis is shifted. For 200 by 400 at 0.1 the x offset is
  // -trunc(39.93 + 0.5) = -40 and y stays 0; at -0.1 the y offset is trunc(-19.97 - 0.5) = -20 and
  // x stays 0.
  const int xOffset = s < 0 ? 0 : -static_cast<int>(double{s * static_cast<float>(L)} + 0.5);
  const int yOffset = s < 0 ? static_cast<int>(double{s * static_cast<float>(W)} - 0.5) : 0;
  t.bytes.assign(static_cast<std::size_t>(t.width) * t.length * pixelBytes, 0xFF);
  for (int y = 0; y < t.length; ++y) {
    const float Y = static_cast<float>(y + yOffset);
    for (int x = 0; x < t.width; ++x) {
      const float X = static_cast<float>(x + xOffset);
      const int sx = QX::roundToInt(Y * s + X * c);
      const int sy = QX::roundToInt(-X * s + Y * c);
      if (sx < 0 || sx >= W || sy < 0 || sy >= L) continue;
      std::copy_n(page.begin() + (static_cast<std::size_t>(sy) * W + sx) * pixelBytes, pixelBytes,
                  t.bytes.begin() + (static_cast<std::size_t>(y) * t.width + x) * pixelBytes);
    }
  }
  return t;
}

TEST(CFilterRotate, TurnsA200By400PageIntoA238By417BoxWithA23LineRing) {
  // The ring has trunc(tan(0.1) x 200 + 3) = trunc(23.07) = 23 lines for either sign, as the stage
  // uses the absolute tangent.
  for (float angle : {-0.1f, 0.1f}) {
    for (QX::ColorDepthType depth : {QX::eColorDepthGray8, QX::eColorDepthRGB24}) {
      QX::CFilterRotate stage;
      stage.m_options.angle = angle;
      CaptureReceiver receiver;
      qx::testing::ScriptedSource source(depth, 200, 400, 3);
      // The length must be announced before the page opens, because the box is computed from it.
      source.Header().length = 400;
      source.SetReceiver(&stage);
      stage.SetReceiver(&receiver);
      ASSERT_EQ(source.OpenPage(0).code, 0);
      EXPECT_EQ(stage.RingLines(), 23);
      while (source.SendLine().state == QX::eTransferLineSent) {
      }
      // This flush sends the rest of the box. The one inside ClosePage then finds all 417 lines
      // sent and adds none.
      ASSERT_EQ(source.SendFlush().code, 0);
      ASSERT_EQ(source.ClosePage().code, 0);
      const auto header = receiver.Headers().back();
      EXPECT_EQ(header.width, 238);
      EXPECT_EQ(header.length, 417);
      ASSERT_EQ(receiver.LineCount(), 417);
      const int pixelBytes = depth == QX::eColorDepthRGB24 ? 3 : 1;
      const Turned expected = Reference(source.ExpectedPage(), 200, 400, pixelBytes, angle);
      EXPECT_EQ(receiver.Bytes(), expected.bytes) << angle << " depth " << depth;
      // The box corners lie outside the page.
      EXPECT_EQ(receiver.Line(0)[0], 0xFF);
      EXPECT_EQ(receiver.Line(416).back(), 0xFF);
    }
  }
}

TEST(CFilterRotate, MatchesTheReferenceOnOtherShapesAndAngles) {
  struct Row {
    int width, length;
    float angle;
  };
  // Each ring is shallower than its page (20 of 31 lines, 10 of 57, 18 of 20, 56 of 64), so every
  // row drops input lines while it still produces output.
  for (const Row& r : {Row{57, 31, 0.3f}, Row{31, 57, -0.25f}, Row{300, 20, 0.05f}, Row{64, 64, -0.7f}}) {
    QX::CFilterRotate stage;
    stage.m_options.angle = r.angle;
    const auto run = PlayThrough(stage, PageHeader(QX::eColorDepthGray8, r.width, r.length), r.length, 5);
    ASSERT_EQ(run.result.code, 0) << r.width << "x" << r.length << " " << r.angle;
    const Turned expected = Reference(run.input, r.width, r.length, 1, r.angle);
    EXPECT_EQ(run.output.width, expected.width);
    EXPECT_EQ(run.lines, expected.bytes) << r.width << "x" << r.length << " " << r.angle;
  }
}

TEST(CFilterRotate, AgreesWithLibvipsAffineOnASmoothPage) {
  if (!qx::testing::HaveProgram("vips")) GTEST_SKIP() << "libvips is not installed";
  const int W = 160, L = 120;
  const float angle = 0.08f;
  qx::testing::Raster page{W, L, 1, {}};
  // The values stay between 27 and 227, so 255 can only be background white; the edge count below
  // depends on that.
  for (int y = 0; y < L; ++y)
    for (int x = 0; x < W; ++x) page.pixels.push_back(static_cast<std::uint8_t>(127.5 + 100 * std::sin(x / 13.0) * std::cos(y / 9.0)));
  QX::CFilterRotate stage;
  stage.m_options.angle = angle;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  ASSERT_EQ(stage.OpenPage(PageHeader(QX::eColorDepthGray8, W, L)).code, 0);
  for (int y = 0; y < L; ++y) {
    // The pointer is fetched for every line because each one goes to another slot of the ring.
    std::copy_n(page.Row(y), W, stage.GetLine());
    ASSERT_EQ(stage.SubmitLine().code, 0);
  }
  ASSERT_EQ(stage.ClosePage().code, 0);
  const auto out = receiver.Headers().back();
  const double c = std::cos(double{angle}), s = std::sin(double{angle});
  const int xOffset = -static_cast<int>(double{static_cast<float>(s) * static_cast<float>(L)} + 0.5);
  char arguments[256];
  // The matrix maps input to output, the inverse of the stage's rule: X = c sx - s sy and Y = s sx
  // + c sy. The output area starts at x = -10, from 0.0799 x 120 = 9.59 plus a half, truncated.
  std::snprintf(arguments, sizeof arguments,
                "'%.9f %.9f %.9f %.9f' --interpolate nearest --background 255 --oarea '%d %d %d %d'", c, -s, s, c,
                xOffset, 0, out.width, out.length);
  const auto theirs = qx::testing::Vips(page, "affine", arguments);
  const auto ours = qx::testing::LinesToRaster(QX::eColorDepthGray8, out.width, receiver.Bytes());
  ASSERT_EQ(theirs.width, ours.width);
  ASSERT_EQ(theirs.height, ours.height);
  // Nearest sampling picks the same or a neighbouring pixel (the two round positions
  // near a half differently); on this page neighbours differ by at most 12 levels.
  // Along the page's edges a pixel may be white on one side only: at most 3 an output
  // line; nowhere else may they differ by more.
  long edge = 0, inside = 0;
  for (std::size_t i = 0; i < ours.pixels.size(); ++i) {
    if (std::abs(int(ours.pixels[i]) - int(theirs.pixels[i])) <= 12) continue;
    ((ours.pixels[i] == 255) != (theirs.pixels[i] == 255) ? edge : inside) += 1;
  }
  EXPECT_EQ(inside, 0);
  EXPECT_LE(edge, 3L * out.length);
}

TEST(CFilterRotate, ReportsAnInputLineTheRingNoLongerHolds) {
  // Far beyond a deskew angle the ring (and the release of a line per flushed output
  // line) cannot keep what the last output lines need: the stage says so instead of
  // sending a wrong line.
  QX::CFilterRotate stage;
  stage.m_options.angle = 1.2f;
  const auto run = PlayThrough(stage, PageHeader(QX::eColorDepthGray8, 5, 5), 5);
  EXPECT_EQ(run.result.code, QX::FilterErrorCode(1023));
}

TEST(CFilterRotate, IsDisabledForWholeTurns) {
  // As floats these turns lie slightly above the exact ones (6.2831855 exceeds two pi by about
  // 2e-7), so the remainder stays below the limit of 1e-6.
  for (float angle : {0.0f, 6.2831855f, -6.2831855f, 12.566371f}) EXPECT_TRUE((QX::FilterRotateOptions{angle}.IsDisabled())) << angle;
  for (float angle : {0.01f, -0.01f, 3.14f}) EXPECT_FALSE((QX::FilterRotateOptions{angle}.IsDisabled())) << angle;
}

TEST(CFilterRotate, RefusesDepthsOpenLengthsAndQuarterTurns) {
  struct Row {
    QX::ColorDepthType depth;
    int length;
    float angle;
  };
  // The float 1.5707964 lies just past a quarter turn, so its cosine is slightly negative. NaN is
  // refused as well, since the stage tests for a cosine that is not above 0 and a comparison with
  // NaN is false.
  const Row rows[] = {{QX::eColorDepthBW, 10, 0.1f},    {QX::eColorDepthGray16, 10, 0.1f},
                      {QX::eColorDepthIndexed, 10, 0.1f}, {QX::eColorDepthGray8, 0, 0.1f},
                      {QX::eColorDepthGray8, -1, -0.1f},  {QX::eColorDepthGray8, 10, 1.5707964f},
                      {QX::eColorDepthGray8, 10, 3.0f},   {QX::eColorDepthGray8, 10, std::nanf("")}};
  for (const Row& r : rows) {
    QX::CFilterRotate stage;
    stage.m_options.angle = r.angle;
    CaptureReceiver receiver;
    stage.SetReceiver(&receiver);
    EXPECT_EQ(stage.OpenPage(PageHeader(r.depth, 40, r.length)).code, QX::FilterErrorCode(1022)) << r.depth;
    EXPECT_EQ(receiver.Count(qx::testing::Call::OpenPage), 0);
  }
}

TEST(CFilterRotate, AShortPageIsCompletedWithWhite) {
  // Announced 400 lines, 100 arrive: the box is still sent in full, and whatever the
  // missing lines would have covered is white.
  QX::CFilterRotate stage;
  stage.m_options.angle = 0.02f;
  CaptureReceiver receiver;
  qx::testing::ScriptedSource source(QX::eColorDepthGray8, 50, 100);
  source.Header().length = 400;
  source.SetReceiver(&stage);
  stage.SetReceiver(&receiver);
  ASSERT_EQ(qx::testing::RunDocument(source).code, 0);
  // The box has 400 lines. 99 leave while the 100 input lines arrive, as trunc(100 x 0.9998) = 99,
  // and the flush adds the other 301.
  ASSERT_EQ(receiver.LineCount(), receiver.Headers().back().length);
  const auto last = receiver.Line(receiver.LineCount() - 1);
  EXPECT_TRUE(std::all_of(last.begin(), last.end(), [](std::uint8_t b) { return b == 0xFF; }));
}

// The negative angle takes the branch that shifts y. The refused page differs in its length of 0,
// as the box cannot be computed without one.
qx::testing::FilterContractCase RotateCase() {
  qx::testing::FilterContractCase c;
  c.name = "Rotate";
  c.make = [] {
    auto stage = std::make_unique<QX::CFilterRotate>();
    stage->m_options.angle = -0.2f;
    return stage;
  };
  c.page = PageHeader(QX::eColorDepthRGB24, 23, 9);
  c.lines = 9;
  c.refused = PageHeader(QX::eColorDepthRGB24, 23, 0);
  c.refusedRow = 1022;
  return c;
}

INSTANTIATE_TEST_SUITE_P(Rotate, FilterContract, ::testing::Values(RotateCase()), qx::testing::FilterContractName);

}  // namespace
