/*
 * Checks CInterpolateData by feeding it device lines and comparing the output bytes with
 * hand-worked values or with a second, table-free calculation. A test obtains a line buffer, fills
 * it, then asks for output, because handing out a buffer is what makes it the newer of the pair.
 * The interpolator carries a fraction of a line between calls, so the number of lines a call
 * yields depends on the calls before it. The remaining tests cover a bounded call that resumes,
 * unusable settings and the buffer order.
 */
#include "scanners/interpolate_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Reads the next device line into the interpolator.
void Feed(CInterpolateData& interpolator, const Bytes& line) {
  unsigned char* buffer = interpolator.getCurrentDataBuffer();
  // The data pointer of an empty vector may be null, which memcpy does not allow even for zero
  // bytes. The unusable settings below feed such a line.
  if (!line.empty()) std::memcpy(buffer, line.data(), line.size());
}

// Every output line of one device line, asked for in one call.
Bytes AllLines(CInterpolateData& interpolator, int* lines = nullptr) {
  // Sixteen lines is more than any scale used with this helper yields, so the bound never cuts a
  // device line short and resume must come back as 0. The 8 extra bytes keep the vector non-empty
  // when the line length is 0.
  Bytes out(static_cast<std::size_t>(interpolator.getOutputLineLen()) * 16 + 8);
  int resume = 0;
  const int bytes = interpolator.interpolateData(out.data(), &resume, 16);
  EXPECT_EQ(resume, 0);
  out.resize(static_cast<std::size_t>(bytes));
  if (lines != nullptr)
    *lines = interpolator.getOutputLineLen() ? bytes / interpolator.getOutputLineLen() : 0;
  return out;
}

// Output line k of a device pair straight from the formulas: position, floor, clamp and
// the four-point sum per pixel, without the interpolator's tables.
Bytes ReferenceLine(const Bytes& older, const Bytes& newer, int inputPixels, int outputPixels,
                    double xScale, double yScale, int bitsPerPixel, int k) {
  const double sy = k / yScale;
  const int y0 = static_cast<int>(std::floor(sy));
  const double fy = sy - y0;
  const Bytes& upper = std::min(y0, 1) == 0 ? older : newer;
  const Bytes& lower = std::min(y0 + 1, 1) == 0 ? older : newer;
  const int bytesPerPixel = bitsPerPixel == 24 ? 3 : 1;
  Bytes line(bitsPerPixel == 1 ? (outputPixels + 7) / 8 : outputPixels * bytesPerPixel, 0);
  for (int i = 0; i < outputPixels; ++i) {
    const double sx = i / xScale;
    const int x0 = static_cast<int>(std::floor(sx));
    const double fx = sx - x0;
    const int xa = std::min(x0, inputPixels - 1);
    const int xb = std::min(x0 + 1, inputPixels - 1);
    if (bitsPerPixel == 1) {
      auto bit = [](const Bytes& l, int x) { return (l[x / 8] >> (7 - x % 8)) & 1; };
      const double v = CInterpolateData::fourPointInterpolation(
          bit(upper, xa), bit(upper, xb), bit(lower, xa), bit(lower, xb), fx, fy);
      // The line starts zeroed, so only values above one half need a write; exactly 0.5 stays
      // clear, as in the interpolator.
      if (v > 0.5) line[i / 8] |= static_cast<unsigned char>(0x80 >> (i % 8));
      continue;
    }
    for (int c = 0; c < bytesPerPixel; ++c) {
      const int a = xa * bytesPerPixel + c;
      const int b = xb * bytesPerPixel + c;
      // The cast drops the fraction, as the interpolator does, and the terms are summed in the
      // same order, so the bytes can be compared for equality without a tolerance.
      line[i * bytesPerPixel + c] = static_cast<unsigned char>(
          CInterpolateData::fourPointInterpolation(upper[a], upper[b], lower[a], lower[b], fx, fy));
    }
  }
  return line;
}

TEST(InterpolateData, DeviceLinesYieldTheirShareOfOutputLinesWithTheFractionCarried) {
  struct Case {
    double yScale;
    std::vector<int> lines;
  };
  // Each count is the whole part of scale plus carry. For 0.75 the totals are 0.75, 1.5, 1.25 and
  // 1.0, giving 0, 1, 1, 1 lines and a carry back at 0. For 4/3 the third total is 2 only up to
  // rounding, which the small 0.0001 allowance absorbs.
  const Case cases[] = {
      {1.5, {1, 2, 1, 2, 1, 2}},
      {4.0 / 3.0, {1, 1, 2, 1, 1, 2}},
      {2.0, {2, 2, 2, 2}},
      {0.75, {0, 1, 1, 1, 0, 1}},
      {1.0, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yScale);
    CInterpolateData interpolator(4, 1.0, c.yScale, 8);
    std::vector<int> yielded;
    for (std::size_t n = 0; n < c.lines.size(); ++n) {
      Feed(interpolator, Bytes(4, static_cast<unsigned char>(n)));
      int lines = 0;
      AllLines(interpolator, &lines);
      yielded.push_back(lines);
    }
    EXPECT_EQ(yielded, c.lines);
  }
}

