/*
 * Checks the depth conversion stage from both ends: which converters it links, read through
 * ChainNames, and what bytes, headers and calls arrive at a CaptureReceiver. Pages come from a
 * ScriptedSource placed in front of the stage or from FeedPage, which drives the stage directly.
 * One table-driven test covers the depth pairs, smaller ones pin exact sample values, refusals and
 * the hand-over of options, and the shared FilterContract suite runs on three chains. The names
 * are filled in when a page is opened, so they can be compared only after OpenPage.
 */
#include "filters/filter_color_depth.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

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
using qx::testing::MakeHeader;

// An empty list gives an empty string, which is what a pass-through is compared with.
std::string Join(const std::vector<std::string>& names) {
  std::ostringstream out;
  for (std::size_t i = 0; i < names.size(); ++i) out << (i ? ", " : "") << names[i];
  return out.str();
}

// The chains by input depth (rows 1..6) and target (columns 1..6); B is the
// black-and-white converter, "=" a pass-through.
const char* const kChains[6][6] = {
    {"=", "BwToGray", "BwToGray, GrayToColor", "BwToGray, GrayToColor, ColorToIndexedColor", "BwToGray, 8To16Bit",
     "BwToGray, GrayToColor, 8To16Bit"},
    {"B", "=", "GrayToColor", "GrayToColor, ColorToIndexedColor", "8To16Bit", "GrayToColor, 8To16Bit"},
    {"ColorToGray, B", "ColorToGray", "=", "ColorToIndexedColor", "ColorToGray, 8To16Bit", "8To16Bit"},
    {"IndexedColorToColor, ColorToGray, B", "IndexedColorToColor, ColorToGray", "IndexedColorToColor", "=",
     "IndexedColorToColor, ColorToGray, 8To16Bit", "IndexedColorToColor, 8To16Bit"},
    {"16To8Bit, B", "16To8Bit", "16To8Bit, GrayToColor", "16To8Bit, GrayToColor, ColorToIndexedColor", "=",
     "GrayToColor"},
    {"ColorToGray, 16To8Bit, B", "ColorToGray, 16To8Bit", "16To8Bit", "16To8Bit, ColorToIndexedColor", "ColorToGray",
     "="},
};

// Indexed targets need a palette, since the converter refuses a count of 0. Black and white in the
// first two entries of both tables are enough; the other targets ignore them.
void SetPalette(FilterColorDepthOptions& options) {
  options.matchPalette[0] = options.palette[0] = {0, 0, 0, 0};
  options.matchPalette[1] = options.palette[1] = {255, 255, 255, 0};
  options.paletteCount = 2;
}

// Runs 72 combinations: 6 input depths by 6 targets by 2 black-and-white methods. Each gets a
// fresh stage, so no converter state carries over from one pair to the next.
TEST(ColorDepth, BuildsTheChainOfEveryDepthPairAndDeliversTheTarget) {
  for (int bw = 0; bw <= 1; ++bw) {
    for (int in = 1; in <= 6; ++in) {
      for (int target = 1; target <= 6; ++target) {
        CFilterColorDepth stage;
        stage.options.colorDepth = target;
        stage.options.bwConversion = bw;
        // The adaptive converter rejects some versions, 7 among them, so the runs with bw at 1
        // need one it accepts.
        stage.options.adaptiveVersion = 2006;
        SetPalette(stage.options);
        CaptureReceiver receiver;
        // A width of 21 is no multiple of 8, so a black-and-white line ends in a partly used byte.
        qx::testing::ScriptedSource source(static_cast<ColorDepthType>(in), 21, 3);
        source.Header().paletteCount = 256;
        source.SetReceiver(&stage);
        stage.SetReceiver(&receiver);
        ASSERT_EQ(source.OpenPage(0).code, 0) << in << " to " << target;
        std::string expected = kChains[in - 1][target - 1];
        // Only a final B is the placeholder. BwToGray starts with the same letter but ends in y,
        // so it is left alone. Input 3 to target 1 with bw at 0 turns "ColorToGray, B" into
        // "ColorToGray, GrayToBwThreshold".
        if (expected.back() == 'B') {
          expected.replace(expected.size() - 1, 1, bw == 0 ? "GrayToBwThreshold" : "GrayToBwAdaptive");
        }
        EXPECT_EQ(Join(stage.ChainNames()), expected == "=" ? "" : expected) << in << " to " << target;
        // The loop has no body because SendLine does the work; it ends at the first state other
        // than a sent line, and the line count below shows that all 3 arrived.
        while (source.SendLine().state == eTransferLineSent) {
        }
        ASSERT_EQ(source.SendFlush().code, 0);
        ASSERT_EQ(source.ClosePage().code, 0);
        // The receiver must see the header as rewritten by the chain, with the target depth
        // instead of the input depth.
        EXPECT_EQ(receiver.Headers().at(0).colorDepth, target);
        EXPECT_EQ(receiver.LineCount(), 3);
        EXPECT_EQ(receiver.LineBytes(), static_cast<std::size_t>(LineBytes(target, 21)));
      }
    }
  }
}

