/*
 * Feeds small gray pages through the threshold and adaptive stages into a capturing receiver and
 * checks bits, line counts, forwarded calls and refusal codes. Floyd-Steinberg output is held
 * against a reference that works on the whole page at once instead of two swapped lines. Adaptive
 * output is held against the same dither driven directly, so those tests prove the stage's
 * handling of lines, not the dither's arithmetic. At the end the stages also run through the
 * contract suite.
 */
#include "filters/gray_to_bw_converters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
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
using qx::testing::Lines;
using qx::testing::MakeHeader;

// The enum with these rows is local to the converters' source file, so the numbers are repeated
// here and have to change together with it.
constexpr int kThresholdRow = 1048;
constexpr int kAdaptiveDepthRow = 1052;
constexpr int kAdaptiveVersionRow = 1053;

// 1-bit line of `gray`: bit i set when gray[i] > threshold.
std::vector<std::uint8_t> Bits(const std::vector<std::uint8_t>& gray, int threshold) {
  // Rounds up to whole bytes: 10 pixels take 2 bytes, and the 6 bits left over stay zero as in the
  // stage's output.
  std::vector<std::uint8_t> out((gray.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < gray.size(); ++i) {
    if (gray[i] > threshold) out[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  }
  return out;
}

// Floyd-Steinberg written out from its rule: each line's bits, the error of each
// inner pixel spread right (7/16) and onto the next line (3, 5, 1 sixteenths), each
// share truncated and each sum kept within 0..255. The last line, which has no line
// below, is thresholded with the error it received.
std::vector<std::uint8_t> FloydSteinbergReference(Lines page) {
  // The page is taken by value because the error is added to its lines in place.
  std::vector<std::uint8_t> out;
  const int width = static_cast<int>(page[0].size());
  auto add = [](std::uint8_t& v, int d) { v = static_cast<std::uint8_t>(std::clamp(v + d, 0, 255)); };
  for (std::size_t y = 0; y < page.size(); ++y) {
    if (y + 1 == page.size()) {
      const std::vector<std::uint8_t> bits = Bits(page[y], 128);
      out.insert(out.end(), bits.begin(), bits.end());
      break;
    }
    // Both refer into the page, so the line below keeps the error it receives and carries it into
    // its own turn as `h`.
    std::vector<std::uint8_t>& h = page[y];
    std::vector<std::uint8_t>& c = page[y + 1];
    for (int i = 0; i < width; ++i) {
      // A pixel of 200 turns white with e = -55 and gives -24 to the right and -10, -17 and -3
      // below. A pixel of 100 turns black with e = 100 and gives 43 to the right. Division
      // truncates toward zero, so the shares need not add up to e.
      const int e = h[i] > 128 ? h[i] - 255 : h[i];
      // The bounds also keep i - 1 and i + 1 inside the line. Lines of one or two pixels have no
      // inner pixel and are simply thresholded.
      if (i > 0 && i < width - 1) {
        add(h[i + 1], 7 * e / 16);
        add(c[i - 1], 3 * e / 16);
        add(c[i], 5 * e / 16);
        add(c[i + 1], e / 16);
      }
    }
    // Taking the bits after the loop is the same as deciding them pixel by pixel, because step i
    // changes only h[i + 1] in this line, never a pixel already passed.
    const std::vector<std::uint8_t> bits = Bits(h, 128);
    out.insert(out.end(), bits.begin(), bits.end());
  }
  return out;
}

Lines RandomPage(int width, int lines, std::uint32_t seed) {
  // The generator's sequence for a given seed is fixed by the C++ standard, so a failing page can
  // be reproduced.
  std::mt19937 random(seed);
  Lines page(lines, std::vector<std::uint8_t>(width));
  for (auto& line : page) {
    for (auto& v : line) v = static_cast<std::uint8_t>(random());
  }
  return page;
}

TEST(GrayToBwThreshold, PlainThresholdMakesOnlyValuesAboveItWhite) {
  CFilterGrayToBwThreshold stage;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  // 128 is not above the threshold of 128, so the first eight pixels give 01010100, which is 0x54,
  // and the last two give 0xC0.
  ASSERT_EQ(FeedPage(stage, MakeHeader(eColorDepthGray8, 10), {{128, 129, 0, 255, 128, 200, 1, 2, 255, 255}}).code, 0);
  EXPECT_EQ(receiver.Headers().at(0).colorDepth, eColorDepthBW);
  EXPECT_EQ(receiver.Bytes(), (std::vector<std::uint8_t>{0x54, 0xC0}));  // last 6 bits clear
  // The stage copies the threshold when a page opens, so the new value counts from the next page.
  // 200 stays black, while 201 and 255 give 011, which is 0x60.
  stage.threshold = 200;
  ASSERT_EQ(FeedPage(stage, MakeHeader(eColorDepthGray8, 3), {{200, 201, 255}}).code, 0);
  EXPECT_EQ(receiver.Bytes(), (std::vector<std::uint8_t>{0x60}));
}

TEST(GrayToBwThreshold, FloydSteinbergFollowsTheReferenceAndKeepsEveryLine) {
  // Widths 1 and 2 spread no error, 3 has a single inner pixel, 17 spills one bit into a third
  // byte and 64 fills its bytes exactly. A page of one line goes out only through the held line at
  // the end.
  for (int width : {1, 2, 3, 17, 64}) {
    for (int lines : {1, 2, 7}) {
      const Lines page = RandomPage(width, lines, width * 100 + lines);
      CFilterGrayToBwThreshold stage;
      stage.thresholdMode = 1;
      stage.threshold = 200;  // Floyd-Steinberg always works at 128
      CaptureReceiver receiver;
      stage.SetReceiver(&receiver);
      ASSERT_EQ(FeedPage(stage, MakeHeader(eColorDepthGray8, width), page).code, 0);
      EXPECT_EQ(receiver.LineCount(), lines);
      EXPECT_EQ(receiver.Bytes(), FloydSteinbergReference(page)) << width << " x " << lines;
    }
  }
}

TEST(GrayToBwThreshold, FloydSteinbergSendsEachLineOneLineLate) {
  CFilterGrayToBwThreshold stage;
  stage.thresholdMode = 1;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  ASSERT_EQ(stage.OpenPage(MakeHeader(eColorDepthGray8, 8)).code, 0);
  std::fill_n(stage.GetLine(), 8, 255);
  ASSERT_EQ(stage.SubmitLine().code, 0);
  EXPECT_EQ(receiver.LineCount(), 0);
  std::fill_n(stage.GetLine(), 8, 0);
  ASSERT_EQ(stage.SubmitLine().code, 0);
  EXPECT_EQ(receiver.LineCount(), 1);
  // The first Flush sends the held black line. The second and the ClosePage after it find the page
  // flushed and send no line, so two lines arrive in all.
  ASSERT_EQ(stage.Flush().code, 0);
  ASSERT_EQ(stage.Flush().code, 0);
  ASSERT_EQ(stage.ClosePage().code, 0);
  // White pixels of 255 have an error of 0, so the black line below them stays black.
  EXPECT_EQ(receiver.Bytes(), (std::vector<std::uint8_t>{0xFF, 0x00}));
}

TEST(GrayToBwThreshold, ClosingWithoutFlushStillSendsTheHeldLineAndAnEmptyPageSendsNone) {
  CFilterGrayToBwThreshold stage;
  stage.thresholdMode = 1;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  ASSERT_EQ(stage.OpenPage(MakeHeader(eColorDepthGray8, 8)).code, 0);
  std::fill_n(stage.GetLine(), 8, 255);
  ASSERT_EQ(stage.SubmitLine().code, 0);
  ASSERT_EQ(stage.ClosePage().code, 0);
  EXPECT_EQ(receiver.Bytes(), (std::vector<std::uint8_t>{0xFF}));

  // The stage is reused on purpose: OpenPage must reset the line count, or the line held from the
  // page before would count as one of this page's.
  ASSERT_EQ(FeedPage(stage, MakeHeader(eColorDepthGray8, 8), {}).code, 0);
  EXPECT_EQ(receiver.LineCount(), 0);
}

TEST(GrayToBwThreshold, RefusesOtherDepthsAndModes) {
  CFilterGrayToBwThreshold stage;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  for (ColorDepthType depth : {eColorDepthBW, eColorDepthRGB24, eColorDepthIndexed, eColorDepthGray16}) {
    EXPECT_EQ(stage.OpenPage(MakeHeader(depth, 8)).code, FilterErrorCode(kThresholdRow));
  }
  stage.thresholdMode = 2;
  EXPECT_EQ(stage.OpenPage(MakeHeader(eColorDepthGray8, 8)).code, FilterErrorCode(kThresholdRow));
  // Each refusal came before the next receiver was opened.
  EXPECT_EQ(receiver.Count(Call::OpenPage), 0);
  // A mode changed while the page is open fails its lines.
  stage.thresholdMode = 0;
  ASSERT_EQ(stage.OpenPage(MakeHeader(eColorDepthGray8, 8)).code, 0);
  // SubmitLine reads the live option, not a copy made at OpenPage, and fails before it asks the
  // receiver for a buffer.
  stage.thresholdMode = 5;
  stage.GetLine();
  EXPECT_EQ(stage.SubmitLine().code, FilterErrorCode(kThresholdRow));
  EXPECT_EQ(receiver.Count(Call::SubmitLine), 0);
}

// The adaptive stage's output: the page's lines, each in its place, as the dither
// gives them with a white line above the page and white lines below it.
std::vector<std::uint8_t> AdaptiveReference(const Lines& page, int level) {
  const int width = static_cast<int>(page[0].size());
  DitherAdaptive2006Options options;
  options.width = width;
  options.level = level - 100;
  CDitherAdaptive2006 dither(options);
  std::vector<std::uint8_t> white(width, 255), out((width + 7) / 8), all;
  // This primes the dither as the stage does in OpenPage; the call puts out no line, so its result
  // is not looked at.
  dither.Dither(out.data(), white.data());
  Lines fed = page;
  // Output trails the input by two lines, so it takes two white lines to bring out the page's last
  // one. One fewer would leave the reference a line short.
  fed.push_back(white);
  fed.push_back(white);
  for (auto& line : fed) {
    if (dither.Dither(out.data(), line.data())) all.insert(all.end(), out.begin(), out.end());
  }
  return all;
}

TEST(GrayToBwAdaptive, PutsOutEveryLineInItsPlace) {
  // With one or two lines nothing leaves the dither until the white lines are fed at the end. From
  // the third line on, SubmitLine sends output too, so both ways out are covered.
  for (int lines : {1, 2, 3, 9}) {
    const Lines page = RandomPage(40, lines, lines);
    CFilterGrayToBwAdaptive stage;
    stage.adaptiveVersion = 2006;
    CaptureReceiver receiver;
    stage.SetReceiver(&receiver);
    ASSERT_EQ(FeedPage(stage, MakeHeader(eColorDepthGray8, 40), page).code, 0);
    EXPECT_EQ(receiver.LineCount(), lines);
    EXPECT_EQ(receiver.Bytes(), AdaptiveReference(page, 0)) << lines;
  }
}

TEST(GrayToBwAdaptive, AShortWhitePageComesOutWhite) {
  // Pages under three lines are dithered like any other, not sent black.
  for (int lines : {1, 2}) {
    CFilterGrayToBwAdaptive stage;
    stage.adaptiveVersion = 2006;
    CaptureReceiver receiver;
    stage.SetReceiver(&receiver);
    ASSERT_EQ(FeedPage(stage, MakeHeader(eColorDepthGray8, 16), Lines(lines, std::vector<std::uint8_t>(16, 255))).code,
              0);
    // 16 pixels fill two bytes exactly, so a white line has no unused zero bits at its end.
    EXPECT_EQ(receiver.Bytes(), std::vector<std::uint8_t>(2 * lines, 0xFF));
  }
}

TEST(GrayToBwAdaptive, ASecondFlushIsNotForwarded) {
  CFilterGrayToBwAdaptive stage;
  stage.adaptiveVersion = 2006;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  ASSERT_EQ(stage.OpenPage(MakeHeader(eColorDepthGray8, 16)).code, 0);
  std::fill_n(stage.GetLine(), 16, 0);
  ASSERT_EQ(stage.SubmitLine().code, 0);
  EXPECT_EQ(stage.Flush().code, 0);
  // Once flushed, this stage answers success without forwarding. ClosePage goes through the same
  // Flush, so the receiver's count stays at one.
  EXPECT_EQ(stage.Flush().code, 0);
  EXPECT_EQ(stage.ClosePage().code, 0);
  EXPECT_EQ(receiver.Count(Call::Flush), 1);
  EXPECT_EQ(receiver.LineCount(), 1);
}

// ClosePage flushes through the stage's own Flush (forwarded once when the last lines go
// out) and closes the next receiver either way; a failed flush is what it returns.
TEST(GrayToBwAdaptive, ClosePageFlushesOnceAndClosesTheNextReceiverEvenAfterAFailedFlush) {
  struct Case {
    bool failLine;
    std::int32_t code;
    int flushes;
    int lines;
  };
  // In the failing case the flush stops at its first line: code 77 comes back, no line is captured
  // and Flush is not forwarded. The receiver still gets ClosePage, not the CancelPage the
  // threshold stage would send.
  for (const Case& c : {Case{false, 0, 1, 1}, Case{true, 77, 0, 0}}) {
    CFilterGrayToBwAdaptive stage;
    stage.adaptiveVersion = 2006;
    CaptureReceiver receiver;
    stage.SetReceiver(&receiver);
    if (c.failLine) receiver.FailAt(Call::SubmitLine, 1, 77);
    ASSERT_EQ(stage.OpenPage(MakeHeader(eColorDepthGray8, 16)).code, 0);
    std::fill_n(stage.GetLine(), 16, 0);
    // Succeeds even when the receiver is set to fail its first line, because the only line is
    // still inside the dither and goes out in ClosePage.
    ASSERT_EQ(stage.SubmitLine().code, 0);
    EXPECT_EQ(stage.ClosePage().code, c.code) << c.failLine;
    EXPECT_EQ(receiver.Count(Call::Flush), c.flushes) << c.failLine;
    EXPECT_EQ(receiver.Count(Call::ClosePage), 1) << c.failLine;
    EXPECT_EQ(receiver.Count(Call::CancelPage), 0) << c.failLine;
    EXPECT_EQ(receiver.LineCount(), c.lines) << c.failLine;
  }
}

TEST(GrayToBwAdaptive, RefusesOtherDepthsAndVersions) {
  CFilterGrayToBwAdaptive stage;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  stage.adaptiveVersion = 2006;
  // The version is valid here, so the depth alone causes the refusal.
  EXPECT_EQ(stage.OpenPage(MakeHeader(eColorDepthRGB24, 8)).code, FilterErrorCode(kAdaptiveDepthRow));
  // 2012 has no dither: refused like an unknown version rather than thrown.
  for (std::int32_t version : {0, 2012, 2005}) {
    stage.adaptiveVersion = version;
    EXPECT_EQ(stage.OpenPage(MakeHeader(eColorDepthGray8, 8)).code, FilterErrorCode(kAdaptiveVersionRow));
  }
  EXPECT_EQ(receiver.Count(Call::OpenPage), 0);
  // No page was ever opened, so the cleanup has to cope with a dither that does not exist.
  EXPECT_EQ(stage.CancelPage().code, 0);
}

FilterContractCase ThresholdCase(const char* name, std::int32_t mode) {
  // Width 29 gives four output bytes with three unused bits, so the contract runs on lines that do
  // not end on a byte boundary.
  return {.name = name,
          .make =
              [mode] {
                // `mode` is captured by value because the factory is called after ThresholdCase
                // has returned.
                auto s = std::make_unique<CFilterGrayToBwThreshold>();
                s->thresholdMode = mode;
                return s;
              },
          .page = MakeHeader(eColorDepthGray8, 29),
          .lines = 5,
          .refused = MakeHeader(eColorDepthRGB24, 29),
          .refusedRow = kThresholdRow};
}

FilterContractCase AdaptiveCase() {
  return {.name = "Adaptive",
          .make =
              [] {
                auto s = std::make_unique<CFilterGrayToBwAdaptive>();
                // The default version of 0 is refused, so without this even the good page would
                // not open.
                s->adaptiveVersion = 2006;
                return s;
              },
          .page = MakeHeader(eColorDepthGray8, 29),
          .lines = 5,
          .refused = MakeHeader(eColorDepthGray16, 29),
          .refusedRow = kAdaptiveDepthRow};
}

INSTANTIATE_TEST_SUITE_P(GrayToBw, FilterContract,
                         ::testing::Values(ThresholdCase("Threshold", 0), ThresholdCase("FloydSteinberg", 1),
                                           AdaptiveCase()),
                         qx::testing::FilterContractName);

}  // namespace
}  // namespace QX
