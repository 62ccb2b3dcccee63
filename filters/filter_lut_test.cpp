/*
 * Plays small pages through the look-up stage and checks both the tables it builds and the bytes
 * it passes on. Table checks need only OpenPage, which fills the tables from the options, and end
 * with CancelPage so that the same stage can open again with other options. Checks on pixels go
 * through Play or FeedPage and read the result from a CaptureReceiver placed behind the stage.
 * Tables wider than 8 bits bring in random values drawn from the constructor's seed, so tests that
 * compare exact bytes use 8 bits or a fixed seed.
 */
#include "filters/filter_lut.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "testing/capture_receiver.h"
#include "testing/filter_contract.h"
#include "testing/line_feeder.h"
#include "testing/scripted_source.h"

namespace QX {
namespace {

using qx::testing::Call;
using qx::testing::CaptureReceiver;
using qx::testing::FilterContract;
using qx::testing::FilterContractCase;
using qx::testing::MakeHeader;

// Refusals are compared as FilterErrorCode of this row, for a wrong depth and a wrong table width
// alike.
constexpr int kInvalidRow = 1024;

// Plays a page of `depth` through a LUT stage with `options` and the given seed.
std::vector<std::uint8_t> Play(const FilterLutOptions& options, ColorDepthType depth, std::uint32_t seed,
                               std::vector<std::uint8_t>* input = nullptr, int width = 300) {
  CFilterLut stage(seed);
  stage.options = options;
  CaptureReceiver receiver;
  qx::testing::ScriptedSource source(depth, width, 3);
  // The chain is source, stage, receiver, and must be linked before RunDocument starts to push
  // lines.
  source.SetReceiver(&stage);
  stage.SetReceiver(&receiver);
  // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and this function
  // returns one.
  EXPECT_EQ(qx::testing::RunDocument(source).code, 0);
  if (input) *input = source.ExpectedPage();
  return receiver.Bytes();
}

TEST(LUT, DefaultOptionsAreDisabledAndEachChangeEnablesThem) {
  FilterLutOptions options;
  EXPECT_TRUE(options.IsDisabled());
  // This float differs from 1 by a few units in the last place, so the comparison with the neutral
  // gamma has to allow a small tolerance.
  options.gamma = 1.0000005f;
  EXPECT_TRUE(options.IsDisabled());
  // Each change is made to fresh options, so one setting alone must be enough to enable the stage.
  const auto changed = [](auto change) {
    FilterLutOptions o;
    change(o);
    return o.IsDisabled();
  };
  EXPECT_FALSE(changed([](FilterLutOptions& o) { o.whitePoint = 254; }));
  EXPECT_FALSE(changed([](FilterLutOptions& o) { o.blackPoint = 1; }));
  EXPECT_FALSE(changed([](FilterLutOptions& o) { o.invert = true; }));
  EXPECT_FALSE(changed([](FilterLutOptions& o) { o.channelGamma[2] = 1.1f; }));
  EXPECT_FALSE(changed([](FilterLutOptions& o) { o.brightness = 1; }));
  EXPECT_FALSE(changed([](FilterLutOptions& o) { o.contrast = -1; }));
}

// An 8-bit table has one entry for each byte value, so no random low bits can shift the result and
// whole pages can be compared byte for byte.
TEST(LUT, WithEightBitsTheIdentityAndTheInversionAreExact) {
  FilterLutOptions options;
  options.bits = 8;
  for (ColorDepthType depth : {eColorDepthGray8, eColorDepthRGB24}) {
    std::vector<std::uint8_t> input;
    EXPECT_EQ(Play(options, depth, 1, &input), input);
    FilterLutOptions invert = options;
    invert.invert = true;
    std::vector<std::uint8_t> inverted = Play(invert, depth, 1, &input);
    // The subtraction is done in int, hence the cast back; 0 becomes 255 and 200 becomes 55.
    for (std::uint8_t& v : input) v = static_cast<std::uint8_t>(255 - v);
    EXPECT_EQ(inverted, input);
  }
}

TEST(LUT, TheCurveFollowsPointsGammaAndContrast) {
  CFilterLut stage(1);
  stage.options.bits = 8;
  stage.options.blackPoint = 50;
  stage.options.whitePoint = 150;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  ASSERT_EQ(stage.OpenPage(MakeHeader(eColorDepthGray8, 4)).code, 0);
  const std::vector<std::uint8_t>& t = stage.Table(0);
  EXPECT_EQ(t[0], 0);
  EXPECT_EQ(t[50], 0);
  EXPECT_EQ(t[100], 128);  // (100 - 50) / 100 = 0.5 -> 128
  EXPECT_EQ(t[150], 255);
  EXPECT_EQ(t[200], 255);
  // The page is ended before the options are replaced; the new ones take effect at the next
  // OpenPage.
  stage.CancelPage();

  // Contrast 99: nearly a step at the middle (slope about 127).
  stage.options = FilterLutOptions{};
  stage.options.bits = 8;
  stage.options.contrast = 99;
  ASSERT_EQ(stage.OpenPage(MakeHeader(eColorDepthGray8, 4)).code, 0);
  // 126/255 lies about 0.0059 below the middle, which a slope of 127 turns into -0.75, past the
  // -0.5 that reaches black. Entry 129 lies as far above and clips to white, while 127 and 128 are
  // still on the slope and are not checked.
  EXPECT_EQ(stage.Table(0)[126], 0);
  EXPECT_EQ(stage.Table(0)[129], 255);
  stage.CancelPage();

  // Gamma 2 on channel 1 only: sqrt(0.25) = 0.5.
  stage.options = FilterLutOptions{};
  stage.options.bits = 10;
  stage.options.channelGamma[1] = 2.0f;
  ASSERT_EQ(stage.OpenPage(MakeHeader(eColorDepthRGB24, 4)).code, 0);
  EXPECT_EQ(stage.Table(0).size(), 1024u);
  EXPECT_EQ(stage.Table(0)[1023], 255);
  // The index is a quarter of 1023 rounded to the nearest entry, 256. The square root of 256/1023
  // is 0.5002, times 255 is 127.6, which rounds to 128.
  EXPECT_EQ(stage.Table(1)[(1023 + 2) / 4], 128);
  stage.CancelPage();
}

// Entries whose product with 255 falls on a half in single precision round up.
TEST(LUT, EntriesOnAHalfRoundUp) {
  struct Row {
    int bits;
    int whitePoint;
    int entry;
    int expected;
  };
  // With black at 0 the products are 140/200 * 255 = 178.5, 100/200 * 255 = 127.5 and, for 12
  // bits, 1820/4095 * 255 = 113.33, then 113.33/200 * 255 = 144.5. Truncation or rounding half to
  // even would miss at least one of them.
  for (const Row& row : {Row{8, 200, 140, 179}, Row{12, 200, 1820, 145}, Row{8, 200, 100, 128}}) {
    CFilterLut stage(1);
    stage.options.bits = row.bits;
    stage.options.whitePoint = row.whitePoint;
    CaptureReceiver receiver;
    stage.SetReceiver(&receiver);
    ASSERT_EQ(stage.OpenPage(MakeHeader(eColorDepthGray8, 4)).code, 0);
    EXPECT_EQ(stage.Table(0)[static_cast<std::size_t>(row.entry)], row.expected)
        << "bits " << row.bits << " entry " << row.entry;
    stage.CancelPage();
  }
}

// Each channel of a pixel is looked up in its own table.
TEST(LUT, EachChannelUsesItsOwnGamma) {
  FilterLutOptions options;
  options.bits = 8;
  options.channelGamma[0] = 0.5f;
  options.channelGamma[1] = 2.0f;
  options.channelGamma[2] = 3.0f;
  CFilterLut stage(1);
  stage.options = options;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  std::vector<std::uint8_t> rgb(3 * 256);
  // Pixel i carries the value i in all three channels, so differences between the output channels
  // can come only from their tables.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i / 3);
  ASSERT_EQ(qx::testing::FeedPage(stage, MakeHeader(eColorDepthRGB24, 256), {rgb}).code, 0);
  const std::vector<std::uint8_t> out = receiver.Bytes();
  ASSERT_EQ(out.size(), rgb.size());
  // With 8 bits the look-up is exact: channel c of value v is the curve v^(1/g_c).
  for (int v = 0; v < 256; ++v) {
    for (int c = 0; c < 3; ++c) {
      const double x = std::pow(v / 255.0, 1.0 / options.channelGamma[c]);
      // The tolerance of one level leaves room for rounding to a byte, which alone accounts for up
      // to half a level.
      ASSERT_NEAR(out[static_cast<std::size_t>(3 * v + c)], x * 255.0, 1.0) << "value " << v << " channel " << c;
    }
  }
  // For value 64 the three curves give about 16, 128 and 161, far enough apart to show a table
  // used for the wrong channel.
  EXPECT_NE(out[3 * 64], out[3 * 64 + 1]);
  EXPECT_NE(out[3 * 64 + 1], out[3 * 64 + 2]);
}

// Ten input levels are stretched over the full output range, about 25 output levels for each, so a
// different draw below one input level shows in the bytes. The default table width is kept here
// because 8 bits would hide the seed.
TEST(LUT, AnInjectedSeedReproducesThePageAndTheRandomBitsSpreadSteepCurves) {
  FilterLutOptions steep;
  steep.blackPoint = 100;
  steep.whitePoint = 110;
  const std::vector<std::uint8_t> a = Play(steep, eColorDepthGray8, 42);
  EXPECT_EQ(Play(steep, eColorDepthGray8, 42), a);
  EXPECT_NE(Play(steep, eColorDepthGray8, 43), a);
}

TEST(LUT, AllThreeChannelsOfAPixelShareOneRandomValue) {
  FilterLutOptions steep;
  steep.blackPoint = 100;
  steep.whitePoint = 110;
  CFilterLut stage(7);
  stage.options = steep;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  // 104 lies inside the ramp from 100 to 110, at about 0.4 of the output range. A value outside it
  // would clip to 0 or 255 and hide the random part.
  std::vector<std::uint8_t> gray(300, 104), rgb(900, 104);
  ASSERT_EQ(qx::testing::FeedPage(stage, MakeHeader(eColorDepthRGB24, 300), {rgb}).code, 0);
  const std::vector<std::uint8_t> out = receiver.Bytes();
  // Equal channels alone would also result from a stage that draws nothing, so at least one pixel
  // must differ from the first.
  bool spread = false;
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(out[3 * i], out[3 * i + 1]);
    ASSERT_EQ(out[3 * i], out[3 * i + 2]);
    spread = spread || out[3 * i] != out[0];
  }
  EXPECT_TRUE(spread);
}

TEST(LUT, RefusesDepthsAndTableWidthsItCannotServe) {
  CFilterLut stage(1);
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  for (ColorDepthType depth : {eColorDepthBW, eColorDepthIndexed, eColorDepthGray16, eColorDepthRGB48}) {
    EXPECT_EQ(stage.OpenPage(MakeHeader(depth, 8)).code, FilterErrorCode(kInvalidRow));
  }
  // The depth is a valid one here, so only the table width can cause the refusal; 7 and 17 sit
  // just outside the accepted 8 to 16.
  for (std::int32_t bits : {-1, 0, 7, 17, 31}) {
    stage.options.bits = bits;
    EXPECT_EQ(stage.OpenPage(MakeHeader(eColorDepthGray8, 8)).code, FilterErrorCode(kInvalidRow)) << bits;
  }
  // A refused page must not be opened at the next receiver, and the refusals must leave the stage
  // able to open the valid page that follows.
  EXPECT_EQ(receiver.Count(Call::OpenPage), 0);
  stage.options.bits = 16;
  ASSERT_EQ(stage.OpenPage(MakeHeader(eColorDepthGray8, 8)).code, 0);
  EXPECT_EQ(stage.Table(0).size(), 65536u);
  stage.CancelPage();
}

TEST(LUT, WhitePointOnBlackPointIsAStepThere) {
  CFilterLut stage(1);
  stage.options.bits = 8;
  // Equal points make the span between them zero, so the usual division by it has no result; the
  // table must still be a clean step, with the shared point itself black.
  stage.options.blackPoint = stage.options.whitePoint = 100;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  ASSERT_EQ(stage.OpenPage(MakeHeader(eColorDepthGray8, 8)).code, 0);
  EXPECT_EQ(stage.Table(0)[100], 0);
  EXPECT_EQ(stage.Table(0)[101], 255);
  EXPECT_EQ(stage.Table(0)[0], 0);
  EXPECT_EQ(stage.Table(0)[255], 255);
  stage.CancelPage();
}

// The factory returns a new stage at each call. The designated initializers have to stay in the
// order in which FilterContractCase declares its fields.
FilterContractCase Case() {
  return {.name = "LUT",
          .make =
              [] {
                auto s = std::make_unique<CFilterLut>(5);
                s->options.bits = 8;  // exact: pages come out alike whatever the draws
                s->options.gamma = 1.8f;
                return s;
              },
          .page = MakeHeader(eColorDepthRGB24, 27),
          .lines = 4,
          .refused = MakeHeader(eColorDepthBW, 27),
          .refusedRow = kInvalidRow};
}

// Runs the parameterized FilterContract tests on this stage, in addition to the tests above.
INSTANTIATE_TEST_SUITE_P(LUT, FilterContract, ::testing::Values(Case()), qx::testing::FilterContractName);

}  // namespace
}  // namespace QX