TEST(ColorDepth, ThePassThroughInvolvesNoConverter) {
  CFilterColorDepth stage;
  stage.options.colorDepth = eColorDepthRGB24;
  CaptureReceiver receiver;
  qx::testing::ScriptedSource source(eColorDepthRGB24, 9, 4);
  source.SetReceiver(&stage);
  stage.SetReceiver(&receiver);
  ASSERT_EQ(qx::testing::RunDocument(source).code, 0);
  // With equal depths the receiver itself is the chain head, so the page has to arrive byte for
  // byte.
  EXPECT_EQ(receiver.Bytes(), source.ExpectedPage());
  EXPECT_TRUE(stage.ChainNames().empty());
}

TEST(ColorDepth, FortyEightBitColourReachesEightBitGrayThroughSixteenBitGray) {
  CFilterColorDepth stage;
  stage.options.colorDepth = eColorDepthGray8;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  // Two pixels of three 16-bit samples take 2 x 3 x 2 = 12 bytes. The first is white, the second
  // pure green, so the second result depends on the green weight alone.
  std::vector<std::uint8_t> line(12);
  const std::uint16_t samples[6] = {65535, 65535, 65535, 0, 65535, 0};
  // The samples are copied in the byte order of the machine, not in a fixed one.
  std::memcpy(line.data(), samples, sizeof samples);
  ASSERT_EQ(FeedPage(stage, MakeHeader(eColorDepthRGB48, 2), {line}).code, 0);
  // 65519 and (65535 x 2404 + 2048) >> 12 = 38463, then rounded to 8 bits.
  EXPECT_EQ(receiver.Bytes(), (std::vector<std::uint8_t>{255, 150}));
}

TEST(ColorDepth, BlackAndWhiteReachesFortyEightBitColour) {
  CFilterColorDepth stage;
  stage.options.colorDepth = eColorDepthRGB48;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  // In 0x80 only the top bit is set, so the first pixel is white and the second black.
  ASSERT_EQ(FeedPage(stage, MakeHeader(eColorDepthBW, 2), {{0x80}}).code, 0);
  std::vector<std::uint8_t> expected(12, 0);
  // White comes out as 65280, which is 255 x 256, and not as 65535: the widening step moves the
  // 8-bit value up and leaves the low byte at zero.
  const std::uint16_t white[3] = {65280, 65280, 65280};
  std::memcpy(expected.data(), white, sizeof white);
  EXPECT_EQ(receiver.Bytes(), expected);
}