TEST(InterpolateData, PixelsAreTheBilinearMeanOfTheirFourNeighbours) {
  struct Case {
    const char* name;
    int bits;
    double xScale;
    double yScale;
    Bytes older;
    Bytes newer;
    std::vector<Bytes> expected;  // every output line of the pair
  };
  // Exact vertical doubling halves each byte before adding, so odd values lose their low bit: 201
  // and 100 give 100 + 50 = 150, and two 255s give 254. For 1 bit, a pixel set in just one of the
  // two lines comes to 0.5 and is cleared, so 0xF0 and 0x3C leave 0x30.
  const Case cases[] = {
      // Output line 1, pixel 1 sits in the middle of the four: (0 + 90 + 60 + 150) / 4.
      {"doubled both ways", 8, 2.0, 2.0, {0, 90}, {60, 150},
       {{0, 45, 90, 90}, {30, 75, 120, 120}}},
      // Exact vertical doubling: the older line, then the mean of the halves.
      {"vertical doubling", 8, 1.0, 2.0, {10, 201}, {31, 100}, {{10, 201}, {20, 150}}},
      {"vertical doubling colour", 24, 1.0, 2.0, {255, 1, 2}, {255, 3, 6}, {{255, 1, 2}, {254, 1, 4}}},
      // The last output pixels take the last input pixel on both sides.
      {"right edge", 8, 2.0, 1.0, {10, 20}, {0, 0}, {{10, 15, 20, 20}}},
      {"colour channels apart", 24, 2.0, 1.0, {0, 100, 200, 100, 0, 50}, {0, 0, 0, 0, 0, 0},
       {{0, 100, 200, 50, 50, 125, 100, 0, 50, 100, 0, 50}}},
      // 1 bit: a value of exactly 0.5 is cleared, above it set.
      {"bits at one half", 1, 2.0, 1.0, {0x80}, {0x00}, {{0x80, 0x00}}},
      {"bits doubled vertically", 1, 1.0, 2.0, {0xF0}, {0x3C}, {{0xF0}, {0x30}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CInterpolateData interpolator(static_cast<int>(c.bits == 24 ? c.older.size() / 3
                                                   : c.bits == 1 ? 8 : c.older.size()),
                                  c.xScale, c.yScale, c.bits);
    // Both lines go in before any output is requested, so the carry is still 0 and the pair yields
    // exactly yScale lines.
    Feed(interpolator, c.older);
    Feed(interpolator, c.newer);
    Bytes all;
    for (const Bytes& line : c.expected) all.insert(all.end(), line.begin(), line.end());
    EXPECT_EQ(AllLines(interpolator), all);
  }
}

TEST(InterpolateData, SixHundredToEightHundredDpiMatchesTheFormulasOnEveryPixel) {
  // A 44-inch colour line at 600 dpi, and gray and 1-bit lines, to 800 dpi.
  struct Case {
    int bits;
    int inputPixels;
  };
  const Case cases[] = {{24, 26400}, {8, 3600}, {1, 3600}};
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    const int outputPixels = c.inputPixels * 4 / 3;
    const double xScale = static_cast<double>(outputPixels) / c.inputPixels;
    const double yScale = 4.0 / 3.0;
    CInterpolateData interpolator(c.inputPixels, xScale, yScale, c.bits);
    ASSERT_EQ(interpolator.getOutputPixels(), outputPixels);
    const int inBytes = interpolator.getInputLineLen();
    Bytes older(static_cast<std::size_t>(inBytes));
    for (auto& b : older) b = static_cast<unsigned char>(random());
    Feed(interpolator, older);
    // This call also moves the carry to 1/3, so the six device lines that follow yield 1, 2, 1, 1,
    // 2 and 1 lines.
    AllLines(interpolator);  // the priming pair yields lines of its own
    for (int device = 0; device < 6; ++device) {
      Bytes newer(static_cast<std::size_t>(inBytes));
      for (auto& b : newer) b = static_cast<unsigned char>(random());
      Feed(interpolator, newer);
      int lines = 0;
      const Bytes out = AllLines(interpolator, &lines);
      ASSERT_GE(lines, 1);
      const int lineBytes = interpolator.getOutputLineLen();
      for (int k = 0; k < lines; ++k) {
        // k restarts at 0 for each device line; the carry changes how many lines come out, not
        // where they lie between the two rows.
        const Bytes expected =
            ReferenceLine(older, newer, c.inputPixels, outputPixels, xScale, yScale, c.bits, k);
        ASSERT_EQ(Bytes(out.begin() + k * lineBytes, out.begin() + (k + 1) * lineBytes), expected)
            << "device line " << device << ", output line " << k;
      }
      // Mirrors the alternating buffers: the line just fed becomes the older one of the next pair.
      older = newer;
    }
  }
}

TEST(InterpolateData, ALineBoundResumesTheSameDeviceLineOnTheNextCall) {
  // 2.0 with an x scale of 1.0 takes the separate doubling path and 1.5 the general one; both must
  // resume alike.
  for (const double yScale : {2.0, 1.5}) {
    SCOPED_TRACE(yScale);
    CInterpolateData whole(2, 1.0, yScale, 8);
    CInterpolateData split(2, 1.0, yScale, 8);
    for (CInterpolateData* interpolator : {&whole, &split}) {
      Feed(*interpolator, {10, 201});
      AllLines(*interpolator);  // 1.5 leaves 0.5 carried: the next device line yields 2
      Feed(*interpolator, {31, 100});
    }
    const Bytes expected = AllLines(whole);
    ASSERT_EQ(expected.size(), 4u);

    Bytes out(8, 0xEE);
    int resume = 0;
    EXPECT_EQ(split.interpolateData(out.data(), &resume, 1), 2);
    EXPECT_EQ(resume, 1);
    // The bound counts from the first line of the device line, not from the resume point: 2 here
    // means the range from 1 to 2, one line of 2 bytes.
    EXPECT_EQ(split.interpolateData(out.data() + 2, &resume, 2), 2);  // written at its out
    EXPECT_EQ(resume, 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), expected);
    // The byte after the last line must keep its fill value, which shows that nothing was written
    // past the reported length.
    EXPECT_EQ(out[4], 0xEE);
  }
}

