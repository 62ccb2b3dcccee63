/*
 * Checks the coefficients the colour stage derives, the bytes it produces and the codes it
 * returns. Small pages with values worked out by hand cover saturation and matrix, and longer runs
 * require the same output from each selected algorithm. Two derived stages replace the SSE routine
 * with a faulty one, which makes the compare mode report a mismatch on the first line or after
 * lines have passed. The last tests cover refused headers and the shared filter contract.
 */
#include "filters/filter_csc.h"

#include <gtest/gtest.h>

#include <algorithm>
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
using qx::testing::FeedPage;
using qx::testing::FilterContract;
using qx::testing::FilterContractCase;
using qx::testing::MakeHeader;

constexpr int kInvalidRow = 1032;

TEST(CSC, SaturationMinus100MakesEveryPixelItsChannelMean) {
  CFilterCSC stage;
  stage.options.saturation = -100;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  ASSERT_EQ(FeedPage(stage, MakeHeader(eColorDepthRGB24, 2), {{255, 0, 0, 30, 60, 90}}).code, 0);
  // One third in 8.8 fixed point is 85.33, kept as 85. Because three times 85 is 255 and not 256,
  // results fall slightly low: 85 x 255 >> 8 is 84, not the exact mean of 85.
  EXPECT_EQ(stage.Coefficients()[0][0], 85);
  EXPECT_EQ(stage.Coefficients()[2][1], 85);
  // 85 x (30 + 60 + 90) >> 8 = 59.
  EXPECT_EQ(receiver.Bytes(), (std::vector<std::uint8_t>{84, 84, 84, 59, 59, 59}));
}

TEST(CSC, WithoutSaturationOrMatrixTheLinePassesUnchanged) {
  CFilterCSC stage;
  // The entry would change every pixel with a second byte above 1 if it were used, so the
  // unchanged output shows that it is not.
  stage.options.matrix[0][1] = 0.5f;  // ignored: matrixMode is not 1
  CaptureReceiver receiver;
  qx::testing::ScriptedSource source(eColorDepthRGB24, 31, 3);
  source.SetReceiver(&stage);
  stage.SetReceiver(&receiver);
  ASSERT_EQ(qx::testing::RunDocument(source).code, 0);
  EXPECT_EQ(receiver.Bytes(), source.ExpectedPage());
}

TEST(CSC, TheMatrixFollowsTheSaturationAndKeepsLow16Bits) {
  CFilterCSC stage;
  stage.options.matrixMode = 1;
  // 200 x 256 = 51200 does not fit a signed 16-bit value, and 51200 - 65536 = -14336 is what
  // remains.
  stage.options.matrix[0][0] = 200.0f;  // 51200: low 16 bits as signed are -14336
  stage.options.matrix[1][2] = -0.5f;   // -128
  stage.options.matrix[2][2] = 0.001f;  // 0.256 rounds to 0
  stage.GenerateCSC();
  EXPECT_EQ(stage.Coefficients()[0][0], -14336);
  EXPECT_EQ(stage.Coefficients()[1][2], -128);
  EXPECT_EQ(stage.Coefficients()[1][1], 256);
  EXPECT_EQ(stage.Coefficients()[2][2], 0);
  // Saturation +100 on the identity: 1 + 2/3 on the diagonal, -1/3 elsewhere.
  CFilterCSC sat;
  sat.options.saturation = 100;
  sat.GenerateCSC();
  // 5/3 x 256 = 426.67 rounds to 427, and -1/3 x 256 = -85.33 rounds to -85.
  EXPECT_EQ(sat.Coefficients()[0][0], 427);
  EXPECT_EQ(sat.Coefficients()[0][1], -85);
}

TEST(CSC, EveryPathGivesTheSameBytesForWidthsUpTo64AndALongLine) {
  std::vector<int> widths;
  // Running through every width up to 64 reaches each number of pixels that can be left over after
  // blocks of up to 64 pixels.
  for (int w = 1; w <= 64; ++w) widths.push_back(w);
  widths.push_back(72000);
  for (int width : widths) {
    std::vector<std::uint8_t> first;
    for (std::int32_t algorithm : {1, 2, 4, 0}) {
      CFilterCSC stage;
      stage.options.saturation = 60;
      stage.options.matrixMode = 1;
      // Coefficients of both signs let a sum fall below 0 or rise above 255, so the routines must
      // also agree on how they limit a result.
      stage.options.matrix[0][1] = 0.3f;
      stage.options.matrix[2][0] = -0.4f;
      stage.algorithm = algorithm;
      // Declaring every feature present makes the choice depend on `algorithm` alone and not on
      // what the selector finds on the machine.
      stage.selector.SetCpuFeatures(CpuFeatures::All());
      CaptureReceiver receiver;
      qx::testing::ScriptedSource source(eColorDepthRGB24, width, 2, width);
      source.SetReceiver(&stage);
      stage.SetReceiver(&receiver);
      ASSERT_EQ(qx::testing::RunDocument(source).code, 0) << width << " " << algorithm;
      // The first algorithm's output becomes the reference for the others at this width.
      if (first.empty()) first = receiver.Bytes();
      ASSERT_EQ(receiver.Bytes(), first) << "width " << width << " algorithm " << algorithm;
    }
  }
}

