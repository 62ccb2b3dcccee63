/*
 * Checks what a receiver gets when a page is opened, fed lines and closed, and how a page length
 * becomes a count of lines. The tests set the colour depth and the line size before SendOpenPage,
 * since the header is worked out from both together with the options. They then compare the return
 * codes with what the CaptureReceiver recorded. Each test builds its own stage and receiver, so no
 * page state carries over.
 */
#include "scanners/output_thread.h"

#include <vector>

#include <gtest/gtest.h>

#include "command/scanner_result_codes.h"
#include "testing/capture_receiver.h"

namespace QX {
namespace {

using qx::testing::Call;
using qx::testing::CaptureReceiver;

// `length` is in units of 1/1200 inch; the tests that pass 0 get a header of no stated length.
ScannerOptions PageOf(int dpi, int length) {
  ScannerOptions o;
  o.m_iXResolution = o.m_iYResolution = dpi;
  o.m_iLength = length;
  return o;
}

TEST(OutputThread, HeaderComesFromTheDepthTheLineSizeAndTheOptions) {
  COutputThread out;
  out.SetColorDepth(eColorDepthRGB24);
  // 301 bytes at 3 bytes a pixel are 100 whole pixels and one byte over, so the width is rounded
  // down to 100.
  out.SetBytesPerLine(301);
  CaptureReceiver receiver;
  ASSERT_EQ(out.SendOpenPage(&receiver, PageOf(300, 1201)).code, 0);
  ASSERT_EQ(receiver.Headers().size(), 1u);
  const ImageTransferHeader h = receiver.Headers()[0];
  EXPECT_EQ(h.colorDepth, eColorDepthRGB24);
  EXPECT_EQ(h.width, 100);
  EXPECT_EQ(h.length, 300);  // (300 x 1201 + 600) / 1200
  EXPECT_EQ(h.dpiX, 300);
  EXPECT_EQ(h.paletteCount, 0);
  // The product, about 4.6 x 10^18, still fits in 64 bits. Divided by 1200 it is far beyond int32,
  // so the result stops at the int32 maximum.
  EXPECT_EQ(PageLines(2147483647, 2147483647), 2147483647) << "no overflow";
}

// The page's lines are its length (1/1200 inch) at the resolution, rounded to the nearest
// line with a half line rounded up.
TEST(OutputThread, PageLinesRoundToTheNearestLine) {
  struct Case {
    int dpi, length, lines;
  };
  // Adding 600 before dividing by 1200 does the rounding: 100 dpi and 18 units give 2400 / 1200 =
  // 2, while 1 dpi and 599 units give 1199 / 1200 = 0.
  for (const Case c : {Case{300, 1202, 301},  // 300.5
                       Case{300, 1201, 300},  // 300.25
                       Case{100, 18, 2},      // 1.5
                       Case{600, 1, 1},       // 0.5
                       Case{1, 599, 0},       // just under 0.5
                       Case{200, 1199, 200},  // 199.83
                       Case{0, 1200, 0}}) {
    EXPECT_EQ(PageLines(c.dpi, c.length), c.lines) << c.dpi << " dpi, " << c.length;
  }
  COutputThread out;
  out.SetColorDepth(eColorDepthGray8);
  out.SetBytesPerLine(8);
  CaptureReceiver receiver;
  ASSERT_EQ(out.SendOpenPage(&receiver, PageOf(300, 1202)).code, 0);
  EXPECT_EQ(receiver.Headers()[0].length, 301);
}

TEST(OutputThread, AColourLineIsCopiedOnlyAsFarAsTheReceiversLineHolds) {
  COutputThread out;
  out.SetColorDepth(eColorDepthRGB24);
  out.SetBytesPerLine(302);  // 100 pixels and two stray bytes
  CaptureReceiver receiver;
  // A length of 0 does not hold lines back: the line sent below still arrives.
  ASSERT_EQ(out.SendOpenPage(&receiver, PageOf(300, 0)).code, 0);
  std::vector<std::uint8_t> line(302, 7);
  ASSERT_EQ(out.SendLine(&receiver, line.data(), 302).code, 0);
  EXPECT_EQ(receiver.LineBytes(), 300u);
  EXPECT_EQ(receiver.Line(0), std::vector<std::uint8_t>(300, 7));
}

TEST(OutputThread, LinesOfNoLengthOrBeyondTheHeaderAreNotSent) {
  COutputThread out;
  out.SetColorDepth(eColorDepthGray8);
  out.SetBytesPerLine(8);
  CaptureReceiver receiver;
  // (1200 x 2 + 600) / 1200 = 2, so the header announces two lines and the third one sent below is
  // surplus.
  ASSERT_EQ(out.SendOpenPage(&receiver, PageOf(1200, 2)).code, 0);
  const std::uint8_t line[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(out.SendLine(&receiver, line, 0).code, 0);
  EXPECT_EQ(out.LinesSent(), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out.SendLine(&receiver, line, 8).code, 0);
  // The surplus line is accepted and counted, so LinesSent can pass the header's length; only the
  // receiver's count stops at 2.
  EXPECT_EQ(out.LinesSent(), 3);
  EXPECT_EQ(receiver.LineCount(), 2);
}

TEST(OutputThread, AnUnsupportedDepthIsCode70AndTheReceiverSeesNoPage) {
  for (int depth : {1, 4, 5, 6}) {
    COutputThread out;
    out.SetColorDepth(depth);
    out.SetBytesPerLine(8);
    CaptureReceiver receiver;
    EXPECT_EQ(out.SendOpenPage(&receiver, PageOf(300, 0)).code, nsTAVI::ScannerComponentErrorCode(70));
    EXPECT_EQ(receiver.Count(Call::OpenPage), 0);
    // The refused opening leaves no page open, so closing and cancelling succeed without reaching
    // the receiver.
    EXPECT_EQ(out.SendClosePage(&receiver).code, 0);
    EXPECT_EQ(out.SendCancelPage(&receiver).code, 0);
    EXPECT_EQ(receiver.Calls().size(), 0u);
  }
}

TEST(OutputThread, ANullReceiverBufferIsAFailureNotAWrite) {
  COutputThread out;
  out.SetColorDepth(eColorDepthGray8);
  out.SetBytesPerLine(8);
  CaptureReceiver receiver;
  // With no memory to copy into, SendLine has to fail before it submits the line.
  receiver.NullBufferAt(1);
  ASSERT_EQ(out.SendOpenPage(&receiver, PageOf(300, 0)).code, 0);
  const std::uint8_t line[8] = {};
  EXPECT_NE(out.SendLine(&receiver, line, 8).code, 0);
  EXPECT_EQ(receiver.Count(Call::SubmitLine), 0);
}

}  // namespace
}  // namespace QX
