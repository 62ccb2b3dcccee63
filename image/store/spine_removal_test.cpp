/*
 * Drives the stage between hand-filled input lines and a CaptureReceiver that records what comes
 * out. The cutting tests work out each output pixel's source column from the expected band and
 * compare it with the recorded line. The others cover a refused radius, a null receiver buffer,
 * the pass-through mode and the forwarding of failures. A stage gets its receiver and radius
 * before OpenPage, because that call sizes the line GetLine returns.
 */
#include "image/store/spine_removal.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "image/image_result_codes.h"
#include "testing/capture_receiver.h"

namespace {

using qx::testing::Call;
using qx::testing::CaptureReceiver;

QX::ImageTransferHeader Header(QX::ColorDepthType depth, int width) {
  QX::ImageTransferHeader header;
  header.colorDepth = depth;
  header.width = width;
  // Length, resolution and palette count get fixed values so that the whole-byte test can see them
  // arrive unchanged beside the new width.
  header.length = 2;
  header.dpiX = 300;
  header.paletteCount = 3;
  return header;
}

// Sends one line whose byte i holds `pattern(i)` through the stage and returns what the
// receiver got.
template <class Pattern>
std::vector<std::uint8_t> PassLine(QX::CFilterSpineRemoval& stage, CaptureReceiver& receiver, std::size_t inBytes,
                                   Pattern pattern) {
  unsigned char* line = stage.GetLine();
  EXPECT_NE(line, nullptr);
  // This writes straight into the stage's buffer, so inBytes must not exceed the input line that
  // OpenPage sized.
  for (std::size_t i = 0; i < inBytes; ++i) line[i] = pattern(i);
  EXPECT_EQ(stage.SubmitLine().code, 0);
  return receiver.Line(receiver.LineCount() - 1);
}

// The expected geometry is written out by hand instead of being computed as the stage does it. In
// each row outWidth and bandWidth add up to width, and bandStart is half of outWidth.
struct WholeByteCase {
  QX::ColorDepthType depth;
  int width;
  int radius;
  int bytesPerPixel;
  int outWidth;
  int bandStart;  // first removed input pixel
  int bandWidth;
};

TEST(SpineRemoval, CutsTheBandOutOfTheMiddleOfWholeBytePixels) {
  // Widths 1001 and 11 are the odd ones: 11 / 2 - 2 keeps 3 pixels a side, so the band takes 5
  // where twice the radius is 4. The depths range from 1 to 6 bytes a pixel.
  const WholeByteCase cases[] = {
      {QX::eColorDepthGray8, 1000, 100, 1, 800, 400, 200},
      {QX::eColorDepthGray8, 1001, 100, 1, 800, 400, 201},
      {QX::eColorDepthRGB24, 1000, 100, 3, 800, 400, 200},
      {QX::eColorDepthIndexed, 11, 2, 1, 6, 3, 5},
      {QX::eColorDepthGray16, 10, 1, 2, 8, 4, 2},
      {QX::eColorDepthRGB48, 10, 1, 6, 8, 4, 2},
  };
  for (const WholeByteCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "depth " << c.depth << " width " << c.width << " radius " << c.radius);
    CaptureReceiver receiver;
    QX::CFilterSpineRemoval stage;
    stage.SetReceiver(&receiver);
    stage.SetSpineRadius(c.radius);
    const QX::ImageTransferHeader in = Header(c.depth, c.width);
    ASSERT_EQ(stage.OpenPage(in).code, 0);
    const QX::ImageTransferHeader out = receiver.Headers().back();
    EXPECT_EQ(out.width, c.outWidth);
    EXPECT_EQ(out.colorDepth, c.depth);
    EXPECT_EQ(out.length, in.length);
    EXPECT_EQ(out.dpiX, in.dpiX);
    EXPECT_EQ(out.paletteCount, in.paletteCount);

    const std::size_t inBytes = static_cast<std::size_t>(c.width) * c.bytesPerPixel;
    // Each byte holds a number of its pixel and byte position, so every byte is traceable.
    auto pattern = [](std::size_t i) { return static_cast<std::uint8_t>(i * 7 + i / 251); };
    // In the pattern, i / 251 breaks the 256-byte period of i * 7: byte 0 holds 0 but byte 256
    // holds 1, so a copy that is off by 256 bytes still shows.
    const std::vector<std::uint8_t> line = PassLine(stage, receiver, inBytes, pattern);
    ASSERT_EQ(line.size(), static_cast<std::size_t>(c.outWidth) * c.bytesPerPixel);
    for (int x = 0; x < c.outWidth; ++x) {
      // At width 1001, output pixel 400 is the first of the right part and must come from input
      // pixel 601.
      const int source = x < c.bandStart ? x : x + c.bandWidth;
      for (int b = 0; b < c.bytesPerPixel; ++b) {
        ASSERT_EQ(line[x * c.bytesPerPixel + b], pattern(static_cast<std::size_t>(source) * c.bytesPerPixel + b))
            << "output pixel " << x;
      }
    }
    EXPECT_EQ(stage.ClosePage().code, 0);
  }
}

