/*
 * Drives each converter as a stage, with a capturing receiver behind it, and checks the bytes,
 * headers and error codes that come out. A table of hand-worked lines covers six of the
 * converters; colour to indexed colour has tests of its own because it needs palettes set first.
 * Further tests cover the refusals, the choice of gray routine and the reuse of the colour table.
 * The contract suite at the end runs all seven through the same shared checks.
 */
#include "filters/pixel_format_converters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "filters/color_to_gray_kernels.h"
#include "testing/capture_receiver.h"
#include "testing/filter_contract.h"
#include "testing/line_feeder.h"
#include "testing/scripted_source.h"

namespace QX {
namespace {

using qx::testing::CaptureReceiver;
using qx::testing::FeedPage;
using qx::testing::FilterContract;
using qx::testing::FilterContractCase;
using qx::testing::Lines;
using qx::testing::MakeHeader;

// Lays 16-bit samples out in the machine's own byte order, the order the converters read and
// write, so the expected bytes hold on any host.
std::vector<std::uint8_t> Words(std::initializer_list<std::uint16_t> words) {
  std::vector<std::uint8_t> bytes(2 * words.size());
  std::memcpy(bytes.data(), std::data(words), bytes.size());
  return bytes;
}

// One line in and the line expected out. `make` is a factory rather than an object, so that a case
// gets a fresh stage, free of state from an earlier page.
struct ConversionCase {
  const char* name;
  std::function<std::unique_ptr<CFilter>()> make;
  ColorDepthType in;
  std::int32_t width;
  std::vector<std::uint8_t> line;
  ColorDepthType out;
  std::vector<std::uint8_t> expected;
};

// The samples sit on the edges of the arithmetic. For 16 to 8 bit, 127 and 128 lie on either side
// of the first rounding step, and 65407 and 65535 on either side of the point where the cap is
// needed. The black/white line is 10 pixels wide, so its second byte is only partly used: 0xC0
// supplies pixels 8 and 9 and its other six bits are ignored.
std::vector<ConversionCase> ConversionCases() {
  auto indexed = [] { return std::make_unique<CFilterIndexedColorToColor>(); };
  return {
      {"16To8Gray",
       [] { return std::make_unique<CFilter16To8Bit>(); },
       eColorDepthGray16,
       6,
       Words({0, 127, 128, 65280, 65407, 65535}),
       eColorDepthGray8,
       {0, 0, 1, 255, 255, 255}},
      {"16To8Colour",
       [] { return std::make_unique<CFilter16To8Bit>(); },
       eColorDepthRGB48,
       1,
       Words({383, 384, 65535}),
       eColorDepthRGB24,
       {1, 2, 255}},
      {"8To16Gray",
       [] { return std::make_unique<CFilter8To16Bit>(); },
       eColorDepthGray8,
       3,
       {255, 1, 0},
       eColorDepthGray16,
       Words({65280, 256, 0})},
      {"8To16Colour",
       [] { return std::make_unique<CFilter8To16Bit>(); },
       eColorDepthRGB24,
       1,
       {255, 1, 0},
       eColorDepthRGB48,
       Words({65280, 256, 0})},
      {"BwToGray",
       [] { return std::make_unique<CFilterBwToGray>(); },
       eColorDepthBW,
       10,
       {0x80, 0xC0},
       eColorDepthGray8,
       {255, 0, 0, 0, 0, 0, 0, 0, 255, 255}},
      {"ColorToGray",
       [] { return std::make_unique<CFilterColorToGray>(); },
       eColorDepthRGB24,
       4,
       {255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255},
       eColorDepthGray8,
       {255, 76, 150, 29}},
      {"ColorToGray48", [] { return std::make_unique<CFilterColorToGray>(); }, eColorDepthRGB48, 2,
       Words({65535, 65535, 65535, 4096, 0, 0}), eColorDepthGray16, Words({65519, 1224})},
      {"GrayToColor",
       [] { return std::make_unique<CFilterGrayToColor>(); },
       eColorDepthGray8,
       2,
       {7, 200},
       eColorDepthRGB24,
       {7, 7, 7, 200, 200, 200}},
      {"GrayToColor16", [] { return std::make_unique<CFilterGrayToColor>(); }, eColorDepthGray16, 1, Words({4660}),
       eColorDepthRGB48, Words({4660, 4660, 4660})},
      {"IndexedColorToColor", indexed, eColorDepthIndexed, 2, {3, 0}, eColorDepthRGB24, {30, 20, 10, 255, 255, 255}},
  };
}

// One page of one line per case, with the palette filled in for every depth, so that the test also
// shows what a converter does with a palette it has no use for.
TEST(PixelFormatConverters, ConvertTheirSamplesAndAnnounceTheNewDepth) {
  for (const ConversionCase& c : ConversionCases()) {
    std::unique_ptr<CFilter> stage = c.make();
    CaptureReceiver receiver;
    stage->SetReceiver(&receiver);
    ImageTransferHeader header = MakeHeader(c.in, c.width, 1);
    header.palette[3] = {10, 20, 30, 0};  // blue, green, red
    header.paletteCount = 4;
    // Stops at a failed page, since the header lookups below need a page that was opened.
    ASSERT_EQ(FeedPage(*stage, header, {c.line}).code, 0) << c.name;
    EXPECT_EQ(receiver.Bytes(), c.expected) << c.name;
    EXPECT_EQ(receiver.Headers().at(0).colorDepth, c.out) << c.name;
    EXPECT_EQ(receiver.Headers().at(0).width, c.width) << c.name;
    // Only the indexed converter clears the count, as its output no longer refers to a palette;
    // the others pass the incoming 4 on.
    EXPECT_EQ(receiver.Headers().at(0).paletteCount, c.in == eColorDepthIndexed ? 0 : 4) << c.name;
  }
}

// Tries the depths 0 to 7 on every converter. A listed depth must open the receiver once; any
// other must give the converter's own row and leave the receiver unopened.
TEST(PixelFormatConverters, RefuseOtherDepthsWithTheirRows) {
  struct Row {
    std::function<std::unique_ptr<CFilter>()> make;
    std::vector<ColorDepthType> accepted;
    int row;
  };
  const Row rows[] = {
      {[] { return std::make_unique<CFilter16To8Bit>(); }, {eColorDepthGray16, eColorDepthRGB48}, 1102},
      {[] { return std::make_unique<CFilter8To16Bit>(); }, {eColorDepthGray8, eColorDepthRGB24}, 1103},
      {[] { return std::make_unique<CFilterBwToGray>(); }, {eColorDepthBW}, 1011},
      {[] { return std::make_unique<CFilterColorToGray>(); }, {eColorDepthRGB24, eColorDepthRGB48}, 1050},
      {[] { return std::make_unique<CFilterGrayToColor>(); }, {eColorDepthGray8, eColorDepthGray16}, 1009},
      {[] { return std::make_unique<CFilterIndexedColorToColor>(); }, {eColorDepthIndexed}, 1008},
      {[] {
         auto s = std::make_unique<CFilterColorToIndexedColor>();
         // With the default count of 0 the stage would refuse even its proper depth, with the
         // palette row instead of 1010.
         s->paletteCount = 1;
         return s;
       },
       {eColorDepthRGB24},
       1010},
  };
  for (const Row& r : rows) {
    for (int depth = 0; depth <= 7; ++depth) {
      // A new stage and receiver per depth keep the open count at 0 or 1 for the check below.
      std::unique_ptr<CFilter> stage = r.make();
      CaptureReceiver receiver;
      stage->SetReceiver(&receiver);
      const bool accepted =
          std::find(r.accepted.begin(), r.accepted.end(), static_cast<ColorDepthType>(depth)) != r.accepted.end();
      const std::int32_t code = stage->OpenPage(MakeHeader(static_cast<ColorDepthType>(depth), 8)).code;
      EXPECT_EQ(code, accepted ? 0 : FilterErrorCode(r.row)) << r.row << " depth " << depth;
      EXPECT_EQ(receiver.Count(qx::testing::Call::OpenPage), accepted ? 1 : 0);
      // A width that gives no line is refused alike.
      if (accepted) {
        // The row is the same whichever check catches the width: Prepare, where the converter
        // measures its longer output line, or OpenPage, where it measures the input line.
        EXPECT_EQ(stage->OpenPage(MakeHeader(static_cast<ColorDepthType>(depth), 0)).code, FilterErrorCode(r.row));
        EXPECT_EQ(stage->OpenPage(MakeHeader(static_cast<ColorDepthType>(depth), -3)).code, FilterErrorCode(r.row));
      }
    }
  }
}

// Colour to gray through the stage: every processor path gives the luma of each pixel.
TEST(ColorToGray, EveryPathGivesTheLumaForWidthsUpTo64AndALongLine) {
  // Short widths exercise the remainders a vector loop leaves at the end of a line; the long one
  // exercises its main body.
  std::vector<int> widths;
  for (int w = 1; w <= 64; ++w) widths.push_back(w);
  widths.push_back(26400);
  for (const CpuFeatures cpu : {CpuFeatures::All(), CpuFeatures::None()}) {
    for (std::int32_t algorithm : {0, 1, 2, 4}) {
      // These requests need the SSE routines and would be refused on a processor without them, so
      // there would be no bytes to compare.
      if (!cpu.HasSseRoutines() && (algorithm == 2 || algorithm == 4)) continue;
      for (int width : widths) {
        CFilterColorToGray stage;
        stage.algorithm = algorithm;
        stage.selector.SetCpuFeatures(cpu);
        CaptureReceiver receiver;
        qx::testing::ScriptedSource source(eColorDepthRGB24, width, 2, width);
        source.SetReceiver(&stage);
        stage.SetReceiver(&receiver);
        ASSERT_EQ(qx::testing::RunDocument(source).code, 0);
        std::vector<std::uint8_t> expected;
        for (int line = 0; line < 2; ++line) {
          const std::vector<std::uint8_t> rgb = source.ExpectedLine(line);
          // The expected gray comes from Luma8 pixel by pixel, independently of the line routines
          // under test. Both lines are appended in order, as the receiver's bytes are compared as
          // one sequence.
          for (int i = 0; i < width; ++i) expected.push_back(Luma8(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]));
        }
        ASSERT_EQ(receiver.Bytes(), expected) << "algorithm " << algorithm << " width " << width;
      }
    }
  }
}

// The routine is settled in Prepare, so a change to the selector or to `algorithm` takes effect at
// the next OpenPage. The same stage is reused throughout to show that an earlier choice does not
// stick.
TEST(ColorToGray, ChoosesItsPathOncePerPageAndRefusesWhatCannotRun) {
  CFilterColorToGray stage;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  stage.selector.SetCpuFeatures(CpuFeatures::None());
  ASSERT_EQ(stage.OpenPage(MakeHeader(eColorDepthRGB24, 20)).code, 0);
  EXPECT_EQ(stage.Chosen(), eAlgorithmSimple);
  stage.CancelPage();
  stage.selector.SetCpuFeatures(CpuFeatures::All());
  ASSERT_EQ(stage.OpenPage(MakeHeader(eColorDepthRGB24, 20)).code, 0);
  EXPECT_EQ(stage.Chosen(), eAlgorithmSSE);
  stage.CancelPage();
  // AVX is never chosen: an explicit request is refused, as SSE is without SSE4.1.
  stage.algorithm = eAlgorithmAVX;
  EXPECT_EQ(stage.OpenPage(MakeHeader(eColorDepthRGB24, 20)).code, FilterErrorCode(1050));
  stage.algorithm = eAlgorithmSSE;
  // Clearing just the last flag is enough to make the explicit SSE request fail; it does not fall
  // back to the simple routine.
  stage.selector.SetCpuFeatures({true, true, true, false});
  EXPECT_EQ(stage.OpenPage(MakeHeader(eColorDepthRGB24, 20)).code, FilterErrorCode(1050));
  // Two pages were accepted; neither refusal reached the receiver.
  EXPECT_EQ(receiver.Count(qx::testing::Call::OpenPage), 2);
}

// Fills the palettes in place and returns the same stage. Index 0 is black and index 1 white in
// both palettes, so an index means the same colour when matched and when announced.
CFilterColorToIndexedColor& TwoColours(CFilterColorToIndexedColor& stage) {
  // Black and white, both in the matching and the announced palette.
  stage.matchPalette[0] = stage.palette[0] = {0, 0, 0, 0};
  stage.matchPalette[1] = stage.palette[1] = {255, 255, 255, 0};
  stage.paletteCount = 2;
  return stage;
}

// Checks both halves of the conversion: the indices written for the pixels, and the header that
// tells the receiver how to read them.
TEST(ColorToIndexedColor, LooksPixelsUpAndAnnouncesThePalette) {
  CFilterColorToIndexedColor stage;
  TwoColours(stage);
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  ImageTransferHeader header = MakeHeader(eColorDepthRGB24, 3, 1);
  // Lies just past the two announced entries, to show that the copy stops at the count.
  header.palette[2] = {1, 2, 3, 4};
  // The gray pixel is the close call: 130 is 125 away from white and 130 away from black, so index
  // 1 is expected.
  ASSERT_EQ(FeedPage(stage, header, {{10, 20, 30, 250, 240, 200, 130, 130, 130}}).code, 0);
  EXPECT_EQ(receiver.Bytes(), (std::vector<std::uint8_t>{0, 1, 1}));
  const ImageTransferHeader out = receiver.Headers().at(0);
  EXPECT_EQ(out.colorDepth, eColorDepthIndexed);
  EXPECT_EQ(out.paletteCount, 2);
  EXPECT_EQ(out.palette[1].red, 255);
  EXPECT_EQ(out.palette[2].reserved, 4);  // entries past the count stay as they came
}

// Takes the nearest bad counts on both sides of 1..256, plus a negative one. The depth is a valid
// one, so the refusal can only come from the count, and it has its own row, 1066.
TEST(ColorToIndexedColor, RefusesACountOutsideThePalette) {
  for (std::int32_t count : {0, -1, 257}) {
    CFilterColorToIndexedColor stage;
    CaptureReceiver receiver;
    stage.SetReceiver(&receiver);
    stage.paletteCount = count;
    EXPECT_EQ(stage.OpenPage(MakeHeader(eColorDepthRGB24, 4)).code, FilterErrorCode(1066)) << count;
    EXPECT_EQ(receiver.Count(qx::testing::Call::OpenPage), 0);
  }
}

// Counts the builds over a series of pages on one stage. The table depends on matchPalette and
// paletteCount, so only a change to one of these may raise the count.
TEST(ColorToIndexedColor, KeepsItsTableWhileThePaletteReturns) {
  CFilterColorToIndexedColor stage;
  TwoColours(stage);
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  const Lines lines = {{250, 250, 250}};
  for (int page = 0; page < 3; ++page) ASSERT_EQ(FeedPage(stage, MakeHeader(eColorDepthRGB24, 1), lines).code, 0);
  // Three pages with the same colours share the table built for the first.
  EXPECT_EQ(stage.LutBuilds(), 1);
  // One byte after three pages: the receiver's bytes are those of the latest page.
  EXPECT_EQ(receiver.Bytes(), (std::vector<std::uint8_t>{1}));
  // A changed colour, and a changed count, build it anew.
  stage.matchPalette[0] = {250, 250, 250, 0};
  stage.matchPalette[1] = {0, 0, 0, 0};
  // The near-white colour now sits at index 0, so the same pixel must change from 1 to 0; a stale
  // table would still answer 1.
  ASSERT_EQ(FeedPage(stage, MakeHeader(eColorDepthRGB24, 1), lines).code, 0);
  EXPECT_EQ(stage.LutBuilds(), 2);
  EXPECT_EQ(receiver.Bytes(), (std::vector<std::uint8_t>{0}));
  // The remaining colour is unchanged, so only the count can trigger this build.
  stage.paletteCount = 1;
  ASSERT_EQ(FeedPage(stage, MakeHeader(eColorDepthRGB24, 1), lines).code, 0);
  EXPECT_EQ(stage.LutBuilds(), 3);
  // The announced palette alone does not touch the table.
  stage.palette[0] = {9, 9, 9, 9};
  // The new colour goes into the outgoing header only; the indices still come from matchPalette.
  ASSERT_EQ(FeedPage(stage, MakeHeader(eColorDepthRGB24, 1), lines).code, 0);
  EXPECT_EQ(stage.LutBuilds(), 3);
}

// Builds a contract case from the two depths that matter: one the converter takes and one it must
// refuse with `row`. The odd width of 37 leaves a partly used last byte in a black/white line.
FilterContractCase Case(const char* name, std::function<std::unique_ptr<CFilter>()> make, ColorDepthType depth,
                        ColorDepthType refused, int row) {
  FilterContractCase c{.name = name,
                       .make = std::move(make),
                       .page = MakeHeader(depth, 37),
                       .lines = 4,
                       .refused = MakeHeader(refused, 37),
                       .refusedRow = row};
  // With 256 entries announced, every value an index byte can take lies within the palette.
  c.page.paletteCount = 256;
  return c;
}

// For each converter the refused depth is the one it produces itself, so feeding a stage its own
// kind of output has to fail with its row.
INSTANTIATE_TEST_SUITE_P(PixelFormatConverters, FilterContract,
                         ::testing::Values(Case(
                                               "SixteenTo8Bit", [] { return std::make_unique<CFilter16To8Bit>(); },
                                               eColorDepthRGB48, eColorDepthRGB24, 1102),
                                           Case(
                                               "EightTo16Bit", [] { return std::make_unique<CFilter8To16Bit>(); },
                                               eColorDepthGray8, eColorDepthGray16, 1103),
                                           Case(
                                               "BwToGray", [] { return std::make_unique<CFilterBwToGray>(); },
                                               eColorDepthBW, eColorDepthGray8, 1011),
                                           Case(
                                               "ColorToGray", [] { return std::make_unique<CFilterColorToGray>(); },
                                               eColorDepthRGB24, eColorDepthGray8, 1050),
                                           Case(
                                               "ColorToIndexedColor",
                                               [] {
                                                 // The palettes are set inside the factory so that
                                                 // every stage it makes is ready to open; a bare one
                                                 // would be refused with the palette row.
                                                 auto s = std::make_unique<CFilterColorToIndexedColor>();
                                                 TwoColours(*s);
                                                 return s;
                                               },
                                               eColorDepthRGB24, eColorDepthIndexed, 1010),
                                           Case(
                                               "GrayToColor", [] { return std::make_unique<CFilterGrayToColor>(); },
                                               eColorDepthGray16, eColorDepthRGB48, 1009),
                                           Case(
                                               "IndexedColorToColor",
                                               [] { return std::make_unique<CFilterIndexedColorToColor>(); },
                                               eColorDepthIndexed, eColorDepthRGB24, 1008)),
                         qx::testing::FilterContractName);

}  // namespace
}  // namespace QX