// Initialize finds no case for these targets, so the page is refused before the receiver hears of
// it. The later calls then meet a null head: GetLine gives null, and CancelPage succeeds without
// being forwarded.
TEST(ColorDepth, RefusesTargetsOutsideTheDepthsAndOpensNothing) {
  for (std::int32_t target : {0, 7, -1}) {
    CFilterColorDepth stage;
    stage.options.colorDepth = target;
    CaptureReceiver receiver;
    stage.SetReceiver(&receiver);
    EXPECT_EQ(stage.OpenPage(MakeHeader(eColorDepthRGB24, 8)).code, FilterErrorCode(1030)) << target;
    EXPECT_EQ(receiver.Count(Call::OpenPage), 0);
    EXPECT_EQ(stage.GetLine(), nullptr);
    EXPECT_EQ(stage.CancelPage().code, 0);
    EXPECT_EQ(receiver.Count(Call::CancelPage), 0);
  }
  // An input depth outside 1..6 has no chain either.
  CFilterColorDepth stage;
  stage.options.colorDepth = eColorDepthGray8;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  // Here the target is valid and the refusal comes from ConvertToGray, which has no case for input
  // 9.
  EXPECT_EQ(stage.OpenPage(MakeHeader(static_cast<ColorDepthType>(9), 8)).code, FilterErrorCode(1030));
}

// The depths are valid, so Initialize succeeds and the refusal comes from a converter while the
// page is being opened. Its own code must come back unchanged, not 1030, and the receiver must
// never be opened.
TEST(ColorDepth, ConvertersReportTheirOwnFailuresThroughTheChain) {
  CFilterColorDepth stage;
  stage.options.colorDepth = eColorDepthBW;
  stage.options.bwConversion = 1;
  stage.options.adaptiveVersion = 7;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  EXPECT_EQ(stage.OpenPage(MakeHeader(eColorDepthRGB24, 8)).code, FilterErrorCode(1053));
  // The same stage is opened again after the failure, so this also checks that a new chain
  // replaces the old one.
  stage.options.colorDepth = eColorDepthIndexed;
  stage.options.paletteCount = 0;
  EXPECT_EQ(stage.OpenPage(MakeHeader(eColorDepthRGB24, 8)).code, FilterErrorCode(1066));
  EXPECT_EQ(receiver.Count(Call::OpenPage), 0);
}

TEST(ColorDepth, HandsItsSettingsToTheConverters) {
  CFilterColorDepth stage;
  stage.options.colorDepth = eColorDepthBW;
  stage.options.threshold = 50;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  // With the threshold at 50, gray 50 turns black and 51 white, so the bits are 0 and 1 from the
  // top, which makes 0x40. The limit itself counts as black.
  ASSERT_EQ(FeedPage(stage, MakeHeader(eColorDepthGray8, 2), {{50, 51}}).code, 0);
  EXPECT_EQ(receiver.Bytes(), (std::vector<std::uint8_t>{0x40}));
  // Options changed between pages take effect at the next page.
  stage.options.threshold = 200;
  ASSERT_EQ(FeedPage(stage, MakeHeader(eColorDepthGray8, 2), {{50, 51}}).code, 0);
  // Both values now lie below 200, so no bit is set. The single byte also shows that Bytes covers
  // the latest page only.
  EXPECT_EQ(receiver.Bytes(), (std::vector<std::uint8_t>{0x00}));
}

// Describes one run of the shared suite. The refused page has depth 0, which matches no target
// used below and so cannot slip through as a pass-through.
FilterContractCase Case(const char* name, ColorDepthType in, std::int32_t target) {
  return {.name = name,
          .make =
              [target] {
                auto s = std::make_unique<CFilterColorDepth>();
                s->options.colorDepth = target;
                s->options.adaptiveVersion = 2006;
                SetPalette(s->options);
                return s;
              },
          .page = MakeHeader(in, 23),
          .lines = 4,
          .refused = MakeHeader(static_cast<ColorDepthType>(0), 23),
          .refusedRow = 1030};
}

// The three pairs give chains of 2, 3 and 3 converters, for example 16To8Bit, GrayToColor,
// ColorToIndexedColor for the second, so the contract is tested across several links. The first
// uses the threshold method, as bwConversion keeps its default of 0.
INSTANTIATE_TEST_SUITE_P(ColorDepth, FilterContract,
                         ::testing::Values(Case("ColourToBw", eColorDepthRGB24, eColorDepthBW),
                                           Case("Gray16ToIndexed", eColorDepthGray16, eColorDepthIndexed),
                                           Case("BwToColour48", eColorDepthBW, eColorDepthRGB48)),
                         qx::testing::FilterContractName);

}  // namespace
}  // namespace QX