TEST(InterpolateData, ABoundBelowTheLinesAlreadyWrittenWritesNothingAndReportsNoBytes) {
  CInterpolateData interpolator(2, 1.0, 3.0, 8);
  Feed(interpolator, {1, 2});
  Feed(interpolator, {3, 4});
  Bytes out(8, 0xEE);
  // Three lines are due and two are marked as written, so a bound of 1 would end before the start;
  // the end is raised to the start and the range is empty.
  int resume = 2;
  EXPECT_EQ(interpolator.interpolateData(out.data(), &resume, 1), 0);
  EXPECT_EQ(out, Bytes(8, 0xEE));
}

TEST(InterpolateData, UnusableDepthsAndScalesGiveNoOutputInsteadOfADivision) {
  struct Case {
    const char* name;
    int pixels;
    double xScale;
    double yScale;
    int bits;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A depth of 16 has no line length of its own, while the other cases fail the constructor's
  // range checks, which set the depth to 0. Too wide means 8 * 1e12 pixels, far above the limit of
  // INT_MAX / 3.
  const Case cases[] = {
      {"16 bits", 8, 1.0, 1.0, 16},    {"x scale 0", 8, 0.0, 1.0, 8},
      {"y scale 0", 8, 1.0, 0.0, 8},   {"negative scale", 8, -1.0, 1.0, 24},
      {"not a number", 8, nan, 1.0, 8}, {"no pixels", 0, 1.0, 1.0, 8},
      {"too wide", 8, 1e12, 1.0, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CInterpolateData interpolator(c.pixels, c.xScale, c.yScale, c.bits);
    EXPECT_EQ(interpolator.getOutputLineLen(), 0);
    Feed(interpolator, Bytes(static_cast<std::size_t>(interpolator.getInputLineLen()), 7));
    unsigned char out[16] = {};
    int resume = 0;
    EXPECT_EQ(interpolator.interpolateData(out, &resume, 4), 0);
  }
}

TEST(InterpolateData, BuffersAlternateAndAgeIsOlderThenNewer) {
  CInterpolateData interpolator(4, 1.0, 1.0, 8);
  unsigned char* first = interpolator.getCurrentDataBuffer();
  unsigned char* second = interpolator.getCurrentDataBuffer();
  EXPECT_NE(first, second);
  EXPECT_EQ(interpolator.getSortedBuffer(0), first);
  EXPECT_EQ(interpolator.getSortedBuffer(1), second);
  // Handing out a buffer is enough to change the ages, even with nothing copied in: the first
  // buffer now counts as the newer one.
  EXPECT_EQ(interpolator.getCurrentDataBuffer(), first);
  EXPECT_EQ(interpolator.getSortedBuffer(0), second);
  EXPECT_EQ(interpolator.getSortedBuffer(1), first);
  EXPECT_EQ(CInterpolateData::clamp(-1, 0, 4), 0);
  EXPECT_EQ(CInterpolateData::clamp(3, 0, 4), 3);
  // The upper limit is exclusive, so 4 in a range of 0 to 4 becomes 3, the last valid index.
  EXPECT_EQ(CInterpolateData::clamp(4, 0, 4), 3);
}

}  // namespace
