#include "pipeline/triangle_locator.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/engine_log_file.h"
#include "testing/triangle_strip.h"

namespace {

using ::testing::HasSubstr;
using qx::testing::tTriangleStrip;

constexpr int kThreshold = 128;

class TriangleLocator : public qx::testing::EngineLogFile {
 protected:
  CTriangleLocator Locator(const tTriangleStrip& s, std::vector<std::uint8_t>& window, int threshold = kThreshold) {
    CTriangleLocator r;
    r.m_Buffer = window.data();
    r.m_BytesPrLine = s.BytesPerLine();
    r.m_BufferBytes = static_cast<int32_t>(window.size());
    r.m_Threshold = static_cast<uint8_t>(threshold);
    r.m_ColorsPrPixel = s.colours;
    r.m_BytesPrColor = s.bytesPerSample;
    r.m_PixelsPrLine = s.pixels;
    return r;
  }
  // Repaints line y: bright exactly on [from, to], dark elsewhere.
  static void Repaint(const tTriangleStrip& s, std::vector<std::uint8_t>& window, int y, int from, int to) {
    for (int x = 0; x < s.pixels; ++x) s.SetPixel(window, y, x, x >= from && x <= to ? s.bright : s.dark);
  }
  static std::vector<std::uint8_t> Pixel(const tTriangleStrip& s, const std::vector<std::uint8_t>& window, int y,
                                         int x) {
    const auto at = window.begin() + (static_cast<long>(y) * s.pixels + x) * s.colours * s.bytesPerSample;
    return {at, at + s.colours * s.bytesPerSample};
  }
};

// The default strip: a mark centred on pixel 60 whose runs are 24, 22, 22, 20, … 2 pixels
// wide on lines 2 … 24 (23 run lines); line 25 holds a single bright pixel, no run. Centred
// on 60.5 the runs end a line earlier (the last pair of bright pixels is no run).
struct tFoundCase {
  const char* name;
  int colours;
  int bytesPerSample;
  double centre;
  double expected;
  int firstAveraged;  // window line of the first of the eight averaged lines
  std::vector<std::uint8_t> finalMark;  // the bytes of the final-centre mark
};

TEST_F(TriangleLocator, FindsTheCentreAtEveryDepthAndMarksTheEightAveragedLines) {
  const std::vector<tFoundCase> cases = {
      {"gray 8-bit", 1, 1, 60.0, 60.0, 15, {255}},
      {"colour 8-bit", 3, 1, 60.0, 60.0, 15, {255, 0, 0}},
      {"gray 16-bit", 1, 2, 60.5, 60.5, 14, {255, 255}},
      {"colour 16-bit", 3, 2, 60.5, 60.5, 14, {255, 255, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tTriangleStrip s;
    s.colours = c.colours;
    s.bytesPerSample = c.bytesPerSample;
    s.centre = c.centre;
    auto window = s.Draw();
    auto r = Locator(s, window);
    double centre = -1.0;
    ASSERT_TRUE(r.FindCenter(centre));
    EXPECT_DOUBLE_EQ(centre, c.expected);
    const int x = static_cast<int>(c.expected + 0.5);
    const int f = c.firstAveraged;
    for (int y = f; y < f + 8; ++y) EXPECT_EQ(Pixel(s, window, y, x), c.finalMark) << "line " << y;
    EXPECT_NE(Pixel(s, window, f + 8, x), c.finalMark);
    EXPECT_NE(Pixel(s, window, f - 1, x), c.finalMark);
  }
  EXPECT_EQ(Text().find("FindCenter failed"), std::string::npos);
}

// 16-bit samples count 256 per level, so an 8-bit threshold compared with them raw would
// take the dark background (level 10 = 2560) for part of the mark and never find it.
TEST_F(TriangleLocator, SixteenBitSamplesAreComparedWithTheThresholdAt256PerLevel) {
  struct tCase {
    int bright;
    int dark;
    bool found;
  };
  for (const tCase c : {tCase{200, 10, true}, tCase{128, 127, true}, tCase{127, 10, false}}) {
    SCOPED_TRACE(c.bright);
    tTriangleStrip s;
    s.bytesPerSample = 2;
    s.bright = c.bright;
    s.dark = c.dark;
    auto window = s.Draw();
    auto r = Locator(s, window);
    double centre = -1.0;
    EXPECT_EQ(r.FindCenter(centre), c.found);
    EXPECT_DOUBLE_EQ(centre, c.found ? 60.0 : -1.0);
  }
}

// One line, bright where the pattern has '#': the line's marks show the run it found
// (253 at the left end, 254 at the centre, 252 at the right end) or, with no run, none.
TEST_F(TriangleLocator, RunsBridgeOneDarkPixelAndTheLongerSideOfATwoPixelHoleWins) {
  struct tCase {
    const char* pattern;
    int left;  // -1: no run
    int right;
  };
  const std::vector<tCase> cases = {
      {"#.#.#.#.#.#.#.#.", -1, 0},  // isolated singles
      {"......##........", -1, 0},  // two bright pixels, nothing to the right
      {"...#####.####...", 3, 12},  // one-pixel hole bridged: one run
      {"..###..######...", 6, 12},  // two-pixel hole: the longer right side
      {"..######..###...", 2, 8},   // the longer left side
      {"..####..####....", 2, 6},   // tie: the left side
      {"..............##", -1, 0},  // a pair at the very end has no room for a right edge
      {"##############..", 0, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    tTriangleStrip s;
    s.pixels = 16;
    s.lines = 1;
    std::vector<std::uint8_t> window(16);
    for (int x = 0; x < 16; ++x) window[x] = c.pattern[x] == '#' ? 200 : 10;
    auto expected = window;
    if (c.left >= 0) {
      expected[c.left] = 253;
      expected[c.right] = 252;
      expected[static_cast<int>((c.left + c.right) * 0.5 + 0.5)] = 254;
    }
    auto r = Locator(s, window);
    double centre = -1.0;
    EXPECT_FALSE(r.FindCenter(centre));  // the only line has a run or none: never a result
    EXPECT_EQ(window, expected);
    EXPECT_DOUBLE_EQ(centre, -1.0);
  }
}

TEST_F(TriangleLocator, WidthAndCentreChecksBoundEachLineAgainstTheTwoBefore) {
  // Run line 10 (window line 12) is 14 pixels wide on 53 … 67; lines 8 and 9 are 16 and 14.
  struct tCase {
    const char* name;
    int from;
    int to;
    const char* message;  // nullptr: found
  };
  const std::vector<tCase> cases = {
      {"grows by 2.0", 53, 70, nullptr},
      {"grows by more than 2.0", 53, 71, "FindCenter failed: vecTriangleLineWidth[1] = 22, vecTriangleLineWidth[10]18"},
      {"shrinks by 5.0", 55, 65, nullptr},
      {"shrinks by more than 5.0", 55, 64, "FindCenter failed: vecTriangleLineWidth[1] = 22, vecTriangleLineWidth[10]9"},
      {"centre moves by 3.0", 56, 70, nullptr},
      {"centre moves by more than 3.0", 57, 71,
       "FindCenter failed: vecTriangleLineCenter[1] = 60, vecTriangleLineCenter[10]64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenLog(1);
    tTriangleStrip s;
    auto window = s.Draw();
    Repaint(s, window, 12, c.from, c.to);
    auto r = Locator(s, window);
    double centre = -1.0;
    EXPECT_EQ(r.FindCenter(centre), c.message == nullptr);
    if (c.message != nullptr) {
      EXPECT_THAT(Text(), HasSubstr(c.message));
      EXPECT_DOUBLE_EQ(centre, -1.0);
    } else {
      EXPECT_EQ(Text().find("FindCenter failed"), std::string::npos);
    }
  }
}

TEST_F(TriangleLocator, ResultIsTheMeanOfTheEightLineCentresBeforeTheLastTwo) {
  struct tCase {
    const char* name;
    int line;  // window line repainted
    int from;
    int to;
    double expected;
  };
  // Run lines 2 … 24; window lines 23 and 24 are the last two, 15 … 22 the averaged eight.
  const std::vector<tCase> cases = {
      {"last line moved", 24, 61, 63, 60.0},
      {"last but one moved", 23, 61, 63, 60.0},
      {"third from last moved by 2", 22, 60, 64, 60.25},
      {"tenth from last moved by 2", 15, 57, 67, 60.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tTriangleStrip s;
    auto window = s.Draw();
    Repaint(s, window, c.line, c.from, c.to);
    auto r = Locator(s, window);
    double centre = -1.0;
    ASSERT_TRUE(r.FindCenter(centre));
    EXPECT_DOUBLE_EQ(centre, c.expected);
  }
}

TEST_F(TriangleLocator, RefusedWindowsLeaveTheCentreAndLogWhatFailed) {
  struct tCase {
    const char* name;
    int lines;          // window lines kept
    int blankFrom;      // window lines from here on made dark (-1: none)
    double narrowing;
    const char* message;  // nullptr: no log
  };
  const std::vector<tCase> cases = {
      {"nine run lines", 40, 11, 1.0, "FindCenter failed: vecTriangleLineWidth.size() = 9, vecTriangleLineCenter.size() = 9\n"},
      {"mark reaches the last line", 20, -1, 1.0, nullptr},
      {"no mark at all", 40, 0, 1.0, nullptr},
      {"tip too wide", 40, 17, 0.0, "FindCenter failed: vecTriangleLineWidth[14]24\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenLog(1);
    tTriangleStrip s;
    s.lines = c.lines;
    s.narrowing = c.narrowing;
    auto window = s.Draw();
    for (int y = c.blankFrom; c.blankFrom >= 0 && y < s.lines; ++y) Repaint(s, window, y, -1, -1);
    auto r = Locator(s, window);
    double centre = -1.0;
    EXPECT_FALSE(r.FindCenter(centre));
    EXPECT_DOUBLE_EQ(centre, -1.0);
    if (c.message != nullptr) {
      EXPECT_THAT(Text(), HasSubstr(c.message));
    } else {
      EXPECT_EQ(Text().find("FindCenter failed"), std::string::npos);
    }
  }
}

TEST_F(TriangleLocator, UnusableRecordsAreRefusedWithoutTouchingTheBuffer) {
  tTriangleStrip s;
  auto window = s.Draw();
  const auto drawn = window;
  double centre = -1.0;

  auto r = Locator(s, window);
  r.m_Buffer = nullptr;
  EXPECT_FALSE(r.FindCenter(centre));
  EXPECT_THAT(Text(), HasSubstr("FindCenter failed: m_Buffer = "));
  EXPECT_THAT(Text(), HasSubstr(", m_PixelsPrLine = 120\n"));

  r = Locator(s, window);
  r.m_PixelsPrLine = 9;
  EXPECT_FALSE(r.FindCenter(centre));
  EXPECT_THAT(Text(), HasSubstr(", m_PixelsPrLine = 9\n"));

  OpenLog(1);
  std::vector<CTriangleLocator> refused;
  refused.push_back(Locator(s, window));
  refused.back().m_BufferBytes = s.BytesPerLine() - 1;  // less than one line
  refused.push_back(Locator(s, window));
  refused.back().m_PixelsPrLine = s.pixels + 1;  // more pixels than the line's bytes hold
  refused.push_back(Locator(s, window));
  refused.back().m_BytesPrColor = 3;
  refused.push_back(Locator(s, window));
  refused.back().m_ColorsPrPixel = 2;
  refused.push_back(Locator(s, window));
  refused.back().m_BytesPrLine = 0;
  for (auto& bad : refused) EXPECT_FALSE(bad.FindCenter(centre));
  EXPECT_DOUBLE_EQ(centre, -1.0);
  EXPECT_EQ(window, drawn);
  EXPECT_EQ(Text(), "");
}

TEST_F(TriangleLocator, NothingIsLoggedBelowLevelOne) {
  OpenLog(0);
  tTriangleStrip s;
  auto window = s.Draw();
  Repaint(s, window, 12, 57, 71);
  auto r = Locator(s, window);
  double centre = -1.0;
  EXPECT_FALSE(r.FindCenter(centre));
  EXPECT_EQ(Text().find("FindCenter failed"), std::string::npos);
}

}  // namespace
