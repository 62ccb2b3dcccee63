/*
 * Checks the level stretch with hand-worked bytes, then holds the SSE and compare routines against
 * the simple one over many widths. A stage with a deliberately wrong SSE routine shows that
 * compare mode stops a bad line; further tests cover refusals at OpenPage and lines sent after a
 * flush. Options, algorithm and processor features are set before the page opens, since OpenPage
 * reads them.
 */
#include "filters/filter_bw_level.h"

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

TEST(BWLevel, StretchesGrayBetweenTheLevels) {
  CFilterBWLevel stage;
  stage.options = {10, 245};
  stage.algorithm = eAlgorithmSimple;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  // Level 128 lies 118 above black in a range of 235, and 118 x 255 / 235 is 128. Levels 5 and 250
  // lie outside the range and are held at 0 and 255.
  ASSERT_EQ(FeedPage(stage, MakeHeader(eColorDepthGray8, 5), {{10, 245, 128, 5, 250}}).code, 0);
  EXPECT_EQ(receiver.Bytes(), (std::vector<std::uint8_t>{0, 255, 128, 0, 255}));
}

TEST(BWLevel, ShiftsAllChannelsOfAPixelByItsLumaOffset) {
  CFilterBWLevel stage;
  stage.options = {0, 200};
  stage.algorithm = eAlgorithmSimple;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  ASSERT_EQ(FeedPage(stage, MakeHeader(eColorDepthRGB24, 1), {{200, 100, 50}}).code, 0);
  // The three channels rise by the same 34, so their distances of 100 and 50 survive; stretching
  // each channel alone would have sent 200 to 255.
  EXPECT_EQ(receiver.Bytes(), (std::vector<std::uint8_t>{234, 134, 84}));
}

TEST(BWLevel, SseAndCompareStayWithinOneOfSimpleForEveryWidth) {
  std::vector<int> widths;
  for (int w = 1; w <= 64; ++w) widths.push_back(w);
  widths.push_back(26400);
  for (ColorDepthType depth : {eColorDepthGray8, eColorDepthRGB24}) {
    for (int width : widths) {
      std::vector<std::uint8_t> simple;
      // The simple routine has to run first, since its bytes are the yardstick for SSE (2) and
      // compare (4).
      for (std::int32_t algorithm : {1, 2, 4}) {
        CFilterBWLevel stage;
        stage.options = {37, 180};
        stage.algorithm = algorithm;
        stage.selector.SetCpuFeatures(CpuFeatures::All());
        CaptureReceiver receiver;
        qx::testing::ScriptedSource source(depth, width, 2, width);
        source.SetReceiver(&stage);
        stage.SetReceiver(&receiver);
        ASSERT_EQ(qx::testing::RunDocument(source).code, 0) << width << " " << algorithm;
        const std::vector<std::uint8_t> out = receiver.Bytes();
        if (algorithm == 1) {
          simple = out;
          continue;
        }
        if (algorithm == 4) {
          ASSERT_EQ(out, simple);  // compare mode delivers the simple result
          continue;
        }
        // Bytes widen to int before the subtraction, so this bounds how far SSE falls below the
        // simple result.
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_LE(simple[i] - out[i], 1) << width;
      }
    }
  }
}

class CFaultyBWLevel : public CFilterBWLevel {
 public:
  CFaultyBWLevel() {
    m_sseGray = [](const std::int32_t* table, std::uint8_t, std::uint8_t, const std::uint8_t* in, std::uint8_t* out,
                   int n) {
      BWLevelGraySimple(table, in, out, n);
      // A shift of 2 on the last pixel is the smallest that exceeds the tolerance of 1.
      out[n - 1] = static_cast<std::uint8_t>(out[n - 1] + 2);
    };
    algorithm = eAlgorithmCompare;
    selector.SetCpuFeatures(CpuFeatures::All());
  }
};

TEST(BWLevel, ACompareDifferenceAboveOneStopsTheLineWithMinusOne) {
  CFaultyBWLevel stage;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  ASSERT_EQ(stage.OpenPage(MakeHeader(eColorDepthGray8, 20)).code, 0);
  std::fill_n(stage.GetLine(), 20, 100);
  EXPECT_EQ(stage.SubmitLine().code, -1);
  EXPECT_EQ(receiver.Count(Call::SubmitLine), 0);
  // The failed line leaves the page open, so the test ends it itself.
  stage.CancelPage();
}

TEST(BWLevel, RefusesDepthsLevelsAndPathsItCannotServe) {
  CFilterBWLevel stage;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  for (ColorDepthType depth : {eColorDepthBW, eColorDepthIndexed, eColorDepthRGB48}) {
    EXPECT_EQ(stage.OpenPage(MakeHeader(depth, 8)).code, FilterErrorCode(1106));
  }
  for (const FilterBWLevelOptions levels : {FilterBWLevelOptions{100, 100}, FilterBWLevelOptions{200, 100}}) {
    stage.options = levels;
    EXPECT_EQ(stage.OpenPage(MakeHeader(eColorDepthGray8, 8)).code, FilterErrorCode(1107));
  }
  // Valid levels again, so that the next two refusals come from the choice of routine: compare
  // without processor support, then AVX, which is refused even with the features declared present.
  stage.options = {};
  stage.algorithm = eAlgorithmCompare;
  stage.selector.SetCpuFeatures(CpuFeatures::None());
  EXPECT_EQ(stage.OpenPage(MakeHeader(eColorDepthGray8, 8)).code, FilterErrorCode(1106));
  stage.algorithm = eAlgorithmAVX;
  stage.selector.SetCpuFeatures(CpuFeatures::All());
  EXPECT_EQ(stage.OpenPage(MakeHeader(eColorDepthGray8, 8)).code, FilterErrorCode(1106));
  EXPECT_EQ(receiver.Count(Call::OpenPage), 0);
}

TEST(BWLevel, LinesAfterAFlushAreStillConverted) {
  CFilterBWLevel stage;
  stage.options = {0, 127};
  stage.algorithm = eAlgorithmSimple;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  ASSERT_EQ(stage.OpenPage(MakeHeader(eColorDepthGray8, 4)).code, 0);
  for (int line = 0; line < 2; ++line) {
    std::fill_n(stage.GetLine(), 4, 50);
    ASSERT_EQ(stage.SubmitLine().code, 0);
    ASSERT_EQ(stage.Flush().code, 0);
  }
  ASSERT_EQ(stage.ClosePage().code, 0);
  // Two lines of four pixels, each 50 x 255 / 127 = 100.4, stored as 100; a flush that released
  // the line store would lose the second line.
  EXPECT_EQ(receiver.Bytes(), std::vector<std::uint8_t>(8, 100));
}

FilterContractCase Case() {
  return {.name = "BWLevel",
          .make =
              [] {
                auto s = std::make_unique<CFilterBWLevel>();
                s->options = {20, 220};
                return s;
              },
          .page = MakeHeader(eColorDepthRGB24, 27),
          .lines = 4,
          .refused = MakeHeader(eColorDepthGray16, 27),
          .refusedRow = 1106};
}

INSTANTIATE_TEST_SUITE_P(BWLevel, FilterContract, ::testing::Values(Case()), qx::testing::FilterContractName);

}  // namespace
}  // namespace QX