TEST(SpineRemoval, JoinsOneBitPartsBitByBitAndClearsTheBitsPastTheWidth) {
  CaptureReceiver receiver;
  QX::CFilterSpineRemoval stage;
  stage.SetReceiver(&receiver);
  // Radius 3 on 20 pixels keeps 7 a side, so the join falls inside the first output byte, where
  // copying whole bytes would fail.
  stage.SetSpineRadius(3);
  ASSERT_EQ(stage.OpenPage(Header(QX::eColorDepthBW, 20)).code, 0);
  EXPECT_EQ(receiver.Headers().back().width, 14);

  // Input pixels 0..19: set where the pixel number is odd or above 12, except the first
  // spine pixel 7. Output pixel 7 must be the first right-part pixel 13 (set); the spine
  // pixels at either end of the cut, 7 and 12, are clear, so a join one bit off shows.
  std::vector<bool> pixel(20);
  for (int i = 0; i < 20; ++i) pixel[i] = ((i % 2 == 1) || i > 12) && i != 7;
  unsigned char* in = stage.GetLine();
  std::memset(in, 0, 3);
  for (int i = 0; i < 20; ++i) {
    // The leftmost pixel is the highest bit: pixel 13 is bit 0x04 of byte 1.
    if (pixel[i]) in[i / 8] |= static_cast<unsigned char>(0x80 >> (i % 8));
  }
  ASSERT_EQ(stage.SubmitLine().code, 0);
  const std::vector<std::uint8_t> out = receiver.Line(0);
  ASSERT_EQ(out.size(), 2u);
  for (int i = 0; i < 14; ++i) {
    const int source = i < 7 ? i : i + 6;  // output pixels 7..13 are input pixels 13..19
    EXPECT_EQ((out[i / 8] & (0x80 >> (i % 8))) != 0, static_cast<bool>(pixel[source])) << "output pixel " << i;
  }
  // The 14 output pixels fill all but the two lowest bits of the second byte.
  EXPECT_EQ(out[1] & 0x03, 0) << "the bits past the output width stay clear";
}

TEST(SpineRemoval, RefusesARadiusOfHalfTheWidthWithoutOpeningTheReceiver) {
  CaptureReceiver receiver;
  QX::CFilterSpineRemoval stage;
  stage.SetReceiver(&receiver);
  // Half of 1000 less 500 leaves 0 pixels a side, the smallest radius that this width refuses.
  stage.SetSpineRadius(500);
  const QX::ImageTransferResult result = stage.OpenPage(Header(QX::eColorDepthGray8, 1000));
  // The low byte 0x0A is row 10 of the memory error table, the invalid spine radius, and 0x4C is
  // the page store's facility.
  EXPECT_EQ(static_cast<std::uint32_t>(result.code), 0x844C000Au);
  EXPECT_EQ(result.state, 0);
  EXPECT_EQ(receiver.Count(Call::OpenPage), 0);
}

TEST(SpineRemoval, ANullBufferOfTheReceiverFailsTheLine) {
  CaptureReceiver receiver;
  receiver.NullBufferAt(1);
  QX::CFilterSpineRemoval stage;
  stage.SetReceiver(&receiver);
  stage.SetSpineRadius(10);
  ASSERT_EQ(stage.OpenPage(Header(QX::eColorDepthGray8, 100)).code, 0);
  // The stage hands out its own line without asking the receiver, so the receiver's null buffer
  // only comes to light in SubmitLine.
  ASSERT_NE(stage.GetLine(), nullptr);
  const QX::ImageTransferResult result = stage.SubmitLine();
  EXPECT_EQ(static_cast<std::uint32_t>(result.code), 0x844C000Bu);
  EXPECT_EQ(receiver.Count(Call::SubmitLine), 0);
}

TEST(SpineRemoval, WithoutARadiusEveryCallPassesStraightThrough) {
  // A negative radius has to act like 0: put through the width formula, -4 would keep 8 / 2 + 4 =
  // 8 pixels a side and double the page.
  for (int radius : {0, -4}) {
    CaptureReceiver receiver;
    QX::CFilterSpineRemoval stage;
    stage.SetReceiver(&receiver);
    stage.SetSpineRadius(radius);
    ASSERT_EQ(stage.OpenDocument().code, 0);
    ASSERT_EQ(stage.OpenPage(Header(QX::eColorDepthGray8, 8)).code, 0);
    EXPECT_EQ(receiver.Headers().back().width, 8);
    // In this mode the pointer is the receiver's own buffer, so the bytes written here reach it
    // without a copy.
    unsigned char* line = stage.GetLine();
    ASSERT_NE(line, nullptr);
    for (int i = 0; i < 8; ++i) line[i] = static_cast<unsigned char>(i + 1);
    ASSERT_EQ(stage.SubmitLine().code, 0);
    EXPECT_EQ(receiver.Line(0), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(stage.Flush().code, 0);
    EXPECT_EQ(stage.ClosePage().code, 0);
    EXPECT_EQ(stage.CloseDocument().code, 0);
    EXPECT_EQ(receiver.Summary(), "OpenDocument OpenPage Line*1 Flush ClosePage CloseDocument");
  }
}

TEST(SpineRemoval, PassesTheReceiversFailuresOnUnchanged) {
  CaptureReceiver receiver;
  receiver.FailAt(Call::OpenPage, 1, 0x12345678);
  receiver.FailAt(Call::SubmitLine, 1, 0x0BADF00D);
  receiver.FailAt(Call::CancelPage, 1, 0x7000001);
  QX::CFilterSpineRemoval stage;
  stage.SetReceiver(&receiver);
  stage.SetSpineRadius(2);
  EXPECT_EQ(stage.OpenPage(Header(QX::eColorDepthGray8, 10)).code, 0x12345678);
  // Only the first OpenPage is set to fail. The second one replaces the line allocated by the
  // first, so the stage can be reopened without a close in between.
  ASSERT_EQ(stage.OpenPage(Header(QX::eColorDepthGray8, 10)).code, 0);
  ASSERT_NE(stage.GetLine(), nullptr);
  EXPECT_EQ(stage.SubmitLine().code, 0x0BADF00D);
  EXPECT_EQ(stage.CancelPage().code, 0x7000001);
  // The line is freed before CancelPage is forwarded, so it is gone even though the receiver
  // reported a failure.
  EXPECT_EQ(stage.GetLine(), nullptr) << "the stage's line goes with the page";
}

}  // namespace