// A stage whose SSE routine is wrong on every pixel's first byte.
class CFaultyCSC : public CFilterCSC {
 public:
  CFaultyCSC() {
    m_sse = [](const CscCoefficients& c, const std::uint8_t* in, std::uint8_t* out, int n) {
      CscSimple(c, in, out, n);
      // One flipped bit in the line's first byte is enough, since the comparison covers all bytes
      // of the line.
      out[0] ^= 1;
    };
    algorithm = eAlgorithmCompare;
    // The compare mode skips the SSE routine when the selector does not support it, and the fault
    // would then go unnoticed.
    selector.SetCpuFeatures(CpuFeatures::All());
  }
};

TEST(CSC, ACompareMismatchStopsTheLineWithACodeThatIsNeverSuccess) {
  CFaultyCSC stage;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  ASSERT_EQ(stage.OpenPage(MakeHeader(eColorDepthRGB24, 8)).code, 0);
  stage.GetLine();
  // On the first line no line has been passed on: the negated count would be 0.
  EXPECT_EQ(stage.SubmitLine().code, CFilterCSC::kFirstLineMismatch);
  // The downstream buffer was already taken and filled, but the differing line must not be
  // submitted.
  EXPECT_EQ(receiver.Count(Call::SubmitLine), 0);
  stage.CancelPage();
}

// A stage whose SSE routine is wrong only on lines that start with 77.
class CLateFaultyCSC : public CFilterCSC {
 public:
  CLateFaultyCSC() {
    m_sse = [](const CscCoefficients& c, const std::uint8_t* in, std::uint8_t* out, int n) {
      CscSimple(c, in, out, n);
      // The decision rests on the input, so a test chooses by the line's content which line fails.
      if (in[0] == 77) out[0] ^= 1;
    };
    algorithm = eAlgorithmCompare;
    selector.SetCpuFeatures(CpuFeatures::All());
  }
};

TEST(CSC, ACompareMismatchAfterPassedLinesGivesTheirNegatedCount) {
  CLateFaultyCSC stage;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  ASSERT_EQ(stage.OpenPage(MakeHeader(eColorDepthRGB24, 8)).code, 0);
  for (int line = 0; line < 3; ++line) {
    std::fill_n(stage.GetLine(), 24, line == 2 ? 77 : 1);
    EXPECT_EQ(stage.SubmitLine().code, line == 2 ? -2 : 0);
  }
  EXPECT_EQ(receiver.Count(Call::SubmitLine), 2);
  // The page stays open: the next line passes.
  std::fill_n(stage.GetLine(), 24, 1);
  EXPECT_EQ(stage.SubmitLine().code, 0);
  EXPECT_EQ(stage.ClosePage().code, 0);
  // Two lines before the mismatch and one after it arrive; the refused line leaves no gap or
  // duplicate.
  EXPECT_EQ(receiver.LineCount(), 3);
}

TEST(CSC, RefusesOtherDepthsAndPathsThatCannotRun) {
  CFilterCSC stage;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  for (ColorDepthType depth : {eColorDepthRGB48, eColorDepthGray8, eColorDepthIndexed}) {
    EXPECT_EQ(stage.OpenPage(MakeHeader(depth, 8)).code, FilterErrorCode(kInvalidRow));
  }
  stage.algorithm = eAlgorithmAVX;  // never chosen
  EXPECT_EQ(stage.OpenPage(MakeHeader(eColorDepthRGB24, 8)).code, FilterErrorCode(kInvalidRow));
  // SSE asked for by name is refused when the processor lacks it, whereas the automatic choice
  // below falls back to the simple routine.
  stage.algorithm = eAlgorithmSSE;
  stage.selector.SetCpuFeatures(CpuFeatures::None());
  EXPECT_EQ(stage.OpenPage(MakeHeader(eColorDepthRGB24, 8)).code, FilterErrorCode(kInvalidRow));
  stage.algorithm = eAlgorithmAutomatic;
  ASSERT_EQ(stage.OpenPage(MakeHeader(eColorDepthRGB24, 8)).code, 0);
  EXPECT_EQ(stage.Chosen(), eAlgorithmSimple);
  // Only the last OpenPage got through; the five refused ones before it must not have reached the
  // receiver.
  EXPECT_EQ(receiver.Count(Call::OpenPage), 1);
}

FilterContractCase Case() {
  return {.name = "CSC",
          .make =
              [] {
                auto s = std::make_unique<CFilterCSC>();
                // A saturation other than 0 keeps the coefficients from being the identity: 40
                // gives 324 on the diagonal and -34 elsewhere.
                s->options.saturation = 40;
                return s;
              },
          .page = MakeHeader(eColorDepthRGB24, 27),
          .lines = 4,
          .refused = MakeHeader(eColorDepthRGB48, 27),
          .refusedRow = kInvalidRow};
}

INSTANTIATE_TEST_SUITE_P(CSC, FilterContract, ::testing::Values(Case()), qx::testing::FilterContractName);

}  // namespace
}  // namespace QX
